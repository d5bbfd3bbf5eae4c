#pragma once
// The HTML page of a share's folder for browsers: sub-folders and files with sizes and local
// dates, the parent row, the breadcrumb and counts; room shares with their names, host line,
// parent rooms and sub-projects.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talk/src/webdav/front_hooks.h"
#include "talk/src/webdav/http_types.h"

namespace torvane::talk {

// `request_path` is still percent-encoded, starts with "/" and the share's segment and ends
// with "/"; `folder` is the local folder it names.
HttpResponse browse_page(const std::string& request_path, const std::string& folder, bool head,
                         const ShareAccessTables& tables);
// The same for a folder already opened for reading (`folder_fd`, which the page takes and
// closes): the page lists what that descriptor holds, whatever its path names meanwhile.
HttpResponse browse_page(const std::string& request_path, int folder_fd, bool head, const ShareAccessTables& tables);

// The room's name, or the share name without a "-share" / "-share-N" ending.
std::string share_display_name(const std::string& share, const RoomShareRecord& rec);
// The record of the share that the path's first segment names.
std::optional<RoomShareRecord> room_share_lookup(const ShareAccessTables& t, std::string_view request_path);
// (share name, display name) of every room share whose parent is `share`.
std::vector<std::pair<std::string, std::string>> sub_projects_of(const ShareAccessTables& t, const std::string& share);
// "2024-03-05 09:07" in local time; empty before 1970.
std::string date_text(int64_t unix_seconds);
// "512 B", "1.5 KB", ... "TB".
std::string size_text(uint64_t bytes);

}  // namespace torvane::talk
