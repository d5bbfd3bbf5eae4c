/*
 * Takes the links the app is opened with and turns each into a finished sign-in, a room invite to
 * accept, or nothing. A link from the command line or the link channel goes to onUri, which offers
 * it to the sign-in part first and only then looks for an invite token. A token waits in
 * pendingJoinToken_, the state the invite steps share, until an account is present. It then leaves
 * that field, and redeem asks the user, joins the room and shows the outcome. Sign-in and redeem
 * run as coroutines that nobody awaits, so each catches and logs its own exceptions.
 */
#include "app/core/deep_link.h"

#include <QCoreApplication>
#include <QUrlQuery>

#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/i18n.h"
#include "app/core/platform/desktop_scheme.h"
#include "app/core/platform/link_channel.h"
#include "app/core/social_login.h"

namespace torvane::app {

using i18n::tr;

namespace {

QString inviteTitle() {
  return tr(QStringLiteral("초대 수락"), QStringLiteral("Accept invite"),
            {QStringLiteral("接受邀请"), QStringLiteral("接受邀請"), QStringLiteral("招待を承認")});
}

QString inviteBody() {
  return tr(
      QStringLiteral("받은 초대로 방에 게스트로 참여합니다. 내 대화와 AI 설정은 그대로 유지되고, 이 방 하나만 초대한 "
                     "기기에 연결됩니다. 신뢰하는 초대만 수락하세요.\n\n수락하시겠습니까?"),
      QStringLiteral("You will join this room as a guest. Your own conversations and AI settings stay unchanged; "
                     "only this room connects to the inviter's device. Accept only invites you trust.\n\nAccept?"),
      {QStringLiteral("您将以访客身份加入此房间。您自己的对话和 AI 设置保持不变，只有这个房间会连接到邀请者的设备。"
                      "请只接受您信任的邀请。\n\n要接受吗？"),
       QStringLiteral("您將以訪客身分加入此房間。您自己的對話和 AI 設定保持不變，只有這個房間會連線到邀請者的裝置。"
                      "請只接受您信任的邀請。\n\n要接受嗎？"),
       QStringLiteral("ゲストとしてこのルームに参加します。自分の会話と AI 設定はそのまま残り、このルームだけが"
                      "招待した機器につながります。信頼できる招待だけを承認してください。\n\n承認しますか？")});
}

QString cancelText() {
  return tr(QStringLiteral("취소"), QStringLiteral("Cancel"),
            {QStringLiteral("取消"), QStringLiteral("取消"), QStringLiteral("キャンセル")});
}

QString acceptText() {
  return tr(QStringLiteral("수락"), QStringLiteral("Accept"),
            {QStringLiteral("接受"), QStringLiteral("接受"), QStringLiteral("承認")});
}

QString checkingText() {
  return tr(QStringLiteral("초대 확인 중…"), QStringLiteral("Checking invite…"),
            {QStringLiteral("正在确认邀请…"), QStringLiteral("正在確認邀請…"), QStringLiteral("招待を確認中…")});
}

QString cancelledText() {
  return tr(QStringLiteral("초대를 취소했습니다"), QStringLiteral("Invite cancelled"),
            {QStringLiteral("已取消邀请"), QStringLiteral("已取消邀請"), QStringLiteral("招待をキャンセルしました")});
}

QString joinedText(const std::optional<QString>& title) {
  // Only a missing title gets the generic word; a title that is present but empty is shown as it
  // is.
  const QString room = title.value_or(tr(QStringLiteral("방"), QStringLiteral("room"),
                                         {QStringLiteral("房间"), QStringLiteral("房間"), QStringLiteral("ルーム")}));
  return tr(QStringLiteral("「") + room + QStringLiteral("」에 참여했습니다"),
            QStringLiteral("Joined \"") + room + QLatin1Char('"'),
            {QStringLiteral("已加入「") + room + QStringLiteral("」"),
             QStringLiteral("已加入「") + room + QStringLiteral("」"),
             QStringLiteral("「") + room + QStringLiteral("」に参加しました")});
}

QString joinFailedText(const QString& why) {
  return tr(QStringLiteral("초대 참여 실패: ") + why, QStringLiteral("Failed to join invite: ") + why,
            {QStringLiteral("加入邀请失败: ") + why, QStringLiteral("加入邀請失敗: ") + why,
             QStringLiteral("招待への参加に失敗: ") + why});
}

// The chat service's message of a failure (the text the user reads after the lead-in).
QString failureMessage(const std::exception& e) {
  // An AppError carries its message as a QString; the what() text of other exceptions is read as
  // UTF-8.
  if (auto* a = dynamic_cast<const AppError*>(&e)) return a->message();
  return QString::fromUtf8(e.what());
}

}  // namespace

// Fills the unset hooks so that later code can call them unchecked. The default accountId reports
// no account, which leaves an invite pending. oidc and shell have no default and must be supplied;
// redeemInvite and takeJoinMemberWarning may stay empty, as redeem tests them before use.
DeepLinkHandler::DeepLinkHandler(DeepLinkEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {
  if (!env_.web) env_.web = WebSettings::fromEnvironment();
  if (!env_.log) env_.log = [](QString line) { AppLog::write(std::move(line)); };
  if (!env_.accountId) env_.accountId = [] { return std::optional<int64_t>(); };
  if (!env_.registerScheme)
    env_.registerScheme = [] { return DesktopScheme().registerScheme(QCoreApplication::applicationFilePath()); };
  if (!env_.resumeLogin) env_.resumeLogin = [](OidcDoneResult) -> QCoro::Task<void> { co_return; };
  Q_ASSERT(env_.oidc && env_.shell);
}

// Starts at 1 because the first argument is the program itself. The first argument with a scheme
// wins: of "app", "--x", "/tmp/f", "torvane:abc" the last is returned. Whether the link is of use
// is decided later, in onUri.
std::optional<QString> DeepLinkHandler::linkFromArguments(const QStringList& args) {
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QUrl u(args[i], QUrl::StrictMode);
    if (u.isValid() && !u.scheme().isEmpty() && !args[i].startsWith(QLatin1Char('-'))) return args[i];
  }
  return std::nullopt;
}

// Works once; a later call returns at once and ignores its link and channel.
void DeepLinkHandler::start(const std::optional<QString>& startLink, LinkChannel* channel) {
  if (started_) return;
  started_ = true;
  // A returned text means failure. It is only logged, and start goes on.
  if (auto e = env_.registerScheme()) log(QStringLiteral("windows protocol register failed: ") + *e);
  // Set before the start link is handled, since that link may itself be the return from a sign-in.
  env_.oidc->setColdStartHandler([this](OidcDoneResult r) -> QCoro::Task<void> {
    try {
      co_await env_.resumeLogin(r);
    } catch (const OidcLoginCancelled&) {
      log(QStringLiteral("oidc deeplink: cold 결과 — 사용자가 취소했다"));
    }
  });
  try {
    if (startLink && !startLink->isEmpty()) onUri(QUrl(*startLink));
  } catch (const std::exception& e) {
    log(QStringLiteral("deeplink initial failed: ") + errorText(e));
  }
  if (channel)
    QObject::connect(channel, &LinkChannel::linkReceived, this, [this](QString link) {
      // An empty text on the channel carries no link and only brings up the main window.
      if (link.isEmpty()) {
        env_.shell->showMainWindow();
        return;
      }
      onUri(QUrl(link));
    });
}

void DeepLinkHandler::onUri(const QUrl& uri) {
  if (env_.oidc->matches(uri)) {
    completeSignIn(uri);
    return;
  }
  const auto token = extractJoinToken(uri);
  if (token && !token->isEmpty()) {
    // A newer token replaces one still waiting, so at most one invite is pending.
    setPending(token);
    tryRedeem();
  }
}

// Takes the link by value: the coroutine may resume after the caller's QUrl is gone.
QCoro::Task<void> DeepLinkHandler::completeSignIn(QUrl uri) {
  try {
    co_await env_.oidc->complete(std::move(uri));
  } catch (const std::exception& e) {
    log(QStringLiteral("oidc deeplink: complete failed: ") + errorText(e));
  }
}

// Looks in the path, then the query value t, then the fragment, and returns the first that is not
// empty. Path /join/abc, path /join with t=abc, and path /join with fragment abc all give "abc".
// For the app's own scheme the host is not read, so host "join" with path /abc gives "abc" too.
std::optional<QString> DeepLinkHandler::extractJoinToken(const QUrl& uri) const {
  const QString scheme = uri.scheme().toLower();
  bool accepted = scheme == QLatin1String("torvane");
  if (scheme == QLatin1String("https") || scheme == QLatin1String("http")) {
    const QString host = uri.host().toLower();
    const QString& domain = env_.web->webDomain;
    // The added dot keeps look-alike hosts out: with domain "a.test", "b.a.test" passes and
    // "ba.test" does not. The host is in lower case here, so webDomain must be as well.
    accepted = (host == domain || host.endsWith(QLatin1Char('.') + domain)) &&
               uri.path().startsWith(QLatin1String("/join"));
  }
  if (!accepted) return std::nullopt;
  QStringList segments = uri.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // Without this, a bare /join would yield "join" as the token and the query and fragment would
  // never be read.
  segments.removeAll(QStringLiteral("join"));
  if (!segments.isEmpty()) return segments.last();
  const QUrlQuery query(uri);
  const QString t = query.queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded);
  if (!t.isEmpty()) return t;
  const QString fragment = uri.fragment(QUrl::FullyDecoded);
  if (!fragment.isEmpty()) return fragment;
  return std::nullopt;
}

void DeepLinkHandler::setPending(std::optional<QString> token) {
  const bool had = pendingJoinToken_.has_value();
  pendingJoinToken_ = std::move(token);
  // Signals only a change between having a token and having none; swapping one token for another
  // is silent. The field is set first, so a listener reads the new state.
  if (had != pendingJoinToken_.has_value()) emit pendingInviteChanged();
}

void DeepLinkHandler::tryRedeem() {
  if (!pendingJoinToken_ || !env_.accountId()) return;
  QString token = *pendingJoinToken_;
  // Cleared before the redeem starts, so another call while the dialog is open cannot redeem the
  // same token twice.
  setPending(std::nullopt);
  redeemLogged(std::move(token));
}

QCoro::Task<void> DeepLinkHandler::redeemLogged(QString token) {
  try {
    co_await redeem(std::move(token));
  } catch (const std::exception& e) {
    log(QStringLiteral("deeplink: redeem failed: ") + errorText(e));
  }
  // Counts every ended run, including those declined, failed or put back for later.
  ++redeemsEnded_;
}

QCoro::Task<void> DeepLinkHandler::redeem(QString token) {
  AppShell& shell = *env_.shell;
  if (!shell.contentReady()) {
    // Without content to show the dialog on, the token goes back and waits for the next tryRedeem
    // call.
    setPending(token);
    co_return;
  }
  const bool yes = co_await shell.confirm(inviteTitle(), inviteBody(), cancelText(), acceptText());
  // Declining drops the token, as does a failed join below; the user has to open the link again.
  if (!yes) {
    shell.showMessage(cancelledText());
    co_return;
  }
  shell.showMessage(checkingText());
  std::optional<QString> title;
  try {
    // Thrown inside the try so that a missing hook reaches the user through the same failure
    // message as a refused join.
    if (!env_.redeemInvite) throw AppError(QStringLiteral("joining rooms is not available"));
    title = co_await env_.redeemInvite(token);
  } catch (const std::exception& e) {
    shell.showMessage(joinFailedText(failureMessage(e)), AppShell::failure);
    co_return;
  }
  shell.setSection(AppShell::pelsune);
  // The join has already succeeded here; a warning takes the place of the joined text.
  const std::optional<QString> warning = env_.takeJoinMemberWarning ? env_.takeJoinMemberWarning() : std::nullopt;
  if (warning)
    shell.showMessage(*warning, AppShell::warning);
  else
    shell.showMessage(joinedText(title));
}

}  // namespace torvane::app
