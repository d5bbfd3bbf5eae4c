#pragma once
// NAS folders (UNC paths such as \\nas\docs\photos or //nas/docs): their root and attaching.
// Each root is attached through the SMB layer (platform/smb_mount.h) and served from its
// local folder.
#include <cstdint>
#include <string>
#include <string_view>

namespace torvane::talk {

enum class AttachOutcome { NeedCredentials = 0, Unreachable = 1, Failed = 2, Attached = 3 };

struct AttachResult {
  AttachOutcome outcome = AttachOutcome::Failed;
  uint32_t code = 0;  // error code of the last attempt, 0 when attached
};

// At least three bytes, the first two each "/" or "\".
bool is_nas_path(std::string_view path);
// "\\server\share" (or "\\server" when no share is named).
std::string unc_root(std::string_view path);
// The outcome class of an attach error code.
AttachOutcome classify_attach_code(uint32_t code);
// "need_credentials", "unreachable (win32 {})" or "smb_connect_failed (win32 {})"; empty for
// Attached.
std::string attach_error_text(const AttachResult& r);

// Attaches the network resource of `root`; a root connected already is cancelled and
// attached once more.
AttachResult share_attach(const std::string& data_folder, const std::string& root, const std::string& user,
                          const std::string& pass);
// Attaches a registered NAS path again with its stored account (none: the service's own) at
// start and when it stopped answering; logs failures, never the account.
void share_attach_stored(const std::string& data_folder, const std::string& path);
// The folder to open for a share path: the local folder of a NAS path, else the path.
std::string share_local_folder(const std::string& data_folder, const std::string& path);

}  // namespace torvane::talk
