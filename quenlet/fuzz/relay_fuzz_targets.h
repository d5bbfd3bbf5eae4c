#pragma once
// Fuzz targets of the relay code: a stream of relay frames cut in arbitrary pieces and fed to
// the parsers and to a relay hub, and request heads for the upgrade-token reader. Each returns
// false when an invariant breaks (bytes lost or invented by the cutter, a parsed frame that does
// not rebuild to itself). The libFuzzer entry points in this folder and the unit tests' short
// runs call them.
#include <cctype>
#include <cstring>
#include <string_view>

#include "quenlet/src/wireguard/relay/relay_frames.h"
#include "quenlet/src/wireguard/relay/relay_hub.h"
#include "quenlet/src/wireguard/relay/relay_tls_server.h"

namespace torvane::quenlet::fuzz {

inline bool check_frame(RelayHub& hub, const std::vector<uint8_t>& f) {
  if (f.size() < kRelayHeader || f.size() != kRelayHeader + relay_length_field(f.data())) return false;
  if (auto d = parse_deliver_frame(f); d && build_deliver_frame(d->key, d->datagram) != f) return false;
  if (auto s = parse_send_frame(f)) {
    if (build_send_frame(s->key, s->datagram) != f) return false;
    hub.forward(RelayKey{}, s->key, s->datagram, nullptr);
  }
  if (auto h = parse_hello_frame(f)) {
    if (build_hello_frame(*h) != f) return false;
    hub.register_tcp(*h, 1, nullptr, HubInstant{});
  }
  return true;
}

// The first byte chooses the piece size the stream arrives in.
inline bool fuzz_relay_stream(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  size_t piece = 1 + data[0] % 64;
  RelayHub hub;
  RelayAllowlist l;
  l.own.insert(RelayKey{});
  hub.replace_allowlist(l);
  auto sink = std::make_shared<RelayFrameQueue>(16);
  hub.attach_local(RelayKey{}, sink);
  std::vector<uint8_t> buf, seen;
  bool ok = true;
  auto on = [&](std::vector<uint8_t> f) {
    ok = ok && check_frame(hub, f);
    seen.insert(seen.end(), f.begin(), f.end());
  };
  size_t fed = 1;
  bool broken = false;
  while (fed < size && !broken) {
    size_t n = std::min(piece, size - fed);
    buf.insert(buf.end(), data + fed, data + fed + n);
    fed += n;
    broken = !cut_relay_frames(buf, on);
  }
  // Every byte fed is either in a frame handed out or still waiting, in order.
  seen.insert(seen.end(), buf.begin(), buf.end());
  if (seen.size() != fed - 1 || (fed > 1 && std::memcmp(seen.data(), data + 1, fed - 1) != 0)) return false;
  return ok;
}

inline bool fuzz_request_head(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto t = find_upgrade_token(head);
  if (t &&
      (t->find('\n') != std::string::npos || (!t->empty() && (std::isspace(static_cast<unsigned char>(t->front())) ||
                                                              std::isspace(static_cast<unsigned char>(t->back()))))))
    return false;
  // The lossy text is valid UTF-8: decoding it again changes nothing.
  std::string u = utf8_lossy(head);
  return utf8_lossy(u) == u;
}

}  // namespace torvane::quenlet::fuzz
