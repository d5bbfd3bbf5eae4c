/*
 * Keeps one sealed account per NAS root in a JSON file. Storing seals the account first and then,
 * under one mutex, loads the file, sets the entry and rewrites the whole file; forgetting does the
 * same with an erase. Reading holds the mutex just for the file read and unseals afterwards. Roots
 * are lower-cased on each access, so callers may pass any spelling of case. Storing and forgetting
 * return nothing, and a failed save shows up in the log alone.
 */
#include "talk/src/share_creds.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/fs_util.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "talk/src/platform/machine_seal.h"
#include "talk/src/talk_log.h"
#include "talk/src/unicode_text.h"

namespace torvane::talk {

namespace {

constexpr const char* kCredsName = "share_creds.json";

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// One lock for every read, change and write of the file.
std::mutex& creds_mutex() {
  static std::mutex mu;
  return mu;
}

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// The store for a change. An unreadable file is moved aside first, so that it is never
// overwritten; nullopt when it could not be moved (nothing may be written then).
std::optional<ShareCredentials> load_for_change(const std::string& file) {
  Result<std::string> text = read_file(file);
  if (!text) {
    // Only a file that is really absent counts as an empty store. Taking any other read error as
    // empty would let the next save wipe out all accounts.
    if (access(file.c_str(), F_OK) != 0 && errno == ENOENT) return ShareCredentials{};
    talk_log("share: could not read " + std::string(kCredsName) + ": " + text.error());
    return std::nullopt;  // there but unreadable: never overwritten
  }
  if (auto creds = load_share_creds(*text)) return creds;
  // The Unix time in the name keeps files set aside at different seconds apart.
  std::string aside = file + ".unreadable-" + std::to_string(static_cast<long long>(time(nullptr)));
  if (rename(file.c_str(), aside.c_str()) != 0) {
    talk_log("share: " + std::string(kCredsName) + " is unreadable and could not be kept aside: " + errno_text(errno));
    return std::nullopt;
  }
  talk_log("share: " + std::string(kCredsName) + " is unreadable, kept as " + aside);
  return ShareCredentials{};
}

void save(const std::string& data_folder, const ShareCredentials& creds) {
  Status st = make_dirs(data_folder);
  if (st) st = write_file_atomic(share_creds_file(data_folder), share_creds_to_json(creds), 0600);
  if (!st) talk_log("share: could not save " + std::string(kCredsName) + ": " + st.error());
}

}  // namespace

std::string share_creds_file(const std::string& data_folder) { return join(data_folder, kCredsName); }

std::string share_seal_key_file(const std::string& data_folder) { return join(data_folder, "machine_seal.key"); }

std::string share_creds_to_json(const ShareCredentials& creds) {
  if (creds.empty()) return "{}";
  std::string out = "{\n";
  size_t i = 0;
  for (const auto& [root, sealed] : creds) {
    out += "  ";
    json::append_string(out, root);
    out += ": ";
    json::append_string(out, sealed);
    // The counter is raised before it is compared, so with two entries the first ends in a comma
    // and the second does not.
    out += ++i < creds.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::optional<ShareCredentials> load_share_creds(std::string_view text) {
  json::Value v;
  if (!json::parse(text, v) || !v.is_object()) return std::nullopt;
  ShareCredentials out;
  for (const json::Member& m : v.as_object()) {
    // One value that is not a string rejects the whole text. Skipping it would drop that entry for
    // good at the next rewrite.
    if (!m.value.is_string()) return std::nullopt;
    out[m.key] = m.value.as_string();
  }
  return out;
}

void store_share_credentials(const std::string& data_folder, const std::string& root, const std::string& user,
                             const std::string& pass) {
  // The first line feed parts user from password when this is read back, so a password may hold
  // line feeds itself: "ann\nx\ny" gives user "ann" and password "x\ny".
  std::string plain = user + "\n" + pass;
  std::optional<std::string> sealed = machine_seal(share_seal_key_file(data_folder), plain);
  // Wiped before the result is looked at, so that a failed seal leaves no plain copy either.
  wipe(plain);
  if (!sealed) {
    talk_log("share: could not encrypt NAS credentials (DPAPI failed)");
    return;
  }
  std::lock_guard<std::mutex> lk(creds_mutex());
  std::optional<ShareCredentials> creds = load_for_change(share_creds_file(data_folder));
  if (!creds) return;
  (*creds)[unicode_lower(root)] = *sealed;
  save(data_folder, *creds);
}

std::optional<NasCredentials> stored_share_credentials(const std::string& data_folder, const std::string& root) {
  Result<std::string> text = std::string();
  {
    std::lock_guard<std::mutex> lk(creds_mutex());
    // The text is copied out under the lock; parsing and unsealing work on that copy and hold up
    // no one.
    text = read_file(share_creds_file(data_folder));
  }
  if (!text) return std::nullopt;
  std::optional<ShareCredentials> creds = load_share_creds(*text);
  if (!creds) return std::nullopt;
  auto it = creds->find(unicode_lower(root));
  if (it == creds->end()) return std::nullopt;
  std::optional<std::string> plain = machine_unseal(share_seal_key_file(data_folder), it->second);
  if (!plain) return std::nullopt;
  size_t lf = plain->find('\n');
  std::optional<NasCredentials> out;
  if (lf != std::string::npos) out = NasCredentials{plain->substr(0, lf), plain->substr(lf + 1)};
  // The two parts were copied out above, so the joined text can go. The caller now owns the plain
  // account and its lifetime.
  wipe(*plain);
  return out;
}

void forget_share_credentials(const std::string& data_folder, const std::string& root) {
  std::lock_guard<std::mutex> lk(creds_mutex());
  const std::string file = share_creds_file(data_folder);
  // A file that cannot be read has nothing to erase, and this ends without a log line. One that
  // reads but does not parse goes on to load_for_change and is set aside.
  if (!read_file(file)) return;
  std::optional<ShareCredentials> creds = load_for_change(file);
  // A root without an entry causes no rewrite. This also covers a file just set aside, whose
  // replacement store is empty.
  if (!creds || creds->erase(unicode_lower(root)) == 0) return;
  save(data_folder, *creds);
}

}  // namespace torvane::talk
