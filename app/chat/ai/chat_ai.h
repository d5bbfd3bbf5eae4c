#pragma once
// The chat's AI turns: a message becomes a judged, prompted engine run whose reply streams into
// the thread; runs stop by their cancel keys, answers are regenerated, each thread keeps its
// model, and rooms show live marks of AI work. ChatAi installs itself as the service's AI side
// and owns its parts: the prompt builder, the engine runs (EngineRuns) with their cancel keys
// (RunRegistry), the live marks (LiveMarks), the rules of turns (TurnRules), the room
// collaboration (RoomCollab), the durable work (CanonBook, BgJobWatch, TalkJobWatch), with the
// busy ledger and the kept engine sessions held here.
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/chat/ai/await_cancellable.h"
#include "app/chat/ai/bg_job_watch.h"
#include "app/chat/ai/bg_jobs.h"
#include "app/chat/ai/canon_book.h"
#include "app/chat/ai/chat_ai_env.h"
#include "app/chat/ai/engine_runs.h"
#include "app/chat/ai/engine_sessions.h"
#include "app/chat/ai/live_marks.h"
#include "app/chat/ai/meeting_guide.h"
#include "app/chat/ai/prompt_builder.h"
#include "app/chat/ai/room_canon.h"
#include "app/chat/ai/room_collab.h"
#include "app/chat/ai/run_registry.h"
#include "app/chat/ai/talk_job_watch.h"
#include "app/chat/ai/turn_judge.h"
#include "app/chat/ai/turn_rules.h"
#include "app/chat/ai/turn_support.h"
#include "app/chat/chat_ai_hooks.h"
#include "app/chat/engines/ai_engine.h"
#include "app/chat/store/chat_records.h"
#include "app/chat/store/chat_store.h"
#include "app/core/failure_log.h"
#include "app/core/memory_watchdog.h"

namespace torvane::app::chat {

struct RoomDirNames;

class ChatService;

// A failure's text in the note a turn leaves ("⚠️ " + it): a set-up message as it is, any
// other failure as "Exception: " + its message.
QString turnFailureText(const std::exception& e);

class ChatAi : public QObject,
               public ChatAiHooks,
               private RoomCollab::Side,
               private BgJobWatch::Side,
               private TalkJobWatch::Side {
  Q_OBJECT

 public:
  explicit ChatAi(ChatService& svc, ChatAiEnv env = ChatAiEnv::appDefaults());
  ~ChatAi() override;

  ChatAiEnv& env() { return env_; }
  std::optional<QString> setupHint() const override { return setupHint_; }
  void clearSetupHint() override;

  // ---- the turn driver ----
  QCoro::Task<void> runTurnInThread(QString threadId, QString wireText, QStringList attachments,
                                    std::optional<QString> clientMsgId, int64_t originVid,
                                    std::optional<QString> sender) override;
  QCoro::Task<void> composerTurn(QString threadId, QString text, QStringList attachments,
                                 std::vector<ChatQuote> quotes) override;
  bool aiAssistFor(const ChatThread& t) const override;
  bool isThreadBusy(const QString& threadId) const override;
  void dropThreadEngines(const QString& threadId) override;
  void clearTurns() override;

  // ---- guide threads ----
  QCoro::Task<void> seedGuidesIfFirstRun() override;
  QCoro::Task<int> reseedGuides() override;

  // ---- engine runs: one-shot and resident runs, turns for other devices ----
  EngineRuns& engines() { return engines_; }
  // The runs under their cancel keys.
  RunRegistry& runs() { return runs_; }
  std::optional<QString> lowMemoryNotice() override;

  // ---- stop, cancel and regenerate ----
  int stopThread(const QString& cancelKey) override;
  void stop(const QString& threadId) override;
  QCoro::Task<void> regenerate() override;
  QCoro::Task<void> regenerateInThread(QString threadId) override;
  QCoro::Task<void> askAiAbout(QString text) override;
  bool aiQueryPendingIn(const QString& roomId) const override { return collab_.pendingIn(roomId); }

  // ---- model choice per thread ----
  static std::optional<QString> modelForTurn(const ChatThread& t);
  static std::optional<QString> modelFor(const ChatThread& t, const AiEngineSpec& row);
  QCoro::Task<void> setThreadModel(QString threadId, QString model, QString why) override;
  QCoro::Task<void> raiseThreadModel(QString threadId, QString why) override;
  QCoro::Task<void> lowerThreadModel(QString threadId, QString why) override;
  QCoro::Task<void> switchModelNow(QString threadId, QString model, QString why) override;
  QCoro::Task<bool> setEngine(QString engineId, QString customCommand) override;
  std::optional<QString> hostLoadLine() override;
  std::optional<AiProposal> aiProposalFor(const QString& threadId) override { return collab_.proposalFor(threadId); }
  void respondAiProposal(AiProposal p, bool yes) override { collab_.respondProposal(std::move(p), yes); }
  std::vector<AiQueryAsk> aiQueryAsks() const override { return collab_.asks(); }
  QCoro::Task<void> respondAiQueryAsk(QString qid, bool yes) override;
  QObject* changes() override { return this; }

  // ---- live AI marks ----
  LiveMarks& liveMarks() { return live_; }
  std::vector<AiLiveMark> aiLiveIn(const std::optional<QString>& threadId) override { return live_.in(threadId); }
  std::optional<QString> acceptAiLiveBeat(const QString& roomId, const QString& cid, const QString& dev,
                                          const QString& email, const QString& job, const QString& jobLabel,
                                          int64_t lvid, const QString& order, bool live, int64_t vid) override;
  QCoro::Task<std::optional<QString>> acceptGuestTurnReply(QString roomId, std::vector<AiAction> actions, QString cid,
                                                           QString email, int64_t lvid, QString text,
                                                           int64_t vid) override;
  std::optional<QString> guestSenderEmail(int64_t vid, const QString& roomId) const;
  void applyLiveFromSnapshot(const QString& threadId, const json& thread) override {
    live_.applySnapshot(threadId, thread);
  }

  // ---- what the engines hold of threads: kept sessions, warm marks, stops ----
  EngineSessions& sessions() { return sessions_; }

  // ---- the host routes' operations ----
  QCoro::Task<HostTurnResult> runHostTurn(HostTurn turn) override { return engines_.runHostTurn(std::move(turn)); }
  std::optional<int> stopRuns(const QString& key) override;
  // The host routes /regen and /thread/model over the turn-control operations.
  using ChatAiHooks::regenerateInThread;
  QCoro::Task<AiOpResult> regenerateInThread(QString threadId, RouteCaller caller) override;
  QCoro::Task<AiOpResult> threadModel(QString threadId, QString op, QString model, std::optional<QString> why) override;
  QCoro::Task<std::optional<ordered_json>> ruleAuditJson(int n) override;

  // ---- rule enforcement ----
  TurnRules& rules() { return rules_; }
  AiOpResult resolveApprovalLocal(const QString& id, bool ok) override;
  RuleEnforceMode ruleEnforceMode() override { return rules_.mode(); }
  QCoro::Task<void> setRuleEnforceMode(RuleEnforceMode mode) override;
  QCoro::Task<std::vector<RuleAuditEvent>> ruleAuditRecent() override;

  // ---- prompt assembly ----
  const PromptBuilder& prompts() const { return prompts_; }
  std::optional<QString> myAiFolder() const override { return _myAiFolder(); }
  MeetingGuide& meetingGuide() { return meetingGuide_; }

  // ---- the turn judge ----
  QCoro::Task<void> reclassAsTask(QString threadId) override;

  // ---- durable work: the room canon ----
  CanonBook& canon() { return canon_; }

  // ---- durable work: background jobs ----
  BgJobWatch& bgJobs() { return bg_; }
  void startJobWatches() override;

  // ---- durable work: talk jobs ----
  TalkJobWatch& talkJobs() { return talk_; }
  QCoro::Task<QString> ensureRoomTalkChannel() override;
  QCoro::Task<void> prepareTalkJob(QString jobDir) override;
  static QString talkHookSettingsPath(const QString& storeDir);
  // The talk command registered when config.toml names none of the user's own.
  static QString defaultTalkCommand(const QString& storeDir);

  // ---- room collaboration: AI queries and orders, room orders, proposals, bots, answering ----
  RoomCollab& collab() { return collab_; }
  const RoomCollab& collab() const { return collab_; }
  QCoro::Task<AiOpResult> acceptAiResponse(AiResponseIn in, RouteCaller caller) override {
    return collab_.acceptResponse(std::move(in), caller);
  }
  // /botreply: a live beat, or the reply of a member device's turn.
  QCoro::Task<AiOpResult> acceptBotReply(BotReplyIn in, RouteCaller caller) override;
  void scanAiQueries(const QString& roomId) override { collab_.scan(roomId); }

 signals:
  void changed();
  void proposalsChanged();
  void aiQueriesChanged();

 private:
  using RunOptions = EngineRuns::RunOptions;
  const AiEngineSpec& engineSpec() const { return engines_.engineSpec(); }
  void logModelFeedback(const QString& threadId, const QString& from, const QString& op, const QString& why,
                        const std::optional<QString>& to);
  // The room channel's talk root (the app's, else room_talk/.talk in the store folder).
  QString talkRootDir();
  struct TurnOptions {
    std::optional<QString> clientMsgId;
    bool forceTask = false;
    std::optional<QString> kind;
    std::optional<QString> modelRedo;
    std::vector<ChatQuote> quotes;
    bool roomOrder = false;
    std::optional<QString> sender;
  };
  // Option structs go by reference: every caller awaits the call while it keeps them.
  QCoro::Task<void> _runTurn(QString threadId, QString text, QStringList attachments, const TurnOptions& opts);
  void _finishTurn(const QString& threadId);
  // Runs `run` holding the thread's ticket: a failure leaves its note, the ticket is left (a
  // stop's release in the meantime is not undone) and the turn finished.
  QCoro::Task<void> _holdTicket(QString threadId, const std::function<QCoro::Task<void>()>& run);
  void _noteTurnFailure(const QString& threadId, const std::exception& e);
  // One turn's steps.
  struct TurnRun;
  class TurnLiveBeat;
  const ChatMessage* _placeholderOf(const TurnRun& run) const;
  // Changes the turn's placeholder through the store; false when it is gone.
  bool _editPlaceholder(const TurnRun& run, const std::function<void(ChatMessage&)>& change, ThreadWrite how);
  bool _storeUserMessage(TurnRun& run);
  bool _chooseFolderAndTools(TurnRun& run);
  QCoro::Task<bool> _readEngineState(std::shared_ptr<TurnRun> run);
  void _judgeTurn(TurnRun& run);
  void _buildTurnPrompts(TurnRun& run);
  bool _addPlaceholder(TurnRun& run);
  QCoro::Task<bool> _runAndReply(std::shared_ptr<TurnRun> run);
  QCoro::Task<bool> _runEngine(std::shared_ptr<TurnRun> run, std::shared_ptr<AiResult> result);
  void _settleReply(TurnRun& run, const AiResult& result);
  void _takeReplyMarkers(TurnRun& run);
  QCoro::Task<void> _takeRoomName(std::shared_ptr<TurnRun> run);
  QCoro::Task<void> _noteWhatTheEngineSaw(std::shared_ptr<TurnRun> run, std::shared_ptr<AiResult> result);
  void _noteRunFailure(const TurnRun& run, const std::exception& e);
  QCoro::Task<void> _startWhatTheReplyAsked(std::shared_ptr<TurnRun> run);
  // Guide threads; seeded_guides.json in the store folder (none without a folder).
  QCoro::Task<int> _createGuideThreads();
  std::optional<QString> _guideFlagFile();
  // The memory watchdog, made and started at first use; at critical memory a message is sent
  // without a turn (logged).
  MemoryWatchdog& memoryWatch();
  bool _memoryHoldsTurn();
  // Ends this device's answers to the room's queries and orders; their number.
  int _stopAnswers(const QString& threadId);
  QCoro::Task<void> _noteDetachedJobs(QString threadId);
  QCoro::Task<void> _regenInThread(QString threadId);
  QCoro::Task<void> _redoTurnWithModel(QString threadId, QString model);
  QString _ladderBase(const ChatThread& t, const ChatMessage* reply, const QList<ModelChoice>& list) const;
  QCoro::Task<void> _sendJobBeat(QString roomId, QString jobId, QString jobLabel, bool live);
  QString deviceNameForVid(int64_t vid) const;
  std::optional<QString> _myAiFolder() const;
  const TurnJudge& _turnJudge();
  void _logTurnJudge(const QString& threadId, const TurnJudgment& j, bool reclassed = false,
                     std::optional<QString> correctedBy = std::nullopt);
  QString loadAsset(const QString& rel, bool* ok) const;
  TurnRules::Deps ruleDeps();
  EngineRuns::Deps engineDeps();
  EngineSessions::Deps sessionDeps();
  MeetingGuide::Deps meetingGuideDeps();
  RoomCollab::Deps collabDeps();
  BgJobWatch::Deps bgDeps();
  // The follow-up turn of an ended background job; a room order waiting for the thread gets its answer.
  QCoro::Task<void> _bgFollowUpTurn(QString threadId, BgJob job);
  // A system note in the thread (a new revision, saved).
  void _postNote(const QString& threadId, const QString& text);
  TalkJobWatch::Deps talkDeps();
  int64_t now() const override { return env_.now ? env_.now() : nowSecs(); }
  void log(const QString& line) const override;
  // What the room collaboration asks of this AI side.
  QCoro::Task<AiResult> run(QString prompt, QString cancelKey, const RunOptions& opts) override;
  QCoro::Task<AiResult> runRemote(QString prompt, QString cancelKey, const RunOptions& opts) override;
  QCoro::Task<std::optional<StreamedCall>> streamTurn(HttpCall call, QString cancelKey,
                                                      std::shared_ptr<StreamedTurn> read,
                                                      std::function<void()> progressed) override;
  const AiEngineSpec& engine() const override { return engineSpec(); }
  QCoro::Task<void> roomOrderTurn(QString subRoomId, QString text, std::optional<QString> sender) override;
  void finishTurn(const QString& threadId) override { _finishTurn(threadId); }
  QCoro::Task<bool> hasLiveJob(QString threadId, int64_t since) override;
  bool setupNeeded() const override { return setupHint_.has_value(); }
  void setupFailed(const QString& message) override { setupHint_ = message; }
  void noteChanged() override;
  void noteProposalsChanged() override;
  void noteQueriesChanged() override;
  // What the job watches ask of this AI side.
  void showJobLive(const ChatThread& t, const BgJob& job) override;
  void postJobNote(const QString& threadId, const QString& text) override;
  QCoro::Task<void> followUpJob(QString threadId, BgJob job) override;
  void detach(QCoro::Task<void> task, const QString& caller) override;
  int jobTickMs() const override { return env_.jobTickMs; }
  std::pair<std::optional<QString>, std::optional<QString>> roomBotOf(const ChatThread& room) const override;
  std::optional<QString> ownEmail() const override;
  bool isRemote(const QString& threadId) const;
  QCoro::Task<bool> _remoteThreadModel(QString threadId, json body);

  // What the prompt builder reads of this AI side and its service.
  class PromptFacts final : public PromptSources {
   public:
    explicit PromptFacts(ChatAi& ai) : ai_(ai) {}
    QString harnessTemplate() override;
    QString deviceName() override;
    int64_t selfVid() override;
    std::optional<RemoteDevice> selfDevice() override;
    std::vector<RemoteDevice> devices() override;
    std::vector<ShareFolder> shareFolders() override;
    std::optional<QString> writeSharesIndex(const QString& lines) override;
    QString engineLabel() override;
    QString rules(bool dev, const std::optional<QString>& folder, const std::optional<QString>& parentFolder,
                  bool simple, const ChatThread* thread) override;
    const ChatThread* thread(const QString& id) override;
    QStringList subRoomTitles(const QString& roomId) override;
    std::optional<QString> bgJobBlock(const QString& threadId) override;
    QString sttStatus() override;
    // A guest room's staging note: the room's files live in the host's share.
    std::optional<QString> guestRoomBlock(const ChatThread& t) override;
    std::optional<QString> canonBlock(const ChatThread& t) override;
    bool guestMode() override;
    QString loopbackKeyFile() override;
    QString meetingGuide(const RoomDirNames& names) override;
    // The share-server links of a message's meeting recordings, or none.
    std::optional<QString> meetingLinks(const ChatThread& t, const QStringList& attachments) override;

   private:
    ChatAi& ai_;
    std::optional<QString> harness_;
  };

  ChatService& svc_;
  ChatAiEnv env_;
  FailureLog failures_;
  LiveMarks live_;
  TurnRules rules_;
  CanonBook canon_;
  std::optional<QString> setupHint_;
  RunRegistry runs_;
  PromptFacts promptFacts_{*this};
  PromptBuilder prompts_{promptFacts_};
  EngineRuns engines_;
  EngineSessions sessions_;
  MeetingGuide meetingGuide_;
  RoomCollab collab_;
  std::optional<TurnJudge> turnJudge_;
  std::unique_ptr<MemoryWatchdog> memoryWatch_;
  // Durable work.
  BgJobWatch bg_;
  TalkJobWatch talk_;
};

// The comparable form of a talk listen list (IP addresses in the platform's text form).
QString _canonListen(const QString& text);

}  // namespace torvane::app::chat
