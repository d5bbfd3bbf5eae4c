/*
 * Runs a browser sign-in from its start URL to its return link. begin makes a random state, keeps
 * it in memory and in the pending file, and puts a new Waiter in waiter_, on which wait sleeps.
 * complete compares the link's app_state with the state in memory or, when this run has begun no
 * sign-in, with the file's; it then uses the state up and either finishes the Waiter or hands the
 * result to the cold-start handler. matches screens only a link's address, so the comparison in
 * complete is what ties a link to a sign-in.
 */
#include "app/core/oidc_deeplink.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUrlQuery>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/core/app_log.h"
#include "app/core/ffi/quenlet_isolate.h"
#include "app/core/platform/desktop_scheme.h"
#include "app/core/prefs_file.h"
#include "app/core/support_dir.h"

namespace torvane::app {

namespace {

// The buffer may start uninitialized because generate writes every element from begin to end.
QByteArray systemRandom(int n) {
  QByteArray out(n, Qt::Uninitialized);
  QRandomGenerator::system()->generate(out.begin(), out.end());
  return out;
}

// The whole text must be a decimal number: "12" gives 12, while "12x" and an empty text give none.
// Zero and negative numbers pass.
std::optional<int64_t> parseInt(const QString& text) {
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

// The first outcome wins and later calls change nothing. The sleeper list is moved out before the
// loop because a woken wait erases itself from sleepers, which must not be the list being walked.
void OidcDeepLink::Waiter::finish(std::optional<OidcDoneResult> r, std::exception_ptr e) {
  if (finished) return;
  finished = true;
  result = std::move(r);
  error = std::move(e);
  for (OnceWakeup* s : std::exchange(sleepers, {})) s->wake();
}

OidcDeepLink::OidcDeepLink(OidcDeepLinkEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {
  // Each hook left empty gets its default here, so the other methods call the hooks, and matches
  // reads web, without checking them first.
  if (!env_.supportDir) env_.supportDir = [] { return ::torvane::app::supportDir(); };
  if (!env_.log) env_.log = [](QString line) { AppLog::write(std::move(line)); };
  if (!env_.randomBytes) env_.randomBytes = &systemRandom;
  if (!env_.schemeRegistered) env_.schemeRegistered = [] { return DesktopScheme().registered(); };
  if (!env_.now) env_.now = [] { return QDateTime::currentDateTime(); };
  if (!env_.web) env_.web = WebSettings::fromEnvironment();
}

OidcDeepLink::~OidcDeepLink() = default;

std::optional<QString> OidcDeepLink::pendingPath() const {
  auto dir = env_.supportDir();
  if (!dir) return std::nullopt;
  return QDir(*dir).filePath(QString::fromLatin1(kPendingFile));
}

QString OidcDeepLink::begin(const QString& loginBase, const QString& provider) {
  // Sixteen bytes become 32 hex characters, which need no escaping in the URL or the file.
  const QString state = QString::fromLatin1(env_.randomBytes(16).toHex());
  pendingState_ = state;
  const QUrl base(loginBase, QUrl::StrictMode);
  expectedHost_.reset();
  // A base without a usable host leaves expectedHost_ empty, and matches then falls back to the
  // configured login hosts.
  if (base.isValid() && !base.host().isEmpty()) expectedHost_ = base.host().toLower();
  // The sign-in begun before is over: its return link no longer matches, and its waiter ends.
  if (waiter_) waiter_->finish(std::nullopt, std::make_exception_ptr(OidcLoginCancelled()));
  waiter_ = std::make_shared<Waiter>();
  pendingFileTrusted_ = false;

  // The file serves only a return link that arrives after a restart. A failure to write it is
  // therefore logged, and the sign-in goes on with the state in memory.
  try {
    const auto path = pendingPath();
    if (!path) throw AppError(QStringLiteral("no support folder"));
    nlohmann::ordered_json j;
    j["nonce"] = state.toStdString();
    j["provider"] = provider.toStdString();
    j["at"] = env_.now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
    const std::string text = j.dump();
    // QSaveFile puts the new content in place only at commit, so a failed write never leaves half
    // a file under this name.
    QSaveFile f(*path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text.data(), static_cast<qint64>(text.size())) < 0 || !f.commit())
      throw AppError(f.errorString());
  } catch (const std::exception& e) {
    log(QStringLiteral("oidc deeplink: pending 기록 실패 — ") + errorText(e));
  }

  QString trimmed = loginBase;
  while (trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
  const QString path = trimmed + QStringLiteral("/v1/auth/oidc/start/") + provider;
  // The state is this sign-in's secret: the log names the address without its query.
  log(QStringLiteral("oidc deeplink: begin provider=") + provider + QStringLiteral(" url=") + path);
  return path + QStringLiteral("?app=1&app_state=") + state;
}

QCoro::Task<OidcDoneResult> OidcDeepLink::wait() {
  // This copy keeps the Waiter and its outcome alive when begin or cancel replaces waiter_ during
  // the sleep.
  std::shared_ptr<Waiter> w = waiter_;
  if (!w) throw OidcDeepLinkError(QStringLiteral("로그인이 시작되지 않았습니다"));
  // A return link may be handled before anyone waits; the stored outcome is then used without
  // sleeping.
  if (!w->finished) {
    OnceWakeup sleeper{std::chrono::milliseconds(env_.waitMs)};
    w->sleepers.push_back(&sleeper);
    const bool woken = co_await sleeper.wait();
    // The Waiter holds a bare pointer to a local of this coroutine. After a time-out it is still
    // listed, so it must be taken out before the frame goes.
    std::erase(w->sleepers, &sleeper);
    // An outcome that arrived just as the time ran out still counts, which is why finished is
    // checked again.
    if (!woken && !w->finished) {
      // Only the sign-in still under way clears the state; a replaced one has nothing left.
      if (w == waiter_) clear();
      throw OidcDeepLinkError(QStringLiteral("로그인 대기 시간이 지났습니다"));
    }
  }
  if (w->error) std::rethrow_exception(w->error);
  // Every finish call passes either an error or a result, so result holds a value once error is
  // ruled out.
  co_return *w->result;
}

bool OidcDeepLink::matches(const QUrl& uri) const {
  const QString scheme = uri.scheme().toLower();
  const QString path = uri.path();
  if (scheme == QLatin1String("torvane"))
    return uri.host().toLower() == QLatin1String("oauth") &&
           (path == QLatin1String("/done") || path == QLatin1String("done") || path.endsWith(QLatin1String("/done")));
  if (scheme != QLatin1String("https") || path != QLatin1String("/oauth/done")) return false;
  const QString host = uri.host().toLower();
  // While a sign-in is pending only the host given to begin is accepted. Once clear has run, or
  // after a fresh start, the two configured login hosts are.
  if (expectedHost_) return host == *expectedHost_;
  return host == QStringLiteral("login.") + env_.web->webDomain ||
         host == QStringLiteral("login.") + env_.web->legacyWebDomain;
}

// A missing folder, an unreadable file or a nonce that is not a string all give none, which
// complete treats as a mismatch.
std::optional<QString> OidcDeepLink::stateFromPendingFile() const {
  const auto path = pendingPath();
  if (!path) return std::nullopt;
  const auto j = readPrefsObject(*path);
  if (!j) return std::nullopt;
  auto it = j->find("nonce");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

QString OidcDeepLink::errorMessage(const QString& code) {
  if (code == QLatin1String("email_unverified"))
    return QStringLiteral("이메일이 확인되지 않은 계정입니다. 제공자에서 이메일을 인증한 뒤 다시 시도하세요.");
  if (code == QLatin1String("upstream_error"))
    return QStringLiteral("로그인 서버에 연결하지 못했습니다. 잠시 후 다시 시도하세요.");
  // An unknown code is shown as it came, so the user can pass it on: "x" ends the message with
  // "(x)".
  return QStringLiteral("소셜 로그인 실패 (") + code + QLatin1Char(')');
}

QCoro::Task<void> OidcDeepLink::complete(QUrl uri) {
  const QUrlQuery query(uri);
  const QString appState = query.queryItemValue(QStringLiteral("app_state"), QUrl::FullyDecoded);
  std::optional<QString> expected = pendingState_;
  bool fromFile = false;
  if (!expected && pendingFileTrusted_) {
    expected = stateFromPendingFile();
    fromFile = expected.has_value();
  }
  // An empty expected state is refused as well: a link without app_state yields an empty text,
  // which would otherwise equal it.
  if (!expected || expected->isEmpty() || *expected != appState) {
    log(QStringLiteral("oidc deeplink: app_state 불일치 — 무시(위조?)"));
    co_return;
  }
  // The state is used up here: a second delivery of this link finds nothing to match.
  if (fromFile) pendingFileTrusted_ = false;
  clear();
  std::shared_ptr<Waiter> w = waiter_;
  // The Waiter is looked at only after the state matched, so a stray link cannot end the sign-in
  // under way.
  const bool waiting = w && !w->finished;

  const QString err = query.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
  // An "error" parameter without a value counts as absent, and the ids are read as usual.
  if (query.hasQueryItem(QStringLiteral("error")) && !err.isEmpty()) {
    log(QStringLiteral("oidc deeplink: coordinator error=") + err);
    if (waiting) w->finish(std::nullopt, std::make_exception_ptr(OidcDeepLinkError(errorMessage(err))));
    co_return;
  }
  const auto account = parseInt(query.queryItemValue(QStringLiteral("account_id"), QUrl::FullyDecoded));
  const auto user = parseInt(query.queryItemValue(QStringLiteral("user_id"), QUrl::FullyDecoded));
  // Both ids are required, so "account_id=12" alone fails the sign-in; a missing email merely
  // stays empty.
  if (!account || !user) {
    if (waiting)
      w->finish(std::nullopt,
                std::make_exception_ptr(OidcDeepLinkError(QStringLiteral("로그인 응답이 올바르지 않습니다"))));
    co_return;
  }
  OidcDoneResult r{*account, *user, query.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded)};
  log(QStringLiteral("oidc deeplink: done account=") + QString::number(r.accountId) + QStringLiteral(" user=") +
      QString::number(r.userId));
  if (waiting) {
    w->finish(r, nullptr);
  } else if (fromFile && coldStartHandler_) {
    // Only a sign-in of an earlier run, named by the pending file, is finished here.
    log(QStringLiteral("oidc deeplink: cold start — 로그인을 이어서 마친다"));
    co_await coldStartHandler_(r);
  } else {
    // The state is already used up at this point, so a handler set later does not receive this
    // result.
    log(QStringLiteral("oidc deeplink: cold 결과를 받을 곳이 없다 — 버림"));
  }
}

// Forgets the state in memory and on disk but leaves waiter_ alone: complete still needs it for
// the outcome, and ending it is up to the caller.
void OidcDeepLink::clear() {
  pendingState_.reset();
  expectedHost_.reset();
  if (const auto path = pendingPath()) QFile::remove(*path);
}

void OidcDeepLink::cancel() {
  // Detached first, so that a wait called after the cancel reports that no sign-in was begun; one
  // already asleep holds its own copy and is ended below.
  std::shared_ptr<Waiter> w = std::exchange(waiter_, nullptr);
  // Even if the file cannot be removed, its state no longer lets a link through.
  pendingFileTrusted_ = false;
  clear();
  if (w && !w->finished) w->finish(std::nullopt, std::make_exception_ptr(OidcLoginCancelled()));
  log(QStringLiteral("oidc deeplink: 사용자가 로그인을 취소했다"));
}

}  // namespace torvane::app
