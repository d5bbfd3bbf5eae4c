#pragma once
// The list of shares that the share server serves, shared by the registry and the server.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace torvane::talk {

// A folder as the file system knows it, whatever path leads there.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

struct ServedShare {
  std::string name;  // URL segment, unique within the list
  std::string root;  // the folder
  bool user_origin = false;
  // The folder that was registered (a local share): a root that is no longer it, a link
  // now or another folder, serves nothing.
  std::optional<FolderId> pinned = std::nullopt;
  std::string registered = {};  // the path as it was shared
};

// Opens `root` without following any link on the way and checks it is still the pinned
// folder: the descriptor (O_PATH), or -1 when it is not (or cannot be opened).
int open_pinned_root(const std::string& root, const FolderId& pinned);

struct ServedShares {
  std::mutex mu;
  std::vector<ServedShare> list;
};
using ServedSharesPtr = std::shared_ptr<ServedShares>;

}  // namespace torvane::talk
