// Placeholder until the talk host's commands are built; delete this file when they are.
#include "service/src/ipc/subsystems.h"

namespace torvane::service::talk_host {

bool available() { return false; }
bool status(const std::string&, Response::TalkStatusReply&, std::string& error) {
  error = "talk host not built yet";
  return false;
}
bool publish(const Request::TalkPublish&, std::string&, std::string& error) {
  error = "talk host not built yet";
  return false;
}
std::optional<std::string> register_project(const Request::TalkRegister&) { return "talk host not built yet"; }
void unregister_project() {}
std::optional<Response::PendingJob> pending() { return std::nullopt; }
std::optional<std::string> submit_result(const Request::TalkSubmitResult&) { return "talk host not built yet"; }
std::optional<std::string> followup(const Request::TalkFollowup&) { return "talk host not built yet"; }
std::optional<std::string> close(const Request::TalkClose&) { return "talk host not built yet"; }
uint64_t room_deleted(const std::string&) { return 0; }

}  // namespace torvane::service::talk_host
