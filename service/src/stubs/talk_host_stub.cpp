// The talk commands on a device without the talk host: each refuses with its error text.
#include "service/src/ipc/subsystems.h"

namespace torvane::service::talk_host {

bool available() { return false; }
// Refuses through the error text and leaves the reply untouched, so a caller must check the result
// before it reads the reply.
bool status(const std::string&, Response::TalkStatusReply&, std::string& error) {
  error = "this device does not run the talk host";
  return false;
}
bool publish(const Request::TalkPublish&, std::string&, std::string& error) {
  error = "this device does not run the talk host";
  return false;
}
std::optional<std::string> register_project(const Request::TalkRegister&) { return "this device does not run the talk host"; }
// Nothing can have been registered here, so there is no daemon to stop and no saved root to
// forget.
void unregister_project() {}
// This call has no error text, so the refusal looks the same as having no waiting job.
std::optional<Response::PendingJob> pending() { return std::nullopt; }
std::optional<std::string> submit_result(const Request::TalkSubmitResult&) { return "this device does not run the talk host"; }
std::optional<std::string> followup(const Request::TalkFollowup&) { return "this device does not run the talk host"; }
std::optional<std::string> close(const Request::TalkClose&) { return "this device does not run the talk host"; }
// Zero means that no tombstone was published.
uint64_t room_deleted(const std::string&) { return 0; }

}  // namespace torvane::service::talk_host
