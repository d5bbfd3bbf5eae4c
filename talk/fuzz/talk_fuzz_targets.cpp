/*
 * Feeds arbitrary bytes to the front matter, configuration and manifest parsers and to the
 * receiving side of a sync exchange, and tells whether an invariant held. True also covers input
 * that was refused or skipped, so only false means a break. The parser targets keep no state
 * between runs. The receive target shares one directory arena, which is rebuilt before each input
 * and inspected after it.
 */
#include "talk/fuzz/talk_fuzz_targets.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/text_util.h"
#include "talk/src/config.h"
#include "talk/src/frontmatter.h"
#include "talk/src/sync_protocol.h"
#include "talk/tests/support/talk_test_util.h"

namespace torvane::talk::fuzz {

namespace fs = std::filesystem;

namespace {

std::string_view as_text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// <tmpfs>/tvt-fuzz-<pid>/{root,outside}; root/link points at outside.
struct ReceiveArena {
  std::string base, root, outside;
  ReceiveArena() {
    // tmpfs where there is one: the receiver syncs every file it writes.
    fs::path dir = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // The process id keeps fuzzers running side by side out of each other's directories.
    base = (dir / ("tvt-fuzz-" + std::to_string(::getpid()))).string();
    root = base + "/root";
    outside = base + "/outside";
    fs::remove_all(base);
    fs::create_directories(outside);
  }
  ~ReceiveArena() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  // Rebuilds the root only. remove_all deletes the links without following them, so a file that
  // escaped into `outside` stays there and keeps failing later runs.
  void reset() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root + "/j");
    fs::create_directory_symlink(outside, root + "/link");
    fs::create_symlink(outside + "/f", root + "/j/flink");
  }
  // Requires an empty `outside`, just root and outside in the base, and both links still being
  // links. A file written to root/../x would make n 3.
  bool intact() const {
    std::error_code ec;
    if (!fs::is_empty(outside, ec)) return false;
    size_t n = 0;
    for (auto it = fs::directory_iterator(base, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n == 2 && fs::is_symlink(root + "/link") && fs::is_symlink(root + "/j/flink");
  }
};

}  // namespace

bool fuzz_front_matter(const uint8_t* data, size_t size) {
  std::string_view text = as_text(data, size);
  if (!utf8_valid(text)) return true;  // documents are read as text first
  auto fm = parse_front_matter(text);
  if (!fm) return true;
  for (const auto& [key, value] : fm->fields)
    if (key.find(':') != std::string::npos) return false;
  return fm->body.empty() || fm->body.back() == '\n';
}

bool fuzz_talk_config(const uint8_t* data, size_t size) {
  std::string_view text = as_text(data, size);
  if (!utf8_valid(text)) return true;  // the loader refuses such files
  auto r = parse_talk_config("/r", text);
  if (!r) return true;
  const TalkConfig* cfg = &*r;
  if (cfg->device.empty()) return false;
  // A command containing a double quote is left out of the round trip below.
  if (cfg->ai_command && cfg->ai_command->find('"') != std::string::npos) return true;
  auto again = parse_talk_config("/r", render_talk_config(*cfg));
  return again && *again == *cfg;
}

bool fuzz_manifest(const uint8_t* data, size_t size) {
  SyncManifest m = parse_manifest(as_text(data, size));
  // A last line without a line feed may end in a lone CR, which a rendered line loses.
  std::erase_if(m, [](const auto& kv) { return !kv.first.empty() && kv.first.back() == '\r'; });
  for (const auto& [path, entry] : m)
    if (path.find('\n') != std::string::npos) return false;
  return parse_manifest(manifest_to_text(m)) == m;
}

bool fuzz_sync_receive(const uint8_t* data, size_t size) {
  // Built on the first call and removed at normal exit, so one arena serves the whole run.
  static ReceiveArena arena;
  arena.reset();
  // Plays the input as the peer's side. The outcome of the exchange is ignored, since malformed
  // input may fail; only the directories count.
  testing_util::ScriptStream in(std::string(as_text(data, size)));
  (void)sync_exchange(in, arena.root, false, {});
  return arena.intact();
}

}  // namespace torvane::talk::fuzz
