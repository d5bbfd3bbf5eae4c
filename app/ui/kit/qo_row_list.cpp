/*
 * List models that can be read by row and by role name. QoMapRows turns incoming maps into rows of
 * values ordered by role number, so data() finds a value by index arithmetic, and set() hands them
 * to replace(), which picks between in-place changes and a reset. The role table built in the
 * constructor fixes that order: rowsOf() writes by it and data() reads by it.
 */
#include "app/ui/kit/qo_row_list.h"

namespace torvane::app::ui {

QVariantMap QoRowList::get(int row) const {
  QVariantMap out;
  if (row < 0 || row >= count()) return out;
  const QHash<int, QByteArray> names = roleNames();
  for (auto it = names.begin(); it != names.end(); ++it)
    out.insert(QString::fromLatin1(it.value()), data(index(row), it.key()));
  return out;
}

QVariantList QoRowList::rows() const {
  QVariantList out;
  for (int i = 0; i < count(); ++i) out << get(i);
  return out;
}

QHash<int, QByteArray> QoRowList::roleNamesOf(const QMetaEnum& roles) {
  QHash<int, QByteArray> out;
  for (int i = 0; i < roles.keyCount(); ++i) {
    QByteArray name(roles.key(i));
    // "UpdatedAtRole" becomes "updatedAt"; a key of just "Role" ends up empty, so the next line
    // must check before touching the first letter.
    if (name.endsWith("Role")) name.chop(4);
    if (!name.isEmpty()) name[0] = static_cast<char>(QChar::toLower(static_cast<char16_t>(name[0])));
    out.insert(roles.value(i), name);
  }
  return out;
}

QoMapRows::QoMapRows(const QMetaEnum& roles, QByteArray keyRole, QObject* parent)
    : QoRowList(parent), names_(roleNamesOf(roles)) {
  for (auto it = names_.begin(); it != names_.end(); ++it) {
    // Slot 0 is Qt::UserRole + 1, so Qt::UserRole + 3 lands in slot 2. The hash has no order,
    // hence the growing as needed; a number the enum skips keeps an empty name.
    const size_t at = static_cast<size_t>(it.key() - Qt::UserRole - 1);
    if (byRole_.size() <= at) byRole_.resize(at + 1);
    byRole_[at] = QString::fromLatin1(it.value());
    // A `keyRole` that matches no name leaves key_ at 0, the first slot.
    if (it.value() == keyRole) key_ = static_cast<int>(at);
  }
}

int QoMapRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant QoMapRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& r = rows_[static_cast<size_t>(index.row())];
  const int at = role - Qt::UserRole - 1;
  return at >= 0 && static_cast<size_t>(at) < r.values.size() ? r.values[static_cast<size_t>(at)] : QVariant();
}

std::vector<QoMapRows::Row> QoMapRows::rowsOf(const QVariantList& rows) const {
  std::vector<Row> next;
  next.reserve(static_cast<size_t>(rows.size()));
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    Row r;
    r.values.reserve(byRole_.size());
    for (const QString& name : byRole_) r.values.push_back(m.value(name));
    next.push_back(std::move(r));
  }
  return next;
}

void QoMapRows::set(const QVariantList& rows) {
  const size_t key = static_cast<size_t>(key_);
  replace(rows_, rowsOf(rows), [key](const Row& r) { return key < r.values.size() ? r.values[key] : QVariant(); });
}

void QoMapRows::renew(const QVariantList& rows) {
  // Taken before the swap, as the sizes agree afterwards.
  const bool counted = static_cast<size_t>(rows.size()) != rows_.size();
  beginResetModel();
  rows_ = rowsOf(rows);
  endResetModel();
  if (counted) emit countChanged();
}

}  // namespace torvane::app::ui
