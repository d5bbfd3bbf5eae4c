#pragma once
// Registry of shared folders and the WebDAV share server that serves them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "talk/src/webdav/front_hooks.h"

namespace torvane::talk {

struct ShareConnectedPeer {
  std::string ip;
  uint64_t secs_ago = 0;
};

struct ShareFolderRow {
  std::string path, origin;
  std::vector<std::string> peers;
  std::string listen;
  uint64_t files = 0;
  std::vector<ShareConnectedPeer> connected;
  std::string owner;
  bool received = false;
  std::string name;
  bool online = false;
};

struct ShareRegisterArgs {
  std::string path, peers_json_unused, listen, user, pass, origin;
  std::vector<std::string> peers;
};

class ShareRegistry;

// Created once; the folder, the access tables and the loopback check are used on the first
// call only.
ShareRegistry& share_registry(const std::string& qo_folder, ShareAccessTablesPtr access,
                              LoopbackCallerCheck loopback_caller);
// Success, or the error text.
Status share_register(ShareRegistry&, const ShareRegisterArgs&);
std::vector<ShareFolderRow> share_list(ShareRegistry&);
Status share_remove(ShareRegistry&, const std::string& path);
void share_restore_all(ShareRegistry&);
void share_server_stop(ShareRegistry&);

}  // namespace torvane::talk
