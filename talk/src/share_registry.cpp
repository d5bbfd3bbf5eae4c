#include "talk/src/share_registry.h"

namespace torvane::talk {

class ShareRegistry {
 public:
  explicit ShareRegistry(std::string folder) : folder_(std::move(folder)) {}

 private:
  std::string folder_;
};

ShareRegistry& share_registry(const std::string& qo_folder) {
  static ShareRegistry* reg = new ShareRegistry(qo_folder);
  return *reg;
}

std::optional<std::string> share_register(ShareRegistry&, const ShareRegisterArgs&) {
  return std::string("share server not built yet");
}

std::vector<ShareFolderRow> share_list(ShareRegistry&) { return {}; }

std::optional<std::string> share_remove(ShareRegistry&, const std::string&) {
  return std::string("share server not built yet");
}

void share_restore_all(ShareRegistry&) {}
void share_server_stop(ShareRegistry&) {}

}  // namespace torvane::talk
