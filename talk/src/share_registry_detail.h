#pragma once
// Inside of the share registry: the stored records, the served list that the share server
// reads, and the pieces that tests reach directly.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "talk/src/share_registry.h"
#include "talk/src/webdav/served_shares.h"
#include "talk/src/webdav/share_server.h"

namespace torvane::json {
template <class T>
struct RecordFields;
}

namespace torvane::talk {

class ShareServer;

// One registered share, the record of shares.json. `origin` reads as "legacy" when a stored
// record has none.
struct ShareEntry {
  std::string path;
  std::string origin = "legacy";
  std::vector<std::string> peers;
  std::string listen;
  // A local share: the folder its path led to when it was shared (links resolved) and that
  // folder's device and inode; empty in records written before these were kept.
  std::string folder;
  uint64_t device = 0, inode = 0;
  bool operator==(const ShareEntry&) const = default;
};
const json::RecordFields<ShareEntry>& json_record_fields(const ShareEntry*);

struct ShareRegistryOptions {
  std::string listen = "0.0.0.0:9800";  // the share server's requested address
  bool serve = true;                    // start the share server
  bool watch = true;                    // start the reachability watch
  std::chrono::milliseconds watch_interval{60000};
  ShareServerOptions server;  // the access tables, limits and arrival check
};

class ShareRegistry {
 public:
  ShareRegistry(std::string data_folder, ShareRegistryOptions options);
  // Stops the server and the watch (only registries made for tests are ever destroyed).
  ~ShareRegistry();
  ShareRegistry(const ShareRegistry&) = delete;
  ShareRegistry& operator=(const ShareRegistry&) = delete;

  const std::string data_folder;
  const ShareRegistryOptions options;

  std::mutex mu;  // the registry mutex: `shares` and `pins`
  std::vector<ShareEntry> shares;
  // Local shares by path: the folder the path led to when it was registered (or restored),
  // which is what the share server serves.
  struct Pin {
    std::string folder;  // links resolved
    FolderId id;
  };
  std::map<std::string, Pin> pins;
  // Local shares whose folder is not the one that was shared, already said in the log.
  std::set<std::string> refused_roots;
  ServedSharesPtr served = std::make_shared<ServedShares>();
  std::mutex status_mu;  // `reachability`
  std::map<std::string, bool> reachability;

  std::unique_ptr<ShareServer> server;
  // The share server's port once it listens (tests), nullopt when it could not.
  std::optional<uint16_t> wait_serving(std::chrono::milliseconds timeout);

  // Starts the threads that are not running yet; the error text when one cannot be started.
  Status start_threads();

 private:
  void watch_loop();
  std::mutex thread_mu_;
  std::thread watch_;
  bool watch_started_ = false;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
};

// A registry of its own (tests); the process-wide one comes from share_registry().
std::unique_ptr<ShareRegistry> make_share_registry(const std::string& data_folder, ShareRegistryOptions options);

// shares.json: the text of a list and its reader (nullopt when the text is unreadable).
std::string shares_to_json(const std::vector<ShareEntry>& shares);
std::optional<std::vector<ShareEntry>> load_shares(std::string_view text);

// URL segment base of a share path, and the unique name among the names given so far.
std::string share_base_name(std::string_view path);
std::string unique_share_name(std::vector<std::string>& given, const std::string& base);

// One pass of the reachability watch.
void share_check_reachability(ShareRegistry& reg);

}  // namespace torvane::talk
