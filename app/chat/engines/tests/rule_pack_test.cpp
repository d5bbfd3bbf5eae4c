// Rule packs: parsing the pack text, merging layers (locks, softened enforcement), demoting
// enforcers without a gate, rendering for a turn; the rule gate over them; the rule audit log.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/chat/engines/rule_audit.h"
#include "app/chat/engines/rule_gate.h"
#include "app/chat/engines/rule_pack.h"

namespace torvane::app {
namespace {

TEST(RulePack, ParsesHeadsMetaAndBodies) {
  const QString text =
      "intro line is ignored\n"
      "@rule a\n"
      "title: First\n"
      "scope: dev\n"
      "lock: True\n"
      "enforce: Gate\n"
      "\n"
      "line one\n"
      "title: not meta any more\n"
      "\n"
      "@rule empty\n"
      "title: no body\n"
      "  @rule indented x\n"
      "@rule two words\n"
      "@rule b\n"
      "enabled: FALSE\n"
      "enforce: loud\n"
      "body b\n";
  const auto items = RulePack::parse(text, "L");
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0].id, "a");
  EXPECT_EQ(items[0].title, "First");
  EXPECT_EQ(items[0].scope, "dev");
  EXPECT_TRUE(items[0].lock);
  EXPECT_EQ(items[0].enforce, RuleEnforce::gate);
  EXPECT_EQ(items[0].body, "line one\ntitle: not meta any more");
  // An indented head and a head with two words are body lines.
  EXPECT_EQ(items[1].id, "empty");
  EXPECT_EQ(items[1].body, "  @rule indented x\n@rule two words");
  EXPECT_EQ(items[2].id, "b");
  EXPECT_FALSE(items[2].enabled);
  EXPECT_EQ(items[2].enforce, RuleEnforce::prompt);
  EXPECT_TRUE(items[2].enforceDeclared);
  EXPECT_EQ(items[2].title, "b");
  EXPECT_EQ(items[2].layer, "L");
}

TEST(RulePack, AHeadWithOnlyMetaLinesYieldsNothing) {
  EXPECT_TRUE(RulePack::parse("@rule x\ntitle: t\nscope: dev\n", "L").isEmpty());
  // "enabled: no" keeps the rule on.
  EXPECT_TRUE(RulePack::parse("@rule x\nenabled: no\nbody\n", "L")[0].enabled);
}

QList<RuleItem> pack(const QString& text, const QString& layer) { return RulePack::parse(text, layer); }

TEST(RulePack, MergeHonoursLocksAndRefusesSofterEnforcement) {
  struct Case {
    const char* name;
    const char* base;
    const char* over;
    // expected after the merge
    const char* body;
    RuleEnforce enforce;
    bool enabled;
    const char* scope;
    const char* title;
    const char* ignoredReason;  // "" none
  };
  const Case cases[] = {
      {"a later body replaces", "@rule r\ntitle: T\nold\n", "@rule r\nnew\n", "new", RuleEnforce::prompt, true, "all",
       "T", ""},
      {"a lock keeps the item", "@rule r\nlock: true\nold\n", "@rule r\nnew\n", "old", RuleEnforce::prompt, true, "all",
       "r", "잠금 항목"},
      {"a later lock does not lock", "@rule r\nold\n", "@rule r\nlock: true\nnew\n", "new", RuleEnforce::prompt, true,
       "all", "r", ""},
      {"a lower level is refused but the body taken", "@rule r\nenforce: gate\nold\n",
       "@rule r\nenforce: prompt\nnew\n", "new", RuleEnforce::gate, true, "all", "r", "강제 완화"},
      {"a higher level is taken", "@rule r\nold\n", "@rule r\nenforce: approval\nnew\n", "new", RuleEnforce::approval,
       true, "all", "r", ""},
      {"switching an enforced rule off is refused", "@rule r\nenforce: approval\nold\n",
       "@rule r\nenabled: false\nnew\n", "new", RuleEnforce::approval, true, "all", "r", "강제 완화"},
      {"switching a prompt rule off is taken", "@rule r\nold\n", "@rule r\nenabled: false\nnew\n", "new",
       RuleEnforce::prompt, false, "all", "r", ""},
      {"a redefinition enables again", "@rule r\nenabled: false\nold\n", "@rule r\nnew\n", "new", RuleEnforce::prompt,
       true, "all", "r", ""},
      {"task stays task", "@rule r\nscope: task\nold\n", "@rule r\nnew\n", "new", RuleEnforce::prompt, true, "task",
       "r", ""},
      {"dev becomes all", "@rule r\nscope: dev\nold\n", "@rule r\nnew\n", "new", RuleEnforce::prompt, true, "all", "r",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = RulePack::merge({pack(c.base, "base"), pack(c.over, "room")});
    ASSERT_EQ(r.items.size(), 1);
    EXPECT_EQ(r.items[0].body, c.body);
    EXPECT_EQ(r.items[0].enforce, c.enforce);
    EXPECT_EQ(r.items[0].enabled, c.enabled);
    EXPECT_EQ(r.items[0].scope, c.scope);
    EXPECT_EQ(r.items[0].title, c.title);
    if (*c.ignoredReason) {
      ASSERT_EQ(r.ignored.size(), 1);
      EXPECT_EQ(r.ignored[0].reason, QString::fromUtf8(c.ignoredReason));
      EXPECT_EQ(r.ignored[0].layer, "room");
    } else {
      EXPECT_TRUE(r.ignored.isEmpty());
    }
  }
  const auto r = RulePack::merge({pack("@rule r\nlock: true\ntitle: T\nx\n", "base"), pack("@rule r\ny\n", "이 폴더")});
  EXPECT_EQ(r.ignored[0].toString(), QStringLiteral("r(T) ← 이 폴더 덮어쓰기 무시(잠금 항목)"));
}

TEST(RulePack, OnlyRegisteredEnforcersKeepTheirLevel) {
  const auto items = pack("@rule outbound-publish\nenforce: approval\nx\n@rule other\nenforce: gate\ny\n", "L");
  const auto r = RulePack::applyEnforcers(items);
  EXPECT_EQ(r.items[0].enforce, RuleEnforce::approval);
  EXPECT_EQ(r.items[1].enforce, RuleEnforce::prompt);
  ASSERT_EQ(r.demoted.size(), 1);
  EXPECT_EQ(r.demoted[0].toString(), QStringLiteral("other: gate 선언 → 강제기 미등록이라 prompt으로 격하"));
}

TEST(RulePack, RendersTheRulesOfTheTurn) {
  const auto items = pack(
      "@rule a\nall one\nsecond\nthird\n@rule d\nscope: dev\ndev one\n@rule t\nscope: task\ntask one\n"
      "@rule o\nscope: odd\nodd one\n@rule off\nenabled: false\nhidden\n",
      "L");
  EXPECT_EQ(RulePack::render(items, true, false), "- all one\nsecond\nthird\n- dev one\n- task one\n- odd one");
  EXPECT_EQ(RulePack::render(items, false, false), "- all one\nsecond\nthird\n- task one\n- odd one");
  EXPECT_EQ(RulePack::render(items, true, true), "- all one\nsecond\nthird\n- odd one");
  EXPECT_EQ(RulePack::render(pack("@rule off\nenabled: false\nx\n", "L"), true, false), "");
}

// ---- the rule gate ------------------------------------------------------------------------

using nlohmann::json;

RuleItem rule(const char* id, RuleEnforce level, bool enabled = true) {
  RuleItem r;
  r.id = id;
  r.title = QStringLiteral("T-") + id;
  r.enforce = level;
  r.enabled = enabled;
  return r;
}

const QList<RuleItem> kBase = {rule("destructive-confirm", RuleEnforce::approval),
                               rule("outbound-publish", RuleEnforce::gate)};

GateInput bash(const QString& command, QList<RuleItem> rules = kBase) {
  GateInput in;
  in.toolName = QStringLiteral("Bash");
  in.toolInput = json{{"command", command.toStdString()}};
  in.rules = std::move(rules);
  return in;
}

TEST(RuleGate, EverySignatureMatchesItsCommandAndPassesAHarmlessOne) {
  struct Case {
    bool outbound;
    const char* label;
    const char* hit;
    const char* harmless;
  };
  const Case cases[] = {
      {false, "파일 삭제(rm)", "cd x && rm -rf build", "echo farm yard"},
      {false, "파일 삭제(PowerShell)", "Remove-Item -Recurse C:\\x", "python model.py"},
      {false, "폴더 훑어 삭제", "find . -name '*.o' -delete", "find . -name '*.o'"},
      {false, "git 작업물 버리기", "git reset --hard HEAD~1", "git status"},
      {false, "디스크 덮어쓰기", "mkfs.ext4 /dev/sdb1", "mkdir fs"},
      {false, "디스크 덮어쓰기", "dd if=/dev/zero of=/dev/sda", "dd if=a"},
      {false, "서비스 중지·제거", "sudo systemctl stop nginx", "systemctl status nginx"},
      {false, "프로그램 제거", "apt-get remove vim", "apt-get install vim"},
      {false, "프로그램 제거", "msiexec /q /x app.msi", "msiexec /i app.msi"},
      {false, "DB 파괴", "psql -c 'drop table users'", "psql -c 'select 1'"},
      {false, "레지스트리 삭제", "reg delete HKCU\\x", "reg query HKCU\\x"},
      {true, "git push", "git -C repo push origin main", "git pull"},
      {true, "gh 발행", "gh pr create --fill", "gh pr list"},
      {true, "gh api 변경", "gh api repos/x -X POST", "gh api repos/x"},
      {true, "scp/sftp 전송", "SCP a host:b", "cp a b"},
      {true, "rsync 원격 전송", "rsync -a dir user@host:dir", "rsync -a dir other"},
      {true, "curl 업로드/변경", "curl -s https://x -d @f", "curl -s https://x"},
      {true, "curl 업로드/변경", "curl https://x\n-d y", "curl https://x\necho -d y"},
      {true, "wget 업로드", "wget --post-file=f http://x", "wget http://x"},
      {true, "PowerShell 웹 전송", "Invoke-RestMethod -Uri u -Method Post", "Invoke-RestMethod -Uri u"},
      {true, "BITS 업로드", "Start-BitsTransfer -Source a -TransferType Upload", "Start-BitsTransfer -Source a"},
      {true, "클라우드 스토리지 업로드", "aws s3 cp a s3://b", "aws s3 ls"},
      {true, "패키지 배포", "npm publish", "npm install"},
  };
  for (const Case& c : cases) {
    auto match = c.outbound ? RuleGate::outboundMatch : RuleGate::destructiveMatch;
    EXPECT_EQ(match(QString::fromUtf8(c.hit)), QString::fromUtf8(c.label)) << c.hit;
    EXPECT_EQ(RuleGate::destructiveMatch(QString::fromUtf8(c.harmless)), std::nullopt) << c.harmless;
    EXPECT_EQ(RuleGate::outboundMatch(QString::fromUtf8(c.harmless)), std::nullopt) << c.harmless;
  }
}

TEST(RuleGate, LongCommandsAreSearchedWholeAndEnd) {
  const QString filler = QString(100000, QLatin1Char('a'));
  QString curls, gits;
  for (int i = 0; i < 20000; ++i) curls += QStringLiteral("curl ");
  for (int i = 0; i < 25000; ++i) gits += QStringLiteral("git ");
  EXPECT_EQ(RuleGate::outboundMatch(curls), std::nullopt);
  EXPECT_EQ(RuleGate::outboundMatch(gits), std::nullopt);
  EXPECT_EQ(RuleGate::destructiveMatch(gits), std::nullopt);
  EXPECT_EQ(RuleGate::outboundMatch(curls + QStringLiteral("--data x")), QStringLiteral("curl 업로드/변경"));
  EXPECT_EQ(RuleGate::outboundMatch(QStringLiteral("curl ") + filler + QStringLiteral(" -T f")),
            QStringLiteral("curl 업로드/변경"));
  // The tail on a later line than its head does not count; a head on that line does.
  EXPECT_EQ(RuleGate::outboundMatch(QStringLiteral("curl x\n") + filler + QStringLiteral(" -T f")), std::nullopt);
  EXPECT_EQ(RuleGate::outboundMatch(QStringLiteral("curl x\n") + filler + QStringLiteral(" curl -T f")),
            QStringLiteral("curl 업로드/변경"));
  // A push further than 80 characters from its git is not git push.
  EXPECT_EQ(RuleGate::outboundMatch(QStringLiteral("git ") + QString(81, QLatin1Char('x')) + QStringLiteral(" push")),
            std::nullopt);
  EXPECT_EQ(RuleGate::outboundMatch(QStringLiteral("git ") + QString(70, QLatin1Char('x')) + QStringLiteral(" push")),
            QStringLiteral("git push"));
}

TEST(RuleGate, RuleLevelsDecideWhatASignatureDoes) {
  struct Case {
    const char* command;
    QList<RuleItem> rules;
    GateDecision decision;
    const char* ruleId;
  };
  const Case cases[] = {
      {"rm -rf x", kBase, GateDecision::ask, "destructive-confirm"},
      {"git push", kBase, GateDecision::deny, "outbound-publish"},
      {"rm x && git push", kBase, GateDecision::ask, "destructive-confirm"},
      {"rm x", {rule("destructive-confirm", RuleEnforce::approval, false)}, GateDecision::allow, ""},
      {"rm x", {rule("destructive-confirm", RuleEnforce::prompt)}, GateDecision::allow, ""},
      {"rm x", {rule("destructive-confirm", RuleEnforce::gate)}, GateDecision::deny, "destructive-confirm"},
      {"rm x && git push",
       {rule("destructive-confirm", RuleEnforce::prompt), rule("outbound-publish", RuleEnforce::gate)},
       GateDecision::deny,
       "outbound-publish"},
      {"ls -la", kBase, GateDecision::allow, ""},
  };
  for (const Case& c : cases) {
    const GateVerdict v = RuleGate::judge(bash(QString::fromUtf8(c.command), c.rules));
    EXPECT_EQ(v.decision, c.decision) << c.command;
    EXPECT_EQ(v.ruleId, QString::fromUtf8(c.ruleId)) << c.command;
    if (v.decision != GateDecision::allow) {
      EXPECT_EQ(v.ruleTitle, QStringLiteral("T-") + c.ruleId);
    }
  }
  // Blank command keys give way to the next one.
  GateInput in = bash({});
  in.toolInput = json{{"command", "   "}, {"cmd", "rm -rf x"}};
  EXPECT_EQ(RuleGate::judge(in).subject, "rm -rf x");
}

TEST(RuleGate, PathsNormaliseWithoutClimbingAboveTheRootAndKeepTheirCase) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* want;
  };
  const Case cases[] = {
      {"/srv/guest/a/../../../etc/passwd", "", "/etc/passwd"},
      {"/..", "", "/"},
      {"/../../x", "", "/x"},
      {"notes/a.md", "/srv/Guest/room", "/srv/Guest/room/notes/a.md"},
      {"../../etc", "/srv/g/room", "/srv/etc"},
      {"notes/a.md", "", "notes/a.md"},
      {"  /srv//Guest/./x/ ", "", "/srv/Guest/x"},
      {"C:\\..\\Users\\", "", "C:/Users"},
      {"", "/x", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuleGate::normalizePath(QString::fromUtf8(c.path), QString::fromUtf8(c.cwd)), QString::fromUtf8(c.want))
        << c.path;
  }
  EXPECT_TRUE(RuleGate::isUnder("/srv/data", "/srv/data"));
  EXPECT_TRUE(RuleGate::isUnder("/srv/data/x", "/srv/data"));
  EXPECT_TRUE(RuleGate::isUnder("/etc", "/"));
  EXPECT_FALSE(RuleGate::isUnder("/srv/database", "/srv/data"));
  EXPECT_FALSE(RuleGate::isUnder("/srv/Guest/x", "/srv/guest"));
  EXPECT_FALSE(RuleGate::isUnder("", "/srv"));
}

TEST(RuleGate, TheGuestGuardsRefuseCommandsAndPathsOutsideItsFolders) {
  const QString member = QStringLiteral("/srv/guest/alice@x.com");
  struct Case {
    const char* tool;
    json input;
    const char* cwd;
    bool noRoots;
    const char* detected;  // "" for allow
  };
  const Case cases[] = {
      {"Read", json{{"file_path", "/etc/passwd"}}, "/srv/guest/alice@x.com/room", false, "허용 범위 밖 경로"},
      {"Read", json{{"file_path", "../../secret"}}, "/srv/guest/alice@x.com/room", false, "허용 범위 밖 경로"},
      {"Write", json{{"file_path", "/srv/guest/alice@x.com/.torvane/t.json"}, {"content", "x"}}, "", false,
       "대화 기록 폴더 접근"},
      {"Edit", json{{"file_path", "/srv/guest/bob@x.com/a"}}, "", false, "허용 범위 밖 변경·삭제"},
      {"Read", json{{"file_path", "notes.md"}}, "/srv/guest/alice@x.com/room", false, ""},
      {"Read", json{{"file_path", "notes.md"}}, "", false, "허용 범위 밖 경로"},
      {"Read", json{{"path", "/srv/guest/alice@x.com.bak/x"}}, "", false, "허용 범위 밖 경로"},
      {"Glob", json{{"paths", {"/srv/guest/alice@x.com/a", " "}}}, "", false, "허용 범위 밖 경로"},
      {"Read", json{{"file_path", "/srv/guest/alice@x.com/a"}}, "", true, "허용 범위 밖 경로"},
      {"Write", json{{"text", "x"}}, "", false, "허용 범위 밖 변경·삭제"},
      {"WebFetch", json{{"url", "https://x"}, {"path", "/etc"}}, "", false, ""},
  };
  for (const Case& c : cases) {
    GateInput in;
    in.toolName = QString::fromUtf8(c.tool);
    in.toolInput = c.input;
    in.cwd = QString::fromUtf8(c.cwd);
    in.pathGuard = true;
    if (!c.noRoots) in.allowedRoots = {member + QStringLiteral("/")};
    in.protectedRoots = {member + QStringLiteral("/.torvane")};
    in.rules = kBase;
    const GateVerdict v = RuleGate::judge(in);
    EXPECT_EQ(v.detected, QString::fromUtf8(c.detected)) << c.tool << " " << c.input.dump();
    EXPECT_EQ(v.decision, *c.detected ? GateDecision::deny : GateDecision::allow) << c.input.dump();
  }
  GateInput in = bash(QStringLiteral("ls"));
  in.toolName = QStringLiteral("NotebookRun");
  in.toolInput = json{{"code", "print(1)"}};
  in.commandsForbidden = true;
  const GateVerdict v = RuleGate::judge(in);
  EXPECT_EQ(v.ruleId, "public-host-no-exec");
  EXPECT_EQ(v.subject, "print(1)");
  in.toolName = QStringLiteral("Write");
  in.toolInput = json{{"content", "x"}};
  in.commandsForbidden = false;
  in.pathGuard = true;
  EXPECT_EQ(RuleGate::judge(in).subject, "(경로를 알 수 없는 변경 도구: Write)");
}

TEST(RuleGate, ClipCutsPast300Characters) {
  EXPECT_EQ(RuleGate::clip(QString(300, QLatin1Char('x'))).size(), 300);
  EXPECT_EQ(RuleGate::clip(QString(301, QLatin1Char('x'))), QString(300, QLatin1Char('x')) + QStringLiteral("…"));
  EXPECT_EQ(RuleGate::clip(QStringLiteral(" a\r\nb ")), "a  b");
}

// ---- the rule audit -------------------------------------------------------------------------

RuleAuditEvent event(RuleAuditKind k, int64_t at, const QString& note = {}) {
  RuleAuditEvent e;
  e.kind = k;
  e.at = at;
  e.note = note;
  return e;
}

void writeLines(const QString& path, int from, int count) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  for (int i = 0; i < count; ++i)
    f.write(QByteArray::fromStdString(event(RuleAuditKind::deny, from + i).toJson().dump()) + '\n');
}

TEST(RuleAudit, WritesOnlyTheKeysItHasAndRotatesPastTheLimit) {
  QTemporaryDir dir;
  const QString path = dir.filePath("sub/rule_audit.jsonl");
  RuleAudit audit(path);
  audit.add(event(RuleAuditKind::enforce, 5));
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "{\"k\":\"enforce\",\"at\":5}\n");
  f.close();
  // A file of exactly the limit is kept; the next append after it grew rotates it.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(RuleAudit::kMaxBytes - 1, ' ') + '\n');
  f.close();
  audit.add(event(RuleAuditKind::ask, 6));
  EXPECT_FALSE(QFile::exists(path + ".1"));
  audit.add(event(RuleAuditKind::answer, 7));
  EXPECT_TRUE(QFile::exists(path + ".1"));
  const auto events = audit.recent(10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at, 6);
  EXPECT_EQ(events[1].at, 7);
  EXPECT_EQ(QFileInfo(path).size(), QByteArray("{\"k\":\"answer\",\"at\":7}\n").size());
}

TEST(RuleAudit, RecentReadsAcrossTheOlderFileAndSkipsDamagedLines) {
  QTemporaryDir dir;
  const QString path = dir.filePath("rule_audit.jsonl");
  writeLines(path + ".1", 1000, 500);
  writeLines(path, 2000, 200);
  RuleAudit audit(path);
  const auto events = audit.recent(300);
  ASSERT_EQ(events.size(), 300u);
  EXPECT_EQ(events.front().at, 1400);
  EXPECT_EQ(events[99].at, 1499);
  EXPECT_EQ(events[100].at, 2000);
  EXPECT_EQ(events.back().at, 2199);
  EXPECT_TRUE(audit.recent(0).empty());
  // A cut multi-byte character, broken JSON and a list are passed over; the rest reads.
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(
      "{\"k\":\"deny\",\"at\":1,\"title\":\"\xea\xb7\"}\n{\"k\":\"ask\",\"at\":2}\r\n{broken\n[1]\n\n"
      "{\"k\":\"odd\",\"at\":3}\r{\"k\":\"answer\",\"at\":4.9}\n");
  f.close();
  QFile::remove(path + ".1");
  const auto rest = audit.recent(10);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].kind, RuleAuditKind::ask);
  EXPECT_EQ(rest[1].kind, RuleAuditKind::enforceOff);
  EXPECT_EQ(rest[2].at, 4);
}

TEST(RuleAudit, HeadlinesByKindAndOutcome) {
  RuleAuditEvent e = event(RuleAuditKind::answer, 1);
  e.title = QStringLiteral("T");
  e.detected = QStringLiteral("D");
  const std::pair<RuleAuditKind, const char*> outcomes[] = {{RuleAuditKind::deny, "코드가 막음 — T (D)"},
                                                            {RuleAuditKind::ask, "승인 요청 — T (D)"},
                                                            {RuleAuditKind::answer, "시간 초과로 거부 — D"}};
  for (const auto& [k, want] : outcomes) {
    e.kind = k;
    EXPECT_EQ(e.headline(), QString::fromUtf8(want));
  }
  e.outcome = QStringLiteral("approved");
  EXPECT_EQ(e.headline(), "사용자 승인 — D");
  e.outcome = QStringLiteral("denied");
  EXPECT_EQ(e.headline(), "사용자 거부 — D");
  EXPECT_EQ(event(RuleAuditKind::enforceOff, 1, "n").headline(), "강제 없음(부탁만) — n");
  EXPECT_EQ(event(RuleAuditKind::enforce, 1, "n").headline(), "강제 켜짐 — n");
}

}  // namespace
}  // namespace torvane::app
