#pragma once
// One AppState over a recording stand-in of the service (plain sockets, standard answers), a
// coordination stand-in, the real native library and a temporary support folder: the ground of
// the sign-in, tray and start-up tests.
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/app_state.h"
#include "app/core/coordinator_client.h"
#include "app/core/service_client.h"
#include "common/testing/temp_dir.h"
#include "app_test_support.h"

namespace torvane::testing {

// The service's answer to `cmd` for a device that is registered and whose tunnel starts.
std::string standardServiceAnswer(const std::string& cmd);

class AppRig {
 public:
  AppRig();
  ~AppRig();

  torvane::app::AppState& state() { return *state_; }
  CoordStandin& coord() { return coord_; }
  QString support() const { return support_; }
  QString file(const char* name) const { return support_ + QLatin1Char('/') + QLatin1String(name); }
  // The commands the service received, in order (and forgets them).
  std::vector<std::string> takeCommands();
  // Replaces the answer to `cmd` (an empty function restores the standard one).
  void answer(const std::string& cmd, std::function<std::string(const nlohmann::json&)> f);
  // Waits until the state's detached tasks have ended.
  bool settle();
  std::vector<std::string> logs();

 private:
  std::string reply(const std::string& text);

  CoordStandin coord_;
  TempDir dir_;
  QString support_;
  std::unique_ptr<FakeIpcServer> ipc_;
  std::unique_ptr<torvane::app::ServiceClient> client_;
  std::unique_ptr<torvane::app::CoordinatorClient> cc_;
  std::unique_ptr<torvane::app::AppState> state_;
  std::mutex mu_;
  std::vector<std::string> commands_, logs_;
  std::map<std::string, std::function<std::string(const nlohmann::json&)>> custom_;
};

}  // namespace torvane::testing
