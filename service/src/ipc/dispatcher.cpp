#include <nlohmann/json.hpp>

#include "service/src/ipc/ipc_server.h"
#include "service/src/log.h"

namespace torvane::service {

// Interim dispatcher: serves `log` only until the full command table is in place.
std::string ipc_dispatch(std::string_view request, ServiceShared&, const IpcPeer&) {
  nlohmann::json j = nlohmann::json::parse(request, nullptr, false);
  if (j.is_discarded()) return malformed_reply(request.empty() ? "EOF while parsing a value at line 1 column 0" : "invalid JSON");
  if (!j.is_object() || !j.contains("cmd")) return malformed_reply("missing field `cmd`");
  if (j["cmd"] == "log" && j.contains("line") && j["line"].is_string()) {
    std::string line = j["line"].get<std::string>();
    std::string escaped;
    for (char c : line) {
      if (c == '\n') escaped += "\\n";
      else if (c == '\r') escaped += "\\r";
      else escaped += c;
    }
    log_line("GUI: " + escaped);
    return "{\"ok\":true}";
  }
  return malformed_reply("command not served yet");
}

}  // namespace torvane::service
