#pragma once
// Engine runs: the one-shot run (one process of the configured engine, the prompt on its standard
// input, its output through the engine's parser; a borrowed engine's inference at the AI host or
// the whole turn at its /compute), streamed calls under their cancel keys, turns on warm resident
// engines with their fallbacks to the one-shot run and the ban of an engine kind whose fresh
// residents keep failing, and the turns this device serves to borrowing devices through the
// memory gate and the turn gate.
#include <QMap>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/chat/ai/ai_resident.h"
#include "app/chat/ai/chat_ai_env.h"
#include "app/chat/ai/host_usage.h"
#include "app/chat/ai/streamed_turn.h"
#include "app/chat/chat_ai_hooks.h"
#include "app/chat/engines/ai_engine.h"
#include "app/chat/engines/cli_launch.h"
#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

class ChatService;
class PromptBuilder;
class RunRegistry;
class TurnRules;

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
  // `event`: the kind of the note and its values, for showing it again in another language.
  explicit ChatSetupNeeded(const QString& message, QStringList event = {})
      : std::runtime_error(message.toStdString()), message_(message), event_(std::move(event)) {}
  const QString& message() const { return message_; }
  const QStringList& event() const { return event_; }

 private:
  QString message_;
  QStringList event_;
};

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

class EngineRuns {
 public:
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
  // What runs one engine turn in place of runAi (tests plug in their own).
  using Runner = std::function<QCoro::Task<AiResult>(QString prompt, QString cancelKey, const RunOptions& opts)>;
  struct Deps {
    ChatService& svc;
    const ChatAiEnv& env;  // read at each use
    RunRegistry& runs;
    TurnRules& rules;
    const PromptBuilder& prompts;
    std::function<int64_t()> now;  // epoch seconds
    std::function<void(const QString&)> log;
    // The model a thread's turns ask the engine for.
    std::function<std::optional<QString>(const ChatThread& t, const AiEngineSpec& row)> modelFor;
  };
  explicit EngineRuns(Deps deps);
  ~EngineRuns();

  // The configured engine.
  const AiEngineSpec& engineSpec() const;

  // ---- one-shot runs ----
  // One engine turn: the plugged runner's, else runAi.
  QCoro::Task<AiResult> run(QString prompt, QString cancelKey, const RunOptions& opts);
  void setRunner(Runner r) { runner_ = std::move(r); }
  QCoro::Task<AiResult> runAi(QString prompt, QString cancelKey, const RunOptions& opts);
  // A chat-only turn at the AI host's /compute.
  QCoro::Task<AiResult> remoteCompute(QString prompt, QString cancelKey, const RunOptions& opts);
  // Sends `call`, whose 200 body is a streamed turn read into `read` (`progressed` after each line
  // that carried a reply), with its abort held under `cancelKey` while it runs; `call.onHead` is
  // told the status too. None when the runs went away meanwhile.
  QCoro::Task<std::optional<StreamedCall>> streamTurn(HttpCall call, QString cancelKey,
                                                      std::shared_ptr<StreamedTurn> read,
                                                      std::function<void()> progressed);

  // ---- resident engines ----
  // How the thread's turn runs on a resident engine; none: a one-shot run.
  QCoro::Task<std::optional<ResidentPlan>> planResident(QString threadId, std::optional<QString> cwd);
  QCoro::Task<AiResult> runResident(QString threadId, ResidentPlan plan, QString prompt, std::optional<QString> cwd,
                                    RunOptions::Progress onProgress);
  bool residentBanned(AiEngineKind kind);
  // The pool, made at first use.
  ResidentPool& residents();
  bool hasResidents() const { return residents_ != nullptr; }
  static KillTree killTree();

  // ---- turns for other devices ----
  // `gateHeld`: the caller already holds a slot of the turn gate for this turn.
  QCoro::Task<AiResult> runGuestCompute(QString prompt, std::optional<int64_t> guestAccount, QString cancelKey,
                                        QString residentKey, RunOptions::Progress onProgress, bool warm,
                                        bool gateHeld = false);
  QCoro::Task<HostTurnResult> runHostTurn(HostTurn turn);
  HostLoad& hostLoad() { return hostLoad_; }

 private:
  struct BorrowedRoute {
    bool compute = false;  // the whole turn goes to the AI host's /compute
    QMap<QString, QString> env;
  };
  QCoro::Task<std::unique_ptr<CliProcess>> spawnEngine(AiEngineSpec row, QStringList commandLine,
                                                       QMap<QString, QString> extraEnv, std::optional<QString> cwd,
                                                       CliProcess::LineHandler onLine);
  static ChatSetupNeeded engineMissing(const AiEngineSpec& row);
  QCoro::Task<BorrowedRoute> borrowedRoute(AiEngineSpec row, bool chatOnly);
  QStringList engineCommandLine(const AiEngineSpec& row, const RunOptions& opts, bool noExec,
                                const QStringList& hookArgs);
  QCoro::Task<std::optional<QString>> answeredModel(AiEngineSpec row, std::optional<QString> streamed, QString session);
  void logEngineDone(int exit, const QString& reply, size_t actions, const QString& err);
  void engineOutcome(const AiEngineSpec& row, int exit, const QString& err, const QString& reply, bool hasResult,
                     bool stopped, AiResult& r);
  void residentFailed(AiEngineKind kind);
  QStringList noExecArgs(const AiEngineSpec& row) const;
  // A new resident engine of the plan, put in the pool; none when it failed to start (logged).
  QCoro::Task<std::shared_ptr<ResidentEngine>> startResident(QString threadId, ResidentPlan plan,
                                                             std::optional<QString> cwd, AiEngineSpec row);
  // A new Claude resident for a borrowing device's key, made where the pool has room; none when
  // it failed to start (logged).
  QCoro::Task<std::shared_ptr<ResidentEngine>> startGuestResident(QString residentKey, AiEngineSpec row,
                                                                  QStringList line, QString signature);
  // One turn on a resident engine through the gate, its process under `key` while it runs;
  // the failure's text, or none.
  QCoro::Task<std::optional<QString>> residentTurn(std::shared_ptr<ResidentEngine> engine, QString prompt,
                                                   AiStreamParser* parser, QString key, RunOptions::Progress onProgress,
                                                   bool trimmed, bool gateHeld = false);
  // runResident's steps.
  QCoro::Task<bool> _switchResidentModel(std::shared_ptr<ResidentEngine> engine, QString threadId, QString model);
  QString _residentReply(const AiEngineSpec& row, const AiStreamParser& p, const QString& soFar) const;
  QCoro::Task<void> _dropFailedResident(QString threadId, std::shared_ptr<ResidentEngine> engine,
                                        const AiStreamParser* p, bool cold, AiEngineKind kind);
  // A chat-only one-shot turn for another device, through the memory gate and the turn gate.
  QCoro::Task<AiResult> oneShotForHost(QString prompt, QString cancelKey, RunOptions::Progress onProgress,
                                       bool gateHeld = false);
  int64_t now() const { return deps_.now(); }
  void log(const QString& line) const { deps_.log(line); }

  Deps deps_;
  Runner runner_;
  std::unique_ptr<ResidentPool> residents_;
  HostLoad hostLoad_;
  std::map<AiEngineKind, int> residentColdFails_;
  std::map<AiEngineKind, int64_t> residentBanUntil_;
  // Held while this lives: a run that resumes after it stops.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace torvane::app::chat
