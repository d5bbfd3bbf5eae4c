// Talk jobs from rooms: the room talk channel registered with the service's talk host, the
// watch over the rooms' .talk/jobs and .talk/archive that posts each job's query and every
// device's result into its room once, and the rule hook a talk job's command runs under.
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QSaveFile>
#include <QSet>

#include <QCoroTimer>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/room_folder.h"
#include "app/core/display_name.h"
#include "app/core/overlay_address.h"

namespace torvane::app::chat {

namespace {

constexpr int kTalkPort = 9101;
constexpr int kTalkBatch = 64;
const QString kTalkJobsState = QStringLiteral("talk_room_jobs.json");
const QString kTalkPrompt = QStringLiteral("{job}/thread.md 를 읽고 지시대로 수행한 뒤 한 줄 결론을 출력해줘");

QString talkAddress(const QString& ula) {
  return QLatin1Char('[') + ula + QStringLiteral("]:") + QString::number(kTalkPort);
}

// A talk address of a device on the overlay, as this app writes them.
bool isOverlayTalkAddress(const QString& peer) {
  return peer.startsWith(QStringLiteral("[fd2f:9c0a:71e4:"), Qt::CaseInsensitive) &&
         peer.endsWith(QStringLiteral("]:") + QString::number(kTalkPort));
}

QString unquoted(QString v) { return v.remove(QLatin1Char('"')).trimmed(); }

// What the room channel reads of config.toml.
struct TalkConfig {
  QString role, project, aiCommand;
  std::optional<QString> listen;
  QStringList peers;  // in order, each once
  bool untidy = false;
};

TalkConfig parseTalkConfig(const QString& text) {
  TalkConfig c;
  QSet<QString> seen;
  bool repeated = false;
  bool reshaped = false;
  for (QString line : text.split(QLatin1Char('\n'))) {
    line = line.trimmed();
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0 || line.startsWith(QLatin1Char('#'))) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = line.mid(eq + 1).trimmed();
    if (key == QLatin1String("role")) {
      if (const QString r = unquoted(value); !r.isEmpty()) c.role = r;
    } else if (key == QLatin1String("project")) {
      c.project = unquoted(value);
    } else if (key == QLatin1String("ai_command")) {
      c.aiCommand = unquoted(value);
    } else if (key == QLatin1String("listen")) {
      c.listen = unquoted(value);
    } else if (key == QLatin1String("sync_peers")) {
      QSet<QString> inLine;
      for (const QString& p : parseTomlPeerList(value)) {
        if (inLine.contains(p) || seen.contains(p)) repeated = true;
        if (!value.contains(p)) reshaped = true;
        inLine.insert(p);
        if (!seen.contains(p)) {
          seen.insert(p);
          c.peers << p;
        }
      }
    }
  }
  c.untidy = repeated || reshaped;
  return c;
}

QString flatCommand(QString c) {
  c.remove(QLatin1Char('"'));
  c.remove(QLatin1Char('\''));
  return c.trimmed();
}

// The talk command that earlier versions registered, every permission check off.
bool isUnhookedDefault(const QString& command) {
  return flatCommand(command) ==
         flatCommand(QStringLiteral("claude --dangerously-skip-permissions -p \"") + kTalkPrompt + QLatin1Char('"'));
}

// One sh word holding `text` as it stands, written without a double quote (the talk config
// stores every double quote of a command as a single quote): single-quoted pieces, a quote
// inside as '\'', and each double quote made by printf.
QString shellWord(const QString& text) {
  QStringList pieces = text.split(QLatin1Char('"'));
  for (QString& p : pieces)
    p = QLatin1Char('\'') + p.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
  return pieces.join(QStringLiteral("$(printf '\\042')"));
}

}  // namespace

QString _canonListen(const QString& text) {
  QStringList out;
  for (const QString& raw : text.split(QLatin1Char(','))) {
    const QString item = raw.trimmed();
    if (item.isEmpty()) continue;
    const qsizetype colon = item.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) {
      out << item;
      continue;
    }
    QString host = item.left(colon);
    const QString port = item.mid(colon + 1);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    QHostAddress addr;
    if (!addr.setAddress(host)) {
      out << item;
      continue;
    }
    out << (addr.protocol() == QAbstractSocket::IPv6Protocol
                ? QLatin1Char('[') + addr.toString() + QStringLiteral("]:") + port
                : addr.toString() + QLatin1Char(':') + port);
  }
  return out.join(QLatin1Char(','));
}

QString ChatAi::talkHookSettingsPath(const QString& storeDir) {
  return ClaudeHookAdapter::folderOf(storeDir) + QStringLiteral("/qo_hook_settings_talk.json");
}

QString ChatAi::defaultTalkCommand(const QString& storeDir) {
  // The talk host puts the job folder in place of {job} as a single-quoted word of its own; the
  // rest of the prompt joins it as a second quoted piece of the same word.
  QString prompt = kTalkPrompt;
  prompt.remove(0, QStringLiteral("{job}").size());
  return QStringLiteral("claude --dangerously-skip-permissions --settings ") +
         shellWord(talkHookSettingsPath(storeDir)) + QStringLiteral(" -p {job}") + shellWord(prompt);
}

QString ChatAi::talkRootDir() {
  if (const auto root = svc_.env().files().talkRoot(); root && !root->trimmed().isEmpty()) return root->trimmed();
  const auto dir = svc_.store().dir();
  return dir ? *dir + QStringLiteral("/room_talk/.talk") : QString();
}

QCoro::Task<QString> ChatAi::ensureRoomTalkChannel() {
  ChatStore& store = svc_.store();
  if (store.isClient()) co_return QString();
  const int64_t vid = svc_.selfVid();
  if (vid == 0) co_return QStringLiteral("talk 채널: 이 기기가 아직 등록 전 — 주소가 없어 건너뜀");
  const std::vector<ChatThread*> rooms = store.roomThreads();
  if (rooms.empty()) co_return QStringLiteral("talk 채널: 방 없음 — 건너뜀");
  const QString ula = ulaForVid(static_cast<uint64_t>(vid));
  if (ula.isEmpty()) co_return QStringLiteral("talk 채널: 이 기기의 ULA를 못 구함 — 건너뜀");
  const QString listen = talkAddress(ula);
  QStringList wanted;
  for (const ChatThread* r : rooms) {
    for (const RoomBot& b : r->bots) {
      if (b.vid == 0 || b.vid == vid) continue;
      const QString peerUla = ulaForVid(static_cast<uint64_t>(b.vid));
      if (peerUla.isEmpty()) continue;
      const QString peer = talkAddress(peerUla);
      if (!wanted.contains(peer)) wanted << peer;
    }
  }
  const QString root = talkRootDir();
  const QString configPath = root + QStringLiteral("/config.toml");
  const bool exists = QFileInfo::exists(configPath);
  TalkConfig file;
  if (exists) {
    const auto text = readUtf8File(configPath);
    if (!text) throw std::runtime_error("cannot read " + configPath.toStdString());
    file = parseTalkConfig(*text);
  }
  // Peers of devices that are no longer bots of any room go; other entries stay.
  QStringList peers;
  bool dropped = false;
  for (const QString& p : file.peers) {
    if (isOverlayTalkAddress(p) && !wanted.contains(p)) {
      dropped = true;
      continue;
    }
    peers << p;
  }
  for (const QString& p : wanted) {
    if (!peers.contains(p)) peers << p;
  }
  const auto dir = store.dir();
  const QString defaultCommand = defaultTalkCommand(dir.value_or(QString()));
  // An earlier form of the default (the job folder inside quotes) is replaced like the unhooked one.
  const bool staleDefault = isUnhookedDefault(file.aiCommand) ||
                            (flatCommand(file.aiCommand) == flatCommand(defaultCommand) &&
                             file.aiCommand != defaultCommand);
  const bool ownCommand = !file.aiCommand.isEmpty() && !staleDefault;
  const bool allKnown = std::all_of(wanted.begin(), wanted.end(),
                                    [&](const QString& p) { return file.peers.contains(p); });
  if (exists && _canonListen(file.listen.value_or(QString())) == _canonListen(listen) && allKnown && !file.untidy &&
      !dropped && ownCommand) {
    co_return QStringLiteral("talk 채널: 이미 맞음 (listen ") + listen + QStringLiteral(", 상대 ") +
        QString::number(peers.size()) + QStringLiteral("대)");
  }
  QString status;
  try {
    // Named arguments and task: no temporaries live across the await.
    const QString command = ownCommand ? file.aiCommand : defaultCommand;
    const QString device = svc_.selfDeviceName();
    const QString project = file.project.isEmpty() ? QStringLiteral("pelsune-rooms") : file.project;
    const QString role = file.role.isEmpty() ? QStringLiteral("central") : file.role;
    const QString peerList = peers.join(QLatin1Char(','));
    QCoro::Task<void> registered = svc_.env().service().registerTalkProject(TalkRegistration{command, device, listen,
                                                                                             project, role, root,
                                                                                             peerList});
    co_await std::move(registered);
    status = QStringLiteral("talk 채널 갱신: listen ") + listen + QStringLiteral(", sync_peers ") +
             peers.join(QLatin1Char(' ')) + QStringLiteral(" (root ") + root + QLatin1Char(')');
  } catch (const std::exception& e) {
    status = QStringLiteral("talk 채널 설정 실패: ") + QString::fromUtf8(e.what());
  }
  log(QStringLiteral("§6bh ") + status);
  co_return status;
}

// ---- the talk-job watch ---------------------------------------------------------------------

void ChatAi::_loadTalkJobs() {
  talkLoaded_ = true;
  const json j = _readWatchState(kTalkJobsState);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_object()) continue;
    TalkJobWatch w;
    auto text = [&](const char* k) {
      auto v = it->find(k);
      return v != it->end() && v->is_string() ? QString::fromStdString(v->get<std::string>()) : QString();
    };
    w.thread = text("thread");
    w.to = text("to");
    if (auto p = it->find("posted"); p != it->end() && p->is_boolean()) w.queryPosted = p->get<bool>();
    if (auto s = it->find("seen"); s != it->end() && s->is_array()) {
      for (const json& k : *s)
        if (k.is_string()) w.seen.insert(QString::fromStdString(k.get<std::string>()));
    }
    talkWatch_[QString::fromStdString(it.key())] = std::move(w);
  }
}

void ChatAi::_saveTalkJobs() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [id, w] : talkWatch_) {
    nlohmann::ordered_json seen = nlohmann::ordered_json::array();
    QStringList keys(w.seen.begin(), w.seen.end());
    keys.sort();
    for (const QString& k : keys) seen.push_back(k.toStdString());
    j[id.toStdString()] = {{"thread", w.thread.toStdString()},
                           {"to", w.to.toStdString()},
                           {"posted", w.queryPosted},
                           {"seen", seen}};
  }
  _writeWatchState(kTalkJobsState, j.dump());
}

void ChatAi::_startTalkJobWatch() {
  if (talkTimer_) return;
  talkTimer_ = std::make_unique<QTimer>();
  talkTimer_->setInterval(env_.jobTickMs);
  connect(talkTimer_.get(), &QTimer::timeout, this,
          [this] { svc_.detach(_talkJobTick(), QStringLiteral("talkJobTick")); });
  talkTimer_->start();
}

void ChatAi::startJobWatches() {
  _startBgJobWatch();
  _startTalkJobWatch();
}

// One pass of the talk-job watch.
struct ChatAi::TalkPass {
  bool changed = false;
  int reads = 0;
  std::set<QString> touched;  // rooms to write once at the end of the pass
};

QCoro::Task<bool> ChatAi::_talkPause() {
  QPointer<ChatAi> self(this);
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  co_return !self.isNull();
}

QCoro::Task<bool> ChatAi::_talkBreathe(std::shared_ptr<TalkPass> pass) {
  if (++pass->reads % kTalkBatch == 0) co_return co_await _talkPause();
  co_return true;
}

QStringList ChatAi::_talkRoomFolders() const {
  const ChatStore& store = svc_.store();
  QStringList folders;
  for (const ChatThread* t : store.threads()) {
    if (!t->isRoom || store.isGuestRoom(t->id) || !t->folder || t->folder->isEmpty()) continue;
    if (!folders.contains(*t->folder)) folders << *t->folder;
  }
  return folders;
}

// A job seen for the first time: its order names a room of this store, whose thread gets the
// query as this device's bot message; jobs of no room are skipped from now on.
QCoro::Task<ChatAi::TalkStep> ChatAi::_adoptTalkJob(std::shared_ptr<TalkPass> pass, QString id, QString jobDir) {
  ChatStore& store = svc_.store();
  const auto order = readUtf8File(jobDir + QStringLiteral("/order.md"));
  if (!co_await _talkBreathe(pass)) co_return TalkStep::gone;
  const auto split = order ? splitFrontmatter(*order) : std::nullopt;
  if (!split) co_return TalkStep::skip;
  const auto& [keys, body] = *split;
  const auto threadIt = keys.find(QStringLiteral("thread"));
  const QString threadId = threadIt == keys.end() ? QString() : threadIt->second;
  ChatThread* room = threadId.isEmpty() ? nullptr : store.find(threadId);
  if (!room || !room->isRoom) {
    talkSkip_.insert(id);
    co_return TalkStep::skip;
  }
  TalkJobWatch w;
  w.thread = threadId;
  if (auto to = keys.find(QStringLiteral("to")); to != keys.end()) {
    w.to = to->second;
    w.to.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
  }
  const QString query = body.size() > 700 ? body.left(700) + QStringLiteral("…") : body;
  ChatMessage m(ChatRole::assistant,
                QStringLiteral("→ ") + w.to + QStringLiteral(" 질의 (talk ") + id + QStringLiteral(")\n\n") + query,
                now());
  const auto [label, badge] = _executingBot(*room);
  m.botLabel = label;
  m.botBadge = badge;
  room->messages.push_back(std::move(m));
  w.queryPosted = true;
  pass->touched.insert(room->id);
  talkWatch_[id] = std::move(w);
  pass->changed = true;
  co_return TalkStep::next;
}

// Each new result file of a job goes into its room once, as the answering device's bot message.
QCoro::Task<bool> ChatAi::_postTalkResults(std::shared_ptr<TalkPass> pass, QString id, QString jobDir) {
  ChatStore& store = svc_.store();
  const QString threadId = talkWatch_[id].thread;
  const QDir results(jobDir + QStringLiteral("/results"));
  if (!results.exists()) co_return true;
  QStringList files;
  for (const QString& dev : results.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    for (const QFileInfo& fi : QDir(results.filePath(dev)).entryInfoList(QDir::Files)) {
      if (fi.fileName().endsWith(QLatin1String(".md"))) files << fi.filePath();
    }
  }
  files.sort();
  for (const QString& file : files) {
    const QFileInfo fi(file);
    const QString dev = fi.dir().dirName();
    const QString key = dev + QLatin1Char('/') + fi.fileName();
    if (talkWatch_[id].seen.count(key)) continue;
    const auto text = readUtf8File(file);
    if (!co_await _talkBreathe(pass)) co_return false;
    const auto split = text ? splitFrontmatter(*text) : std::nullopt;
    if (!split || split->second.isEmpty()) continue;
    ChatThread* room = store.find(threadId);
    if (!room || !room->isRoom) break;
    const QString& result = split->second;
    const bool already = std::any_of(room->messages.begin(), room->messages.end(), [&](const ChatMessage& m) {
      return m.role == ChatRole::assistant && m.text == result;
    });
    if (!already) {
      const RoomBot* bot = nullptr;
      for (const RoomBot& b : room->bots) {
        if (b.device == dev) {
          bot = &b;
          break;
        }
      }
      const QString owner = bot && !bot->owner.isEmpty() ? bot->owner : svc_.selfEmail().value_or(QString());
      ChatMessage m(ChatRole::assistant, result, now());
      m.botLabel = display_name::shortDisplayName(owner) + QLatin1Char('(') + dev + QLatin1Char(')');
      m.botBadge = display_name::aiSourceBadge(bot ? bot->ai : QStringLiteral("borrow"), dev);
      room->messages.push_back(std::move(m));
      pass->touched.insert(room->id);
    }
    talkWatch_[id].seen.insert(key);
    pass->changed = true;
  }
  co_return true;
}

QCoro::Task<void> ChatAi::_talkJobTick() {
  ChatStore& store = svc_.store();
  if (store.isClient() || talkTicking_) co_return;
  talkTicking_ = true;
  QPointer<ChatAi> self(this);
  auto pass = std::make_shared<TalkPass>();
  try {
    if (!talkLoaded_) _loadTalkJobs();
    for (const QString& folder : _talkRoomFolders()) {
      for (const char* sub : {".talk/jobs", ".talk/archive"}) {
        const QDir jobsDir(joinPath(folder, QString::fromLatin1(sub)));
        if (!jobsDir.exists()) continue;
        for (const QString& id : jobsDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
          if (talkSkip_.count(id)) continue;
          const QString jobDir = jobsDir.filePath(id);
          if (!talkWatch_.count(id)) {
            const TalkStep step = co_await _adoptTalkJob(pass, id, jobDir);
            if (step == TalkStep::gone) co_return;
            if (step == TalkStep::skip) continue;
          }
          const bool alive = co_await _postTalkResults(pass, id, jobDir);
          if (!alive) co_return;
        }
      }
    }
  } catch (const std::exception&) {
    if (self) failures_.failed(QStringLiteral("talkJobTick"), std::current_exception());
  }
  if (!self) co_return;
  // A pass can post hundreds of messages into a room: the store's writer thread writes the
  // rooms, and the state file is written in a slice of the loop of its own.
  for (const QString& id : pass->touched) {
    if (ChatThread* t = store.find(id)) {
      store.bump(*t);
      store.persist(*t, true);
    }
  }
  if (!pass->touched.empty()) {
    const bool alive = co_await _talkPause();
    if (!alive) co_return;
  }
  if (pass->changed) _saveTalkJobs();
  talkTicking_ = false;
}

// ---- the rule hook of talk jobs -----------------------------------------------------------

QCoro::Task<void> ChatAi::prepareTalkJob(QString jobDir) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  const auto dir = store.dir();
  if (!dir) throw std::runtime_error("no chat store folder for the talk job's rule hook");
  QString threadId;
  if (const auto order = readUtf8File(jobDir + QStringLiteral("/order.md"))) {
    if (const auto split = splitFrontmatter(*order)) {
      if (auto it = split->first.find(QStringLiteral("thread")); it != split->first.end()) threadId = it->second;
    }
  }
  // The rules of the job's room, as its next turn would have them.
  const ChatThread* room = threadId.isEmpty() ? nullptr : store.find(threadId);
  if (!room || !room->isRoom) {
    room = nullptr;
    threadId.clear();
  }
  std::optional<QString> folder = room ? room->folder : std::nullopt;
  std::optional<QString> parentFolder;
  if (room && room->parentId) {
    if (const ChatThread* p = store.find(*room->parentId)) parentFolder = p->folder;
  }
  const bool dev = folder && !folder->isEmpty();
  prompts_.harness(dev, folder, room != nullptr, parentFolder, false, room);
  const QList<RuleItem>& rules = _rulesFor(threadId);
  const bool enforced = std::any_of(rules.begin(), rules.end(),
                                    [](const RuleItem& r) { return r.enforce != RuleEnforce::prompt; });
  const QString settings = talkHookSettingsPath(*dir);
  if (!svc_.guestMode() && (ruleEnforceMode() == RuleEnforceMode::passAll || !enforced)) {
    // Nothing to enforce: a hook left from an earlier job must not hold this one.
    QDir().mkpath(ClaudeHookAdapter::folderOf(*dir));
    QSaveFile f(settings);
    if (!f.open(QIODevice::WriteOnly) || f.write("{}\n") != 3 || !f.commit())
      throw std::runtime_error("cannot write " + settings.toStdString());
    co_return;
  }
  _setTurnCwd(threadId, folder);
  const QStringList args = co_await _installRuleHook(AiEngineSpec::byId(QStringLiteral("claude")), threadId,
                                                     QStringLiteral("talk"));
  if (!self) co_return;
  if (args.isEmpty()) throw std::runtime_error("the rule hook for the talk job could not be installed");
}

}  // namespace torvane::app::chat
