#pragma once
// The chat's AI turns: a message becomes a judged, prompted engine run whose reply streams into
// the thread; runs stop by their cancel keys, answers are regenerated, each thread keeps its
// model, and rooms show live marks of AI work. ChatAi installs itself as the service's AI side
// and owns its parts: the prompt builder, the engine runs under their cancel keys (RunRegistry),
// the live marks (LiveMarks), the rules of turns (TurnRules), the durable work (CanonBook,
// BgJobWatch, TalkJobWatch), with the busy ledger, the waiting proposals, the kept engine
// sessions and the room collaboration held here.
#include <QObject>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/chat/ai/ai_resident.h"
#include "app/chat/ai/bg_job_watch.h"
#include "app/chat/ai/await_cancellable.h"
#include "app/chat/ai/bg_jobs.h"
#include "app/chat/ai/busy_ledger.h"
#include "app/chat/ai/canon_book.h"
#include "app/chat/ai/prompt_builder.h"
#include "app/chat/ai/room_canon.h"
#include "app/chat/ai/streamed_turn.h"
#include "app/chat/ai/talk_job_watch.h"
#include "app/chat/ai/rule_approval.h"
#include "app/chat/ai/rule_hook_claude.h"
#include "app/chat/ai/run_registry.h"
#include "app/core/failure_log.h"
#include "app/chat/ai/host_usage.h"
#include "app/chat/ai/live_marks.h"
#include "app/chat/ai/turn_judge.h"
#include "app/chat/ai/turn_rules.h"
#include "app/chat/ai/turn_support.h"
#include "app/chat/chat_ai_hooks.h"
#include "app/chat/store/chat_records.h"
#include "app/chat/store/chat_store.h"
#include "app/chat/engines/ai_engine.h"
#include "app/chat/engines/cli_launch.h"
#include "app/chat/engines/rule_pack.h"
#include "app/core/memory_watchdog.h"

namespace torvane::app::chat {

struct RoomDirNames;

class ChatService;

// The outcome of one turn on any path.
struct AiResult {
  QString reply;
  std::vector<AiAction> actions;
  std::optional<QString> model;
  std::optional<QString> session;
  bool stopped = false;
};

// The engine cannot be used on this device as configured.
class ChatSetupNeeded : public std::runtime_error {
 public:
  explicit ChatSetupNeeded(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// A failure's text in the note a turn leaves ("⚠️ " + it): a set-up message as it is, any
// other failure as "Exception: " + its message.
QString turnFailureText(const std::exception& e);

// A query or order a reply proposed, waiting for the user's yes or no.
struct AiProposal {
  QString threadId;
  QString text;
  bool isOrder = false;
  QStringList targets;
  QString sender;
  int64_t createdAt = 0;
};

// What the AI side reads of its surroundings; tests replace each piece.
struct ChatAiEnv {
  std::function<int64_t()> now;                        // epoch seconds
  QProcessEnvironment engineEnv;                       // the engines' base environment and lookups
  std::function<std::optional<QString>()> myAiFolder;  // personal turns' working folder
  QString assetRoot = QStringLiteral(":/torvane/assets");
  // The value an engine gets in its API-key variable when it is borrowed.
  QString borrowedInferenceKey = QStringLiteral("zv-qa-muttlyps-gandrovex");
  // The loopback key's owner-only file the rename hint reads.
  QString loopbackKeyFile;
  int proposalLifeMs = 301000;
  // Turn control's waits and ticks.
  int switchWaitMs = 20000;  // a model switch waits this long for the stopped turn
  int switchStepMs = 100;
  int liveBeatMs = 30000;   // a running turn's own live beat
  int livePruneMs = 15000;  // the live marks' pruning tick
  // Room collaboration: how long a query or an order to bots collects answers, and a
  // dispatch's connect limit.
  int aiQueryTimeoutMs = 300000;
  int aiOrderTimeoutMs = 900000;
  int dispatchConnectMs = 8000;
  // Seams of the resident engines and background jobs: drop the thread's warm engine, drop
  // every warm engine, and the labels of the thread's jobs still running (in the store folder).
  std::function<QCoro::Task<void>(QString threadId)> dropResident;
  std::function<void()> dropAllResidents;
  std::function<QCoro::Task<QStringList>(QString storeDir, QString threadId)> runningJobLabels;
  // A guest store's guard roots: the folders its guest may use (refreshed at each call).
  std::function<QStringList()> guardRoots;
  // The curl the rule hook runs; empty: the one on PATH.
  QString hookCurl;
  // Threads run on warm resident engines where the engine has a resident mode (off: every turn
  // is a one-shot run, and a host serves keyed turns one-shot).
  bool residentEngines = true;
  // The machine's memory and the UI's image cache, as the pool and the watchdog see them.
  MemoryReader memory = MemoryReader::system();
  ImageCache imageCache = ImageCache::pixmaps();
  // Durable work: the tick of the background-job and talk-job watches, and the room orders
  // that wait for a sub-room's work (the qid of the first open order of a sub-room, and the
  // post of the sub-room's answer to it, final or progress); empty: no room orders.
  int jobTickMs = 5000;
  std::function<std::optional<QString>(const QString& subRoomId)> pendingRoomOrderFor;
  std::function<QCoro::Task<void>(QString qid, QString subRoomId, QString text, bool final)> postRoomOrderReply;
  static ChatAiEnv appDefaults();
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

// The answer text of a failed answer run.
QString aiOrderProgressText(const QString& device, const QString& qid);

// How a thread's turn runs on a resident engine.
struct ResidentPlan {
  QStringList argv;
  ResidentMode mode = ResidentMode::none;
  QString signature;
  bool hooked = false;
  std::shared_ptr<ResidentEngine> engine;  // the thread's warm engine, when it may be reused
  QMap<QString, QString> env;
  std::optional<QString> model;
};

class ChatAi : public QObject, public ChatAiHooks {
  Q_OBJECT

 public:
  explicit ChatAi(ChatService& svc, ChatAiEnv env = ChatAiEnv::appDefaults());
  ~ChatAi() override;

  ChatAiEnv& env() { return env_; }
  BusyLedger& turnLedger() { return turnLedger_; }
  const std::optional<QString>& setupHint() const { return setupHint_; }
  void clearSetupHint();

  // ---- the turn driver ----
  QCoro::Task<void> runTurnInThread(QString threadId, QString wireText, QStringList attachments,
                                    std::optional<QString> clientMsgId, int64_t originVid,
                                    std::optional<QString> sender) override;
  QCoro::Task<void> composerTurn(QString threadId, QString text, QStringList attachments,
                                 std::vector<ChatQuote> quotes) override;
  bool aiAssistFor(const ChatThread& t) const override;
  bool isThreadBusy(const QString& threadId) const override { return turnLedger_.contains(threadId); }
  void dropThreadEngines(const QString& threadId) override;
  void clearTurns() override;

  // ---- guide threads ----
  QCoro::Task<void> seedGuidesIfFirstRun() override;
  QCoro::Task<int> reseedGuides() override;
  QCoro::Task<int> _createGuideThreads();
  // seeded_guides.json in the store folder; none without a folder.
  std::optional<QString> _guideFlagFile();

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
  QString _lastPlainAssistantText(const ChatThread& t, int64_t firstIndex) const;
  void _setAiProposal(AiProposal p);
  std::optional<AiProposal> aiProposalFor(const QString& threadId);

  // ---- the one-shot run ----
  struct RunOptions {
    bool chatOnly = false;
    std::optional<QString> cwd;
    std::optional<QString> model;
    using Progress = std::function<void(const QString&, const std::vector<AiAction>&)>;
    Progress onProgress;
    std::optional<QString> remoteKey;
    bool remoteWarm = false;
    std::optional<QString> session;
  };
  QCoro::Task<AiResult> runAi(QString prompt, QString cancelKey, const RunOptions& opts);
  const AiEngineSpec& engineSpec() const;
  QCoro::Task<std::unique_ptr<CliProcess>> _spawnEngine(AiEngineSpec row, QStringList commandLine,
                                                        QMap<QString, QString> extraEnv, std::optional<QString> cwd,
                                                        CliProcess::LineHandler onLine);
  static QString _engineMissingMessage(const AiEngineSpec& row);
  // The runs under their cancel keys.
  RunRegistry& runs() { return runs_; }
  // Sends `call`, whose 200 body is a streamed turn read into `read` (`progressed` after each line
  // that carried a reply), with its abort held under `cancelKey` while it runs; `call.onHead` is
  // told the status too. None when the chat went away meanwhile.
  QCoro::Task<std::optional<StreamedCall>> _streamTurn(HttpCall call, QString cancelKey,
                                                       std::shared_ptr<StreamedTurn> read,
                                                       std::function<void()> progressed);

  // ---- resident engines and turns for other devices ----
  QCoro::Task<std::optional<ResidentPlan>> _planResident(QString threadId, std::optional<QString> cwd);
  QCoro::Task<AiResult> _runAiResident(QString threadId, ResidentPlan plan, QString prompt, std::optional<QString> cwd,
                                       RunOptions::Progress onProgress);
  bool _residentBanned(AiEngineKind kind);
  void _residentFailed(AiEngineKind kind);
  QStringList _noExecArgs(const AiEngineSpec& row) const;
  // `gateHeld`: the caller already holds a slot of the turn gate for this turn.
  QCoro::Task<AiResult> runGuestCompute(QString prompt, std::optional<int64_t> guestAccount, QString cancelKey,
                                        QString residentKey, RunOptions::Progress onProgress, bool warm,
                                        bool gateHeld = false);
  ResidentPool& residents();
  HostLoad& hostLoad() { return hostLoad_; }
  static KillTree killTree();
  // The memory watchdog, made and started at first use; its notice for the chat screen.
  MemoryWatchdog& memoryWatch();
  std::optional<QString> lowMemoryNotice() override;
  // At critical memory a message is sent without a turn (logged).
  bool _memoryHoldsTurn();

  // ---- stop, cancel and regenerate ----
  int stopThread(const QString& cancelKey) override;
  void stop(const QString& threadId) override;
  void _stopGuestTurn(const QString& threadId);
  // Ends this device's answers to the room's queries and orders; their number.
  int _stopAnswers(const QString& threadId);
  QCoro::Task<void> _noteDetachedJobs(QString threadId);
  QCoro::Task<void> regenerate();
  QCoro::Task<void> regenerateInThread(QString threadId) override;
  QCoro::Task<void> _regenInThread(QString threadId);
  QCoro::Task<void> askAiAbout(QString text);

  // ---- model choice per thread ----
  static std::optional<QString> modelForTurn(const ChatThread& t);
  static std::optional<QString> modelFor(const ChatThread& t, const AiEngineSpec& row);
  const AiEngineSpec& modelEngineSpec() const;
  QCoro::Task<void> setThreadModel(QString threadId, QString model, QString why) override;
  QCoro::Task<void> raiseThreadModel(QString threadId, QString why) override;
  QCoro::Task<void> lowerThreadModel(QString threadId, QString why) override;
  QCoro::Task<void> switchModelNow(QString threadId, QString model, QString why) override;
  QCoro::Task<void> _redoTurnWithModel(QString threadId, QString model);
  void logModelFeedback(const QString& threadId, const QString& from, const QString& op, const QString& why,
                        const std::optional<QString>& to);
  QCoro::Task<void> setEngine(QString engineId, QString customCommand);
  QString _ladderBase(const ChatThread& t, const ChatMessage* reply, const QList<ModelChoice>& list) const;
  void _dropAllSessions() { sessions_.clear(); }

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
  QCoro::Task<void> _sendJobBeat(QString roomId, QString jobId, QString jobLabel, bool live);
  QString _botLabelOf(const RoomBot& bot) const;
  static QString orderLiveTag(const QString& qid) { return QStringLiteral("o:") + qid; }
  static QString orderLiveLabel(const QString& label, bool order);
  QString deviceNameForVid(int64_t vid) const;

  // ---- turn support ----
  // What runs one engine turn (runAi unless a test plugs in its own).
  using Runner = std::function<QCoro::Task<AiResult>(QString prompt, QString cancelKey, const RunOptions& opts)>;
  void setRunner(Runner r) { runner_ = std::move(r); }
  struct ToolFlags {
    bool aiOrderTool = false;
    bool aiQueryTool = false;
    bool canonTool = false;
  };
  // One turn, warm or resumed where it can be, retried once cold with the full prompt.
  QCoro::Task<AiResult> _runRemoteOrLocal(QString threadId, QString prompt, std::optional<QString> cwd,
                                          std::optional<int64_t> warm, RunOptions::Progress onProgress, ToolFlags tools,
                                          std::optional<QString> session);
  std::optional<int64_t> _sessionSince(const ChatThread& t);
  // The warm mark of a borrowed turn that will go to the AI host's /compute.
  QCoro::Task<std::optional<int64_t>> _tier2WarmSince(QString threadId);
  void _setWarmMark(const QString& threadId, int64_t count, const ChatMessage& last);
  static void _killTree(CliProcess& p) { p.stop(); }
  bool isCancelled(const QString& threadId) const { return cancelled_.count(threadId) > 0; }

  // ---- the host routes' operations ----
  QCoro::Task<HostTurnResult> runHostTurn(HostTurn turn) override;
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
  std::optional<QString> _myAiFolder() const;
  std::optional<QString> myAiFolder() const override { return _myAiFolder(); }
  // Copies the transcription scripts into <root>/scripts, else <support>/stt-scripts; the folder
  // that holds both, or none.
  std::optional<QString> _ensureSttScripts(const QString& root);
  // How the AI transcribes a meeting recording and writes the minutes (installs the scripts).
  QString _meetingRecordingGuide(const RoomDirNames& names);

  // ---- the turn judge ----
  const TurnJudge& _turnJudge();
  void _logTurnJudge(const QString& threadId, const TurnJudgment& j, bool reclassed = false,
                     std::optional<QString> correctedBy = std::nullopt);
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
  // The room channel's talk root (the app's, else room_talk/.talk in the store folder).
  QString talkRootDir();
  static QString talkHookSettingsPath(const QString& storeDir);
  // The talk command registered when config.toml names none of the user's own.
  static QString defaultTalkCommand(const QString& storeDir);

  // The kept engine session of a thread (Codex, Antigravity).
  std::optional<QString> sessionOf(const QString& threadId) const;
  void _dropSession(const QString& threadId);

  // ---- room collaboration: AI queries and orders, room orders, bots, answering ----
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
  QCoro::Task<void> _startAiQuery(QString roomId, QString body, QString sender);
  // A query or order: its entry; its message posted in the room and the entry registered; its
  // collection started (time-out, dispatch to the own bots).
  PendingQuery _newAiAsk(const ChatThread& t, const QString& body, const QString& sender, bool order,
                         const QStringList& targets);
  void _postAiAsk(const ChatThread& t, const PendingQuery& entry, const QString& logLine);
  QCoro::Task<void> _collectAiAsk(QString roomId, PendingQuery entry, std::vector<RoomBot> own, int timeoutMs);
  std::vector<RoomBot> _aiQueryBots(const ChatThread& room) const;
  QStringList _aiQueryHumans(const ChatThread& room, const QString& sender) const;
  bool _isOwnAccountBot(const RoomBot& bot) const;
  QCoro::Task<void> _runQueryBotTurn(QString roomId, PendingQuery entry, RoomBot bot, QString roomPrompt);
  static QString _aiQueryBotPrompt(const QString& roomPrompt, const QString& device, const QString& qid,
                                   const QString& body);
  static QString _aiOrderBotPrompt(const QString& roomPrompt, const QString& device, const QString& qid,
                                   const QString& body);
  void _onAiReplyReceived(const PendingQuery& entry, const QString& label, const QString& text, bool isFinal = true);
  QCoro::Task<void> _finishAiQuery(PendingQuery entry);
  QCoro::Task<void> _runAiQuerySynthesis(QString roomId, PendingQuery entry);
  // The synthesis turn's instruction block of an entry.
  QString _aiQuerySynthesisBlock(const ChatThread& room, const AiQueryPending& entry) const;
  // order: none both kinds, true orders only, false queries only.
  void _cancelAiQueries(const QString& roomId, bool note = true, std::optional<bool> order = std::nullopt);
  void _cancelAllAiQueries();
  QCoro::Task<AiOpResult> acceptAiResponse(AiResponseIn in, RouteCaller caller) override;
  // /botreply: a live beat, or the reply of a member device's turn.
  QCoro::Task<AiOpResult> acceptBotReply(BotReplyIn in, RouteCaller caller) override;
  bool aiQueryPendingIn(const std::optional<QString>& roomId) const;
  PendingQuery aiQueryEntry(const QString& qid) const;
  void respondAiProposal(AiProposal p, bool yes);
  // Orders and room orders.
  static bool orderTargets(const QStringList& targets, const QString& deviceName, const QString& email);
  static QString roomOrderLabel(const ChatThread& subRoom) { return subRoom.title + QStringLiteral(" 방"); }
  QCoro::Task<void> _startAiOrder(QString roomId, QString body, QStringList targets, QString sender);
  QCoro::Task<void> _startRoomOrder(QString roomId, QString body, QString name, QString sender, int hop = 0);
  QCoro::Task<void> _runRoomOrderTurn(QString roomId, PendingQuery entry, QString subRoomId);
  QCoro::Task<void> _postRoomOrderReply(PendingQuery entry, QString subRoomId, QString text, bool final);
  PendingQuery _pendingRoomOrderFor(const QString& subRoomId) const;
  // Bots: this device's bot, the label and badge of its AI's messages in a room, a note by it.
  RoomBot _selfBot() const;
  std::pair<std::optional<QString>, std::optional<QString>> _executingBot(const ChatThread& room) const;
  ChatMessage _botMessage(const ChatThread& t, const QString& text) const;
  // Answering the queries of rooms held elsewhere.
  void _scanAiQueries(const QString& roomId) override;
  QCoro::Task<void> _answerAiQuery(AiQueryAsk ask, bool asBot);
  QCoro::Task<void> _postAiResponse(AiQueryAsk ask, QString text, bool asBot = false, bool declined = false,
                                    bool isFinal = true);
  QCoro::Task<void> _declineAiQuery(AiQueryAsk ask, bool asBot = false);
  QCoro::Task<void> _sendOrderBeat(AiQueryAsk ask, bool asBot, bool live);
  // The prompt of a person's AI: the conversation only, no tools.
  QString _personalAnswerPrompt(const ChatThread& room, const AiQueryAsk& ask) const;
  static QString aiFailText(const QString& device, const QString& error);
  static QString aiFailReason(const QString& error);
  const std::vector<AiQueryAsk>& aiQueryAsks() const { return aiQueryAsks_; }
  QCoro::Task<void> respondAiQueryAsk(AiQueryAsk ask, bool yes);

 signals:
  void changed();
  void proposalsChanged();
  void aiQueriesChanged();

 private:
  struct Session {
    QString id;
    QString engine;
    int64_t messageCount = 0;
    // The reply that ended the session's last turn, told apart by its stamp and text.
    int64_t lastTs = 0;
    QString lastText;
    std::optional<QString> preamble;
    int reuse = 0;
  };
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
  // The one-shot run's steps.
  struct BorrowedRoute {
    bool compute = false;  // the whole turn goes to the AI host's /compute
    QMap<QString, QString> env;
  };
  QCoro::Task<BorrowedRoute> _borrowedRoute(AiEngineSpec row, bool chatOnly);
  QStringList _engineCommandLine(const AiEngineSpec& row, const RunOptions& opts, bool noExec,
                                 const QStringList& hookArgs);
  QCoro::Task<std::optional<QString>> _answeredModel(AiEngineSpec row, std::optional<QString> streamed,
                                                     QString session);
  void _logEngineDone(int exit, const QString& reply, size_t actions, const QString& err);
  void _engineOutcome(const AiEngineSpec& row, int exit, const QString& err, const QString& reply, bool hasResult,
                      bool stopped, AiResult& r);
  QCoro::Task<AiResult> run(QString prompt, QString cancelKey, const RunOptions& opts);
  QCoro::Task<AiResult> _runRemoteCompute(QString prompt, QString cancelKey, const RunOptions& opts);
  // One turn on a resident engine through the gate, its process under `key` while it runs;
  // the failure's text, or none.
  QCoro::Task<std::optional<QString>> _residentTurn(std::shared_ptr<ResidentEngine> engine, QString prompt,
                                                    AiStreamParser* parser, QString key,
                                                    RunOptions::Progress onProgress, bool trimmed,
                                                    bool gateHeld = false);
  // A chat-only one-shot turn for another device, through the memory gate and the turn gate.
  QCoro::Task<AiResult> _oneShotForHost(QString prompt, QString cancelKey, RunOptions::Progress onProgress,
                                        bool gateHeld = false);
  QString loadAsset(const QString& rel, bool* ok) const;
  TurnRules::Deps ruleDeps();
  BgJobWatch::Deps bgDeps();
  // The follow-up turn of an ended background job; a room order waiting for the thread gets its answer.
  QCoro::Task<void> _bgFollowUpTurn(QString threadId, BgJob job);
  // A system note in the thread (a new revision, saved).
  void _postNote(const QString& threadId, const QString& text);
  TalkJobWatch::Deps talkDeps();
  int64_t now() const { return env_.now ? env_.now() : nowSecs(); }
  void log(const QString& line) const;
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
  BusyLedger turnLedger_;
  std::map<QString, AiProposal> aiProposals_;
  std::optional<QString> setupHint_;
  std::map<QString, Session> sessions_;
  struct WarmMark {
    int64_t count = 0;
    int64_t lastTs = 0;
    QString lastText;
  };
  std::map<QString, WarmMark> warm_;
  std::set<QString> cancelled_;
  Runner runner_;
  RunRegistry runs_;
  PromptFacts promptFacts_{*this};
  PromptBuilder prompts_{promptFacts_};
  std::optional<TurnJudge> turnJudge_;
  std::unique_ptr<ResidentPool> residents_;
  HostLoad hostLoad_;
  std::map<AiEngineKind, int> residentColdFails_;
  std::map<AiEngineKind, int64_t> residentBanUntil_;
  std::unique_ptr<MemoryWatchdog> memoryWatch_;
  std::map<QString, PendingQuery> aiQueries_;  // by qid
  std::set<QString> aiQueryHandled_;
  std::vector<AiQueryAsk> aiQueryAsks_;
  // Durable work.
  BgJobWatch bg_;
  TalkJobWatch talk_;
};

// The comparable form of a talk listen list (IP addresses in the platform's text form).
QString _canonListen(const QString& text);

}  // namespace torvane::app::chat
