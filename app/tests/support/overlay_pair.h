#pragma once
// Devices over the real tunnel for system tests: network namespaces, each with the real
// torvane_service and a headless app core, registered with the coordination stand-in.
// OverlayPair: two devices joined by a veth pair, the stand-in on the first one's underlay.
// OverlayGroup: any number of devices on a bridge in a hub namespace that runs the stand-in.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/tests/support/proc_harness.h"

namespace torvane::testing {

// The bound of a wait for a device to settle (a start, a registration, the tunnel, a grant, a
// log line): a few seconds on a quiet machine, far longer on a busy one; it only ends a wait
// that would not end.
inline constexpr std::chrono::seconds kSettle{120};

struct OverlayDevice {
  std::unique_ptr<Netns> ns;
  TempDir dir;
  Child svc, app;
  std::string support() const { return dir.path() + "/support"; }
  std::string serviceLog() const { return read_text(dir.path() + "/vesk_service.log"); }
  std::string appLog() const { return read_text(support() + "/qo_client.log"); }
  // Starts the service and waits for its IPC port.
  bool startService();
  void startApp(const std::string& coordUrl, const std::string& ca, int64_t account);
  // The registered virtual id, 0 before registration.
  uint64_t vid() const;
  // The IPC reply to `request` inside the namespace (an empty object on failure).
  nlohmann::json call(const std::string& request) const;
  // Waits until the service holds `grants` guest grants and gives the first one's address (the
  // one the stand-in leased toward the grantee); empty when the time is up.
  std::string waitGuestGrants(int grants) const;
  // Pings `to` from this namespace until one answer comes or the time is up.
  bool pings(const std::string& to, bool v6) const;
  // Stops the app core, then the service.
  void stop();
};

// The coordination stand-in inside one namespace, and the registration of devices with it.
class OverlayCoord {
 public:
  ~OverlayCoord();
  // Starts it in `ns` listening on `host`; false (with `why`) when it does not come up.
  bool start(const Netns& ns, const std::string& host, std::string& why);
  // Starts `d`'s app core as `account` (its service already runs) and waits for its registration.
  bool enrol(OverlayDevice& d, int64_t account, const std::string& label, std::string& why);
  // POST to the stand-in's /test/ routes; GET of any other route.
  nlohmann::json control(const std::string& path, const nlohmann::json& body) const;
  nlohmann::json get(const std::string& path) const;

 private:
  nlohmann::json curl(const std::vector<std::string>& args, const std::string& path) const;
  const Netns* ns_ = nullptr;
  TempDir dir_;
  Child proc_;
  std::string url_, ca_;
};

class OverlayPair {
 public:
  static constexpr int64_t kAccount = 1001;
  // Namespaces, veth, stand-in, both services and both app cores; `ok()` tells whether all
  // came up and both devices registered. B belongs to `accountB` (another account: it meets A
  // only through a grant).
  explicit OverlayPair(int64_t accountB = kAccount);
  ~OverlayPair();
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  OverlayDevice a, b;
  // POST to the stand-in's /test/ routes.
  nlohmann::json control(const std::string& path, const nlohmann::json& body);

 private:
  OverlayCoord coord_;
  bool ok_ = false;
  std::string why_;
};

class OverlayGroup {
 public:
  // One device per entry of `accounts`, its account; they register in that order, so the
  // virtual ids ascend with the index.
  explicit OverlayGroup(const std::vector<int64_t>& accounts);
  ~OverlayGroup();
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  size_t size() const { return devices_.size(); }
  OverlayDevice& operator[](size_t i) { return *devices_[i]; }
  const OverlayCoord& coord() const { return coord_; }
  // The device list `account` gets from the stand-in (the "devices" array).
  nlohmann::json devicesOf(int64_t account) const;

 private:
  std::unique_ptr<Netns> hub_;
  OverlayCoord coord_;
  std::vector<std::unique_ptr<OverlayDevice>> devices_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace torvane::testing
