#pragma once
// The recently seen contacts of a last-seen map, for the `connected` lists of the talk status
// and the share list.
#include <cstdint>
#include <optional>
#include <string>

#include "common/ip_addr.h"

namespace torvane::talk {

struct TalkConnectedPeer {
  std::string ip;
  uint64_t secs_ago = 0;
  bool operator==(const TalkConnectedPeer&) const = default;
};

// Contacts seen more than this many seconds ago are left out.
constexpr uint64_t kRecentContactSecs = 60;

// The next entry from `it` on (map order) seen at most 60 s before `now` (Unix seconds), with
// `it` moved past it; nullopt at the end of the map. A last-seen time in the future counts 0.
template <class Map>
std::optional<TalkConnectedPeer> next_recent_contact(const Map& last_seen, typename Map::const_iterator& it,
                                                     uint64_t now) {
  for (; it != last_seen.end(); ++it) {
    uint64_t seen = it->second;
    uint64_t ago = now > seen ? now - seen : 0;
    if (ago > kRecentContactSecs) continue;
    TalkConnectedPeer p{to_string(IpAddr(it->first)), ago};
    ++it;
    return p;
  }
  return std::nullopt;
}

}  // namespace torvane::talk
