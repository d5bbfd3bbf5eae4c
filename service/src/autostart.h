#pragma once
// tunnel_autostart.json: the last successful full start, written by the start, deleted by a
// stop and read once at every start of the service work by the autostart thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/log_sink.h"
#include "common/result.h"
#include "service/src/tunnel_state.h"

namespace torvane::service {

inline constexpr const char* kAutostartFile = "tunnel_autostart.json";

struct AutostartParams {
  uint32_t virtual_id = 0;
  std::string my_ipv4;
  std::string wintun_dll_path;
  bool operator==(const AutostartParams&) const = default;
};

// The file's exact bytes: one compact object, keys in this order, no line break.
std::optional<std::string> format_autostart(const AutostartParams& p);
// The object form (any key order, extra keys skipped) or the three-element array form;
// the refusal text for anything else.
Result<AutostartParams> parse_autostart(std::string_view text);

// Writes the file into `dir` (created when missing) atomically.
Status persist_autostart(const std::string& dir, const AutostartParams& p);
void remove_autostart(const std::string& dir);

// The body of the autostart thread, with the folder that holds the file: one start_tunnel with
// what the file holds when the TUN driver is usable. A missing file is silent, an unreadable
// one is logged and kept.
void autostart(ServiceShared& shared, const std::string& data_dir);

}  // namespace torvane::service
