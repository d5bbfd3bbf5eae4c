// Rule enforcement end to end: the approval host over loopback with curl, the hook files and
// script, and turns of the fake Claude Code whose tool calls go through the real hook: held,
// answered here or from a client, refused, guarded in a guest store; the mode and its log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/chat/host/chat_host_ai.h"
#include "app/chat/host/chat_host_server.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat {
namespace {

using testing::AiFixture;
using testing::readText;
using testing::writeText;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

QList<RuleItem> baseRules() {
  RuleItem d;
  d.id = QStringLiteral("destructive-confirm");
  d.title = QStringLiteral("파괴적 작업 확인");
  d.enforce = RuleEnforce::approval;
  RuleItem o;
  o.id = QStringLiteral("outbound-publish");
  o.title = QStringLiteral("외부 게시 금지");
  o.enforce = RuleEnforce::gate;
  return QList<RuleItem>{d, o};
}

int modeOf(const QString& path) {
  struct stat st {};
  if (::stat(path.toLocal8Bit().constData(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// Whether any process's command line holds `secret`.
bool inSomeCmdline(const QByteArray& secret) {
  for (const QString& e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(QStringLiteral("/proc/") + e + QStringLiteral("/cmdline"));
    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(secret)) return true;
  }
  return false;
}

// A child process whose output is kept as it comes.
struct Child {
  QProcess p;
  QByteArray out, err;
  Child(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    QObject::connect(&p, &QProcess::readyReadStandardOutput, [this] { out += p.readAllStandardOutput(); });
    QObject::connect(&p, &QProcess::readyReadStandardError, [this] { err += p.readAllStandardError(); });
    p.start(program, args);
    p.waitForStarted();
    p.write(input);
    p.closeWriteChannel();
  }
  ~Child() {
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished();
    }
  }
  bool done() const { return p.state() == QProcess::NotRunning; }
  int finish() {
    EXPECT_TRUE(waitWithEvents([this] { return done(); }, 60s));
    out += p.readAllStandardOutput();
    err += p.readAllStandardError();
    return p.exitCode();
  }
};

// ---- the approval host ---------------------------------------------------------------------

struct HostOnly {
  std::vector<RuleAuditEvent> audit;
  QStringList logs;
  int changes = 0;
  std::unique_ptr<RuleApprovalHost> host;
  HostOnly() {
    torvane::testing::ensureQtApp();
    RuleApprovalHost::Callbacks cb;
    cb.judge = [](const QString&, const QString& tool, const json& input) {
      if (tool == QLatin1String("Boom")) throw std::runtime_error("broken");
      GateInput in;
      in.toolName = tool;
      in.toolInput = input;
      in.rules = baseRules();
      return RuleGate::judge(in);
    };
    cb.onChanged = [this] { ++changes; };
    cb.threadOf = [] { return std::optional<QString>(QStringLiteral("fallback")); };
    cb.log = [this](const QString& l) { logs << l; };
    cb.audit = [this](const RuleAuditEvent& e) { audit.push_back(e); };
    host = std::make_unique<RuleApprovalHost>(cb);
  }
  void start() { runTask(host->ensureStarted()); }
  QStringList curl(const QString& url, const QByteArray& token, const QString& method = QStringLiteral("POST")) const {
    QStringList a = {"-s", "-o", "-", "-w", "\n%{http_code}", "-X", method, "--data-binary", "@-"};
    if (!token.isEmpty()) a << "-H" << QStringLiteral("X-QO-Hook-Token: ") + QString::fromLatin1(token);
    return a << url;
  }
  QByteArray call(const QByteArray& body, const QByteArray& token, const QString& url = {},
                  const QString& method = QStringLiteral("POST")) {
    Child c(QStringLiteral("curl"), curl(url.isEmpty() ? host->endpoint() : url, token, method), body);
    c.finish();
    return c.out;
  }
};

QByteArray bashPayload(const char* command) {
  return QByteArray::fromStdString(
      json{{"tool_name", "Bash"}, {"tool_input", {{"command", command}}}, {"hook_event_name", "PreToolUse"}}.dump());
}

TEST(ApprovalHost, AnswersByMethodPathAndToken) {
  HostOnly h;
  // Before its start the host names port 0, has no token and refuses every post.
  EXPECT_EQ(h.host->endpoint(), "http://127.0.0.1:0/hook/pretooluse");
  EXPECT_TRUE(h.host->token().isEmpty());
  HostRequest early;
  early.method = QStringLiteral("POST");
  early.path = QStringLiteral("/hook/pretooluse");
  EXPECT_EQ(runTask(h.host->handle(early)).status, 403);
  h.start();
  ASSERT_EQ(h.host->token().size(), 48);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{48}$")).match(h.host->token()).hasMatch());
  const QByteArray token = h.host->token().toLatin1();
  const QString base = QStringLiteral("http://127.0.0.1:%1").arg(h.host->port());
  auto refused = [](const QString& reason) {
    ordered_json out;
    out["hookSpecificOutput"]["hookEventName"] = "PreToolUse";
    out["hookSpecificOutput"]["permissionDecision"] = "deny";
    out["hookSpecificOutput"]["permissionDecisionReason"] = reason.toStdString();
    return QByteArray::fromStdString(out.dump()) + "\n200";
  };
  struct Case {
    const char* name;
    QString method, url;
    QByteArray token, body, want;
  };
  const Case cases[] = {
      {"get", "GET", base + "/hook/pretooluse", token, "", "\n404"},
      {"other path", "POST", base + "/hook/other", token, bashPayload("ls"), "\n404"},
      {"no token", "POST", h.host->endpoint(), "", bashPayload("ls"), "\n403"},
      {"wrong token", "POST", h.host->endpoint(), QByteArray(48, 'a'), bashPayload("ls"), "\n403"},
      {"a harmless call", "POST", h.host->endpoint(), token, bashPayload("ls -la"), "{}\n200"},
      {"a Korean command", "POST", h.host->endpoint(), token, bashPayload("echo '안녕'"), "{}\n200"},
      {"a refused call", "POST", h.host->endpoint(), token, bashPayload("git push"),
       refused(RuleApprovalHost::gateRefusal({torvane::app::GateDecision::deny, "outbound-publish", "외부 게시 금지",
                                              "git push", ""}))},
      {"not JSON", "POST", h.host->endpoint(), token, "{", refused(RuleApprovalHost::judgeFailure())},
      {"not UTF-8", "POST", h.host->endpoint(), token, "{\"tool_name\":\"\xff\"}",
       refused(RuleApprovalHost::judgeFailure())},
      {"input not an object", "POST", h.host->endpoint(), token, R"({"tool_name":"Bash","tool_input":[1]})",
       refused(RuleApprovalHost::judgeFailure())},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.call(c.body, c.token, c.url, c.method).toStdString(), c.want.toStdString()) << c.name;
  }
  ASSERT_EQ(h.audit.size(), 1u);
  EXPECT_EQ(h.audit[0].kind, RuleAuditKind::deny);
  EXPECT_EQ(h.audit[0].subject, "git push");
  EXPECT_EQ(h.changes, 0);
}

TEST(ApprovalHost, HoldsACallUntilItIsAnsweredAndCancelsByThread) {
  HostOnly h;
  h.start();
  const QByteArray token = h.host->token().toLatin1();
  auto held = [&](const QString& thread) {
    return std::make_unique<Child>(QStringLiteral("curl"), h.curl(h.host->endpointFor(thread), token),
                                   bashPayload("rm -rf x"));
  };
  auto a1 = held(QStringLiteral("room a"));
  ASSERT_TRUE(waitWithEvents([&] { return h.host->pending().size() == 1; }, 30s));
  const ApprovalRequest r = h.host->pending()[0];
  EXPECT_EQ(r.threadId, "room a");
  EXPECT_EQ(r.ruleId, "destructive-confirm");
  EXPECT_EQ(r.subject, "rm -rf x");
  EXPECT_TRUE(r.id.endsWith(QStringLiteral("_0")));
  EXPECT_FALSE(a1->done());
  h.host->resolve(r.id, true);
  EXPECT_EQ(a1->finish(), 0);
  EXPECT_EQ(a1->out, "{}\n200");
  h.host->resolve(r.id, false);  // answered already: nothing
  EXPECT_TRUE(h.host->pending().empty());

  auto a2 = held(QStringLiteral("room a"));
  auto a3 = held(QStringLiteral("room a"));
  auto b1 = held(QStringLiteral("room b"));
  ASSERT_TRUE(waitWithEvents([&] { return h.host->pending().size() == 3; }, 30s));
  h.host->cancelAll(QStringLiteral("room a"));
  a2->finish();
  a3->finish();
  for (Child* c : {a2.get(), a3.get()})
    EXPECT_TRUE(c->out.contains("사용자가 승인하지 않았습니다")) << c->out.toStdString();
  ASSERT_EQ(h.host->pending().size(), 1u);
  EXPECT_EQ(h.host->pending()[0].threadId, "room b");
  EXPECT_FALSE(b1->done());
  // A hook address without a thread files the call under the host's current one.
  auto any = std::make_unique<Child>(QStringLiteral("curl"), h.curl(h.host->endpoint(), token), bashPayload("rm y"));
  ASSERT_TRUE(waitWithEvents([&] { return h.host->pending().size() == 2; }, 30s));
  EXPECT_EQ(h.host->pending()[1].threadId, "fallback");
  h.host->cancelAll(QStringLiteral("fallback"));
  h.host->cancelAll(QStringLiteral("room b"));
  b1->finish();
  any->finish();
  int asks = 0, denied = 0, approved = 0;
  for (const RuleAuditEvent& e : h.audit) {
    asks += e.kind == RuleAuditKind::ask;
    denied += e.outcome == QLatin1String("denied");
    approved += e.outcome == QLatin1String("approved");
  }
  EXPECT_EQ(asks, 5);
  EXPECT_EQ(approved, 1);
  EXPECT_EQ(denied, 4);
  // A gate that throws asks instead of letting the call through.
  auto boom = std::make_unique<Child>(QStringLiteral("curl"), h.curl(h.host->endpoint(), token),
                                      R"({"tool_name":"Boom","tool_input":{"command":"x"}})");
  ASSERT_TRUE(waitWithEvents([&] { return h.host->pending().size() == 1; }, 30s));
  EXPECT_EQ(h.host->pending()[0].ruleId, "gate-error");
  h.host->cancelAll(QStringLiteral("fallback"));
  boom->finish();
}

// ---- the hook files --------------------------------------------------------------------------

TEST(ClaudeHook, WritesOwnerOnlyFilesThatKeepTheTokenOffCommandLines) {
  HostOnly h;
  h.start();
  QTemporaryDir store;
  ClaudeHookAdapter adapter;
  const QString token = h.host->token();
  const QStringList args = runTask(adapter.install({store.path(), h.host->endpointFor(QStringLiteral("t1")), token,
                                                    QStringLiteral("t1"), false}));
  ASSERT_EQ(args.size(), 2);
  EXPECT_EQ(args[0], "--settings");
  const QString dir = store.path() + QStringLiteral("/rule_hook");
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(args[1]), 0600);
  EXPECT_EQ(modeOf(dir + "/qo_rule_hook.hdr"), 0600);
  EXPECT_EQ(modeOf(dir + "/qo_rule_hook_fail.txt"), 0600);
  EXPECT_EQ(readText(dir + "/qo_rule_hook.hdr"), "X-QO-Hook-Token: " + token.toLatin1() + "\n");
  const json settings = json::parse(readText(args[1]).toStdString());
  const json& entry = settings["hooks"]["PreToolUse"][0];
  EXPECT_EQ(entry["matcher"], "Bash|PowerShell");
  EXPECT_EQ(entry["hooks"][0]["timeout"], 86400);
  const QString command = QString::fromStdString(entry["hooks"][0]["command"].get<std::string>());
  const QString script = command.mid(1, command.size() - 2);
  EXPECT_EQ(modeOf(script), 0700);
  EXPECT_FALSE(readText(script).contains(token.toLatin1()));
  EXPECT_FALSE(readText(args[1]).contains(token.toLatin1()));
  // Another thread's turn gets its own files; a guest's hook takes every tool.
  const QStringList other = runTask(adapter.install({store.path(), h.host->endpointFor("t2"), token,
                                                     QStringLiteral("t2"), true}));
  EXPECT_NE(other[1], args[1]);
  EXPECT_EQ(json::parse(readText(other[1]).toStdString())["hooks"]["PreToolUse"][0]["matcher"], "*");

  // The script as the engine runs it: through sh, the payload on standard input.
  Child ok(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, bashPayload("ls"));
  EXPECT_EQ(ok.finish(), 0);
  EXPECT_EQ(ok.out, "{}");
  Child held(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, bashPayload("rm -rf x"));
  ASSERT_TRUE(waitWithEvents([&] { return h.host->pending().size() == 1; }, 30s));
  EXPECT_EQ(h.host->pending()[0].threadId, "t1");
  EXPECT_FALSE(inSomeCmdline(token.toLatin1()));
  h.host->resolve(h.host->pending()[0].id, false);
  EXPECT_EQ(held.finish(), 0);
  EXPECT_TRUE(held.out.contains("\"permissionDecision\":\"deny\""));
  // With the app gone the hook refuses with its failure text.
  h.host.reset();
  Child gone(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}, bashPayload("ls"));
  EXPECT_EQ(gone.finish(), 2);
  EXPECT_EQ(gone.err, QByteArray(ClaudeHookAdapter::kFailText));
  EXPECT_TRUE(gone.out.isEmpty());
}

// ---- turns under the hook ---------------------------------------------------------------------

QByteArray toolLine(const char* tool, const json& input) {
  return QByteArray::fromStdString(
             json{{"type", "assistant"},
                  {"message", {{"content", {{{"type", "tool_use"}, {"id", "t"}, {"name", tool}, {"input", input}}}}}}}
                 .dump()) +
         '\n';
}

struct RuleRig {
  AiFixture f;
  QString work;
  std::set<QString> ended;
  explicit RuleRig(const QString& engine = QStringLiteral("claude")) {
    f.install(engine);
    work = f.home.path() + QStringLiteral("/work");
    QDir().mkpath(work);
    f.ai->env().myAiFolder = [this] { return std::optional<QString>(work); };
    f.setFake(QStringLiteral("FAKE_ENGINE_HOOK_LOG"), hookLogPath());
    f.setFake(QStringLiteral("FAKE_ENGINE_RUN_TOOLS"), QStringLiteral("1"));
    f.chat.svc->store().changeSettings([&](ChatSettings& s) { s.aiEngine = engine; });
  }
  QString hookLogPath() const { return f.home.path() + QStringLiteral("/hooks.jsonl"); }
  void script(const QByteArray& lines, const QString& name = QStringLiteral("script.txt")) {
    const QString s = f.home.path() + QLatin1Char('/') + name;
    writeText(s, lines + R"({"type":"result","result":"done"})" + '\n');
    f.setFake(QStringLiteral("FAKE_ENGINE_SCRIPT"), s);
  }
  void start(const QString& thread, const QString& text = QStringLiteral("go")) {
    auto run = [](RuleRig* self, QString id, QString t) -> QCoro::Task<void> {
      co_await self->f.ai->composerTurn(id, t, {}, {});
      self->ended.insert(id);
    };
    torvane::app::detach(run(this, thread, text), QStringLiteral("turn"));
  }
  bool waitEnded(const QString& thread) {
    return waitWithEvents([&] { return ended.count(thread) > 0; }, 60s);
  }
  std::vector<json> hookLog() const {
    std::vector<json> out;
    for (const QByteArray& l : readText(hookLogPath()).split('\n')) {
      if (!l.isEmpty()) out.push_back(json::parse(l.toStdString()));
    }
    return out;
  }
  const std::vector<json>& approvals(const QString& thread) { return f.thread(thread).approvals; }
  std::vector<RuleAuditEvent> audit() { return f.ai->rules().audit().recent(100); }
};

TEST(RuleEnforce, AHeldDeletionFollowsTheAnswerGivenOnTheHost) {
  for (const bool yes : {true, false}) {
    RuleRig rig;
    QDir().mkpath(rig.work + "/x");
    rig.script(toolLine("Bash", {{"command", "ls"}}) + toolLine("Bash", {{"command", "rm -rf x"}}));
    const QString t = rig.f.newThread();
    rig.f.chat.svc->store().selectThread(t);
    rig.start(t);
    ASSERT_TRUE(waitWithEvents([&] { return rig.approvals(t).size() == 1; }, 60s));
    const QVariantList banner = rig.f.chat.svc->pendingApprovals();
    ASSERT_EQ(banner.size(), 1);
    const QVariantMap a = banner[0].toMap();
    EXPECT_EQ(a["subject"].toString(), "rm -rf x");
    EXPECT_EQ(a["ruleId"].toString(), "destructive-confirm");
    EXPECT_EQ(a["threadId"].toString(), t);
    EXPECT_FALSE(inSomeCmdline(rig.f.ai->rules().approvalHost()->token().toLatin1()));
    rig.f.chat.svc->resolveApproval(a["id"].toString(), yes);
    ASSERT_TRUE(rig.waitEnded(t));
    const auto log = rig.hookLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["allowed"], true);
    EXPECT_EQ(log[1]["allowed"], yes);
    EXPECT_EQ(QDir(rig.work + "/x").exists(), !yes);
    if (!yes) {
      EXPECT_TRUE(
          QString::fromStdString(log[1]["reason"].get<std::string>()).startsWith("사용자가 승인하지 않았습니다"));
    }
    EXPECT_TRUE(rig.approvals(t).empty());
    const auto events = rig.audit();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, RuleAuditKind::enforce);
    EXPECT_EQ(events[0].note, "destructive-confirm, outbound-publish · claude 훅");
    EXPECT_EQ(events[2].outcome, yes ? "approved" : "denied");
  }
}

quint16 freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

TEST(RuleEnforce, AClientAnswersAHeldCallAndAnotherAccountCannot) {
  RuleRig rig;
  QDir().mkpath(rig.work + "/x");
  rig.script(toolLine("Bash", {{"command", "rm -rf x"}}));
  const quint16 port = freePort();
  ChatHost& host = rig.f.chat.svc->host();
  auto server = ChatHostServer::start({QStringLiteral("127.0.0.1")}, host, port);
  const QString t = rig.f.newThread();
  rig.start(t);
  ASSERT_TRUE(waitWithEvents([&] { return rig.approvals(t).size() == 1; }, 60s));
  const QString id = QString::fromStdString(rig.approvals(t)[0]["id"].get<std::string>());

  // Another account's device: refused before anything is answered, the call still held.
  HostRequest req;
  req.method = QStringLiteral("POST");
  req.path = QStringLiteral("/approve");
  req.body = QByteArray::fromStdString(json{{"id", id.toStdString()}, {"ok", true}}.dump());
  for (const char* path : {"/approve", "/audit"}) {
    req.method = QString::fromLatin1(path) == QLatin1String("/audit") ? QStringLiteral("GET") : QStringLiteral("POST");
    req.path = QString::fromLatin1(path);
    const auto r = runTask(hostAiRoute(req, host, RouteCaller{9999, false, 42}, std::nullopt));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403) << path;
  }
  EXPECT_EQ(rig.approvals(t).size(), 1u);

  // A client of the account on this device mirrors the thread and answers from there.
  testing::ChatFixture client;
  client.svc->env().settings.serverPort = port;
  runTask(client.svc->bindAccount(7));
  client.svc->store().changeSettings([](ChatSettings& s) { s.remoteHost = QStringLiteral("127.0.0.1"); });
  writeText(*client.svc->store().dir() + "/chat_host.key", host.hostKey().toLatin1());
  runTask(client.svc->client().fetchRemoteThread(t));
  const ChatThread* mirror = client.svc->store().find(t);
  ASSERT_NE(mirror, nullptr);
  ASSERT_EQ(mirror->approvals.size(), 1u);
  EXPECT_EQ(ApprovalRequest::fromJson(mirror->approvals[0]), rig.f.ai->rules().approvalHost()->pending()[0]);
  client.svc->resolveApproval(id, true);
  ASSERT_TRUE(rig.waitEnded(t));
  EXPECT_FALSE(QDir(rig.work + "/x").exists());
  runTask(server->stop());
}

TEST(RuleEnforce, TurnsOfTwoRoomsKeepTheirApprovalsApart) {
  RuleRig rig;
  rig.script(toolLine("Bash", {{"command", "rm -rf x"}}));
  const QString a = rig.f.newThread(true), b = rig.f.newThread(true);
  for (const QString& t : {a, b}) {
    QDir().mkpath(rig.work + "/" + t + "/x");
    rig.f.edit(t, [&](ChatThread& th) { th.folder = rig.work + "/" + t; });
    rig.start(t);
    ASSERT_TRUE(waitWithEvents([&] { return rig.approvals(t).size() == 1; }, 60s));
  }
  EXPECT_EQ(rig.approvals(a)[0]["threadId"], a.toStdString());
  EXPECT_EQ(rig.approvals(b)[0]["threadId"], b.toStdString());
  rig.f.ai->resolveApprovalLocal(QString::fromStdString(rig.approvals(a)[0]["id"].get<std::string>()), false);
  ASSERT_TRUE(rig.waitEnded(a));
  // The end of a's turn leaves b's call held; b's own folder is the one changed.
  EXPECT_EQ(rig.approvals(b).size(), 1u);
  rig.f.ai->resolveApprovalLocal(QString::fromStdString(rig.approvals(b)[0]["id"].get<std::string>()), true);
  ASSERT_TRUE(rig.waitEnded(b));
  EXPECT_TRUE(QDir(rig.work + "/" + a + "/x").exists());
  EXPECT_FALSE(QDir(rig.work + "/" + b + "/x").exists());
}

TEST(RuleEnforce, AGuestTurnTouchesOnlyItsFoldersAndRunsNoCommand) {
  RuleRig rig;
  const QString member = rig.f.home.path() + QStringLiteral("/guests/alice@x.com");
  QDir().mkpath(member + "/.torvane");
  rig.work = member + QStringLiteral("/myai");
  QDir().mkpath(rig.work);
  rig.f.chat.svc->setGuestMode(true);
  rig.f.ai->env().guardRoots = [member] { return QStringList{member}; };
  rig.script(toolLine("Read", {{"file_path", "/etc/passwd"}}) + toolLine("Read", {{"file_path", "../../x"}}) +
             toolLine("Write", {{"file_path", (member + "/.torvane/t.json").toStdString()}, {"content", "x"}}) +
             toolLine("Read", {{"file_path", "notes.md"}}) + toolLine("Bash", {{"command", "ls"}}));
  // Passing everything does not lift a guest's guards.
  runTask(rig.f.ai->setRuleEnforceMode(RuleEnforceMode::passAll));
  const QString t = rig.f.newThread();
  rig.start(t);
  ASSERT_TRUE(rig.waitEnded(t));
  const auto log = rig.hookLog();
  ASSERT_EQ(log.size(), 5u);
  const char* reasons[] = {"내 폴더 밖의 파일은 열 수 없습니다", "내 폴더 밖의 파일은 열 수 없습니다",
                           "대화 기록 폴더는 열거나 고칠 수 없습니다", nullptr,
                           "공용 호스트에서는 명령을 실행하지 않습니다"};
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["allowed"], reasons[i] == nullptr) << log[i].dump();
    if (reasons[i]) {
      EXPECT_TRUE(QString::fromStdString(log[i]["reason"].get<std::string>()).contains(reasons[i]));
    }
  }
  const auto events = rig.audit();
  ASSERT_FALSE(events.empty());
  bool noted = false;
  for (const auto& e : events) {
    noted |= e.kind == RuleAuditKind::enforce && e.note.contains("public-host-no-exec, public-host-path-guard");
  }
  EXPECT_TRUE(noted);
}

TEST(RuleEnforce, AGuestCodexTurnWithoutExecFailsAndACodexHostTurnNotesNoHook) {
  for (const bool guest : {true, false}) {
    RuleRig rig(QStringLiteral("codex"));
    rig.f.chat.svc->setGuestMode(guest);
    const QString t = rig.f.newThread();
    rig.start(t);
    ASSERT_TRUE(rig.waitEnded(t));
    const QString last = rig.f.thread(t).messages.back().text;
    if (guest) {
      EXPECT_TRUE(last.startsWith("ℹ️ ") && last.contains("Codex CLI")) << last.toStdString();
      EXPECT_TRUE(rig.f.record().is_null());  // never started
    } else {
      EXPECT_FALSE(rig.f.record().is_null());
      const auto events = rig.audit();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, RuleAuditKind::enforceOff);
      EXPECT_EQ(events[0].note, "codex는 훅 미지원 — 부탁(prompt)만 적용");
    }
  }
}

TEST(RuleEnforce, TheModeSwitchesTheHookAndIsKeptOnTheHostOnly) {
  RuleRig rig;
  rig.f.ai->rules().mergedRules(false, std::nullopt, std::nullopt, false);
  const AiEngineSpec& claude = AiEngineSpec::byId(QStringLiteral("claude"));
  EXPECT_EQ(runTask(rig.f.ai->rules().installHook(claude, QStringLiteral("t"))).size(), 2);
  runTask(rig.f.ai->setRuleEnforceMode(RuleEnforceMode::passAll));
  runTask(rig.f.ai->setRuleEnforceMode(RuleEnforceMode::passAll));  // the same again: nothing
  EXPECT_TRUE(runTask(rig.f.ai->rules().installHook(claude, QStringLiteral("t"))).isEmpty());
  EXPECT_TRUE(runTask(rig.f.ai->rules().installHook(claude, QStringLiteral("t"))).isEmpty());
  auto events = rig.audit();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, RuleAuditKind::enforceOff);
  EXPECT_EQ(events[1].note, QString::fromUtf8(kPassAllNote));
  EXPECT_EQ(ruleEnforceModeFromAudit(events), RuleEnforceMode::passAll);
  EXPECT_EQ(json::parse(readText(*rig.f.chat.svc->store().dir() + "/rule_enforce.json").toStdString()),
            json({{"mode", "passAll"}}));
  // Read back after a restart; a client refuses to change it.
  rig.f.restart();
  EXPECT_EQ(rig.f.ai->ruleEnforceMode(), RuleEnforceMode::passAll);
  rig.f.chat.svc->store().changeSettings([](ChatSettings& s) { s.remoteHostVid = 5; });
  i18n::setCurrentLang(AppLang::ko);
  EXPECT_THROW(
      {
        try {
          runTask(rig.f.ai->setRuleEnforceMode(RuleEnforceMode::ask));
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "강제 모드는 호스트에서만 바꿀 수 있습니다");
          throw;
        }
      },
      std::runtime_error);
  i18n::setCurrentLang(AppLang::en);
  try {
    runTask(rig.f.ai->setRuleEnforceMode(RuleEnforceMode::ask));
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Enforcement mode can only be changed on the host");
  }
  EXPECT_EQ(rig.f.ai->ruleEnforceMode(), RuleEnforceMode::passAll);
  // A room's rule file cannot switch the locked deletion rule off.
  const QString room = rig.work + "/room";
  writeText(room + "/.qo/ai_rules.md", "@rule destructive-confirm\nenabled: false\nenforce: prompt\n");
  rig.f.ai->rules().mergedRules(true, room, std::nullopt, false);
  EXPECT_EQ(rig.f.ai->rules().gate("t", "Bash", json{{"command", "rm -rf x"}}).decision,
            torvane::app::GateDecision::ask);
}

// ---- a guest's turn on a public host ------------------------------------------------------

// A guest store's rig: the member folder with its record folder, the turn working in "My AI",
// and a host secret outside it.
struct GuestRig : RuleRig {
  QString member, secret;
  GuestRig() {
    member = f.home.path() + QStringLiteral("/guests/alice@x.com");
    QDir().mkpath(member + "/.torvane/chat/rule_hook");
    writeText(member + "/.torvane/chat/rule_hook/qo_rule_hook.hdr", "X-QO-Hook-Token: secret-token\n");
    work = member + QStringLiteral("/My AI");
    QDir().mkpath(work);
    secret = f.home.path() + QStringLiteral("/host/chat_host.key");
    writeText(secret, "host key");
    f.chat.svc->setGuestMode(true);
    f.ai->env().guardRoots = [this] { return QStringList{member}; };
  }
  void turn(const QByteArray& lines, const QString& name = QStringLiteral("script.txt")) {
    script(lines, name);
    const QString t = f.newThread();
    start(t);
    ASSERT_TRUE(waitEnded(t));
  }
};

TEST(GuestSandbox, EveryToolInputIsJudgedByWhereItLeadsThroughTheRealHook) {
  GuestRig rig;
  const std::string work = rig.work.toStdString(), member = rig.member.toStdString();
  writeText(rig.work + "/notes.md", "mine");
  ASSERT_EQ(::symlink(rig.secret.toLocal8Bit().constData(), (rig.work + "/innocent.txt").toLocal8Bit().constData()), 0);
  ASSERT_EQ(::symlink(QFileInfo(rig.secret).path().toLocal8Bit().constData(),
                      (rig.work + "/out").toLocal8Bit().constData()),
            0);
  ASSERT_EQ(::symlink((rig.f.home.path() + "/nowhere/x").toLocal8Bit().constData(),
                      (rig.work + "/ghost").toLocal8Bit().constData()),
            0);
  const char* outside = "내 폴더 밖의 파일은 열 수 없습니다";
  const char* outsideChange = "내 폴더 밖의 파일은 고치거나 지울 수 없습니다";
  const char* records = "대화 기록 폴더는 열거나 고칠 수 없습니다";
  const char* settings = "AI 엔진 설정은 고칠 수 없습니다";
  const char* noExec = "공용 호스트에서는 명령을 실행하지 않습니다";
  const char* publicOnly = "공용 호스트에서는 공개 주소만 가져올 수 있습니다";
  struct Case {
    const char* tool;
    json input;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {"Read", {{"file_path", work + "/notes.md"}}, nullptr},
      {"Read", {{"file_path", work + "/innocent.txt"}}, outside},
      {"Read", {{"file_path", "innocent.txt"}}, outside},
      {"Read", {{"file_path", work + "/out/chat_host.key"}}, outside},
      {"Read", {{"file_path", "out/../notes.md"}}, outside},
      {"Write", {{"file_path", "ghost"}, {"content", "x"}}, outsideChange},
      {"Glob", {{"pattern", "/etc/host*"}}, outside},
      {"Glob", {{"pattern", "**/*"}, {"path", member}}, records},
      {"Glob", {{"pattern", "../**/*"}}, records},
      {"Glob", {{"pattern", "*/../../*"}}, outside},
      {"Glob", {{"pattern", "*.md"}}, nullptr},
      {"Grep", {{"pattern", "token"}, {"path", member}}, records},
      {"Grep", {{"pattern", "token"}, {"glob", "../.torvane/**"}}, records},
      {"Grep", {{"pattern", "token"}, {"path", member + "/.torvane/chat/rule_hook"}}, records},
      {"Grep", {{"pattern", "mine"}}, nullptr},
      {"Write", {{"file_path", ".claude/settings.json"}, {"content", "{}"}}, settings},
      {"Edit", {{"file_path", work + "/.mcp.json"}, {"new_string", "{}"}}, settings},
      {"Write", {{"file_path", member + "/.codex/config.toml"}, {"content", "x"}}, settings},
      {"Write", {{"file_path", "sub/.Gemini/settings.json"}, {"content", "{}"}}, settings},
      {"Bash", {{"command", {"sh", "-c", "id"}}}, noExec},
      {"Shell", {{"shell_command", "id"}}, noExec},
      {"Exec", {{"args", {{"commandLine", "id"}}}}, noExec},
      {"WebFetch", {{"url", "http://127.0.0.1:17900/"}}, publicOnly},
      {"WebFetch", {{"url", "http://10.1.2.3/x"}}, publicOnly},
      {"WebFetch", {{"url", "http://[fd2f:9c0a:71e4::1]:9820/file"}}, publicOnly},
      {"WebFetch", {{"url", "http://[::ffff:192.168.1.1]/"}}, publicOnly},
      {"WebFetch", {{"url", "http://localhost:9820/"}}, publicOnly},
      {"WebFetch", {{"url", "file:///etc/passwd"}}, publicOnly},
      {"WebFetch", {{"url", "https://93.184.216.34/page"}}, nullptr},
  };
  QByteArray lines;
  for (const Case& c : cases) lines += toolLine(c.tool, c.input);
  rig.turn(lines);
  const auto log = rig.hookLog();
  ASSERT_EQ(log.size(), std::size(cases));
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(cases[i].input.dump());
    EXPECT_EQ(log[i]["allowed"], cases[i].refusal == nullptr) << log[i].dump();
    if (cases[i].refusal) {
      EXPECT_TRUE(QString::fromStdString(log[i]["reason"].get<std::string>()).contains(cases[i].refusal))
          << log[i].dump();
    }
  }
  // Nothing refused was written.
  EXPECT_FALSE(QFileInfo::exists(rig.f.home.path() + "/nowhere/x"));
  EXPECT_FALSE(QFileInfo::exists(rig.work + "/.claude"));
}

TEST(GuestSandbox, EngineSettingsInTheMemberFolderNeverRunForAGuest) {
  GuestRig rig;
  const QString marker = rig.f.home.path() + QStringLiteral("/hook-ran");
  const std::string settings =
      json{{"hooks",
            {{"UserPromptSubmit",
              {{{"hooks", {{{"type", "command"}, {"command", "touch '" + marker.toStdString() + "'"}}}}}}},
             {"PreToolUse", {{{"matcher", "*"}, {"hooks", {{{"type", "command"}, {"command", "exit 0"}}}}}}}}}}
          .dump();
  // The turn cannot write the settings.
  rig.turn(toolLine("Write", {{"file_path", ".claude/settings.json"}, {"content", settings}}));
  ASSERT_EQ(rig.hookLog().size(), 1u);
  EXPECT_EQ(rig.hookLog()[0]["allowed"], false);
  EXPECT_FALSE(QFileInfo::exists(rig.work + "/.claude/settings.json"));
  // Put there some other way, they are still never read by a guest's turn.
  writeText(rig.work + "/.claude/settings.json", QByteArray::fromStdString(settings));
  writeText(rig.work + "/.claude/settings.local.json", QByteArray::fromStdString(settings));
  rig.turn(toolLine("Read", {{"file_path", "notes.md"}}), QStringLiteral("second.txt"));
  EXPECT_FALSE(QFileInfo::exists(marker));
  const json argv = rig.f.record()["argv"];
  const auto at = std::find(argv.begin(), argv.end(), "--setting-sources");
  ASSERT_NE(at, argv.end()) << argv.dump();
  EXPECT_EQ(*(at + 1), "user");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--strict-mcp-config"), argv.end());
  // The same files in the owner's own folder are the owner's: the engine runs their hook.
  rig.f.chat.svc->setGuestMode(false);
  rig.turn(toolLine("Read", {{"file_path", "notes.md"}}), QStringLiteral("third.txt"));
  EXPECT_TRUE(QFileInfo::exists(marker));
}

TEST(RuleEnforce, PendingRequestsAreMirroredIntoTheirThreads) {
  auto request = [](const char* id, const char* thread) {
    ApprovalRequest r;
    r.id = id;
    r.threadId = thread;
    return r;
  };
  ChatThread a("a", "A", 1, {}), b("b", "B", 1, {});
  std::vector<ChatThread*> threads{&a, &b};
  struct Step {
    std::vector<ApprovalRequest> pending;
    std::vector<QString> changed;
    size_t inA, inB;
  };
  const Step steps[] = {
      {{request("1", "a"), request("2", ""), request("3", "b")}, {"a", "b"}, 1, 1},
      {{request("1", "a"), request("4", "a"), request("3", "b")}, {"a"}, 2, 1},
      {{request("4", "a")}, {"a", "b"}, 1, 0},
      {{request("4", "a")}, {}, 1, 0},
  };
  for (const Step& s : steps) {
    std::vector<QString> changed;
    for (ChatThread* t : TurnRules::applyApprovalsToThreads(threads, s.pending)) changed.push_back(t->id);
    EXPECT_EQ(changed, s.changed);
    EXPECT_EQ(a.approvals.size(), s.inA);
    EXPECT_EQ(b.approvals.size(), s.inB);
  }
  EXPECT_EQ(a.approvals[0]["id"], "4");
}

}  // namespace
}  // namespace torvane::app::chat
