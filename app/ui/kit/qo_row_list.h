#pragma once
// The kit's list models: what a screen lists, one row struct per entry, its roles named by the
// subclass's `Role` Q_ENUM ("NameRole" is the role "name").
#include <QAbstractListModel>
#include <QMetaEnum>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <algorithm>
#include <vector>

namespace torvane::app::ui {

// Subclasses name it with its namespace, or the QML type tools do not find their base.
class QoRowList : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  using QAbstractListModel::QAbstractListModel;
  int count() const { return rowCount(); }
  // The row as a map of its roles (empty past the end).
  Q_INVOKABLE QVariantMap get(int row) const;
  // Every row as get() gives it (tests and checks).
  Q_INVOKABLE QVariantList rows() const;

 signals:
  void countChanged();

 protected:
  // The role names of a `Role` enum whose keys end in "Role", first letter lowered.
  static QHash<int, QByteArray> roleNamesOf(const QMetaEnum& roles);

  // New rows: the same keys in the same order change in place (a dataChanged per changed row),
  // other keys reset the list.
  template <class Row, class Key>
  void replace(std::vector<Row>& rows, std::vector<Row> next, Key key) {
    const bool sameKeys = std::equal(next.begin(), next.end(), rows.begin(), rows.end(),
                                     [&](const Row& a, const Row& b) { return key(a) == key(b); });
    if (!sameKeys) {
      const bool counted = next.size() != rows.size();
      beginResetModel();
      rows = std::move(next);
      endResetModel();
      if (counted) emit countChanged();
      return;
    }
    for (size_t i = 0; i < next.size(); ++i) {
      if (next[i] == rows[i]) continue;
      rows[i] = std::move(next[i]);
      emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
    }
  }
};

// Rows built as maps of their roles: a subclass gives its `Role` enum and the role that tells
// one row from another ("key" for KeyRole); set() compares rows by it.
class QoMapRows : public torvane::app::ui::QoRowList {
  Q_OBJECT
  QML_ANONYMOUS
 public:
  QoMapRows(const QMetaEnum& roles, QByteArray keyRole, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override { return names_; }
  // Keys the enum does not name are left out.
  void set(const QVariantList& rows);
  // New rows made afresh whatever their keys: the views make their delegates again (for a list
  // shown anew, whose delegates' table texts are read as they are made).
  void renew(const QVariantList& rows);

 private:
  struct Row {
    std::vector<QVariant> values;  // by role, from Qt::UserRole + 1
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rowsOf(const QVariantList& rows) const;

  QHash<int, QByteArray> names_;
  std::vector<QString> byRole_;
  int key_ = 0;
  std::vector<Row> rows_;
};

}  // namespace torvane::app::ui
