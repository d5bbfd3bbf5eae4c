#pragma once
// The chat's AI turns: a message becomes a judged, prompted engine run whose reply streams into
// the thread. Owns the busy ledger, the waiting proposals, the kept engine sessions and the
// running engine processes of one chat service, and installs itself as the service's AI side.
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

#include "app/chat/ai/busy_ledger.h"
#include "app/chat/ai/turn_judge.h"
#include "app/chat/ai/turn_support.h"
#include "app/chat/chat_ai_hooks.h"
#include "app/chat/chat_records.h"
#include "app/chat/engines/ai_engine.h"
#include "app/chat/engines/cli_launch.h"
#include "app/chat/engines/rule_pack.h"

namespace torvane::app::chat {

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
  static ChatAiEnv appDefaults();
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
  bool isThreadBusy(const QString& threadId) const { return turnLedger_.contains(threadId); }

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
  // Ends the runs of a cancel key; the number of processes stopped.
  int stopThread(const QString& cancelKey);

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
  // The user's stop of a thread.
  void stop(const QString& threadId);
  static void _killTree(CliProcess& p) { p.stop(); }
  bool isCancelled(const QString& threadId) const { return cancelled_.count(threadId) > 0; }
  // The rule-enforcement audit.
  void _auditEnforceState(bool enforcing, const QString& note);
  void _auditAdd(const RuleAuditEvent& e);
  RuleAudit& _auditLog();

  // ---- the host routes' operations ----
  QCoro::Task<HostTurnResult> runHostTurn(HostTurn turn) override;
  std::optional<int> stopRuns(const QString& key) override;
  QCoro::Task<std::optional<ordered_json>> ruleAuditJson(int n) override;

  // ---- prompt assembly ----
  struct PromptOptions {
    std::optional<int64_t> since;
    bool aiQueryTool = false;
    bool aiOrderTool = false;
    bool canonTool = false;
    std::optional<QString> priorPreamble;
    std::function<void(const QString&)> onPreamble;
    std::optional<TurnJudgment> judgment;
    bool reclassRerun = false;
  };
  QCoro::Task<QString> _buildPrompt(const ChatThread& t, const PromptOptions& opts);
  QString _harnessText(bool dev, const std::optional<QString>& folder, bool room,
                       const std::optional<QString>& parentFolder, bool simple, const ChatThread* thread);
  QString _mergedRules(bool dev, const std::optional<QString>& folder, const std::optional<QString>& parentFolder,
                       bool simple);
  QList<RuleItem> _fileRules(const QString& path, const QString& label) const;
  const QList<RuleItem>& _l0Rules();
  const QList<RuleItem>& enforcedRules() const { return enforcedRules_; }
  QString engineLabel() const { return engineSpec().label; }
  std::optional<QString> _myAiFolder() const;
  static std::pair<QString, QString> _splitVolatile(const QString& text);

  // ---- the turn judge ----
  const TurnJudge& _turnJudge();
  void _logTurnJudge(const QString& threadId, const TurnJudgment& j, bool reclassed = false,
                     std::optional<QString> correctedBy = std::nullopt);
  QCoro::Task<void> reclassAsTask(QString threadId);

  // The kept engine session of a thread (Codex, Antigravity).
  std::optional<QString> sessionOf(const QString& threadId) const;
  void _dropSession(const QString& threadId);

 signals:
  void changed();
  void proposalsChanged();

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
  QCoro::Task<AiResult> run(QString prompt, QString cancelKey, const RunOptions& opts);
  QCoro::Task<AiResult> _runRemoteCompute(QString prompt, QString cancelKey, const RunOptions& opts);
  QString loadAsset(const QString& rel, bool* ok) const;
  int64_t now() const { return env_.now ? env_.now() : nowSecs(); }
  void log(const QString& line) const;
  std::optional<QString> modelFor(const ChatThread& t, const AiEngineSpec& row) const;
  // Steps of later parts; each answers "nothing" for now.
  std::pair<std::optional<QString>, std::optional<QString>> _executingBot(const ChatThread&) const { return {}; }
  QCoro::Task<QStringList> _installRuleHook(const AiEngineSpec&, QString) { co_return QStringList{}; }
  QCoro::Task<void> _startAiQuery(ChatThread&, QString body, QString sender);
  QCoro::Task<void> _startAiOrder(ChatThread&, QString body, QStringList targets, QString sender);
  std::optional<QString> _bgJobBlock(const QString&) const { return std::nullopt; }
  std::optional<QString> _canonPromptBlock(const ChatThread&) const { return std::nullopt; }

  ChatService& svc_;
  ChatAiEnv env_;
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
  std::unique_ptr<RuleAudit> audit_;
  QString lastEnforceState_;
  std::map<QString, CliProcess*> runningProcesses_;
  std::set<QString> stoppedKeys_;
  std::optional<QString> turnCwd_;
  std::optional<QString> harness_;
  std::optional<QList<RuleItem>> l0Pack_;
  QList<RuleItem> enforcedRules_;
  std::optional<TurnJudge> turnJudge_;
};

}  // namespace torvane::app::chat
