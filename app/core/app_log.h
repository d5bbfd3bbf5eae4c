#pragma once
// The app's one log: each line goes to qo_client.log in the support folder, stamped with the
// local time, and its bare text to the service's log (IPC `log`).
#include <QCoroTask>
#include <QDateTime>
#include <chrono>
#include <QFile>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace torvane::app {

class ServiceClient;

class AppLog {
 public:
  static constexpr qint64 kMaxStartSize = 524288;

  // The run's log; its copies go to the service once the app's composition names the client.
  static AppLog& instance();
  // `folder`: the support folder (none: file logging off); `client`: where the copies go.
  AppLog(std::function<std::optional<QString>()> folder, const ServiceClient* client,
         std::function<std::chrono::system_clock::time_point()> clock = &std::chrono::system_clock::now);

  void setClient(const ServiceClient* client) { client_ = client; }

  // Completes when the line has been appended (or the append failed); never fails.
  QCoro::Task<void> log(QString text);
  static QCoro::Task<void> write(QString text) { return instance().log(std::move(text)); }

  // "[2025-03-07T14:05:09.123] " + text in local time; three more digits when the
  // microsecond part is not zero.
  static QString stampedLine(std::chrono::system_clock::time_point t, const QString& text);
  // The open file, or null when file logging is off; opened (and the size rule applied) once.
  QFile* ensure();

 private:
  std::function<std::optional<QString>()> folder_;
  const ServiceClient* client_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  bool ensured_ = false;
  std::unique_ptr<QFile> file_;
};

}  // namespace torvane::app
