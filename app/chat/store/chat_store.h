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
  // The store alone changes threads. `edit` looks the thread up, applies `change`, then bumps
  // and saves it as `how` says and emits threadChanged(id) and threadsChanged(); false when the
  // thread is gone, so the caller stops. A `change` returning bool may say false for "nothing
  // changed": nothing is saved or emitted then.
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
  // The same for the thread on screen; false when none is.
  template <class Change>
  bool editCurrent(Change&& change, ThreadWrite how = {}) {
    return currentId_ && edit(*currentId_, std::forward<Change>(change), how);
  }
  // Applies `change` to every thread (display order); those it says true for are bumped, saved
  // and announced as `how` says. The number changed.
  int editEach(const std::function<bool(ChatThread&)>& change, ThreadWrite how = {});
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
  // A turn holds the thread (a ticket, or a client's send waiting for its host).
  bool isThreadBusy(const QString& threadId) const { return busyThreads_.count(threadId) > 0; }
  // Busy, or AI work shows a live mark in it.
  bool isThreadWorking(const QString& threadId) const;
  const std::set<QString>& busyThreads() const { return busyThreads_; }
  // Turns register here while they run (the AI side); true when it was not registered yet.
  bool markBusy(const QString& threadId);
  void releaseBusy(const QString& threadId);
  QStringList busyThreadIds() const;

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
  std::set<QString> busyThreads_;
  ThreadFileWriter writer_;
};

}  // namespace torvane::app::chat
