/*
 * Runs at most one registered talk daemon for the process and keeps its handle in a shared slot. A
 * start loads the project's config, stops the old daemon, launches a thread and saves the root,
 * which the restore reads at the next service start. The talk commands find their project through
 * the slot when they are given no root. A changed listen address is first written to the config
 * and then takes effect through a restart. Starts are serialized by one mutex, while a second one
 * guards the handle and is held briefly.
 */
#include "service/src/talk_host.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/fs_util.h"
#include "common/text_util.h"
#include "quenlet/src/wireguard/overlay.h"
#include "service/src/data_dirs.h"
#include "service/src/log.h"
#include "service/src/service_hooks.h"
#include "talk/src/sync_daemon.h"
#include "talk/src/sync_protocol.h"
#include "talk/src/timeutil.h"

namespace torvane::service {

namespace {

constexpr auto kStopWait = std::chrono::seconds(3);
constexpr auto kInterval = std::chrono::seconds(5);
constexpr uint16_t kDefaultSyncPort = 9101;

// The stop flag and the peer table are shared with the daemon's thread, so they stay valid for a
// daemon that outlives its handle after a stop that timed out.
struct TalkDaemonHandle {
  std::string root;
  talk::DaemonStopFlag stop;
  OwnedThread thread;
  std::shared_ptr<talk::ConnectedPeers> peers;
};

struct TalkDaemonSlot {
  std::mutex mu;
  std::optional<TalkDaemonHandle> handle;
  // One start at a time, so that no start overwrites the handle of another's daemon.
  std::mutex start_mu;
};

TalkDaemonSlot& slot() {
  // Never destroyed, so a thread still running while the process exits cannot meet a destroyed
  // mutex or handle.
  static TalkDaemonSlot* s = new TalkDaemonSlot;  // lives to the end of the process
  return *s;
}

// The service's sweep hook does nothing more for a waiting job.
void sweep_hook(const talk::TalkOrder&, const std::string&) {}

// A failure is only logged: the daemon keeps running, but the next service start may not find this
// root.
void save_talk_root(const std::string& root) {
  std::string path = talk_root_file_path();
  Status st = make_dirs(dir_name(path));
  if (st) st = write_file_atomic(path, utf8_lossy(root));
  if (!st) log_line("talk: could not save the talk root: " + st.error());
}

// Takes the digits after the last colon, so "[fd2f:9c0a:71e4::1]:9200" gives 9200. A missing
// listen value, text that is no number or a number above 65535 gives 9101.
uint16_t listen_port(const std::optional<std::string>& listen) {
  if (!listen) return kDefaultSyncPort;
  size_t colon = listen->rfind(':');
  std::string_view text = colon == std::string::npos ? std::string_view(*listen)
                                                     : std::string_view(*listen).substr(colon + 1);
  auto port = talk::parse_unsigned_decimal(text);
  if (!port || *port > 65535) return kDefaultSyncPort;
  return static_cast<uint16_t>(*port);
}

// "[v6]:port" / "a.b.c.d:port" as an address and a port.
std::optional<std::pair<IpAddr, uint16_t>> socket_address_of(std::string_view text) {
  // The last colon separates the port, since an IPv6 address has colons of its own. An IPv6 host
  // must be in brackets; without them the host is read as IPv4.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto ip = parse_ipv6(host.substr(1, host.size() - 2));
    if (!ip) return std::nullopt;
    auto port = talk::parse_unsigned_decimal(text.substr(colon + 1));
    if (!port || *port > 65535) return std::nullopt;
    return std::make_pair(IpAddr(*ip), static_cast<uint16_t>(*port));
  }
  auto ip = parse_ipv4(host);
  auto port = talk::parse_unsigned_decimal(text.substr(colon + 1));
  if (!ip || !port || *port > 65535) return std::nullopt;
  return std::make_pair(IpAddr(*ip), static_cast<uint16_t>(*port));
}

}  // namespace

// Also used before each start, to clear the slot for the new daemon. Does nothing when no daemon
// is registered.
void talk_daemon_supervisor() {
  std::optional<TalkDaemonHandle> h;
  {
    // The handle is taken out under the lock but waited for outside it, so callers asking for the
    // root or the peers are not held up for as long as 3 seconds.
    std::lock_guard<std::mutex> lk(slot().mu);
    h.swap(slot().handle);
  }
  if (!h) return;
  // The flag must be set before the wait, as it is what tells the loop to end.
  h->stop->store(true);
  if (h->thread.release(kStopWait))
    log_line("talk: daemon stopped (" + h->root + ")");
  else
    log_line("talk: daemon still winding down after 3s — not waiting (" + h->root + ")");
}

Status talk_daemon_start(const std::string& root) {
  // Held for the whole start. The slot's other mutex must not be held here, because
  // talk_daemon_supervisor locks it and a std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> start(slot().start_mu);
  auto loaded = talk::load_talk_config(root);
  if (!loaded) return fail("config load: " + loaded.error());
  talk::TalkConfig config = std::move(*loaded);
  talk_daemon_supervisor();
  TalkDaemonHandle h;
  h.root = root;
  // Each daemon gets its own flag. An old daemon still winding down keeps its flag set and is not
  // revived by the new start.
  h.stop = std::make_shared<std::atomic<bool>>(false);
  h.peers = std::make_shared<talk::ConnectedPeers>();
  talk::TalkDaemonArgs args{config, sweep_hook, kInterval, h.stop, h.peers, {}};
  // Creating a thread can throw. By then the old daemon is stopped and the slot is empty, while
  // the saved root is still the former one.
  try {
    h.thread = OwnedThread("", [args = std::move(args)](std::stop_token) mutable {
      talk::talk_daemon_loop(std::move(args));
    });
  } catch (const std::exception& e) {
    return fail(std::string("talk daemon: cannot start its thread: ") + e.what());
  }
  log_line("talk: daemon started (device " + config.device + ", root " + root + ")");
  // Saved only after the thread has started, so a failed start does not replace the root to
  // restore.
  save_talk_root(root);
  std::lock_guard<std::mutex> lk(slot().mu);
  slot().handle = std::move(h);
  return {};
}

// Returns a copy, which stays valid if the daemon is replaced right after. A root here means that
// a daemon was started and not yet stopped through the slot.
std::optional<std::string> current_talk_root() {
  std::lock_guard<std::mutex> lk(slot().mu);
  if (!slot().handle) return std::nullopt;
  return slot().handle->root;
}

void forget_talk_root() { ::unlink(talk_root_file_path().c_str()); }

void talk_restore() {
  // The environment variable wins over the saved file, and a failed start from it does not fall
  // back to that file.
  if (const char* env = std::getenv("QO_TALK_ROOT")) {
    if (auto st = talk_daemon_start(env); !st) log_line("talk: restore failed: " + st.error());
    return;
  }
  auto text = read_file(talk_root_file_path());
  if (!text || !utf8_valid(*text)) return;
  std::string root(trim_unicode_space(*text));
  if (root.empty()) return;
  // A root whose config file is gone is forgotten. A config that exists but fails to load keeps
  // the saved root, so the next service start tries it again.
  if (::access(talk::talk_config_path(root).c_str(), F_OK) != 0) {
    forget_talk_root();
    return;
  }
  if (auto st = talk_daemon_start(root); !st) log_line("talk: restore failed: " + st.error());
}

// Reads the config from disk on each call, so a command sees an edited file without a daemon
// restart.
Result<talk::TalkConfig> active_talk_project(const std::string& root_text) {
  std::string root = root_text;
  if (trim_unicode_space(root_text).empty()) {
    auto cur = current_talk_root();
    if (!cur) return fail("no active talk project (register a folder, or pass a root)");
    root = *cur;
  }
  auto loaded = talk::load_talk_config(root);
  if (!loaded) return fail("config load: " + loaded.error());
  return loaded;
}

void ensure_listen_ula(uint32_t virtual_id) {
  auto root = current_talk_root();
  if (!root) return;
  auto loaded = talk::load_talk_config(*root);
  if (!loaded) {
    log_line("talk: ensure_listen_ula: config load failed: " + loaded.error());
    return;
  }
  talk::TalkConfig config = std::move(*loaded);
  IpAddr ula = quenlet::overlay_ula_address(virtual_id);
  uint16_t port = listen_port(config.listen);
  std::string wanted = "[" + to_string(ula) + "]:" + std::to_string(port);
  if (config.listen) {
    // One matching entry is enough to leave the config and the daemon alone. Comparing the parsed
    // address as well accepts another spelling of the same IPv6 address, which would otherwise
    // cause a needless restart.
    for (const std::string& entry : talk::split_listen_addresses(*config.listen)) {
      auto sa = socket_address_of(entry);
      if (entry == wanted || (sa && sa->first == ula && sa->second == port)) return;
    }
  }
  log_line("talk: listen " + config.listen.value_or("(none)") + " -> " + wanted + " (ULA of vid " +
           std::to_string(virtual_id) + "; per-mesh IPv4 is a lease, not an identity)");
  // Replaces the whole listen value, so other entries are dropped. With 9200 as the old port, the
  // new value is the overlay address with port 9200.
  config.listen = wanted;
  // Saved first because the restart loads the file again. If the write fails, the daemon keeps
  // running on its old address.
  if (auto e = talk::save_talk_config(config); !e) {
    log_line("talk: ensure_listen_ula: write config failed: " + e.error().message);
    return;
  }
  if (auto st = talk_daemon_start(*root); !st) log_line("talk: ensure_listen_ula: restart failed: " + st.error());
}

std::vector<talk::TalkConnectedPeer> talk_connected_peers() {
  std::vector<talk::TalkConnectedPeer> out;
  uint64_t now = talk::now_unix_secs();
  {
    // The slot's lock is taken before the peer table's and held throughout, so the handle that
    // owns the table cannot be swapped out during the walk.
    std::lock_guard<std::mutex> lk(slot().mu);
    if (!slot().handle) return out;
    talk::ConnectedPeers& peers = *slot().handle->peers;
    std::lock_guard<std::mutex> plk(peers.mu);
    auto it = peers.last_seen.cbegin();
    while (auto p = talk::next_recent_contact(peers.last_seen, it, now)) out.push_back(*p);
  }
  // Stable, so peers with the same age keep the order of the table.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.secs_ago < b.secs_ago; });
  return out;
}

void service_talk_restore() { talk_restore(); }
void service_talk_stop() { talk_daemon_supervisor(); }

}  // namespace torvane::service
