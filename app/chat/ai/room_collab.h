#pragma once
// Room collaboration: the AI queries and orders a room's host posts, dispatches to the account's
// own bot devices and collects with the answers other devices post, then compares in one
// synthesis turn; orders to one sub-room (a room order runs a turn there, and the synthesis may
// order the next sub-room, up to ten steps); the proposals waiting for the user's yes or no; this
// device's answers to the queries of rooms held elsewhere; and the labels of bots in a room.
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/chat/ai/chat_ai_env.h"
#include "app/chat/ai/engine_runs.h"
#include "app/chat/chat_ai_hooks.h"
#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

class ChatService;
class LiveMarks;
class PromptBuilder;

// The progress answer this device posts while its bot carries out an order.
QString aiOrderProgressText(const QString& device, const QString& qid);

// The last plain reply of the AI in a thread from message `firstIndex` on (a room order's answer).
QString lastPlainAssistantText(const ChatThread& t, int64_t firstIndex);

class RoomCollab {
 public:
  // One running query or order on the room's host; held only in memory.
  struct AiQueryPending {
    QString threadId;
    QString qid;
    QString text;
    QString sender;
    QStringList expected;  // labels: bots first, then persons' AIs
    std::map<QString, QString> answers;
    std::set<QString> declined;
    std::set<QString> finals;
    bool order = false;
    QStringList targets;
    std::optional<QString> subRoomId;
    int hop = 0;
    std::unique_ptr<QTimer> timer;
    bool done = false;
    bool allAnswered() const;
  };
  using PendingQuery = std::shared_ptr<AiQueryPending>;
  using RunOptions = EngineRuns::RunOptions;
  using Run = std::function<QCoro::Task<AiResult>(QString prompt, QString cancelKey, const RunOptions& opts)>;
  // What the collaboration asks of the AI side it is part of.
  class Side {
   public:
    virtual ~Side() = default;
    virtual int64_t now() const = 0;  // epoch seconds
    virtual void log(const QString& line) const = 0;
    // Engine runs: a turn here, a client's turn at the AI host's /compute, a streamed call to
    // another device under a cancel key; the configured engine.
    virtual QCoro::Task<AiResult> run(QString prompt, QString cancelKey, const RunOptions& opts) = 0;
    virtual QCoro::Task<AiResult> runRemote(QString prompt, QString cancelKey, const RunOptions& opts) = 0;
    virtual QCoro::Task<std::optional<StreamedCall>> streamTurn(HttpCall call, QString cancelKey,
                                                                std::shared_ptr<StreamedTurn> read,
                                                                std::function<void()> progressed) = 0;
    virtual const AiEngineSpec& engine() const = 0;
    // A room order's turn in the sub-room (its mark held by the caller; throws when it fails),
    // the end of a thread's turn, and whether a background job of the thread started since then
    // still runs.
    virtual QCoro::Task<void> roomOrderTurn(QString subRoomId, QString text, std::optional<QString> sender) = 0;
    virtual void finishTurn(const QString& threadId) = 0;
    virtual QCoro::Task<bool> hasLiveJob(QString threadId, int64_t since) = 0;
    // The engine waits for its set-up (a hint is shown); an answer run's set-up failure becomes
    // the hint.
    virtual bool setupNeeded() const = 0;
    virtual void setupFailed(const QString& message) = 0;
    // The UI hears of a change: the AI side's state, the proposals, the queries.
    virtual void noteChanged() = 0;
    virtual void noteProposalsChanged() = 0;
    virtual void noteQueriesChanged() = 0;
  };
  struct Deps {
    ChatService& svc;
    const ChatAiEnv& env;  // read at each use
    LiveMarks& live;
    const PromptBuilder& prompts;
    Side& side;
  };
  explicit RoomCollab(Deps deps);
  ~RoomCollab();

  // ---- queries and orders of the rooms held here ----
  QCoro::Task<void> startQuery(QString roomId, QString body, QString sender);
  // An order to the room's bots, or with a "방:<name>" target a room order.
  QCoro::Task<void> startOrder(QString roomId, QString body, QStringList targets, QString sender);
  QCoro::Task<void> startRoomOrder(QString roomId, QString body, QString name, QString sender, int hop = 0);
  // /airesponse: an answer, progress or refusal another device posts.
  QCoro::Task<AiOpResult> acceptResponse(AiResponseIn in, RouteCaller caller);
  // The running query or order of a qid, or none.
  PendingQuery query(const QString& qid) const;
  // The qid of the open room order that waits for the sub-room's work, and the post of the
  // sub-room's answer to it (final or progress).
  std::optional<QString> roomOrderFor(const QString& subRoomId) const;
  QCoro::Task<void> postRoomOrderReply(QString qid, QString subRoomId, QString text, bool final);
  // A query or order runs in the room (a mirror reads the room's messages).
  bool pendingIn(const std::optional<QString>& roomId) const;
  // Ends the room's collections; order: none both kinds, true orders only, false queries only.
  void cancel(const QString& roomId, bool note = true, std::optional<bool> order = std::nullopt);
  // Everything goes: collections, what was scanned and asked, proposals.
  void clear();

  // ---- proposals ----
  void propose(AiProposal p);
  std::optional<AiProposal> proposalFor(const QString& threadId);
  void respondProposal(AiProposal p, bool yes);

  // ---- answering the rooms held elsewhere ----
  // A refreshed copy of a room: its queries and orders this device answers, each once.
  void scan(const QString& roomId);
  const std::vector<AiQueryAsk>& asks() const { return asks_; }
  QCoro::Task<void> respondAsk(AiQueryAsk ask, bool yes);

  // ---- who answers, and bots ----
  std::vector<RoomBot> queryBots(const ChatThread& room) const;
  QStringList queryHumans(const ChatThread& room, const QString& sender) const;
  QString botLabelOf(const RoomBot& bot) const;
  // The label and badge of this device's AI's messages in a room, and a note by it.
  std::pair<std::optional<QString>, std::optional<QString>> executingBot(const ChatThread& room) const;
  ChatMessage botMessage(const ChatThread& t, const QString& text) const;
  static bool orderTargets(const QStringList& targets, const QString& deviceName, const QString& email);
  static QString roomOrderLabel(const ChatThread& subRoom) { return subRoom.title + QStringLiteral(" 방"); }
  static QString orderLiveTag(const QString& qid) { return QStringLiteral("o:") + qid; }
  static QString orderLiveLabel(const QString& label, bool order);
  static QString aiFailText(const QString& device, const QString& error);
  static QString aiFailReason(const QString& error);

 private:
  // A query or order: its entry; its message posted in the room and the entry registered; its
  // collection started (time-out, dispatch to the own bots).
  PendingQuery newAsk(const ChatThread& t, const QString& body, const QString& sender, bool order,
                      const QStringList& targets);
  void postAsk(const ChatThread& t, const PendingQuery& entry, const QString& logLine);
  QCoro::Task<void> collect(QString roomId, PendingQuery entry, std::vector<RoomBot> own, int timeoutMs);
  bool isOwnAccountBot(const RoomBot& bot) const;
  QCoro::Task<void> runBotTurn(QString roomId, PendingQuery entry, RoomBot bot, QString roomPrompt);
  static QString queryBotPrompt(const QString& roomPrompt, const QString& device, const QString& qid,
                                const QString& body);
  static QString orderBotPrompt(const QString& roomPrompt, const QString& device, const QString& qid,
                                const QString& body);
  void onReply(const PendingQuery& entry, const QString& label, const QString& text, bool isFinal = true);
  QCoro::Task<void> finish(PendingQuery entry);
  QCoro::Task<void> runSynthesis(QString roomId, PendingQuery entry);
  struct SynthesisEnd;
  QCoro::Task<bool> _synthesize(QString roomId, PendingQuery entry, size_t at, QString block,
                                std::shared_ptr<SynthesisEnd> end);
  static QString synthesisFailureText(const AiQueryPending& e, const QString& title, const QString& error);
  // The synthesis turn's instruction block of an entry.
  QString synthesisBlock(const ChatThread& room, const AiQueryPending& entry) const;
  QCoro::Task<void> runRoomOrderTurn(QString roomId, PendingQuery entry, QString subRoomId);
  QCoro::Task<void> postOrderReply(PendingQuery entry, QString subRoomId, QString text, bool final);
  PendingQuery pendingRoomOrderFor(const QString& subRoomId) const;
  QCoro::Task<void> answer(AiQueryAsk ask, bool asBot);
  // The prompt of this device's bot answering a room, and the room's folder here (made for a
  // guest room).
  std::pair<QString, std::optional<QString>> botAnswerPrompt(const ChatThread& room, const AiQueryAsk& ask,
                                                             const QString& device) const;
  // An answer's run: its text, or its failure (a set-up message told apart).
  struct AnswerRun {
    QString answer;
    std::optional<QString> failure;
    bool setup = false;
  };
  QCoro::Task<AnswerRun> runAnswer(QString prompt, QString key, RunOptions o, bool client);
  QCoro::Task<void> postResponse(AiQueryAsk ask, QString text, bool asBot = false, bool declined = false,
                                 bool isFinal = true);
  QCoro::Task<void> decline(AiQueryAsk ask, bool asBot = false);
  QCoro::Task<void> sendOrderBeat(AiQueryAsk ask, bool asBot, bool live);
  // The prompt of a person's AI: the conversation only, no tools.
  QString personalAnswerPrompt(const ChatThread& room, const AiQueryAsk& ask) const;
  // A system note in the thread (a new revision, saved).
  void postNote(const QString& threadId, const QString& text);
  int64_t now() const { return deps_.side.now(); }
  void log(const QString& line) const { deps_.side.log(line); }

  Deps deps_;
  std::map<QString, PendingQuery> queries_;  // by qid
  std::set<QString> handled_;                // the qids scanned once
  std::vector<AiQueryAsk> asks_;
  std::map<QString, AiProposal> proposals_;  // by thread
  // Held while this lives: a collection or answer that resumes after it stops.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace torvane::app::chat
