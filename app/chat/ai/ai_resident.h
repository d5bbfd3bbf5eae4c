#pragma once
// Resident engines: one engine process kept running between the turns of a thread (or of a
// borrowing device's key), fed one turn at a time over its standard input in its own line
// protocol, and the pool that holds them within the machine's memory and closes idle ones.
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/chat/store/chat_records.h"
#include "app/chat/engines/ai_stream_parser.h"
#include "app/chat/engines/cli_launch.h"
#include "app/chat/engines/json_text.h"

namespace torvane::app::chat {

class ResidentEngine;

// A value a coroutine waits for and something else gives, once; later gives are ignored.
template <class T>
class Pending {
 public:
  Pending() : st_(std::make_shared<State>()) {}
  bool done() const { return st_->value.has_value(); }
  void give(T v) const {
    if (st_->value) return;
    st_->value = std::move(v);
    for (auto h : std::exchange(st_->waiters, {})) QTimer::singleShot(0, [h] { h.resume(); });
  }
  // Gives `v` after `ms` unless something was given first.
  void giveAfter(int ms, T v) const {
    std::weak_ptr<State> w = st_;
    QTimer::singleShot(ms, [w, v] {
      if (auto s = w.lock()) Pending(s).give(v);
    });
  }
  struct Awaiter {
    std::shared_ptr<typename Pending::State> st;
    bool await_ready() const { return st->value.has_value(); }
    void await_suspend(std::coroutine_handle<> h) { st->waiters.push_back(h); }
    T await_resume() const { return *st->value; }
  };
  Awaiter operator co_await() const { return Awaiter{st_}; }

 private:
  struct State {
    std::optional<T> value;
    std::vector<std::coroutine_handle<>> waiters;
  };
  explicit Pending(std::shared_ptr<State> s) : st_(std::move(s)) {}
  std::shared_ptr<State> st_;
};

// Resumes on the next turn of the event loop: a refusal then reaches its caller from the loop,
// as it does when the call had to wait.
struct NextLoopTurn {
  bool await_ready() const { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    QTimer::singleShot(0, [h] { h.resume(); });
  }
  void await_resume() const {}
};

// A line protocol of a resident engine.
class ResidentProtocol {
 public:
  virtual ~ResidentProtocol() = default;
  // "claude/stream-json", "codex/app-server", "agy/stream-json".
  virtual QString name() const = 0;
  virtual QCoro::Task<void> handshake(std::shared_ptr<ResidentEngine>) { co_return; }
  virtual QStringList encodeTurn(const QString& prompt) = 0;
  // Whether the line is the protocol's own (it then goes no further).
  virtual bool consume(ResidentEngine&, const QString&) { return false; }
  virtual QCoro::Task<bool> setModel(std::shared_ptr<ResidentEngine>, QString) { co_return false; }
  // The process ended.
  virtual void ended(ResidentEngine&) {}
};

class ClaudeResidentProtocol final : public ResidentProtocol {
 public:
  QString name() const override { return QStringLiteral("claude/stream-json"); }
  QStringList encodeTurn(const QString& prompt) override;
  bool consume(ResidentEngine& e, const QString& line) override;
  QCoro::Task<bool> setModel(std::shared_ptr<ResidentEngine> e, QString model) override;
  // How long a model switch waits for its answer.
  int setModelWaitMs = 2000;
};

class AgyResidentProtocol final : public ResidentProtocol {
 public:
  QString name() const override { return QStringLiteral("agy/stream-json"); }
  QStringList encodeTurn(const QString& prompt) override;
};

class CodexAppServerProtocol final : public ResidentProtocol {
 public:
  CodexAppServerProtocol(std::optional<QString> cwd, const std::optional<QString>& model);
  QString name() const override { return QStringLiteral("codex/app-server"); }
  QCoro::Task<void> handshake(std::shared_ptr<ResidentEngine> e) override;
  QStringList encodeTurn(const QString& prompt) override;
  bool consume(ResidentEngine& e, const QString& line) override;
  QCoro::Task<bool> setModel(std::shared_ptr<ResidentEngine> e, QString model) override;
  void ended(ResidentEngine& e) override;

  const std::optional<QString>& effort() const { return effort_; }
  const std::optional<QString>& threadId() const { return threadId_; }
  int initializeWaitMs = 12000;
  int threadStartWaitMs = 20000;

 private:
  QCoro::Task<Json> _call(std::shared_ptr<ResidentEngine> e, QString method, Json params, int waitMs);
  void _answerRequest(ResidentEngine& e, const Json& msg);
  std::optional<QString> cwd_;
  std::optional<QString> effort_;
  std::optional<QString> threadId_;
  int64_t nextId_ = 0;
  // A response, or none when the process ended first (or the time ran out).
  std::map<int64_t, Pending<std::optional<Json>>> pending_;
};

// The effort of the Codex list the model names, or none.
std::optional<QString> codexLadderEffort(const std::optional<QString>& model);

// Ends a process tree at once (the chat's tree killer).
using KillTree = std::function<void(CliProcess&)>;

class ResidentEngine : public std::enable_shared_from_this<ResidentEngine> {
 public:
  using Log = std::function<void(const QString&)>;
  using Spawn = std::function<QCoro::Task<std::unique_ptr<CliProcess>>(CliProcess::LineHandler onLine)>;
  using OnChange = std::function<void()>;

  static QCoro::Task<std::shared_ptr<ResidentEngine>> start(QString signature, Log log, Spawn spawn, QString key,
                                                            std::unique_ptr<ResidentProtocol> proto = nullptr);
  ~ResidentEngine();

  QCoro::Task<void> runTurn(QString prompt, AiStreamParser* parser, OnChange onChange);
  QCoro::Task<bool> setModel(QString model);
  QCoro::Task<void> close(bool force = false, KillTree killTree = {});

  const QString& key() const { return key_; }
  const QString& signature() const { return signature_; }
  ResidentProtocol& proto() { return *proto_; }
  CliProcess* process() { return process_.get(); }
  qint64 pid() const { return process_ ? process_->pid() : 0; }
  bool dead() const { return dead_; }
  bool alive() const { return !dead_; }
  bool busy() const { return turn_.has_value(); }
  std::optional<int> exitValue() const { return exitValue_; }
  int turns() const { return turns_; }
  // Monotonic milliseconds of the last use.
  qint64 lastUsed() const { return lastUsed_; }
  void touch();
  QString stderrText() const;
  // Writing to it failed: dead, its turn ended.
  void markDead();
  void log(const QString& line) const {
    if (log_) log_(line);
  }
  // Writes the line and a line feed; throws "stdio is not connected" without a pipe.
  void _write(const QString& line);
  // Ended (with its exit code) once the process is gone.
  const Pending<int>& exitCode() const { return exitCode_; }

  // The turn driver's bookkeeping.
  int64_t messagesSeen = 0;
  std::optional<ChatMessage> lastMessageSeen;
  std::optional<QString> preamble;
  int turnsSincePreamble = 0;
  std::optional<QString> model;
  // Claude control requests.
  std::map<QString, Pending<bool>> pendingControl;
  int controlSeq = 0;

  // Tests move time.
  static std::function<qint64()>& clock();

 private:
  ResidentEngine() = default;
  Pending<bool> _beginTurn(const QString& prompt, AiStreamParser* parser, OnChange onChange);
  void _onLine(const QString& line);
  bool _feedControl(const QString& line);
  void _finishTurn();
  void _onEnded(int code);

  QString key_;
  QString signature_;
  std::unique_ptr<ResidentProtocol> proto_;
  std::unique_ptr<CliProcess> process_;
  Log log_;
  Pending<int> exitCode_;
  bool dead_ = false;
  std::optional<int> exitValue_;
  int turns_ = 0;
  qint64 lastUsed_ = 0;
  struct Turn {
    AiStreamParser* parser;
    OnChange onChange;
    Pending<bool> ended;
  };
  std::optional<Turn> turn_;
};

// The machine's memory as the pool sees it (bytes; none when unknown).
struct MemoryReader {
  std::function<std::optional<qint64>()> total;
  std::function<std::optional<qint64>()> available;
  static MemoryReader system();
};

class ResidentPool {
 public:
  static constexpr qint64 kMiB = 1048576;
  static constexpr qint64 kEngineBytes = 600 * kMiB;
  static constexpr qint64 kReserveBytes = 500 * kMiB;
  static constexpr qint64 kAdmitBytes = 1100 * kMiB;
  static constexpr qint64 kIdleMs = 1800 * 1000;

  explicit ResidentPool(ResidentEngine::Log log, MemoryReader memory = MemoryReader::system());
  ~ResidentPool();

  static int capForRam(std::optional<qint64> total);
  int cap() const { return cap_; }
  std::shared_ptr<ResidentEngine> operator[](const QString& key);
  int length() const { return static_cast<int>(engines_.size()); }
  void put(std::shared_ptr<ResidentEngine> engine, KillTree killTree);
  std::optional<QString> admit(KillTree killTree);
  // Closes idle engines, oldest first, until one more fits under the cap; each close is awaited,
  // so no more processes than the cap live at once.
  QCoro::Task<void> makeRoom(KillTree killTree);
  static QString lowMemoryMessage();
  QCoro::Task<void> drop(QString key, KillTree killTree, bool force = false);
  QCoro::Task<void> dropAll(KillTree killTree, bool force = false);
  void _sweepIdle(KillTree killTree);
  void _reclaimIfLow(const KillTree& killTree);
  bool sweeping() const { return sweepTimer_ != nullptr; }
  QStringList keys() const;
  int sweepMs = 60000;

 private:
  void closeLater(const std::shared_ptr<ResidentEngine>& e, const KillTree& killTree);
  std::vector<std::shared_ptr<ResidentEngine>> idleOldestFirst() const;
  void removeKey(const QString& key);

  ResidentEngine::Log log_;
  MemoryReader memory_;
  int cap_ = 4;
  std::vector<std::pair<QString, std::shared_ptr<ResidentEngine>>> engines_;  // insertion order
  std::unique_ptr<QTimer> sweepTimer_;
};

}  // namespace torvane::app::chat
