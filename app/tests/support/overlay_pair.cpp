#include "overlay_pair.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace torvane::testing {

namespace {

const std::string kBuild = TORVANE_BINARY_DIR;
const std::string kService = kBuild + "/service/torvane_service";
const std::string kHeadless = kBuild + "/app/app_core_headless";
const std::string kQuenlet = kBuild + "/quenlet/ffi/libquenlet.so";
const std::string kCoord = std::string(TORVANE_SOURCE_DIR) + "/standins/coord/coord_standin.py";

}  // namespace

bool OverlayDevice::startService() {
  if (!fs::exists(dir.path() + "/torvane_service")) fs::copy_file(kService, dir.path() + "/torvane_service");
  svc = Child::start({dir.path() + "/torvane_service", "--console"},
                     {{"ProgramData", dir.path() + "/pd"},
                      {"TORVANE_STUN_SERVERS", ""},
                      {"TORVANE_EXIT_PROBE_TARGET", "127.0.0.1"}},
                     dir.path() + "/svc.txt", ns.get());
  return wait_until([&] { return ipc_call(ns.get(), "{}", 17900, 200ms).has_value(); }, 10s);
}

void OverlayDevice::startApp(const std::string& coordUrl, const std::string& ca, int64_t account) {
  fs::create_directories(support());
  app = Child::start({kHeadless, "--account", std::to_string(account), "--sync-ms", "1000", "--liveness-ms", "500"},
                     {{"TORVANE_SUPPORT_DIR", support()},
                      {"TORVANE_COORD_URL", coordUrl},
                      {"TORVANE_COORD_CA", ca},
                      {"TORVANE_QUENLET_LIB", kQuenlet}},
                     dir.path() + "/app.txt", ns.get());
}

uint64_t OverlayDevice::vid() const {
  const json j = json::parse(read_text(support() + "/qo_registration.json"), nullptr, false);
  return j.is_object() ? j.value("virtual_id", uint64_t{0}) : 0;
}

json OverlayDevice::call(const std::string& request) const {
  auto r = ipc_call(ns.get(), request, 17900, 10s);
  json j = r ? json::parse(*r, nullptr, false) : json::object();
  return j.is_discarded() ? json::object() : j;
}

bool OverlayDevice::pings(const std::string& to, bool v6) const {
  std::vector<std::string> argv = {"ping", "-c", "1", "-W", "1", to};
  if (v6) argv.insert(argv.begin() + 1, "-6");
  return wait_until([&] { return ns->exec(argv) == 0; }, 20s);
}

OverlayPair::OverlayPair(int64_t accountB) {
  a.ns = std::make_unique<Netns>("tvoa");
  b.ns = std::make_unique<Netns>("tvob");
  const std::string net = "198.18." + std::to_string(100 + getpid() % 100) + ".";
  const std::string va = "tvoa" + std::to_string(getpid() % 100000), vb = "tvob" + std::to_string(getpid() % 100000);
  if (run_program({"ip", "link", "add", va, "netns", a.ns->name(), "type", "veth", "peer", "name", vb, "netns",
                   b.ns->name()}) != 0 ||
      a.ns->exec({"ip", "addr", "add", net + "1/24", "dev", va}) != 0 ||
      b.ns->exec({"ip", "addr", "add", net + "2/24", "dev", vb}) != 0 ||
      a.ns->exec({"ip", "link", "set", va, "up"}) != 0 || b.ns->exec({"ip", "link", "set", vb, "up"}) != 0) {
    why_ = "veth set-up failed";
    return;
  }
  coord_ = Child::start({"python3", kCoord, "--tls-dir", coordDir_.path() + "/tls", "--host", net + "1"}, {},
                        coordDir_.path() + "/out.txt", a.ns.get());
  const std::string outFile = coordDir_.path() + "/out.txt";
  if (!wait_until([&] { return read_text(outFile).find('\n') != std::string::npos; }, 20s) ||
      read_text(outFile).find("listening ") == std::string::npos) {
    why_ = "stand-in: " + read_text(outFile);
    return;
  }
  const std::string out = read_text(outFile);
  url_ = "https://" + net + "1:" + std::to_string(std::stoi(out.substr(out.find("listening ") + 10)));
  ca_ = coordDir_.path() + "/tls/ca.pem";
  if (!a.startService() || !b.startService()) {
    why_ = "service did not start";
    return;
  }
  // One after the other, so A has the lower virtual id.
  a.startApp(url_, ca_, kAccount);
  if (!wait_until([&] { return a.vid() != 0; }, 20s)) {
    why_ = "A did not register: " + a.appLog() + read_text(a.dir.path() + "/app.txt");
    return;
  }
  b.startApp(url_, ca_, accountB);
  if (!wait_until([&] { return b.vid() != 0; }, 20s)) {
    why_ = "B did not register: " + b.appLog() + read_text(b.dir.path() + "/app.txt");
    return;
  }
  ok_ = true;
}

OverlayPair::~OverlayPair() {
  for (OverlayDevice* d : {&a, &b}) {
    if (d->app.pid() > 0) {
      d->app.signal(SIGTERM);
      d->app.wait(5s);
    }
    if (d->svc.pid() > 0) {
      d->svc.signal(SIGTERM);
      d->svc.wait(15s);
    }
  }
  if (coord_.pid() > 0) {
    coord_.signal(SIGTERM);
    coord_.wait(5s);
  }
}

json OverlayPair::control(const std::string& path, const json& body) {
  std::string reply;
  run_program({"ip", "netns", "exec", a.ns->name(), "curl", "-sS", "--cacert", ca_, "-X", "POST", "--data-binary",
               body.dump(), url_ + path},
              &reply);
  json j = json::parse(reply, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

}  // namespace torvane::testing
