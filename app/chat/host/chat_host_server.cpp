#include "app/chat/host/chat_host_server.h"

#include <QCoroTask>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <set>

#include "app/chat/host/chat_host.h"
#include "app/chat/chat_service.h"
#include "app/chat/host/chat_host_ai.h"
#include "app/chat/host/peer_json.h"
#include "app/chat/share_ref.h"
#include "app/core/app_error.h"
#include "app/core/json_read.h"
#include "common/json_reader.h"

namespace torvane::app::chat {

namespace {

std::string u8(const QString& s) { return s.toStdString(); }

// The routes a caller of another account may use, for rooms it may reach.
const QStringList kCrossAccountRoutes = {"/thread",   "/watch",  "/message",     "/read", "/regen",
                                         "/rename",   "/stop",   "/roommeta",    "/bot",  "/airesponse",
                                         "/botreply", "/upload", "/upload/gate", "/file"};
const QStringList kRelayedRoutes = {"/thread", "/watch",    "/message", "/read",       "/regen",   "/rename",
                                    "/stop",   "/roommeta", "/bot",     "/airesponse", "/botreply"};

// A member's attachments: share references that name the member's own device, and paths on
// this host (checked when the message is stored); references to other devices are not the
// member's to give.
QStringList memberAttachments(const QStringList& atts, uint64_t callerVid) {
  const QString prefix = QStringLiteral("vezivodu://%1/").arg(callerVid);
  QStringList out;
  for (const QString& a : atts) {
    if (!ShareRef::isRef(a)) {
      out << a;
      continue;
    }
    if (!a.startsWith(prefix)) continue;
    const QStringList parts = a.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const bool clean = parts.size() >= 2 && std::none_of(parts.begin(), parts.end(), [](const QString& p) {
                         const QString d = QUrl::fromPercentEncoding(p.toUtf8());
                         return d == QLatin1String("..") || d == QLatin1String(".") || d.contains(QLatin1Char('/')) ||
                                d.contains(QLatin1Char('\\'));
                       });
    if (clean) out << a;
  }
  return out;
}

int64_t queryInt(const HostRequest& req, const char* k, int64_t def) {
  bool ok = false;
  const qint64 v = req.query.queryItemValue(QString::fromLatin1(k)).toLongLong(&ok);
  return ok ? v : def;
}

// A local process: loopback, or a connection from one of this device's own addresses.
bool isLocalPeer(const HostRequest& req) {
  if (req.peer.isLoopback()) return true;
  return !req.peer.isNull() && req.peer.isEqual(req.local, QHostAddress::TolerantConversion);
}

HostCaller identify(const HostRequest& req, ChatHost& svc) {
  HostCaller c;
  c.loopback = isLocalPeer(req);
  if (c.loopback) {
    // One key per request: a repeated key header counts as none.
    const QByteArray key = req.repeated.count(kChatKeyHeader) ? QByteArray() : req.header(kChatKeyHeader).toUtf8();
    c.keyValid = !key.isEmpty() && constantTimeEqual(key, svc.hostKey().toUtf8());
    c.own = c.keyValid;
    return c;
  }
  c.vid = vidFromOverlayAddress(req.peer);
  if (!c.vid) {
    // An overlay IPv4 names a device only through the account's device list.
    bool v4 = false;
    const quint32 raw = req.peer.toIPv4Address(&v4);
    if (v4) c.vid = svc.ownDeviceVidForIpv4(QHostAddress(raw).toString());
  }
  c.own = c.vid && svc.isOwnAccountVid(*c.vid);
  return c;
}

// Host must name one of the bound addresses (or localhost) on this port.
bool hostHeaderAllowed(const HostRequest& req, const QStringList& hostNames) {
  const QString host = req.header("host").trimmed().toLower();
  return hostNames.contains(host);
}

}  // namespace

json hostBodyObject(const HostRequest& req, bool blankIsEmpty) {
  const QByteArray trimmed = req.body.trimmed();
  if (trimmed.isEmpty() && blankIsEmpty) return json::object();
  const std::string_view text(req.body.constData(), static_cast<size_t>(req.body.size()));
  if (!torvane::json::nesting_within(text, kMaxPeerJsonDepth))
    throw ReplyFormatError(QStringLiteral("body nests too deep"));
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw ReplyFormatError(QStringLiteral("body is not JSON"));
  if (!j.is_object()) throw ReplyFormatError(QStringLiteral("body is not a JSON object"));
  return j;
}

std::optional<uint64_t> vidFromOverlayAddress(const QHostAddress& addr) {
  if (addr.protocol() != QAbstractSocket::IPv6Protocol) return std::nullopt;
  const Q_IPV6ADDR b = addr.toIPv6Address();
  static const quint8 kPrefix[8] = {0xfd, 0x2f, 0x9c, 0x0a, 0x71, 0xe4, 0x00, 0x00};
  for (int i = 0; i < 8; ++i) {
    if (b[i] != kPrefix[i]) return std::nullopt;
  }
  uint64_t v = 0;
  for (int i = 8; i < 16; ++i) v = (v << 8) | b[i];
  return v;
}

// ---- listeners --------------------------------------------------------------------------------

namespace {
constexpr int kAcceptsPerPass = 32;

// This thread's listeners and the holds on their accepting.
struct AcceptHolds {
  struct Listener {
    QTcpServer* server;
    std::shared_ptr<std::function<void()>> take;  // takes what is pending
  };
  std::vector<Listener> servers;
  int holds = 0;
  bool lapsed = false;  // held past kAcceptHoldMs: accepting until every hold is let go
  QTimer lapse;
  std::shared_ptr<const void> closes;  // the connections' closes, held as long as accepting is
  static AcceptHolds& here() {
    thread_local AcceptHolds h;
    return h;
  }
  bool paused() const { return holds > 0 && !lapsed; }
  void apply(const Listener& l) const {
    if (paused()) {
      l.server->pauseAccepting();
      return;
    }
    l.server->resumeAccepting();
    // What came in before the hold and was left pending is taken from the loop.
    if (l.server->hasPendingConnections())
      QTimer::singleShot(0, l.server, [take = std::weak_ptr<std::function<void()>>(l.take)] {
        if (auto t = take.lock()) (*t)();
      });
  }
  void applyAll() const {
    for (const Listener& l : servers) apply(l);
  }
  AcceptHolds() {
    lapse.setSingleShot(true);
    QObject::connect(&lapse, &QTimer::timeout, [this] {
      lapsed = true;
      closes.reset();
      applyAll();
    });
  }
};
}  // namespace

bool ChatHostServer::acceptingHeld() { return AcceptHolds::here().paused(); }

std::shared_ptr<const void> ChatHostServer::holdAccepting() {
  AcceptHolds& h = AcceptHolds::here();
  if (h.holds++ == 0) {
    h.lapse.start(kAcceptHoldMs);
    h.closes = HostConnection::holdCloses();
    h.applyAll();
  }
  static const char token = 0;
  return std::shared_ptr<const void>(&token, [](const void*) {
    AcceptHolds& left = AcceptHolds::here();
    if (--left.holds > 0) return;
    left.lapse.stop();
    left.closes.reset();
    const bool lapsed = left.lapsed;
    left.lapsed = false;
    if (!lapsed) left.applyAll();
  });
}

std::unique_ptr<ChatHostServer> ChatHostServer::start(const QStringList& addrs, ChatHost& svc, quint16 port) {
  std::unique_ptr<ChatHostServer> s(new ChatHostServer());
  s->port_ = port;
  QStringList wanted;
  for (const QString& a : addrs) {
    if (a.isEmpty() || a == QLatin1String("0.0.0.0") || wanted.contains(a)) continue;
    wanted << a;
  }
  for (const QString& a : wanted) {
    QHostAddress addr;
    if (!addr.setAddress(a)) continue;
    auto* server = new QTcpServer();
    server->setListenBacklogSize(SOMAXCONN);
    if (!server->listen(addr, port)) {
      delete server;
      continue;
    }
    s->servers_.push_back(server);
    s->bound_ << a;
  }
  // The Host names a caller may use: every bound address, and localhost for loopback.
  QStringList hostNames;
  for (const QString& a : s->bound_) {
    const bool v6 = a.contains(QLatin1Char(':'));
    hostNames << (v6 ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(a.toLower()).arg(port);
    QHostAddress h(a);
    if (v6) hostNames << QStringLiteral("[%1]:%2").arg(h.toString().toLower()).arg(port);
  }
  if (s->bound_.contains(QStringLiteral("127.0.0.1"))) hostNames << QStringLiteral("localhost:%1").arg(port);
  ChatHost* svcp = &svc;
  ChatHostServer* self = s.get();
  auto bodyPlan = [svcp](const QString& method, const QString& path, const QHostAddress& peer) {
    BodyPlan plan;
    if (method == QLatin1String("POST") && path == QLatin1String("/upload")) plan.stream = true;
    if (path == QLatin1String("/import") || path == QLatin1String("/restore")) {
      // Whole threads, from this account's devices only (a local caller's key is checked later).
      const auto vid = vidFromOverlayAddress(peer);
      bool v4 = false;
      const quint32 raw = peer.toIPv4Address(&v4);
      const auto v4vid = v4 && !peer.isLoopback() ? svcp->ownDeviceVidForIpv4(QHostAddress(raw).toString())
                                                  : std::nullopt;
      if (peer.isLoopback() || (vid && svcp->isOwnAccountVid(*vid)) || v4vid) plan.limit = kMaxThreadBody;
    }
    return plan;
  };
  for (QTcpServer* server : s->servers_) {
    // At most kAcceptsPerPass connections are set up in a pass of the loop (a backlog let go at
    // once is taken over several passes, the loop's other work between them), none while held.
    auto taken = std::make_shared<int>(0);
    auto take = std::make_shared<std::function<void()>>();
    *take = [server, svcp, self, hostNames, bodyPlan, taken, again = std::weak_ptr<std::function<void()>>(take)] {
      while (!AcceptHolds::here().paused() && *taken < kAcceptsPerPass) {
        QTcpSocket* sock = server->nextPendingConnection();
        if (!sock) return;
        if ((*taken)++ == 0)
          QTimer::singleShot(0, server, [taken, again] {
            *taken = 0;
            if (auto t = again.lock()) (*t)();
          });
        sock->setParent(nullptr);
        HostLimits limits = svcp->hostLimits;
        limits.bodyPlan = bodyPlan;
        auto conn = HostConnection::serve(
            sock,
            [svcp, hostNames](HostRequest req) { return ChatHostServer::answer(std::move(req), *svcp, hostNames); },
            limits);
        auto& list = self->conns_;
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
        list.push_back(conn);
      }
    };
    QObject::connect(server, &QTcpServer::newConnection, server, [take] { (*take)(); });
    AcceptHolds::here().servers.push_back({server, take});
    AcceptHolds::here().apply(AcceptHolds::here().servers.back());
  }
  return s;
}

ChatHostServer::~ChatHostServer() { closeAll(); }

void ChatHostServer::closeAll() {
  auto& held = AcceptHolds::here().servers;
  for (QTcpServer* server : servers_) {
    held.erase(std::remove_if(held.begin(), held.end(), [&](const auto& l) { return l.server == server; }), held.end());
    server->close();
    delete server;
  }
  servers_.clear();
  for (auto& w : conns_) {
    if (auto c = w.lock()) c->abort();
  }
  conns_.clear();
}

QCoro::Task<void> ChatHostServer::stop() {
  closeAll();
  co_return;
}

bool ChatHostServer::sameAddrs(const QStringList& addrs) const {
  QStringList set;
  for (const QString& a : addrs) {
    if (a.isEmpty() || a == QLatin1String("0.0.0.0") || set.contains(a)) continue;
    set << a;
  }
  if (set.size() != bound_.size()) return false;
  return std::all_of(set.begin(), set.end(), [&](const QString& a) { return bound_.contains(a); });
}

// ---- the pipeline -------------------------------------------------------------------------------

QCoro::Task<HostReply> ChatHostServer::answer(HostRequest req, ChatHost& svc, QStringList hostNames) {
  const QString path = req.path;
  std::optional<QString> unreadable;
  try {
    co_return co_await handle(std::move(req), svc, std::move(hostNames));
  } catch (const ReplyFormatError& e) {
    unreadable = e.message();
  }
  co_return HostReply::jsonError(400, QStringLiteral("bad %1 body: %2").arg(path, *unreadable));
}

namespace {

// The caller checks in their fixed order, after the Host check: a refusal, or none.
std::optional<HostReply> refuseCaller(ChatHost& svc, const HostCaller& caller, bool borrowPath) {
  if (caller.loopback && !caller.keyValid) {
    return HostReply::text(403, QStringLiteral("local caller without the chat key"));
  }
  const bool identified = caller.vid.has_value() || caller.own;
  if (svc.publicHost() && !caller.vid && !caller.loopback) {
    return HostReply::text(403, QStringLiteral("public host requires an identified caller"));
  }
  const bool reach = caller.vid && svc.isReachGrantee(*caller.vid);
  const bool aiGrantee = caller.vid && svc.isCapAiGrantee(*caller.vid);
  if (!identified || !(caller.own || reach)) {
    return HostReply::text(403, QStringLiteral("not authorized to use AI on this host"));
  }
  if (borrowPath && !(caller.own || aiGrantee)) {
    return HostReply::text(403, QStringLiteral("room access does not include the AI engine on this host"));
  }
  return std::nullopt;
}

// What handle() has fixed of a request before it picks the store that serves it. The referents
// live in handle()'s frame.
struct Admitted {
  ChatHost& svc;
  const HostCaller& caller;
  const std::optional<QString>& id;
  const std::optional<int64_t>& guestAccount;
  const QString& granteeEmail;
  bool borrowPath;
  bool isJoin;
};

// Which store serves, and as whom: the own store, the guest store holding the room, or the
// caller's own guest store on a public host.
struct Serving {
  HostCaller served;
  ChatHost* store = nullptr;
  bool direct = false;
};

// A room this host is a guest in (or bound to itself): the guest store holding it serves the
// host's user when a member, and a member of another account.
QCoro::Task<void> serveFromHoldingStore(Admitted a, Serving* s) {
  ChatService& ownSvc = a.svc.owner();
  co_await a.svc.ensureLoaded();
  ChatService* holding = co_await ownSvc.guestStoreHoldingRoom(*a.id);
  if (!holding) co_return;
  const ChatThread* room = holding->store().find(*a.id);
  if (a.caller.own) {
    const QString me = ownSvc.selfEmail().value_or(QString()).trimmed().toLower();
    const bool member = room && !me.isEmpty() &&
                        std::any_of(room->members.begin(), room->members.end(),
                                    [&](const QString& m) { return m.trimmed().toLower() == me; });
    if (member) {
      s->store = &holding->host();
      s->served.hostMember = true;
    }
  } else if (a.granteeEmail.trimmed().toLower() != holding->guestOwnerEmail().trimmed().toLower()) {
    s->store = &holding->host();
    s->served.crossMember = true;
    s->direct = true;
  }
}

// The store that serves the request; 503 when a public host's member folder cannot be had.
QCoro::Task<std::optional<HostReply>> pickServingStore(Admitted a, Serving* s) {
  ChatService& ownSvc = a.svc.owner();
  const bool selfBound = a.id && ownSvc.isSelfBoundGuestRoom(*a.id);
  s->direct = a.id && !selfBound && !a.caller.own && a.svc.guestRoomAccessAllowed(a.caller.vid, *a.id);
  if (a.id && !s->direct && (selfBound || !a.svc.find(*a.id))) co_await serveFromHoldingStore(a, s);
  if (a.guestAccount && !s->direct && !a.isJoin && !a.borrowPath) {
    const auto folder = co_await ownSvc.ensureMemberFolder(*a.guestAccount, a.granteeEmail);
    ChatService* guest = nullptr;
    if (folder) {
      const bool allowExec = ownSvc.store().settings().publicHostAllowExec;
      guest = co_await ownSvc.publicHostSide().guestStore(*a.guestAccount, allowExec, a.granteeEmail, *folder);
    }
    if (!guest) co_return HostReply::text(503, QStringLiteral("public host folder unavailable for this account"));
    s->store = &guest->host();
    s->served.viaMemberFolder = true;
  }
  co_return std::nullopt;
}

// A caller of another account on a store of this host: every route checks it against the room
// it names.
QCoro::Task<std::optional<HostReply>> crossAccountRefusal(Admitted a, const HostRequest* req, Serving* s) {
  if (!((s->store == &a.svc || s->served.crossMember) && !a.caller.own && !a.borrowPath)) co_return std::nullopt;
  co_await s->store->ensureLoaded();
  if (a.isJoin) co_return std::nullopt;
  const bool ok = kCrossAccountRoutes.contains(req->path) && a.id &&
                  s->store->guestRoomAccessAllowed(a.caller.vid, *a.id);
  if (!ok && s->store->guestRoomRemoved(a.caller.vid, a.id))
    co_return HostReply::text(403, QStringLiteral("removed-from-room"));
  if (!ok)
    co_return HostReply::text(403, QStringLiteral("cross-account borrow is limited to the AI engine (/compute)"));
  co_return std::nullopt;
}

// A member's own folder on a public host.
QCoro::Task<HostReply> routeMemberDir(Admitted a) {
  if (!a.guestAccount) co_return HostReply::text(403, QStringLiteral("member folder is for shared-host members"));
  const auto share = co_await a.svc.owner().publicHostSide().memberDirShare(*a.guestAccount, a.granteeEmail);
  if (!share) co_return HostReply::text(503, QStringLiteral("public host folder unavailable for this account"));
  ordered_json r;
  r["share"] = u8(share->first);
  r["path"] = u8(share->second);
  co_return HostReply::json(r.dump());
}

}  // namespace

QCoro::Task<HostReply> ChatHostServer::handle(HostRequest req, ChatHost& svc, QStringList hostNames) {
  const QString path = req.path;
  // Only the chat's own clients speak here: no browser page, no foreign Host name.
  if (req.headers.count("origin")) co_return HostReply::text(403, QStringLiteral("cross-origin requests are refused"));
  if (!hostHeaderAllowed(req, hostNames)) co_return HostReply::text(403, QStringLiteral("unknown Host"));
  const HostCaller caller = identify(req, svc);
  const bool borrowPath = path == QLatin1String("/compute") || path.startsWith(QLatin1String("/v1/messages"));
  if (auto refused = refuseCaller(svc, caller, borrowPath)) co_return std::move(*refused);
  const bool aiGrantee = caller.vid && svc.isCapAiGrantee(*caller.vid);
  const std::optional<int64_t> guestAccount = caller.own
                                                  ? std::nullopt
                                                  : (aiGrantee ? svc.guestAccountForVid(caller.vid) : std::nullopt);
  const QString idText = req.query.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded);
  const std::optional<QString> id = req.query.hasQueryItem(QStringLiteral("id")) ? std::optional<QString>(idText)
                                                                                 : std::nullopt;
  const QString granteeEmail = caller.own ? QString() : svc.guestIdentityForVid(caller.vid).second.value_or(QString());
  const Admitted admitted{svc, caller, id, guestAccount, granteeEmail, borrowPath, path == QLatin1String("/join")};
  if (req.method == QLatin1String("GET") && path == QLatin1String("/memberdir"))
    co_return co_await routeMemberDir(admitted);

  Serving serving;
  serving.served = caller;
  serving.served.ownStore = &svc;
  serving.store = &svc;
  if (auto refused = co_await pickServingStore(admitted, &serving)) co_return std::move(*refused);
  if (auto refused = co_await crossAccountRefusal(admitted, &req, &serving)) co_return std::move(*refused);
  if (path.startsWith(QLatin1String("/v1/messages"))) co_return co_await proxyAnthropic(std::move(req), svc);
  co_return co_await routes(std::move(req), *serving.store, serving.served, id, guestAccount);
}

namespace {

// What every route of a request reads: the request, the store that serves it and the app's own
// store, the caller and the thread it names. The referents live in routes()'s frame.
struct RouteCall {
  const HostRequest& req;
  ChatHost& svc;
  ChatHost& own;
  const HostCaller& caller;
  const std::optional<QString>& id;
};

std::optional<QString> queryEmail(const HostRequest& req) {
  if (!req.query.hasQueryItem(QStringLiteral("email"))) return std::nullopt;
  return req.query.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded);
}

bool acceptsGzip(const HostRequest& req) {
  return QString::fromStdString(req.headers.count("accept-encoding") ? req.headers.at("accept-encoding")
                                                                     : std::string())
      .contains(QLatin1String("gzip"), Qt::CaseInsensitive);
}

// The thread as its watchers are sent it, or 404.
HostReply threadReply(std::shared_ptr<const QByteArray> t, bool gzip) {
  if (!t) return HostReply::notFound();
  return gzip ? HostReply::gzipJson(std::move(t)) : HostReply::json(std::move(t));
}

// A room whose real host is another device: the request goes on to it. GET /thread and /watch
// are answered from the offline copy while that host is away.
QCoro::Task<HostReply> relayToRoomHost(RouteCall c) {
  const QString& path = c.req.path;
  const QString& method = c.req.method;
  const QString& id = *c.id;
  if (c.req.query.queryItemValue(QStringLiteral("relay")) == QLatin1String("1")) {
    co_return HostReply::jsonError(409, QStringLiteral("게스트 방 릴레이 루프 — 양쪽 기기의 방 바인딩을 확인하세요"));
  }
  std::optional<json> body;
  if (method == QLatin1String("POST")) body = hostBodyObject(c.req, true);
  QUrlQuery q = c.req.query;
  q.removeAllQueryItems(QStringLiteral("relay"));
  q.addQueryItem(QStringLiteral("relay"), QStringLiteral("1"));
  const QString target = path + QLatin1Char('?') + q.toString(QUrl::FullyEncoded);
  const bool offlineRoute = method == QLatin1String("GET") &&
                            (path == QLatin1String("/thread") || path == QLatin1String("/watch"));
  const int64_t since = path == QLatin1String("/watch") ? queryInt(c.req, "since", 0) : -1;
  if (offlineRoute && path == QLatin1String("/thread") && c.svc.owner().guestHostDown(id)) {
    if (auto off = co_await c.svc.offlineThreadJson(id, since)) co_return HostReply::json(off->dump());
  }
  const std::optional<int> timeout = path == QLatin1String("/watch") ? std::optional<int>(35) : std::nullopt;
  QString failure;
  bool offline = false;
  try {
    const json r = co_await c.svc.relayGuestRoomCall(id, method, target, body, timeout);
    co_return HostReply::json(r.dump());
  } catch (const RemoteHttpException& e) {
    failure = QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
    // Answered below, outside the handler.
    offline = offlineRoute;
  }
  if (offline) {
    if (auto off = co_await c.svc.offlineThreadJson(id, since)) co_return HostReply::json(off->dump());
  }
  co_return HostReply::jsonError(502, QStringLiteral("방 호스트에 전달하지 못했습니다: ") + failure);
}

QCoro::Task<HostReply> routeThreads(RouteCall c) {
  const std::optional<QString> email = queryEmail(c.req);
  if (&c.own == &c.svc) co_return HostReply::json(c.svc.threadsMetaBytes(email));
  // A guest store's list, with the host's own rooms the caller is in.
  ordered_json list = c.svc.threadsMetaJson(email);
  std::set<std::string> listed;
  for (const auto& t : list["threads"]) listed.insert(t.value("id", std::string()));
  for (const ChatThread* t : c.own.owner().store().threads()) {
    if (!t->isRoom || c.own.owner().isSelfBoundGuestRoom(t->id) || listed.count(u8(t->id)) ||
        !c.own.guestRoomAccessAllowed(c.caller.vid, t->id)) {
      continue;
    }
    if (auto meta = c.own.threadMetaJson(t->id, email)) list["threads"].push_back(std::move(*meta));
  }
  co_return HostReply::json(list.dump());
}

QCoro::Task<HostReply> routeRead(RouteCall c) {
  const json b = hostBodyObject(c.req, true);
  const QString& id = *c.id;
  int64_t count = jr::numberOr(b, "count", -1);
  auto readerEmail = jr::optText(b, "email");
  const bool open = jr::boolOr(b, "open", false);
  if (c.caller.own) readerEmail = c.svc.owner().selfEmail();
  if (!c.caller.own) {
    // Another account's device reads as its member, and no further than the room goes.
    readerEmail = c.svc.guestSenderEmail(*c.caller.vid, id);
    if (!readerEmail) co_return HostReply::text(403, QStringLiteral("sender not identified for this room"));
    if (const ChatThread* t = c.svc.find(id)) count = std::min(count, t->visibleCount());
  }
  const bool changed = c.svc.setRead(id, count, readerEmail, open);
  ordered_json r;
  r["ok"] = true;
  r["changed"] = changed;
  r["read"] = c.svc.readCountOfId(id, readerEmail);
  co_return HostReply::json(r.dump());
}

QCoro::Task<HostReply> routeRoomMeta(RouteCall c) {
  auto meta = c.svc.threadMetaJson(*c.id, queryEmail(c.req));
  if (!meta) co_return HostReply::notFound();
  co_return HostReply::json(meta->dump());
}

QCoro::Task<HostReply> routeThread(RouteCall c) {
  const bool gzip = acceptsGzip(c.req);
  auto t = co_await c.svc.threadWire(*c.id, gzip);
  co_return threadReply(std::move(t), gzip);
}

QCoro::Task<HostReply> routeWatch(RouteCall c) {
  const bool gzip = acceptsGzip(c.req);
  const int64_t since = queryInt(c.req, "since", 0);
  const bool changed = co_await c.svc.watchThread(*c.id, since);
  if (!changed) co_return HostReply::notFound();
  auto t = co_await c.svc.threadWire(*c.id, gzip);
  co_return threadReply(std::move(t), gzip);
}

QCoro::Task<HostReply> routeNew(RouteCall c) {
  // A key of the wrong type, and every key after it, take their defaults.
  bool room = false;
  std::optional<QString> parent;
  QString deviceName;
  std::optional<QString> title;
  QString dirLang;
  try {
    const json b = hostBodyObject(c.req, true);
    room = jr::boolOr(b, "room", false);
    parent = jr::optText(b, "parent");
    deviceName = jr::textOr(b, "deviceName").trimmed();
    const QString t = jr::textOr(b, "title").trimmed();
    if (!t.isEmpty()) title = t;
    dirLang = jr::textOr(b, "dirLang").trimmed();
  } catch (const std::exception& e) {
    c.svc.service().log(QStringLiteral("/new: body unreadable, a thread with the defaults is made: ") +
                        QString::fromUtf8(e.what()));
  }
  const int64_t vid = static_cast<int64_t>(c.caller.vid.value_or(0));
  const QString newId = co_await c.svc.createThreadReturningId(deviceName, vid, dirLang, parent, room, title);
  ordered_json r;
  r["id"] = u8(newId);
  co_return HostReply::json(r.dump());
}

// Who a posted message is from, and what of its origin and files the caller may claim; a 403
// when the sender is not known.
struct MessageFrom {
  std::optional<QString> sender;
  int64_t originVid = 0;
  QStringList atts;
};
std::optional<HostReply> resolveSender(const RouteCall& c, const std::optional<QString>& bodySender,
                                       MessageFrom& from) {
  const HostCaller& caller = c.caller;
  if (caller.hostMember) {
    from.sender = c.own.owner().selfEmail();
  } else if (caller.viaMemberFolder) {
    from.originVid = static_cast<int64_t>(*caller.vid);
    from.atts = memberAttachments(from.atts, *caller.vid);
    from.sender = c.svc.guestIdentityForVid(caller.vid).second;
    if (!from.sender || from.sender->isEmpty())
      return HostReply::text(403, QStringLiteral("sender not identified for this host"));
  } else if (caller.own) {
    from.sender = bodySender;
  } else {
    // What a member may not claim is set here, as its sender is.
    from.originVid = static_cast<int64_t>(*caller.vid);
    from.atts = memberAttachments(from.atts, *caller.vid);
    from.sender = c.svc.guestSenderEmail(*caller.vid, *c.id);
    if (!from.sender) return HostReply::text(403, QStringLiteral("sender not identified for this room"));
  }
  return std::nullopt;
}

QCoro::Task<HostReply> routeMessage(RouteCall c) {
  const json b = hostBodyObject(c.req, false);
  if (!c.caller.own) {
    auto t = b.find("text");
    if (t != b.end() && t->is_string() && t->get_ref<const std::string&>().size() > kMaxMemberMessageBytes) {
      co_return HostReply::jsonError(
          413, QStringLiteral("message too long: at most %1 bytes of text").arg(kMaxMemberMessageBytes));
    }
  }
  const QString text = jr::textOr(b, "text");
  const auto bodySender = jr::optText(b, "sender");
  const auto cid = jr::optText(b, "client_msg_id");
  MessageFrom from;
  from.originVid = jr::numberOr(b, "origin_vid", 0);
  from.atts = jr::texts(b, "attachments");
  if (auto refused = resolveSender(c, bodySender, from)) co_return std::move(*refused);
  const bool gzip = acceptsGzip(c.req);
  const bool trusted = c.caller.own || c.caller.viaMemberFolder;
  // The message is acknowledged once stored; what follows reaches the client through its watch.
  co_await c.svc.storeIncomingMessage(*c.id, text, from.atts, cid, from.originVid, from.sender, trusted, c.caller.own);
  // The copy the thread's watchers are sent.
  auto t = co_await c.svc.threadWire(*c.id, gzip);
  co_return threadReply(std::move(t), gzip);
}

QCoro::Task<HostReply> routeRename(RouteCall c) {
  const json b = hostBodyObject(c.req, false);
  const QString title = jr::textOr(b, "title");
  co_await c.svc.renameThread(*c.id, title);
  co_return HostReply::json(R"({"ok":true})");
}

QCoro::Task<HostReply> routeDelete(RouteCall c) {
  const QString& id = *c.id;
  co_await c.svc.deleteThread(id);
  if (&c.own != &c.svc && c.own.owner().isSelfBoundGuestRoom(id)) {
    const bool gone = co_await c.own.owner().selfBoundRoomGone(id);
    if (gone) {
      co_await c.own.deleteThread(id);
      c.own.owner().log(QStringLiteral("R10 ⑥-b room ") + id +
                        QStringLiteral(" deleted by its owner — self-bound binding dropped"));
    }
  }
  co_return HostReply::json(R"({"ok":true})");
}

// The thread routes by method and path; each but /threads and /new names its thread by id.
struct ThreadRoute {
  QLatin1String method;
  QLatin1String path;
  bool needsId;
  QCoro::Task<HostReply> (*run)(RouteCall);
};
// Tried before the file routes.
const ThreadRoute kReadRoutes[] = {
    {QLatin1String("GET"), QLatin1String("/threads"), false, routeThreads},
    {QLatin1String("POST"), QLatin1String("/read"), true, routeRead},
    {QLatin1String("GET"), QLatin1String("/roommeta"), true, routeRoomMeta},
    {QLatin1String("GET"), QLatin1String("/thread"), true, routeThread},
    {QLatin1String("GET"), QLatin1String("/watch"), true, routeWatch},
    {QLatin1String("POST"), QLatin1String("/new"), false, routeNew},
};
// Tried after the file routes.
const ThreadRoute kWriteRoutes[] = {
    {QLatin1String("POST"), QLatin1String("/message"), true, routeMessage},
    {QLatin1String("POST"), QLatin1String("/rename"), true, routeRename},
    {QLatin1String("POST"), QLatin1String("/delete"), true, routeDelete},
};

template <size_t N>
const ThreadRoute* findRoute(const ThreadRoute (&table)[N], const HostRequest& req, bool hasId) {
  for (const ThreadRoute& r : table) {
    if (req.path == r.path && req.method == r.method && (hasId || !r.needsId)) return &r;
  }
  return nullptr;
}

}  // namespace

QCoro::Task<HostReply> ChatHostServer::routes(HostRequest req, ChatHost& svc, HostCaller caller,
                                              std::optional<QString> id, std::optional<int64_t> guestAccount) {
  ChatHost& own = caller.ownStore ? *caller.ownStore : svc;
  co_await svc.ensureLoaded();
  const RouteCall call{req, svc, own, caller, id};
  if (id && svc.isGuestRoom(*id) && kRelayedRoutes.contains(req.path)) co_return co_await relayToRoomHost(call);
  if (const ThreadRoute* r = findRoute(kReadRoutes, req, id.has_value())) co_return co_await r->run(call);
  if (auto r = co_await fileRoute(req, svc, caller, id)) co_return std::move(*r);
  if (const ThreadRoute* r = findRoute(kWriteRoutes, req, id.has_value())) co_return co_await r->run(call);
  if (auto r = co_await roomRoute(req, svc, caller, id)) co_return std::move(*r);
  if (auto r = co_await hostAiRoute(req, svc, RouteCaller{caller.vid, caller.own, guestAccount}, id)) {
    co_return std::move(*r);
  }
  co_return HostReply::notFound();
}

}  // namespace torvane::app::chat
