/*
 * Takes a user from choosing a login provider to an enrolled device with a saved session and a
 * started tunnel. start launches runStarted, which awaits socialLogin; that creates an Attempt and
 * hands it to run, which gets the account from obtainResult or from an already resumed result,
 * then registers the device. Progress, errors and ids go into the shared AppState. Because a
 * cancel or a newer login can arrive at any suspension, the Attempt travels along and is checked
 * before results are stored.
 */
#include "app/core/social_login.h"

#include <QProcess>
#include <nlohmann/json.hpp>

#include "app/core/app_error.h"
#include "app/core/app_state.h"
#include "app/core/coordinator_client.h"
#include "app/core/ffi/native_texts.h"
#include "app/core/i18n.h"
#include "app/core/json_read.h"
#include "app/core/session.h"

namespace torvane::app {

using json = nlohmann::json;

namespace {

// True means only that xdg-open was launched; whether a browser then appeared is not known here.
bool xdgOpen(const QString& url, QString* error) {
  if (QProcess::startDetached(QStringLiteral("xdg-open"), {url})) return true;
  if (error) *error = QStringLiteral("xdg-open could not be started");
  return false;
}

json parseReply(const QString& text) {
  json j = json::parse(text.toStdString(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw ReplyFormatError(QStringLiteral("native reply is not a JSON object"));
  return j;
}

// jr::typeError has to throw, since v is dereferenced right after it and may be null.
int64_t requiredInt(const json& o, const char* key) {
  const json* v = jr::find(o, key);
  if (!v || !v->is_number_integer()) jr::typeError(key, "an integer");
  return v->get<int64_t>();
}

}  // namespace

SocialLogin::SocialLogin(AppState& state, OidcDeepLink& oidc, SocialLoginEnv env, QObject* parent)
    : QObject(parent), state_(state), oidc_(oidc), env_(std::move(env)) {
  // With the default filled in here, openLoginBrowser can call openUrl without testing it.
  if (!env_.openUrl) env_.openUrl = &xdgOpen;
}

SocialLogin::~SocialLogin() = default;

// Steps 1 and 2 have their own text; 3, like any other number, gets the registering text.
QString SocialLogin::progressText(int step) {
  switch (step) {
    case 1:
      return i18n::tr(QStringLiteral("브라우저에서 로그인해 주세요…"), QStringLiteral("Sign in in your browser…"),
                      {QStringLiteral("请在浏览器中登录…"), QStringLiteral("請在瀏覽器中登入…"),
                       QStringLiteral("ブラウザでログインしてください…")});
    case 2:
      return i18n::tr(QStringLiteral("로그인 중…"), QStringLiteral("Signing in…"),
                      {QStringLiteral("登录中…"), QStringLiteral("登入中…"), QStringLiteral("ログイン中…")});
    default:
      return i18n::tr(QStringLiteral("이 기기를 등록하는 중…"), QStringLiteral("Registering this device…"),
                      {QStringLiteral("正在注册此设备…"), QStringLiteral("正在註冊此裝置…"),
                       QStringLiteral("この機器を登録しています…")});
  }
}

QString SocialLogin::noBrowserText() {
  return i18n::tr(QStringLiteral("브라우저를 열 수 없습니다"), QStringLiteral("could not open a browser"),
                  {QStringLiteral("无法打开浏览器"), QStringLiteral("無法開啟瀏覽器"),
                   QStringLiteral("ブラウザを開けませんでした")});
}

// Call this after a co_await and before touching state_: the attempt may have been cancelled or
// replaced while it was suspended.
void SocialLogin::checkOver(const std::shared_ptr<Attempt>& a) const {
  if (over(a)) throw OidcLoginCancelled();
}

QCoro::Task<void> SocialLogin::socialLogin(QString provider, std::optional<OidcDoneResult> resumed) {
  // A new attempt ends the one before it: that one keeps nothing of what it gets later.
  if (current_) current_->cancelled = true;
  // Shared ownership keeps the flag alive for a suspended older attempt after current_ has moved
  // on to the next one.
  auto attempt = std::make_shared<Attempt>();
  current_ = attempt;
  try {
    co_await run(std::move(provider), std::move(resumed), attempt);
  } catch (const OidcLoginCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // An attempt that is over may still fail, for example with a network error. It is reported as
    // cancelled, so that it does not overwrite the state set by cancelLogin or by a newer attempt.
    if (over(attempt)) throw OidcLoginCancelled();
    state_.registration_ = RegistrationState::error;
    state_.setLoginProgress(std::nullopt);
    state_.setError(errorText(e));
    state_.notifyRegistration();
    throw;
  }
}

// Gets the account by one of two routes. With the URL scheme registered, the browser is opened
// here and the result is awaited from oidc_; otherwise one native worker call carries the login
// and its reply holds the ids.
QCoro::Task<OidcDoneResult> SocialLogin::obtainResult(QString provider, std::shared_ptr<Attempt> a) {
  const OidcConfig cfg = co_await state_.coord().fetchOidcConfig();
  checkOver(a);
  if (cfg.error) {
    const QString e = *cfg.error;
    throw AppError(i18n::tr(QStringLiteral("로그인 서버에 연결할 수 없습니다: ") + e +
                                QStringLiteral(". 네트워크를 확인하고 다시 시도해 주세요"),
                            QStringLiteral("could not reach the login server: ") + e,
                            {QStringLiteral("无法连接登录服务器: ") + e, QStringLiteral("無法連線登入伺服器: ") + e,
                             QStringLiteral("ログインサーバーに接続できません: ") + e}));
  }
  if (cfg.loginBase.isEmpty() || !cfg.providers.contains(provider))
    throw AppError(QStringLiteral("social login is not available for ") + provider);
  if (oidc_.schemeRegistered()) {
    const QString url = oidc_.begin(cfg.loginBase, provider);
    const bool opened = co_await openLoginBrowser(url);
    checkOver(a);
    if (!opened) throw AppError(noBrowserText());
    OidcDoneResult r = co_await oidc_.wait();
    co_return r;
  }
  ordered_json req = ordered_json::object();
  req["login_base"] = cfg.loginBase.toStdString();
  req["provider"] = provider.toStdString();
  const QString replyText = co_await state_.nativeWorker().oidcLogin(QString::fromStdString(req.dump()));
  checkOver(a);
  const json reply = parseReply(replyText);
  if (!jr::isTrue(reply, "ok")) {
    const QString e = jr::optText(reply, "error").value_or(QStringLiteral("social login failed"));
    // The worker's English text is matched by its prefix to show the translated message instead;
    // rewording it there would bring the raw text to the user.
    if (e.startsWith(QLatin1String("could not open a browser"))) {
      state_.log(QStringLiteral("oidc browser (loopback): ") + e);
      throw AppError(noBrowserText());
    }
    throw AppError(e);
  }
  co_return OidcDoneResult{requiredInt(reply, "account_id"), requiredInt(reply, "user_id"), jr::textOr(reply, "email")};
}

QCoro::Task<void> SocialLogin::run(QString provider, std::optional<OidcDoneResult> resumed,
                                   std::shared_ptr<Attempt> a) {
  AppState& st = state_;
  st.registration_ = RegistrationState::registering;
  st.setError(std::nullopt);
  st.setLoginProgress(progressText(1));
  st.notifyRegistration();
  st.nativeWorker();

  OidcDoneResult result;
  if (resumed)
    result = *resumed;
  else
    result = co_await obtainResult(provider, a);
  checkOver(a);
  st.setLoginProgress(progressText(2));
  checkOver(a);

  // Example: cached account 7 and a login as 9 wipes the identity of 7, then restores what is kept
  // for 9. With no cached account, or the same one, both steps are skipped.
  if (const auto cached = st.cachedAccountId(); cached && *cached != result.accountId) {
    co_await st.wipeLocalIdentity(*cached);
    checkOver(a);
    st.restoreIdentityFor(result.accountId);
  }
  st.setAccountId(result.accountId);
  st.setOwnerRef(result.userId);
  st.setLoginProgress(progressText(3));

  co_await st.ensureServiceUpToDate();
  const std::optional<WgInfo> info = co_await st.fetchWgInfo();
  const QString request = st.buildRegisterRequest(info, std::nullopt);
  // Covers both awaits above, so an attempt cancelled during the service update or the key lookup
  // never sends its enrollment.
  checkOver(a);

  const QString replyText = co_await st.nativeWorker().registerDevice(request);
  const json reply = parseReply(replyText);
  if (!jr::isTrue(reply, "ok"))
    throw AppError(jr::optText(reply, "error").value_or(QStringLiteral("device enrollment failed")));
  const std::optional<QString> status = jr::optText(reply, "status");
  const int64_t vid = requiredInt(reply, "virtual_id");
  // An ok reply is not enough: status "rejected" refuses the device, and so does id 0 whatever the
  // status. A missing status with a nonzero id passes.
  if (status == QStringLiteral("rejected") || vid == 0)
    throw AppError(QStringLiteral("mapper rejected this device enrollment (status: ") +
                   status.value_or(QStringLiteral("unknown")) + QLatin1Char(')'));
  checkOver(a);
  // Both reads can throw, so they come before the first assignment; a malformed reply then leaves
  // the ids in st unchanged.
  const RegisterDeviceReply r = readRegisterDeviceReply(replyText);  // refuses ids past 32 bits
  const int64_t account = requiredInt(reply, "account_id");
  st.virtualId_ = r.virtualId;
  st.setAccountId(account);
  // Without service info there is nothing to compute a signature from, so the stored one and its
  // valid flag stay as they were.
  if (info) {
    st.registrationSignature_ = st.registrationSignature(*info);
    st.registrationSignatureValid_ = true;
  }
  // From here cancelLogin does nothing, as it acts only while registering; the remaining steps run
  // on.
  st.registration_ = RegistrationState::registered;
  st.setEmail(result.email);
  st.setLoginProgress(std::nullopt);
  st.notifyRegistration();
  st.writeRegistrationFile();
  const auto dir = st.support();
  if (!dir) throw AppError(QStringLiteral("no support folder"));
  Session s;
  s.accountId = account;
  s.userId = result.userId;
  s.role = QStringLiteral("owner");
  s.email = result.email;
  // Saving comes before setLoggedIn, so a failed write throws and this login is not marked as
  // done; socialLogin then turns the registration state to error.
  session::saveSession(*dir, s);
  st.setLoggedIn(true);
  // A new sign-in overrides an earlier disconnect by the user, and the flag is cleared before the
  // tunnel is started below.
  if (st.userDisconnected_) {
    st.userDisconnected_ = false;
    st.notifyTunnel();
  }
  co_await st.ensureTunnelStarted();
  st.reportDeviceMetadata();
  st.startPeerSync();
}

// Tries env_.openUrl first and the native worker second. Failures are logged and end as false
// rather than as an exception, which lets obtainResult show its own message.
QCoro::Task<bool> SocialLogin::openLoginBrowser(QString url) {
  QString why;
  if (env_.openUrl(url, &why)) {
    state_.log(QStringLiteral("oidc browser: try=") + env_.openUrlLabel + QStringLiteral(" ok=true"));
    co_return true;
  }
  state_.log(QStringLiteral("oidc browser: try=") + env_.openUrlLabel + QStringLiteral(" ok=false error=") + why);
  try {
    ordered_json req = ordered_json::object();
    req["url"] = url.toStdString();
    const json reply = parseReply(co_await state_.nativeWorker().openBrowser(QString::fromStdString(req.dump())));
    for (const QString& entry : jr::texts(reply, "attempts")) state_.log(QStringLiteral("oidc browser: ") + entry);
    if (const json* e = jr::find(reply, "error"))
      state_.log(QStringLiteral("oidc browser: error=") +
                 (e->is_string() ? QString::fromStdString(e->get<std::string>()) : QString::fromStdString(e->dump())));
    co_return jr::isTrue(reply, "ok");
  } catch (const std::exception& e) {
    state_.log(QStringLiteral("oidc browser: try=quenlet ok=false error=") + errorText(e));
  }
  co_return false;
}

void SocialLogin::cancelLogin() {
  if (state_.registration_ != RegistrationState::registering) return;
  // The flag is set before oidc_.cancel(), so an attempt that resumes because of that call already
  // finds itself over.
  if (current_) current_->cancelled = true;
  oidc_.cancel();
  state_.registration_ = RegistrationState::idle;
  state_.setLoginProgress(std::nullopt);
  state_.setError(std::nullopt);
  state_.notifyRegistration();
}

// The task is dropped on purpose of the signature: runStarted catches the errors, and the outcome
// arrives through the finished signal.
void SocialLogin::start(const QString& provider) { runStarted(provider); }

QCoro::Task<void> SocialLogin::runStarted(QString provider) {
  try {
    co_await socialLogin(std::move(provider));
    emit finished(true, QString());
  } catch (const OidcLoginCancelled&) {
    // An empty text with false tells listeners the login was cancelled, as opposed to failed with
    // a message.
    emit finished(false, QString());
  } catch (const std::exception& e) {
    state_.log(QStringLiteral("social login failed: ") + errorText(e));
    emit finished(false, errorText(e));
  }
}

}  // namespace torvane::app
