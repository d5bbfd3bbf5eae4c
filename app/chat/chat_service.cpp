/*
 * Carries the chat's account life cycle across its sections and holds the built-in greeting and
 * guide texts. bindAccount empties the sections, points the store at the account, reads its
 * settings and room files and ends in ensureLoaded, which brings in threads differently on a host
 * of chats and on a client of a remote one. clearForLogout undoes a binding. Work that must not
 * hold up loading goes through detach, while steps that later ones depend on are awaited. The AI
 * side is optional, so its pointer is tested before each use.
 */
#include "app/chat/chat_service.h"

#include <cerrno>
#include <cstdio>

#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalBlocker>

#include "app/chat/store/chat_files.h"
#include "app/chat/host/chat_host_server.h"
#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/i18n.h"
#include "app/core/support_dir.h"
#include "common/fs_util.h"

#include <nlohmann/json.hpp>

namespace torvane::app::chat {

namespace {

QString errorOf(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// Languages 1 to 4 are English, Simplified Chinese, Traditional Chinese and Japanese; any other
// number, 0 included, gives the Korean text.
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

// Each language supplies nine entries in the same order, the second and eighth empty. A
// translation must keep that shape, so the closing paragraph stays the ninth line. Unknown
// languages fall to Korean, as in the greeting.
QString roomGuideText(int lang) {
  QStringList l;
  switch (lang) {
    case 1:
      l = {QStringLiteral("This is a project — where conversation accumulates into assets 📁"),
           QString(),
           QStringLiteral("· Use one room per project/topic. Casual chat belongs in the chat tab."),
           QStringLiteral("· With the AI button off, your text is kept like a memo; on, participating devices reply."),
           QStringLiteral("· Say decisions and numbers in the room — the AI can't know what was decided elsewhere."),
           QStringLiteral("· Give files via attach (＋) or a shared folder so they bind to the room's context."),
           QStringLiteral("· How to ask: room + period + document type. e.g. \"Summarize last month here as a weekly "
                          "report.\""),
           QString(),
           QStringLiteral("Send your first message and the AI will start by settling the room name — the working "
                          "folder is renamed to match.")};
      break;
    case 2:
      l = {QStringLiteral("这里是项目 — 对话在这里沉淀为资产 📁"),
           QString(),
           QStringLiteral("· 一个房间对应一个项目/主题。闲聊请用普通对话标签。"),
           QStringLiteral("· 关闭输入框的 AI 按钮时只像备忘一样记录，打开时参与的设备会回答。"),
           QStringLiteral("· 决定和数字请在对话中说出来 — 在别处决定的事 AI 无从得知。"),
           QStringLiteral("· 文件通过附件(＋)或共享文件夹提供，就会绑定到房间的上下文。"),
           QStringLiteral("· 提需求的方法：房间+期间+文档类型。例) \"把这个房间上个月的内容整理成周报\""),
           QString(),
           QStringLiteral("发送第一条消息后，AI 会先帮你确定房间名称 — 工作文件夹也会一起改成同名。")};
      break;
    case 3:
      l = {QStringLiteral("這裡是專案 — 對話在這裡沉澱為資產 📁"),
           QString(),
           QStringLiteral("· 一個房間對應一個專案/主題。閒聊請用一般對話分頁。"),
           QStringLiteral("· 關閉輸入框的 AI 按鈕時只像備忘一樣記錄，開啟時參與的裝置會回答。"),
           QStringLiteral("· 決定和數字請在對話中說出來 — 在別處決定的事 AI 無從得知。"),
           QStringLiteral("· 檔案透過附件(＋)或共用資料夾提供，就會綁定到房間的脈絡。"),
           QStringLiteral("· 提需求的方法：房間+期間+文件類型。例) \"把這個房間上個月的內容整理成週報\""),
           QString(),
           QStringLiteral("傳送第一則訊息後，AI 會先幫你確定房間名稱 — 工作資料夾也會一起改成同名。")};
      break;
    case 4:
      l = {QStringLiteral("ここはプロジェクト — 会話が資産として積み上がる部屋です 📁"),
           QString(),
           QStringLiteral("· 1 部屋 = 1 プロジェクト/テーマで使ってください。雑談は通常のチャットタブへ。"),
           QStringLiteral(
               "· 入力欄の AI ボタンをオフにするとメモのように記録だけ、オンにすると参加デバイスが答えます。"),
           QStringLiteral("· 決定や数字は会話の中で言葉にしてください — 外で決めたことは AI にはわかりません。"),
           QStringLiteral("· ファイルは添付(＋)か共有フォルダで渡すと部屋の文脈に結び付きます。"),
           QStringLiteral("· 頼み方：部屋+期間+文書の種類。例) \"この部屋の先月の内容を週報にまとめて\""),
           QString(),
           QStringLiteral(
               "最初のメッセージを送ると、AI がまず部屋の名前を決めます — 作業フォルダも同じ名前に変わります。")};
      break;
    default:
      l = {QStringLiteral("여기는 프로젝트예요 — 말이 쌓여 자산이 되는 방입니다 📁"),
           QString(),
           QStringLiteral("· 방 하나 = 프로젝트/주제 하나로 쓰세요. 잡담은 일반 대화 탭이 맞아요."),
           QStringLiteral("· 입력창의 AI 버튼을 끄고 쓰면 메모처럼 기록만 되고, 켜고 쓰면 참여 기기들이 답해요."),
           QStringLiteral("· 결정과 숫자는 대화에 말로 남겨 주세요 — 밖에서 정한 건 AI가 모릅니다."),
           QStringLiteral("· 파일은 첨부(＋)나 공유 폴더로 주면 방 맥락에 묶여요."),
           QStringLiteral("· 시키는 법: 방+기간+문서종류. 예) \"이 방 지난달 내용, 주간보고서로 정리해줘\""),
           QString(),
           QStringLiteral("첫 메시지를 보내면 AI가 방 이름부터 정해 드려요 — 작업 폴더도 같은 이름으로 함께 바뀝니다.")};
  }
  // An empty entry turns into a blank line here: nine entries give eight line breaks, and the two
  // empty ones set the title and the closing paragraph apart.
  return l.join(QLatin1Char('\n'));
}

// Trims the ends, folds inner runs of whitespace to one space and lowers the case, so "  My   Room
// " becomes "my room". The result is for comparing, not for display.
QString normalizeRoomName(const QString& name) { return name.simplified().toLower(); }

// Gives back the first clashing title as it was written, not its normalized form. The list must
// leave out the title of the room being renamed, or the room clashes with itself.
std::optional<QString> duplicateRoomName(const QString& name, const QStringList& titles) {
  const QString n = normalizeRoomName(name);
  // A name of nothing but whitespace counts as no name and clashes with nothing, even with an
  // empty title in the list.
  if (n.isEmpty()) return std::nullopt;
  for (const QString& t : titles) {
    if (normalizeRoomName(t) == n) return t;
  }
  return std::nullopt;
}

// Reads the part of the id before the first underscore as milliseconds since 1970:
// "1700000000000_x" gives 14 November 2023, 22:13:20 UTC, in local time. An id without an
// underscore is read whole.
std::optional<QDateTime> roomCreatedAtFromId(const QString& roomId) {
  bool ok = false;
  const qint64 ms = roomId.section(QLatin1Char('_'), 0, 0).toLongLong(&ok);
  // The limit is the last millisecond of 1999 in UTC, so a small leading number such as the 12 of
  // "12_x" is not taken for a date.
  if (!ok || ms <= 946684799999LL) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
}

// The sections receive this object while it is still being built, in the order the class declares
// its members. A section's constructor may therefore use env_ but must not reach a section
// declared after it.
ChatService::ChatService(ChatEnv env, QObject* parent)
    : QObject(parent),
      env_(std::move(env)),
      store_(*this),
      host_(*this),
      client_(*this),
      folders_(*this),
      rooms_(*this),
      attachments_(*this),
      replicas_(*this),
      hostChoice_(*this),
      publicHost_(*this) {
  // The approvals shown belong to the current thread, so both a change in the threads and a switch
  // to another thread can alter them.
  connect(&store_, &ChatStore::threadsChanged, this, &ChatService::pendingApprovalsChanged);
  connect(&store_, &ChatStore::currentChanged, this, &ChatService::pendingApprovalsChanged);
}

ChatService::~ChatService() = default;

void ChatService::log(const QString& line) const { env_.log(line); }

void ChatService::onGuestStoreMade(std::function<void(ChatService&)> made) { guestStoreMade_ = std::move(made); }

void ChatService::setGuestIdentity(QString email, bool allowExec) {
  guestEmail_ = email.trimmed();
  store_.changeSettings([allowExec](ChatSettings& s) { s.publicHostAllowExec = allowExec; });
}

// The returned optional always holds a value: an account without an e-mail yields an empty string,
// so callers have to test the text and not just the optional.
std::optional<QString> ChatService::selfEmail() const {
  // A guest store speaks for its member.
  if (guestMode_ && !guestEmail_.isEmpty()) return guestEmail_;
  auto e = env_.account().email();
  if (!e) return QString();
  return e;
}
// 0 stands for an account that has no virtual id yet.
int64_t ChatService::selfVid() const {
  const auto v = env_.account().virtualId();
  return v.value_or(0);
}
QString ChatService::selfDeviceName() const { return env_.account().deviceName(); }

// The path is taken by value because the coroutine still needs it after a suspension, when a
// caller's string could be gone. The await sits inside the try, so a failure that arrives later is
// caught too.
QCoro::Task<void> ChatService::registerShare(QString path) {
  try {
    co_await env_.service().registerShare(path);
  } catch (const std::exception& e) {
    log(QStringLiteral("room folder share register failed: %1").arg(errorOf(e)));
  }
}

QCoro::Task<void> ChatService::removeShare(QString path) {
  try {
    co_await env_.service().removeShare(path);
  } catch (const std::exception& e) {
    log(QStringLiteral("room folder share remove failed: %1").arg(errorOf(e)));
  }
}

// Without an AI side only the store's own record counts.
bool ChatService::isThreadBusy(const QString& threadId) const {
  return store_.isThreadWorking(threadId) || (ai_ && ai_->isThreadBusy(threadId));
}

bool ChatService::busy() const {
  const auto id = store_.currentId();
  return id && isThreadBusy(*id);
}

// The runs are stopped first and the store's busy mark is dropped after. The mark is dropped
// without an AI side as well, so a thread cannot stay busy for want of one.
void ChatService::stop(const QString& threadId) {
  if (ai_) {
    ai_->stop(threadId);
  } else {
    log(QStringLiteral("§6bm.3 ⏹(%1) — 끊은 실행 0개").arg(threadId));
  }
  store_.stopBusy(threadId);
}

// ---- across the sections ----------------------------------------------------------------

QCoro::Task<void> ChatService::bindAccount(std::optional<int64_t> accountId) {
  // No account means nothing to do here; signing out goes through clearForLogout.
  if (!accountId) co_return;
  // Binding the same account again is free once it is loaded. If it is not loaded yet, the whole
  // sequence below runs again.
  if (store_.accountId() == accountId && store_.loaded()) co_return;
  // The server is stopped only when another account was bound: going from 7 to 9 stops it, while a
  // first bind or a repeat of 7 does not. It is awaited so that the server is down before the
  // sections are emptied.
  if (store_.accountId() && store_.accountId() != accountId) co_await host_.stopServer();
  client_.reset();
  rooms_.clear();
  attachments_.clear();
  replicas_.clear();
  if (ai_) ai_->clearTurns();
  // The store changes account before anything is read, so the migration, settings and room files
  // that follow belong to the new one.
  store_.rebind(accountId);
  store_.migrateLegacyIfNeeded(*accountId);
  store_.loadConfig();
  rooms_.loadFiles();
  co_await ensureLoaded();
}

QCoro::Task<void> ChatService::ensureLoaded() {
  // A caller turned away here returns at once and does not wait for a load.
  if (!store_.beginLoad()) co_return;
  client_.loadOutbox();
  // Read once, so the whole load keeps to one side even if the setting changes during an await.
  const bool isClient = store_.isClient();
  replicas_._loadReplicaIndex();
  replicas_._isolateForkedRooms();
  if (!isClient) {
    store_.loadLocalThreads();
    co_await replicas_._backfillRoomHostVid();
  }
  // Awaited before a current thread is picked below, so guides made on a first run can be among
  // the candidates.
  if (!isClient && !guestMode_ && ai_) co_await ai_->seedGuidesIfFirstRun();
  rooms_.seedGuestShells();
  rooms_.ensureGuestPoll();
  // A thread already current is kept; with an empty list none becomes current.
  if (!isClient && !store_.currentId()) {
    const auto list = store_.threads();
    if (!list.empty()) store_.setCurrentId(list.front()->id);
  }
  if (!isClient) {
    // Runs on by itself; the folders follow when a root is known.
    detach(attachFoldersThenReseed(), QStringLiteral("ensureLoaded"));
  }
  // Rooms joined earlier come back from the coordination server; bot binds are retried. A
  // guest store's rooms are its member's, on this host.
  if (!guestMode_) {
    detach(rooms_.restoreJoinedRoomsFromServer(), QStringLiteral("ensureLoaded"));
    rooms_.ensureBotHeal();
    if (!isClient) detach(publicHost_.ensureOwnerUserFolder(), QStringLiteral("ensureLoaded"));
  }
  if (!isClient && ai_) ai_->startJobWatches();
  store_.announceList();
  // The list has been announced once already, so the screen need not wait for the network. Local
  // threads are moved to the host before its list is fetched, which lets that list include them;
  // the second announcement shows the result.
  if (isClient) {
    co_await replicas_._migrateLocalThreadsToHost();
    co_await client_.fetchRemoteList();
    store_.announceList();
    if (const auto current = store_.currentId()) {
      detach(client_.fetchRemoteThread(*current), QStringLiteral("ensureLoaded"));
      client_.startWatch();
    }
  }
}

QCoro::Task<int> ChatService::reseedGuides() {
  // The load comes first, since the client test and the guides already present depend on it.
  co_await ensureLoaded();
  // A client's threads live on its AI host.
  if (store_.isClient()) co_return 0;
  // An exception leaves from here, before the list is announced.
  const int made = ai_ ? co_await ai_->reseedGuides() : 0;
  store_.announceList();
  co_return made;
}

QCoro::Task<void> ChatService::attachFoldersThenReseed() {
  co_await folders_.attachPendingRoomFolders();
  // Asked again after the await, as the setting may have changed meanwhile. The channel is
  // detached so that it does not delay the registry.
  if (ai_ && !store_.isClient()) detach(ai_->ensureRoomTalkChannel(), QStringLiteral("ensureRoomTalkChannel"));
  co_await rooms_.reseedRoomShareRegistry();
}

// Unlike a change of account, this stops the server unconditionally and also resets the host
// choice. The store lets go of its account last, after the sections are cleared, and the next
// bindAccount then counts as a first bind.
QCoro::Task<void> ChatService::clearForLogout() {
  co_await host_.stopServer();
  client_.reset();
  rooms_.clear();
  attachments_.clear();
  replicas_.clear();
  hostChoice_.reset();
  if (ai_) ai_->clearTurns();
  store_.rebind(std::nullopt);
}

// ---- the room AI switch ----

QCoro::Task<void> ChatService::setAiAssist(QString roomId, bool on) {
  {
    // Keeps the store from signalling the change before it is on disk. The block mutes every
    // signal of the store, so its scope must end before the await below, or unrelated changes
    // would go unheard.
    const QSignalBlocker quiet(store_);
    store_.changeSettings([&](ChatSettings& c) { c.aiAssistRooms[roomId] = on; });
  }
  store_.saveConfig();
  co_await store_.configOnDisk();
  // Sent by hand, because the blocker swallowed whatever the change itself would have emitted.
  emit store_.settingsChanged();
}

}  // namespace torvane::app::chat
