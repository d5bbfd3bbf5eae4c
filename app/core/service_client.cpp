/*
 * Talks to the background service over TCP, with one connection for each request. Every method
 * builds a JSON object with a "cmd" field; call() sends it, closes the sending side and reads the
 * reply until the service disconnects. On top of that, callChecked() turns a reply without a true
 * "ok" into an exception, while other methods log failures or put them into their result. The
 * fromJson readers at the end turn replies into typed values. Which of these ways a method uses
 * decides what its callers must be ready to catch.
 */
#include "app/core/service_client.h"

#include <sys/socket.h>

#include <QCoroAbstractSocket>
#include <QCoroTimer>
#include <QTcpSocket>
#include <QTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <cstdio>
#include <limits>

#include "app/core/app_error.h"
#include "app/core/json_read.h"

namespace torvane::app {

using json = nlohmann::json;

namespace {

std::string utf8(const QString& s) { return s.toStdString(); }

// "null" for a reply without an error text, else the value as text.
QString errorValue(const json& reply) {
  if (!reply.is_object()) return QStringLiteral("null");
  auto it = reply.find("error");
  if (it == reply.end() || it->is_null()) return QStringLiteral("null");
  if (it->is_string()) return jr::qs(it->get<std::string>());
  return jr::qs(it->dump());
}

bool replyOk(const json& reply) { return jr::isTrue(reply, "ok"); }

// The object keeps insertion order, so "cmd" comes first in the text sent.
ordered_json req(const char* cmd) {
  ordered_json j = ordered_json::object();
  j["cmd"] = cmd;
  return j;
}

// A timer used as a one-shot latch: armed with the limit, fired early by start(0).
struct Latch {
  QTimer timer;
  explicit Latch(int ms) {
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(ms);
  }
  // Restarting with zero makes the timeout come from the event loop, not from inside the socket
  // signal that called this.
  void fire() { timer.start(0); }
};

}  // namespace

ServiceClient::ServiceClient(IpcEndpoint endpoint)
    : ep_(std::move(endpoint)),
      failures_(std::make_shared<FailureLog>([](QString line) { std::fprintf(stderr, "%s\n", qPrintable(line)); })) {}

void ServiceClient::setFailureLog(std::function<void(QString)> sink) {
  failures_ = std::make_shared<FailureLog>(std::move(sink));
}

// Call this only inside a catch block: std::current_exception() is null elsewhere.
void ServiceClient::failed(const char* cmd) const {
  failures_->failed(QStringLiteral("service call ") + QLatin1String(cmd), std::current_exception());
}

// Uses the same key text as failed(), so that the log can match a success with earlier failures of
// the command.
void ServiceClient::done(const char* cmd) const {
  failures_->succeeded(QStringLiteral("service call ") + QLatin1String(cmd));
}

std::string ServiceClient::requestText(const ordered_json& request) { return request.dump(); }

// Runs one request in three phases: connect under a time limit, write everything, then read to the
// end of the stream. Failure to connect throws IpcSocketError, a broken write or read throws
// AppError, and a reply that is no JSON object throws ReplyFormatError. The value of "ok" is not
// examined here. The endpoint and the text are copied into the coroutine before its first wait, so
// a suspended call does not depend on ep_.
QCoro::Task<json> ServiceClient::call(ordered_json request) const {
  const IpcEndpoint ep = ep_;
  const std::string text = requestText(request);
  QTcpSocket sock;
  {
    Latch latch(ep.connectTimeoutMs);
    // The latch's timer is the context object, so these connections end with the latch and cannot
    // fire it after this block.
    QObject::connect(&sock, &QAbstractSocket::connected, &latch.timer, [&] { latch.fire(); });
    QObject::connect(&sock, &QAbstractSocket::errorOccurred, &latch.timer, [&] { latch.fire(); });
    sock.connectToHost(QHostAddress(ep.host), ep.port);
    // The connect may already have succeeded or failed inside connectToHost(); then there is
    // nothing to wait for. UnknownSocketError is the socket's value before any error has occurred.
    if (sock.state() != QAbstractSocket::ConnectedState && sock.error() == QAbstractSocket::UnknownSocketError)
      co_await qCoro(latch.timer).waitForTimeout();
    if (sock.state() != QAbstractSocket::ConnectedState) {
      // Still no error means that the latch ran out, so the socket has no text of its own and the
      // timeout message is built here.
      const bool failed = sock.error() != QAbstractSocket::UnknownSocketError;
      const QString why = failed ? sock.errorString()
                                 : QStringLiteral("Connection timed out, host: %1, port: %2").arg(ep.host).arg(ep.port);
      sock.abort();
      // isServiceRunning() takes this type to mean that no service answers; the later phases throw
      // other types.
      throw IpcSocketError(why);
    }
  }
  sock.write(text.data(), static_cast<qint64>(text.size()));
  // One wait may send only part of a long request, so it repeats until the buffer is empty or the
  // connection is lost.
  while (sock.bytesToWrite() > 0 && sock.state() == QAbstractSocket::ConnectedState) {
    auto n = co_await qCoro(sock).waitForBytesWritten(-1);
    if (!n) break;
  }
  if (sock.state() != QAbstractSocket::ConnectedState || sock.bytesToWrite() > 0) {
    const QString why = sock.errorString();
    sock.abort();
    throw AppError(QStringLiteral("IPC write failed: ") + why);
  }
  // Half-close: the service reads the request to the end of the stream.
  ::shutdown(static_cast<int>(sock.socketDescriptor()), SHUT_WR);

  QByteArray reply;
  {
    // The largest int is about 24.8 days in milliseconds, so in practice the wait ends by
    // disconnect or error, not by time.
    Latch latch(std::numeric_limits<int>::max());
    QObject::connect(&sock, &QIODevice::readyRead, &latch.timer, [&] { reply += sock.readAll(); });
    QObject::connect(&sock, &QAbstractSocket::disconnected, &latch.timer, [&] { latch.fire(); });
    QObject::connect(&sock, &QAbstractSocket::errorOccurred, &latch.timer, [&] { latch.fire(); });
    // Takes bytes that arrived during the write phase, before readyRead was connected.
    reply += sock.readAll();
    if (sock.state() == QAbstractSocket::ConnectedState) co_await qCoro(latch.timer).waitForTimeout();
    // Collects what was still buffered when the connection ended.
    reply += sock.readAll();
  }
  // Error and text are read before abort(), so that closing the socket cannot change them.
  const auto err = sock.error();
  const QString why = sock.errorString();
  sock.abort();
  // The service closing the connection is the normal end of a reply, so that error is let through.
  if (err != QAbstractSocket::UnknownSocketError && err != QAbstractSocket::RemoteHostClosedError)
    throw AppError(QStringLiteral("IPC read failed: ") + why);
  // Parses without exceptions; an empty reply is discarded as well and ends in ReplyFormatError.
  json j = json::parse(reply.constBegin(), reply.constEnd(), nullptr, false);
  if (j.is_discarded()) throw ReplyFormatError(QStringLiteral("IPC reply is not UTF-8 JSON"));
  if (!j.is_object()) throw ReplyFormatError(QStringLiteral("IPC reply is not a JSON object"));
  co_return j;
}

QCoro::Task<json> ServiceClient::callChecked(ordered_json request) const {
  // The command name is copied first, because the request is moved into call() and the message
  // below still needs it.
  const std::string cmd = request["cmd"].get<std::string>();
  json r = co_await call(std::move(request));
  if (!replyOk(r)) throw AppError(QString::fromStdString(cmd) + QStringLiteral(" failed: ") + errorValue(r));
  co_return r;
}

// Failure to deliver a log line is noted locally and never reaches the caller.
QCoro::Task<void> ServiceClient::sendLog(QString line) const {
  ordered_json r = req("log");
  r["line"] = utf8(line);
  try {
    co_await call(std::move(r));
    done("log");
  } catch (...) {
    failed("log");
  }
}

// "ok" is not checked, and connection or format errors pass on to the caller.
QCoro::Task<TunnelStatus> ServiceClient::getStatus() const {
  json r = co_await call(req("get_status"));
  co_return TunnelStatus::fromJson(r);
}

// Any JSON object in reply counts as running, whatever its "ok" says. A failed connect is an
// expected answer and stays out of the failure log; other errors are logged and also give false.
QCoro::Task<bool> ServiceClient::isServiceRunning() const {
  try {
    co_await call(req("get_status"));
    co_return true;
  } catch (const IpcSocketError&) {
    co_return false;  // not running: the answer asked for
  } catch (...) {
    failed("get_status");
    co_return false;
  }
}

QCoro::Task<WgInfo> ServiceClient::getWgInfo() const {
  json r = co_await callChecked(req("get_wg_info"));
  co_return WgInfo::fromJson(r);
}

// A refusal by the service comes back in the result's ok and error fields; only connection, format
// and reading errors are thrown.
QCoro::Task<TunnelStartResult> ServiceClient::startTunnel(uint64_t virtualId, QString adapterLibraryPath,
                                                          QString myIpv4) const {
  ordered_json r = req("start_tunnel");
  r["virtual_id"] = virtualId;
  r["wintun_dll_path"] = utf8(adapterLibraryPath);
  r["my_ipv4"] = utf8(myIpv4);
  json j = co_await call(std::move(r));
  co_return TunnelStartResult::fromJson(j);
}

// The caller goes on whether or not the service could be reached; an exception is only logged.
QCoro::Task<void> ServiceClient::stopTunnel() const {
  try {
    co_await call(req("stop_tunnel"));
  } catch (...) {
    failed("stop_tunnel");
  }
}

// Sends the whole list in one request, and throws when the service refuses it.
QCoro::Task<void> ServiceClient::setPeers(std::vector<PeerConfig> peers) const {
  ordered_json r = req("set_peers");
  ordered_json list = ordered_json::array();
  for (const PeerConfig& p : peers) list.push_back(p.toJson());
  r["peers"] = std::move(list);
  co_await callChecked(std::move(r));
}

// Unlike setPeers(), this does not throw when the call fails: the error goes to the failure log
// and the caller carries on.
QCoro::Task<void> ServiceClient::setRelayCandidates(ordered_json candidates) const {
  ordered_json r = req("set_relay_candidates");
  r["candidates"] = std::move(candidates);
  try {
    co_await call(std::move(r));
    done("set_relay_candidates");
  } catch (...) {
    failed("set_relay_candidates");
  }
}

// The entries of the allowlist become top-level fields beside "cmd", not a nested object. They
// must not contain a key "cmd", which would replace the command. For a value that is not an object
// the bare command is sent.
QCoro::Task<void> ServiceClient::setRelayAllowlist(ordered_json allowlist) const {
  ordered_json r = req("set_relay_allowlist");
  if (allowlist.is_object())
    for (auto it = allowlist.begin(); it != allowlist.end(); ++it) r[it.key()] = it.value();
  try {
    co_await call(std::move(r));
    done("set_relay_allowlist");
  } catch (...) {
    failed("set_relay_allowlist");
  }
}

QCoro::Task<void> ServiceClient::setGuestCaps(ordered_json caps) const {
  ordered_json r = req("set_guest_caps");
  r["caps"] = std::move(caps);
  co_await callChecked(std::move(r));
}

// The parameters start with acl, while the request puts addr_accounts first; keep this in mind
// when passing arguments, as all four have the same type.
QCoro::Task<void> ServiceClient::setFolderAcl(ordered_json acl, ordered_json addrAccounts, ordered_json files,
                                              ordered_json rooms) const {
  ordered_json r = req("set_folder_acl");
  r["addr_accounts"] = std::move(addrAccounts);
  r["acl"] = std::move(acl);
  r["files"] = std::move(files);
  r["rooms"] = std::move(rooms);
  co_await callChecked(std::move(r));
}

QCoro::Task<void> ServiceClient::setExitGateway(bool enabled) const {
  ordered_json r = req("set_exit_gateway");
  r["enabled"] = enabled;
  co_await callChecked(std::move(r));
}

QCoro::Task<void> ServiceClient::setVpnConsume(std::optional<uint64_t> exitVirtualId) const {
  ordered_json r = req("set_vpn_consume");
  // The key is always sent: without an exit it holds JSON null instead of being left out.
  r["exit_virtual_id"] = exitVirtualId ? ordered_json(*exitVirtualId) : ordered_json(nullptr);
  co_await callChecked(std::move(r));
}

QCoro::Task<bool> ServiceClient::installExitCapability() const {
  json r = co_await callChecked(req("install_exit_capability"));
  // A reply that does not mention a restart counts as needing none.
  co_return jr::boolOr(r, "restart_required", false);
}

// Gives an empty list both when the service refuses and when the call fails; only the second is
// logged.
QCoro::Task<std::vector<ShareFolder>> ServiceClient::shareList() const {
  std::vector<ShareFolder> out;
  try {
    json r = co_await call(req("share_list"));
    if (!replyOk(r)) co_return out;
    for (const json* s : jr::objects(r, "shares")) out.push_back(ShareFolder::fromJson(*s));
    done("share_list");
  } catch (...) {
    failed("share_list");
    // An exception while reading a later row would otherwise leave a partial list.
    out.clear();
  }
  co_return out;
}

QCoro::Task<void> ServiceClient::shareRegister(QString path, QString user, QString pass, QString origin) const {
  ordered_json r = req("share_register");
  r["path"] = utf8(path);
  r["peers"] = "account";
  r["listen"] = "";
  r["user"] = utf8(user);
  r["pass"] = utf8(pass);
  r["origin"] = utf8(origin);
  json j = co_await call(std::move(r));
  if (!replyOk(j)) {
    // Only a string error is passed on here; a missing one or another type becomes "unknown",
    // where errorValue() would give "null" or JSON text.
    auto e = j.find("error");
    throw ShareRegisterException(e != j.end() && e->is_string() ? jr::qs(e->get<std::string>())
                                                                : QStringLiteral("unknown"));
  }
}

// Only a refusal by the service returns a text. An exception from the call is logged and returns
// none, just as success does, so callers cannot tell those two apart.
QCoro::Task<std::optional<QString>> ServiceClient::shareRemove(QString path) const {
  ordered_json r = req("share_remove");
  r["path"] = utf8(path);
  json j;
  try {
    j = co_await call(std::move(r));
  } catch (...) {
    failed("share_remove");
    co_return std::nullopt;
  }
  if (replyOk(j)) co_return std::nullopt;
  co_return errorValue(j);
}

// Has three outcomes: no value when the call itself fails, TalkProjectMissing when the service
// refuses, and the project otherwise. The reply is read outside the try block, so an error in
// reading it reaches the caller.
QCoro::Task<std::optional<TalkProject>> ServiceClient::talkStatus(QString root) const {
  ordered_json r = req("talk_status");
  r["root"] = utf8(root);
  json j;
  try {
    j = co_await call(std::move(r));
  } catch (...) {
    failed("talk_status");
    co_return std::nullopt;
  }
  if (!replyOk(j)) {
    auto e = j.find("error");
    throw TalkProjectMissing(e != j.end() && e->is_string() ? jr::qs(e->get<std::string>())
                                                            : QStringLiteral("no project at root"));
  }
  co_return TalkProject::fromJson(j);
}

QCoro::Task<void> ServiceClient::talkRegister(QString root, QString role, QString device, QString project,
                                              QString listen, QString syncPeers, QString aiCommand) const {
  ordered_json r = req("talk_register");
  r["root"] = utf8(root);
  r["role"] = utf8(role);
  r["device"] = utf8(device);
  r["project"] = utf8(project);
  r["peers"] = "";
  r["listen"] = utf8(listen);
  r["sync_peers"] = utf8(syncPeers);
  r["ai_command"] = utf8(aiCommand);
  co_await callChecked(std::move(r));
}

QCoro::Task<std::optional<TalkPendingJob>> ServiceClient::talkPending() const {
  try {
    json j = co_await call(req("talk_pending"));
    if (!replyOk(j)) co_return std::nullopt;
    auto job = j.find("job");
    // A missing job, one of another type and an empty name all mean that nothing is waiting. The
    // type is tested first, because get_ref() needs a string.
    if (job == j.end() || !job->is_string() || job->get_ref<const std::string&>().empty()) co_return std::nullopt;
    TalkPendingJob p;
    p.job = jr::qs(job->get<std::string>());
    p.jobDir = jr::textOr(j, "job_dir");
    p.command = jr::textOr(j, "command");
    co_return p;
  } catch (...) {
    failed("talk_pending");
    co_return std::nullopt;
  }
}

// An exception is logged and not passed on, so returning normally does not prove that the result
// arrived.
QCoro::Task<void> ServiceClient::talkSubmitResult(QString job, QString status, QString verdict, QString body) const {
  ordered_json r = req("talk_submit_result");
  r["job"] = utf8(job);
  r["status"] = utf8(status);
  r["verdict"] = utf8(verdict);
  r["body"] = utf8(body);
  try {
    co_await call(std::move(r));
  } catch (...) {
    failed("talk_submit_result");
  }
}

QCoro::Task<void> ServiceClient::talkRoomDeleted(QString thread) const {
  // Without a thread there is nothing to name, so no request is sent and no error is raised.
  if (thread.isEmpty()) co_return;
  ordered_json r = req("talk_room_deleted");
  r["thread"] = utf8(thread);
  co_await callChecked(std::move(r));
}

// Hands the reply on as it is, including one that says no; setBackupConfig() and backupNow() check
// "ok" themselves.
QCoro::Task<json> ServiceClient::getBackupStatus() const { co_return co_await callBackup(req("get_backup_status")); }

QCoro::Task<void> ServiceClient::setBackupConfig(ordered_json config) const {
  ordered_json r = req("set_backup_config");
  r["config"] = std::move(config);
  json j = co_await callBackup(std::move(r));
  if (!replyOk(j)) throw AppError(QStringLiteral("set_backup_config failed: ") + errorValue(j));
}

QCoro::Task<void> ServiceClient::backupNow() const {
  json j = co_await callBackup(req("backup_now"));
  if (!replyOk(j)) throw AppError(QStringLiteral("backup_now failed: ") + errorValue(j));
}

QCoro::Task<std::vector<json>> ServiceClient::queryBackupIndex(QString query) const {
  ordered_json r = req("query_backup_index");
  r["query"] = utf8(query);
  // Asks the service for at most 200 rows; the reply is not cut again here.
  r["limit"] = 200;
  json j = co_await callBackup(std::move(r));
  std::vector<json> rows;
  // Rows are copied because the reply j ends with this coroutine.
  for (const json* row : jr::objects(j, "rows")) rows.push_back(*row);
  co_return rows;
}

// ---- readers

TunnelStatus TunnelStatus::fromJson(const json& j) {
  TunnelStatus s;
  s.tunnelActive = jr::boolOr(j, "tunnel_active", false);
  s.address = jr::optText(j, "address");
  s.serviceVersion = jr::intOr(j, "service_version", 0);
  s.vpnConsumeVid = jr::optInt(j, "vpn_consume_vid");
  // Unlike the other flags read here, a missing one counts as true.
  s.exitCapabilityAvailable = jr::boolOr(j, "exit_capability_available", true);
  for (const json* p : jr::objects(j, "peers")) {
    PeerLiveness l;
    l.virtualId = static_cast<uint64_t>(jr::intOr(*p, "virtual_id", 0));
    l.state = jr::textOr(*p, "state");
    // These two fields are looked at but not kept in the peer's entry.
    jr::acceptInt(*p, "silent_secs");
    jr::acceptText(*p, "path");
    s.peers.push_back(std::move(l));
  }
  s.conflictingSources = jr::texts(j, "conflicting_sources");
  jr::acceptBool(j, "registered");
  jr::acceptInt(j, "virtual_id");
  jr::acceptText(j, "error");
  jr::acceptBool(j, "exit_gateway_enabled");
  // Set only when the reply holds a real boolean, so a missing field leaves the member at its
  // initial value.
  if (const json* x = jr::find(j, "exit_gateway_enabled"); x && x->is_boolean()) s.exitGatewayEnabled = x->get<bool>();
  return s;
}

WgInfo WgInfo::fromJson(const json& j) {
  WgInfo w;
  auto key = jr::optText(j, "wg_public_key");
  // The key is required, and the dereference below relies on typeError() not returning.
  if (!key) jr::typeError("wg_public_key", "a text (required)");
  w.wgPublicKey = *key;
  w.candidates = jr::texts(j, "candidates");
  w.reachabilityGrade = jr::intOr(j, "reachability_grade", 0);
  w.relay443Port = jr::intOr(j, "relay_443_port", 0);
  w.relay443CertFp = jr::textOr(j, "relay_443_cert_fp");
  // The port is required in the reply although WgInfo does not keep its value.
  if (!jr::optInt(j, "udp_port")) jr::typeError("udp_port", "an integer (required)");
  return w;
}

TunnelStartResult TunnelStartResult::fromJson(const json& j) {
  TunnelStartResult r;
  r.ok = jr::boolOr(j, "ok", false);
  r.address = jr::optText(j, "address");
  r.error = jr::optText(j, "error");
  return r;
}

// Prefers the name the service sent, else the last part of the path with either kind of slash:
// "/srv/Photos/" gives "Photos". A path of separators alone, such as "/", has no parts and is
// returned whole.
QString ShareFolder::name() const {
  if (!rawName.isEmpty()) return rawName;
  const QStringList segs = path.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
  if (!segs.isEmpty()) return segs.back();
  return path;
}

ShareFolder ShareFolder::fromJson(const json& j) {
  ShareFolder s;
  s.path = jr::textOr(j, "path");
  // An entry without an origin is taken as "legacy", and one without "online" as online.
  s.origin = jr::textOr(j, "origin", QStringLiteral("legacy"));
  s.files = jr::intOr(j, "files", 0);
  s.received = jr::boolOr(j, "received", false);
  s.rawName = jr::textOr(j, "name");
  s.online = jr::boolOr(j, "online", true);
  jr::acceptTexts(j, "peers");
  jr::acceptText(j, "listen");
  for (const json* c : jr::objects(j, "connected")) {
    jr::acceptText(*c, "ip");
    jr::acceptInt(*c, "secs_ago");
  }
  jr::acceptText(j, "owner");
  return s;
}

namespace {
// Goes through the job fields that TalkJob does not store; nothing from here reaches the result.
void acceptTalkJobExtras(const json& j) {
  for (const char* k : {"id", "title", "kind", "from", "deadline"}) jr::acceptText(j, k);
  jr::acceptTexts(j, "to");
  for (const json* r : jr::objects(j, "reported"))
    for (const char* k : {"device", "status", "verdict"}) jr::acceptText(*r, k);
  for (const json* m : jr::objects(j, "thread")) {
    for (const char* k : {"author", "role", "status", "text"}) jr::acceptText(*m, k);
    jr::acceptInt(*m, "ts");
  }
}
}  // namespace

TalkJob TalkJob::fromJson(const json& j) {
  TalkJob t;
  t.pending = jr::texts(j, "pending");
  acceptTalkJobExtras(j);
  return t;
}

TalkProject TalkProject::fromJson(const json& j) {
  TalkProject p;
  for (const json* e : jr::objects(j, "jobs")) p.jobs.push_back(TalkJob::fromJson(*e));
  for (const char* k : {"device", "role", "project"}) jr::acceptText(j, k);
  // History entries are read like jobs and then dropped, so an entry that fromJson() rejects stops
  // the reading of the whole project.
  for (const json* e : jr::objects(j, "history")) (void)TalkJob::fromJson(*e);
  jr::acceptInt(j, "archived");
  for (const json* c : jr::objects(j, "connected")) {
    jr::acceptText(*c, "ip");
    jr::acceptInt(*c, "secs_ago");
  }
  return p;
}

// Builds one entry of the list that setPeers() sends. Every key is written each time; a peer
// without endpoints gets an empty array.
ordered_json PeerConfig::toJson() const {
  ordered_json j = ordered_json::object();
  j["virtual_id"] = virtualId;
  j["wg_public_key"] = utf8(wgPublicKey);
  ordered_json eps = ordered_json::array();
  for (const QString& e : endpoints) eps.push_back(utf8(e));
  j["endpoints"] = std::move(eps);
  j["ipv4"] = utf8(ipv4);
  j["my_source_ipv4"] = utf8(mySourceIpv4);
  j["live"] = live;
  return j;
}

}  // namespace torvane::app
