/*
 * Builds the header strip and the manage sheet of the current chat room as maps for QML, and
 * carries out their actions: folders, members, devices and invites. Signals from the chat and app
 * state lead to rebuild(), which computes the whole header again and announces it only if it
 * differs; rebuildSheet() does the same work for the open sheet, mostly after an action. The
 * environment's functions must be filled by start() before either runs. Longer work runs as
 * detached coroutines that hold a QPointer and test it after a wait, because the controller can be
 * gone by then. Questions to the user suspend such a coroutine until an answer wakes it.
 */
#include "app/ui/pelsune/pelsune_controller.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QTextBoundaryFinder>
#include <algorithm>

#include "app/chat/store/thread_titles.h"
#include "app/chat/ai/chat_ai.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/chat_service.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_error.h"
#include "app/core/app_state.h"
#include "app/core/detached.h"
#include "app/core/display_name.h"
#include "app/core/ffi/quenlet_isolate.h"
#include "app/core/folder_dialog.h"
#include "app/core/web_settings.h"
#include "app/ui/chat/core/pane_rules.h"
#include "app/ui/pelsune/pelsune_rules.h"
#include "app/ui/pelsune/pelsune_texts.h"

namespace torvane::app::ui {
namespace {

using chat::json;

QString tx(const char* key) { return pelsuneText(QString::fromLatin1(key)); }
QString tx(const char* key, const char* name, const QString& value) {
  return pelsuneText(QString::fromLatin1(key), QString::fromLatin1(name), value);
}

// The two known exception types carry their own text, so they are tried before the general what().
QString errorOf(const std::exception& e) {
  if (const auto* a = dynamic_cast<const AppError*>(&e)) return a->message();
  if (const auto* r = dynamic_cast<const RemoteHttpException*>(&e)) return r->text();
  return QString::fromUtf8(e.what());
}

QString lowTrim(const QString& s) { return s.trimmed().toLower(); }

// A bot without a device name is shown by its number: vid 7 becomes "device-7".
QString botLabel(const chat::RoomBot& b) {
  return b.device.isEmpty() ? QStringLiteral("device-") + QString::number(b.vid) : b.device;
}

QString deviceLabel(const RemoteDevice& dev) {
  return dev.deviceName.isEmpty() ? QStringLiteral("device-") + QString::number(dev.virtualId) : dev.deviceName;
}

QString stateWord(const QString& presence) {
  if (presence == QLatin1String("online")) return tx("stOnline");
  if (presence == QLatin1String("offline")) return tx("stOffline");
  if (presence == QLatin1String("unknown")) return tx("stUnknown");
  // Any other value, an empty one included, reads as still checking.
  return tx("stChecking");
}

QString aiBadge(const QString& source, const QString& label) {
  if (source == QLatin1String("mine")) return display_name::aiSourceBadge(source, label);
  if (source == QLatin1String("ext")) return tx("badgeExt");
  if (source == QLatin1String("context")) return tx("badgeContext");
  // The fallback: a source that is none of the three above gets the borrowed badge.
  return tx("badgeBorrow");
}

// A bot through the guest room's host: {"op": add or remove, ...} to its /bot route.
QCoro::Task<void> guestBotCall(chat::ChatService* chat, QString roomId, json body) {
  co_await chat->host().relayGuestRoomCall(roomId, QStringLiteral("POST"), QStringLiteral("/bot?id=") + roomId,
                                           std::move(body), std::nullopt);
  // Reached only when the relayed call did not throw, so a failed change leaves the selection
  // alone.
  chat->store().selectThread(roomId);
}

}  // namespace

// One environment for the process, made on first use. Functions placed in it before a controller
// starts are kept, since start() fills only what is empty.
PelsuneEnv& pelsuneEnv() {
  static PelsuneEnv env;
  return env;
}

PelsuneController::PelsuneController(QObject* parent) : QObject(parent), env_(pelsuneEnv()) {}

void PelsuneController::classBegin() {
  const qml::CoreParts& core = qml::coreParts(this);
  // Both pointers are needed before start(), which uses them without a null test.
  if (!env_.chat) env_.chat = core.chat;
  if (!env_.state) env_.state = core.state;
  start();
}

// Fills each unset environment function with the app's own, then connects the listeners, starts
// the ticker and builds the first header. The order matters: rebuild() calls nowMs and others
// straight away, and calling an empty std::function throws.
void PelsuneController::start() {
  AppState* st = env_.state;
  // The default functions below capture these two plain pointers, so the service and the state
  // must outlive them.
  chat::ChatService* svc = env_.chat;
  if (!env_.email) env_.email = [st] { return st->email().value_or(QString()); };
  if (!env_.virtualId) env_.virtualId = [st] { return st->virtualId(); };
  if (!env_.accountId) env_.accountId = [st] { return st->accountId(); };
  if (!env_.deviceName) env_.deviceName = [svc] { return svc->selfDeviceName(); };
  if (!env_.devices) env_.devices = [st] { return st->devices(); };
  if (!env_.nowMs) env_.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  if (!env_.pickFolder) env_.pickFolder = pickFolderDialog;
  if (!env_.copy)
    env_.copy = [](QString text) {
      if (QClipboard* c = QGuiApplication::clipboard()) c->setText(text);
    };
  if (!env_.openUrl) env_.openUrl = [](QUrl url) { return QDesktopServices::openUrl(url); };
  if (!env_.fetchPresence)
    env_.fetchPresence = [st](int64_t account, QString room, std::vector<uint64_t> vids) {
      return st->env().coord->fetchRoomPresence(account, std::move(room), std::move(vids));
    };
  if (!env_.aiQueryPendingIn)
    env_.aiQueryPendingIn = [svc](const QString& roomId) {
      // The AI hooks may be absent; that counts as no pending query.
      const chat::ChatAiHooks* ai = svc->ai();
      return ai && ai->aiQueryPendingIn(roomId);
    };
  if (!env_.hostDown) env_.hostDown = [](const chat::ChatThread& t) { return t.guestHostDown; };
  if (!env_.hostOkMs) env_.hostOkMs = [](const chat::ChatThread& t) { return static_cast<qint64>(t.guestHostOk); };
  if (!env_.hostMemberDirUnreachable) env_.hostMemberDirUnreachable = [svc] { return svc->hostMemberDirUnreachable(); };
  if (!env_.attachGuestBot)
    env_.attachGuestBot = [svc](QString roomId) -> QCoro::Task<void> {
      co_await svc->attachGuestBot(roomId);
      svc->store().selectThread(roomId);
    };
  if (!env_.detachGuestBot)
    env_.detachGuestBot = [svc](QString roomId) -> QCoro::Task<void> {
      // Checked before the call, so for a room that is not a guest room the caller gets a
      // translated error and nothing is detached.
      if (!svc->store().isGuestRoom(roomId)) throw AppError(tx("notGuestRoom"));
      co_await svc->rooms().detachGuestBot(roomId);
      svc->store().selectThread(roomId);
    };
  if (!env_.noteBotChange)
    env_.noteBotChange = [svc](QString room, QString person, bool added, QString device) {
      chat::noteBotChange(*svc, room, person, added, device);
    };
  if (env_.webDomain.isEmpty()) env_.webDomain = WebSettings::fromEnvironment().webDomain;
  if (!env_.log) env_.log = [](QString line) { logToAppLog(line); };

  // Listeners on the chat and on the app state.
  auto again = [this] { rebuild(); };
  chat::ChatStore* store = &svc->store();
  // The list deduces one pointer type for the loop, so a signal with different parameters cannot
  // simply be added here; it needs its own connect.
  for (auto sig : {&chat::ChatStore::threadsChanged, &chat::ChatStore::currentChanged,
                   &chat::ChatStore::settingsChanged, &chat::ChatStore::busyChanged})
    listeners_.push_back(connect(store, sig, this, again));
  for (auto sig : {&AppState::accountChanged, &AppState::registrationChanged, &AppState::devicesChanged})
    listeners_.push_back(connect(st, sig, this, again));
  // The member folder on a borrowed AI host became unreachable or came back (the folder strip).
  listeners_.push_back(connect(svc, &chat::ChatService::hostMemberDirChanged, this, again));

  // A tick interval of 0 or less leaves the timer stopped; the header then changes only through
  // the listeners and explicit calls.
  ticker_.setInterval(env_.tickMs);
  connect(&ticker_, &QTimer::timeout, this, &PelsuneController::tick);
  if (env_.tickMs > 0) ticker_.start();
  rebuild();
}

// Listeners go first, so no late signal reaches a rebuild while members are being destroyed. Then
// a coroutine suspended in ask() is woken so that its frame can finish. The pointer is cleared
// before the wake, because it points into that frame.
PelsuneController::~PelsuneController() {
  ticker_.stop();
  for (const auto& c : listeners_) disconnect(c);
  for (Question* q : {&move_, &remove_})
    if (q->wake) std::exchange(q->wake, nullptr)->wake();
}

void PelsuneController::setInlineTitle(bool v) {
  if (v == inlineTitle_) return;
  // The inline title decides which texts both strips contain, so the header has to be rebuilt.
  inlineTitle_ = v;
  rebuild();
}

void PelsuneController::log(const QString& line) const { env_.log(line); }

void PelsuneController::show(const QString& text, bool error) { emit snack(text, error); }

// Starts a task without waiting for it; the caller's name and the log function go along to
// detach().
template <class T>
void PelsuneController::run(QCoro::Task<T> task, const char* caller) {
  detach(std::move(task), QString::fromLatin1(caller), env_.log);
}

QString PelsuneController::ownEmail() const { return env_.email(); }

const chat::ChatThread* PelsuneController::currentRoom() const { return env_.chat->store().currentRoom(); }

std::vector<chat::AiLiveMark> PelsuneController::liveMarks(const QString& roomId) const {
  chat::ChatAiHooks* ai = env_.chat->ai();
  // Without AI hooks the result is empty, the same as a room where nothing is live.
  return ai ? ai->aiLiveIn(roomId) : std::vector<chat::AiLiveMark>{};
}

bool PelsuneController::isRoomHost(const chat::ChatThread& room) const {
  pelsune::HostFacts f;
  f.hostVid = env_.chat->store().roomHostVidOf(room);
  f.selfVid = env_.virtualId();
  f.isClient = env_.chat->store().isClient();
  f.boundToGuestHost = room.guestHostVid.has_value();
  return pelsune::isRoomHost(f);
}

// Measured against the clock stored by the last rebuild(), not the current time. QML has to
// evaluate it again on clockChanged.
QString PelsuneController::elapsed(qint64 since) const { return pelsune::elapsedText(since, nowSecs_); }

QString PelsuneController::avatarLetter(const QString& name) {
  if (name.isEmpty()) return QStringLiteral("?");
  // Cuts at a grapheme boundary, so an emoji or a letter with a combining accent stays whole where
  // left(1) could split it.
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, name);
  const qsizetype end = f.toNextBoundary();
  return end > 0 ? name.left(end) : name.left(1);
}

// ---- the header -------------------------------------------------------------------------------

void PelsuneController::tick() {
  const chat::ChatThread* room = currentRoom();
  // With no live AI mark a tick does nothing, so an idle room does not rebuild its header on the
  // timer.
  if (!room || liveMarks(room->id).empty()) return;
  rebuild();
}

// Recomputes the header and compares it with the last one, so frequent signals do not cause
// needless QML updates. The clock is announced separately: pills carry their start time rather
// than an elapsed text, and so the header can stay equal while the seconds move on.
void PelsuneController::rebuild() {
  ++rebuilds_;
  const qint64 now = env_.nowMs() / 1000;
  const chat::ChatThread* room = currentRoom();
  const auto marks = room ? liveMarks(room->id) : std::vector<chat::AiLiveMark>{};
  QVariantMap next = buildHeader(room, marks);
  // Compared in whole seconds, so several rebuilds within one second announce the clock at most
  // once.
  if (now != nowSecs_) {
    nowSecs_ = now;
    emit clockChanged();
  }
  if (next != header_) {
    header_ = std::move(next);
    emit headerChanged();
  }
  emit rebuildsChanged();
}

QVariantMap PelsuneController::buildHeader(const chat::ChatThread* room,
                                           const std::vector<chat::AiLiveMark>& marks) const {
  QVariantMap h;
  if (!room) {
    // With no current room only the mode and the hint are present; keys such as roomId are missing
    // from the map.
    h[QStringLiteral("mode")] = QStringLiteral("none");
    h[QStringLiteral("hint")] = tx("hint");
    return h;
  }
  const bool host = isRoomHost(*room);
  h = host ? folderStrip(*room) : guestStrip(*room);
  h[QStringLiteral("mode")] = host ? QStringLiteral("folder") : QStringLiteral("guest");
  h[QStringLiteral("roomId")] = room->id;
  // Takes the larger of the member list and the reported number, with a negative number counting
  // as 0. A list of 3 with membersN at 12 gives 12; a list of 3 with membersN at -1 gives 3.
  const int count = std::max(static_cast<int>(room->members.size()),
                             static_cast<int>(std::max<int64_t>(room->membersN, 0)));
  h[QStringLiteral("memberChip")] = inlineTitle_ && room->isProjectRoom();
  h[QStringLiteral("memberCount")] = count;
  h[QStringLiteral("participants")] = participants(*room, marks);
  return h;
}

// Describes the room on its host's side. The main text is the title or the folder depending on
// inlineTitle_, and the side text carries whatever the main text left out.
QVariantMap PelsuneController::folderStrip(const chat::ChatThread& room) const {
  QVariantMap s;
  const bool mayChange = !env_.chat->store().isClient();
  const bool hasFolder = room.folder && !room.folder->isEmpty();
  const QString share = env_.chat->rooms().roomShareWebUrl(room.id).value_or(QString());
  const QString title = pelsune::cleanTitle(chat::shownTitle(room.title));
  const QString leaf = hasFolder ? pelsune::folderLeaf(*room.folder) : QString();
  const bool unreachable = env_.hostMemberDirUnreachable();
  // Unreachable wins over the other two, so a folder is not asked for while the member folder
  // cannot be reached.
  const QString status = unreachable ? tx("unreachable") : mayChange ? tx("setFolder") : tx("noFolder");
  // Without a folder the status text is muted, or in the accent colour when it asks for one.
  const QString statusColor = (!mayChange || unreachable) ? QStringLiteral("muted") : QStringLiteral("accent");
  QString main, mainColor = QStringLiteral("primary");
  if (inlineTitle_) {
    // Falls back from the title to the folder's leaf and then to the untitled text, so the main
    // text does not depend on a title being set.
    main = !title.isEmpty() ? title : hasFolder ? leaf : tx("untitled");
  } else {
    main = hasFolder ? leaf : status;
    if (!hasFolder) mainColor = statusColor;
  }
  QString tip;
  if (hasFolder)
    tip = *room.folder + (share.isEmpty() ? QString() : QLatin1Char('\n') + share);
  else if (unreachable)
    tip = tx("unreachableTip");
  s[QStringLiteral("mayChange")] = mayChange;
  s[QStringLiteral("hasFolder")] = hasFolder;
  s[QStringLiteral("folder")] = room.folder.value_or(QString());
  s[QStringLiteral("shareUrl")] = share;
  s[QStringLiteral("mainText")] = main;
  s[QStringLiteral("mainColor")] = mainColor;
  s[QStringLiteral("tooltip")] = tip;
  // The small text after the title: the folder's leaf when it reads differently, or the status.
  QString side, sideColor = QStringLiteral("muted");
  bool sideBold = false;
  // A title that matches the folder's leaf after norm() gets no side text, which avoids showing
  // the same name twice.
  if (inlineTitle_ && hasFolder && pelsune::norm(leaf) != pelsune::norm(title)) {
    side = QStringLiteral("· ") + leaf;
  } else if (inlineTitle_ && !hasFolder) {
    side = QStringLiteral("· ") + status;
    sideColor = statusColor;
    sideBold = true;
  }
  s[QStringLiteral("sideText")] = side;
  s[QStringLiteral("sideColor")] = sideColor;
  s[QStringLiteral("sideBold")] = sideBold;
  // Both action texts stay empty unless this side may change the folder and one is set.
  s[QStringLiteral("changeText")] = mayChange && hasFolder ? tx("changeFolder") : QString();
  s[QStringLiteral("openText")] = mayChange && hasFolder ? tx("openDocs") : QString();
  s[QStringLiteral("lock")] = !mayChange;
  return s;
}

QVariantMap PelsuneController::guestStrip(const chat::ChatThread& room) const {
  QVariantMap s;
  const QString hostName = env_.chat->store().roomHostName(room);
  const QString share = env_.chat->rooms().roomShareWebUrl(room.id).value_or(QString());
  const bool online = !env_.hostDown(room);
  const qint64 ok = env_.hostOkMs(room);
  // A time of 0 or less means no last contact is known; the status then uses the plain offline
  // text instead of the one with a time.
  const QString since = ok > 0 ? pane::hostDownSinceText(ok, env_.nowMs()) : QString();
  QString status = tx("hostOnline");
  if (!online) status = since.isEmpty() ? tx("hostOffline") : tx("hostOfflineSince", "since", since);
  // The leading dot separates this text from an inline title. With an inline title, a host name
  // and a share the result has the form "· host NAME · share".
  QString info = inlineTitle_ ? QStringLiteral("· ") : QString();
  info += hostName.isEmpty() ? tx("hostMissing") : tx("hostWord") + QLatin1Char(' ') + hostName;
  if (!share.isEmpty()) info += QStringLiteral(" · ") + tx("roomShare");
  const QString title = pelsune::cleanTitle(chat::shownTitle(room.title));
  s[QStringLiteral("online")] = online;
  s[QStringLiteral("statusText")] = status;
  s[QStringLiteral("title")] = title.isEmpty() ? tx("untitled") : title;
  s[QStringLiteral("infoText")] = info;
  s[QStringLiteral("shareUrl")] = share;
  s[QStringLiteral("openText")] = share.isEmpty() ? QString() : tx("openDocs");
  return s;
}

QVariantMap PelsuneController::participants(const chat::ChatThread& room,
                                            const std::vector<chat::AiLiveMark>& marks) const {
  QVariantMap p;
  QVariantList avatars;
  const QStringList names = display_name::roomDisplayNames(room.members);
  // At most four avatars are made; the counts text below still uses the full member list.
  for (qsizetype i = 0; i < std::min<qsizetype>(4, names.size()); ++i)
    avatars << QVariantMap{{QStringLiteral("name"), names[i]}, {QStringLiteral("letter"), avatarLetter(names[i])}};
  p[QStringLiteral("avatars")] = avatars;
  // After removal from a guest room both numbers become dashes rather than showing figures from
  // the stored thread.
  p[QStringLiteral("counts")] = room.guestRemoved
                                    ? tx("people") + QStringLiteral(" — · ") + tx("bots") + QStringLiteral(" —")
                                    : QStringLiteral("%1 %2 · %3 %4")
                                          .arg(tx("people"))
                                          .arg(room.members.size())
                                          .arg(tx("bots"))
                                          .arg(pelsune::deviceCount(room, marks));
  const auto chips = pelsune::aiChips(room, marks, env_.aiQueryPendingIn(room.id),
                                      [](const QString& e) { return chat::humanAiLabel(e); });
  QVariantList pills;
  int live = 0;
  // A turn holds the room (a live mark alone, a background job's included, is no turn).
  chat::ChatAiHooks* ai = env_.chat->ai();
  // Either the store or the AI hooks may know of a running turn, so both are asked.
  const bool busy = env_.chat->store().isThreadBusy(room.id) || (ai && ai->isThreadBusy(room.id));
  for (const pelsune::AiChip& c : chips) {
    if (!c.live) continue;
    // Counting goes on after the second pill because the rest are summarised. Five live chips give
    // two pills and a "more" text with 3.
    if (++live > 2) continue;
    pills << QVariantMap{{QStringLiteral("label"), c.label},
                         {QStringLiteral("device"), c.device},
                         {QStringLiteral("since"), static_cast<qint64>(c.since)},
                         {QStringLiteral("bg"), c.bg},
                         {QStringLiteral("stop"), !c.bg || busy}};
  }
  p[QStringLiteral("pills")] = pills;
  p[QStringLiteral("more")] = live > 2 ? QStringLiteral("%1 %2").arg(tx("more")).arg(live - 2) : QString();
  // Appears only when there are chips but none is live: three idle chips give "AI 3", while one
  // live chip leaves it empty.
  p[QStringLiteral("chipBox")] = !chips.empty() && live == 0 ? QStringLiteral("AI %1").arg(chips.size()) : QString();
  p[QStringLiteral("manage")] = tx("manage");
  return p;
}

void PelsuneController::stopRoom() {
  if (const chat::ChatThread* room = currentRoom()) env_.chat->stop(room->id);
}

// ---- folders and shares -----------------------------------------------------------------------

void PelsuneController::stripTapped() {
  const chat::ChatThread* room = currentRoom();
  if (!room) return;
  // On the host side a tap means choosing a folder, and a client of that host gets no reaction. On
  // the guest side it opens the share, if there is one.
  if (isRoomHost(*room)) {
    if (!env_.chat->store().isClient()) pickFolderNow();
    return;
  }
  // The address comes from the last header built, so the tap opens what the strip was showing.
  const QString share = header_.value(QStringLiteral("shareUrl")).toString();
  if (!share.isEmpty()) openRoomShare(share);
}

void PelsuneController::openDocs() {
  const chat::ChatThread* room = currentRoom();
  if (!room) return;
  const QString share = header_.value(QStringLiteral("shareUrl")).toString();
  // A guest is sent to the share and never to room->folder, even if the thread has a folder set.
  if (!isRoomHost(*room)) {
    if (!share.isEmpty()) openRoomShare(share);
    return;
  }
  const QString folder = room->folder.value_or(QString()).trimmed();
  // The local folder comes first and the share is the fallback. fromLocalFile() makes a file URL,
  // which openRoomShare() can parse like a web address.
  if (!folder.isEmpty())
    openRoomShare(QUrl::fromLocalFile(folder).toString());
  else if (!share.isEmpty())
    openRoomShare(share);
}

void PelsuneController::openRoomShare(const QString& address) {
  try {
    // A false result and an exception are two separate failures; each gets its own message.
    if (!env_.openUrl(QUrl(address))) show(tx("couldNotOpen", "url", address), true);
  } catch (const std::exception& e) {
    show(tx("couldNotOpenError", "error", errorOf(e)), true);
  }
}

void PelsuneController::pickFolderNow() {
  if (const chat::ChatThread* room = currentRoom()) run(pickFolder(room->id), "pickFolder");
}

// Shows a question and suspends until answer() or the destructor wakes it. The wakeup lives in
// this coroutine's frame and q.wake points to it, so the pointer must be cleared before the frame
// ends. 0 stands for no choice made.
QCoro::Task<int> PelsuneController::ask(Question& q, std::function<void(bool)> shown) {
  OnceWakeup wake{std::chrono::hours(24)};
  q.wake = &wake;
  q.choice = 0;
  // Called after q.wake is set, so an answer given while the prompt is being shown is not lost.
  shown(true);
  QPointer<PelsuneController> self(this);
  co_await wake.wait();
  // After destruction q belongs to a dead object, so neither it nor the callback may be touched.
  if (!self) co_return 0;
  // answer() has already cleared this; the line covers a wait that ended in another way, with the
  // choice still 0.
  q.wake = nullptr;
  shown(false);
  co_return q.choice;
}

// The first answer wins: it takes the pointer away, so a second click returns at once. The choice
// is stored before the wake because the coroutine may resume inside that call.
void PelsuneController::answer(Question& q, int choice) {
  if (!q.wake) return;
  q.choice = choice;
  std::exchange(q.wake, nullptr)->wake();
}

QCoro::Task<int> PelsuneController::askMove(int count) {
  return ask(move_, [this, count](bool open) {
    // 0 doubles as "no prompt", which works because pickFolder() asks only when there is at least
    // one item.
    movePrompt_ = open ? count : 0;
    emit movePromptChanged();
  });
}

void PelsuneController::answerMove(int choice) { answer(move_, choice); }

// Runs from the folder dialog to the folder being set. Choice 0 at the move question abandons
// everything, 2 moves the existing content along, and another choice sets the folder without
// moving.
QCoro::Task<void> PelsuneController::pickFolder(QString roomId) {
  QPointer<PelsuneController> self(this);
  chat::ChatService* svc = env_.chat;
  try {
    const auto chosen = co_await env_.pickFolder(QString(), tx("pickerConfirm"));
    // A cancelled dialog or a blank path ends quietly, without a message.
    if (!self || !chosen || chosen->trimmed().isEmpty()) co_return;
    const auto folder = co_await svc->folders().prepareRoomFolderUnder(roomId, *chosen);
    if (!self) co_return;
    if (!folder) {
      show(tx("couldNotCreate", "folder", *chosen), true);
      co_return;
    }
    const int n = svc->folders().roomMigrationPreview(roomId, *folder);
    bool move = false;
    // With nothing to migrate the question is skipped and the folder is set with move off.
    if (n >= 1) {
      const int choice = co_await askMove(n);
      if (!self || choice == 0) co_return;
      move = choice == 2;
    }
    const int copied = co_await svc->folders().setRoomFolder(roomId, *folder, move);
    // The count is reported only when a move was asked for; otherwise setting the folder ends
    // without a message.
    if (self && move) show(tx("moved", "n", QString::number(copied)));
  } catch (const std::exception& e) {
    if (self) show(tx("failedToSet", "error", errorOf(e)), true);
  }
}

// ---- the manage sheet -------------------------------------------------------------------------

void PelsuneController::openManage() {
  const chat::ChatThread* room = currentRoom();
  if (!room) return;
  sheetFor_ = room->id;
  // Decided once when the sheet opens; later rebuilds and removeBot() rely on this value.
  holdsRoom_ = !env_.chat->store().isClient() && !env_.chat->store().isGuestRoom(room->id);
  // Must come before rebuildSheet(), which returns at once for a closed sheet.
  sheetOpen_ = true;
  rebuildSheet();
}

void PelsuneController::closeManage() {
  if (!sheetOpen_) return;
  sheetOpen_ = false;
  sheet_.clear();
  emit sheetChanged();
  rebuild();
}

QVariantMap PelsuneController::botRow(const chat::RoomBot& bot, const QString& own,
                                      const std::optional<int64_t>& mainAi,
                                      const std::vector<RemoteDevice>& devices) const {
  const QString label = botLabel(bot);
  // A bot without an owner is titled as the user's own, yet the test for ownBot below uses the
  // stored owner, so such a row gets no remove icon.
  const QString ownerShown = bot.owner.isEmpty() ? own : bot.owner;
  const auto self = env_.virtualId();
  const QString presence = pelsune::presenceState(devices, self, presence_, bot.vid);
  const bool listed = std::any_of(devices.begin(), devices.end(), [&](const RemoteDevice& dev) {
    return static_cast<int64_t>(dev.virtualId) == bot.vid;
  });
  // True for a device that is neither this one nor in the account's list but has an entry in
  // presence_, which means its state was learned through the room.
  const bool viaRoom = !(self && static_cast<int64_t>(*self) == bot.vid) && !listed && presence_.count(bot.vid) > 0;
  // The first test keeps an unknown own address from matching bots that have no owner.
  const bool ownBot = !lowTrim(own).isEmpty() && lowTrim(bot.owner) == lowTrim(own);
  QString icon;
  // The device that acts as main AI is locked; botTapped() reads this icon to decide between
  // refusing and removing.
  if (ownBot) icon = mainAi && *mainAi == bot.vid ? QStringLiteral("lock") : QStringLiteral("remove");
  return {{QStringLiteral("vid"), static_cast<qint64>(bot.vid)},
          {QStringLiteral("label"), label},
          {QStringLiteral("letter"), avatarLetter(label)},
          {QStringLiteral("title"), display_name::botDisplayName(ownerShown, label)},
          {QStringLiteral("presence"), presence},
          {QStringLiteral("line"), stateWord(presence) + QStringLiteral(" · ") + aiBadge(bot.ai, label)},
          {QStringLiteral("viaRoom"), viaRoom ? tx("viaRoom") : QString()},
          {QStringLiteral("icon"), icon}};
}

QVariantMap PelsuneController::addRow(const RemoteDevice& dev, const std::optional<int64_t>& mainAi) const {
  const QString label = deviceLabel(dev);
  const QString presence = pelsune::deviceOnline(dev) ? QStringLiteral("online") : QStringLiteral("offline");
  // The row previews the badge: "mine" for the main AI's device and "borrow" for any other.
  const QString source = mainAi && *mainAi == static_cast<int64_t>(dev.virtualId) ? QStringLiteral("mine")
                                                                                  : QStringLiteral("borrow");
  return {{QStringLiteral("vid"), static_cast<qint64>(dev.virtualId)},
          {QStringLiteral("label"), label},
          {QStringLiteral("letter"), avatarLetter(label)},
          {QStringLiteral("title"), display_name::botDisplayName(ownEmail(), label)},
          {QStringLiteral("presence"), presence},
          {QStringLiteral("line"), stateWord(presence) + QStringLiteral(" · ") + aiBadge(source, label)},
          {QStringLiteral("viaRoom"), QString()},
          {QStringLiteral("icon"), QStringLiteral("add")}};
}

// Builds the whole sheet map again and announces it without comparing. On the way it may queue the
// holder's own device to be added, and it starts a presence check; both come back here when they
// finish, and each has a guard that ends the cycle.
void PelsuneController::rebuildSheet() {
  if (!sheetOpen_) return;
  chat::ChatStore& store = env_.chat->store();
  const chat::ChatThread* room = currentRoom();
  if (!room) room = store.find(sheetFor_);
  if (!room) return;
  const QString id = room->id;
  const auto devices = env_.devices();
  const auto self = env_.virtualId();
  const auto remoteHost = store.settings().remoteHostVid;
  // The main AI is the remote host if one is set, otherwise this device, otherwise none while this
  // device has no id yet.
  const std::optional<int64_t> mainAi = remoteHost ? remoteHost
                                        : self     ? std::optional<int64_t>(static_cast<int64_t>(*self))
                                                   : std::nullopt;
  const bool guest = store.isGuestRoom(id);
  const QString own = ownEmail();

  // The holder's own device joins its room as a bot, after this build.
  if (holdsRoom_ && !remoteHost && self && *self != 0 && !room->hasBot(static_cast<int64_t>(*self)) &&
      !ownBotPending_) {
    // Set before the timer fires, so another rebuild in the meantime does not queue the same
    // device twice.
    ownBotPending_ = true;
    QPointer<PelsuneController> me(this);
    QTimer::singleShot(0, this, [this, me, id, vid = static_cast<int64_t>(*self), own] {
      // Everything the coroutine needs is a parameter, copied into its frame. Captures would live
      // in the lambda object, which is gone once the timer's callback returns.
      auto step = [](QPointer<PelsuneController> ctl, chat::ChatService* svc, QString roomId,
                     chat::RoomBot bot) -> QCoro::Task<void> {
        try {
          co_await svc->rooms().addRoomBot(roomId, bot);
        } catch (...) {
          // Cleared on failure too, so a later rebuild may try again; the rethrow hands the error
          // on to the detached task.
          if (ctl) ctl->ownBotPending_ = false;
          throw;
        }
        if (ctl) {
          ctl->ownBotPending_ = false;
          // The flag is already down here; what prevents another round is that the room now has
          // the bot.
          ctl->rebuildSheet();
        }
      };
      chat::RoomBot bot{vid, own, env_.deviceName(), QStringLiteral("mine")};
      run(step(me, env_.chat, id, bot), "addOwnBot");
    });
  }
  // This ends in another rebuildSheet(), which calls it again; the busy flag and the 15-second
  // limit stop the loop.
  run(refreshPresence(id), "refreshPresence");

  QVariantMap s;
  // A guest room is always seen as guest. The member view is what remains: neither a guest room
  // nor held by this device.
  const QString viewpoint = holdsRoom_ && !guest ? QStringLiteral("holder")
                            : guest              ? QStringLiteral("guest")
                                                 : QStringLiteral("member");
  s[QStringLiteral("viewpoint")] = viewpoint;
  QVariantList people;
  for (const QString& email : room->members) {
    const QString shortName = display_name::shortDisplayName(email);
    const bool isMe = email == own;
    int bots = 0;
    // Counts the member's devices by owner, ignoring case and outer spaces.
    for (const chat::RoomBot& b : room->bots)
      if (lowTrim(b.owner) == lowTrim(email)) ++bots;
    // Only the holder sees these controls: a lock on their own row and removal on the others.
    const bool holder = holdsRoom_ && !guest;
    people << QVariantMap{{QStringLiteral("email"), email},
                          {QStringLiteral("letter"), avatarLetter(shortName)},
                          {QStringLiteral("title"),
                           isMe ? QStringLiteral("%1 (%2)").arg(shortName, tx("me")) : shortName},
                          {QStringLiteral("line"),
                           bots > 0 ? QStringLiteral("%1 · %2 %3").arg(email, tx("devicesWord")).arg(bots) : email},
                          {QStringLiteral("lock"), holder && isMe},
                          {QStringLiteral("remove"), holder && !isMe}};
  }
  s[QStringLiteral("people")] = people;
  s[QStringLiteral("invite")] = !guest && !room->hostOnlyInvite;
  // Kept in the same order as the rows built next, because botTapped() uses one index for both.
  sheetBots_ = pelsune::visibleBots(*room, own);
  QVariantList bots;
  for (const chat::RoomBot& b : sheetBots_) bots << botRow(b, own, mainAi, devices);
  s[QStringLiteral("bots")] = bots;
  QVariantList adds;
  // Holder and guest are offered further devices; the member view keeps an empty list.
  if (viewpoint == QLatin1String("holder"))
    for (const RemoteDevice& dev : pelsune::addableDevices(devices, *room, self)) adds << addRow(dev, mainAi);
  if (viewpoint == QLatin1String("guest")) {
    for (const RemoteDevice& dev : pelsune::addableDevices(devices, *room, self)) adds << addRow(dev, mainAi);
    s[QStringLiteral("attached")] = self && *self != 0 && room->hasBot(static_cast<int64_t>(*self));
  }
  s[QStringLiteral("adds")] = adds;
  sheet_ = s;
  emit sheetChanged();
}

QCoro::Task<void> PelsuneController::refreshPresence(QString roomId) {
  const qint64 now = env_.nowMs();
  // Skips while a fetch is running or within 15 seconds of the last one. After a fetch at 100000
  // ms, a call at 114999 returns and one at 115000 goes ahead.
  if (presenceBusy_ || now - presenceFetchedAt_ < 15000) co_return;
  const chat::ChatThread* room = env_.chat->store().find(roomId);
  if (!room) co_return;
  const auto vids = pelsune::presenceAsk(*room, ownEmail(), env_.devices(), env_.virtualId());
  // Leaving here or for a missing account does not touch the time stamp, so the next rebuild may
  // ask again at once.
  if (vids.empty()) co_return;
  const auto account = env_.accountId();
  if (!account) co_return;
  presenceBusy_ = true;
  QPointer<PelsuneController> self(this);
  std::map<uint64_t, QString> answer;
  try {
    answer = co_await env_.fetchPresence(*account, roomId, vids);
  } catch (const std::exception& e) {
    // A failure is only logged. The answer stays empty and is treated below like an empty reply.
    if (self) log(QStringLiteral("pelsune presence fetch failed: ") + errorOf(e));
  }
  if (!self) co_return;
  presenceBusy_ = false;
  // Stamped after failures as well; otherwise the rebuild at the end would start the next fetch
  // immediately.
  presenceFetchedAt_ = env_.nowMs();
  if (answer.empty()) {
    // The devices asked about turn from checking to unknown, so their rows do not stay in the
    // checking state.
    for (uint64_t v : vids) presence_[static_cast<int64_t>(v)] = QStringLiteral("unknown");
  } else {
    // Merged into the known states: a device the reply leaves out keeps its earlier value.
    for (const auto& [v, state] : answer) presence_[static_cast<int64_t>(v)] = state;
  }
  rebuildSheet();
}

QCoro::Task<int> PelsuneController::askRemove(QVariantMap prompt) {
  return ask(remove_, [this, prompt](bool open) {
    // An empty map stands for a closed prompt.
    removePrompt_ = open ? prompt : QVariantMap();
    emit removePromptChanged();
  });
}

void PelsuneController::answerRemove(int choice) { answer(remove_, choice); }

void PelsuneController::askRemoveMember(const QString& email) {
  if (const chat::ChatThread* room = env_.chat->store().find(sheetFor_))
    run(removeMember(room->id, email), "removeMember");
}

QCoro::Task<void> PelsuneController::removeMember(QString roomId, QString email) {
  // This pointer is used only before the question is asked. After the wait just the copied id and
  // address are used, since the store may have changed by then.
  const chat::ChatThread* room = env_.chat->store().find(roomId);
  if (!room) co_return;
  const QString name = display_name::shortDisplayName(email);
  int n = 0;
  for (const chat::RoomBot& b : room->bots)
    if (lowTrim(b.owner) == lowTrim(email)) ++n;
  const QVariantMap prompt{{QStringLiteral("title"), tx("removeTitle", "name", name)},
                           {QStringLiteral("lines"),
                            QStringList{tx("removeLine1", "n", QString::number(n)), tx("removeLine2"),
                                        tx("removeLine3"), tx("removeLine4")}},
                           {QStringLiteral("actions"), QStringList{tx("cancel"), tx("remove")}}};
  QPointer<PelsuneController> self(this);
  const int answer = co_await askRemove(prompt);
  // Only 2 goes on to the removal; 0 and 1 leave the member in place.
  if (!self || answer != 2) co_return;
  try {
    const bool removed = co_await env_.chat->rooms().removeRoomMember(roomId, email);
    // A refusal comes back as false and an error as an exception, so the user can tell the two
    // apart.
    if (self && !removed) show(tx("removeRefused"), true);
  } catch (const std::exception& e) {
    if (self) show(tx("removeFailed", "error", errorOf(e)), true);
  }
  if (self) rebuildSheet();
}

void PelsuneController::botTapped(int index) {
  // The index comes from QML and may be stale after a rebuild, so it is checked against the
  // current list.
  if (index < 0 || index >= static_cast<int>(sheetBots_.size())) return;
  const QVariantList rows = sheet_.value(QStringLiteral("bots")).toList();
  // The decision follows the row's icon: "lock" explains the refusal, "remove" goes on, and an
  // empty icon makes the tap do nothing.
  const QString icon = rows.value(index).toMap().value(QStringLiteral("icon")).toString();
  if (icon == QLatin1String("lock")) {
    show(tx("mainAiRefused"), true);
    return;
  }
  if (icon != QLatin1String("remove")) return;
  const bool guest = env_.chat->store().isGuestRoom(sheetFor_);
  run(removeBot(sheetFor_, sheetBots_[static_cast<size_t>(index)], holdsRoom_, guest), "removeBot");
}

// Takes one of three routes. The holder changes the room directly, a guest removing this very
// device detaches it, and anything else asks the room's host through its bot route. The sheet is
// rebuilt afterwards even if the route failed.
QCoro::Task<void> PelsuneController::removeBot(QString roomId, chat::RoomBot bot, bool holdsRoom, bool guestRoom) {
  QPointer<PelsuneController> self(this);
  chat::ChatService* svc = env_.chat;
  const QString own = ownEmail();
  const auto me = env_.virtualId();
  try {
    if (holdsRoom) {
      // The change is noted before the removal is awaited, so the note does not depend on how the
      // removal ends.
      env_.noteBotChange(roomId, own, false, botLabel(bot));
      co_await svc->rooms().removeRoomBot(roomId, bot.vid);
    } else if (guestRoom && me && static_cast<int64_t>(*me) == bot.vid) {
      co_await env_.detachGuestBot(roomId);
    } else {
      json body = {{"op", "remove"}, {"vid", bot.vid}, {"email", own.toStdString()}};
      co_await guestBotCall(svc, roomId, std::move(body));
    }
  } catch (const std::exception& e) {
    if (self) show(tx("botRemoveFailed", "error", errorOf(e)), true);
  }
  if (self) rebuildSheet();
}

void PelsuneController::addDevice(qint64 vid) {
  const chat::ChatThread* room = env_.chat->store().find(sheetFor_);
  if (!room) return;
  for (const RemoteDevice& dev : env_.devices()) {
    // A vid that is no longer among the account's devices matches nothing, and the call ends
    // without effect.
    if (static_cast<qint64>(dev.virtualId) != vid) continue;
    // In a guest room the device cannot be added to the local thread directly; the request goes to
    // the host instead.
    if (env_.chat->store().isGuestRoom(room->id)) {
      run(guestAddOtherDevice(room->id, dev), "guestAddOtherDevice");
      return;
    }
    const QString label = deviceLabel(dev);
    env_.noteBotChange(room->id, ownEmail(), true, label);
    chat::RoomBot bot{vid, ownEmail(), label, QStringLiteral("mine")};
    // A lambda without captures: its arguments are copied into the coroutine frame, which outlives
    // both the lambda and this loop.
    auto add = [](QPointer<PelsuneController> self, chat::ChatService* svc, QString id,
                  chat::RoomBot b) -> QCoro::Task<void> {
      co_await svc->rooms().addRoomBot(id, b);
      if (self) self->rebuildSheet();
    };
    run(add(QPointer<PelsuneController>(this), env_.chat, room->id, bot), "addDevice");
    return;
  }
}

QCoro::Task<void> PelsuneController::guestAddOtherDevice(QString roomId, RemoteDevice device) {
  QPointer<PelsuneController> self(this);
  try {
    json body = {{"op", "add"},
                 {"vid", device.virtualId},
                 {"ownerEmail", ownEmail().toStdString()},
                 {"deviceName", deviceLabel(device).toStdString()},
                 {"aiSource", "mine"}};
    co_await guestBotCall(env_.chat, roomId, std::move(body));
  } catch (const std::exception& e) {
    if (self) show(tx("addFailed", "error", errorOf(e)), true);
  }
  if (self) rebuildSheet();
}

void PelsuneController::guestToggle() { run(toggleGuestBot(sheetFor_), "toggleGuestBot"); }

// Attaches this device to the guest room or detaches it, depending on whether the room has it now.
// The state is read afresh instead of being taken from the sheet, which may be older.
QCoro::Task<void> PelsuneController::toggleGuestBot(QString roomId) {
  const chat::ChatThread* room = env_.chat->store().find(roomId);
  if (!room) co_return;
  const auto me = env_.virtualId();
  const bool attached = me && *me != 0 && room->hasBot(static_cast<int64_t>(*me));
  QPointer<PelsuneController> self(this);
  try {
    if (attached) {
      // With no remote host this device is itself the main AI, and taking it out is refused as for
      // a locked row.
      if (!env_.chat->store().settings().remoteHostVid) {
        show(tx("mainAiRefused"), true);
        co_return;
      }
      co_await env_.detachGuestBot(roomId);
    } else {
      co_await env_.attachGuestBot(roomId);
    }
  } catch (const std::exception& e) {
    if (self) show(tx("attachFailed", "error", errorOf(e)), true);
    // Returns without a rebuild, so the sheet keeps showing the state before the attempt.
    co_return;
  }
  if (self) rebuildSheet();
}

// ---- the invite sheet -------------------------------------------------------------------------

void PelsuneController::invitePeople() {
  // Copied first because closing the manage sheet comes before the invite sheet opens.
  const QString id = sheetFor_;
  closeManage();
  // One invite sheet at a time: a second call while it is open closes the manage sheet and stops
  // here.
  if (id.isEmpty() || invites_) return;
  invites_ = new PelsuneInvites(*this, id, this);
  connect(invites_, &PelsuneInvites::snack, this, &PelsuneController::snack);
  emit invitesChanged();
  run(invites_->reload(), "inviteReload");
}

void PelsuneController::closeInvites() {
  if (!invites_) return;
  // The member is emptied before the signal, so QML reads null and lets go. deleteLater()
  // postpones the deletion, which matters when the call comes from one of the sheet's own
  // handlers.
  std::exchange(invites_, nullptr)->deleteLater();
  emit invitesChanged();
  rebuild();
}

PelsuneInvites::PelsuneInvites(PelsuneController& section, QString roomId, QObject* parent)
    : QObject(parent), section_(section), roomId_(std::move(roomId)) {}

QVariantMap PelsuneInvites::entry(const chat::RoomInvite& inv) const {
  const auto& env = section_.env();
  // Adds the message of a failed revocation to the code's row; a code without one gets an empty
  // text.
  const auto it = errors_.find(inv.code);
  return {{QStringLiteral("code"), inv.code},
          {QStringLiteral("link"), inv.link(env.webDomain)},
          {QStringLiteral("expiry"), pelsune::expiryText(inv.expiresAt, env.nowMs() / 1000)},
          {QStringLiteral("central"), inv.central},
          {QStringLiteral("error"), it == errors_.end() ? QString() : it->second}};
}


QVariantMap PelsuneInvites::created() const { return created_ ? entry(*created_) : QVariantMap(); }

// Fetches the list again and replaces all rows. Expiry texts are computed here, so they age until
// the next reload.
QCoro::Task<void> PelsuneInvites::reload() {
  QPointer<PelsuneInvites> self(this);
  auto got = co_await section_.env().chat->rooms().fetchRoomInvites(roomId_);
  // The sheet may have been closed during the fetch; its members must not be touched then.
  if (!self) co_return;
  invites_ = std::move(got);
  QVariantList rows;
  for (const chat::RoomInvite& inv : invites_) rows << entry(inv);
  rows_.set(rows);
}

void PelsuneInvites::create() { detach(runCreate(), QStringLiteral("createInvite"), section_.env().log); }

QCoro::Task<void> PelsuneInvites::runCreate() {
  // A second click during a running request is dropped, so it cannot create another invite.
  if (busy_) co_return;
  busy_ = true;
  emit busyChanged();
  QPointer<PelsuneInvites> self(this);
  try {
    chat::RoomInvite inv = co_await section_.env().chat->rooms().createRoomInvite(roomId_);
    if (self) {
      created_ = std::move(inv);
      emit createdChanged();
      co_await reload();
    }
  } catch (const std::exception& e) {
    if (self) emit snack(tx("createFailed", "error", errorOf(e)), true);
  }
  if (!self) co_return;
  // Reached after success and failure alike, so an error does not leave the sheet busy.
  busy_ = false;
  emit busyChanged();
}

void PelsuneInvites::revoke(const QString& code) {
  detach(runRevoke(code), QStringLiteral("revokeInvite"), section_.env().log);
}

// Revokes one code and then reloads whether or not that worked, so the rows show either its
// absence or its error.
QCoro::Task<void> PelsuneInvites::runRevoke(QString code) {
  QPointer<PelsuneInvites> self(this);
  try {
    co_await section_.env().chat->rooms().revokeInvite(roomId_, code);
    if (!self) co_return;
    errors_.erase(code);
    // Clears the newly created invite only if it is the one revoked; revoking an older code leaves
    // it on display.
    if (created_ && created_->code == code) {
      created_.reset();
      emit createdChanged();
    }
  } catch (const std::exception& e) {
    if (!self) co_return;
    // The code may still work: it stays listed with why, to be revoked again.
    const QString why = tx("revokeFailed", "error", errorOf(e));
    // Stored before the reload below, which is what puts the message into the row through entry().
    errors_[code] = why;
    emit snack(why, true);
  }
  if (self) co_await reload();
}

void PelsuneInvites::copy(const QString& text, bool link) {
  section_.env().copy(text);
  // The flag changes only the word in the message; the text is copied as given.
  emit snack(tx("copied", "label", link ? tx("linkLabel") : tx("codeLabel")), false);
}

}  // namespace torvane::app::ui
