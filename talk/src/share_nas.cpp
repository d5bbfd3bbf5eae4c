/*
 * Decides whether a path is a NAS path, finds the root to attach and turns connection codes into
 * outcomes and texts for the caller. A registered path runs through unc_root, then the stored
 * account, then share_attach, which calls the SMB layer and classifies its answer. Nothing is
 * cached here: the mounts belong to the SMB layer and the accounts to the credentials file.
 */
#include "talk/src/share_nas.h"

#include <vector>

#include "talk/src/platform/smb_mount.h"
#include "talk/src/share_creds.h"
#include "talk/src/talk_log.h"

namespace torvane::talk {

namespace {
constexpr uint32_t kErrorAlreadyAssigned = 85;
constexpr uint32_t kErrorSessionCredentialConflict = 1219;
}  // namespace

bool is_nas_path(std::string_view path) {
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  // The third byte keeps a bare "//" out; "//a" is the shortest path that passes.
  return path.size() >= 3 && slash(path[0]) && slash(path[1]);
}

std::string unc_root(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  size_t i = 0;
  while (i < p.size() && p[i] == '\\') ++i;
  // The leading separators were skipped and are put back as exactly two, so "//nas/docs/photos"
  // and "\\nas\docs" both give "\\nas\docs".
  std::string_view rest = std::string_view(p).substr(i);
  size_t a = rest.find('\\');
  if (a == std::string_view::npos) return "\\\\" + std::string(rest);
  std::string_view server = rest.substr(0, a);
  std::string_view tail = rest.substr(a + 1);
  std::string_view share = tail.substr(0, tail.find('\\'));
  return "\\\\" + std::string(server) + "\\" + std::string(share);
}

AttachOutcome classify_attach_code(uint32_t code) {
  // Three groups call for different reactions: ask for an account, report an unreachable server or
  // share, or report a general failure. A code missing here becomes Failed, and its number still
  // reaches the error text.
  switch (code) {
    case 0: return AttachOutcome::Attached;
    case 5:
    case 86:
    case 1244:
    case 1326:
    case 1327:
    case 1328:
    case 1330:
    case 1331: return AttachOutcome::NeedCredentials;
    case 50:
    case 53:
    case 54:
    case 55:
    case 67:
    case 1203:
    case 1222: return AttachOutcome::Unreachable;
    default: return AttachOutcome::Failed;
  }
}

std::string attach_error_text(const AttachResult& r) {
  switch (r.outcome) {
    case AttachOutcome::NeedCredentials: return "need_credentials";
    case AttachOutcome::Unreachable: return "unreachable (win32 " + std::to_string(r.code) + ")";
    case AttachOutcome::Failed: return "smb_connect_failed (win32 " + std::to_string(r.code) + ")";
    case AttachOutcome::Attached: return "";
  }
  return "";
}

AttachResult share_attach(const std::string& data_folder, const std::string& root, const std::string& user,
                          const std::string& pass) {
  uint32_t code = smb_add_connection(data_folder, root, user, pass);
  if (code == kErrorAlreadyAssigned || code == kErrorSessionCredentialConflict) {
    // The existing mount may belong to another account, so it is dropped and the root is attached
    // with the one given. This happens once; a second conflict is returned as Failed instead of
    // looping.
    smb_cancel_connection(data_folder, root);
    code = smb_add_connection(data_folder, root, user, pass);
    if (code == kErrorAlreadyAssigned || code == kErrorSessionCredentialConflict) return {AttachOutcome::Failed, code};
  }
  return {classify_attach_code(code), code};
}

void share_attach_stored(const std::string& data_folder, const std::string& path) {
  if (!is_nas_path(path)) return;
  std::string root = unc_root(path);
  // Without a stored account both fields are empty, and the connection is tried with no account
  // given.
  NasCredentials account = stored_share_credentials(data_folder, root).value_or(NasCredentials{});
  AttachResult r = share_attach(data_folder, root, account.user, account.pass);
  if (r.outcome != AttachOutcome::Attached)
    talk_log("share: SMB attach failed for " + root + ": " + attach_error_text(r));
}

std::string share_local_folder(const std::string& data_folder, const std::string& path) {
  return is_nas_path(path) ? nas_local_path(data_folder, path) : path;
}

}  // namespace torvane::talk
