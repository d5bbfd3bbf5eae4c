#pragma once
// Where the service keeps its files: "Torvane" and "QO" under the ProgramData folder
// (the environment variable ProgramData, default /var/lib on this platform).
#include <string>

namespace torvane::service {

std::string join_path(const std::string& base, const std::string& name);
std::string program_data_dir();
std::string product_data_dir();    // .../Torvane
std::string service_data_dir();    // .../QO
std::string talk_root_file_path(); // .../QO/talk_root.txt

// The WebClient tuning has no counterpart here; logs that it is skipped.
void tune_webclient();

}  // namespace torvane::service
