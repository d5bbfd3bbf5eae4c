// The rule log dialog over real chat services: a host with its AI side and a written audit log,
// a client of it on loopback that reads the log through the host's /audit route, and a client
// whose host cannot be reached.
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/ai/chat_ai.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/chat_service.h"
#include "app/tests/support/app_test_support.h"
#include "app/ui/testing/quick_fixtures.h"

using namespace torvane::app;
using namespace torvane::app::chat;

namespace {

using namespace torvane::app::chat::testing;

// Binding to port 0 lets the system pick an unused loopback port. The socket closes when s goes
// out of scope, so nothing of this rig listens on the number until a server is started on it.
quint16 freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

// QML tests take the three services as constant properties. writeEvents() swaps the host's ChatAi,
// but the services stay the same objects for the rig's whole life.
class RuleLogRig : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* host READ host CONSTANT)
  Q_PROPERTY(QObject* client READ client CONSTANT)
  Q_PROPERTY(QObject* unreachable READ unreachable CONSTANT)

 public:
  // host_ has to come first: service() reads its host key whenever it is given a port, as for
  // client_ and gone_.
  RuleLogRig() {
    host_ = service(dir_.path() + "/host");
    hostAi_ = std::make_unique<ChatAi>(*host_);
    port_ = freePort();
    server_ = ChatHostServer::start({QStringLiteral("127.0.0.1")}, host_->host(), port_);
    client_ = service(dir_.path() + "/client", port_);
    clientAi_ = std::make_unique<ChatAi>(*client_);
    // This port gets no server, so gone_ holds the right key and settings but has nobody to talk
    // to.
    gone_ = service(dir_.path() + "/gone", freePort());
    goneAi_ = std::make_unique<ChatAi>(*gone_);
    writeEvents();
  }
  // The server goes before the host it was started on, and each ChatAi before the service it was
  // built on.
  ~RuleLogRig() override {
    server_.reset();
    goneAi_.reset();
    clientAi_.reset();
    hostAi_.reset();
  }
  QObject* host() const { return host_.get(); }
  QObject* client() const { return client_.get(); }
  QObject* unreachable() const { return gone_.get(); }

  // The host's mode file, or "" when none was written.
  Q_INVOKABLE QString modeFile() const {
    QFile f(*host_->store().dir() + "/rule_enforce.json");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // 1 stands for passAll; any other mode gives 0.
  Q_INVOKABLE int hostMode() const { return hostAi_->ruleEnforceMode() == RuleEnforceMode::passAll ? 1 : 0; }
  // The host's log as written here, without the mode changes of a test.
  Q_INVOKABLE void writeEvents() {
    // Log and mode file are deleted before the new ChatAi is built, so it starts without the mode
    // a test had set.
    const QString path = *host_->store().dir() + "/rule_audit.jsonl";
    QFile::remove(path);
    QFile::remove(*host_->store().dir() + "/rule_enforce.json");
    hostAi_ = std::make_unique<ChatAi>(*host_);
    RuleAudit audit(path);
    auto add = [&](RuleAuditKind k, int64_t at, const char* rule, const char* title, const char* detected,
                   const char* subject, const char* outcome, const char* note) {
      RuleAuditEvent e;
      e.kind = k;
      e.at = at;
      // The tool is derived from the subject: "rm -rf build" gives Bash, while the mode events
      // pass "" and get no tool.
      e.tool = *subject ? QStringLiteral("Bash") : QString();
      e.rule = QString::fromUtf8(rule);
      e.title = QString::fromUtf8(title);
      e.detected = QString::fromUtf8(detected);
      e.subject = QString::fromUtf8(subject);
      e.outcome = QString::fromUtf8(outcome);
      e.note = QString::fromUtf8(note);
      audit.add(e);
    };
    // Times are offsets from one base, so the ask at base + 60 is followed by its answer at base +
    // 90.
    const int64_t base = 1765880000;
    add(RuleAuditKind::enforce, base, "", "", "", "", "", "destructive-confirm, outbound-publish · claude 훅");
    add(RuleAuditKind::ask, base + 60, "destructive-confirm", "파괴적 작업 확인", "파일 삭제(rm)", "rm -rf build", "",
        "");
    add(RuleAuditKind::answer, base + 90, "destructive-confirm", "파괴적 작업 확인", "파일 삭제(rm)", "rm -rf build",
        "approved", "");
    add(RuleAuditKind::deny, base + 300, "outbound-publish", "외부 게시 금지", "git push", "git push origin main", "",
        "");
    // No ask event for this subject is in the log, so this answer stands alone.
    add(RuleAuditKind::answer, base + 400, "destructive-confirm", "파괴적 작업 확인", "git 작업물 버리기",
        "git reset --hard", "denied", "");
    add(RuleAuditKind::enforceOff, base + 800, "", "", "", "", "", "사용자 설정: 정지 없이 모두 통과");
    add(RuleAuditKind::enforce, base + 850, "", "", "", "", "",
        "사용자 설정: 삭제·외부 전송은 허락 받기 — 다음 턴부터 훅 설치");
    // Written last but with time 0, so for this event file order and time order disagree.
    add(RuleAuditKind::enforceOff, 0, "", "", "", "", "", "codex는 훅 미지원 — 부탁(prompt)만 적용");
  }

 private:
  // Each service gets its own folder and account 7. With hostPort it is also made a client of
  // host_, which must exist by then.
  std::unique_ptr<ChatService> service(const QString& support, std::optional<quint16> hostPort = std::nullopt) {
    QDir().mkpath(support);
    FakeChatEnv env;
    env.files->supportDir = [support] { return std::optional<QString>(support); };
    if (hostPort) env.settings.serverPort = *hostPort;
    auto svc = std::make_unique<ChatService>(env);
    // Binding is run to its end here, because the lines below use the store's settings and folder.
    torvane::testing::runTask(svc->bindAccount(7));
    if (hostPort) {
      svc->store().changeSettings([](ChatSettings& s) { s.remoteHost = QStringLiteral("127.0.0.1"); });
      // The host's own key is copied into the client's folder, so both sides hold the same one.
      QFile key(*svc->store().dir() + "/chat_host.key");
      if (key.open(QIODevice::WriteOnly)) key.write(host_->host().hostKey().toLatin1());
    }
    return svc;
  }

  // Declared first and so destroyed last: the folder is removed after the services that use it are
  // gone.
  QTemporaryDir dir_;
  std::unique_ptr<ChatService> host_, client_, gone_;
  std::unique_ptr<ChatAi> hostAi_, clientAi_, goneAi_;
  quint16 port_ = 0;
  std::unique_ptr<ChatHostServer> server_;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_rule_audit) { fixtures.add("rig", new RuleLogRig); }

#include "tst_rule_audit.moc"
