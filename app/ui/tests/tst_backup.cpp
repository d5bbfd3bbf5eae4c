// The backup section's tests: a plain-socket stand-in of the service's backup commands whose
// status, config and index rows the file scripts, and controllers wired to it with a scripted
// folder picker, drive list, device list and share listing.
#include <QJsonDocument>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QVariantMap>
#include <coroutine>
#include <mutex>

#include "app/core/app_error.h"
#include "app/tests/support/app_test_support.h"
#include "app/ui/backup/backup_controller.h"
#include "app/ui/backup/backup_query.h"
#include "app/ui/testing/quick_fixtures.h"

namespace {

using nlohmann::json;
using torvane::app::BackupController;
using torvane::app::BackupQuery;
using torvane::app::RemoteDevice;

// Runs backup controllers and queries against an in-process socket server whose replies the QML
// tests script. Setters turn QML maps and lists into JSON through fromVariant and store them under
// one mutex; answer() takes the same mutex when a request arrives and builds the reply from that
// state. A saved config is written back to it, so later status replies show it. Folder picks,
// drives, devices and share listings skip the socket and come from plain members read at call
// time. Objects handed to QML are remembered until drop().
json fromVariant(const QVariant& v) {
  return json::parse(QJsonDocument::fromVariant(v).toJson(QJsonDocument::Compact).toStdString());
}

class BackupRig : public QObject {
  Q_OBJECT
  // The next folder the picker gives; empty: the picker is cancelled.
  Q_PROPERTY(QString nextFolder MEMBER nextFolder_)
  Q_PROPERTY(QStringList drives MEMBER drives_)
  // Screens in every palette and language, not only a few.
  Q_PROPERTY(bool fullMatrix READ fullMatrix CONSTANT)

 public:
  BackupRig() : server_([this](const std::string& t) { return answer(t); }) {}
  static bool fullMatrix() { return qgetenv("TORVANE_BACKUP_MATRIX") == "all"; }

  // The status keys the service reports besides `config` (phase, pending, root_states...).
  Q_INVOKABLE void setStatus(const QVariantMap& status) {
    // answer() takes this lock too, so a request sees either the old status or the new one whole,
    // whichever thread the server calls it on.
    std::lock_guard<std::mutex> lock(mu_);
    status_ = fromVariant(status);
  }
  Q_INVOKABLE void setConfig(const QVariantMap& config) {
    std::lock_guard<std::mutex> lock(mu_);
    config_ = fromVariant(config);
  }
  Q_INVOKABLE QVariantMap config() {
    std::lock_guard<std::mutex> lock(mu_);
    return QJsonDocument::fromJson(QByteArray::fromStdString(config_.dump())).toVariant().toMap();
  }
  Q_INVOKABLE void setRows(const QVariantList& rows) {
    std::lock_guard<std::mutex> lock(mu_);
    rows_ = fromVariant(rows);
  }
  Q_INVOKABLE void setQueryError(const QString& error) {
    std::lock_guard<std::mutex> lock(mu_);
    queryError_ = error.toStdString();
  }
  Q_INVOKABLE void setStatusError(const QString& error) {
    std::lock_guard<std::mutex> lock(mu_);
    statusError_ = error.toStdString();
  }
  // The requests of one command, in order.
  Q_INVOKABLE QVariantList requests(const QString& cmd) {
    QVariantList out;
    for (const std::string& r : server_.requests()) {
      const QVariant v = QJsonDocument::fromJson(QByteArray::fromStdString(r)).toVariant();
      if (v.toMap().value(QStringLiteral("cmd")).toString() == cmd) out << v;
    }
    return out;
  }
  // The account's devices: maps with the coordination server's keys.
  Q_INVOKABLE void setDevices(const QVariantList& devices) {
    devices_.clear();
    for (const QVariant& d : devices) devices_.push_back(RemoteDevice::fromJson(fromVariant(d)));
  }
  // What each host lists: a list of names, "refuse", or "hold" (answers at release()).
  Q_INVOKABLE void setListing(const QVariantMap& byHost) { listing_ = byHost; }
  Q_INVOKABLE void release() {
    std::vector<std::coroutine_handle<>> held;
    // Emptied by swap before the first resume, so a coroutine that parks itself again joins the
    // fresh held_ instead of changing the list being walked.
    held.swap(held_);
    for (std::coroutine_handle<> h : held) h.resume();
  }
  // The previous test's controllers and queries, whose sections are gone.
  Q_INVOKABLE void drop() {
    // The QPointer turns null if the object has already died, so no dangling pointer gets a
    // deleteLater().
    for (QObject* o : made_)
      if (o) o->deleteLater();
    made_.clear();
  }

  Q_INVOKABLE BackupController* controller() {
    auto* c = new BackupController(endpoint(), 150, 5000, this);
    c->setFolderPicker([this]() -> QCoro::Task<std::optional<QString>> {
      if (nextFolder_.isEmpty()) co_return std::nullopt;
      co_return nextFolder_;
    });
    c->setDrivesSource([this] { return drives_; });
    c->setDevicesSource([this] { return devices_; }, [] { return std::optional<uint64_t>(1); });
    c->setShareLister([this](QString host) -> QCoro::Task<QStringList> {
      // A host absent from the map counts as "refuse". With {nas: ["a", "b"], pc: "hold"}, nas
      // gives a and b, pc waits for release(), and tv is refused.
      const QVariant v = listing_.value(host, QStringLiteral("refuse"));
      // Tested before the type check below, which would otherwise refuse "hold" as just another
      // string.
      if (v.toString() == QLatin1String("hold")) {
        co_await Hold{this};
        // A held listing ends in this error once resumed, not in a list of names.
        throw torvane::app::AppError(QStringLiteral("released"));
      }
      if (v.typeId() == QMetaType::QString) throw torvane::app::AppError(QStringLiteral("refused"));
      co_return v.toStringList();
    });
    c->setLocalHostName([] { return QStringLiteral("studio-pc"); });
    // Steps by one per reading, so no two readings are equal: the first is 1700000000001.
    // Controllers of one rig share the count.
    c->setClock([this] { return ++clock_; });
    // Keeps the QML garbage collector from claiming the returned object; drop() decides when it
    // goes.
    QQmlEngine::setObjectOwnership(c, QQmlEngine::CppOwnership);
    made_.push_back(c);
    return c;
  }
  Q_INVOKABLE BackupQuery* query() {
    auto* q = new BackupQuery(endpoint(), 250, this);
    q->setClock([] { return int64_t{1767225600000}; });  // 2026-01-01 00:00 UTC
    QQmlEngine::setObjectOwnership(q, QQmlEngine::CppOwnership);
    made_.push_back(q);
    return q;
  }

 private:
  struct Hold {
    BackupRig* rig;
    // Forces a real suspension, so the handle reaches held_ and the caller stays waiting until
    // release().
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { rig->held_.push_back(h); }
    void await_resume() const noexcept {}
  };

  torvane::app::IpcEndpoint endpoint() const {
    return torvane::app::IpcEndpoint{QStringLiteral("127.0.0.1"), server_.port(), 5000};
  }
  std::string answer(const std::string& text) {
    const json r = json::parse(text);
    const std::string cmd = r.value("cmd", "");
    std::lock_guard<std::mutex> lock(mu_);
    if (cmd == "get_backup_status") {
      if (!statusError_.empty()) return json{{"ok", false}, {"error", statusError_}}.dump();
      // Works on a copy, and sets `ok` and `config` last: keys of those names in the scripted
      // status are overwritten, so the config has to come through setConfig().
      json s = status_;
      s["ok"] = true;
      s["config"] = config_;
      return s.dump();
    }
    if (cmd == "set_backup_config") {
      // Replaces the whole config without merging, so config() then returns exactly what was sent.
      config_ = r["config"];
      return json{{"ok", true}}.dump();
    }
    if (cmd == "query_backup_index") {
      if (!queryError_.empty()) return json{{"ok", false}, {"error", queryError_}}.dump();
      return json{{"ok", true}, {"rows", rows_}}.dump();
    }
    // Commands without a script of their own succeed with no further data.
    return json{{"ok", true}}.dump();
  }

  std::mutex mu_;
  json status_ = json::object();
  json config_ = json::object();
  json rows_ = json::array();
  std::string queryError_, statusError_;
  QString nextFolder_;
  QStringList drives_;
  std::vector<RemoteDevice> devices_;
  QVariantMap listing_;
  std::vector<QPointer<QObject>> made_;
  std::vector<std::coroutine_handle<>> held_;
  qint64 clock_ = 1700000000000;
  // Declared last so that it is built after the state answer() reads and destroyed before it.
  torvane::testing::FakeIpcServer server_;
};

}  // namespace

// The zone is set before the rig exists, and tzset() makes the C library reread it, so local times
// come out the same on each machine.
TORVANE_QUICK_SETUP(tst_backup) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  fixtures.add("rig", new BackupRig);
}

#include "tst_backup.moc"
