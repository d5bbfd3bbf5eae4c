#include "app/core/coordinator_client.h"

#include <QCoreApplication>
#include <QCoroProcess>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QSysInfo>
#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "app/core/app_error.h"
#include "app/core/json_read.h"
#include "app/core/overlay_address.h"

namespace torvane::app {

using json = nlohmann::json;
using namespace std::chrono;

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kJsonUtf8 = "application/json; charset=utf-8";

json parseObject(const QByteArray& body) {
  json j = json::parse(body.constBegin(), body.constEnd(), nullptr, false);
  if (j.is_discarded()) throw ReplyFormatError(QStringLiteral("reply is not UTF-8 JSON"));
  if (!j.is_object()) throw ReplyFormatError(QStringLiteral("reply is not a JSON object"));
  return j;
}

QByteArray bodyBytes(const ordered_json& j) { return QByteArray::fromStdString(j.dump()); }

// A required number of the device list, as an unsigned 32-bit value written dotted.
QString dottedNumber(const json& o, const char* key, bool required) {
  auto n = jr::optNumber(o, key);
  if (!n) {
    if (required) jr::typeError(key, "a number (required)");
    return QStringLiteral("0.0.0.0");
  }
  return u32ToDottedIpv4(static_cast<uint32_t>(*n));
}

bool validKey(const QString& k) { return !k.isEmpty() && k != QString(64, QLatin1Char('0')); }

QString formEncode(const QString& s) {
  QByteArray out;
  for (char c : s.toUtf8()) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '*' || c == '-' || c == '.' || c == '_')
      out += c;
    else if (c == ' ')
      out += '+';
    else
      out += '%' + QByteArray::number(u, 16).rightJustified(2, '0').toUpper();
  }
  return QString::fromLatin1(out);
}

}  // namespace

// ---- records

DeviceShareGrant DeviceShareGrant::fromJson(const json& j) {
  DeviceShareGrant g;
  g.addr = dottedNumber(j, "grantee_mesh_ipv4", false);
  g.capabilities = jr::numberOr(j, "capabilities", 0);
  g.granteeAccountId = jr::numberOr(j, "grantee_account_id", 0);
  g.granteeEmail = jr::textOr(j, "grantee_email");
  jr::acceptText(j, "origin");
  return g;
}

CrossMeshPeer CrossMeshPeer::fromJson(const json& j) {
  CrossMeshPeer p;
  p.mySourceIpv4 = dottedNumber(j, "my_source_ipv4", true);
  auto vid = jr::optNumber(j, "virtual_id");
  if (!vid) jr::typeError("virtual_id", "a number (required)");
  p.virtualId = static_cast<uint64_t>(*vid);
  p.wgPublicKey = jr::textOr(j, "wg_public_key");
  p.endpoints = endpointsFromCandidates(j);
  p.peerIpv4 = dottedNumber(j, "peer_ipv4", true);
  p.origin = jr::textOr(j, "origin");
  (void)jr::optNumber(j, "share_id");
  return p;
}

RemoteDevice RemoteDevice::fromJson(const json& j) {
  if (!j.is_object()) throw ReplyFormatError(QStringLiteral("a device is not an object"));
  RemoteDevice d;
  auto vid = jr::optInt(j, "virtual_id");
  if (!vid) jr::typeError("virtual_id", "an integer (required)");
  d.virtualId = static_cast<uint64_t>(*vid);
  d.wgPublicKey = jr::textOr(j, "wg_public_key");
  d.endpoints = endpointsFromCandidates(j);
  d.relayRole = jr::intOr(j, "relay_role", 0);
  d.deviceName = jr::textOr(j, "device_name");
  d.osInfo = jr::textOr(j, "os_info");
  d.sharedFromAccount = jr::optInt(j, "shared_from_account");
  d.sharedFromEmail = jr::textOr(j, "shared_from_email");
  d.sharedCapabilities = jr::numberOr(j, "shared_capabilities", 0);
  d.sharedOrigin = jr::textOr(j, "shared_origin");
  d.ipv4 = jr::textOr(j, "ipv4");
  d.lastSeenAgoSecs = jr::optNumber(j, "last_seen_ago_secs");
  d.aiHost = jr::isTrue(j, "ai_host");
  d.aiHostServing = jr::isTrue(j, "ai_host_serving");
  for (const json* p : jr::objects(j, "cross_mesh_peers")) d.crossMeshPeers.push_back(CrossMeshPeer::fromJson(*p));
  for (const json* s : jr::objects(j, "shares")) d.shares.push_back(DeviceShareGrant::fromJson(*s));
  return d;
}

QString RemoteDevice::overlayAddress() const {
  if (!ipv4.isEmpty() && ipv4 != QLatin1String("0.0.0.0")) return ipv4;
  return overlayAddressFor(virtualId);
}

QString RemoteDevice::dialAddress() const {
  // A device of another account answers only at its overlay IPv6 address.
  if (sharedFromAccount) return virtualId != 0 ? ulaForVid(virtualId) : QString();
  if (!ipv4.isEmpty() && ipv4 != QLatin1String("0.0.0.0")) return ipv4;
  return virtualId != 0 ? ulaForVid(virtualId) : QString();
}

bool RemoteDevice::hasWgKey() const { return validKey(wgPublicKey); }
bool RemoteDevice::canBeExitNode() const { return relayRole != 0 && hasWgKey() && !isMobileDevice(); }
bool RemoteDevice::reachViaRoom() const { return sharedFromAccount && sharedOrigin == QLatin1String("room"); }
bool RemoteDevice::isIOSDevice() const { return osInfo.toLower().startsWith(QLatin1String("ios")); }
bool RemoteDevice::isAndroidDevice() const { return osInfo.toLower().startsWith(QLatin1String("android")); }
bool RemoteDevice::isMobileDevice() const { return isIOSDevice() || isAndroidDevice(); }

RelayCandidate RelayCandidate::fromJson(const json& j) {
  RelayCandidate c;
  c.address = jr::textOr(j, "address");
  c.transportMode = jr::intOr(j, "transport_mode", 0);
  c.certFp = jr::textOr(j, "cert_fp");
  return c;
}

ordered_json RelayCandidate::toJson() const {
  ordered_json j = ordered_json::object();
  j["address"] = address.toStdString();
  j["transport_mode"] = transportMode;
  j["cert_fp"] = certFp.toStdString();
  return j;
}

RemoteHttpException::RemoteHttpException(int statusCode, const QString& body)
    : std::runtime_error(QStringLiteral("AI 호스트 오류 %1: %2").arg(statusCode).arg(body.trimmed()).toStdString()),
      status_(statusCode),
      body_(body.trimmed()) {}

QString RemoteHttpException::text() const { return QStringLiteral("AI 호스트 오류 %1: %2").arg(status_).arg(body_); }

// ---- pure helpers

QStringList endpointsFromCandidates(const json& owner) {
  QStringList out;
  for (const json* c : jr::objects(owner, "candidates")) {
    const json* addr = jr::find(*c, "addr");
    if (!addr || !addr->is_array()) jr::typeError("addr", "a list of integers");
    QStringList parts;
    for (const json& n : *addr) {
      if (!n.is_number_integer()) jr::typeError("addr", "a list of integers");
      parts << QString::number(n.get<int64_t>());
    }
    if (parts.size() != 4) continue;
    auto port = c->find("port");
    QString portText = port == c->end()    ? QStringLiteral("null")
                       : port->is_string() ? jr::qs(port->get<std::string>())
                                           : jr::qs(port->dump());
    out << parts.join(QLatin1Char('.')) + QLatin1Char(':') + portText;
  }
  return out;
}

ordered_json relayAllowlistFromDevices(const std::vector<RemoteDevice>& devices) {
  std::set<std::string> own;
  std::map<std::string, std::set<std::string>> grants;
  for (const RemoteDevice& d : devices) {
    if (d.sharedFromAccount || !validKey(d.wgPublicKey)) continue;
    const std::string key = d.wgPublicKey.toLower().toStdString();
    own.insert(key);
    for (const CrossMeshPeer& p : d.crossMeshPeers)
      if (p.origin == QLatin1String("share") && validKey(p.wgPublicKey))
        grants[key].insert(p.wgPublicKey.toLower().toStdString());
  }
  ordered_json j = ordered_json::object();
  j["own"] = ordered_json::array();
  for (const auto& k : own) j["own"].push_back(k);
  j["grants"] = ordered_json::array();
  for (const auto& [k, peers] : grants) {
    ordered_json g = ordered_json::object();
    g["device_key"] = k;
    g["peer_keys"] = ordered_json::array();
    for (const auto& p : peers) g["peer_keys"].push_back(p);
    j["grants"].push_back(std::move(g));
  }
  return j;
}

QString osVersionDisplay(const QString& version) {
  static const QRegularExpression build(QStringLiteral("Build (\\d+)"));
  const auto m = build.match(version);
  if (!m.hasMatch() || m.captured(1).toLongLong() < 22000) return version;
  QString out = version;
  return out.replace(QStringLiteral("Windows 10"), QStringLiteral("Windows 11"));
}

QString localOsInfo() { return QStringLiteral("Linux ") + osVersionDisplay(QSysInfo::prettyProductName()); }

QString urlForLog(const QUrl& url) {
  return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

// ---- transport

CoordinatorSettings CoordinatorSettings::fromEnvironment() {
  CoordinatorSettings s;
  s.baseUrl = qEnvironmentVariable("TORVANE_COORD_URL", QStringLiteral("https://mapper.torvane.net"));
  while (s.baseUrl.endsWith(QLatin1Char('/'))) s.baseUrl.chop(1);
  s.caFile = qEnvironmentVariable("TORVANE_COORD_CA");
  return s;
}

CoordinatorClient::CoordinatorClient(CoordinatorSettings settings, QObject* parent)
    : QObject(parent), s_(std::move(settings)) {
  // Qt keeps idle connections without a settable limit: drop them after idleMs without calls.
  idle_.setSingleShot(true);
  connect(&idle_, &QTimer::timeout, this, [this] {
    if (nam_ && inFlight_ == 0) nam_->clearConnectionCache();
  });
}

CoordinatorClient::~CoordinatorClient() {
  // Calls waiting for a slot end with no answer; those in flight are aborted and end so too.
  // Their replies die with the manager right here, and with them every signal still queued
  // for them; the calls wake from the event loop and find the client gone.
  for (const std::coroutine_handle<> h : std::exchange(slotWaiters_, {})) resumeFromLoop(h);
  idle_.stop();
  QNetworkAccessManager* old = nam_;
  nam_ = nullptr;
  if (!old) return;
  for (QNetworkReply* r : old->findChildren<QNetworkReply*>()) r->abort();
  delete old;
}

void CoordinatorClient::resumeFromLoop(std::coroutine_handle<> h) {
  // Not tied to this client: a waiter resumes even when the client is gone by then.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
}

QNetworkAccessManager* CoordinatorClient::http() {
  if (!nam_) {
    nam_ = new QNetworkAccessManager(this);
    nam_->setAutoDeleteReplies(false);
  }
  return nam_;
}

void CoordinatorClient::resetCoordinatorHttp() {
  QNetworkAccessManager* old = nam_;
  nam_ = nullptr;
  ++resets_;
  if (!old) return;
  // Its replies stay its children: none outlives the manager it reports to.
  for (QNetworkReply* r : old->findChildren<QNetworkReply*>()) r->abort();
  old->deleteLater();
}

QCoro::Task<std::optional<CoordinatorClient::Reply>> CoordinatorClient::request(QByteArray verb, QString pathAndQuery,
                                                                                std::optional<QByteArray> body,
                                                                                QByteArray contentType,
                                                                                QString* failure) {
  // The client may be destroyed while this waits: nothing of it is touched once it is gone.
  const QPointer<CoordinatorClient> self(this);
  auto gone = [failure]() -> std::optional<Reply> {
    if (failure) *failure = QStringLiteral("client closed");
    return std::nullopt;
  };
  // At most maxPerHost requests in flight (Qt's HTTP/1.1 pool would open up to six).
  // A waiter is resumed holding the slot its predecessor handed over.
  if (inFlight_ < s_.maxPerHost)
    acquireSlot();
  else
    co_await SlotWait{this};
  if (!self) co_return gone();
  struct Slot {
    QPointer<CoordinatorClient> c;
    ~Slot() {
      if (c) c->releaseSlot();
    }
  } slot{self};
  const int connectLimitMs = s_.connectLimitMs, replyLimitMs = s_.replyLimitMs;

  const QUrl url = QUrl::fromEncoded((s_.baseUrl + pathAndQuery).toUtf8(), QUrl::StrictMode);
  QNetworkRequest req(url);
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  if (!s_.caFile.isEmpty()) tls.addCaCertificates(s_.caFile);
  req.setSslConfiguration(tls);
  if (!contentType.isEmpty()) req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);

  QNetworkReply* raw = body ? http()->sendCustomRequest(req, verb, *body) : http()->sendCustomRequest(req, verb);
  // The reply belongs to its manager: a reset or the client going away aborts and deletes it
  // with the manager, so this frame only ever looks at it through the pointer.
  QPointer<QNetworkReply> reply(raw);
  struct Drop {
    QPointer<QNetworkReply>& r;
    ~Drop() {
      if (r) r->deleteLater();
    }
  } drop{reply};

  // Every wake-up comes through the latch, from the event loop: never inside an abort, and
  // still when the reply is deleted while this waits.
  bool headers = false, finished = false, connectExpired = false, replyExpired = false;
  QTimer latch, connectTimer;
  latch.setSingleShot(true);
  connectTimer.setSingleShot(true);
  latch.setTimerType(Qt::PreciseTimer);
  connectTimer.setTimerType(Qt::PreciseTimer);
  connect(raw, &QNetworkReply::metaDataChanged, &latch, [&] {
    headers = true;
    latch.start(0);
  });
  connect(raw, &QNetworkReply::finished, &latch, [&] {
    finished = true;
    latch.start(0);
  });
  connect(raw, &QObject::destroyed, &latch, [&] { latch.start(0); });
  connect(raw, &QNetworkReply::socketStartedConnecting, &connectTimer, [&] { connectTimer.start(connectLimitMs); });
  connect(raw, &QNetworkReply::encrypted, &connectTimer, [&] { connectTimer.stop(); });
  connect(raw, &QNetworkReply::requestSent, &connectTimer, [&] { connectTimer.stop(); });
  connect(&connectTimer, &QTimer::timeout, raw, [&] {
    connectExpired = true;
    if (reply) reply->abort();
  });
  latch.start(replyLimitMs);
  if (!raw->isFinished()) co_await qCoro(latch).waitForTimeout();
  if (reply && !headers && !finished) {
    replyExpired = true;
    reply->abort();
  }
  // The body afterwards has no time limit of its own: the latch waits until the reply
  // finishes or is deleted.
  while (reply && !reply->isFinished()) {
    if (!latch.isActive()) latch.start(std::numeric_limits<int>::max());
    co_await qCoro(latch).waitForTimeout();
  }
  connectTimer.stop();
  if (!self) co_return gone();

  auto fail = [&](const QString& why) -> std::optional<Reply> {
    if (failure) *failure = why;
    return std::nullopt;
  };
  if (!reply) co_return fail(QStringLiteral("request dropped"));
  if (connectExpired) co_return fail(QStringLiteral("connection timed out"));
  if (replyExpired) co_return fail(QStringLiteral("no reply within %1 s").arg(replyLimitMs / 1000));
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    // Qt's error texts may carry the address: name it without its query.
    QString why = reply->errorString();
    why.replace(url.toString(), urlForLog(url));
    co_return fail(why);
  }
  Reply r;
  r.status = status.toInt();
  r.body = reply->readAll();
  co_return r;
}

void CoordinatorClient::releaseSlot() {
  if (slotWaiters_.empty()) {
    --inFlight_;
    idle_.start(s_.idleMs);
    return;
  }
  const std::coroutine_handle<> next = slotWaiters_.front();
  slotWaiters_.pop_front();
  resumeFromLoop(next);
}

QCoro::Task<std::optional<CoordinatorClient::Reply>> CoordinatorClient::requestOrReset(
    QByteArray verb, QString pathAndQuery, std::optional<QByteArray> body, QByteArray contentType, QString* failure) {
  const QPointer<CoordinatorClient> self(this);
  auto r = co_await request(std::move(verb), std::move(pathAndQuery), std::move(body), std::move(contentType), failure);
  if (!r && self) resetCoordinatorHttp();
  co_return r;
}

// ---- device-side calls

QCoro::Task<std::optional<std::vector<RemoteDevice>>> CoordinatorClient::fetchDevices(int64_t accountId) {
  auto r = co_await requestOrReset("GET", QStringLiteral("/v1/devices?account_id=%1").arg(accountId), std::nullopt, {});
  if (!r) co_return std::nullopt;
  if (r->status != 200) {
    resetCoordinatorHttp();
    co_return std::nullopt;
  }
  try {
    const json j = parseObject(r->body);
    std::vector<RemoteDevice> out;
    const json* list = jr::find(j, "devices");
    if (list && !list->is_array()) jr::typeError("devices", "a list");
    if (list)
      for (const json& d : *list) out.push_back(RemoteDevice::fromJson(d));
    co_return out;
  } catch (const std::exception&) {
    resetCoordinatorHttp();
    co_return std::nullopt;
  }
}

QCoro::Task<bool> CoordinatorClient::updateDeviceMetadata(QString deviceName, QString osInfo, uint64_t virtualId) {
  ordered_json b = ordered_json::object();
  b["virtual_id"] = virtualId;
  b["device_name"] = deviceName.toStdString();
  b["os_info"] = osInfo.toStdString();
  auto r = co_await requestOrReset("PATCH", QStringLiteral("/v1/devices"), bodyBytes(b), kJsonUtf8);
  co_return r && r->status == 200;
}

QCoro::Task<bool> CoordinatorClient::reportPresence(bool servesAsAiHost, uint64_t virtualId) {
  ordered_json b = ordered_json::object();
  b["virtual_id"] = virtualId;
  if (servesAsAiHost) b["ai_host_serving"] = true;
  auto r = co_await requestOrReset("POST", QStringLiteral("/v1/presence"), bodyBytes(b), kJson);
  co_return r && r->status == 200;
}

QCoro::Task<std::vector<RelayCandidate>> CoordinatorClient::fetchRelayPool(int64_t accountId, uint64_t virtualId) {
  std::vector<RelayCandidate> out;
  auto r = co_await requestOrReset("GET",
                                   QStringLiteral("/v1/relay-pool?account_id=%1&self=%2").arg(accountId).arg(virtualId),
                                   std::nullopt, {});
  if (!r || r->status != 200) co_return out;
  try {
    const json j = parseObject(r->body);
    const json* list = jr::find(j, "relays");
    if (list && !list->is_array()) jr::typeError("relays", "a list");
    if (list)
      for (const json& e : *list) {
        if (!e.is_object()) continue;
        RelayCandidate c = RelayCandidate::fromJson(e);
        if (!c.address.isEmpty()) out.push_back(std::move(c));
      }
  } catch (const std::exception&) {
    resetCoordinatorHttp();
    out.clear();
  }
  co_return out;
}

QCoro::Task<bool> CoordinatorClient::reportRelayServing(int64_t accountId, QString certFp, int64_t counter,
                                                        int64_t externalPort, QString identityPublicKey,
                                                        QString signature, uint64_t virtualId) {
  ordered_json b = ordered_json::object();
  b["account_id"] = accountId;
  b["virtual_id"] = virtualId;
  b["cert_fp"] = certFp.toStdString();
  b["external_port"] = externalPort;
  b["identity_public_key"] = identityPublicKey.toStdString();
  b["counter"] = counter;
  b["signature"] = signature.toStdString();
  auto r = co_await requestOrReset("POST", QStringLiteral("/v1/relay-serving"), bodyBytes(b), kJson);
  co_return r && r->status == 200;
}

QCoro::Task<OidcConfig> CoordinatorClient::fetchOidcConfig() {
  // Fetched by its own TLS client (curl, TLS 1.2 or later), apart from the shared one.
  OidcConfig cfg;
  QString last;
  const QPointer<CoordinatorClient> self(this);
  const QString url = s_.baseUrl + QStringLiteral("/v1/auth/oidc/providers");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      QTimer wait;
      wait.setSingleShot(true);
      wait.start(s_.providerRetryWaitsMs[std::min<size_t>(attempt - 1, s_.providerRetryWaitsMs.size() - 1)]);
      co_await qCoro(wait).waitForTimeout();
      if (!self) break;
    }
    QProcess p;
    QStringList args = {QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("--proto"),
                        QStringLiteral("=https"), QStringLiteral("--tlsv1.2")};
    if (!s_.caFile.isEmpty()) args << QStringLiteral("--cacert") << s_.caFile;
    args << QStringLiteral("--") << url;
    p.start(QStringLiteral("curl"), args);
    const bool done = co_await qCoro(p).waitForFinished(milliseconds(s_.providerTryLimitMs));
    if (!done) {
      p.kill();
      co_await qCoro(p).waitForFinished(milliseconds(2000));
      last = QStringLiteral("OIDC providers request timed out");
    } else if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0) {
      const QByteArray out = p.readAllStandardOutput();
      if (out.trimmed().isEmpty()) {
        last = QStringLiteral("empty OIDC providers response");
      } else {
        try {
          const json j = parseObject(out);
          OidcConfig ok;
          for (const QString& name : jr::texts(j, "providers"))
            if (!ok.providers.contains(name)) ok.providers << name;
          ok.loginBase = jr::textOr(j, "login_base");
          co_return ok;
        } catch (const AppError& e) {
          last = e.message();
        }
      }
    } else {
      last = QString::fromUtf8(p.readAllStandardError()).trimmed();
      if (last.isEmpty()) last = QStringLiteral("curl exit %1").arg(p.exitCode());
    }
    if (!self) break;
    resetCoordinatorHttp();
  }
  cfg.error = last;
  co_return cfg;
}

// ---- room membership and the account's AI host

QCoro::Task<std::optional<json>> CoordinatorClient::postRoomInvite(ordered_json body) {
  auto r = co_await requestOrReset("POST", QStringLiteral("/v1/membership"), bodyBytes(body), kJson);
  if (!r || r->status != 200) co_return std::nullopt;
  try {
    co_return parseObject(r->body);
  } catch (const std::exception&) {
    resetCoordinatorHttp();
    co_return std::nullopt;
  }
}

namespace {

ordered_json membership(const char* kind) {
  ordered_json b = ordered_json::object();
  b["kind"] = kind;
  return b;
}

std::optional<RoomRedeem> toRoomRedeem(const std::optional<json>& j) {
  if (!j || !jr::isTrue(*j, "ok")) return std::nullopt;
  RoomRedeem r;
  r.sharedVirtualId = jr::numberOr(*j, "shared_virtual_id", 0);
  r.roomId = jr::textOr(*j, "room_id");
  r.ownerAccount = jr::numberOr(*j, "owner_account", 0);
  (void)jr::optNumber(*j, "capabilities");
  return r;
}

}  // namespace

QCoro::Task<std::optional<QString>> CoordinatorClient::issueRoomInviteToken(int64_t capabilities,
                                                                            int64_t sharedVirtualId,
                                                                            int64_t ownerAccountId, QString roomId) {
  ordered_json b = membership("room_invite_create");
  b["shared_virtual_id"] = sharedVirtualId;
  b["owner_account_id"] = ownerAccountId;
  b["room_id"] = roomId.toStdString();
  b["single_use"] = true;
  b["expires_at"] = 0;
  if (capabilities != 0) b["capabilities"] = capabilities;
  auto j = co_await postRoomInvite(std::move(b));
  try {
    if (j && jr::isTrue(*j, "ok")) co_return jr::optText(*j, "token");
  } catch (const std::exception&) {
    resetCoordinatorHttp();
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<RoomInviteCode>> CoordinatorClient::issueRoomInviteCode(int64_t sharedVirtualId,
                                                                                  int64_t ownerAccountId,
                                                                                  QString roomId) {
  ordered_json b = membership("room_invite_create");
  b["shared_virtual_id"] = sharedVirtualId;
  b["owner_account_id"] = ownerAccountId;
  b["room_id"] = roomId.toStdString();
  b["code_invite"] = true;
  auto j = co_await postRoomInvite(std::move(b));
  try {
    if (!j || !jr::isTrue(*j, "ok")) co_return std::nullopt;
    auto code = jr::optText(*j, "code");
    if (!code || code->isEmpty()) co_return std::nullopt;
    co_return RoomInviteCode{*code, jr::numberOr(*j, "expires_at", 0)};
  } catch (const std::exception&) {
    resetCoordinatorHttp();
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<RoomRedeem>> CoordinatorClient::redeemRoomInvite(ordered_json body) {
  auto j = co_await postRoomInvite(std::move(body));
  try {
    co_return toRoomRedeem(j);
  } catch (const std::exception&) {
    resetCoordinatorHttp();
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<RoomRedeem>> CoordinatorClient::redeemRoomInviteToken(int64_t granteeAccountId,
                                                                                QString token) {
  ordered_json b = membership("room_invite_redeem");
  b["token"] = token.toStdString();
  b["grantee_account_id"] = granteeAccountId;
  co_return co_await redeemRoomInvite(std::move(b));
}

QCoro::Task<std::optional<RoomRedeem>> CoordinatorClient::redeemRoomInviteCode(QString code, int64_t granteeAccountId) {
  ordered_json b = membership("room_invite_redeem_code");
  b["code"] = code.toStdString();
  b["grantee_account_id"] = granteeAccountId;
  co_return co_await redeemRoomInvite(std::move(b));
}

QCoro::Task<bool> CoordinatorClient::revokeRoomInviteCode(QString code, int64_t ownerAccountId) {
  ordered_json b = membership("room_invite_revoke");
  b["code"] = code.toStdString();
  b["owner_account_id"] = ownerAccountId;
  auto j = co_await postRoomInvite(std::move(b));
  co_return j&& jr::isTrue(*j, "ok");
}

QCoro::Task<std::optional<bool>> CoordinatorClient::revokeRoomInviteCodeAnswer(QString code, int64_t ownerAccountId) {
  ordered_json b = membership("room_invite_revoke");
  b["code"] = code.toStdString();
  b["owner_account_id"] = ownerAccountId;
  auto j = co_await postRoomInvite(std::move(b));
  if (!j) co_return std::nullopt;
  co_return jr::isTrue(*j, "ok");
}

QCoro::Task<bool> CoordinatorClient::releaseRoomInviteGrant(int64_t granteeAccountId, int64_t sharedVirtualId,
                                                            QString roomId) {
  ordered_json b = membership("room_invite_release");
  b["shared_virtual_id"] = sharedVirtualId;
  b["grantee_account_id"] = granteeAccountId;
  if (!roomId.isEmpty()) b["room_id"] = roomId.toStdString();
  auto j = co_await postRoomInvite(std::move(b));
  co_return j&& jr::isTrue(*j, "ok");
}

QCoro::Task<std::optional<std::vector<JoinedRoom>>> CoordinatorClient::fetchJoinedRooms(int64_t granteeAccountId) {
  if (granteeAccountId == 0) co_return std::nullopt;
  ordered_json b = membership("room_invite_joined");
  b["grantee_account_id"] = granteeAccountId;
  auto j = co_await postRoomInvite(std::move(b));
  try {
    if (!j || !jr::isTrue(*j, "ok")) co_return std::nullopt;
    auto it = j->find("rooms");
    if (it == j->end() || !it->is_array()) co_return std::nullopt;
    std::vector<JoinedRoom> out;
    for (const json& e : *it) {
      if (!e.is_object()) continue;
      JoinedRoom r{jr::textOr(e, "room_id"), jr::numberOr(e, "shared_virtual_id", 0),
                   jr::numberOr(e, "owner_account", 0)};
      if (r.roomId.isEmpty() || r.sharedVirtualId == 0) continue;
      out.push_back(std::move(r));
    }
    co_return out;
  } catch (const std::exception&) {
    resetCoordinatorHttp();
    co_return std::nullopt;
  }
}

std::optional<QString> CoordinatorClient::roomPresenceQuery(int64_t accountId, const QString& roomId,
                                                            const std::vector<uint64_t>& virtualIds) {
  const QString room = roomId.trimmed();
  if (room.isEmpty() || virtualIds.empty()) return std::nullopt;
  std::vector<uint64_t> ids;
  for (uint64_t v : virtualIds) {
    if (v == 0 || std::find(ids.begin(), ids.end(), v) != ids.end()) continue;
    ids.push_back(v);
    if (ids.size() == 64) break;
  }
  if (ids.empty()) return std::nullopt;
  QStringList parts;
  for (uint64_t v : ids) parts << QString::number(v);
  return QStringLiteral("room_id=") + formEncode(room) + QStringLiteral("&account_id=") + QString::number(accountId) +
         QStringLiteral("&virtual_id=") + parts.join(QLatin1Char(','));
}

QCoro::Task<std::map<uint64_t, QString>> CoordinatorClient::fetchRoomPresence(int64_t accountId, QString roomId,
                                                                              std::vector<uint64_t> virtualIds) {
  std::map<uint64_t, QString> out;
  auto query = roomPresenceQuery(accountId, roomId, virtualIds);
  if (!query) co_return out;
  auto r = co_await requestOrReset("GET", QStringLiteral("/v1/presence?") + *query, std::nullopt, {});
  if (!r || r->status != 200) co_return out;
  try {
    const json j = parseObject(r->body);
    const json* list = jr::find(j, "devices");
    if (list && !list->is_array()) jr::typeError("devices", "a list");
    if (list)
      for (const json& e : *list) {
        if (!e.is_object()) continue;
        const int64_t vid = jr::numberOr(e, "virtual_id", 0);
        const QString state = jr::textOr(e, "state");
        if (vid != 0 && !state.isEmpty()) out[static_cast<uint64_t>(vid)] = state;
      }
  } catch (const std::exception&) {
    resetCoordinatorHttp();
    out.clear();
  }
  co_return out;
}

QCoro::Task<std::optional<int64_t>> CoordinatorClient::fetchAccountAiHost(int64_t accountId) {
  auto r = co_await requestOrReset("GET", QStringLiteral("/v1/account/ai-host?account_id=%1").arg(accountId),
                                   std::nullopt, {});
  if (!r || r->status != 200) co_return std::nullopt;
  try {
    const json j = parseObject(r->body);
    if (!jr::isTrue(j, "ok")) co_return std::nullopt;
    co_return jr::numberOr(j, "ai_host_vid", 0);
  } catch (const std::exception&) {
    resetCoordinatorHttp();
    co_return std::nullopt;
  }
}

QCoro::Task<bool> CoordinatorClient::setAccountAiHost(int64_t accountId, int64_t aiHostVid,
                                                      std::function<void(QString)> log) {
  ordered_json b = ordered_json::object();
  b["account_id"] = accountId;
  b["ai_host_vid"] = aiHostVid;
  QString failure;
  const QPointer<CoordinatorClient> self(this);
  auto r = co_await request("PUT", QStringLiteral("/v1/account/ai-host"), bodyBytes(b), kJson, &failure);
  bool ok = false;
  if (r && r->status == 200) {
    try {
      const json j = parseObject(r->body);
      ok = jr::isTrue(j, "ok");
    } catch (const AppError& e) {
      r.reset();
      failure = e.message();
    }
  }
  if (!r) {
    if (self) resetCoordinatorHttp();
    if (log) log(QStringLiteral("ai-host PUT threw: ") + failure);
    co_return false;
  }
  if (log)
    log(QStringLiteral("ai-host PUT -> %1 account=%2 vid=%3 ok=%4")
            .arg(r->status)
            .arg(accountId)
            .arg(aiHostVid)
            .arg(ok ? QStringLiteral("true") : QStringLiteral("false")));
  co_return ok;
}

}  // namespace torvane::app
