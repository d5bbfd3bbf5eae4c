#include "service/src/data_dirs.h"

#include <cstdlib>

#include "service/src/log.h"

namespace torvane::service {

std::string join_path(const std::string& base, const std::string& name) {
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

void tune_webclient() {
  log_line("webclient: skipped (no WebClient service on this platform; shares mount with rclone)");
}

}  // namespace torvane::service
