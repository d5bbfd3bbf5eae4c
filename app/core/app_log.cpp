/*
 * Stamps each line, passes its bare text to the service when a client is set, and appends the
 * stamped form to a file that ensure() opens on first need. The shared instance starts without a
 * client, so lines logged before setClient() go to the file only.
 */
#include "app/core/app_log.h"

#include <chrono>

#include "app/core/service_client.h"
#include "app/core/support_dir.h"

namespace torvane::app {

AppLog& AppLog::instance() {
  static AppLog log([] { return supportDir(); }, nullptr);
  return log;
}

AppLog::AppLog(std::function<std::optional<QString>()> folder, const ServiceClient* client,
               std::function<std::chrono::system_clock::time_point()> clock)
    : folder_(std::move(folder)), client_(client), clock_(std::move(clock)) {}

QString AppLog::stampedLine(std::chrono::system_clock::time_point t, const QString& text) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // Rounds down, also for times before 1970, so that subMs stays within 0 to 999: us = -1 gives ms
  // = -1000 / 1000 = -1 and subMs = -1 + 1000 = 999.
  const int64_t ms = us >= 0 ? us / 1000 : (us - 999) / 1000;
  const int subMs = static_cast<int>(us - ms * 1000);
  QString stamp = QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  if (subMs != 0) stamp += QStringLiteral("%1").arg(subMs, 3, 10, QLatin1Char('0'));
  return QLatin1Char('[') + stamp + QStringLiteral("] ") + text;
}

QFile* AppLog::ensure() {
  if (ensured_) return file_.get();
  // Set before the attempt, so a missing folder or a failed open turns file logging off for this
  // object instead of being retried on every line.
  ensured_ = true;
  auto dir = folder_ ? folder_() : std::nullopt;
  if (!dir) return nullptr;
  auto f = std::make_unique<QFile>(*dir + QStringLiteral("/qo_client.log"));
  if (f->exists() && f->size() > kMaxStartSize) {
    if (!f->open(QIODevice::WriteOnly | QIODevice::Truncate)) return nullptr;
    f->close();
  }
  if (!f->open(QIODevice::WriteOnly | QIODevice::Append)) return nullptr;
  file_ = std::move(f);
  return file_.get();
}

QCoro::Task<void> AppLog::log(QString text) {
  const QString line = stampedLine(clock_(), text);
  if (client_) client_->sendLog(text);  // not awaited; its failures are swallowed
  // Writes are synchronous on the event loop, so lines land in call order.
  if (QFile* f = ensure()) {
    const QByteArray bytes = line.toUtf8() + '\n';
    f->write(bytes);
    f->flush();
  }
  co_return;
}

}  // namespace torvane::app
