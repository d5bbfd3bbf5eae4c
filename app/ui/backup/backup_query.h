#pragma once
// The browse-backups search: the field's text debounced by 250 ms into one query_backup_index,
// answers for text no longer in the field dropped, a failure kept with its text.
#include <QAbstractListModel>
#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <cstdint>
#include <functional>

#include "app/core/service_client.h"

namespace torvane::app {

QString backupSizeText(int64_t bytes);
// "HH:mm" for today (local time), else "M/D HH:mm"; empty below 1.
QString backupWhenText(int64_t uploadedMs, int64_t nowMs);

// The rows of the last answer as the screen shows them. A new answer goes in a slice at a time,
// one slice per pass of the event loop, so its delegates never hold the loop for long.
class BackupRowsModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the query's rows")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { NameRole = Qt::UserRole + 1, LineRole, KeptRole };
  Q_ENUM(Role)
  static constexpr int kSlice = 20;

  explicit BackupRowsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(shown_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return int(shown_.size()); }
  // Every row of the answer is in the model.
  bool complete() const { return next_ >= pending_.size(); }
  // Replaces the rows: the old ones go at once, the new ones slice by slice.
  void replace(QVariantList rows);

 signals:
  void countChanged();
  void completed();

 private:
  void appendSlice(quint64 generation);

  QVariantList shown_, pending_;
  qsizetype next_ = 0;
  quint64 generation_ = 0;
};

class BackupQuery : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
  Q_PROPERTY(bool answered READ answered NOTIFY rowsChanged)
  // One map per row: name, line (folder · size · time), kept.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
  // The same rows for a view, filled in slices.
  Q_PROPERTY(torvane::app::BackupRowsModel* model READ model CONSTANT)
  Q_PROPERTY(int count READ count NOTIFY rowsChanged)
  // The unreachable text with the failure, after a failed query; empty otherwise.
  Q_PROPERTY(QString error READ error NOTIFY rowsChanged)
  // The status's count of indexed files: a change asks again for the text shown.
  Q_PROPERTY(int indexed READ indexed WRITE setIndexed NOTIFY indexedChanged)

 public:
  explicit BackupQuery(QObject* parent = nullptr);
  BackupQuery(IpcEndpoint endpoint, int debounceMs, QObject* parent = nullptr);

  bool loading() const { return loading_; }
  bool answered() const { return answered_; }
  QVariantList rows() const { return rows_; }
  BackupRowsModel* model() { return &model_; }
  int count() const { return int(rows_.size()); }
  QString error() const { return error_; }
  int indexed() const { return indexed_; }
  void setIndexed(int n);
  void setClock(std::function<int64_t()> nowMs) { nowMs_ = std::move(nowMs); }

  // After every edit of the field.
  Q_INVOKABLE void onChanged(const QString& text);
  Q_INVOKABLE void search(const QString& text);

 signals:
  void loadingChanged();
  void rowsChanged();
  void indexedChanged();

 private:
  QCoro::Task<void> run(QString text, quint64 seq);
  void setLoading(bool b);
  void askAgainIfStale();

  IpcEndpoint ep_;
  QTimer debounce_;
  QString text_;
  QString pendingText_;
  quint64 seq_ = 0;
  bool loading_ = false;
  bool answered_ = false;
  int indexed_ = 0;
  int answeredAt_ = 0;  // the index count when the shown answer was asked for
  QVariantList rows_;
  BackupRowsModel model_;
  QString error_;
  std::function<int64_t()> nowMs_;
};

}  // namespace torvane::app
