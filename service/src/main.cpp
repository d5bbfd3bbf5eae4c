#include <string>
#include <vector>

#include "service/src/service_entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return torvane::service::service_entry(args);
}
