/*
 * Reads and writes the talk root's settings as flat `key = value` lines. Loading collects the
 * whole file, checks that it is UTF-8 and hands the text to the parser, which walks it once and
 * judges role and device only after the last line. Saving makes the job folders first, then
 * renders the config and passes the text to atomic_write. The root travels inside the config but
 * is not written to the file, so the caller supplies it on each load. Optional settings that are
 * unset are left out of the text, and the parser's defaults bring them back.
 */
#include "talk/src/config.h"

#include "common/fs_util.h"
#include "common/text_util.h"
#include "talk/src/sync_files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace torvane::talk {

namespace {

// Strips one matching pair only. The size check keeps a lone quote from counting as its own
// partner: `"` stays as it is, `""` becomes empty, and `'a"` is unchanged.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// Brackets are optional, so `a, b` and `[a, "b",]` both give a and b. A comma splits even inside
// quotes, so no item can contain one.
std::vector<std::string> parse_list(std::string_view v) {
  v = trim_unicode_space(v);
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  std::vector<std::string> items;
  size_t pos = 0;
  for (;;) {
    size_t comma = v.find(',', pos);
    // After a trailing comma pos equals v.size(), which substr still accepts; the piece is then
    // empty and is dropped below.
    std::string_view piece = v.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    piece = unquote(trim_unicode_space(piece));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) return items;
    pos = comma + 1;
  }
}

void append_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
  out.append(key).append(" = [");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out.append("\"").append(items[i]).append("\"");
  }
  out += "]\n";
}

}  // namespace

std::string_view talk_role_text(TalkRole role) { return role == TalkRole::Central ? "central" : "peripheral"; }

std::string_view talk_role_display(TalkRole role) { return role == TalkRole::Central ? "Central" : "Peripheral"; }

// The match is exact and case-sensitive, so the capitalised text of talk_role_display is not
// accepted here.
std::optional<TalkRole> parse_talk_role(std::string_view text) {
  if (text == "central") return TalkRole::Central;
  if (text == "peripheral") return TalkRole::Peripheral;
  return std::nullopt;
}

bool is_plain_device_name(std::string_view n) {
  if (n.empty() || n == "." || n == "..") return false;
  // The explicit length 4 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it.
  return n.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

const char* const kInvalidDeviceError = "config.toml: invalid `device` (one folder name: not . or .., no / \\ : or NUL)";

std::string talk_config_path(const std::string& root) {
  if (root.empty()) return "config.toml";
  return (!root.empty() && root.back() == '/') ? root + "config.toml" : root + "/config.toml";
}

Result<TalkConfig> parse_talk_config(const std::string& root, std::string_view text) {
  TalkConfig cfg;
  cfg.root = root;
  // The last `role` line decides. A valid role followed by an invalid one is refused, although
  // cfg.role still holds the earlier value.
  enum { RoleMissing, RoleValid, RoleInvalid } role_state = RoleMissing;
  bool have_device = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_space(line);
    // A `[section]` line is skipped, not entered: keys below it count like those above. A `#`
    // starts a comment only at the front of a line; further on it belongs to the value.
    if (line.empty() || line.front() == '#' || line.front() == '[') continue;
    // Only the first `=` separates, so `ai_command = "x --a=b"` keeps `x --a=b` whole.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_unicode_space(line.substr(0, eq));
    std::string_view value = unquote(trim_unicode_space(line.substr(eq + 1)));
    if (key == "role") {
      auto r = parse_talk_role(value);
      role_state = r ? RoleValid : RoleInvalid;
      if (r) cfg.role = *r;
    } else if (key == "device") {
      cfg.device = std::string(value);
      have_device = true;
    } else if (key == "project") {
      cfg.project = std::string(value);
    } else if (key == "listen") {
      // An empty value means "not set" and also clears an earlier `listen` line, so a parsed
      // config never holds an empty text here.
      cfg.listen = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "ai_command") {
      cfg.ai_command = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "peers") {
      cfg.peers = parse_list(value);
    } else if (key == "sync_peers") {
      cfg.sync_peers = parse_list(value);
    }
  }
  if (role_state != RoleValid) return fail("config.toml: missing/invalid `role` (central|peripheral)");
  // An empty name is reported as missing, which leaves kInvalidDeviceError for names that are
  // present but unusable as a folder.
  if (!have_device || cfg.device.empty()) return fail("config.toml: missing `device`");
  if (!is_plain_device_name(cfg.device)) return fail(kInvalidDeviceError);
  return cfg;
}

Result<TalkConfig> load_talk_config(const std::string& root) {
  std::string path = talk_config_path(root);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("reading " + path + ": " + errno_text(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail("reading " + path + ": " + errno_text(errno));
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  // Checked on the whole text, not on each chunk, because a character of several bytes may be cut
  // at a 16384-byte boundary.
  if (!utf8_valid(text)) return fail("reading " + path + ": stream did not contain valid UTF-8");
  return parse_talk_config(root, text);
}

// Role and device are written unconditionally because the parser refuses a file without them.
std::string render_talk_config(const TalkConfig& c) {
  std::string out;
  out.append("role = \"").append(talk_role_text(c.role)).append("\"\n");
  out.append("device = \"").append(c.device).append("\"\n");
  if (!c.project.empty()) out.append("project = \"").append(c.project).append("\"\n");
  if (!c.peers.empty()) append_list(out, "peers", c.peers);
  if (c.listen) out.append("listen = \"").append(*c.listen).append("\"\n");
  if (!c.sync_peers.empty()) append_list(out, "sync_peers", c.sync_peers);
  if (c.ai_command) {
    // Works on a copy, as the config is const. A command `say "hi"` is stored as `say 'hi'`, so
    // such a config does not compare equal after saving and loading.
    std::string cmd = *c.ai_command;
    for (char& ch : cmd)
      if (ch == '"') ch = '\'';
    out.append("ai_command = \"").append(cmd).append("\"\n");
  }
  return out;
}

IoStatus save_talk_config(const TalkConfig& config) {
  // With an empty root, "." keeps the folders relative to the working directory; an empty base
  // would turn them into `/jobs` and `/archive`.
  std::string base = config.root.empty() ? std::string(".") : config.root;
  for (const char* sub : {"/jobs", "/archive"})
    if (auto st = make_dirs(base + sub); !st) return io_error(IoErrorKind::Other, st.error());
  return atomic_write(talk_config_path(config.root), render_talk_config(config));
}

}  // namespace torvane::talk
