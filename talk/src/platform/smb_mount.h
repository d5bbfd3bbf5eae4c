#pragma once
// SMB connections of the service: each UNC root is mounted with smbnetfs on FUSE under the
// service's data folder, so the share server opens a NAS folder like any local folder. The
// account goes to smbnetfs through an in-memory config file and never touches the disk.
// Results are the Windows error codes that the attach texts carry.
#include <cstdint>
#include <string>
#include <string_view>

namespace torvane::talk {

// The local folder of a NAS path: "<mount of its root>/<server>/<share>/<rest>".
std::string nas_local_path(const std::string& data_folder, std::string_view path);
// Mounts the root; 0 once the share answers, 85 when the root is mounted already, else the
// code of the failure (1326 refused account, 53 unknown or silent server, 67 no such share).
uint32_t smb_add_connection(const std::string& data_folder, const std::string& root, const std::string& user,
                            const std::string& pass);
// Unmounts the root and ends its smbnetfs.
void smb_cancel_connection(const std::string& data_folder, const std::string& root);

}  // namespace torvane::talk
