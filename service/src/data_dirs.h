#pragma once
// Where the service keeps its files: "Torvane" and "QO" under the ProgramData folder
// (the environment variable ProgramData, default /var/lib on this platform).
#include <string>

namespace torvane::service {

std::string join_path(const std::string& base, const std::string& name);
std::string program_data_dir();
std::string product_data_dir();     // .../Torvane
std::string service_data_dir();     // .../QO
std::string talk_root_file_path();  // .../QO/talk_root.txt

// Deletes what writers of the service left half-done in its two folders when it was killed
// (their "*.tmp.<pid>.<n>" files), logging each; run at the start of the service work.
void remove_stale_temp_files_in_data_dirs();

// The WebClient tuning has no counterpart here; logs that it is skipped.
void tune_webclient();

}  // namespace torvane::service
