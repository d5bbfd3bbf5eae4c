#pragma once
// The approval host: a loopback HTTP server that the engine's pre-tool-use hook posts each tool
// call to. It asks the rule gate and answers at once (run, or refused with a reason) or holds the
// call until the user approves or refuses it in the chat; every refusal, question and answer
// goes to the rule audit log. The hook itself reaches it over a Unix socket inside the owner-only
// hook folder, which no other user can open or take over; the loopback port is bounded so that
// other local users cannot starve the app through it.
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/chat/host/chat_http.h"
#include "app/chat/store/chat_records.h"
#include "app/chat/engines/rule_audit.h"
#include "app/chat/engines/rule_gate.h"

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;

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
    // The owner-only folder the hook's socket is made in (asked at the start); none: no socket.
    std::function<std::optional<QString>()> hookFolder;
  };
  static constexpr const char* kSocketName = "qo_rule_hook.sock";
  // Connections the loopback port serves at once; more are closed as they come.
  static constexpr int kMaxConnections = 64;
  // The head of a request must be in by then, or it is answered 408 and closed.
  static constexpr int kHeadArrivalMs = 5000;
  // The largest hook payload taken (after the token was checked).
  static constexpr qint64 kMaxPayload = 8 * 1024 * 1024;
  explicit RuleApprovalHost(Callbacks cb, QObject* parent = nullptr);
  ~RuleApprovalHost() override;

  // Starts the server on 127.0.0.1 at a port the system picks; once.
  QCoro::Task<void> ensureStarted();
  bool started() const { return server_ != nullptr; }
  quint16 port() const;
  QString endpoint() const;
  // The address a turn's hook posts to: the endpoint naming the turn's thread.
  QString endpointFor(const QString& threadId) const;
  // The Unix socket the hook posts to; empty when there is none.
  const QString& socketPath() const { return socketPath_; }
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
  void openSocket(const QString& folder);
  void closeSocket();
  void serveSocket(QTcpSocket* sock, bool local);
  void log(const QString& line) const;
  int64_t nowMs() const;

  Callbacks cb_;
  QTcpServer* server_ = nullptr;
  QString token_;
  std::vector<ApprovalRequest> pending_;
  std::map<QString, std::shared_ptr<Slot>> waiters_;
  int64_t counter_ = 0;
  std::vector<std::weak_ptr<HostConnection>> conns_;
  int listenFd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  QString socketPath_;
  QString socketFolderMade_;  // a folder of its own made for the socket, removed at the end
};

}  // namespace torvane::app::chat
