#pragma once
// The list of shares that the share server serves, shared by the registry and the server.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace torvane::talk {

struct ServedShare {
  std::string name;  // URL segment, unique within the list
  std::string root;  // the folder
  bool user_origin = false;
};

struct ServedShares {
  std::mutex mu;
  std::vector<ServedShare> list;
};
using ServedSharesPtr = std::shared_ptr<ServedShares>;

}  // namespace torvane::talk
