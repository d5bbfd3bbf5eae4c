#pragma once
// The chat store: the threads and rooms of the bound account with their files in the store
// folder <support>/chat/<account id or "anon">, the chat settings (chat_config.json), the read
// positions with their delayed save, the composer's quotes, the threads whose AI turn runs here,
// and the thread and room operations on them.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/chat/store/busy_marks.h"
#include "app/chat/store/chat_records.h"
#include "app/chat/store/thread_file_writer.h"

namespace torvane::app::chat {

class ChatService;
class ChatEnv;

// The chat settings of chat_config.json.
struct ChatSettings {
  std::optional<QString> remoteHost;
  std::optional<int64_t> remoteHostVid;
  std::optional<QString> remoteHostName;
  bool borrowedEngine = false;
  bool hostServing = false;
  bool publicHost = false;
  bool publicHostAllowExec = false;
  std::optional<QString> hostPickedBy;
  std::set<QString> roomBotRooms;
  std::map<QString, bool> aiAssistRooms;
  std::map<QString, QString> aiCoopRooms;
  QString aiEngine = QStringLiteral("claude");
  QString customAiCommand;
  int64_t lastBotVid = 0;
  bool operator==(const ChatSettings&) const = default;
};

// How a thread change reaches the disk and the listeners.
struct ThreadWrite {
  // A new revision: seq and updatedAt advance, the thread's watchers hear of it.
  bool bump = false;
  // Written to its file; false for what lives in memory only (marks, a mirror's copy).
  bool save = true;
  // The store's writer thread writes it whatever its size (a batch of posts).
  bool offLoop = false;
};
// A new revision, saved: what a post, a rename or a move makes.
inline constexpr ThreadWrite kNewRevision{.bump = true};
// Kept in memory only: marks, flags saved with a later change, a mirror's copy.
inline constexpr ThreadWrite kInMemory{.save = false};
// A new revision the watchers hear of, kept in memory: a reply still streaming, approval marks.
inline constexpr ThreadWrite kUnsavedRevision{.bump = true, .save = false};

// One thread's unsent composer content, kept in memory for the chat screen only.
struct ComposerDraft {
  QStringList paths;
  QString text;
  bool operator==(const ComposerDraft&) const = default;
};

class ChatStore : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant accountId READ accountIdValue NOTIFY accountChanged)
  Q_PROPERTY(bool loaded READ loaded NOTIFY accountChanged)
  Q_PROPERTY(bool isClient READ isClient NOTIFY settingsChanged)
  Q_PROPERTY(QString aiEngine READ aiEngine NOTIFY settingsChanged)
  Q_PROPERTY(QString remoteHostName READ remoteHostNameValue NOTIFY settingsChanged)
  Q_PROPERTY(bool hostServing READ hostServing NOTIFY settingsChanged)
  Q_PROPERTY(bool publicHost READ publicHost NOTIFY settingsChanged)
  Q_PROPERTY(int threadCount READ threadCount NOTIFY threadsChanged)
  Q_PROPERTY(QString currentId READ currentIdValue NOTIFY currentChanged)
  Q_PROPERTY(QStringList busyThreadIds READ busyThreadIds NOTIFY busyChanged)

 public:
  explicit ChatStore(ChatService& owner);
  ~ChatStore() override;

  // ---- settings ----
  const ChatSettings& settings() const { return settings_; }
  // Applies `change`; listeners hear of it when something changed. Not saved by itself.
  void changeSettings(const std::function<void(ChatSettings&)>& change);
  bool isClient() const {
    return (settings_.remoteHostVid.has_value() || settings_.remoteHost.has_value()) && !settings_.borrowedEngine;
  }
  QString aiEngine() const { return settings_.aiEngine; }
  bool hostServing() const { return settings_.hostServing; }
  bool publicHost() const { return settings_.publicHost; }
  void loadConfig();
  // Hands the settings to the writer's thread; configOnDisk() ends once they are on disk.
  void saveConfig();

  // ---- binding ----
  std::optional<int64_t> accountId() const { return accountId_; }
  bool loaded() const { return loaded_; }
  // Empties memory (read positions of the last burst are saved first) and binds `accountId`.
  void rebind(std::optional<int64_t> accountId);
  // Marks the store loaded; true when it was not yet.
  bool beginLoad();
  void migrateLegacyIfNeeded(int64_t accountId);
  void loadLocalThreads();

  // ---- files ----
  // The store folder, created when missing; none without a support folder.
  std::optional<QString> dir();
  std::optional<QString> threadsDir();
  const std::optional<QString>& storePath() const { return storePath_; }
  // Threads whose texts reach this many characters are written by the store's writer thread.
  qsizetype threadWriteOffLoopChars = 256 * 1024;
  // Waits until every file handed to the writer (threads, settings, read positions) is on disk.
  void flushWrites() { writer_.flush(); }
  // Ends once what the writer holds for the thread's file is on disk; the loop runs meanwhile.
  QCoro::Task<void> threadOnDisk(QString id);
  // The same for chat_config.json.
  QCoro::Task<void> configOnDisk();

  // ---- read positions ----
  bool setRead(const QString& threadId, int64_t count, const std::optional<QString>& email = std::nullopt,
               bool open = false);
  void markSeen(const ChatThread* t);
  void autoMarkSeen(const ChatThread& t);
  // Hands the read positions to the writer's thread.
  void saveReadStates();
  const std::map<QString, ReadState>& readStates() const { return readStates_; }
  bool readSavePending() const { return readSaveTimer_.isActive(); }
  void scheduleReadSave();
  // A new thread starts read up to its messages.
  void startReadState(const ChatThread& t);
  int64_t readCountOf(const ChatThread& t, const std::optional<QString>& email) const;
  int64_t readCountOfId(const QString& id, const std::optional<QString>& email) const;

  // ---- changing threads ----
  // The store alone changes threads, through the named operations below: each looks the thread
  // up, changes it, then bumps and saves it as `how` says and tells the listeners. They return
  // false when the thread (or the message named) is gone, so the caller stops.

  // Messages.
  bool appendMessage(const QString& id, ChatMessage m, ThreadWrite how = kNewRevision);
  bool appendMessages(const QString& id, std::vector<ChatMessage> ms, ThreadWrite how = kNewRevision);
  // A system note at `at` (seconds).
  bool postNote(const QString& id, const QString& text, int64_t at, ThreadWrite how = kNewRevision);
  // A system note that something failed: "⚠️ " and `text`.
  bool postWarning(const QString& id, const QString& text, int64_t at, ThreadWrite how = kNewRevision);
  // A person's message: the thread's last human activity is `at`.
  bool postByPerson(const QString& id, ChatMessage m, int64_t at, ThreadWrite how = kNewRevision);
  // A person's message that asks the AI; it names a thread (or onboarded room) still untitled.
  bool postAsking(const QString& id, ChatMessage m, int64_t at);
  // A client's own message shown at once, in memory, until the host's copy arrives.
  bool showEcho(const QString& id, ChatMessage m, int64_t at);
  // Appends `placeholder` (an answer still to come); its index, none when the thread is gone.
  std::optional<size_t> setPlaceholder(const QString& id, ChatMessage placeholder, ThreadWrite how);
  // Changes message `at`; false when the thread or the message is gone.
  bool updateMessage(const QString& id, size_t at, const std::function<void(ChatMessage&)>& change, ThreadWrite how);
  // Puts `note` in place of the placeholder at `at` (a failed run); false when the thread is gone.
  bool failPlaceholder(const QString& id, size_t at, ChatMessage note, ThreadWrite how);

  bool supersedeMessage(const QString& id, size_t at);
  // Takes away the last user message and what follows (in memory); that message, none when
  // there is none.
  std::optional<ChatMessage> takeLastAsk(const QString& id);
  // Takes away the last assistant message when it is one of the last two and ends "⏹ 중단됨";
  // false when the thread is gone.
  bool dropStoppedAnswer(const QString& id);
  // Marks the messages with `clientMsgId` as still to be sent.
  bool markPending(const QString& id, const QString& clientMsgId);
  // A new revision with nothing else changed: the watchers read the thread again.
  bool touch(const QString& id, ThreadWrite how = kNewRevision);

  // Thread fields.
  // Moves the read mark forward to `count` (a mirror's copy, in memory); false when it was there.
  bool setReadMark(const QString& id, int64_t count);
  // The AI's last answer is the last thing shown (in memory).
  bool markAiDone(const QString& id);
  bool setTitle(const QString& id, const QString& title, bool onboarded, ThreadWrite how);
  // Sets the model choice (and, but for "auto", the model last used); the old choice, none when
  // it was already `model` or the thread is gone.
  std::optional<QString> chooseModel(const QString& id, const QString& model, ThreadWrite how);
  // The model choice and the model used both become `model`; `supersedeAnswer` marks the last
  // answer as replaced.
  bool setModel(const QString& id, const QString& model, bool supersedeAnswer = false);
  // The approval requests shown in the thread (in memory); false when they were those already.
  bool setApprovals(const QString& id, std::vector<json> approvals);
  // A guide thread in another language: its title, texts and the last message's action.
  bool retextGuide(const QString& id, const QString& title, const QStringList& texts,
                   const std::optional<QString>& action, const std::optional<QString>& actionLabel);
  bool setHost(const QString& id, std::optional<int64_t> vid, const QString& name);

  // Rooms.
  struct FolderChange {
    std::optional<std::optional<QString>> folder = std::nullopt;
    std::optional<bool> pinned = std::nullopt;
    std::optional<bool> pending = std::nullopt;
    std::optional<bool> renamePending = std::nullopt;
  };
  bool changeFolder(const QString& id, const FolderChange& change, ThreadWrite how = {});
  bool setShareName(const QString& id, const QString& name);
  bool setParent(const QString& id, const std::optional<QString>& parentId);
  // Adds `email` (when not a member yet; a new revision then) and remembers its account.
  bool addMember(const QString& id, const QString& email, int64_t accountId);
  // Takes away the member `email` (compared in lower case) and its account.
  bool removeMember(const QString& id, const QString& email);
  bool addBot(const QString& id, RoomBot bot);
  bool removeBot(const QString& id, int64_t vid);
  // Takes bot `removeVid` away and adds `add` when the room has no bot of its vid.
  bool swapBot(const QString& id, int64_t removeVid, const std::optional<RoomBot>& add);
  // Notes `vid` among the guest room's bots (in memory); false when it was there.
  bool addBotVid(const QString& id, int64_t vid);

  // A guest room's copy (in memory unless said otherwise).
  // Where its host is, when not known yet.
  bool bindGuestHost(const QString& id, int64_t hostVid, const QString& hostName);
  // The host answered at `okAtMs`; true when it was down before.
  bool noteGuestHostUp(const QString& id, int64_t okAtMs);
  // The host did not answer; true when it was not down before.
  bool noteGuestHostDown(const QString& id);
  // The host says the room is gone (`removed`: this member was removed at `atMs`); what changed.
  struct GuestGone {
    bool gone = false;
    bool removed = false;
  };
  GuestGone noteGuestHostGone(const QString& id, bool removed, int64_t atMs);
  // The host serves the room again (`servedAgain`: after a removal, saved then); true when
  // something changed.
  bool noteGuestServed(const QString& id, bool servedAgain);
  // Takes the host's facts of the room (read mark, bots, host, members, last message); true when
  // something a listener shows changed.
  bool takeGuestMeta(const QString& id, const json& meta);
  bool setGuestListing(const QString& id, const QString& title, int64_t msgs, int64_t updatedAt);
  // A client's mirror takes one entry of the host's list; true when something a listener shows
  // changed.
  bool takeListed(const QString& id, const json& entry, const std::optional<QString>& currentId, bool poll);

  // Adds a thread (load and creation order); the store owns it. Saved when `how` says so.
  const ChatThread& addThread(std::unique_ptr<ChatThread> t, ThreadWrite how);
  // Puts `t` in place of the thread with its id (or adds it): a snapshot from the host, a
  // restored copy. Saved when `how` says so.
  const ChatThread& replaceThread(std::unique_ptr<ChatThread> t, ThreadWrite how);
  // Lets go of the threads `gone` picks, in memory only (their files stay); the number dropped.
  int forgetThreads(const std::function<bool(const ChatThread&)>& gone);
  // Toggles `phrase` among the highlights of message `index` of the thread; false when either is gone.
  bool toggleHighlight(const QString& threadId, int index, const QString& phrase);
  // Adds a thread (load and creation order) in memory only; the store owns it.
  const ChatThread& addThread(std::unique_ptr<ChatThread> t);
  // Listeners read the whole list anew: a load finished, the AI host changed.
  void announceList() { notifyList(); }

  // ---- threads ----
  // Read only: every change goes through the operations above.
  std::vector<const ChatThread*> threads() const;  // display order
  std::vector<const ChatThread*> roomThreads() const;
  std::vector<const ChatThread*> chatThreads() const;
  const ChatThread* find(const QString& id) const;
  const ChatThread* current() const;
  const ChatThread* currentRoom() const;
  std::optional<QString> currentId() const { return currentId_; }
  void setCurrentId(std::optional<QString> id);
  void selectThread(const QString& id);
  std::vector<ChatMessage> messages() const;
  std::vector<ChatQuote> composerQuotes(const std::optional<QString>& threadId) const;
  // Ignores a blank quote and one already listed with the same speaker and text.
  void addComposerQuote(const QString& threadId, ChatQuote q);
  // Ignores an index outside the thread's list.
  void removeComposerQuote(const QString& threadId, int index);
  void clearComposerQuotes(const QString& threadId);
  // The chat screen's drafts by thread id and the screen part that may write them; the store
  // itself never reads, clears or saves either.
  std::map<QString, ComposerDraft>& composerDrafts() { return composerDrafts_; }
  const QObject* draftOwner() const { return draftOwner_; }
  void setDraftOwner(const QObject* owner) { draftOwner_ = owner; }
  // Load order (threads() is display order).
  std::vector<const ChatThread*> storedThreads() const;
  bool isGuestRoom(const QString& id) const;

  QCoro::Task<void> newThread();
  QCoro::Task<void> newRoom(std::optional<QString> title, std::optional<QString> folder = std::nullopt,
                            std::optional<QString> parentId = std::nullopt);
  int roomDepthOf(const std::optional<QString>& roomId) const;
  const ChatThread* roomParentWithinDepth(const ChatThread* t) const;
  bool roomHasKids(const QString& roomId) const;
  static bool isUnnamedRoomTitle(const QString& title);
  // The first message of a new room: the room guide, its last paragraph replaced by the
  // "name is set" line when the room is named.
  ChatMessage roomGuideSeed(bool named) const;
  QStringList roomSiblingTitles(const std::optional<QString>& parentId) const;
  const ChatThread* roomNameConflict(const QString& name, const std::optional<QString>& parentId) const;
  QCoro::Task<void> renameThread(QString threadId, QString title);
  int64_t roomHostVidOf(const ChatThread& t) const;
  QString roomHostName(const ChatThread& t) const;
  bool isMirrorOfRoom(const ChatThread& t) const;
  QCoro::Task<void> deleteThread(QString threadId);

  // ---- AI work in progress ----
  // A turn holds the thread (an AI turn, or a client's send waiting for its host).
  bool isThreadBusy(const QString& threadId) const { return busy_.contains(threadId); }
  // Busy, or AI work shows a live mark in it.
  bool isThreadWorking(const QString& threadId) const;
  // Takes the thread for a turn (over an older holder, whose mark then frees nothing); the
  // mark's end frees it.
  [[nodiscard]] BusyMark holdBusy(const QString& threadId) { return busy_.hold(threadId); }
  // A client's send: takes the thread only when nothing holds it (an empty mark otherwise).
  [[nodiscard]] BusyMark holdBusyIfFree(const QString& threadId) { return busy_.holdIfFree(threadId); }
  // Frees the thread whoever holds it (a stop).
  void stopBusy(const QString& threadId) { busy_.stop(threadId); }
  void stopAllBusy() { busy_.stopAll(); }
  // Resumes once nothing holds the thread; loop on isThreadBusy() before holding it.
  BusyMarks::FreeAwaiter whenFree(const QString& threadId) { return busy_.whenFree(threadId); }
  QStringList busyThreadIds() const { return busy_.ids(); }

  // Listeners hear of a change beside the threads' own (AI work began or ended); a thread's
  // change is announced by the operation that made it.
  void notifyThreads() { emit threadsChanged(); }

 signals:
  void accountChanged();
  void settingsChanged();
  // Anything about the threads changed: a thread, the list, read marks.
  void threadsChanged();
  // One thread's fields or messages changed.
  void threadChanged(const QString& id);
  // Threads were added, removed or replaced, or the store was bound anew.
  void threadListChanged();
  void currentChanged();
  void busyChanged();
  void composerQuotesChanged();

 private:
  // Ends once what the writer holds for `path` is on disk; the loop runs meanwhile.
  QCoro::Task<void> fileOnDisk(QString path);
  QVariant accountIdValue() const;
  QString remoteHostNameValue() const { return settings_.remoteHostName.value_or(QString()); }
  QString currentIdValue() const { return currentId_.value_or(QString()); }
  int threadCount() const { return static_cast<int>(threads_.size()); }
  void notify() { emit threadsChanged(); }
  void notifyThread(const QString& id) {
    emit threadChanged(id);
    emit threadsChanged();
  }
  void notifyList() {
    emit threadListChanged();
    emit threadsChanged();
  }
  // Looks the thread up, applies `change`, then bumps and saves it as `how` says and emits
  // threadChanged(id) and threadsChanged(); false when the thread is gone. A `change` returning
  // bool may say false for "nothing changed": nothing is saved or emitted then.
  template <class Change>
  bool edit(const QString& id, Change&& change, ThreadWrite how = {}) {
    ChatThread* t = findMutable(id);
    if (!t) return false;
    if constexpr (std::is_same_v<std::invoke_result_t<Change&, ChatThread&>, bool>) {
      if (!change(*t)) return true;
    } else {
      change(*t);
    }
    commitEdit(*t, how);
    return true;
  }
  template <class Change>
  bool editCurrent(Change&& change, ThreadWrite how = {}) {
    return currentId_ && edit(*currentId_, std::forward<Change>(change), how);
  }
  // Applies `change` to every thread (display order); those it says true for are bumped, saved
  // and announced as `how` says. The number changed.
  int editEach(const std::function<bool(ChatThread&)>& change, ThreadWrite how = {});
  // Tests change threads directly (test support).
  friend struct StoreTestEdits;
  ChatThread* findMutable(const QString& id) const;
  std::vector<ChatThread*> displayOrder() const;
  // `offLoop`: the store's writer thread writes it whatever its size (a batch of posts).
  void persist(const ChatThread& t, bool offLoop = false);
  void commitEdit(ChatThread& t, ThreadWrite how);
  // seq and updatedAt advance, the watchers hear of it; listeners are left to the caller.
  void bumpQuietly(ChatThread& t);
  void clearInMemory();
  void loadReadStates();
  // A client's new thread or room: POST /new to the AI host, then follow its answer.
  QCoro::Task<void> newOnHost(std::optional<json> body);
  void log(const QString& line) const;
  std::optional<QString> selfEmail() const;
  int64_t selfVid() const;
  QString selfDeviceName() const;
  bool guestMode() const;

  ChatService& svc_;
  const ChatEnv& env_;
  ChatSettings settings_;
  std::vector<std::unique_ptr<ChatThread>> threads_;
  std::optional<QString> currentId_;
  std::optional<int64_t> accountId_;
  bool loaded_ = false;
  std::optional<QString> storePath_;
  std::map<QString, ReadState> readStates_;
  QTimer readSaveTimer_;
  std::map<QString, std::vector<ChatQuote>> composerQuotes_;
  std::map<QString, ComposerDraft> composerDrafts_;
  const QObject* draftOwner_ = nullptr;
  BusyMarks busy_;
  ThreadFileWriter writer_;
};

}  // namespace torvane::app::chat
