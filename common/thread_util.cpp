/*
 * Keeps the full name per thread; pthread_setname_np refuses names over 15 bytes, hence the cut
 * copy.
 */
#include "common/thread_util.h"

#include <pthread.h>

namespace torvane {

static thread_local std::string t_name;

void set_current_thread_name(const std::string& name) {
  t_name = name;
  std::string k = name.substr(0, 15);
  pthread_setname_np(pthread_self(), k.c_str());
}

const std::string& current_thread_name() { return t_name; }

}  // namespace torvane
