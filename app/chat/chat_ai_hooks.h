#pragma once
// What the chat asks of its AI side: the host's turn entry for a message from another device,
// the composer's AI turn, stopping and regenerating, the thread's model, the live marks of AI
// work with the beats that keep them, and the operations behind the host server's AI routes. The
// AI library installs itself here; without it messages are stored and nothing answers.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/chat/store/chat_records.h"
#include "app/chat/engines/rule_audit.h"

namespace torvane::app::chat {

// A warm borrowed turn was asked for and the host holds no warm engine for its key; the
// calling side answers it by sending the full prompt.
class RemoteColdRequired : public std::runtime_error {
 public:
  RemoteColdRequired() : std::runtime_error("cold_required") {}
};

// One turn a host route runs for another device.
struct HostTurn {
  QString prompt;
  QString jobKey;  // the cancel key the turn runs under
  bool chatOnly = false;
  std::optional<QString> cwd;
  // A keyed /compute: the resident key and whether the caller thinks it warm.
  std::optional<QString> residentKey;
  bool warm = false;
  std::optional<int64_t> guestAccount;
  std::function<void(const QString& reply, const std::vector<AiAction>& actions)> onProgress;
  // An own-account device: served before other accounts' turns that wait.
  bool own = false;
  // True once the caller went away: a turn that has not started yet then starts nothing.
  std::function<bool()> callerGone;
};

struct HostTurnResult {
  QString reply;
  std::vector<AiAction> actions;
};

// Who a route acts for.
struct RouteCaller {
  std::optional<uint64_t> vid;
  bool own = false;
  std::optional<int64_t> guestAccount;
};

// The outcome of a route's operation: `handled` false while this build has none (the route
// answers 404); `error` is the operation's refusal text.
struct AiOpResult {
  bool handled = false;
  std::optional<QString> error;
};

struct AiResponseIn {
  QString roomId, qid, email, text, kind;
  int64_t vid = 0;
  bool declined = false;
  bool final = true;
};

struct BotReplyIn {
  QString roomId, cid, email, dev, job, jobLabel, order, text;
  int64_t vid = 0, lvid = 0;
  bool heartbeat = false;  // "live" was present
  bool live = true;
  std::vector<AiAction> actions;
};

// A query or order a reply proposed, waiting for the user's yes or no.
struct AiProposal {
  QString threadId;
  QString text;
  bool isOrder = false;
  QStringList targets;
  QString sender;
  int64_t createdAt = 0;
};

// A query or order this device received in its copy of a room, to answer with its own AI.
struct AiQueryAsk {
  QString threadId;
  QString qid;
  QString sender;
  QString text;
  bool isOrder = false;
  bool operator==(const AiQueryAsk&) const = default;
};

class ChatAiHooks {
 public:
  virtual ~ChatAiHooks() = default;
  virtual QCoro::Task<void> runTurnInThread(QString threadId, QString wireText, QStringList attachments,
                                            std::optional<QString> clientMsgId, int64_t originVid,
                                            std::optional<QString> sender) = 0;
  virtual QCoro::Task<void> composerTurn(QString threadId, QString text, QStringList attachments,
                                         std::vector<ChatQuote> quotes) = 0;
  virtual bool aiAssistFor(const ChatThread& t) const = 0;

  // ---- turn control ----
  // Ends the runs under a cancel key (not waiting for them); the number cut.
  virtual int stopThread(const QString& cancelKey) = 0;
  // The chat screen's stop: the thread takes a new message at once.
  virtual void stop(const QString& threadId) = 0;
  virtual QCoro::Task<void> regenerateInThread(QString threadId) = 0;
  virtual QCoro::Task<void> setThreadModel(QString threadId, QString model, QString why) = 0;
  virtual QCoro::Task<void> raiseThreadModel(QString threadId, QString why) = 0;
  virtual QCoro::Task<void> lowerThreadModel(QString threadId, QString why) = 0;
  virtual QCoro::Task<void> switchModelNow(QString threadId, QString model, QString why) = 0;
  virtual QCoro::Task<void> reclassAsTask(QString threadId) = 0;

  // ---- live AI marks ----
  // The room's marks, oldest first, without those that stopped beating.
  virtual std::vector<AiLiveMark> aiLiveIn(const std::optional<QString>& threadId) = 0;
  // A mirror takes the host's marks from a thread snapshot.
  virtual void applyLiveFromSnapshot(const QString& threadId, const json& thread) = 0;
  // A beat of AI work on another device; the refusal's text, or none.
  virtual std::optional<QString> acceptAiLiveBeat(const QString& roomId, const QString& cid, const QString& dev,
                                                  const QString& email, const QString& job, const QString& jobLabel,
                                                  int64_t lvid, const QString& order, bool live, int64_t vid) = 0;
  // The reply of a member device's turn; the refusal's text, or none.
  virtual QCoro::Task<std::optional<QString>> acceptGuestTurnReply(QString roomId, std::vector<AiAction> actions,
                                                                   QString cid, QString email, int64_t lvid,
                                                                   QString text, int64_t vid) = 0;

  // A turn of the AI side runs in the thread.
  virtual bool isThreadBusy(const QString&) const { return false; }
  // The thread is going away: its warm engines end (started, not awaited).
  virtual void dropThreadEngines(const QString&) {}
  // The store is about to be emptied (sign-out, another account): every turn of the old
  // account ends and its state is forgotten.
  virtual void clearTurns() {}
  // The own store's first load: the guide threads of a store without threads.
  virtual QCoro::Task<void> seedGuidesIfFirstRun() { co_return; }
  // The shell's manual re-seed: guide threads whose ids are missing; the number made.
  virtual QCoro::Task<int> reseedGuides() { co_return 0; }
  // The selection menu's "ask AI": a new conversation asks the AI about the text.
  virtual QCoro::Task<void> askAiAbout(QString) { co_return; }
  // An AI query or order collection is under way in the room.
  virtual bool aiQueryPendingIn(const QString&) const { return false; }

  // ---- the host server's AI routes; each default is "no such operation here" ----
  // A streamed turn of /compute or /dispatch; throws its failure (RemoteColdRequired included).
  virtual QCoro::Task<HostTurnResult> runHostTurn(HostTurn turn) {
    throw std::runtime_error("AI 엔진이 이 기기에 없습니다");
    co_return HostTurnResult{};
  }
  // Ends the runs of a cancel key; the number stopped, none without the operation.
  virtual std::optional<int> stopRuns(const QString&) { return std::nullopt; }
  virtual QCoro::Task<AiOpResult> regenerateInThread(QString, RouteCaller) { co_return AiOpResult{}; }
  // op is one of set, up, down, switch, task.
  virtual QCoro::Task<AiOpResult> threadModel(QString, QString, QString, std::optional<QString>) {
    co_return AiOpResult{};
  }
  virtual AiOpResult resolveApprovalLocal(const QString&, bool) { return {}; }
  // The newest n rule-audit events, oldest first; none without the operation.
  virtual QCoro::Task<std::optional<ordered_json>> ruleAuditJson(int) { co_return std::nullopt; }
  virtual QCoro::Task<AiOpResult> acceptAiResponse(AiResponseIn, RouteCaller) { co_return AiOpResult{}; }
  virtual QCoro::Task<AiOpResult> acceptBotReply(BotReplyIn, RouteCaller) { co_return AiOpResult{}; }
  // The working folder of one-to-one chats (their attachments land in its "첨부"); none: unknown.
  virtual std::optional<QString> myAiFolder() const { return std::nullopt; }

  // ---- rule enforcement; the defaults enforce nothing and keep no log ----
  virtual RuleEnforceMode ruleEnforceMode() { return RuleEnforceMode::ask; }
  // Changes and stores the host's mode; throws the refusal on a client.
  virtual QCoro::Task<void> setRuleEnforceMode(RuleEnforceMode) {
    throw std::runtime_error("rule enforcement is not available here");
    co_return;
  }
  // The events the rule log shows, oldest first; throws when they cannot be read.
  virtual QCoro::Task<std::vector<RuleAuditEvent>> ruleAuditRecent() { co_return std::vector<RuleAuditEvent>{}; }
  // The memory watchdog's notice for the chat screen's banner; none while memory is fine.
  virtual std::optional<QString> lowMemoryNotice() { return std::nullopt; }

  // ---- room collaboration ----
  // A refreshed copy of a room held elsewhere: the AI queries and orders in it this device answers.
  virtual void scanAiQueries(const QString&) {}
  // ---- what the chat screens ask ----
  // The set-up message of the last turn that found no engine to run; none once it is dealt with.
  virtual std::optional<QString> setupHint() const { return std::nullopt; }
  virtual void clearSetupHint() {}
  // The engine setting and its command; false when this AI side does not keep it (the caller
  // saves the setting itself then).
  virtual QCoro::Task<bool> setEngine(QString, QString) { co_return false; }
  // The host's load line for the settings screen; none while there is nothing to say.
  virtual std::optional<QString> hostLoadLine() { return std::nullopt; }
  // The thread on screen answers again.
  virtual QCoro::Task<void> regenerate() { co_return; }
  // The proposal a reply made in the thread, waiting for the user's yes or no.
  virtual std::optional<AiProposal> aiProposalFor(const QString&) { return std::nullopt; }
  virtual void respondAiProposal(AiProposal, bool) {}
  // The queries and orders this device received, to answer with its own AI.
  virtual std::vector<AiQueryAsk> aiQueryAsks() const { return {}; }
  virtual QCoro::Task<void> respondAiQueryAsk(QString, bool) { co_return; }
  // The object whose signals say the above changed; none without one.
  virtual QObject* changes() { return nullptr; }

  // ---- durable work: background jobs and talk jobs ----
  // The own store's load: the background-job and talk-job watches start.
  virtual void startJobWatches() {}
  // Registers the room talk channel with the service when its settings are out of date; the
  // status text.
  virtual QCoro::Task<QString> ensureRoomTalkChannel() { co_return QString(); }
  // Before a talk job runs: the rule hook of the job's room is installed for its command.
  virtual QCoro::Task<void> prepareTalkJob(QString) { co_return; }
};

}  // namespace torvane::app::chat
