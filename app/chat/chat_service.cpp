#include "app/chat/chat_service.h"

#include <cerrno>
#include <cstdio>

#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "app/chat/chat_app_wiring.h"
#include "app/chat/chat_host_server.h"
#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/i18n.h"
#include "app/core/support_dir.h"
#include "common/fs_util.h"

namespace torvane::app::chat {

namespace {

QString errorOf(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

QString greetingText(int lang) {
  switch (lang) {
    case 1:
      return QString::fromUtf8(
          "Hi 👋 This is a one-on-one chat with the AI. It runs on your own subscription (no API tokens).\n\n· Unlike "
          "a project, this is a lightweight chat with no working folder or asset-building — to grow a conversation "
          "into a project, create one in My Projects.\n· Attach files with the ＋ below.\n· You can also select text "
          "in a reply and \"Ask AI\" to follow up.\n\nHow can I help?");
    case 2:
      return QString::fromUtf8(
          "你好 👋 这是与 AI 的一对一对话。使用你自己的订阅运行（非 API 令牌）。\n\n· 与项目不同，这是没有工作文件夹和"
          "资产沉淀的轻量对话 — 若要把对话沉淀为项目，请在“我的项目”中创建项目。\n· 用下方 ＋ 添加文件。\n· 也可以选"
          "中回复中的文字用\"询问 AI\"追问。\n\n有什么可以帮您？");
    case 3:
      return QString::fromUtf8(
          "你好 👋 這是與 AI 的一對一對話。使用你自己的訂閱運行（非 API 權杖）。\n\n· 與專案不同，這是沒有工作資料夾和"
          "資產沉澱的輕量對話 — 若要把對話沉澱為專案，請在「我的專案」中建立專案。\n· 用下方 ＋ 新增檔案。\n· 也可以選"
          "取回覆中的文字用「詢問 AI」追問。\n\n有什麼可以幫您？");
    case 4:
      return QString::fromUtf8(
          "こんにちは 👋 ここは AI との 1 対 1 のチャットです。ご自身のサブスクリプションで動作します（API トークン不"
          "要）。\n\n· プロジェクトと違い、作業フォルダや資産化のない軽量なチャットです — 会話をプロジェクトに育てた"
          "い場合は「マイプロジェクト」で作成してください。\n· 下の ＋ でファイルを添付できます。\n· 返信の文を選んで"
          "「AI に質問」で続けて聞くこともできます。\n\n何かお手伝いできますか？");
    default:
      return QString::fromUtf8(
          "안녕하세요 👋 여기는 AI와 나누는 1:1 대화예요. 내 정액제 구독으로 그대로 동작합니다(API 토큰 아님).\n\n· "
          "프로젝트와 달리 작업 폴더·자산화가 없는 가벼운 대화예요 — 대화를 프로젝트로 쌓고 싶으면 마이 프로젝트에서 "
          "새 프로젝트를 만드세요.\n· 파일은 아래 ＋(첨부)로 줄 수 있어요.\n· 답변의 문장을 끌어 \"AI문의\"로 이어 "
          "물어볼 수도 있어요.\n\n무엇을 도와드릴까요?");
  }
}

QString normalizeRoomName(const QString& name) { return name.simplified().toLower(); }

std::optional<QString> duplicateRoomName(const QString& name, const QStringList& titles) {
  const QString n = normalizeRoomName(name);
  if (n.isEmpty()) return std::nullopt;
  for (const QString& t : titles) {
    if (normalizeRoomName(t) == n) return t;
  }
  return std::nullopt;
}

std::optional<QDateTime> roomCreatedAtFromId(const QString& roomId) {
  bool ok = false;
  const qint64 ms = roomId.section(QLatin1Char('_'), 0, 0).toLongLong(&ok);
  if (!ok || ms <= 946684799999LL) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
}

ChatEnv ChatEnv::appDefaults() { return chatEnvFrom(AppState::instance(), CoordinatorClient::instance()); }

ChatService& ChatService::instance() {
  static ChatService* s = [] {
    auto* chat = new ChatService();
    // The app's sync tick drives the app's chat.
    wireChatIntoAppState(AppState::instance().env(), *chat);
    return chat;
  }();
  return *s;
}

ChatService::ChatService(ChatEnv env, QObject* parent)
    : QObject(parent),
      env_(std::move(env)),
      store_(*this),
      host_(*this),
      client_(*this),
      folders_(*this),
      rooms_(*this) {
  connect(&store_, &ChatStore::threadsChanged, this, &ChatService::pendingApprovalsChanged);
  connect(&store_, &ChatStore::currentChanged, this, &ChatService::pendingApprovalsChanged);
}

ChatService::~ChatService() = default;

void ChatService::log(const QString& line) const {
  if (env_.log) env_.log(line);
}

std::optional<QString> ChatService::selfEmail() const {
  auto e = env_.email ? env_.email() : std::nullopt;
  if (!e) return QString();
  return e;
}
int64_t ChatService::selfVid() const {
  const auto v = env_.virtualId ? env_.virtualId() : std::nullopt;
  return v.value_or(0);
}
QString ChatService::selfDeviceName() const { return env_.deviceName ? env_.deviceName() : QString(); }

QCoro::Task<void> ChatService::registerShare(QString path) {
  if (!env_.registerShare) co_return;
  try {
    co_await env_.registerShare(path);
  } catch (const std::exception& e) {
    log(QStringLiteral("room folder share register failed: %1").arg(errorOf(e)));
  }
}

QCoro::Task<void> ChatService::removeShare(QString path) {
  if (!env_.removeShare) co_return;
  try {
    co_await env_.removeShare(path);
  } catch (const std::exception&) {
  }
}

bool ChatService::isThreadBusy(const QString& threadId) const {
  return store_.isThreadWorking(threadId) || (ai_ && ai_->isThreadBusy(threadId));
}

bool ChatService::busy() const {
  const auto id = store_.currentId();
  return id && isThreadBusy(*id);
}

void ChatService::stop(const QString& threadId) {
  if (ai_) {
    ai_->stop(threadId);
  } else {
    log(QStringLiteral("§6bm.3 ⏹(%1) — 끊은 실행 0개").arg(threadId));
  }
  store_.releaseBusy(threadId);
  store_.notifyThreads();
}

// ---- across the sections ----------------------------------------------------------------

QCoro::Task<void> ChatService::bindAccount(std::optional<int64_t> accountId) {
  if (!accountId) co_return;
  if (store_.accountId() == accountId && store_.loaded()) co_return;
  if (store_.accountId() && store_.accountId() != accountId) co_await host_.stopServer();
  client_.reset();
  rooms_.clear();
  if (ai_) ai_->clearTurns();
  store_.rebind(accountId);
  store_.migrateLegacyIfNeeded(*accountId);
  store_.loadConfig();
  rooms_.loadFiles();
  co_await ensureLoaded();
}

QCoro::Task<void> ChatService::ensureLoaded() {
  if (!store_.beginLoad()) co_return;
  client_.loadOutbox();
  const bool isClient = store_.isClient();
  if (!isClient) store_.loadLocalThreads();
  rooms_.seedGuestShells();
  if (!isClient && !store_.currentId()) {
    const auto list = store_.threads();
    if (!list.empty()) store_.setCurrentId(list.front()->id);
  }
  if (!isClient) {
    // Runs on by itself; the folders follow when a root is known.
    detach(attachFoldersThenReseed(), QStringLiteral("ensureLoaded"));
  }
  // Rooms joined earlier come back from the coordination server; bot binds are retried.
  detach(rooms_.restoreJoinedRoomsFromServer(), QStringLiteral("ensureLoaded"));
  rooms_.ensureBotHeal();
  store_.notifyThreads();
  if (isClient) {
    co_await client_.fetchRemoteList();
    store_.notifyThreads();
    if (const auto current = store_.currentId()) {
      detach(client_.fetchRemoteThread(*current), QStringLiteral("ensureLoaded"));
      client_.startWatch();
    }
  }
}

QCoro::Task<void> ChatService::attachFoldersThenReseed() {
  co_await folders_.attachPendingRoomFolders();
  co_await rooms_.reseedRoomShareRegistry();
}

QCoro::Task<void> ChatService::clearForLogout() {
  co_await host_.stopServer();
  client_.reset();
  rooms_.clear();
  if (ai_) ai_->clearTurns();
  store_.rebind(std::nullopt);
}

}  // namespace torvane::app::chat
