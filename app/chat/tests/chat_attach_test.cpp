// Attachments without a network: transfer progress and its texts, cache names, the upload gate
// on an injected clock and free-space source, where files land, the check of an incoming
// message's attachments, replicas, and the account's AI host choice.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/attachments/attach_gate.h"
#include "app/chat/attachments/attachment_transfer.h"
#include "app/chat/attachments/chat_attachments.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat::testing {
namespace {

using torvane::testing::runTask;
using namespace std::chrono_literals;

// ---- transfers ----------------------------------------------------------------------------------

TEST(AttachmentTransfer, TextsOfTimeLeftRateAndSizes) {
  const std::pair<int64_t, const char*> etas[] = {{0, "약 0초"},        {59, "약 59초"},     {60, "약 1분"},
                                                  {90, "약 2분"},       {150, "약 3분"},     {3599, "약 60분"},
                                                  {3600, "약 1.0시간"}, {5400, "약 1.5시간"}};
  for (const auto& [s, text] : etas)
    EXPECT_EQ(formatTransferEta(std::chrono::seconds(s)), QString::fromUtf8(text)) << s;
  const std::pair<double, const char*> rates[] = {
      {0, ""}, {-5, ""}, {1023.4, "1023 B/s"}, {1536, "1.5 KB/s"}, {2.5 * 1024 * 1024, "2.5 MB/s"}};
  for (const auto& [r, text] : rates) EXPECT_EQ(formatTransferRate(r), QString::fromUtf8(text)) << r;
  const std::pair<qint64, const char*> sizes[] = {{0, "0 B"},
                                                  {1023, "1023 B"},
                                                  {1024, "1.0 KB"},
                                                  {102297, "99.9 KB"},
                                                  {102400, "100 KB"},
                                                  {1048575, "1024 KB"},
                                                  {1048576, "1.0 MB"},
                                                  {104857600, "100 MB"},
                                                  {1099511627776, "1.0 TB"},
                                                  {1125899906842624, "1024 TB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(formatGateBytes(n), QString::fromUtf8(text)) << n;
}

TEST(AttachmentTransfer, RateIsSampledEveryHalfSecondAndSmoothed) {
  int64_t now = 1000;
  AttachmentTransfer t(QStringLiteral("x"), QStringLiteral("a.bin"), QStringLiteral("th"), 0, true);
  t.clock = [&] { return now; };
  EXPECT_EQ(t.fraction(), 0.0);
  EXPECT_FALSE(t.remaining());
  t.advance(100);  // the first call only starts the clock
  now += 400;
  t.advance(1000);  // within 500 ms: only the count
  EXPECT_EQ(t.done, 1100);
  EXPECT_EQ(t.rate, 0.0);
  now += 600;
  t.advance(1000);  // 2000 bytes in 1000 ms
  EXPECT_DOUBLE_EQ(t.rate, 2000.0);
  now += 1000;
  t.advance(4000);  // a sample of 4000/s: 0.6 * 2000 + 0.4 * 4000
  EXPECT_DOUBLE_EQ(t.rate, 2800.0);
  t.total = 6100 + 28000;
  ASSERT_TRUE(t.remaining());
  EXPECT_EQ(t.remaining()->count(), 10);
  EXPECT_NEAR(t.fraction(), 6100.0 / 34100.0, 1e-9);
  t.done = t.total + 5;
  EXPECT_EQ(t.remaining()->count(), 0);
  EXPECT_EQ(t.fraction(), 1.0);
}

TEST(AttachmentTransfer, CacheNamesHashTheWholeText) {
  // The published FNV-1a 64-bit vectors.
  const std::pair<const char*, const char*> vectors[] = {{"", "cbf29ce484222325"},
                                                         {"a", "af63dc4c8601ec8c"},
                                                         {"foobar", "85944171f73967e8"}};
  for (const auto& [in, hex] : vectors) EXPECT_EQ(attachment_transfer::fnv1a64Hex(in), QString::fromLatin1(hex)) << in;
  const AttachmentKey a = AttachmentKey::of(QStringLiteral("/srv/a/report.pdf"));
  const AttachmentKey b = AttachmentKey::of(QStringLiteral("/srv/b/report.pdf"));
  EXPECT_EQ(a.name, QStringLiteral("report.pdf"));
  EXPECT_NE(attachmentCacheName(a.key, a.name), attachmentCacheName(b.key, b.name));
  EXPECT_EQ(attachmentCacheName(a.key, a.name), attachmentCacheName(a.key, a.name));
  EXPECT_TRUE(attachmentCacheName(a.key, a.name).endsWith(QStringLiteral("-report.pdf")));
  const AttachmentKey ref = AttachmentKey::of(QStringLiteral("vezivodu://7001/docs/x/plan%20a.txt"));
  EXPECT_EQ(ref.name, QStringLiteral("plan a.txt"));
  EXPECT_EQ(ref.key, QStringLiteral("vezivodu://7001/docs/x/plan%20a.txt"));
}

// ---- the gate -----------------------------------------------------------------------------------

struct GateRig {
  int64_t nowMs = 1'700'000'000'000;
  std::optional<qint64> free = qint64(1) << 40;
  AttachGate gate{AttachGate::Env{[this] { return nowMs; }, [this](const QString&) { return free; },
                                  [](int n) { return QByteArray(n, '\x5a'); }, [](const QString&) {}}};
  std::optional<QString> askAndAnswer(AttachApprovalRequest r, bool yes) {
    QObject ctx;
    QObject::connect(&gate, &AttachGate::pendingChanged, &ctx, [this, yes] {
      if (!gate.pendingRequests().empty()) gate.decideAll(yes);
    });
    return runTask(gate.ask(std::move(r)));
  }
};

TEST(AttachGate, ReasonsOnTheBoundaries) {
  GateRig rig;
  using R = AttachGateReason;
  struct Case {
    qint64 landed;  // this hour, before the upload
    qint64 size;
    std::optional<qint64> free;
    std::vector<R> reasons;
  };
  const qint64 MiB = 1024 * 1024;
  const Case cases[] = {
      {0, 100 * MiB, qint64(1) << 40, {}},         {0, 100 * MiB + 1, qint64(1) << 40, {R::size}},
      {400 * MiB, 100 * MiB, qint64(1) << 40, {}}, {400 * MiB, 100 * MiB + 1, qint64(1) << 40, {R::size, R::quota}},
      {500 * MiB, -1, qint64(1) << 40, {}},  // an unknown size counts as 0
      {500 * MiB, 1, qint64(1) << 40, {R::quota}}, {0, 1, kGateDiskReserve, {}},
      {0, 1, kGateDiskReserve - 1, {R::disk}},     {0, 1, std::nullopt, {}},  // a failed probe counts as enough
  };
  int64_t vid = 100;
  for (const Case& c : cases) {
    ++vid;
    rig.free = c.free;
    if (c.landed) rig.gate.noteLanded(vid, c.landed);
    EXPECT_EQ(rig.gate.evaluate(c.size, QStringLiteral("/x"), vid), c.reasons) << vid;
  }
  // An hour later the landed bytes no longer count.
  rig.free = qint64(1) << 40;
  rig.gate.noteLanded(7, 600 * MiB);
  EXPECT_EQ(rig.gate.evaluate(1, QStringLiteral("/x"), 7), std::vector<R>{R::quota});
  rig.nowMs += 3601 * 1000;
  EXPECT_EQ(rig.gate.recentBytes(7), 0);
  EXPECT_TRUE(rig.gate.evaluate(1, QStringLiteral("/x"), 7).empty());
}

TEST(AttachGate, AYesToTheQuotaAllowsOneGigabyteMoreAndTokensAreUsedOnce) {
  GateRig rig;
  const qint64 MiB = 1024 * 1024;
  rig.gate.noteLanded(9, 500 * MiB);
  AttachApprovalRequest r;
  r.id = QStringLiteral("1-9");
  r.vid = 9;
  r.name = QStringLiteral("big.iso");
  r.size = 1000;
  r.reasons = rig.gate.evaluate(1000, QStringLiteral("/x"), 9);
  ASSERT_EQ(r.reasons, std::vector<AttachGateReason>{AttachGateReason::quota});
  const auto token = rig.askAndAnswer(r, true);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32);
  EXPECT_TRUE(rig.gate.pendingRequests().empty());
  EXPECT_TRUE(rig.gate.evaluate(kGateQuotaAllowance, QStringLiteral("/x"), 9).size() == 1);  // size only
  EXPECT_EQ(rig.gate.evaluate(kGateQuotaAllowance, QStringLiteral("/x"), 9).front(), AttachGateReason::size);
  EXPECT_EQ(rig.gate.evaluate(kGateQuotaAllowance + 1, QStringLiteral("/x"), 9).back(), AttachGateReason::quota);
  // Approved for 1000 bytes: 2024 passes, and the token is gone whatever the answer.
  EXPECT_TRUE(rig.gate.consumeToken(token, 2024));
  EXPECT_FALSE(rig.gate.consumeToken(token, 2024));
  const auto second = rig.askAndAnswer(r, true);
  EXPECT_FALSE(rig.gate.consumeToken(second, 2025));
  EXPECT_FALSE(rig.gate.consumeToken(second, 10));
  EXPECT_TRUE(rig.gate.consumeToken(rig.askAndAnswer(r, true), 0));
  EXPECT_FALSE(rig.gate.consumeToken(std::nullopt, 10));
  EXPECT_FALSE(rig.gate.consumeToken(QStringLiteral("made-up"), 10));
  // A no gives no token.
  EXPECT_FALSE(rig.askAndAnswer(r, false));
}

TEST(AttachGate, DecideAnswersOneRequestAndIgnoresUnknownIds) {
  GateRig rig;
  AttachApprovalRequest a, b;
  a.id = QStringLiteral("1-5");
  b.id = QStringLiteral("2-5");
  std::optional<std::optional<QString>> ra, rb;
  auto wait = [](AttachGate& g, AttachApprovalRequest r,
                 std::optional<std::optional<QString>>& out) -> QCoro::Task<void> {
    out = co_await g.ask(std::move(r));
  };
  auto ta = wait(rig.gate, a, ra);
  auto tb = wait(rig.gate, b, rb);
  ASSERT_EQ(rig.gate.pendingRequests().size(), 2u);
  EXPECT_EQ(rig.gate.property("pending").toList().size(), 2);
  rig.gate.decide(QStringLiteral("nope"), true);
  rig.gate.decide(QStringLiteral("2-5"), false);
  EXPECT_TRUE(torvane::testing::waitWithEvents([&] { return rb.has_value(); }, 5s));
  EXPECT_FALSE(*rb);
  EXPECT_FALSE(ra);
  rig.gate.decide(QStringLiteral("1-5"), true);
  EXPECT_TRUE(torvane::testing::waitWithEvents([&] { return ra.has_value(); }, 5s));
  EXPECT_TRUE(*ra);
  EXPECT_TRUE(rig.gate.pendingRequests().empty());
}

// ---- landing ------------------------------------------------------------------------------------

TEST(AttachmentLanding, StampedNamesCountUpAndNeverTakeAnExistingName) {
  QTemporaryDir dir;
  const QDate day(2025, 3, 14);
  const QString d = dir.path();
  EXPECT_EQ(roomAttachmentPath(d, QStringLiteral("report.pdf"), day), d + QStringLiteral("/250314_report.pdf"));
  writeText(d + QStringLiteral("/250314_report.pdf"), "x");
  EXPECT_EQ(roomAttachmentPath(d, QStringLiteral("C:\\Users\\kim\\report.pdf"), day),
            d + QStringLiteral("/250314_report (2).pdf"));
  for (int n = 2; n <= 999; ++n) writeText(d + QStringLiteral("/250314_report (%1).pdf").arg(n), "x");
  const QString next = roomAttachmentPath(d, QStringLiteral("report.pdf"), day);
  EXPECT_FALSE(QFileInfo::exists(next));
  EXPECT_EQ(next, d + QStringLiteral("/250314_report (1000).pdf"));
  // A folder and a dangling link hold names too.
  QDir().mkpath(d + QStringLiteral("/250314_notes"));
  QFile::link(d + QStringLiteral("/gone"), d + QStringLiteral("/250314_notes (2)"));
  EXPECT_EQ(roomAttachmentPath(d, QStringLiteral("notes"), day), d + QStringLiteral("/250314_notes (3)"));
  const std::pair<const char*, const char*> names[] = {{"a/b/x.txt", "x.txt"},        {"..", "attachment"},
                                                       {".", "attachment"},           {"  ", "attachment"},
                                                       {"dir\\..", "attachment"},     {".hidden", ".hidden"},
                                                       {"../../etc/passwd", "passwd"}};
  for (const auto& [in, out] : names) EXPECT_EQ(uploadFileName(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(AttachmentLanding, UploadsLandInTheLastOwnShareOrTheDocumentsFolder) {
  ChatFixture fx;
  const QString share = fx.path(QStringLiteral("share"));
  QDir().mkpath(share);
  std::vector<ShareFolder> shares;
  FakeChatEnv e = fx.env();
  e.service->shareFolders = [&] { return shares; };
  e.files->profileDir = [&] { return fx.path(QStringLiteral("home")); };
  ChatService svc(e);
  runTask(svc.bindAccount(1));
  ChatAttachments& att = svc.attachments();
  // No share: Documents/VezIvodu under the profile folder, made and registered.
  const QString docs = fx.path(QStringLiteral("home/Documents/VezIvodu"));
  EXPECT_EQ(runTask(att.incomingAttachmentTarget(QStringLiteral("../x.txt"), std::nullopt)),
            docs + QStringLiteral("/x.txt"));
  EXPECT_TRUE(QFileInfo(docs).isDir());
  EXPECT_TRUE(fx.registered.contains(docs));
  ShareFolder own, received;
  own.path = share;
  received.path = share + QStringLiteral("-in");
  received.received = true;
  shares = {own, received};
  writeText(share + QStringLiteral("/x.txt"), "1");
  writeText(share + QStringLiteral("/x (2).txt"), "2");
  EXPECT_EQ(runTask(att.incomingAttachmentTarget(QStringLiteral("x.txt"), std::nullopt)),
            share + QStringLiteral("/x (3).txt"));
  EXPECT_EQ(runTask(att.incomingAttachmentTarget(QStringLiteral(".."), QStringLiteral("no-such-room"))),
            share + QStringLiteral("/attachment"));
}

TEST(AttachmentLanding, OwnRoomFoldersAreTrustedButNotAClientsOrAGuestRoomsFolders) {
  ChatFixture fx;
  FakeChatEnv e = fx.env();
  e.files->cacheDir = [&] { return fx.path(QStringLiteral("cache")); };
  ChatService svc(e);
  runTask(svc.bindAccount(1));
  auto room = [&](const QString& name, std::optional<int64_t> guestHost) {
    auto t = std::make_unique<ChatThread>(newId(), name, nowSecs(), std::vector<ChatMessage>{});
    t->isRoom = true;
    t->folder = fx.path(QStringLiteral("rooms/") + name);
    t->guestHostVid = guestHost;
    return *svc.store().addThread(std::move(t)).folder;
  };
  const QString own = room(QStringLiteral("Own"), std::nullopt);
  const QString guest = room(QStringLiteral("Guest"), 9001);
  const QStringList roots = svc.attachments().trustedLocalRoots();
  EXPECT_TRUE(roots.contains(own));
  EXPECT_FALSE(roots.contains(guest));
  EXPECT_TRUE(roots.contains(*svc.store().dir()));
  EXPECT_TRUE(roots.contains(fx.path(QStringLiteral("cache/qo_att_cache"))));
  // A client's rooms name folders of its host.
  svc.store().changeSettings([](ChatSettings& c) { c.remoteHostVid = 7002; });
  EXPECT_FALSE(svc.attachments().trustedLocalRoots().contains(own));
}

TEST(AttachmentLanding, IncomingAttachmentsKeepOnlyWhatTheSenderMayName) {
  ChatFixture fx;
  ChatService& svc = *fx.svc;
  runTask(svc.bindAccount(1));
  const QString room = runTask(svc.host().createThreadReturningId({}, 0, {}, std::nullopt, true,
                                                                  QStringLiteral("Team")));
  const QString folder = fx.path(QStringLiteral("rooms/Team"));
  ASSERT_TRUE(testEdit(
      svc.store(), room, [&](ChatThread& t) { t.folder = folder; }, kInMemory));
  const ChatThread* t = svc.store().find(room);
  const QString shareDir = folder + QStringLiteral("/Team-share/첨부");
  QDir().mkpath(shareDir);
  const QString inside = shareDir + QStringLiteral("/a.txt");
  const QString secret = fx.path(QStringLiteral("secret.json"));
  const QString link = shareDir + QStringLiteral("/link.json");
  const QString landed = fx.path(QStringLiteral("landed/up.bin"));
  for (const QString& p : {inside, secret, landed}) writeText(p, "x");
  QFile::link(secret, link);
  svc.attachments().noteUploadLanded(landed);
  const QString ref = QStringLiteral("vezivodu://9001/docs/a.txt");
  const QString missing = fx.path(QStringLiteral("gone/b.txt"));
  struct Case {
    bool own;
    QStringList kept;
  };
  const QStringList all = {
      inside, secret, link, landed, ref, missing, folder + QStringLiteral("/Team-share/../Team-share/첨부/a.txt")};
  const Case cases[] = {
      {true, {inside, secret, link, landed, ref, all.last()}},
      {false, {inside, landed, ref, all.last()}},
  };
  for (const Case& c : cases) {
    const size_t before = t->messages.size();
    EXPECT_EQ(svc.attachments()._vetIncomingAttachments(t->id, all, c.own), c.kept) << c.own;
    ASSERT_EQ(t->messages.size(), before + 1);
    EXPECT_TRUE(t->messages.back().text.contains(QStringLiteral("b.txt"))) << t->messages.back().text.toStdString();
    EXPECT_EQ(t->messages.back().role, ChatRole::system);
  }
  const size_t before = t->messages.size();
  EXPECT_EQ(svc.attachments()._vetIncomingAttachments(t->id, {inside}, false), QStringList{inside});
  EXPECT_EQ(t->messages.size(), before);
}

// ---- replicas -----------------------------------------------------------------------------------

json snapshotOf(const QString& id, int64_t seq, int messages) {
  json m = json::array();
  for (int i = 0; i < messages; ++i) m.push_back({{"role", "user"}, {"text", "m" + std::to_string(i)}, {"ts", 1 + i}});
  return json{{"id", id.toStdString()}, {"title", "T"},
              {"updatedAt", 5},         {"seq", seq},
              {"messages", m},          {"approvals", json::array({json{{"id", "a"}}})}};
}

TEST(Replicas, NeverGoBackToAnOlderOrShorterCopy) {
  ChatFixture fx;
  ChatService& svc = *fx.svc;
  runTask(svc.bindAccount(1));
  ChatReplicas& r = svc.replicas();
  const QString id = QStringLiteral("1700000000000_ab12");
  const QString file = fx.storeDir(1) + QStringLiteral("/replicas/") + id + QStringLiteral(".json");
  struct Case {
    int64_t seq;
    int messages;
    int64_t seqAfter;
    int messagesAfter;
    bool refusedLine;
  };
  const Case cases[] = {
      {3, 4, 3, 4, false},  // first copy
      {3, 6, 3, 4, false},  // same seq: not written again
      {2, 9, 3, 4, false},  // older
      {5, 2, 3, 4, true},   // newer but shorter: refused with its line
      {6, 5, 6, 5, false},
  };
  for (const Case& c : cases) {
    fx.logs.clear();
    runTask(r._saveReplica(snapshotOf(id, c.seq, c.messages)));
    const json disk = json::parse(readText(file).toStdString());
    EXPECT_EQ(disk["seq"], c.seqAfter) << c.seq;
    EXPECT_EQ(disk["messages"].size(), static_cast<size_t>(c.messagesAfter)) << c.seq;
    EXPECT_FALSE(disk.contains("approvals"));
    EXPECT_EQ(fx.logs.filter(QStringLiteral("사본 거부")).size(), c.refusedLine ? 1 : 0) << c.seq;
  }
  // An id that is no thread id of this system names no file.
  runTask(r._saveReplica(snapshotOf(QStringLiteral("../../x"), 9, 9)));
  EXPECT_FALSE(QFileInfo::exists(fx.storeDir(1) + QStringLiteral("/x.json")));
  EXPECT_EQ(QDir(fx.storeDir(1) + QStringLiteral("/replicas")).entryList(QDir::Files).size(), 1);
  // The index comes back from the files at the next load, leftovers of a write removed.
  writeText(fx.storeDir(1) + QStringLiteral("/replicas/x.json.1.2.tmp"), "{");
  r._loadReplicaIndex();
  ASSERT_EQ(r.replicaIndex().count(id), 1u);
  EXPECT_EQ(r.replicaIndex().at(id).seq, 6);
  EXPECT_EQ(QDir(fx.storeDir(1) + QStringLiteral("/replicas")).entryList(QDir::Files).size(), 1);
  // The replica fills an empty thread, and leaves one with messages alone.
  EXPECT_TRUE(r._seedFromReplica(id));
  ASSERT_TRUE(svc.store().find(id));
  EXPECT_EQ(svc.store().find(id)->messages.size(), 5u);
  EXPECT_FALSE(r._seedFromReplica(id));
}

TEST(Replicas, RestoreKeepsAHigherSeqAndSetsAShorterHostCopyAside) {
  ChatFixture fx;
  ChatService& svc = *fx.svc;
  runTask(svc.bindAccount(1));
  ChatReplicas& r = svc.replicas();
  const QString id = QStringLiteral("1700000000000_cd34");
  EXPECT_EQ(runTask(r.restoreThread(snapshotOf(id, 4, 3), QStringLiteral("laptop"))), QStringLiteral("restored"));
  const ChatThread* t = svc.store().find(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->messages.back().text, QStringLiteral("📦 사본에서 복구 (laptop) — 메시지 3개, seq 4"));
  const int64_t seqNow = t->seq;
  EXPECT_EQ(runTask(r.restoreThread(snapshotOf(id, seqNow, 9), {})), QStringLiteral("kept"));
  EXPECT_EQ(runTask(r.restoreThread(snapshotOf(id, seqNow - 1, 9), {})), QStringLiteral("kept"));
  EXPECT_EQ(svc.store().find(id)->messages.size(), 4u);
  svc.store().flushWrites();
  EXPECT_EQ(runTask(r.restoreThread(snapshotOf(id, seqNow + 10, 7), {})), QStringLiteral("replaced"));
  EXPECT_TRUE(svc.store().find(id)->messages.back().text.endsWith(
      QStringLiteral(" · 호스트의 더 짧은 기록(seq %1)은 .bak으로 보관").arg(seqNow)));
  EXPECT_EQ(QDir(fx.storeDir(1) + QStringLiteral("/chat_threads")).entryList({QStringLiteral("*.bak-*")}).size(), 1);
  // /import takes a thread once.
  const QString other = QStringLiteral("1700000000001_ef56");
  EXPECT_TRUE(runTask(r.importThread(snapshotOf(other, 1, 2))));
  EXPECT_FALSE(runTask(r.importThread(snapshotOf(other, 8, 8))));
  EXPECT_EQ(svc.store().find(other)->messages.size(), 2u);
  EXPECT_THROW(runTask(r.importThread(snapshotOf(QStringLiteral("../evil"), 1, 1))), std::exception);
}

TEST(Replicas, LocalCopiesOfHostedThreadsAreSetAsideAndOldRoomsGetTheirHost) {
  ChatFixture fx;
  const QString hosted = QStringLiteral("1700000000000_aa11");
  const QString room = QStringLiteral("1700000000002_bb22");
  writeText(fx.storeDir(1) + QStringLiteral("/chat_threads/") + hosted + QStringLiteral(".json"),
            QByteArray::fromStdString(snapshotOf(hosted, 1, 1).dump()));
  writeText(fx.storeDir(1) + QStringLiteral("/replicas/") + hosted + QStringLiteral(".json"),
            QByteArray::fromStdString(snapshotOf(hosted, 2, 2).dump()));
  json r = snapshotOf(room, 1, 1);
  r["room"] = true;
  writeText(fx.storeDir(1) + QStringLiteral("/chat_threads/") + room + QStringLiteral(".json"),
            QByteArray::fromStdString(r.dump()));
  // A client: the local file of a thread its host holds is moved aside, not deleted.
  writeText(fx.storeDir(1) + QStringLiteral("/chat_config.json"), R"({"remoteHost":"127.0.0.1"})");
  ChatService& svc = fx.restart();
  runTask(svc.bindAccount(1));
  EXPECT_EQ(svc.replicas().forkedRooms(), std::set<QString>{hosted});
  EXPECT_EQ(
      QDir(fx.storeDir(1) + QStringLiteral("/chat_threads")).entryList({hosted + QStringLiteral(".json.fork-*")}).size(),
      1);
  // A device of its own: the old room gets this device as its host. The client's own writes of
  // its settings are on disk first, so none lands after the file the test puts there.
  svc.store().flushWrites();
  writeText(fx.storeDir(1) + QStringLiteral("/chat_config.json"), "{}");
  ChatService& own = fx.restart();
  runTask(own.bindAccount(1));
  const ChatThread* t = own.store().find(room);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->hostVid, fx.vid);
  EXPECT_EQ(t->hostName, QStringLiteral("desk"));
}

}  // namespace
}  // namespace torvane::app::chat::testing
