#pragma once
// WebDAV properties: live ones computed from the file, dead ones kept as extended attributes
// ("user.dav.{namespace}name", the value is the property element as XML).
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane::talk {

struct PropName {
  std::string ns, name;
  bool operator==(const PropName&) const = default;
};

// The live properties this handler computes (all in DAV:).
bool is_live_property(const PropName& p);
// Live properties listed by allprop (quota ones are only given when asked for).
const std::vector<std::string>& allprop_live_names();

// The element text of a live property, nullopt when it does not apply to the resource.
// `quota` gives (available, used) bytes of the file system.
struct LiveContext {
  const struct stat* st = nullptr;
  int64_t birth_time = 0;  // creation time, mtime when unknown
  std::string content_type;
  std::optional<std::pair<uint64_t, uint64_t>> quota;
};
std::optional<std::string> live_property_xml(const std::string& name, const LiveContext& ctx);

// The strong entity tag of a file.
std::string file_etag(const struct stat& st);
// Media type by file name extension.
std::string content_type_for(std::string_view name);
// ISO 8601 UTC time, "2024-05-01T10:00:00Z".
std::string iso8601(int64_t unix_seconds);

// Dead properties of an open file or folder (not an O_PATH descriptor).
std::vector<std::pair<PropName, std::string>> read_dead_properties(int fd);
std::vector<PropName> list_dead_properties(int fd);
std::optional<std::string> get_dead_property(int fd, const PropName& p);
int set_dead_property(int fd, const PropName& p, const std::string& element_xml);  // 0 or -errno
int remove_dead_property(int fd, const PropName& p);                               // 0 or -errno
void copy_dead_properties(int from_fd, int to_fd);

}  // namespace torvane::talk
