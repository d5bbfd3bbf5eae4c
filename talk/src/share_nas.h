#pragma once
// NAS folders (UNC paths such as \\nas\docs\photos or //nas/docs): their root and attaching.
// This platform has no SMB connection of the service's own, so attaching answers that the
// network resource is not supported, in the texts the app already knows.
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

// Attaches the network resource of `root`.
AttachResult share_attach(const std::string& root, const std::string& user, const std::string& pass);
// Attaches a registered NAS path again at start and when it stopped answering; logs failures.
void share_attach_stored(const std::string& data_folder, const std::string& path);

}  // namespace torvane::talk
