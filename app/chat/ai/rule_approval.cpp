/*
 * Answers tool-call hooks over HTTP on a loopback port and, where a hook folder is given, on a
 * Unix socket, and holds a call open while the user decides on it. ensureStarted must run first,
 * since it makes the token and opens the listeners; serveSocket then hands connections to handle,
 * which checks the token, reads the payload and lets the judge callback decide. A deny is answered
 * at once, an allow with an empty object. An ask parks the request in askUser, which shares
 * pending_ and waiters_ with resolve and cancelAll until one of them completes its slot.
 */
#include "app/chat/ai/rule_approval.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "app/core/owner_only.h"

namespace torvane::app::chat {

namespace {

std::string u8(const QString& s) { return s.toStdString(); }

// A missing key and a value that is not a string both give an empty string, so fromJson accepts
// incomplete records without throwing.
QString textOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

HostReply emptyReply(int status) {
  HostReply r;
  r.status = status;
  r.contentType.clear();
  return r;
}

HostReply jsonReply(const ordered_json& body) {
  HostReply r;
  r.contentType = "application/json; charset=utf-8";
  r.body = QByteArray::fromStdString(body.dump());
  return r;
}

// A rule's refusal travels as a normal JSON reply with the decision in its body; the bare status
// codes of emptyReply are for requests that never reach the judge.
HostReply refusal(const QString& reason) {
  ordered_json out;
  out["hookEventName"] = "PreToolUse";
  out["permissionDecision"] = "deny";
  out["permissionDecisionReason"] = u8(reason);
  ordered_json j;
  j["hookSpecificOutput"] = out;
  return jsonReply(j);
}

// The tool name as its text form.
QString toolNameOf(const json& payload) {
  auto it = payload.find("tool_name");
  if (it == payload.end() || it->is_null()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  // A name that is not a string is judged by its JSON spelling, so the number 5 becomes "5"
  // instead of failing the request.
  return QString::fromStdString(it->dump());
}

// A fresh folder of this user's own for the socket when the hook folder's path is too long for
// a socket address.
QString shortFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  const QString base = !runtime.isEmpty() && QDir(runtime).exists() ? runtime : QDir::tempPath();
  // mkdtemp replaces the X's in place, so the name has to be a writable buffer and is read back
  // from it afterwards.
  QByteArray name = QFile::encodeName(base + QStringLiteral("/torvane_hook_XXXXXX"));
  if (!::mkdtemp(name.data())) return {};
  return QFile::decodeName(name);
}

// The payload of a streamed request, at most `limit` bytes; none when it is longer or broke off.
QCoro::Task<std::optional<QByteArray>> readBody(std::shared_ptr<HostBody> body, qint64 limit) {
  QByteArray out;
  try {
    while (true) {
      // An empty piece marks the end of the body.
      const QByteArray piece = co_await body->next();
      if (piece.isEmpty()) co_return out;
      // Checked before appending, so out never grows past the limit; a body of exactly `limit`
      // bytes still passes.
      if (out.size() + piece.size() > limit) co_return std::nullopt;
      out += piece;
    }
  } catch (const HostBodyError&) {
    co_return std::nullopt;
  }
}

}  // namespace

ordered_json ApprovalRequest::toJson() const {
  ordered_json j;
  j["id"] = u8(id);
  j["tool"] = u8(tool);
  j["subject"] = u8(subject);
  j["ruleId"] = u8(ruleId);
  j["ruleTitle"] = u8(ruleTitle);
  j["detected"] = u8(detected);
  j["at"] = at;
  // Left out when empty; fromJson reads the missing key back as an empty string, so the round trip
  // holds.
  if (!threadId.isEmpty()) j["threadId"] = u8(threadId);
  return j;
}

ApprovalRequest ApprovalRequest::fromJson(const json& j) {
  ApprovalRequest r;
  r.id = textOf(j, "id");
  r.tool = textOf(j, "tool");
  r.subject = textOf(j, "subject");
  r.ruleId = textOf(j, "ruleId");
  r.ruleTitle = textOf(j, "ruleTitle");
  r.detected = textOf(j, "detected");
  // Read through double so that a timestamp written as 1700000000.0 is taken as well as an integer
  // one; without a number the field keeps its default.
  if (auto it = j.find("at"); it != j.end() && it->is_number()) r.at = static_cast<int64_t>(it->get<double>());
  r.threadId = textOf(j, "threadId");
  return r;
}

// The first answer wins and later ones are ignored. The waiting coroutine is resumed from the
// event loop, not from inside this call, so resolve and cancelAll finish with pending_ and
// waiters_ before askUser goes on to change them.
void RuleApprovalHost::Slot::complete(bool value) {
  if (done) return;
  done = true;
  ok = value;
  if (auto h = std::exchange(waiter, {})) QTimer::singleShot(0, [h] { h.resume(); });
}

RuleApprovalHost::RuleApprovalHost(Callbacks cb, QObject* parent) : QObject(parent), cb_(std::move(cb)) {}

RuleApprovalHost::~RuleApprovalHost() {
  closeSocket();
  // conns_ holds weak pointers, so connections that have already ended are skipped here.
  for (auto& w : conns_) {
    if (auto c = w.lock()) c->abort();
  }
  delete server_;
}

// Failure here is not fatal: each early return leaves the host serving on its loopback port alone.
void RuleApprovalHost::openSocket(const QString& folder) {
  if (!owner_only::ownFolder(folder)) {
    log(QStringLiteral("rule gate: 훅 폴더가 이 사용자만의 것이 아님 — 소켓 없음 (") + folder + QLatin1Char(')'));
    return;
  }
  QString path = folder + QLatin1Char('/') + QLatin1String(kSocketName);
  sockaddr_un addr{};
  // The address needs room for a closing zero byte. With Linux's 108-byte sun_path a name of 107
  // bytes still fits, while one of 108 moves to the short folder.
  if (QFile::encodeName(path).size() >= static_cast<qsizetype>(sizeof addr.sun_path)) {
    // Remembered in the member so that closeSocket can remove the folder again.
    socketFolderMade_ = shortFolder();
    if (socketFolderMade_.isEmpty()) return;
    path = socketFolderMade_ + QLatin1Char('/') + QLatin1String(kSocketName);
  }
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.constData(), static_cast<size_t>(name.size()));
  // What an earlier run left in the folder (only this user can write there) goes first.
  ::unlink(name.constData());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    log(QStringLiteral("rule gate: 훅 소켓을 열지 못함 (") + QString::fromLocal8Bit(std::strerror(errno)) +
        QLatin1Char(')'));
    ::close(fd);
    return;
  }
  listenFd_ = fd;
  socketPath_ = path;
  notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    // One activation may stand for several waiting peers, so the loop accepts until accept4 fails.
    // This relies on the listening socket being non-blocking; otherwise the last accept would
    // stall the event loop.
    while (true) {
      const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) return;
      // The folder lets only this user in; the peer is checked all the same.
      if (owner_only::peerUid(c) != static_cast<long>(::getuid())) {
        ::close(c);
        continue;
      }
      auto* sock = new QTcpSocket();
      if (!sock->setSocketDescriptor(c)) {
        ::close(c);
        delete sock;
        continue;
      }
      serveSocket(sock, true);
    }
  });
}

// The notifier goes before its descriptor is closed, and the socket file before the folder,
// because rmdir removes only empty folders. The exchanged members make a second call harmless.
void RuleApprovalHost::closeSocket() {
  delete std::exchange(notifier_, nullptr);
  if (listenFd_ >= 0) {
    ::close(std::exchange(listenFd_, -1));
    QFile::remove(socketPath_);
  }
  if (!socketFolderMade_.isEmpty()) QDir().rmdir(std::exchange(socketFolderMade_, {}));
}

void RuleApprovalHost::serveSocket(QTcpSocket* sock, bool local) {
  // Ended connections are dropped first so that the cap counts live ones. Peers of the Unix socket
  // are not turned away by the cap, but they do take up places in the count.
  conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const auto& w) { return w.expired(); }), conns_.end());
  if (!local && conns_.size() >= static_cast<size_t>(kMaxConnections)) {
    // The port is full (another local user may be flooding it): this one is closed at once.
    sock->abort();
    delete sock;
    return;
  }
  // A connection can outlive the host, so the handler holds a guarded pointer and answers 404 once
  // the host is gone.
  QPointer<RuleApprovalHost> guard(this);
  HostLimits limits;
  limits.requestArrivalMs = kHeadArrivalMs;
  limits.bodyIdleMs = kHeadArrivalMs;
  limits.readBuffer = 64 * 1024;
  // The body is read only once the token was found good.
  limits.bodyPlan = [](const QString&, const QString&, const QHostAddress&) {
    BodyPlan plan;
    plan.stream = true;
    plan.limit = static_cast<uint64_t>(kMaxPayload);
    return plan;
  };
  auto conn = HostConnection::serve(
      sock,
      [guard](HostRequest req) -> QCoro::Task<HostReply> {
        if (!guard) co_return emptyReply(404);
        co_return co_await guard->handle(std::move(req));
      },
      limits);
  conns_.push_back(conn);
}

QCoro::Task<void> RuleApprovalHost::ensureStarted() {
  // A second call returns here and keeps the port and token already given out.
  if (server_) co_return;
  QString token;
  for (int i = 0; i < 24; ++i) {
    // Each byte becomes two padded hex digits, 10 giving "0a", so the token is 48 characters long.
    token += QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(256), 2, 16, QLatin1Char('0'));
  }
  auto* server = new QTcpServer();
  // Port 0 lets the system pick a free one. The members are set only after listening succeeds, so
  // a call that throws here can be tried again.
  if (!server->listen(QHostAddress::LocalHost, 0)) {
    const QString why = server->errorString();
    delete server;
    throw std::runtime_error("approval host cannot listen: " + why.toStdString());
  }
  token_ = token;
  server_ = server;
  log(QStringLiteral("rule gate: 승인 대기소 http://127.0.0.1:%1 (loopback 전용)").arg(server_->serverPort()));
  connect(server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* sock = server_->nextPendingConnection()) {
      // A pending socket is a child of the server and would be deleted with it; detaching it
      // leaves its lifetime to serveSocket and the connection.
      sock->setParent(nullptr);
      serveSocket(sock, false);
    }
  });
  if (cb_.hookFolder) {
    if (const std::optional<QString> folder = cb_.hookFolder()) openSocket(*folder);
  }
  co_return;
}

// Gives 0 until ensureStarted has succeeded, so an endpoint built earlier names an unusable port.
quint16 RuleApprovalHost::port() const { return server_ ? server_->serverPort() : 0; }

QString RuleApprovalHost::endpoint() const {
  return QStringLiteral("http://127.0.0.1:%1").arg(port()) + QLatin1String(kPath);
}

QString RuleApprovalHost::endpointFor(const QString& threadId) const {
  if (threadId.isEmpty()) return endpoint();
  // Encoding keeps an id from breaking the query: "a b&c" is sent as "a%20b%26c", and handle
  // decodes it fully.
  return endpoint() + QStringLiteral("?thread=") + QString::fromLatin1(QUrl::toPercentEncoding(threadId));
}

QString RuleApprovalHost::gateRefusal(const GateVerdict& v) {
  return QStringLiteral("torvane 규칙 \"") + v.ruleTitle + QStringLiteral("\"이 이 호출을 막았습니다(") + v.detected +
         QStringLiteral(").");
}

// Also tells the caller not to run the tool and to explain its intent in the conversation, as the
// text becomes the reason in the deny reply.
QString RuleApprovalHost::userRefusal(const GateVerdict& v) {
  return QStringLiteral("사용자가 승인하지 않았습니다 — torvane 규칙 \"") + v.ruleTitle + QStringLiteral("\"(") +
         v.detected + QStringLiteral("). 실행하지 말고, 무엇을 하려 했는지 대화로 설명하라.");
}

QString RuleApprovalHost::judgeFailure() {
  return QStringLiteral("torvane 규칙 판정에 실패했습니다. 사용자에게 확인하세요.");
}

// The checks run from cheap to costly: method and path, then token, then body. After each co_await
// the host may be gone, so the guarded pointer is tested before a member is touched.
QCoro::Task<HostReply> RuleApprovalHost::handle(HostRequest req) {
  if (req.method != QLatin1String("POST") || req.path != QLatin1String(kPath)) co_return emptyReply(404);
  // A repeated token header counts as none and ends in 403, so there is no question of which value
  // applies.
  const QByteArray given = req.repeated.count("x-qo-hook-token") ? QByteArray()
                                                                 : req.header("x-qo-hook-token").toUtf8();
  // An empty token_ means the host has not started, and no request passes then. The constant-time
  // comparison does not reveal through its timing how much of a guess matched.
  if (token_.isEmpty() || given.isEmpty() || !constantTimeEqual(given, token_.toUtf8())) co_return emptyReply(403);
  if (req.bodyStream) {
    QPointer<RuleApprovalHost> self(this);
    std::optional<QByteArray> body = co_await readBody(req.bodyStream, kMaxPayload);
    if (!self) co_return emptyReply(404);
    if (!body) co_return emptyReply(413);
    req.body = std::move(*body);
  }

  QString threadId, tool;
  GateVerdict v;
  try {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens on the assignment to QString, so this has to come before hasError is asked.
    const QString text = utf8.decode(req.body);
    if (utf8.hasError()) throw std::runtime_error("payload is not UTF-8");
    // With exceptions off, broken JSON gives a discarded value, which is not an object either, so
    // it fails the next check together with input such as [1].
    const json payload = json::parse(text.toStdString(), nullptr, false);
    if (!payload.is_object()) throw std::runtime_error("payload is not a JSON object");
    tool = toolNameOf(payload);
    json input = json::object();
    if (auto it = payload.find("tool_input"); it != payload.end() && !it->is_null()) {
      if (!it->is_object()) throw std::runtime_error("tool_input is not an object");
      input = *it;
    }
    // A thread named in the URL wins even when it is empty; the callback is asked only when the
    // parameter is absent.
    if (req.query.hasQueryItem(QStringLiteral("thread"))) {
      threadId = req.query.queryItemValue(QStringLiteral("thread"), QUrl::FullyDecoded);
    } else if (cb_.threadOf) {
      threadId = cb_.threadOf().value_or(QString());
    }
    try {
      v = cb_.judge(threadId, tool, input);
    } catch (const std::exception& e) {
      log(QStringLiteral("rule gate: 판정 오류 → 승인 요청으로 처리 (") + QString::fromUtf8(e.what()) +
          QLatin1Char(')'));
      // A judge that throws becomes a question to the user, not a pass. Failures outside the judge
      // reach the outer catch and are denied without asking.
      v = GateVerdict{app::GateDecision::ask, QStringLiteral("gate-error"), QStringLiteral("판정 오류"),
                      QStringLiteral("판정기 오류"), RuleGate::clip(RuleGate::commandOf(input))};
    }
  } catch (const std::exception& e) {
    log(QStringLiteral("rule gate: 훅 처리 실패 (") + QString::fromUtf8(e.what()) + QLatin1Char(')'));
    co_return refusal(judgeFailure());
  }
  switch (v.decision) {
    case app::GateDecision::deny: auditEvent(RuleAuditKind::deny, tool, v, {}); co_return refusal(gateRefusal(v));
    case app::GateDecision::ask: {
      QPointer<RuleApprovalHost> self(this);
      const bool yes = co_await askUser(threadId, tool, v);
      if (!self) co_return refusal(userRefusal(v));
      // Approval sends the same empty object as an allow, so it carries no permission decision of
      // its own.
      co_return yes ? jsonReply(ordered_json::object()) : refusal(userRefusal(v));
    }
    case app::GateDecision::allow: break;
  }
  co_return jsonReply(ordered_json::object());
}

// The arguments are taken by value because the coroutine sleeps until an answer comes, when
// references to the caller's data might no longer hold.
QCoro::Task<bool> RuleApprovalHost::askUser(QString threadId, QString tool, GateVerdict v) {
  ApprovalRequest r;
  // The counter keeps ids apart within one millisecond: with counter_ at 4, two requests at
  // 1700000000000 get 1700000000000_4 and 1700000000000_5.
  r.id = QString::number(nowMs()) + QLatin1Char('_') + QString::number(counter_++);
  r.tool = tool;
  r.subject = v.subject;
  r.ruleId = v.ruleId;
  r.ruleTitle = v.ruleTitle;
  r.detected = v.detected;
  r.at = nowMs() / 1000;
  r.threadId = threadId;
  auto slot = std::make_shared<Slot>();
  pending_.push_back(r);
  // Registered before changed() runs, so a listener that answers from inside that callback already
  // finds the waiter.
  waiters_[r.id] = slot;
  changed();
  auditEvent(RuleAuditKind::ask, tool, v, {});
  QPointer<RuleApprovalHost> self(this);
  const bool yes = co_await Slot::Awaiter{slot};
  if (!self) co_return false;
  auditEvent(RuleAuditKind::answer, tool, v, yes ? QStringLiteral("approved") : QStringLiteral("denied"));
  waiters_.erase(r.id);
  removeRequest(r.id);
  co_return yes;
}

// An id with a waiter still open is answered through its slot, and askUser does the clean-up. A
// listed request that has no waiter can't be answered, so it is just taken off the list.
void RuleApprovalHost::resolve(const QString& id, bool ok) {
  if (auto it = waiters_.find(id); it != waiters_.end() && !it->second->done) {
    it->second->complete(ok);
    return;
  }
  const bool held = std::any_of(pending_.begin(), pending_.end(), [&](const ApprovalRequest& r) { return r.id == id; });
  // An answered request keeps its waiter until askUser resumes; a second answer in that gap stops
  // here and leaves the removal to askUser.
  if (!held || waiters_.count(id)) return;
  log(QStringLiteral("rule gate: 답할 대기가 없는 승인 요청 정리 (") + id + QLatin1Char(')'));
  removeRequest(id);
}

// Cancelling counts as a denial. The loop may walk pending_ directly because complete only posts
// the resumption and removes nothing itself. An empty threadId matches the requests that belong to
// no thread.
void RuleApprovalHost::cancelAll(const QString& threadId) {
  for (const ApprovalRequest& r : pending_) {
    if (r.threadId != threadId) continue;
    if (auto it = waiters_.find(r.id); it != waiters_.end()) it->second->complete(false);
  }
}

void RuleApprovalHost::removeRequest(const QString& id) {
  const auto before = pending_.size();
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [&](const ApprovalRequest& r) { return r.id == id; }),
                 pending_.end());
  // Listeners are told only if something was removed, so an unknown id causes no notification.
  if (pending_.size() != before) changed();
}

void RuleApprovalHost::auditEvent(RuleAuditKind kind, const QString& tool, const GateVerdict& v,
                                  const QString& outcome) {
  if (!cb_.audit) return;
  RuleAuditEvent e;
  e.kind = kind;
  e.at = nowMs() / 1000;
  e.tool = tool;
  e.subject = v.subject;
  e.rule = v.ruleId;
  e.title = v.ruleTitle;
  e.detected = v.detected;
  e.outcome = outcome;
  // A failing audit is logged and goes no further, so it can't change the verdict or cut short a
  // waiting request.
  try {
    cb_.audit(e);
  } catch (const std::exception& ex) {
    log(QStringLiteral("rule gate: 감사 기록 실패 — ") + QString::fromUtf8(ex.what()));
  }
}

void RuleApprovalHost::changed() {
  if (cb_.onChanged) cb_.onChanged();
}

void RuleApprovalHost::log(const QString& line) const {
  if (cb_.log) cb_.log(line);
}

// Milliseconds, from the callback's clock if one is set. Stored times are divided down to whole
// seconds, 1700000000999 giving 1700000000.
int64_t RuleApprovalHost::nowMs() const { return cb_.nowMs ? cb_.nowMs() : QDateTime::currentMSecsSinceEpoch(); }

}  // namespace torvane::app::chat
