/*
 * Runs one AI turn for a thread and remembers what lets the next one send less. sessionSince and
 * warmSince tell how many messages the engine or host has already seen, and run takes the matching
 * session or count, falling back to the full prompt when that context is lost. Kept sessions and
 * warm marks both identify an assistant reply by position, stamp and text, so a thread edited at
 * that point fails the check. Code that touches members after an await first tests a weak
 * reference to life_, since the object may be destroyed meanwhile.
 */
#include "app/chat/ai/engine_sessions.h"

#include "app/chat/ai/prompt_builder.h"
#include "app/chat/ai/turn_support.h"
#include "app/chat/store/chat_store.h"

namespace torvane::app::chat {

EngineSessions::EngineSessions(Deps deps) : deps_(std::move(deps)) {}

QCoro::Task<AiResult> EngineSessions::run(QString threadId, QString prompt, std::optional<QString> cwd,
                                          std::optional<int64_t> warm, EngineRuns::RunOptions::Progress onProgress,
                                          ToolFlags tools, std::optional<QString> session) {
  const std::weak_ptr<int> alive = life_;
  const ChatThread* t = deps_.store.find(threadId);
  if (!t) throw std::runtime_error("thread is gone");
  // A new run: an earlier stop no longer counts.
  stopped_.erase(threadId);
  EngineRuns::RunOptions o;
  o.cwd = std::move(cwd);
  o.onProgress = std::move(onProgress);
  o.remoteKey = threadId;
  o.model = deps_.modelFor(*t, engineSpec());
  // Looks the thread up anew, because the pointer taken above may dangle after an await. The
  // closure must stay a named local: its coroutine reads the captures from the closure, not from
  // its own frame.
  auto fullPrompt = [this, alive, threadId, tools]() -> QCoro::Task<QString> {
    const ChatThread* th = alive.expired() ? nullptr : deps_.store.find(threadId);
    if (!th) throw std::runtime_error("thread is gone");
    PromptOptions po;
    po.aiOrderTool = tools.aiOrderTool;
    po.aiQueryTool = tools.aiQueryTool;
    po.canonTool = tools.canonTool;
    QString p = deps_.prompts.build(*th, po);
    co_return p;
  };

  EngineRuns& engines = deps_.engines;
  if (warm) {
    o.remoteWarm = true;
    // C++ forbids co_await inside a catch handler, so the handler only sets this flag and the
    // retry runs after it.
    bool cold = false;
    try {
      AiResult r = co_await engines.run(prompt, threadId, o);
      co_return r;
    } catch (const RemoteColdRequired&) {
      cold = true;
    }
    if (alive.expired() || !cold) throw std::runtime_error("chat is gone");
    deps_.log(QStringLiteral("remoteCompute: 호스트에 세션 없음 → 전체 프롬프트로 재시도"));
    // Left in place, the mark would let warmSince offer a count the host no longer holds.
    warm_.erase(threadId);
    o.remoteWarm = false;
    const QString full = co_await fullPrompt();
    AiResult r = co_await engines.run(full, threadId, o);
    co_return r;
  }
  if (!session) {
    AiResult r = co_await engines.run(prompt, threadId, o);
    co_return r;
  }
  o.session = session;
  QString failure;
  try {
    AiResult r = co_await engines.run(prompt, threadId, o);
    co_return r;
  } catch (const ChatSetupNeeded&) {
    // Passed on without a cold retry, and the kept session survives because drop is not reached.
    throw;
  } catch (const ResidentMemoryLow&) {
    throw;
  } catch (const std::exception& e) {
    // Expiry is tested first because stopped_ belongs to this object.
    if (alive.expired() || stopped_.count(threadId)) throw;
    failure = QString::fromUtf8(e.what());
  }
  deps_.log(QStringLiteral("runAi RESUME 실패 → 세션 버리고 전체 프롬프트로 콜드 재시도 (session=") + *session +
            QStringLiteral("): ") + failure);
  drop(threadId);
  o.session.reset();
  const QString full = co_await fullPrompt();
  AiResult r = co_await engines.run(full, threadId, o);
  co_return r;
}

std::optional<int64_t> EngineSessions::sessionSince(const ChatThread& t) {
  const AiEngineSpec& row = engineSpec();
  const bool kept = row.kind == AiEngineKind::codex || row.kind == AiEngineKind::antigravity;
  auto it = sessions_.find(t.id);
  if (kept && !deps_.store.isClient() && !deps_.store.settings().borrowedEngine && it != sessions_.end()) {
    const Session& s = it->second;
    const auto n = s.messageCount;
    // With messageCount 4 and six messages now, messages[3] must still be the remembered reply,
    // and 4 is returned. Requiring n > 0 keeps the index n - 1 valid.
    if (s.engine == row.id && n > 0 && static_cast<int64_t>(t.messages.size()) >= n) {
      const ChatMessage& last = t.messages[static_cast<size_t>(n - 1)];
      if (last.role == ChatRole::assistant && last.ts == s.lastTs && last.text == s.lastText) return n;
    }
  }
  // Any failed test ends here, so merely asking while a borrowed engine is set discards the
  // session.
  drop(t.id);
  return std::nullopt;
}

std::optional<QString> EngineSessions::sessionOf(const QString& threadId) const {
  const Session* s = session(threadId);
  if (!s) return std::nullopt;
  return s->id;
}

// The pointer leads into the map and dangles once the session is dropped or cleared.
const EngineSessions::Session* EngineSessions::session(const QString& threadId) const {
  auto it = sessions_.find(threadId);
  return it == sessions_.end() ? nullptr : &it->second;
}

QCoro::Task<std::optional<int64_t>> EngineSessions::warmSince(QString threadId) {
  const std::weak_ptr<int> alive = life_;
  if (!deps_.store.settings().borrowedEngine) co_return std::nullopt;
  // A copy, so the row stays valid across the await below.
  const AiEngineSpec row = engineSpec();
  if (row.baseUrlEnv) {
    // A local tool with a base-URL variable runs here against the host's proxy, not /compute.
    const std::optional<QString> program = co_await row.resolveExecutablePath(deps_.env.engineEnv);
    if (alive.expired() || program) co_return std::nullopt;
  }
  const ChatThread* t = deps_.store.find(threadId);
  auto it = warm_.find(threadId);
  if (!t || it == warm_.end()) co_return std::nullopt;
  const WarmMark& w = it->second;
  if (w.count <= 0 || w.count > static_cast<int64_t>(t->messages.size())) co_return std::nullopt;
  const ChatMessage& at = t->messages[static_cast<size_t>(w.count - 1)];
  if (at.role != ChatRole::assistant || at.ts != w.lastTs || at.text != w.lastText) co_return std::nullopt;
  co_return w.count;
}

// `last` must be the message at index count - 1, the one warmSince compares.
void EngineSessions::setWarmMark(const QString& threadId, int64_t count, const ChatMessage& last) {
  warm_[threadId] = WarmMark{count, last.ts, last.text};
}

void EngineSessions::clear() {
  sessions_.clear();
  warm_.clear();
}

}  // namespace torvane::app::chat
