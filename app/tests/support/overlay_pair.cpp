/*
 * Builds small networks out of namespaces and veth links, then starts a coordination process, one
 * service per device and one app core per device, in that order. Each stage waits for evidence
 * that the previous one is up: a line of output, an IPC answer or a registration file. The pair
 * and group constructors stop at the first failure and leave the reason in why_, so a test must
 * check ok() before using the devices. Teardown stops the devices while the coordination process
 * still runs.
 */
#include "overlay_pair.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "common/testing/checkout.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace torvane::testing {

namespace {

// The paths below are built from this one, and statics in one source file are initialised from top
// to bottom, so it must stay first.
const std::string kBuild = torvane::testkit::binary_dir();
const std::string kService = kBuild + "/service/torvane_service";
const std::string kHeadless = kBuild + "/app/app_core_headless";
const std::string kQuenlet = kBuild + "/quenlet/ffi/libquenlet.so";
const std::string kCoord = torvane::testkit::source_dir() + "/standins/coord/coord_standin.py";

}  // namespace

bool OverlayDevice::startService() {
  // Each device runs its own copy from its folder, the same one in which serviceLog() looks.
  // copy_file throws when the target exists, so the check allows a second start.
  if (!fs::exists(dir.path() + "/torvane_service")) fs::copy_file(kService, dir.path() + "/torvane_service");
  svc = Child::start({dir.path() + "/torvane_service", "--console"},
                     {{"ProgramData", dir.path() + "/pd"},
                      {"TORVANE_STUN_SERVERS", ""},
                      {"TORVANE_PORT_MAPPING", "off"},
                      {"TORVANE_EXIT_PROBE_TARGET", "127.0.0.1"}},
                     dir.path() + "/svc.txt", ns.get());
  // Any reply to the empty request counts as ready; its content is not examined.
  return wait_until([&] { return ipc_call(ns.get(), "{}", 17900, 200ms).has_value(); }, kSettle);
}

// Returns without waiting for the app core; its registration shows later through vid().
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
  // Parsing without exceptions lets this be polled while the file is being written: text that is
  // not yet valid JSON gives 0.
  const json j = json::parse(read_text(support() + "/qo_registration.json"), nullptr, false);
  return j.is_object() ? j.value("virtual_id", uint64_t{0}) : 0;
}

json OverlayDevice::call(const std::string& request) const {
  auto r = ipc_call(ns.get(), request, 17900, 10s);
  // No answer and an answer that is not JSON both become an empty object, so callers can look up
  // keys without a separate check.
  json j = r ? json::parse(*r, nullptr, false) : json::object();
  return j.is_discarded() ? json::object() : j;
}

std::string OverlayDevice::waitGuestGrants(int grants) const {
  // The opening "[(" is part of the searched text, so a line with no grant in it does not match.
  const std::string line = "set_guest_caps: " + std::to_string(grants) + " grants [(";
  if (!wait_until([&] { return serviceLog().find(line) != std::string::npos; }, kSettle)) return {};
  const std::string log = serviceLog();
  const size_t at = log.find(line) + line.size();
  // Takes the text up to the first comma: with 2 grants, "set_guest_caps: 2 grants [(X, Y" gives
  // "X". The search runs from the top of the log, so the earliest line with that count is used.
  return log.substr(at, log.find(',', at) - at);
}

bool OverlayDevice::pings(const std::string& to, bool v6) const {
  std::vector<std::string> argv = {"ping", "-c", "1", "-W", "1", to};
  // Goes in right after the program name, giving "ping -6 -c 1 ...".
  if (v6) argv.insert(argv.begin() + 1, "-6");
  return wait_until([&] { return ns->exec(argv) == 0; }, kSettle);
}

void OverlayDevice::stop() {
  // The pid test skips what was never started, so this also works after a set-up that broke off
  // early.
  if (app.pid() > 0) {
    app.signal(SIGTERM);
    app.wait(5s);
  }
  if (svc.pid() > 0) {
    svc.signal(SIGTERM);
    svc.wait(15s);
  }
}

OverlayCoord::~OverlayCoord() {
  if (proc_.pid() > 0) {
    proc_.signal(SIGTERM);
    proc_.wait(5s);
  }
}

bool OverlayCoord::start(const Netns& ns, const std::string& host, std::string& why) {
  // Only the address is kept, so the namespace must outlive the later curl calls, which take its
  // name.
  ns_ = &ns;
  const std::string outFile = dir_.path() + "/out.txt";
  proc_ = Child::start({"python3", kCoord, "--tls-dir", dir_.path() + "/tls", "--host", host}, {}, outFile, &ns);
  // Waits for the first line of any kind and then checks what it says, so an error message ends
  // the wait early and lands in `why`.
  if (!wait_until([&] { return read_text(outFile).find('\n') != std::string::npos; }, kSettle) ||
      read_text(outFile).find("listening ") == std::string::npos) {
    why = "stand-in did not say it listens: " + read_text(outFile);
    return false;
  }
  const std::string out = read_text(outFile);
  url_ = "https://" + host + ":" + std::to_string(std::stoi(out.substr(out.find("listening ") + 10)));
  ca_ = dir_.path() + "/tls/ca.pem";
  return true;
}

bool OverlayCoord::enrol(OverlayDevice& d, int64_t account, const std::string& label, std::string& why) {
  d.startApp(url_, ca_, account);
  if (!wait_until([&] { return d.vid() != 0; }, kSettle)) {
    why = label + " did not register: " + d.appLog() + read_text(d.dir.path() + "/app.txt");
    return false;
  }
  return true;
}

json OverlayCoord::curl(const std::vector<std::string>& args, const std::string& path) const {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns_->name(), "curl", "-sS", "--cacert", ca_};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url_ + path);
  std::string reply;
  run_program(argv, &reply);
  // The exit status is not used; a failed request shows up as an empty object.
  json j = json::parse(reply, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

json OverlayCoord::control(const std::string& path, const json& body) const {
  return curl({"-X", "POST", "--data-binary", body.dump()}, path);
}

json OverlayCoord::get(const std::string& path) const { return curl({}, path); }

OverlayPair::OverlayPair(int64_t accountB) {
  a.ns = std::make_unique<Netns>("tvoa");
  b.ns = std::make_unique<Netns>("tvob");
  // The pid varies the subnet between test programs: pid 4321 gives 121 as the third number. A
  // gets host 1 and B gets host 2.
  const std::string net = "198.18." + std::to_string(100 + getpid() % 100) + ".";
  // Linux limits interface names to 15 characters; the remainder keeps these to 9 at most.
  const std::string va = "tvoa" + std::to_string(getpid() % 100000), vb = "tvob" + std::to_string(getpid() % 100000);
  // Both ends are created directly inside their namespaces, so neither has to be moved there
  // afterwards.
  if (run_program({"ip", "link", "add", va, "netns", a.ns->name(), "type", "veth", "peer", "name", vb, "netns",
                   b.ns->name()}) != 0 ||
      a.ns->exec({"ip", "addr", "add", net + "1/24", "dev", va}) != 0 ||
      b.ns->exec({"ip", "addr", "add", net + "2/24", "dev", vb}) != 0 ||
      a.ns->exec({"ip", "link", "set", va, "up"}) != 0 || b.ns->exec({"ip", "link", "set", vb, "up"}) != 0) {
    why_ = "veth set-up failed";
    return;
  }
  if (!coord_.start(*a.ns, net + "1", why_)) return;
  for (OverlayDevice* d : {&a, &b})
    if (!d->startService()) {
      why_ = "no IPC answer from the service: " + read_text(d->dir.path() + "/svc.txt");
      return;
    }
  // One after the other, so A has the lower virtual id.
  ok_ = coord_.enrol(a, kAccount, "A", why_) && coord_.enrol(b, accountB, "B", why_);
}

OverlayPair::~OverlayPair() {
  // The body runs before any member is destroyed, so both devices stop while coord_ is alive.
  // coord_ is declared after `a`, so it goes before the namespace it runs in.
  a.stop();
  b.stop();
}

json OverlayPair::control(const std::string& path, const json& body) { return coord_.control(path, body); }

OverlayGroup::OverlayGroup(const std::vector<int64_t>& accounts) {
  hub_ = std::make_unique<Netns>("tvgh");
  const std::string tag = "tvg" + std::to_string(getpid() % 100000);
  // The third number runs from 20 to 219: pid 4321 gives 121 + 20 = 141. The bridge takes host 254
  // and device i takes i + 1, which leaves room for 253 devices.
  const std::string net = "198.19." + std::to_string(getpid() % 200 + 20) + ".";
  const std::string bridge = tag + "br";
  if (hub_->exec({"ip", "link", "add", bridge, "type", "bridge"}) != 0 ||
      hub_->exec({"ip", "addr", "add", net + "254/24", "dev", bridge}) != 0 ||
      hub_->exec({"ip", "link", "set", bridge, "up"}) != 0) {
    why_ = "bridge set-up failed";
    return;
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    auto d = std::make_unique<OverlayDevice>();
    d->ns = std::make_unique<Netns>("tvg" + std::to_string(i));
    const std::string inner = tag + "d" + std::to_string(i), outer = tag + "h" + std::to_string(i);
    if (run_program({"ip", "link", "add", inner, "netns", d->ns->name(), "type", "veth", "peer", "name", outer, "netns",
                     hub_->name()}) != 0 ||
        hub_->exec({"ip", "link", "set", outer, "master", bridge, "up"}) != 0 ||
        d->ns->exec({"ip", "addr", "add", net + std::to_string(i + 1) + "/24", "dev", inner}) != 0 ||
        d->ns->exec({"ip", "link", "set", inner, "up"}) != 0) {
      why_ = "veth set-up failed for device " + std::to_string(i);
      return;
    }
    // Only a fully linked device joins the list, so devices_ and accounts share the same index.
    devices_.push_back(std::move(d));
  }
  if (!coord_.start(*hub_, net + "254", why_)) return;
  // All services answer before the first app core starts.
  for (size_t i = 0; i < devices_.size(); ++i)
    if (!devices_[i]->startService()) {
      why_ = "no IPC answer from the service of device " + std::to_string(i) + ": " +
             read_text(devices_[i]->dir.path() + "/svc.txt");
      return;
    }
  for (size_t i = 0; i < devices_.size(); ++i)
    if (!coord_.enrol(*devices_[i], accounts[i], "device " + std::to_string(i), why_)) return;
  // Reached only when every stage succeeded; each earlier return leaves it false.
  ok_ = true;
}

OverlayGroup::~OverlayGroup() {
  for (auto& d : devices_) d->stop();
}

json OverlayGroup::devicesOf(int64_t account) const {
  // A failed request arrives as an empty object and so gives an empty list, just like an account
  // without devices.
  return coord_.get("/v1/devices?account_id=" + std::to_string(account)).value("devices", json::array());
}

}  // namespace torvane::testing
