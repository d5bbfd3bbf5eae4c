/*
 * Builds the paths of the service's data folders and clears stale temporary files out of them; the
 * environment is read anew on each call, so nothing is cached.
 */
#include "service/src/data_dirs.h"

#include <cstdlib>

#include "common/fs_util.h"
#include "service/src/log.h"

namespace torvane::service {

std::string join_path(const std::string& base, const std::string& name) {
  // An empty base gives the name alone, a relative path. Otherwise a slash is added only when
  // missing: /var/lib and /var/lib/ both give /var/lib/a.txt for a.txt.
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

std::string program_data_dir() {
  const char* v = std::getenv("ProgramData");
  if (v) return v;  // used unchanged, also when empty or relative
  return "/var/lib";
}

std::string product_data_dir() { return join_path(program_data_dir(), "Torvane"); }
std::string service_data_dir() { return join_path(program_data_dir(), "QO"); }
std::string talk_root_file_path() { return join_path(service_data_dir(), "talk_root.txt"); }

void remove_stale_temp_files_in_data_dirs() {
  for (const std::string& dir : {product_data_dir(), service_data_dir()})
    for (const std::string& name : remove_stale_temp_files(dir))
      log_line("data_dirs: removed stale temporary file " + join_path(dir, name));
}

void tune_webclient() {
  log_line("webclient: skipped (no WebClient service on this platform; shares mount with rclone)");
}

}  // namespace torvane::service
