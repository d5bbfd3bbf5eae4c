#pragma once
// The service side of the talk host: the one talk daemon of the process (start, stop, restore
// at service start), the saved talk root, the active project of the talk commands, and the
// listen address brought in line with the tunnel's overlay address.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "talk/src/config.h"
#include "talk/src/recent_contact.h"

namespace torvane::service {

// At service start: QO_TALK_ROOT, else the saved talk_root.txt.
void talk_restore();
// Loads <root>/config.toml, stops the running daemon, starts one for this root and saves the
// root. "config load: {}" leaves the running daemon untouched.
Status talk_daemon_start(const std::string& root);
// Stops the running daemon, waiting at most 3 seconds for it.
void talk_daemon_supervisor();
std::optional<std::string> current_talk_root();
void forget_talk_root();
// The project of `root`, or of the running daemon when `root` is blank.
Result<talk::TalkConfig> active_talk_project(const std::string& root);
// Makes the daemon listen on the overlay IPv6 address of `virtual_id` (port kept, 9101 when
// none) and restarts it when that changed.
void ensure_listen_ula(uint32_t virtual_id);
// Peers of the running daemon seen in the last 60 seconds, most recent first.
std::vector<talk::TalkConnectedPeer> talk_connected_peers();

}  // namespace torvane::service
