#pragma once
// The chat host server on port 9820: one listener per overlay, AI-host and loopback address,
// the caller's identity and class, the fixed order of checks before a route, the guest-room
// relay and the routes over the serving store.
#include <QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "app/chat/host/chat_http.h"
#include "app/chat/host/peer_json.h"
#include "app/chat/store/chat_records.h"

class QTcpServer;

namespace torvane::app::chat {

class ChatHost;

constexpr quint16 kChatHostPort = 9820;
// The header a loopback caller carries the run's chat key in.
inline constexpr const char* kChatKeyHeader = "x-torvane-chat-key";
// The longest message text (UTF-8 bytes) a device of another account may post.
constexpr size_t kMaxMemberMessageBytes = 256 * 1024;

// The virtual id in bytes 8-15 of an address under fd2f:9c0a:71e4:0000::/64; none otherwise.
std::optional<uint64_t> vidFromOverlayAddress(const QHostAddress& addr);

struct HostCaller {
  std::optional<uint64_t> vid;
  bool loopback = false;  // a process on this device (loopback or one of its own addresses)
  bool keyValid = false;  // ... that presented the run's chat key
  bool own = false;       // own-account caller
  // Where the request is served: the app's own store, or a guest store of a public host.
  ChatHost* ownStore = nullptr;
  bool hostMember = false;       // the host's user in a room of a guest store
  bool crossMember = false;      // a member of a room of another account's guest store
  bool viaMemberFolder = false;  // served from the caller's own guest store
  bool servedByOwnStore(const ChatHost& serving) const { return !ownStore || ownStore == &serving; }
};

class ChatHostServer {
 public:
  // Binds what it can of `addrs` (distinct, without "" and "0.0.0.0") on `port`.
  static std::unique_ptr<ChatHostServer> start(const QStringList& addrs, ChatHost& svc, quint16 port = kChatHostPort);
  ~ChatHostServer();
  // Closes every listener and every open connection.
  QCoro::Task<void> stop();
  bool sameAddrs(const QStringList& addrs) const;
  const QStringList& bound() const { return bound_; }
  quint16 port() const { return port_; }

  // The pipeline and routes for one request (also used by tests without sockets).
  static QCoro::Task<HostReply> handle(HostRequest req, ChatHost& svc, QStringList hostNames);
  // handle, with a body the route cannot read answered 400.
  static QCoro::Task<HostReply> answer(HostRequest req, ChatHost& svc, QStringList hostNames);
  // While a hold lives, this thread's listeners take no new connections (they wait in the
  // system's backlog) and connections closes wait (HostConnection::holdCloses), so held requests
  // answered together go out before what follows them. A hold lapses after kAcceptHoldMs however
  // long it is kept.
  static std::shared_ptr<const void> holdAccepting();
  static constexpr int kAcceptHoldMs = 50;
  // Whether this thread's listeners are held now.
  static bool acceptingHeld();

 private:
  ChatHostServer() = default;
  // The routes, on the store that serves the request.
  static QCoro::Task<HostReply> routes(HostRequest req, ChatHost& svc, HostCaller caller, std::optional<QString> id,
                                       std::optional<int64_t> guestAccount);
  void closeAll();
  std::vector<QTcpServer*> servers_;
  QStringList bound_;
  quint16 port_ = kChatHostPort;
  std::vector<std::weak_ptr<HostConnection>> conns_;
};

class ChatService;
// The body as a JSON object ({} for a blank body where `blankIsEmpty`); throws ReplyFormatError.
json hostBodyObject(const HostRequest& req, bool blankIsEmpty);
// The room routes (chat_host_rooms.cpp): bots, room binds, invites, member removal, joining;
// none when the request is none of them.
QCoro::Task<std::optional<HostReply>> roomRoute(const HostRequest& req, ChatHost& svc, const HostCaller& caller,
                                                const std::optional<QString>& id);
// The file routes (chat_host_files.cpp): the upload gate, uploads, attachment files, /import and
// /restore; none when the request is none of them.
QCoro::Task<std::optional<HostReply>> fileRoute(const HostRequest& req, ChatHost& svc, const HostCaller& caller,
                                                const std::optional<QString>& id);
// Whole bodies of /import and /restore from own devices: what a client takes from a host, so
// that a host holds no thread its clients would refuse.
constexpr uint64_t kMaxThreadBody = static_cast<uint64_t>(kMaxPeerJsonBytes);
// "<name> added a bot — <device>" (or removed) in the interface language.
QString botChangeText(const QString& name, bool added, const QString& device);
// The system message of a bot attached or detached, kept as its kind with the name and device.
void noteBotChange(ChatService& svc, const QString& roomId, const QString& person, bool added, const QString& device);

}  // namespace torvane::app::chat
