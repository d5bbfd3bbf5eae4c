#include "app/chat/chat_service.h"

#include <cerrno>
#include <cstdio>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "app/chat/chat_files.h"
#include "app/chat/chat_host_server.h"
#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/i18n.h"
#include "app/core/support_dir.h"
#include "common/fs_util.h"

namespace torvane::app::chat {

namespace {

std::string u8(const QString& s) { return s.toStdString(); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

std::optional<QByteArray> readWhole(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.readAll();
}

QString errorOf(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Named rooms say so in their first message instead of the guide's last paragraph.
QString namedRoomLine(int lang) {
  switch (lang) {
    case 1:
      return QString::fromUtf8("The name is set — the working folder was created with the same name. Go ahead and start.");
    case 2:
      return QString::fromUtf8("名称已确定 — 工作文件夹也已用同名创建。可以直接开始。");
    case 3:
      return QString::fromUtf8("名稱已確定 — 工作資料夾也已用同名建立。可以直接開始。");
    case 4:
      return QString::fromUtf8("名前は決まっています — 作業フォルダも同じ名前で作成済みです。そのまま始めてください。");
    default:
      return QString::fromUtf8("이름은 이미 정해졌어요 — 작업 폴더도 같은 이름으로 만들어 뒀습니다. 바로 시작하세요.");
  }
}

int langIndex() { return static_cast<int>(i18n::currentLang()); }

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

QString normalizeRoomName(const QString& name) {
  return name.simplified().toLower();
}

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

QString roomMovePlanName(RoomMovePlan p) {
  static const char* names[] = {"move",           "treeOnly",  "denyNotRoom", "denyGuest",
                                "denySelf",       "denyHasKids", "denySameParent", "denyDepth",
                                "denyBusy",       "denyPathTooLong", "moveFailed"};
  return QString::fromLatin1(names[static_cast<int>(p)]);
}

ChatEnv ChatEnv::appDefaults() {
  ChatEnv e;
  e.supportDir = [] { return torvane::app::supportDir(); };
  e.log = [](QString line) { AppLog::write(std::move(line)); };
  return e;
}

ChatService& ChatService::instance() {
  static ChatService* s = new ChatService();
  return *s;
}

ChatService::ChatService(ChatEnv env, QObject* parent)
    : QObject(parent),
      env_(std::move(env)),
      rootPrefs_(env_.supportDir, [this]() -> std::optional<QString> {
        return env_.defaultProjectRoot ? env_.defaultProjectRoot() : std::nullopt;
      }) {
  readSaveTimer_.setSingleShot(true);
  readSaveTimer_.setInterval(300);
  connect(&readSaveTimer_, &QTimer::timeout, this, [this] { saveReadStates(); });
  readReportTimer_.setSingleShot(true);
  readReportTimer_.setInterval(1000);
  connect(&readReportTimer_, &QTimer::timeout, this, [this] { flushReadReports(); });
  // Thread files still with the writer reach the disk before the app ends.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, [this] { writer_.flush(); });
  }
}

ChatService::~ChatService() {
  writer_.flush();
  watchGen_++;
  mirrorTimer_.reset();
}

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

// ---- store folder and files -----------------------------------------------------------------

std::optional<QString> ChatService::dir() {
  const auto support = env_.supportDir ? env_.supportDir() : std::nullopt;
  if (!support || support->isEmpty()) return std::nullopt;
  const QString chat = joinPath(*support, QStringLiteral("chat"));
  const QString d = joinPath(chat, accountId_ ? QString::number(*accountId_) : QStringLiteral("anon"));
  if (!QDir().mkpath(d)) return std::nullopt;
  // The store is the user's alone.
  makePrivateDir(chat);
  makePrivateDir(d);
  storePath_ = d;
  return d;
}

std::optional<QString> ChatService::threadsDir() {
  const auto d = dir();
  if (!d) return std::nullopt;
  return joinPath(*d, QStringLiteral("chat_threads"));
}

void ChatService::migrateLegacyIfNeeded(int64_t accountId) {
  const auto support = env_.supportDir ? env_.supportDir() : std::nullopt;
  if (!support || support->isEmpty()) return;
  const QString chatDir = joinPath(*support, QStringLiteral("chat"));
  const QString marker = joinPath(chatDir, QStringLiteral(".migrated"));
  if (QFileInfo::exists(marker)) return;
  const QString acct = joinPath(chatDir, QString::number(accountId));
  QDir().mkpath(acct);
  for (const char* name : {"chat_config.json", "chat_outbox.json", "room_invites.json"}) {
    const QString from = joinPath(*support, QString::fromLatin1(name));
    const QString to = joinPath(acct, QString::fromLatin1(name));
    if (!QFileInfo::exists(from)) continue;
    if (QFile::rename(from, to)) continue;
    if (QFile::copy(from, to)) QFile::remove(from);
  }
  const QString oldThreads = joinPath(*support, QStringLiteral("chat_threads"));
  if (QFileInfo(oldThreads).isDir()) QDir().rename(oldThreads, joinPath(acct, QStringLiteral("chat_threads")));
  QDir().mkpath(chatDir);
  writeFileQuietly(marker, QByteArray());
}

void ChatService::loadConfig() {
  const auto d = dir();
  if (!d) return;
  const QString path = joinPath(*d, QStringLiteral("chat_config.json"));
  if (!QFileInfo::exists(path)) return;
  try {
    const auto bytes = readWhole(path);
    if (!bytes) return;
    const json j = json::parse(bytes->toStdString());
    if (!j.is_object()) return;
    auto optStr = [&](const char* k) -> std::optional<QString> {
      auto it = j.find(k);
      if (it == j.end() || it->is_null()) return std::nullopt;
      return qs(it->get<std::string>());
    };
    auto boolean = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && !it->is_null() && it->get<bool>();
    };
    remoteHost = optStr("remoteHost");
    {
      auto it = j.find("remoteHostVid");
      if (it == j.end() || it->is_null()) {
        remoteHostVid.reset();
      } else if (it->is_number_unsigned()) {
        remoteHostVid = static_cast<int64_t>(it->get<uint64_t>());
      } else if (it->is_number_integer()) {
        remoteHostVid = it->get<int64_t>();
      } else {
        throw RecordError("remoteHostVid");
      }
    }
    remoteHostName = optStr("remoteHostName");
    borrowedEngine = boolean("borrowedEngine");
    hostServing = boolean("hostServing");
    publicHost = boolean("publicHost");
    publicHostAllowExec = boolean("publicHostAllowExec");
    hostPickedBy = optStr("hostPickedBy");
    roomBotRooms.clear();
    if (auto it = j.find("roomBotRooms"); it != j.end() && !it->is_null()) {
      for (const json& r : *it) roomBotRooms.insert(qs(r.get<std::string>()));
    }
    aiAssistRooms.clear();
    if (auto it = j.find("aiAssistRooms"); it != j.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) aiAssistRooms[qs(k)] = v.is_boolean() && v.get<bool>();
    }
    aiCoopRooms.clear();
    if (auto it = j.find("aiCoopRooms"); it != j.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) aiCoopRooms[qs(k)] = v.is_string() ? qs(v.get<std::string>()) : qs(v.dump());
    }
    aiEngine = engineIdFor(optStr("aiEngine").value_or(QString()));
    customAiCommand = optStr("customAiCommand").value_or(QString());
    if (auto it = j.find("lastBotVid"); it != j.end() && !it->is_null()) {
      lastBotVid = it->is_number_integer() ? (it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>())
                                                                      : it->get<int64_t>())
                                           : static_cast<int64_t>(it->get<double>());
    }
  } catch (const std::exception&) {
    // A failure part-way keeps what was read so far.
  }
}

void ChatService::saveConfig() {
  const auto d = dir();
  if (!d) return;
  ordered_json j;
  auto opt = [](const std::optional<QString>& v) { return v ? ordered_json(u8(*v)) : ordered_json(nullptr); };
  j["remoteHost"] = opt(remoteHost);
  j["remoteHostVid"] = remoteHostVid ? ordered_json(*remoteHostVid) : ordered_json(nullptr);
  j["remoteHostName"] = opt(remoteHostName);
  j["borrowedEngine"] = borrowedEngine;
  j["hostServing"] = hostServing;
  j["publicHost"] = publicHost;
  j["publicHostAllowExec"] = publicHostAllowExec;
  j["hostPickedBy"] = opt(hostPickedBy);
  ordered_json rooms = ordered_json::array();
  for (const QString& r : roomBotRooms) rooms.push_back(u8(r));
  j["roomBotRooms"] = rooms;
  ordered_json assist = ordered_json::object();
  for (const auto& [k, v] : aiAssistRooms) assist[u8(k)] = v;
  j["aiAssistRooms"] = assist;
  ordered_json coop = ordered_json::object();
  for (const auto& [k, v] : aiCoopRooms) coop[u8(k)] = u8(v);
  j["aiCoopRooms"] = coop;
  j["aiEngine"] = u8(engineIdFor(aiEngine));
  j["customAiCommand"] = u8(customAiCommand);
  j["lastBotVid"] = lastBotVid;
  writeFileQuietly(joinPath(*d, QStringLiteral("chat_config.json")), QByteArray::fromStdString(j.dump()));
}

void ChatService::persist(const ChatThread& t) {
  if (!isNewIdForm(t.id)) {
    log(QStringLiteral("chat: thread not saved, id of a foreign form: %1").arg(t.id.left(64)));
    return;
  }
  const auto d = threadsDir();
  if (!d || !QDir().mkpath(*d)) return;
  makePrivateDir(*d);
  wireCopies_.erase(t.id);
  const QString path = joinPath(*d, t.id + QStringLiteral(".json"));
  qsizetype chars = 0;
  for (const ChatMessage& m : t.messages) chars += m.text.size();
  // A large thread is serialised and written off the UI loop; a path with a write still queued
  // goes the same way, so its writes keep their order.
  if (chars >= threadWriteOffLoopChars || !writer_.idle(path)) {
    writer_.write(path, t);
    return;
  }
  writeFileQuietly(path, QByteArray::fromStdString(t.toJson().dump()));
}

void ChatService::loadLocalThreads() {
  const auto d = threadsDir();
  if (!d) return;
  writer_.flush();
  QDir folder(*d);
  if (!folder.exists()) return;
  const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  for (const QFileInfo& fi : entries) {
    const QString name = fi.fileName();
    if (!name.endsWith(QLatin1String(".json")) || !fi.isFile()) continue;
    const QString id = name.chopped(5);
    if (!isNewIdForm(id)) continue;
    const auto bytes = readWhole(fi.filePath());
    if (!bytes) continue;
    try {
      ChatThread t = ChatThread::fromJson(json::parse(bytes->constData(), bytes->constData() + bytes->size()));
      // The file name is the id; a thread naming another would be saved elsewhere.
      if (t.id != id) continue;
      threads_.push_back(std::make_unique<ChatThread>(std::move(t)));
    } catch (const std::exception&) {
    }
  }
  loadReadStates();
}

void ChatService::loadReadStates() {
  readStates_.clear();
  const auto d = dir();
  if (d) {
    const QString path = joinPath(*d, QStringLiteral("chat_read_state.json"));
    if (const auto bytes = readWhole(path)) {
      try {
        const json j = json::parse(bytes->toStdString());
        for (const auto& [k, v] : j.items()) readStates_[qs(k)] = ReadState::fromJson(v);
      } catch (const std::exception&) {
      }
    }
  }
  const auto email = selfEmail();
  const bool knownEmail = email && !email->isEmpty();
  bool created = false;
  for (const auto& t : threads_) {
    auto it = readStates_.find(t->id);
    if (it == readStates_.end()) {
      ReadState s;
      s.count = t->visibleCount();
      s.ts = nowSecs();
      // A room counts by reader: the signed-in reader gets an entry too, or the next load would
      // show the whole room as unread.
      if (t->isRoom && knownEmail) s.byEmail[*email] = s.count;
      readStates_[t->id] = s;
      created = true;
      t->readMark = s.count;
      t->seenCount = 0;
      continue;
    }
    t->readMark = (t->isRoom && knownEmail) ? it->second.readFor(email) : it->second.count;
    t->seenCount = 0;
  }
  if (created) scheduleReadSave();
}

void ChatService::scheduleReadSave() { readSaveTimer_.start(); }

void ChatService::saveReadStates() {
  readSaveTimer_.stop();
  const auto d = dir();
  if (!d) return;
  ordered_json j = ordered_json::object();
  for (const auto& [id, s] : readStates_) j[u8(id)] = s.toJson();
  writeFileQuietly(joinPath(*d, QStringLiteral("chat_read_state.json")), QByteArray::fromStdString(j.dump()));
}

bool ChatService::setRead(const QString& threadId, int64_t count, const std::optional<QString>& email, bool open) {
  ChatThread* t = find(threadId);
  if (count < 0 || !t) return false;
  if (open && t->aiUnseen) {
    t->aiUnseen = false;
    notify();
  }
  ReadState& s = readStates_[threadId];
  if (!s.advance(count, t->isRoom ? email : std::nullopt, nowSecs())) return false;
  scheduleReadSave();
  if (t->isRoom && email.value_or(QString()) != selfEmail().value_or(QString())) return true;
  if (t->readMark < count) {
    t->readMark = count;
    notify();
  }
  return true;
}

void ChatService::markSeen(ChatThread* t) {
  if (!t) return;
  t->markRead();
  if (!isClient() && !t->guestHostVid) {
    setRead(t->id, t->readCount(), selfEmail());
  } else {
    reportRead(*t);
  }
}

bool ChatService::isThreadWorking(const QString& threadId) const { return busyThreads.count(threadId) > 0; }

void ChatService::autoMarkSeen(ChatThread& t) {
  if (!currentId_ || *currentId_ != t.id) return;
  if (isThreadWorking(t.id) || t.lastVisibleIsAssistant()) return;
  markSeen(&t);
}

void ChatService::bump(ChatThread& t) {
  t.seq += 1;
  t.updatedAt = nowSecs();
  autoMarkSeen(t);
  if (!t.lastVisibleIsAssistant()) t.aiUnseen = false;
  const QString id = t.id;
  notifyWatchers(id);
  notify();
}

// ---- binding and loading --------------------------------------------------------------------

QCoro::Task<void> ChatService::bindAccount(std::optional<int64_t> accountId) {
  if (!accountId) co_return;
  if (accountId_ == accountId && loaded_) co_return;
  if (accountId_ && accountId_ != accountId) co_await stopServer();
  clearInMemory();
  accountId_ = accountId;
  loaded_ = false;
  migrateLegacyIfNeeded(*accountId);
  loadConfig();
  co_await ensureLoaded();
}

QCoro::Task<void> ChatService::ensureLoaded() {
  if (loaded_) co_return;
  loaded_ = true;
  loadOutbox();
  if (!isClient()) loadLocalThreads();
  if (!isClient() && !currentId_) {
    const auto list = threads();
    if (!list.empty()) currentId_ = list.front()->id;
  }
  if (!isClient()) {
    // Runs on by itself; the folders follow when a root is known.
    attachPendingRoomFolders();
  }
  notify();
  if (isClient()) {
    co_await fetchRemoteList();
    notify();
    if (currentId_) {
      fetchRemoteThread(*currentId_);
      startWatch();
    }
  }
}

void ChatService::clearInMemory() {
  // Read positions of the last burst still belong to the old store.
  if (readSaveTimer_.isActive()) saveReadStates();
  threads_.clear();
  wireCopies_.clear();
  currentId_.reset();
  readStates_.clear();
  outbox_.clear();
  readReports_.clear();
  readReportIds_.clear();
  readReportTimer_.stop();
  openedSinceReport_.clear();
  hostReachable_.reset();
  watchGen_++;
  readSaveTimer_.stop();
  busyThreads.clear();
  remoteHost.reset();
  remoteHostVid.reset();
  remoteHostName.reset();
  borrowedEngine = hostServing = publicHost = publicHostAllowExec = false;
  hostPickedBy.reset();
  lastBotVid = 0;
  roomBotRooms.clear();
  aiAssistRooms.clear();
  aiCoopRooms.clear();
  composerQuotes_.clear();
  aiEngine = QStringLiteral("claude");
  customAiCommand.clear();
  loaded_ = false;
  notify();
}

QCoro::Task<void> ChatService::clearForLogout() {
  co_await stopServer();
  clearInMemory();
  accountId_.reset();
  co_return;
}

// ---- threads --------------------------------------------------------------------------------

std::vector<ChatThread*> ChatService::threads() const {
  std::vector<ChatThread*> out;
  out.reserve(threads_.size());
  for (const auto& t : threads_) out.push_back(t.get());
  auto key = [](const ChatThread* t) { return t->humanAt >= 1 ? t->humanAt : t->updatedAt; };
  std::stable_sort(out.begin(), out.end(), [&](auto* a, auto* b) { return key(a) > key(b); });
  return out;
}
std::vector<ChatThread*> ChatService::roomThreads() const {
  std::vector<ChatThread*> out;
  for (ChatThread* t : threads()) {
    if (t->isRoom) out.push_back(t);
  }
  return out;
}
std::vector<ChatThread*> ChatService::chatThreads() const {
  std::vector<ChatThread*> out;
  for (ChatThread* t : threads()) {
    if (!t->isRoom) out.push_back(t);
  }
  return out;
}
ChatThread* ChatService::find(const QString& id) const {
  for (const auto& t : threads_) {
    if (t->id == id) return t.get();
  }
  return nullptr;
}
ChatThread* ChatService::current() const { return currentId_ ? find(*currentId_) : nullptr; }
ChatThread* ChatService::currentRoom() const {
  ChatThread* c = current();
  return c && c->isRoom ? c : nullptr;
}
void ChatService::selectThread(const QString& id) {
  markSeen(current());
  currentId_ = id;
  if (ChatThread* t = find(id)) {
    t->aiUnseen = false;
    t->aiDone = false;
    if (isClient() || t->guestHostVid) openedSinceReport_.insert(id);
    markSeen(t);
  }
  notify();
  if (isClient() || isGuestRoom(id)) {
    fetchRemoteThread(id);
    startWatch();
  }
}
std::vector<ChatMessage> ChatService::messages() const {
  ChatThread* c = current();
  return c ? c->messages : std::vector<ChatMessage>{};
}
std::vector<ChatQuote> ChatService::composerQuotes(const std::optional<QString>& threadId) const {
  if (!threadId) return {};
  auto it = composerQuotes_.find(*threadId);
  return it == composerQuotes_.end() ? std::vector<ChatQuote>{} : it->second;
}
void ChatService::addComposerQuote(const QString& threadId, ChatQuote q) {
  composerQuotes_[threadId].push_back(std::move(q));
  notify();
}
void ChatService::clearComposerQuotes(const QString& threadId) {
  auto it = composerQuotes_.find(threadId);
  if (it == composerQuotes_.end() || it->second.empty()) return;
  composerQuotes_.erase(it);
  notify();
}

QCoro::Task<void> ChatService::newThread() {
  markSeen(current());
  if (!isClient()) {
    auto t = std::make_unique<ChatThread>(newId(), QStringLiteral("새 대화"), nowSecs(), std::vector<ChatMessage>{});
    t->messages.emplace_back(ChatRole::assistant, greetingText(langIndex()), nowSecs());
    currentId_ = t->id;
    persist(*t);
    threads_.push_back(std::move(t));
  }
  notify();
  co_return;
}

bool ChatService::isUnnamedRoomTitle(const QString& title) {
  const QString t = title.trimmed();
  return t.isEmpty() || t == QStringLiteral("새 프로젝트") || t == QStringLiteral("새 펠수네방");
}

QCoro::Task<void> ChatService::newRoom(std::optional<QString> title, std::optional<QString> folder,
                                       std::optional<QString> parentId) {
  markSeen(current());
  const QString trimmed = title.value_or(QString()).trimmed();
  if (isClient()) {
    notify();
    co_return;
  }
  const QString email = selfEmail().value_or(QString());
  const QString id = newId();
  const std::optional<QString> explicitFolder =
      folder && !folder->trimmed().isEmpty() ? std::optional<QString>(folder->trimmed()) : std::nullopt;
  ChatThread* parent = parentId ? roomParentWithinDepth(find(*parentId)) : nullptr;
  if (parent && !parent->isRoom) parent = nullptr;
  const std::optional<QString> parentKey = parent ? std::optional<QString>(parent->id) : std::nullopt;
  const std::optional<QString> parentFolder = parent ? parent->folder : std::nullopt;
  const bool named = !isUnnamedRoomTitle(trimmed);
  const std::optional<QString> roomTitle = named ? std::optional<QString>(trimmed) : std::nullopt;
  const QString lang = i18n::currentLang() == AppLang::ko ? QStringLiteral("ko") : QStringLiteral("en");
  std::optional<QString> path;
  if (explicitFolder) {
    path = co_await createRoomDirIn(*explicitFolder, id, roomTitle, lang);
  } else if (parentFolder && !parentFolder->isEmpty()) {
    path = co_await createRoomDirIn(*parentFolder, id, roomTitle, lang);
  } else {
    path = co_await createRoomDirUnderRoot(id, roomTitle, lang);
  }
  auto room = std::make_unique<ChatThread>(id, named ? trimmed : QStringLiteral("새 프로젝트"), nowSecs(),
                                           std::vector<ChatMessage>{});
  room->isRoom = true;
  room->folder = path;
  if (!email.isEmpty()) room->members << email;
  if (!guestMode) room->bots.push_back(RoomBot{selfVid(), email, selfDeviceName(), QStringLiteral("mine")});
  room->onboarded = named;
  room->folderPinned = explicitFolder.has_value();
  room->folderPending = !path && !explicitFolder;
  // The parent is looked up again: the folder step may have let other work run.
  room->parentId = parentKey && find(*parentKey) ? parentKey : std::nullopt;
  room->hostVid = selfVid();
  room->dirLang = lang;
  if (guestMode) {
    room->owner = email;
  } else {
    room->hostName = selfDeviceName();
  }
  QString guide = env_.roomGuideText ? env_.roomGuideText() : QString();
  if (named) {
    const int cut = guide.lastIndexOf(QStringLiteral("\n\n"));
    if (cut >= 0) guide = guide.left(cut);
    guide += QStringLiteral("\n\n") + namedRoomLine(langIndex());
  }
  room->messages.emplace_back(ChatRole::assistant, guide, nowSecs());
  room->seenCount = room->visibleCount();
  currentId_ = room->id;
  persist(*room);
  threads_.push_back(std::move(room));
  notify();
}

int ChatService::roomDepthOf(const std::optional<QString>& roomId) const {
  if (!roomId) return 0;
  const ChatThread* t = find(*roomId);
  std::set<QString> seen;
  int depth = 0;
  while (t && t->parentId) {
    if (!seen.insert(t->id).second) break;
    t = find(*t->parentId);
    if (!t) break;
    if (++depth >= 11) break;
  }
  return depth;
}

ChatThread* ChatService::roomParentWithinDepth(ChatThread* t) const {
  std::set<QString> seen;
  while (t && roomDepthOf(t->id) > 1) {
    if (!seen.insert(t->id).second) return nullptr;
    t = t->parentId ? find(*t->parentId) : nullptr;
  }
  return t;
}

bool ChatService::roomHasKids(const QString& roomId) const {
  for (const auto& t : threads_) {
    if (t->parentId && *t->parentId == roomId) return true;
  }
  return false;
}

QStringList ChatService::roomSiblingTitles(const std::optional<QString>& parentId) const {
  QStringList out;
  for (const auto& t : threads_) {
    if (t->isRoom && t->parentId == parentId) out << t->title;
  }
  return out;
}

ChatThread* ChatService::roomNameConflict(const QString& name, const std::optional<QString>& parentId) const {
  const auto dup = duplicateRoomName(name, roomSiblingTitles(parentId));
  if (!dup) return nullptr;
  for (const auto& t : threads_) {
    if (t->isRoom && t->parentId == parentId && t->title == *dup) return t.get();
  }
  return nullptr;
}

QCoro::Task<void> ChatService::renameThread(QString threadId, QString title) {
  const QString t = title.trimmed();
  if (t.isEmpty()) co_return;
  const bool remote = isClient() || (find(threadId) && find(threadId)->guestHostVid);
  ChatThread* th = find(threadId);
  if (th && (th->title != t || !th->onboarded)) {
    th->title = t;
    th->onboarded = true;
    if (!remote && th->isRoom) co_await renameRoomDirOnce(threadId, t);
    if (!remote) {
      if (ChatThread* again = find(threadId)) {
        bump(*again);
        persist(*again);
      }
    }
  }
  notify();
}

int64_t ChatService::roomHostVidOf(const ChatThread& t) const {
  if (t.hostVid != 0) return t.hostVid;
  return t.guestHostVid.value_or(0);
}

QString ChatService::roomHostName(const ChatThread& t) const {
  if (!t.owner.isEmpty()) return t.owner;
  const int64_t vid = roomHostVidOf(t);
  if (vid == 0) return {};
  if (vid == selfVid()) return selfDeviceName();
  if (!t.hostName.isEmpty()) return t.hostName;
  if (!t.guestHostName.isEmpty()) return t.guestHostName;
  return QStringLiteral("device-") + QString::number(vid);
}

bool ChatService::isMirrorOfRoom(const ChatThread& t) const {
  const int64_t self = selfVid();
  return t.isRoom && t.hostVid != 0 && self != 0 && t.hostVid != self;
}

void ChatService::toggleHighlight(ChatMessage& m, const QString& phrase) {
  const QString p = phrase.trimmed();
  if (p.isEmpty()) return;
  if (m.highlights.contains(p)) {
    m.highlights.removeAll(p);
  } else {
    m.highlights << p;
  }
  notify();
  for (const auto& t : threads_) {
    for (const ChatMessage& x : t->messages) {
      if (&x == &m) {
        persist(*t);
        return;
      }
    }
  }
}

// ---- room folders ---------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> ChatService::createRoomDirIn(QString parent, QString roomId,
                                                                 std::optional<QString> title, QString lang) {
  if (isClient() || parent.trimmed().isEmpty()) co_return std::nullopt;
  const QString name = (!title || isUnnamedRoomTitle(*title)) ? tempRoomDirName(roomId, lang)
                                                              : sanitizeRoomDirName(*title, lang);
  const QString path = uniqueRoomDirPath(parent.trimmed(), name);
  if (!QDir().mkpath(path)) {
    log(QStringLiteral("room folder create failed under root: cannot create %1").arg(path));
    co_return std::nullopt;
  }
  if (!guestMode) co_await registerShare(path);
  co_return QString(path);
}

QCoro::Task<std::optional<QString>> ChatService::createRoomDirUnderRoot(QString roomId, std::optional<QString> title,
                                                                        QString lang) {
  // Guest stores and borrowed engines make their folders in member folders, not built here.
  if (isClient() || guestMode || borrowedEngine) co_return std::nullopt;
  const auto root = rootPrefs_.current();
  if (!root || root->isEmpty()) co_return std::nullopt;
  co_return co_await createRoomDirIn(*root, roomId, title, lang);
}

QCoro::Task<int> ChatService::attachPendingRoomFolders() {
  if (isClient()) co_return 0;
  int created = 0;
  QStringList ids;
  for (const auto& t : threads_) ids << t->id;
  for (const QString& id : ids) {
    ChatThread* t = find(id);
    if (!t || !t->isRoom || !t->folderPending || t->guestHostVid) continue;
    if (t->folder && !t->folder->isEmpty()) {
      t->folderPending = false;
      persist(*t);
      continue;
    }
    std::optional<QString> title;
    if (t->onboarded) title = t->title;
    const QString roomId = id;
    std::optional<QString> path = co_await createRoomDirUnderRoot(roomId, title);
    if (!path) break;
    t = find(id);
    if (!t) continue;
    t->folder = path;
    t->folderPending = false;
    bump(*t);
    ++created;
    persist(*t);
  }
  if (created > 0) notify();
  ids.clear();
  for (const auto& t : threads_) ids << t->id;
  for (const QString& id : ids) {
    ChatThread* t = find(id);
    if (!t || !t->isRoom || t->guestHostVid) continue;
    if (t->folderRenamePending) {
      co_await flushPendingRoomDirRename(id);
    } else if (t->onboarded && roomDirRenamable(*t) && !isUnnamedRoomTitle(t->title)) {
      t->folderRenamePending = true;
      co_await flushPendingRoomDirRename(id);
    }
  }
  co_return created;
}

bool ChatService::roomDirRenamable(const ChatThread& t) const {
  if (isClient() || !t.isRoom || !t.folder || t.folder->isEmpty()) return false;
  return isTempRoomDirName(baseName(*t.folder)) && !parentDir(*t.folder).isEmpty();
}

QCoro::Task<bool> ChatService::tryRenameRoomDir(QString roomId, QString title) {
  ChatThread* t = find(roomId);
  if (!t || !t->folder || !QFileInfo(*t->folder).isDir()) co_return true;
  const QString old = *t->folder;
  const QString target = uniqueRoomDirPath(parentDir(old), sanitizeRoomDirName(title, t->dirLang));
  if (samePath(target, old)) co_return true;
  if (std::rename(QFile::encodeName(old).constData(), QFile::encodeName(target).constData()) != 0) {
    log(QStringLiteral("room folder rename failed: %1").arg(QString::fromStdString(errno_text(errno))));
    co_return false;
  }
  t->folder = target;
  t->folderRenamePending = false;
  co_await removeShare(old);
  co_await registerShare(target);
  log(QStringLiteral("room folder renamed: %1 -> %2").arg(old, target));
  co_return true;
}

QCoro::Task<void> ChatService::renameRoomDirOnce(QString roomId, QString title) {
  ChatThread* t = find(roomId);
  if (!t || !roomDirRenamable(*t)) co_return;
  if (!co_await tryRenameRoomDir(roomId, title)) {
    if (ChatThread* again = find(roomId)) again->folderRenamePending = true;
  }
}

QCoro::Task<void> ChatService::flushPendingRoomDirRename(QString roomId) {
  ChatThread* t = find(roomId);
  if (!t || !t->folderRenamePending) co_return;
  if (!roomDirRenamable(*t)) {
    t->folderRenamePending = false;
    persist(*t);
    co_return;
  }
  for (int attempt = 1; attempt <= 5; ++attempt) {
    t = find(roomId);
    if (!t) co_return;
    if (co_await tryRenameRoomDir(roomId, t->title)) {
      if ((t = find(roomId))) {
        t->folderRenamePending = false;
        persist(*t);
      }
      notify();
      co_return;
    }
    co_await QCoro::sleepFor(std::chrono::milliseconds(200 * attempt));
  }
  if ((t = find(roomId))) persist(*t);
}

QString ChatService::defaultGuestBotFolder(const QString& roomId) const {
  const QString base = storePath_ ? *storePath_ : joinPath(QDir::tempPath(), QStringLiteral("torvane"));
  return joinPath(joinPath(base, QStringLiteral("room_stage")), roomId);
}

int ChatService::copyDirInto(const QString& source, const QString& target) {
  if (!QDir().mkpath(target)) throw AppError(QStringLiteral("cannot create ") + target);
  int copied = 0;
  const QFileInfoList entries =
      QDir(source).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  if (!QFileInfo(source).isDir()) throw AppError(QStringLiteral("cannot list ") + source);
  for (const QFileInfo& fi : entries) {
    const QString name = baseName(fi.filePath());
    const QString to = joinPath(target, name);
    if (fi.isSymLink()) continue;
    if (fi.isFile()) {
      if (QFileInfo::exists(to)) continue;
      if (!QFile::copy(fi.filePath(), to)) throw AppError(QStringLiteral("cannot copy ") + fi.filePath());
      ++copied;
    } else if (fi.isDir()) {
      copied += copyDirInto(fi.filePath(), to);
    }
  }
  return copied;
}

void ChatService::moveFolder(const QString& from, const QString& to) {
  const QString parent = parentDir(to);
  if (!parent.isEmpty() && !QDir().mkpath(parent)) throw AppError(QStringLiteral("cannot create ") + parent);
  if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0) return;
  const int err = errno;
  if (err != EXDEV) throw AppError(QString::fromStdString(errno_text(err)));
  // Another file system: copy, then keep the old folder beside as a backup.
  try {
    copyDirInto(from, to);
  } catch (...) {
    QDir(to).removeRecursively();  // `to` was free before: only the partial copy goes
    throw;
  }
  QDir().rename(from, from + QStringLiteral(".bak-") + QString::number(nowSecs()));
}

QCoro::Task<void> ChatService::migrateRoomFolder(QString oldFolder, QString newFolder) {
  if (!QFileInfo(oldFolder).isDir()) co_return;
  copyDirInto(oldFolder, newFolder);
  QDir().rename(oldFolder, oldFolder + QStringLiteral(".bak-") + QString::number(nowSecs()));
}

QCoro::Task<void> ChatService::setRoomFolder(QString roomId, QString folder, bool migrate) {
  ChatThread* t = find(roomId);
  if (!t || !t->isRoom) co_return;
  const QString trimmed = folder.trimmed();
  const std::optional<QString> next = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
  if (migrate && next) {
    const QString old = t->folder && !t->folder->isEmpty() ? *t->folder : defaultGuestBotFolder(roomId);
    if (!old.isEmpty() && !samePath(old, *next)) co_await migrateRoomFolder(old, *next);
  }
  t = find(roomId);
  if (!t) co_return;
  t->folder = next;
  t->folderPinned = next.has_value();
  t->folderPending = false;
  bump(*t);
  persist(*t);
  if (next) co_await registerShare(*next);
}

int ChatService::roomMigrationPreview(const QString& roomId, const QString& newFolder) const {
  const ChatThread* t = find(roomId);
  if (!t || !t->isRoom) return 0;
  const QString old = t->folder && !t->folder->isEmpty() ? *t->folder : defaultGuestBotFolder(roomId);
  const QString next = newFolder.trimmed();
  if (old.isEmpty() || next.isEmpty() || samePath(old, next) || !QFileInfo(old).isDir()) return 0;
  int n = 0;
  QDirIterator it(old, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    ++n;
  }
  return n;
}

QCoro::Task<std::optional<QString>> ChatService::prepareRoomFolderUnder(QString roomId, QString parent) {
  ChatThread* t = find(roomId);
  if (!t || !t->isRoom) co_return std::nullopt;
  const std::optional<QString> title =
      t->onboarded && !isUnnamedRoomTitle(t->title) ? std::optional<QString>(t->title.trimmed()) : std::nullopt;
  co_return co_await createRoomDirIn(parent, roomId, title, t->dirLang);
}

std::vector<ChatThread*> ChatService::roomsMovableToNewRoot(const QString& oldRoot) const {
  std::vector<ChatThread*> out;
  for (const auto& t : threads_) {
    if (t->isRoom && !t->guestHostVid && !t->folderPinned && t->folder && !t->folder->isEmpty() &&
        isUnder(*t->folder, oldRoot)) {
      out.push_back(t.get());
    }
  }
  return out;
}

QCoro::Task<std::pair<int, int>> ChatService::moveRoomsToNewRoot(QString oldRoot, QString newRoot) {
  QStringList ids;
  for (ChatThread* t : roomsMovableToNewRoot(oldRoot)) ids << t->id;
  int moved = 0, failed = 0;
  for (const QString& id : ids) {
    ChatThread* t = find(id);
    if (!t || !t->folder) continue;
    const QString from = *t->folder;
    try {
      QDir().mkpath(newRoot);
      const QString target = uniqueRoomDirPath(newRoot, baseName(from));
      moveFolder(from, target);
      t->folder = target;
      bump(*t);
      persist(*t);
      ++moved;
      co_await registerShare(target);
    } catch (const std::exception& e) {
      log(QStringLiteral("room folder move failed (%1): %2").arg(from, errorOf(e)));
      ++failed;
    }
  }
  if (moved > 0) notify();
  co_return std::pair<int, int>(moved, failed);
}

std::optional<QString> ChatService::localRoomFolder(const std::optional<QString>& folder, const QString& roomId) {
  const ChatThread* t = find(roomId);
  if (t && t->guestHostVid) {
    const QString stage = defaultGuestBotFolder(roomId);
    if (!QDir().mkpath(stage)) return std::nullopt;
    return stage;
  }
  const QString f = folder.value_or(QString()).trimmed();
  if (f.isEmpty()) return std::nullopt;
  if (QFileInfo(f).isDir()) return f;
  const QString name = baseName(f);
  if (name.isEmpty() || name == QLatin1String("..") || name == QLatin1String(".")) return std::nullopt;
  auto dirAt = [](const QString& p) -> std::optional<QString> {
    if (QFileInfo(p).isDir()) return p;
    return std::nullopt;
  };
  if (env_.talkRoot) {
    if (const auto root = env_.talkRoot(); root && !root->isEmpty()) {
      if (auto d = dirAt(joinPath(*root, name))) return d;
    }
  }
  if (env_.sharePaths) {
    for (const QString& share : env_.sharePaths()) {
      if (share.isEmpty()) continue;
      if (baseName(share) == name) {
        if (auto d = dirAt(share)) return d;
      }
      if (auto d = dirAt(joinPath(share, name))) return d;
    }
  }
  QString home = qEnvironmentVariable("USERPROFILE");
  if (home.isEmpty()) home = qEnvironmentVariable("HOME");
  if (!home.isEmpty()) {
    if (auto d = dirAt(joinPath(joinPath(home, QStringLiteral("Documents")), name))) return d;
    if (auto d = dirAt(joinPath(home, name))) return d;
  }
  return std::nullopt;
}

std::set<QString> ChatService::roomFolderPaths() const {
  std::set<QString> out;
  const QString root = normalizePathForCompare(rootPrefs_.root().value_or(QString()).trimmed());
  for (const auto& t : threads_) {
    if (!t->isRoom || !t->folder) continue;
    const QString f = t->folder->trimmed();
    const QString n = normalizePathForCompare(f);
    if (n.isEmpty() || n == root) continue;
    out.insert(n);
    out.insert(normalizePathForCompare(joinPath(f, baseName(f) + QStringLiteral("-share"))));
  }
  return out;
}

// ---- moves and deletes ----------------------------------------------------------------------

RoomMoveQuote ChatService::quoteRoomMove(const QString& roomId, const std::optional<QString>& newParentId) const {
  RoomMoveQuote q;
  const ChatThread* room = find(roomId);
  const ChatThread* parent = newParentId ? find(*newParentId) : nullptr;
  q.fromDir = room && room->folder ? *room->folder : QString();
  if (room && !q.fromDir.isEmpty()) {
    QString base;
    if (!newParentId) {
      const auto root = const_cast<RoomRootPrefs&>(rootPrefs_).current();
      base = root ? *root : parentDir(q.fromDir);
    } else {
      base = parent && parent->folder ? *parent->folder : QString();
    }
    q.toDir = base.isEmpty() ? QString() : joinPath(base, baseName(q.fromDir));
  }
  int64_t longest = 0;
  if (!q.fromDir.isEmpty()) {
    longest = q.fromDir.size();
    QDirIterator it(q.fromDir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString p = it.next();
      longest = std::max<int64_t>(longest, p.size());
      const QFileInfo fi = it.fileInfo();
      if (fi.isFile() && !fi.isSymLink()) {
        ++q.fileCount;
        q.totalBytes += std::max<int64_t>(0, fi.size());
      }
    }
  }
  q.pathLength = q.toDir.isEmpty() ? longest : q.toDir.size() + longest - q.fromDir.size();
  if (!room || !room->isRoom) {
    q.plan = RoomMovePlan::denyNotRoom;
  } else if (room->guestHostVid) {
    q.plan = RoomMovePlan::denyGuest;
  } else if (newParentId && *newParentId == room->id) {
    q.plan = RoomMovePlan::denySelf;
  } else if (roomHasKids(room->id)) {
    q.plan = RoomMovePlan::denyHasKids;
  } else if (room->parentId == newParentId) {
    q.plan = RoomMovePlan::denySameParent;
  } else if (newParentId && (!parent || !parent->isRoom)) {
    q.plan = RoomMovePlan::denyNotRoom;
  } else if (newParentId && roomDepthOf(newParentId) > 1) {
    q.plan = RoomMovePlan::denyDepth;
  } else if (isThreadWorking(room->id)) {
    q.plan = RoomMovePlan::denyBusy;
  } else if (room->folderPinned) {
    q.plan = RoomMovePlan::treeOnly;
  } else {
    q.plan = q.pathLength <= q.pathLimit ? RoomMovePlan::move : RoomMovePlan::denyPathTooLong;
  }
  if (room && room->parentId) {
    if (const ChatThread* old = find(*room->parentId)) q.oldParentTitle = old->title;
  }
  if (parent) q.newParentTitle = parent->title;
  return q;
}

QCoro::Task<RoomMovePlan> ChatService::moveRoomUnder(QString roomId, std::optional<QString> newParentId) {
  if (isClient()) co_return RoomMovePlan::denyNotRoom;
  const RoomMoveQuote q = quoteRoomMove(roomId, newParentId);
  if (q.plan != RoomMovePlan::move && q.plan != RoomMovePlan::treeOnly) co_return RoomMovePlan(q.plan);
  if (q.plan == RoomMovePlan::move && !q.fromDir.isEmpty()) {
    if (q.toDir.isEmpty()) co_return RoomMovePlan::denyNotRoom;
    QString target;
    try {
      target = uniqueRoomDirPath(parentDir(q.toDir), baseName(q.fromDir));
      moveFolder(q.fromDir, target);
    } catch (const std::exception& e) {
      log(QStringLiteral("room move failed (%1): %2").arg(q.fromDir, errorOf(e)));
      co_return RoomMovePlan::moveFailed;
    }
    if (ChatThread* t = find(roomId)) t->folder = target;
    co_await removeShare(q.fromDir);
    co_await registerShare(target);
    log(QStringLiteral("room moved: %1 -> %2 parent=%3").arg(q.fromDir, target, newParentId.value_or(QStringLiteral("null"))));
  }
  ChatThread* t = find(roomId);
  if (!t) co_return RoomMovePlan(q.plan);
  const QString oldParent = t->parentId.value_or(QStringLiteral("null"));
  t->parentId = newParentId;
  bump(*t);
  persist(*t);
  log(QStringLiteral("room reparented: %1 %2 -> %3").arg(roomId, oldParent, newParentId.value_or(QStringLiteral("null"))));
  notify();
  co_return RoomMovePlan(q.plan);
}

QCoro::Task<void> ChatService::deleteThread(QString threadId) {
  const bool wasCurrent = currentId_ && *currentId_ == threadId;
  wireCopies_.erase(threadId);
  if (!isClient() && isNewIdForm(threadId)) {
    if (const auto d = threadsDir()) {
      const QString path = joinPath(*d, threadId + QStringLiteral(".json"));
      if (writer_.idle(path)) {
        QFile::remove(path);
      } else {
        writer_.remove(path);  // after the write still queued for it
      }
    }
  }
  threads_.erase(std::remove_if(threads_.begin(), threads_.end(), [&](const auto& t) { return t->id == threadId; }),
                 threads_.end());
  readStates_.erase(threadId);
  notifyWatchers(threadId);
  if (!isClient() && env_.talkRoomDeleted) {
    try {
      co_await env_.talkRoomDeleted(threadId);
      log(QStringLiteral("방 %1 삭제를 talk에 알렸다").arg(threadId));
    } catch (const std::exception& e) {
      log(QStringLiteral("방 %1 삭제를 talk에 알리지 못했다 — %2").arg(threadId, errorOf(e)));
    }
  }
  if (wasCurrent && currentId_ && *currentId_ == threadId) {
    const auto list = threads();
    currentId_ = list.empty() ? std::nullopt : std::optional<QString>(list.front()->id);
    markSeen(current());
  }
  notify();
}

}  // namespace torvane::app::chat
