/*
 * Holds the device's registration, tunnel, exit-sharing and share state, and moves it with
 * coroutines that talk to the local service, the native library and the coordinator. A
 * registration, fresh or read back from disk, leads to ensureTunnelStarted(), then the metadata
 * report and the peer sync; disconnect() goes the other way through retryDisconnect() until the
 * service confirms. State can change during a co_await, so several methods look again at
 * userDisconnected_, virtualId_ or registration_ once it returns. Signals go out after the fields
 * are set, and the status labels are computed from those fields on demand.
 */
#include "app/core/app_state.h"
#include "app/core/overlay_address.h"
#include "app/core/parked_shares.h"

#include <QCoreApplication>
#include <QCoroProcess>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QSet>
#include <QSysInfo>
#include <algorithm>

#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/detached.h"
#include "app/core/ffi/native_texts.h"
#include "app/core/i18n.h"
#include "app/core/identity_vault.h"
#include "app/core/locale_controller.h"
#include "app/core/json_read.h"
#include "app/core/platform/service_instance.h"
#include "app/core/session.h"
#include "app/core/support_dir.h"

namespace torvane::app {

using json = nlohmann::json;

namespace {

QCoro::Task<void> sleepMs(int ms) {
  QTimer t;
  t.setSingleShot(true);
  t.start(ms);
  co_await qCoro(t).waitForTimeout();
}

// Parsing runs with exceptions off, so broken text comes back as a discarded value; that and valid
// JSON of another kind, such as "[]", both end in ReplyFormatError.
json parseObject(const QString& text) {
  json j = json::parse(text.toStdString(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw ReplyFormatError(QStringLiteral("native reply is not a JSON object"));
  return j;
}

QCoro::Task<void> defaultInstaller() {
  QProcess p;
  p.setProgram(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("torvane_service")));
  p.setArguments({QStringLiteral("--install")});
  const bool started = co_await qCoro(p).start();
  if (!started) throw AppError(QStringLiteral("cannot start the service installer: ") + p.errorString());
  // -1 waits without a time limit. The exit code is not read here: installService() learns the
  // outcome by polling for a running service.
  co_await qCoro(p).waitForFinished(-1);
}

}  // namespace

// The enumerator's value indexes the array, so the names must keep the order of the enum and grow
// with it. Value 2 gives "RegistrationState.registered".
QString stateText(RegistrationState s) {
  static const char* names[] = {"idle", "registering", "registered", "error"};
  return QStringLiteral("RegistrationState.") + QLatin1String(names[static_cast<int>(s)]);
}

QString stateText(TunnelState s) {
  static const char* names[] = {"notStarted", "starting", "active", "error", "serviceNotRunning"};
  return QStringLiteral("TunnelState.") + QLatin1String(names[static_cast<int>(s)]);
}

// An unset id becomes an invalid QVariant rather than 0, so a reader can tell "none" from a
// number.
QVariant AppState::virtualIdValue() const {
  return virtualId_ ? QVariant::fromValue(static_cast<qulonglong>(*virtualId_)) : QVariant();
}
QVariant AppState::accountIdValue() const {
  return accountId_ ? QVariant::fromValue(static_cast<qlonglong>(*accountId_)) : QVariant();
}
QVariant AppState::vpnConsumeVidValue() const {
  return vpnConsumeVid_ ? QVariant::fromValue(static_cast<qulonglong>(*vpnConsumeVid_)) : QVariant();
}

// statusLabel() is built from the registration and the tunnel state, so a change of either must
// announce the label as well.
void AppState::notifyRegistration() {
  emit registrationChanged();
  emit statusLabelChanged();
}

void AppState::notifyTunnel() {
  emit tunnelChanged();
  emit statusLabelChanged();
}

// The caller passes the error it saw before its change, and nothing is emitted if the text is the
// same. The status label shows error_ only in the error state, hence the second condition.
void AppState::notifyErrorIf(const std::optional<QString>& before) {
  if (before == error_) return;
  emit errorChanged();
  if (registration_ == RegistrationState::error) emit statusLabelChanged();
}

void AppState::setAccountId(std::optional<int64_t> value) {
  if (accountId_ == value) return;
  accountId_ = value;
  emit accountChanged();
}

// Shares accountChanged with the account id, the email and the signed-in flag, so one slot covers
// them all.
void AppState::setOwnerRef(std::optional<int64_t> value) {
  if (ownerRef_ == value) return;
  ownerRef_ = value;
  emit accountChanged();
}

void AppState::setEmail(std::optional<QString> value) {
  if (email_ == value) return;
  email_ = std::move(value);
  emit accountChanged();
}

void AppState::setLoginProgress(std::optional<QString> value) {
  if (loginProgress_ == value) return;
  loginProgress_ = std::move(value);
  emit loginProgressChanged();
}

void AppState::setError(std::optional<QString> value) {
  const auto before = error_;
  error_ = std::move(value);
  notifyErrorIf(before);
}

AppState::AppState(const ServiceClient& service, CoordinatorClient& coord, AppStateEnv env, QObject* parent)
    : QObject(parent), env_(std::move(env)), failures_([this](QString line) { log(line); }) {
  // The two constructor arguments replace whatever env carried in these fields. Only their
  // addresses are kept, so both clients must outlive this object.
  env_.service = &service;
  env_.coord = &coord;
  if (!env_.supportDir) env_.supportDir = [] { return ::torvane::app::supportDir(); };
  if (env_.nativeLibraryPath.isEmpty()) env_.nativeLibraryPath = QuenletBindings::defaultLibraryPath();
  if (!env_.runServiceInstaller) env_.runServiceInstaller = &defaultInstaller;
  if (env_.tempDir.isEmpty()) env_.tempDir = QDir::tempPath();
  if (!env_.log) env_.log = [](QString line) { AppLog::write(std::move(line)); };
  if (!env_.serviceInstance) {
    // The port is copied into the callback, so the lambda holds no reference to the client.
    const uint16_t port = env_.service->endpoint().port;
    env_.serviceInstance = [port] { return ipcListenerInstance(port); };
  }
  hostName_ = QSysInfo::machineHostName();
  // Texts follow the language.
  QObject::connect(&LocaleController::instance(), &LocaleController::localeChanged, this, [this] {
    // The translated labels are not stored, so a language change only has to announce them for
    // readers to fetch them again.
    emit statusLabelChanged();
    emit tunnelChanged();
  });
}

AppState::~AppState() = default;

void AppState::log(const QString& line) const { env_.log(line); }

std::optional<QString> AppState::support() const { return env_.supportDir(); }

// Throws without a support folder, so callers must be ready for AppError; identityKeyPath()
// instead falls back to the bare file name.
QString AppState::supportFile(const QString& name) const {
  auto dir = support();
  if (!dir) throw AppError(QStringLiteral("no support folder"));
  return QDir(*dir).filePath(name);
}

void AppState::detach(QCoro::Task<void> t, const QString& caller) {
  // Counted up before counted() is called, because a QCoro task runs at once and may already have
  // ended, and counted down, by the time the call returns.
  ++detached_;
  torvane::app::detach(counted(std::move(t)), caller, env_.log);
}

QCoro::Task<void> AppState::counted(QCoro::Task<void> t) {
  // The count goes down in a destructor so that a task which throws is counted out like one that
  // returns.
  struct Ended {
    int& running;
    ~Ended() { --running; }
  } ended{detached_};
  co_await std::move(t);
}

QuenletIsolate& AppState::nativeWorker() {
  // Made on first use and then kept, so the registration calls share one worker.
  if (!nativeWorker_) nativeWorker_ = std::make_unique<QuenletIsolate>(env_.nativeLibraryPath, env_.nativeLimits);
  return *nativeWorker_;
}

// The service never loads a driver here: the adapter is the kernel's TUN device.
QString AppState::driverPath() const { return {}; }

QString AppState::identityKeyPath() const {
  auto dir = support();
  return dir ? QDir(*dir).filePath(QString::fromLatin1(kIdentityKeyFile)) : QString::fromLatin1(kIdentityKeyFile);
}

// Called after a socket failure or a changed listener instance. It drops what is remembered about
// the service, since a new process may not hold what the old one was told.
void AppState::serviceMayHaveRestarted() {
  guestCapsSignature_.reset();
  if (env_.forgetFolderAcl) env_.forgetFolderAcl();
}

void AppState::checkServiceInstance() {
  const QString now = env_.serviceInstance();
  // An empty answer says nothing about the service, so the last known instance stays; seeing that
  // same instance again later does not count as a restart.
  if (now.isEmpty() || now == serviceInstance_) return;
  serviceInstance_ = now;
  serviceMayHaveRestarted();
}

// ---- registration ----

QString AppState::buildRegisterRequest(const std::optional<WgInfo>& info,
                                       std::optional<uint64_t> updateVirtualId) const {
  // Builds both kinds of request: registerDevice() passes no updateVirtualId, while
  // confirmRegistration() passes the saved id. Unset account and owner ids go out as 0, and
  // without info the address fields keep their defaults.
  RegisterDeviceArgs a;
  a.identityKeyPath = identityKeyPath();
  a.accountId = accountId_.value_or(0);
  a.ownerRef = ownerRef_.value_or(0);
  if (info) {
    a.candidates = info->candidates;
    a.reachabilityGrade = info->reachabilityGrade;
    a.wgPublicKeyHex = info->wgPublicKey;
  }
  a.relayRole = shareAsExitNode_;
  a.updateVirtualId = updateVirtualId;
  return registerDeviceRequest(a);
}

QString AppState::candidateRecordsText(const std::optional<WgInfo>& info) const {
  // The records are taken from a real request, so the signature compares them in the form in which
  // they are sent. The request must keep its "candidates" key, because a const operator[] cannot
  // add a missing one.
  const json j = parseObject(buildRegisterRequest(info, std::nullopt));
  return QString::fromStdString(j["candidates"].dump());
}

QString AppState::registrationSignature(const WgInfo& info) const {
  // With no candidates, grade 2 and sharing on, this gives "[]|grade=2|relay_role=1". Whatever
  // should count as a changed registration has to be part of this text.
  return candidateRecordsText(info) + QStringLiteral("|grade=") + QString::number(info.reachabilityGrade) +
         QStringLiteral("|relay_role=") + (shareAsExitNode_ ? QLatin1Char('1') : QLatin1Char('0'));
}

void AppState::writeRegistrationFile() const {
  // An ordered object keeps the insertion order, for example {"virtual_id":7,"account_id":42}.
  // restoreIfRegistered() and cachedAccountId() read these keys back and need integers.
  ordered_json j = ordered_json::object();
  j["virtual_id"] = virtualId_.value_or(0);
  j["account_id"] = accountId_.value_or(0);
  const std::string text = j.dump();
  // QSaveFile writes to a temporary file and replaces the real one on commit(), so a failure at
  // any step leaves the previous registration file as it was.
  QSaveFile f(supportFile(QString::fromLatin1(kRegistrationFile)));
  if (!f.open(QIODevice::WriteOnly) || f.write(text.data(), static_cast<qint64>(text.size())) < 0 || !f.commit())
    throw AppError(QStringLiteral("cannot write ") + QString::fromLatin1(kRegistrationFile) + QStringLiteral(": ") +
                   f.errorString());
}

// Does not throw for a refused or failed registration: the outcome is left in registration_ and
// error_, which callers such as registerAgain() read afterwards. On success it also starts the
// tunnel and the sync, so callers must not do that again.
QCoro::Task<void> AppState::registerDevice() {
  const auto accountBefore = accountId_;
  auto errorBefore = error_;
  registration_ = RegistrationState::registering;
  error_.reset();
  notifyRegistration();
  notifyErrorIf(errorBefore);
  // The clearing has been announced, so the second notifyErrorIf() must compare with the cleared
  // value; otherwise the same error coming back would go unannounced.
  errorBefore = error_;
  bool registered = false;
  try {
    co_await ensureServiceUpToDate();
    std::optional<WgInfo> info = co_await fetchWgInfo();
    const QString replyText = co_await nativeWorker().registerDevice(buildRegisterRequest(info, std::nullopt));
    const json raw = parseObject(replyText);
    const bool ok = jr::isTrue(raw, "ok");
    const QString status = jr::textOr(raw, "status");
    const json* vid = jr::find(raw, "virtual_id");
    // An id of 0 counts as none, so a reply with "ok" true and "virtual_id" 0 takes the error
    // branch.
    const bool hasVid = vid && vid->is_number_integer() && vid->get<int64_t>() != 0;
    if (ok && status != QLatin1String("rejected") && hasVid) {
      const RegisterDeviceReply r = readRegisterDeviceReply(replyText);
      const json* acct = jr::find(raw, "account_id");
      // Checked before any field changes, so a reply without a usable account id leaves the old
      // ids in place and ends in the catch below.
      if (!acct || !acct->is_number_integer()) jr::typeError("account_id", "an integer");
      registration_ = RegistrationState::registered;
      deviceRefused_ = false;
      virtualId_ = r.virtualId;
      accountId_ = acct->get<int64_t>();
      // Without info the request carried no addresses, so there is no signature to record for it.
      if (info) {
        registrationSignature_ = registrationSignature(*info);
        registrationSignatureValid_ = true;
      }
      // A failed write throws into the catch below, and the state ends as error instead of
      // registered.
      writeRegistrationFile();
      registered = true;
    } else {
      registration_ = RegistrationState::error;
      auto e = jr::optText(raw, "error");
      // The server's own text wins; the fixed texts serve only a reply that gives none.
      error_ = e                                     ? *e
               : status == QLatin1String("rejected") ? QStringLiteral("mapper rejected this enrollment")
                                                     : QStringLiteral("unknown error");
    }
  } catch (const std::exception& e) {
    registration_ = RegistrationState::error;
    error_ = errorText(e);
  }
  notifyRegistration();
  notifyErrorIf(errorBefore);
  // Compared with the value from the start, so registering again under the same account stays
  // silent.
  if (accountId_ != accountBefore) emit accountChanged();
  if (!registered) co_return;
  // Runs after the notifications, so the registered state is visible while the tunnel is still
  // starting.
  co_await ensureTunnelStarted();
  reportDeviceMetadata();
  startPeerSync();
}

// Runs detached: callers do not wait for the coordinator, and a failure here does not hold up the
// peer sync.
void AppState::reportDeviceMetadata() {
  if (!virtualId_) return;
  detach(
      [](CoordinatorClient& c, QString name, uint64_t vid) -> QCoro::Task<void> {
        // The lambda captures nothing and takes its values as parameters, because a coroutine
        // copies parameters into its frame, while captures would die with the temporary lambda.
        co_await c.updateDeviceMetadata(std::move(name), localOsInfo(), vid);
      }(coord(), hostName_, *virtualId_),
      QStringLiteral("reportDeviceMetadata"));
}

// ---- service ----

QCoro::Task<void> AppState::ensureServiceUpToDate() {
  bool mismatch = false;
  try {
    const TunnelStatus st = co_await svc().getStatus();
    // Any difference counts, older or newer. A failed status call gives no version to compare, so
    // it is noted and nothing is installed from here.
    mismatch = st.serviceVersion != kServiceVersion;
  } catch (...) {
    stepFailed(QStringLiteral("service version check"));
    co_return;
  }
  if (mismatch) co_await installService();
}

// Returns whether the service is running at the end. The installer is started at most once until
// retryTunnel() clears serviceInstallTried_; later calls only report the present state.
QCoro::Task<bool> AppState::installService() {
  if (serviceInstallTried_) {
    const bool running = co_await svc().isServiceRunning();
    co_return running;
  }
  // Set before the first wait, so that a second caller arriving during the install does not start
  // another installer.
  serviceInstallTried_ = true;
  try {
    co_await env_.runServiceInstaller();
    // Each round sleeps before it asks. With 10 polls of 500 ms the wait lasts about 5 seconds,
    // plus the time the checks themselves take.
    for (int i = 0; i < env_.installPolls; ++i) {
      co_await sleepMs(env_.installPollMs);
      const bool running = co_await svc().isServiceRunning();
      if (running) co_return true;
    }
  } catch (...) {
    stepFailed(QStringLiteral("service install"));
  }
  co_return false;
}

// If the new start meets a socket failure again, ensureTunnelStarted() comes back here, and
// serviceInstallTried_ keeps that round from running the installer a second time.
QCoro::Task<void> AppState::installServiceAndRetry() {
  const bool installed = co_await installService();
  if (installed) co_await ensureTunnelStarted();
}

// Returns nothing instead of throwing. Only a socket failure leads to an install and one more try;
// other failures come from a service that was reached, and installing would not answer them.
QCoro::Task<std::optional<WgInfo>> AppState::fetchWgInfo() {
  bool socket = false;
  try {
    WgInfo w = co_await svc().getWgInfo();
    co_return w;
  } catch (const IpcSocketError&) {
    // C++ allows no co_await inside a catch block, so the handler only sets a flag and the install
    // runs after it.
    socket = true;
  } catch (...) {
    stepFailed(QStringLiteral("tunnel: wg info"));
  }
  if (!socket) co_return std::nullopt;
  serviceMayHaveRestarted();
  tunnelState_ = TunnelState::serviceNotRunning;
  notifyTunnel();
  const bool installed = co_await installService();
  if (!installed) co_return std::nullopt;
  try {
    WgInfo w = co_await svc().getWgInfo();
    co_return w;
  } catch (...) {
    stepFailed(QStringLiteral("tunnel: wg info after the install"));
  }
  co_return std::nullopt;
}

QCoro::Task<void> AppState::ensureTunnelStarted() {
  if (!virtualId_) co_return;
  // Remembered so that a disconnect made during the start can be told from one that was already in
  // force before it.
  const bool disconnectedBefore = userDisconnected_;
  tunnelState_ = TunnelState::starting;
  tunnelError_.reset();
  // connect() may have set the time already; keeping it makes the shown duration run from the
  // user's request, also across an install and retry.
  if (!connectStartedAt_) connectStartedAt_ = QDateTime::currentDateTime();
  notifyTunnel();
  QElapsedTimer timer;
  timer.start();
  TunnelStartResult r;
  bool socket = false;
  std::optional<QString> failure;
  try {
    r = co_await svc().startTunnel(*virtualId_, driverPath(), myOverlayIp_);
  } catch (const IpcSocketError& e) {
    socket = true;
    failure = errorText(e);
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  // The failure is tested first, because after an exception r still holds its default values and
  // says nothing about the start.
  const QString outcome = failure ? QStringLiteral("failed: ") + *failure
                          : r.ok  ? QStringLiteral("ok ") + r.address.value_or(QString())
                                  : QStringLiteral("failed: ") + r.error.value_or(QStringLiteral("null"));
  log(QStringLiteral("tunnel: start_tunnel ") + outcome + QStringLiteral(" in ") + QString::number(timer.elapsed()) +
      QStringLiteral("ms"));
  if (userDisconnected_ && !disconnectedBefore) {
    // The user disconnected while this start was under way (a sync tick's restart): what it
    // started is stopped again.
    log(QStringLiteral("tunnel: the start ended after a disconnect; stopping the tunnel again"));
    // No state is set for this start: retryDisconnect() stops the tunnel and announces the result.
    connectStartedAt_.reset();
    detach(retryDisconnect(), QStringLiteral("ensureTunnelStarted"));
    co_return;
  }
  if (socket) {
    // connectStartedAt_ is kept in this branch, unlike in the others, because the install and its
    // retry continue the same attempt.
    serviceMayHaveRestarted();
    tunnelState_ = TunnelState::serviceNotRunning;
    detach(installServiceAndRetry(), QStringLiteral("installServiceAndRetry"));
  } else if (failure) {
    tunnelState_ = TunnelState::error;
    tunnelError_ = failure;
    connectStartedAt_.reset();
  } else if (r.ok) {
    tunnelState_ = TunnelState::active;
    tunnelAddress_ = r.address;
    connectStartedAt_.reset();
    // A started tunnel routes for nobody until it is told again.
    if (shareAsExitNode_) detach(restoreExitGateway(), QStringLiteral("ensureTunnelStarted"));
  } else {
    // The service answered but refused the start, so its own text is shown, and no install is
    // tried.
    tunnelState_ = TunnelState::error;
    tunnelError_ = r.error.value_or(QStringLiteral("unknown error"));
    connectStartedAt_.reset();
  }
  notifyTunnel();
}

// Reads the saved registration back. A missing, unreadable or malformed file simply leaves the
// state as it was, and both ids must be integers before either is taken over.
QCoro::Task<void> AppState::restoreIfRegistered() {
  try {
    const QString path = supportFile(QString::fromLatin1(kRegistrationFile));
    if (!QFile::exists(path)) co_return;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) co_return;
    const QByteArray bytes = f.readAll();
    const json j = json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) co_return;
    if (!j.contains("virtual_id") || !j["virtual_id"].is_number_integer() || !j.contains("account_id") ||
        !j["account_id"].is_number_integer())
      co_return;
    virtualId_ = j["virtual_id"].get<uint64_t>();
    accountId_ = j["account_id"].get<int64_t>();
    // Taken as registered on the strength of the file alone; the server is asked later, in
    // confirmRegistration().
    registration_ = RegistrationState::registered;
    notifyRegistration();
    emit accountChanged();
    // support() may be dereferenced here because supportFile() above would have thrown without a
    // folder. Without a session the ids stay set, but the tunnel is not started.
    auto s = session::loadSession(*support());
    if (!s) co_return;
    setOwnerRef(s->userId);
    setEmail(s->email);
  } catch (...) {
    stepFailed(QStringLiteral("restoring the registration"));
    co_return;
  }
  // Detached, so the app's start does not wait for the server, a possible service install or the
  // tunnel.
  detach(refreshRegistrationAndStart(), QStringLiteral("refreshRegistrationAndStart"));
}

// The service comes first, since an install replaces the process that the later steps talk to, and
// the registration is confirmed before a tunnel is started with its id.
QCoro::Task<void> AppState::refreshRegistrationAndStart() {
  if (!virtualId_) co_return;
  co_await ensureServiceUpToDate();
  const bool standing = co_await confirmRegistration();
  if (!standing) co_return;
  co_await ensureTunnelStarted();
  reportDeviceMetadata();
  startPeerSync();
}

// True tells the caller to go on with the saved registration, also when the check itself failed,
// so being offline does not block the tunnel. False tells it to stop: either a newer registration
// has started its own tunnel, or the device was refused.
QCoro::Task<bool> AppState::confirmRegistration() {
  if (!virtualId_) co_return true;
  // Kept to notice a change of id during the two waits below; the reply would then be about a
  // device that is no longer the current one.
  const uint64_t vid = *virtualId_;
  QString reason;
  try {
    const WgInfo info = co_await svc().getWgInfo();
    const QString reply = co_await nativeWorker().registerDevice(buildRegisterRequest(info, vid));
    if (virtualId_ != vid) co_return false;  // a sign-in registered meanwhile
    const json r = json::parse(reply.toStdString(), nullptr, false);
    if (!r.is_object()) co_return true;
    if (jr::isTrue(r, "ok")) {
      // The server now holds exactly these addresses, so their signature becomes the one to
      // compare with.
      registrationSignature_ = registrationSignature(info);
      registrationSignatureValid_ = true;
      co_return true;
    }
    // No answer from the server (or none about this device): the saved registration stands.
    if (jr::textOr(r, "status") != QLatin1String("rejected")) co_return true;
    // Only an explicit "rejected" gets this far; any other failed status has already returned
    // true.
    reason = jr::textOr(r, "error");
  } catch (...) {
    stepFailed(QStringLiteral("registration check"));
    co_return true;
  }
  // Returns false even if this succeeds, because registerDevice() has then started the tunnel, the
  // report and the sync itself.
  co_await registerAgain(reason);
  co_return false;
}

QCoro::Task<void> AppState::registerAgain(QString reason) {
  // Nothing is awaited between this test and setting the flag, so two callers on the same thread
  // cannot both pass.
  if (registeringAgain_ || !virtualId_) co_return;
  registeringAgain_ = true;
  // The destructor clears the flag on each way out, including an exception; a flag left set would
  // block later attempts.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{registeringAgain_};
  log(QStringLiteral("registration: the coordination server refused device ") + QString::number(*virtualId_) +
      (reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + QLatin1Char(')')) +
      QStringLiteral("; registering it again with its key"));
  // Failure is not thrown but left in registration_, which is why the state is read next.
  co_await registerDevice();
  if (registration_ == RegistrationState::registered) {
    log(QStringLiteral("registration: registered again as device ") + QString::number(virtualId_.value_or(0)));
    co_return;
  }
  log(QStringLiteral("registration: refused again (") + error_.value_or(QString()) +
      QStringLiteral("); the tunnel is stopped"));
  deviceRefused_ = true;
  stopTimers();
  // registerDevice() has announced the error already, but deviceRefused_ changes the label's text,
  // so it has to be announced again.
  notifyRegistration();
  // Also a tunnel an earlier run left to the service.
  try {
    ordered_json req = ordered_json::object();
    req["cmd"] = "stop_tunnel";
    co_await svc().call(std::move(req));
  } catch (...) {
    stepFailed(QStringLiteral("registration: stop_tunnel"));
  }
  // The stop was awaited, and a sign-in may have registered in that time; its fresh tunnel state
  // must not be overwritten.
  if (registration_ != RegistrationState::error) co_return;  // registered meanwhile
  tunnelState_ = TunnelState::notStarted;
  tunnelAddress_.reset();
  if (vpnConsumeVid_) {
    vpnConsumeVid_.reset();
    emit vpnModeChanged();
  }
  setExitGatewayActive(false);
  notifyTunnel();
}

QCoro::Task<void> AppState::retryTunnel() {
  // Lets installService() run the installer once more, which it otherwise does only once.
  serviceInstallTried_ = false;
  co_await ensureTunnelStarted();
}

QCoro::Task<void> AppState::connect() {
  // Cleared before any wait, so a retryDisconnect() still under way sees it and gives up without
  // touching the state.
  userDisconnected_ = false;
  connectStartedAt_ = QDateTime::currentDateTime();
  // A pending disconnect is dropped together with its timer, which would otherwise go on firing
  // against the new connection.
  disconnectPending_ = false;
  disconnectTimer_.reset();
  emit tunnelChanged();
  log(QStringLiteral("tunnel: connect() requested (state=") + stateText(tunnelState_) + QLatin1Char(')'));
  if (registration_ != RegistrationState::registered || !virtualId_) {
    // Starts the tunnel, the report and the sync itself on success, so nothing may follow it here.
    co_await registerDevice();
    co_return;
  }
  co_await ensureTunnelStarted();
  reportDeviceMetadata();
  startPeerSync();
}

QCoro::Task<void> AppState::disconnect() {
  // Set before the first wait: a tunnel start already under way checks it when it ends and stops
  // what it started.
  userDisconnected_ = true;
  connectStartedAt_.reset();
  emit tunnelChanged();
  log(QStringLiteral("tunnel: disconnect() requested (state=") + stateText(tunnelState_) + QLatin1Char(')'));
  stopTimers();
  // The sync timers are gone, so old liveness results would never be refreshed; they are cleared
  // instead of shown as current.
  if (!peerLiveness_.empty()) {
    peerLiveness_.clear();
    emit livenessChanged();
  }
  co_await retryDisconnect();
}

// Both steps must be confirmed by the service before the tunnel is shown as stopped; until
// then the disconnect stays pending and is tried again.
QCoro::Task<void> AppState::retryDisconnect() {
  // A timer tick may come in after the user has connected again; it must then do nothing.
  if (!userDisconnected_) co_return;
  bool vpnOff = false;
  try {
    co_await svc().setVpnConsume(std::nullopt);
    vpnOff = true;
  } catch (const IpcSocketError&) {
    // The service is not running: the disconnect stays pending and is tried again.
  } catch (const AppError& e) {
    // Without a tunnel there is nothing to route through an exit.
    vpnOff = e.message().endsWith(QLatin1String("tunnel not started"));
    // An error ending in "tunnel not started" counts as done, so only other errors are noted as
    // failures.
    if (!vpnOff) stepFailed(QStringLiteral("disconnect: VPN mode off"));
  } catch (...) {
    stepFailed(QStringLiteral("disconnect: VPN mode off"));
  }
  if (vpnOff && vpnConsumeVid_) {
    vpnConsumeVid_.reset();
    emit vpnModeChanged();
  }
  bool stopped = false;
  try {
    // Sent even if the VPN step failed, so that one failing step does not keep the other from
    // taking effect.
    ordered_json req = ordered_json::object();
    req["cmd"] = "stop_tunnel";
    const json r = co_await svc().call(std::move(req));
    stopped = jr::isTrue(r, "ok");
  } catch (...) {
    stepFailed(QStringLiteral("disconnect: stop_tunnel"));
  }
  // Both calls above were awaited; if the user has connected since, the state belongs to that
  // connection.
  if (!userDisconnected_) co_return;  // a connect came in meanwhile
  // With the VPN mode off but the stop unconfirmed, the disconnect stays pending, and the next
  // round sends both commands again.
  if (vpnOff && stopped) {
    disconnectPending_ = false;
    disconnectTimer_.reset();
    tunnelState_ = TunnelState::notStarted;
    tunnelAddress_.reset();
    setExitGatewayActive(false);
  } else {
    // Logged only on the change to pending, so a long outage does not write a line with each
    // retry.
    if (!disconnectPending_) log(QStringLiteral("tunnel: disconnect not confirmed by the service, retrying"));
    disconnectPending_ = true;
    // One repeating timer serves all retries; making a new one each round would restart the
    // period. It ends on confirmation or in connect().
    if (!disconnectTimer_) {
      disconnectTimer_ = std::make_unique<QTimer>();
      QObject::connect(disconnectTimer_.get(), &QTimer::timeout, this,
                       [this] { detach(retryDisconnect(), QStringLiteral("retryDisconnect")); });
      disconnectTimer_->start(env_.livenessPeriodMs);
    }
  }
  notifyTunnel();
}

// Leaves disconnectTimer_ alone, so a pending disconnect goes on being retried after the sync has
// stopped.
void AppState::stopTimers() {
  syncTimer_.reset();
  livenessTimer_.reset();
}

// shareAsExitNode_ is what the user wants and exitGatewayActive_ what the service last accepted.
// The two may differ, and this method keeps them apart.
QCoro::Task<void> AppState::setShareAsExitNode(bool value) {
  if (value && !exitCapabilityAvailable_) {
    // The choice is not taken over yet: only the need for the install is announced, and
    // installExitCapabilityAndEnable() calls back here once it is met.
    needsExitCapabilityInstall_ = true;
    emit exitNodeChanged();
    co_return;
  }
  if (value == shareAsExitNode_) {
    // The user's choice stands but the service does otherwise (the tunnel was restarted, or
    // the last send failed): it is sent again.
    if (value == exitGatewayActive_ || tunnelState_ != TunnelState::active) co_return;
    // Example: the choice is on, the service restarted and dropped it, and the tunnel is active.
    // Choosing "on" again changes nothing here but sends the command once more.
    try {
      co_await svc().setExitGateway(value);
      setExitGatewayActive(value);
    } catch (const std::exception& e) {
      setError(errorText(e));
    }
    co_return;
  }
  // Taken over before the service is asked, so the choice survives a failed send and can be sent
  // again later.
  shareAsExitNode_ = value;
  // The relay role is part of the signature, so the recorded one no longer describes this device.
  registrationSignature_.reset();
  registrationSignatureValid_ = false;
  emit exitNodeChanged();
  try {
    co_await svc().setExitGateway(value);
    setExitGatewayActive(value);
  } catch (const std::exception& e) {
    setError(errorText(e));
  }
  co_await syncTick();
}

void AppState::setExitGatewayActive(bool value) {
  if (exitGatewayActive_ == value) return;
  exitGatewayActive_ = value;
  emit exitNodeChanged();
}

QCoro::Task<void> AppState::restoreExitGateway() {
  // Sends only if the user wants sharing, the service is not already doing it, the tunnel is up
  // and no disconnect is in force.
  if (!shareAsExitNode_ || exitGatewayActive_ || tunnelState_ != TunnelState::active || userDisconnected_) co_return;
  try {
    co_await svc().setExitGateway(true);
    // The tunnel may have stopped or the choice changed during the call; marking the gateway
    // active would then be out of date.
    if (tunnelState_ != TunnelState::active || !shareAsExitNode_) co_return;
    setExitGatewayActive(true);
    log(QStringLiteral("tunnel: exit gateway turned on again (the user's choice)"));
    stepDone(QStringLiteral("tunnel: exit gateway"));
  } catch (...) {
    stepFailed(QStringLiteral("tunnel: exit gateway"));
  }
}

QCoro::Task<QString> AppState::installExitCapabilityAndEnable() {
  bool restart = false;
  std::optional<QString> failure;
  try {
    restart = co_await svc().installExitCapability();
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  // Cleared whatever the outcome, so the request to install does not stay up;
  // setShareAsExitNode(true) raises it again if the feature is still missing.
  needsExitCapabilityInstall_ = false;
  if (failure) {
    emit exitNodeChanged();
    co_return QStringLiteral("Couldn't enable the Windows NAT feature: ") + *failure +
        QStringLiteral(
            "\n\nThis usually means Windows needs repair (run \"DISM /Online /Cleanup-Image "
            "/RestoreHealth\" then \"sfc /scannow\" as administrator).");
  }
  // exitCapabilityAvailable_ stays false here, so sharing cannot be turned on until the feature is
  // usable.
  if (restart) {
    emit exitNodeChanged();
    co_return QStringLiteral(
        "Windows enabled the NAT feature but needs a restart before this device can be a VPN exit. Restart, then "
        "turn it on again.");
  }
  exitCapabilityAvailable_ = true;
  emit exitNodeChanged();
  co_await setShareAsExitNode(true);
  co_return QStringLiteral("This device is now shared as a VPN exit.");
}

// The error is both recorded for display and thrown on to the caller. The chosen exit changes only
// after the service has accepted it, and an empty id turns the mode off.
QCoro::Task<void> AppState::setVpnMode(std::optional<uint64_t> exitVirtualId) {
  std::exception_ptr failure;
  try {
    co_await svc().setVpnConsume(exitVirtualId);
  } catch (const std::exception& e) {
    setError(errorText(e));
    failure = std::current_exception();
  }
  if (!failure && vpnConsumeVid_ != exitVirtualId) {
    vpnConsumeVid_ = exitVirtualId;
    emit vpnModeChanged();
  }
  if (failure) std::rethrow_exception(failure);
}

// Acts only on a change. An account id must be set before the call with true, because parked
// shares are looked up by account and are skipped without one.
void AppState::setLoggedIn(bool value) {
  if (loggedIn_ == value) return;
  loggedIn_ = value;
  emit accountChanged();
  if (value && accountId_)
    if (const std::optional<QString> dir = support())
      detach(unparkAppShares(*this, *accountId_, *dir, [this](const QString& line) { log(line); }),
             QStringLiteral("parked shares"));
}

std::vector<RemoteDevice> AppState::exitCandidates() const {
  std::vector<RemoteDevice> out;
  for (const RemoteDevice& d : devices_)
    if (d.canBeExitNode()) out.push_back(d);
  return out;
}

// Returns nothing in two cases: VPN mode is off, or the chosen exit is not in the current device
// list. vpnConsumeVid_ tells them apart.
std::optional<RemoteDevice> AppState::vpnExitDevice() const {
  if (!vpnConsumeVid_) return std::nullopt;
  for (const RemoteDevice& d : devices_)
    if (d.virtualId == *vpnConsumeVid_) return d;
  return std::nullopt;
}

QString AppState::refusedText() const {
  return i18n::tr(QStringLiteral("조정 서버가 이 기기를 알지 못합니다. 눌러서 다시 등록하거나 다시 로그인하세요."),
                  QStringLiteral("The coordination server does not know this device. Tap to register it again, or "
                                 "sign in again."),
                  {QStringLiteral("协调服务器不认识此设备。点按以重新注册，或重新登录。"),
                   QStringLiteral("協調伺服器不認得此裝置。點按以重新註冊，或重新登入。"),
                   QStringLiteral("調整サーバーはこのデバイスを認識していません。タップして再登録するか、"
                                  "ログインし直してください。")});
}

QString AppState::statusLabel() const {
  using i18n::tr;
  // The registration decides first; only a registered device goes on to the tunnel states below.
  switch (registration_) {
    case RegistrationState::idle:
      return tr(QStringLiteral("등록되지 않음"), QStringLiteral("Not registered"),
                {QStringLiteral("未注册"), QStringLiteral("未註冊"), QStringLiteral("未登録")});
    case RegistrationState::registering:
      return tr(QStringLiteral("등록 중..."), QStringLiteral("Registering..."),
                {QStringLiteral("注册中..."), QStringLiteral("註冊中..."), QStringLiteral("登録中...")});
    case RegistrationState::error:
      // A refused device gets a text that tells the user what to do, in place of the raw error.
      if (deviceRefused_)
        return tr(QStringLiteral("오류: "), QStringLiteral("Error: "),
                  {QStringLiteral("错误: "), QStringLiteral("錯誤: "), QStringLiteral("エラー: ")}) +
               refusedText();
      return tr(QStringLiteral("오류: ") + error_.value_or(QStringLiteral("알 수 없음")),
                QStringLiteral("Error: ") + error_.value_or(QStringLiteral("unknown")),
                {QStringLiteral("错误: ") + error_.value_or(QStringLiteral("未知")),
                 QStringLiteral("錯誤: ") + error_.value_or(QStringLiteral("未知")),
                 QStringLiteral("エラー: ") + error_.value_or(QStringLiteral("不明"))});
    case RegistrationState::registered: break;
  }
  if (tunnelState_ == TunnelState::active)
    return tr(QStringLiteral("연결됨"), QStringLiteral("Connected"),
              {QStringLiteral("已连接"), QStringLiteral("已連線"), QStringLiteral("接続済み")});
  if (tunnelState_ == TunnelState::starting)
    return tr(QStringLiteral("연결 중..."), QStringLiteral("Connecting..."),
              {QStringLiteral("连接中..."), QStringLiteral("連線中..."), QStringLiteral("接続中...")});
  // Reached for notStarted, error and serviceNotRunning alike; tunnelStatusLabel() is the one that
  // gives the detail.
  return tr(QStringLiteral("연결 끊김"), QStringLiteral("Disconnected"),
            {QStringLiteral("已断开"), QStringLiteral("已中斷"), QStringLiteral("切断")});
}

QString AppState::tunnelStatusLabel() const {
  using i18n::tr;
  // Empty until a start has succeeded; only the active text uses it.
  const QString addr = tunnelAddress_.value_or(QString());
  switch (tunnelState_) {
    case TunnelState::notStarted:
      return tr(QStringLiteral("네트워크 어댑터가 생성되지 않음"), QStringLiteral("Network adapter not created"),
                {QStringLiteral("未创建网络适配器"), QStringLiteral("未建立網路介面卡"),
                 QStringLiteral("ネットワークアダプターが作成されていません")});
    case TunnelState::starting:
      return tr(QStringLiteral("네트워크 어댑터 생성 중..."), QStringLiteral("Creating network adapter..."),
                {QStringLiteral("正在创建网络适配器..."), QStringLiteral("正在建立網路介面卡..."),
                 QStringLiteral("ネットワークアダプターを作成中...")});
    case TunnelState::active:
      return tr(QStringLiteral("어댑터 활성 (") + addr + QLatin1Char(')'),
                QStringLiteral("Adapter active (") + addr + QLatin1Char(')'),
                {QStringLiteral("适配器已激活 (") + addr + QLatin1Char(')'),
                 QStringLiteral("介面卡已啟用 (") + addr + QLatin1Char(')'),
                 QStringLiteral("アダプター有効 (") + addr + QLatin1Char(')')});
    case TunnelState::error:
      return tr(QStringLiteral("오류: ") + tunnelError_.value_or(QStringLiteral("알 수 없음")),
                QStringLiteral("Error: ") + tunnelError_.value_or(QStringLiteral("unknown")),
                {QStringLiteral("错误: ") + tunnelError_.value_or(QStringLiteral("未知")),
                 QStringLiteral("錯誤: ") + tunnelError_.value_or(QStringLiteral("未知")),
                 QStringLiteral("エラー: ") + tunnelError_.value_or(QStringLiteral("不明"))});
    // Leaves the switch for the text below. There is no default, so compilers can warn when a new
    // state has no case.
    case TunnelState::serviceNotRunning: break;
  }
  return tr(QStringLiteral("Torvane 서비스 설치 중 — Windows 권한 창이 뜨면 승인해주세요"),
            QStringLiteral("Setting up the Torvane service — approve the Windows permission prompt if one appears"),
            {QStringLiteral("正在安装 Torvane 服务 — 如出现 Windows 权限提示请批准"),
             QStringLiteral("正在安裝 Torvane 服務 — 如出現 Windows 權限提示請核准"),
             QStringLiteral("Torvane サービスを設定中 — Windows の許可プロンプトが表示されたら承認してください")});
}

// ---- session and identity ----

std::optional<int64_t> AppState::cachedAccountId() const {
  // Reads the file and not accountId_, so it also answers before the registration has been
  // restored. A missing or malformed file gives no account.
  try {
    QFile f(supportFile(QString::fromLatin1(kRegistrationFile)));
    if (!f.exists() || !f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = f.readAll();
    const json j = json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!j.is_object() || !j.contains("account_id") || !j["account_id"].is_number_integer()) return std::nullopt;
    return j["account_id"].get<int64_t>();
  } catch (...) {
    // No support folder: no cached account, which is what the callers are told.
    return std::nullopt;
  }
}

// Signs the device out of its identity. The two service calls are best effort, so a stopped
// service does not prevent it; the file steps throw, and the memory is cleared only after they
// succeed.
QCoro::Task<void> AppState::wipeLocalIdentity(int64_t previousAccountId) {
  try {
    co_await svc().setVpnConsume(std::nullopt);
  } catch (...) {
    stepFailed(QStringLiteral("sign-out: VPN mode off"));
  }
  try {
    co_await svc().setExitGateway(false);
  } catch (...) {
    stepFailed(QStringLiteral("sign-out: exit sharing off"));
  }
  stopTimers();
  if (!peerLiveness_.empty()) {
    peerLiveness_.clear();
    emit livenessChanged();
  }
  const auto dir = support();
  if (!dir) throw AppError(QStringLiteral("no support folder"));
  // Must come before the deletion below, which removes the identity key; restoreIdentityFor() can
  // bring it back only from this archive.
  IdentityVault(*dir).archive(previousAccountId);
  for (const char* name : {kRegistrationFile, kIdentityKeyFile}) {
    const QString path = QDir(*dir).filePath(QString::fromLatin1(name));
    // A file that is already absent is fine. One that cannot be deleted ends the method here, with
    // the ids in memory still set.
    if (QFile::exists(path) && !QFile::remove(path)) throw AppError(QStringLiteral("cannot delete ") + path);
  }
  virtualId_.reset();
  accountId_.reset();
  vpnConsumeVid_.reset();
  shareAsExitNode_ = false;
  devices_.clear();
  selfDevice_.reset();
  lastPeerCount_ = 0;
  // The signature belonged to the old identity and must not make a new registration look up to
  // date.
  registrationSignature_.reset();
  registrationSignatureValid_ = false;
  notifyRegistration();
  emit accountChanged();
  emit vpnModeChanged();
  emit exitNodeChanged();
  emit devicesChanged();
}

// False covers both a vault that restored nothing and one that failed; only the failure is logged.
bool AppState::restoreIdentityFor(int64_t account) {
  try {
    const auto dir = support();
    if (!dir) throw AppError(QStringLiteral("no support folder"));
    const bool restored = IdentityVault(*dir).restore(account);
    if (restored) log(QStringLiteral("identity: restored archived identity for account ") + QString::number(account));
    return restored;
  } catch (const std::exception& e) {
    log(QStringLiteral("identity: vault restore failed for account ") + QString::number(account) +
        QStringLiteral(": ") + errorText(e));
    return false;
  }
}

// ---- shares ----

// The share steps may outlive the state (the chat starts them on its own): a gone state is left alone.
QCoro::Task<void> AppState::refreshShares() {
  const QPointer<AppState> self(this);
  // If the call throws, shares_ keeps the last list and the error goes to the caller.
  std::vector<ShareFolder> list = co_await svc().shareList();
  // A QPointer turns null when its object is destroyed, so no member may be used after the wait
  // without this test.
  if (!self) co_return;
  shares_ = std::move(list);
  emit sharesChanged();
}

QCoro::Task<void> AppState::registerShare(QString path, QString user, QString pass, QString origin) {
  const QPointer<AppState> self(this);
  co_await svc().shareRegister(std::move(path), std::move(user), std::move(pass), std::move(origin));
  // The list is fetched again instead of edited here, so it shows what the service really holds.
  if (self) co_await refreshShares();
}

QCoro::Task<void> AppState::removeShare(QString path) {
  const QPointer<AppState> self(this);
  const std::optional<QString> refused = co_await svc().shareRemove(std::move(path));
  // The list is refreshed even after a refusal, and only then is the refusal thrown, so the caller
  // sees the error next to the current list. The text lives in the coroutine's frame and is there
  // even if the state is gone.
  if (self) co_await refreshShares();
  if (refused) throw AppError(*refused);
}

AddrAccounts AppState::addrAccounts() const {
  AddrAccounts out;
  // Grants with an unset address or account 0 are left out, since neither names a device and an
  // account that could be matched.
  for (const DeviceShareGrant& g : shareGrants_)
    if (!isUnsetIpv4(g.addr) && g.granteeAccountId != 0) out.emplace_back(g.addr, g.granteeAccountId);
  return out;
}

QCoro::Task<void> AppState::pushFolderAcl() {
  if (!env_.pushFolderAcl) co_return;
  try {
    co_await env_.pushFolderAcl(addrAccounts());
    stepDone(QStringLiteral("folder access push"));
  } catch (const IpcSocketError&) {
    // Not noted as a failed step: without a connection the service may have restarted, so what it
    // was told before is forgotten.
    serviceMayHaveRestarted();
  } catch (...) {
    stepFailed(QStringLiteral("folder access push"));
  }
}

}  // namespace torvane::app
