#pragma once
// Naming threads so they show in /proc/<pid>/task/<tid>/comm.
#include <string>

namespace torvane {

// Sets the calling thread's name (the kernel keeps the first 15 bytes).
void set_current_thread_name(const std::string& name);
// The calling thread's name as set with set_current_thread_name, or empty.
const std::string& current_thread_name();

}  // namespace torvane
