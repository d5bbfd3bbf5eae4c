#pragma once
// Two devices of one account for system tests: two network namespaces joined by a veth pair,
// each with the real torvane_service and a headless app core, and the coordination stand-in
// on the first one's underlay address.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "service/tests/support/proc_harness.h"

namespace torvane::testing {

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
  // Pings `to` from this namespace until one answer comes or the time is up.
  bool pings(const std::string& to, bool v6) const;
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
  TempDir coordDir_;
  Child coord_;
  std::string url_, ca_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace torvane::testing
