#pragma once
// The approval host: a loopback HTTP server that the engine's pre-tool-use hook posts each tool
// call to. It asks the rule gate and answers at once (run, or refused with a reason) or holds the
// call until the user approves or refuses it in the chat; every refusal, question and answer
// goes to the rule audit log.
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/chat/chat_http.h"
#include "app/chat/chat_records.h"
#include "app/chat/engines/rule_audit.h"
#include "app/chat/engines/rule_gate.h"

class QTcpServer;

namespace torvane::app::chat {

// One held tool call.
struct ApprovalRequest {
  QString id;
  QString tool;
  QString subject;
  QString ruleId;
  QString ruleTitle;
  QString detected;
  int64_t at = 0;
  QString threadId;
  ordered_json toJson() const;
  static ApprovalRequest fromJson(const json& j);
  bool operator==(const ApprovalRequest&) const = default;
};

class RuleApprovalHost : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kPath = "/hook/pretooluse";
  struct Callbacks {
    // The gate call for a tool call of a turn (its thread; empty when the hook named none).
    std::function<GateVerdict(const QString& threadId, const QString& tool, const json& input)> judge;
    std::function<void()> onChanged;
    // The thread of a request whose hook address names none.
    std::function<std::optional<QString>()> threadOf;
    std::function<void(const QString&)> log;
    std::function<void(const RuleAuditEvent&)> audit;
    std::function<int64_t()> nowMs;  // empty: the system clock
  };
  explicit RuleApprovalHost(Callbacks cb, QObject* parent = nullptr);
  ~RuleApprovalHost() override;

  // Starts the server on 127.0.0.1 at a port the system picks; once.
  QCoro::Task<void> ensureStarted();
  bool started() const { return server_ != nullptr; }
  quint16 port() const;
  QString endpoint() const;
  // The address a turn's hook posts to: the endpoint naming the turn's thread.
  QString endpointFor(const QString& threadId) const;
  const QString& token() const { return token_; }
  std::vector<ApprovalRequest> pending() const { return pending_; }
  void resolve(const QString& id, bool ok);
  void cancelAll(const QString& threadId);

  // One hook request (the server's handler; tests call it directly).
  QCoro::Task<HostReply> handle(HostRequest req);

  // The reason texts the engine gets.
  static QString gateRefusal(const GateVerdict& v);
  static QString userRefusal(const GateVerdict& v);
  static QString judgeFailure();

 private:
  struct Slot {
    bool done = false;
    bool ok = false;
    std::coroutine_handle<> waiter;
    void complete(bool value);
    struct Awaiter {
      std::shared_ptr<Slot> slot;
      bool await_ready() const { return slot->done; }
      void await_suspend(std::coroutine_handle<> h) { slot->waiter = h; }
      bool await_resume() const { return slot->ok; }
    };
  };
  QCoro::Task<bool> askUser(QString threadId, QString tool, GateVerdict v);
  void auditEvent(RuleAuditKind kind, const QString& tool, const GateVerdict& v, const QString& outcome);
  void removeRequest(const QString& id);
  void changed();
  void log(const QString& line) const;
  int64_t nowMs() const;

  Callbacks cb_;
  QTcpServer* server_ = nullptr;
  QString token_;
  std::vector<ApprovalRequest> pending_;
  std::map<QString, std::shared_ptr<Slot>> waiters_;
  int64_t counter_ = 0;
  std::vector<std::weak_ptr<HostConnection>> conns_;
};

}  // namespace torvane::app::chat
