// Talk jobs from rooms: the room talk channel registered with the service's talk host, the
// rule hook a talk job's command runs under, and the watch of the rooms' talk jobs (TalkJobWatch).
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QSaveFile>
#include <QSet>


#include <nlohmann/json.hpp>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/room_folder.h"
#include "app/core/overlay_address.h"

namespace torvane::app::chat {

namespace {

constexpr int kTalkPort = 9101;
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
  const auto rooms = store.roomThreads();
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

TalkJobWatch::Deps ChatAi::talkDeps() {
  return TalkJobWatch::Deps{.store = svc_.store(), .failures = failures_, .side = *this};
}

void ChatAi::startJobWatches() {
  bg_.start();
  talk_.start();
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
  const QList<RuleItem>& rules = rules_.rulesFor(threadId);
  const bool enforced = std::any_of(rules.begin(), rules.end(),
                                    [](const RuleItem& r) { return r.enforce != RuleEnforce::prompt; });
  const QString settings = talkHookSettingsPath(*dir);
  if (!svc_.guestMode() && (rules_.mode() == RuleEnforceMode::passAll || !enforced)) {
    // Nothing to enforce: a hook left from an earlier job must not hold this one.
    QDir().mkpath(ClaudeHookAdapter::folderOf(*dir));
    QSaveFile f(settings);
    if (!f.open(QIODevice::WriteOnly) || f.write("{}\n") != 3 || !f.commit())
      throw std::runtime_error("cannot write " + settings.toStdString());
    co_return;
  }
  rules_.setTurnCwd(threadId, folder);
  const QStringList args = co_await rules_.installHook(AiEngineSpec::byId(QStringLiteral("claude")), threadId,
                                                       QStringLiteral("talk"));
  if (!self) co_return;
  if (args.isEmpty()) throw std::runtime_error("the rule hook for the talk job could not be installed");
}

}  // namespace torvane::app::chat
