#include "app_rig.h"

#include <QDir>

#include "common/testing/checkout.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace torvane::testing {

// The answers are fixed: get_status still says the tunnel is down after a start_tunnel. A test
// that needs another answer sets it with answer(). Unknown commands get a plain ok.
std::string standardServiceAnswer(const std::string& cmd) {
  if (cmd == "get_status")
    return R"({"registered":true,"virtual_id":null,"tunnel_active":false,"address":null,)"
           R"("service_version":28,"vpn_consume_vid":null,"exit_capability_available":true,"peers":[]})";
  if (cmd == "get_wg_info")
    return R"({"ok":true,"wg_public_key":")" + std::string(64, 'a') +
           R"(","candidates":["198.18.0.2:51820"],"udp_port":51820,)"
           R"("reachability_grade":2,"relay_443_port":0,"relay_443_cert_fp":""})";
  if (cmd == "start_tunnel") return R"({"ok":true,"address":"100.64.0.1"})";
  if (cmd == "share_list") return R"({"ok":true,"shares":[]})";
  return R"({"ok":true})";
}

AppRig::AppRig() {
  // The native library registers through the same stand-in.
  qputenv("TORVANE_COORD_URL", coord_.baseUrl().toUtf8());
  qputenv("TORVANE_COORD_CA", coord_.caFile().toUtf8());
  support_ = QString::fromStdString(dir_.path() + "/support");
  QDir().mkpath(support_);
  QDir().mkpath(QString::fromStdString(dir_.path() + "/tmp"));
  ipc_ = std::make_unique<FakeIpcServer>([this](const std::string& t) { return reply(t); });
  torvane::app::IpcEndpoint ep;
  ep.port = ipc_->port();
  ep.connectTimeoutMs = 60000;
  client_ = std::make_unique<torvane::app::ServiceClient>(ep);
  torvane::app::CoordinatorSettings cs;
  cs.baseUrl = coord_.baseUrl();
  cs.caFile = coord_.caFile();
  cc_ = std::make_unique<torvane::app::CoordinatorClient>(cs);
  torvane::app::AppStateEnv env;
  env.service = client_.get();
  env.coord = cc_.get();
  const QString support = support_;
  env.supportDir = [support] { return std::optional<QString>(support); };
  env.nativeLibraryPath = QString::fromStdString(torvane::testkit::binary_dir() + "/quenlet/ffi/libquenlet.so");
  // Ends at once, so no installer runs.
  env.runServiceInstaller = []() -> QCoro::Task<void> { co_return; };
  env.installPolls = 1;
  env.installPollMs = 10;
  // One hour, so no periodic sync adds commands to those a test's own steps cause.
  env.syncPeriodMs = 3600000;
  env.livenessPeriodMs = 3600000;
  env.tempDir = QString::fromStdString(dir_.path() + "/tmp");
  env.log = [this](QString line) {
    std::lock_guard<std::mutex> l(mu_);
    logs_.push_back(line.toStdString());
  };
  env.serviceInstance = [] { return QStringLiteral("1"); };
  state_ = std::make_unique<torvane::app::AppState>(*client_, *cc_, std::move(env));
}

// The tasks may still use the clients and the state, so they end before the members go.
AppRig::~AppRig() { settle(); }

bool AppRig::settle() {
  // Gives false if tasks still run after 30 seconds.
  return !state_ || waitWithEvents([&] { return state_->detachedRunning() == 0; }, 30s);
}

std::vector<std::string> AppRig::takeCommands() {
  std::lock_guard<std::mutex> l(mu_);
  // Empties the list too, so the next call returns only what came since.
  return std::exchange(commands_, {});
}

std::vector<std::string> AppRig::logs() {
  std::lock_guard<std::mutex> l(mu_);
  return logs_;
}

void AppRig::answer(const std::string& cmd, std::function<std::string(const json&)> f) {
  std::lock_guard<std::mutex> l(mu_);
  if (f)
    custom_[cmd] = std::move(f);
  else
    custom_.erase(cmd);
}

std::string AppRig::reply(const std::string& text) {
  // Malformed text gives a discarded value instead of an exception. It is recorded as an empty
  // command and answered with ok.
  const json req = json::parse(text, nullptr, false);
  const std::string cmd = req.is_object() ? req.value("cmd", "") : "";
  std::function<std::string(const json&)> custom;
  {
    std::lock_guard<std::mutex> l(mu_);
    commands_.push_back(cmd);
    // The function is copied under the lock but called after it is released, so a custom answer
    // may itself call answer() or logs() without a deadlock.
    if (auto it = custom_.find(cmd); it != custom_.end()) custom = it->second;
  }
  if (custom) return custom(req);
  return standardServiceAnswer(cmd);
}

}  // namespace torvane::testing
