#pragma once
// What an engine still holds of a thread: the sessions kept for the next turn (Codex and
// Antigravity resume them), the warm marks of borrowed turns (the AI host's engine has seen the
// thread up to them), and the threads whose run the user stopped. A turn runs warm or resumed
// where it can, and once cold with the full prompt when the host or the engine lost it.
#include <QString>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/chat/ai/chat_ai_env.h"
#include "app/chat/ai/engine_runs.h"
#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

class ChatStore;
class PromptBuilder;

class EngineSessions {
 public:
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
  // The tools the full prompt of a cold retry offers.
  struct ToolFlags {
    bool aiOrderTool = false;
    bool aiQueryTool = false;
    bool canonTool = false;
  };
  struct Deps {
    ChatStore& store;
    EngineRuns& engines;
    const PromptBuilder& prompts;
    const ChatAiEnv& env;  // read at each use
    std::function<void(const QString&)> log;
    // The model a thread's turns ask the engine for.
    std::function<std::optional<QString>(const ChatThread& t, const AiEngineSpec& row)> modelFor;
  };
  explicit EngineSessions(Deps deps);

  // One turn, warm or resumed where it can be, retried once cold with the full prompt.
  QCoro::Task<AiResult> run(QString threadId, QString prompt, std::optional<QString> cwd, std::optional<int64_t> warm,
                            EngineRuns::RunOptions::Progress onProgress, ToolFlags tools,
                            std::optional<QString> session);

  // ---- kept sessions ----
  // The messages the thread's kept session has seen, when it may be resumed; else the session
  // is dropped.
  std::optional<int64_t> sessionSince(const ChatThread& t);
  std::optional<QString> sessionOf(const QString& threadId) const;
  const Session* session(const QString& threadId) const;
  // The thread's session, made empty when it has none.
  Session& keep(const QString& threadId) { return sessions_[threadId]; }
  void drop(const QString& threadId) { sessions_.erase(threadId); }
  void dropSessions() { sessions_.clear(); }

  // ---- warm marks of borrowed turns ----
  // The warm mark of a borrowed turn that will go to the AI host's /compute.
  QCoro::Task<std::optional<int64_t>> warmSince(QString threadId);
  void setWarmMark(const QString& threadId, int64_t count, const ChatMessage& last);

  // ---- stops ----
  // A stopped thread's failing run is not retried cold.
  void markStopped(const QString& threadId) { stopped_.insert(threadId); }
  bool stopped(const QString& threadId) const { return stopped_.count(threadId) > 0; }

  // Sessions and warm marks, for a new account.
  void clear();

 private:
  struct WarmMark {
    int64_t count = 0;
    int64_t lastTs = 0;
    QString lastText;
  };
  const AiEngineSpec& engineSpec() const { return deps_.engines.engineSpec(); }

  Deps deps_;
  std::map<QString, Session> sessions_;
  std::map<QString, WarmMark> warm_;
  std::set<QString> stopped_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace torvane::app::chat
