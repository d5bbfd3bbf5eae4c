/*
 * Turns the text of a search field into rows for a view. Edits pass through the debounce timer to
 * search, which starts run; run asks the service, formats the reply and gives the same rows to
 * rows_ and to the model, which takes them in slices. Two counters sort out overlapping work: seq_
 * marks the newest query, generation_ the newest answer handed to the model. An answer without
 * rows, a failed one included, is asked for again once the index count has risen since the asking.
 */
#include "app/ui/backup/backup_query.h"

#include <QDateTime>
#include <QPointer>

#include "app/core/app_error.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/share/backup_settings.h"
#include "app/ui/backup/backup_reply.h"

namespace torvane::app {

// The divisors are doubles, so the fraction survives: 1572864 gives "1.5 MB". KB are rounded to
// whole numbers: 1536 gives "2 KB", and 1048575, one byte below the MB limit, gives "1024 KB".
QString backupSizeText(int64_t b) {
  constexpr double kib = 1024.0, mib = kib * 1024, gib = mib * 1024;
  if (b >= static_cast<int64_t>(gib)) return QString::number(b / gib, 'f', 1) + QStringLiteral(" GB");
  if (b >= static_cast<int64_t>(mib)) return QString::number(b / mib, 'f', 1) + QStringLiteral(" MB");
  if (b >= 1024) return QString::number(qRound64(b / kib)) + QStringLiteral(" KB");
  return QString::number(b) + QStringLiteral(" B");
}

QString backupWhenText(int64_t ms, int64_t nowMs) {
  if (ms < 1) return {};
  const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
  const QString time = t.toString(QStringLiteral("HH:mm"));
  // Both instants become local dates, so "today" ends at local midnight, not 24 hours after the
  // upload.
  if (t.date() == QDateTime::fromMSecsSinceEpoch(nowMs).date()) return time;
  return QString::number(t.date().month()) + QLatin1Char('/') + QString::number(t.date().day()) + QLatin1Char(' ') +
         time;
}

QVariant BackupRowsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= shown_.size()) return {};
  const QVariantMap row = shown_[index.row()].toMap();
  switch (role) {
    case NameRole: return row.value(QStringLiteral("name"));
    case LineRole: return row.value(QStringLiteral("line"));
    case KeptRole: return row.value(QStringLiteral("kept"));
    default: return {};
  }
}

QHash<int, QByteArray> BackupRowsModel::roleNames() const {
  return {{NameRole, "name"}, {LineRole, "line"}, {KeptRole, "kept"}};
}

// The new generation makes a slice still queued for the previous answer return without adding its
// rows. The first slice goes in before this returns, and an empty answer emits completed here as
// well.
void BackupRowsModel::replace(QVariantList rows) {
  const quint64 generation = ++generation_;
  // An empty model is skipped because the removal range would be 0 to -1, which Qt does not
  // accept.
  if (!shown_.isEmpty()) {
    beginRemoveRows({}, 0, int(shown_.size()) - 1);
    shown_.clear();
    endRemoveRows();
    emit countChanged();
  }
  pending_ = std::move(rows);
  next_ = 0;
  appendSlice(generation);
}

void BackupRowsModel::appendSlice(quint64 generation) {
  if (generation != generation_) return;
  const qsizetype n = std::min<qsizetype>(kSlice, pending_.size() - next_);
  if (n > 0) {
    beginInsertRows({}, int(shown_.size()), int(shown_.size() + n) - 1);
    for (qsizetype i = 0; i < n; ++i) shown_.push_back(pending_[next_ + i]);
    next_ += n;
    endInsertRows();
    emit countChanged();
  }
  // 45 rows go in as 20, 20 and 5; the third call ends here. Clearing both fields keeps complete()
  // true, as 0 >= 0.
  if (complete()) {
    pending_.clear();
    next_ = 0;
    emit completed();
    return;
  }
  QTimer::singleShot(0, this, [this, generation] { appendSlice(generation); });
}

BackupQuery::BackupQuery(QObject* parent) : BackupQuery(IpcEndpoint{}, 250, parent) {}

BackupQuery::BackupQuery(IpcEndpoint endpoint, int debounceMs, QObject* parent)
    : QObject(parent), ep_(std::move(endpoint)) {
  nowMs_ = [] { return QDateTime::currentMSecsSinceEpoch(); };
  debounce_.setSingleShot(true);
  debounce_.setInterval(debounceMs);
  connect(&debounce_, &QTimer::timeout, this, [this] { search(pendingText_); });
  // Queued, so whoever creates the object can still set the clock and connect signals before the
  // first query, which has empty text.
  QTimer::singleShot(0, this, [this] { search(QString()); });
}

// text_ changes at once rather than when the timer fires, so run drops a reply to the earlier text
// that arrives during the pause. Each edit starts the interval afresh.
void BackupQuery::onChanged(const QString& text) {
  text_ = text;
  pendingText_ = text;
  debounce_.start();
}

void BackupQuery::setIndexed(int n) {
  if (n == indexed_) return;
  indexed_ = n;
  emit indexedChanged();
  askAgainIfStale();
}

// This cannot loop on one count: asked at 0 and empty, then 12 files indexed, it asks again and
// answeredAt_ becomes 12, so only a count above 12 asks once more.
void BackupQuery::askAgainIfStale() {
  // An answer without rows given before files were indexed (the first one comes at start, often
  // before any): asked again, unless the field is about to ask anyway.
  if (answered_ && rows_.isEmpty() && indexed_ > answeredAt_ && !debounce_.isActive() && !loading_) search(text_);
}

void BackupQuery::search(const QString& text) { detach(run(text, ++seq_), QStringLiteral("backup index query")); }

void BackupQuery::setLoading(bool b) {
  if (loading_ == b) return;
  loading_ = b;
  emit loadingChanged();
}

QCoro::Task<void> BackupQuery::run(QString text, quint64 seq) {
  QPointer<BackupQuery> self(this);
  // Taken before the wait, so files indexed while the query is open count as newer than its
  // answer.
  const int indexedWhenAsked = indexed_;
  setLoading(true);
  const ServiceClient client(ep_);
  std::vector<nlohmann::json> got;
  QString failure;
  try {
    // The client's reader passes a refusal off as no rows; the reply is read here instead.
    nlohmann::ordered_json req = nlohmann::ordered_json::object();
    req["cmd"] = "query_backup_index";
    req["query"] = text.toStdString();
    req["limit"] = 200;
    const nlohmann::json reply = co_await client.call(std::move(req));
    if (const QString refusal = backupRefusal(reply, "query_backup_index"); !refusal.isEmpty()) throw AppError(refusal);
    if (const auto rows = reply.find("rows"); rows != reply.end() && rows->is_array())
      for (const nlohmann::json& r : *rows) {
        if (!r.is_object()) throw ReplyFormatError(QStringLiteral("rows: an element is not an object"));
        got.push_back(r);
      }
  } catch (const AppError& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // The object may be destroyed during the wait; no member may be touched between the co_await and
  // this check.
  if (!self) co_return;
  // An older query's reply leaves the flag set, since a newer query is still open.
  if (seq == seq_) setLoading(false);
  // The field has moved on: this answer is for text no longer shown.
  if (text != text_) co_return;
  QVariantList rows;
  if (failure.isEmpty()) {
    try {
      for (const nlohmann::json& j : got) {
        // One row that fails to parse fails the whole answer: the rows built so far are cleared
        // below.
        const BackupIndexRow r = BackupIndexRow::fromJson(j);
        // "a/b/c.txt" gives the name "c.txt" and the folder "a/b". With "/c.txt" the cut is 0 and
        // no folder is shown; without a slash the whole path is the name.
        const qsizetype cut = r.path.lastIndexOf(QLatin1Char('/'));
        const QString name = cut < 0 ? r.path : r.path.mid(cut + 1);
        QStringList line;
        if (cut > 0) line << r.path.left(cut);
        line << backupSizeText(r.size);
        if (const QString when = backupWhenText(r.uploadedMs, nowMs_()); !when.isEmpty()) line << when;
        rows.push_back(QVariantMap{{QStringLiteral("name"), name},
                                   {QStringLiteral("line"), line.join(QStringLiteral(" · "))},
                                   {QStringLiteral("kept"), r.sourceExists}});
      }
    } catch (const AppError& e) {
      failure = e.message();
      rows.clear();
    }
  }
  rows_ = rows;
  model_.replace(rows);
  answered_ = true;
  answeredAt_ = indexedWhenAsked;
  error_ = failure.isEmpty() ? QString()
                             : i18n::tr(QStringLiteral("백업 서비스에 닿지 못했습니다.\n"),
                                        QStringLiteral("Couldn't reach the backup service.\n"),
                                        {QStringLiteral("无法连接备份服务。\n"), QStringLiteral("無法連接備份服務。\n"),
                                         QStringLiteral("バックアップサービスに到達できませんでした。\n")}) +
                                   failure;
  emit rowsChanged();
  // Catches a rise of the index count that setIndexed had to pass over while this query was
  // loading.
  askAgainIfStale();
}

}  // namespace torvane::app
