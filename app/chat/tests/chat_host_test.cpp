// Host server and client pieces that need no network: the bind list, caller ids, authorities,
// thread meta and the list answer, a posted message reaching the disk, a held request's peer,
// and the outbox entry form.
#include <gtest/gtest.h>

#include <QCoroSignal>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/host/chat_host.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/store/chat_files.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat::testing {
namespace {

using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

constexpr int64_t kHostVid = 7001;

TEST(ChatHostAddresses, BindListAndCallerIds) {
  ChatFixture fx;
  // The vid is set before restart(), and the service that restart() returns is the one checked
  // below.
  fx.vid = kHostVid;
  ChatService& s = fx.restart();
  // With no remote host set, the order is the IPv4 address passed in, then the address derived
  // from the vid, then loopback.
  EXPECT_EQ(s.host().bindAddrs(QStringLiteral("100.64.1.2")),
            (QStringList{"100.64.1.2", ulaForVid(kHostVid), "127.0.0.1"}));
  // Once remoteHostVid names another host, the IPv4 address passed in drops out of the list, while
  // the vid's own address and loopback stay.
  s.store().changeSettings([](ChatSettings& set) { set.remoteHostVid = 5; });
  EXPECT_EQ(s.host().bindAddrs(QStringLiteral("100.64.1.2")), (QStringList{ulaForVid(kHostVid), "127.0.0.1"}));
  ChatFixture none;
  FakeChatEnv e = none.env();
  // An account with no virtual id and no IPv4 address gets an empty list, so not even loopback is
  // bound.
  e.account->virtualId = [] { return std::optional<int64_t>(); };
  ChatService bare(e);
  EXPECT_TRUE(bare.host().bindAddrs(QString()).isEmpty());

  // The vid comes from the low groups of the address: 1, 0 and 1b5a join to 0x1_0000_1b5a, so ids
  // wider than 32 bits survive.
  EXPECT_EQ(vidFromOverlayAddress(QHostAddress("fd2f:9c0a:71e4:0:0:1:0:1b5a")), 0x100001b5aULL);
  // A fourth group of 1 puts the address outside the range that carries vids, so it yields none,
  // although it ends in the same 1b5a.
  EXPECT_EQ(vidFromOverlayAddress(QHostAddress("fd2f:9c0a:71e4:1::1b5a")), std::nullopt);
  EXPECT_EQ(vidFromOverlayAddress(QHostAddress("100.64.0.1")), std::nullopt);
  EXPECT_EQ(ChatHostClient::authority("192.168.1.5:9900"), "192.168.1.5:9900");
  // A bare IPv6 address is put in brackets, as its own colons would otherwise run into the port.
  // Port 9820 is added where the caller gave none, and a port already present, as in the line
  // above, is kept.
  EXPECT_EQ(ChatHostClient::authority("fd2f:9c0a:71e4:0:0:0:0:1"), "[fd2f:9c0a:71e4:0:0:0:0:1]:9820");
  EXPECT_EQ(ChatHostClient::authority("host"), "host:9820");
}

TEST(ChatHostMeta, PreviewCountsAndRoomKeys) {
  ChatFixture fx;
  ChatService& s = *fx.svc;
  ChatThread t(QStringLiteral("1700000000000_abcd"), QStringLiteral("T"), 5, {});
  // Puts the given messages into the shared thread and returns its lastPreview. A missing key
  // comes back as nullopt, which keeps "no preview" apart from an empty one.
  auto preview = [&](std::vector<ChatMessage> msgs) -> std::optional<std::string> {
    t.messages = std::move(msgs);
    const auto j = s.host().threadMetaOf(t);
    if (!j.contains("lastPreview")) return std::nullopt;
    return j["lastPreview"].get<std::string>();
  };
  // Leading blank lines are skipped, the first line with text is trimmed, and what follows it is
  // dropped.
  EXPECT_EQ(preview({{ChatRole::user, "\n\n  hello\nworld", 1}}), "hello");
  // A long line is cut at 240 characters, here from 300.
  EXPECT_EQ(preview({{ChatRole::user, QString(300, QLatin1Char('x')), 1}}), std::string(240, 'x'));
  // A message of nothing but spaces gives no preview, so the one before it is used.
  EXPECT_EQ(preview({{ChatRole::user, "before", 1}, {ChatRole::assistant, "   ", 2}}), "before");
  // System messages do not feed the preview; with nothing else in the thread the key is left out.
  EXPECT_EQ(preview({{ChatRole::system, "notice", 1}}), std::nullopt);
  // Three messages but msgs is 2, because the system one is not counted.
  t.messages = {{ChatRole::system, "n", 1}, {ChatRole::user, "u", 2}, {ChatRole::assistant, "a", 3}};
  auto j = s.host().threadMetaOf(t);
  EXPECT_EQ(j["msgs"], 2);
  EXPECT_EQ(j["lastRole"], "assistant");
  EXPECT_FALSE(j.contains("room"));
  // The same thread turned into a room: members appear as a count only, while bots appear as their
  // vids, in order.
  t.isRoom = true;
  t.members = {"a@x", "b@x"};
  t.bots = {RoomBot{11, {}, {}, "mine"}, RoomBot{12, {}, {}, "mine"}};
  j = s.host().threadMetaOf(t);
  EXPECT_EQ(j["membersN"], 2);
  EXPECT_EQ(j["botVids"], ordered_json::array({11, 12}));
}

// The /threads answer is made once and shared, and follows every change it shows, announced
// to listeners or not (another member's read mark).
TEST(ChatHostMeta, TheListAnswerFollowsEveryChange) {
  ChatFixture fx;
  ChatService& s = *fx.svc;
  runTask(s.bindAccount(7));
  const QString chat = runTask(s.host().createThreadReturningId({}, 0, {}, std::nullopt, false, QStringLiteral("c")));
  const QString room = QStringLiteral("1718000000000_0a3f");
  auto r = std::make_unique<ChatThread>(room, QStringLiteral("room"), 1718000000, std::vector<ChatMessage>{});
  r->isRoom = true;
  r->members = QStringList{fx.email, QStringLiteral("lee@example.com")};
  r->messages.emplace_back(ChatRole::user, QStringLiteral("one"), 1);
  r->messages.emplace_back(ChatRole::user, QStringLiteral("two"), 2);
  s.store().addThread(std::move(r), kInMemory);
  // The two kinds of caller used below: a named member, and nullopt for a call without an email.
  const std::optional<QString> lee = QStringLiteral("lee@example.com");

  // The two results are compared without being dereferenced, unlike the reads below, so this
  // checks the sharing and not just equal content.
  EXPECT_EQ(s.host().threadsMetaBytes(lee), s.host().threadsMetaBytes(lee));
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The cases run in this order on one service and their changes add up. Forgetting the chat has
  // to stay last, because the rename and the posted message both need it.
  const std::vector<Case> cases = {
      {"renamed in memory",
       [&] {
         // Edited in memory only, so the answer has to follow the store's state and not a file
         // write.
         testEdit(
             s.store(), chat, [](ChatThread& t) { t.title = QStringLiteral("renamed"); }, kInMemory);
       }},
      {"another member read the room", [&] { s.host().setRead(room, 1, lee, false); }},
      {"a message posted",
       [&] {
         // The wire text carries ai=false, so this is a message that does not ask for the AI.
         runTask(s.host().storeIncomingMessage(chat, encodeWire(QStringLiteral("hi"), {}, false), {},
                                               QStringLiteral("c1"), 0, std::nullopt, true));
       }},
      {"the engine changed", [&] { s.store().changeSettings([](ChatSettings& set) { set.aiEngine = "codex"; }); }},
      {"a thread added",
       [&] {
         s.store().addThread(std::make_unique<ChatThread>(QStringLiteral("1718000000001_0b00"), QStringLiteral("new"),
                                                          1718000001, std::vector<ChatMessage>{}),
                             kInMemory);
       }},
      {"a thread forgotten", [&] { s.store().forgetThreads([&](const ChatThread& t) { return t.id == chat; }); }},
  };
  for (const Case& c : cases) {
    // Both callers' answers are fetched before the change. Without that there would be no earlier
    // answer that could wrongly be handed out again afterwards.
    const QByteArray before = *s.host().threadsMetaBytes(lee);
    (void)*s.host().threadsMetaBytes(std::nullopt);
    c.change();
    // The shared bytes must equal JSON built afresh, for the member and for the caller without an
    // email alike.
    for (const auto& email : {lee, std::optional<QString>()}) {
      EXPECT_EQ(*s.host().threadsMetaBytes(email), QByteArray::fromStdString(s.host().threadsMetaJson(email).dump()))
          << c.name;
    }
    // Guards the comparison above: if a change did not show in the answer at all, an old answer
    // would pass it unnoticed.
    EXPECT_NE(*s.host().threadsMetaBytes(lee), before) << c.name;
  }
}

// A posted message is taken once its thread file is on disk; the file is written off the loop,
// which runs meanwhile, and then holds what the store holds, byte for byte.
TEST(ChatHostMessage, TakenOnceOnDiskWhileTheLoopRuns) {
  ChatFixture fx;
  ChatService& s = *fx.svc;
  runTask(s.bindAccount(7));
  const QString id = runTask(s.host().createThreadReturningId({}, 0, {}, std::nullopt, false, QStringLiteral("t")));
  // The final path of the thread file, which the rename hook below uses to pick out the one write
  // it stalls.
  const QString file = fx.storeDir(7) + "/chat_threads/" + id + ".json";
  // Atomic because the hook runs on the writing thread while the test's thread reads held and sets
  // release.
  std::atomic<bool> release{false};
  std::atomic<int> held{0};
  // Stands in for the rename that puts a written file in its place. Only the rename onto this
  // thread's file is stalled, until release is set; others go straight through. An empty result
  // means success, a string is the error.
  setRenameForTest([&](const QString& from, const QString& to) -> std::optional<QString> {
    if (to == file) {
      ++held;
      while (!release) std::this_thread::sleep_for(1ms);
    }
    // The real rename is still done, so the file does arrive once the stall ends.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
      return QStringLiteral("rename");
    return std::nullopt;
  });
  // The task is kept rather than run to its end here, since the checks below need the post to be
  // pending.
  QCoro::Task<bool> post = s.host().storeIncomingMessage(id, encodeWire(QStringLiteral("hello"), {}, false), {},
                                                         QStringLiteral("c1"), 0, std::nullopt, true);
  // Waits until the writer is inside the hook. Checked any earlier, "not ready" could merely mean
  // that the write had not begun.
  ASSERT_TRUE(waitWithEvents([&] { return held > 0; }, 60s));
  bool ran = false;
  // A zero timer fires only when the event loop turns, so this shows that the loop is not blocked
  // by the stalled write.
  QTimer::singleShot(0, [&] { ran = true; });
  EXPECT_TRUE(waitWithEvents([&] { return ran; }, 60s));
  // With the rename stalled, the post must not be reported as taken, and the file at its final
  // path must still lack the new text.
  EXPECT_FALSE(post.isReady());
  EXPECT_FALSE(readText(file).contains("hello"));
  // Must come before the post is awaited: the hook spins until release is true, so the wait would
  // otherwise never end.
  release = true;
  EXPECT_TRUE(runTask(std::move(post)));
  // Takes the hook out again, as it refers to locals of this test that are gone once the test
  // returns.
  setRenameForTest({});
  const ChatThread* t = s.store().find(id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->messages.back().text, QStringLiteral("hello"));
  EXPECT_EQ(readText(file), t->fileBytes().value_or(QByteArray()));
}

// While its route holds a request the connection is not polled, yet a peer that leaves is seen
// and one that sends more after its request is cut off.
TEST(ChatHostConnection, AHeldRequestStillSeesItsPeerLeaveOrSendMore) {
  // There is no chat fixture here to rely on, and sockets and timers need a Qt application for
  // their events.
  torvane::testing::ensureQtApp();
  struct Case {
    const char* name;
    QByteArray more;  // none: the peer closes
  };
  for (const Case& c : {Case{"leaves", {}}, Case{"sends more", "GET /again HTTP/1.1\r\n\r\n"}}) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    auto release = std::make_shared<WatchSignal>(&server);
    std::shared_ptr<HostConnection> conn;
    bool held = false, gone = false, answered = false;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
      QTcpSocket* s = server.nextPendingConnection();
      // A pending socket is a child of its server. The parent is cleared before the socket is
      // handed to the connection, so that the server does not delete it as well.
      s->setParent(nullptr);
      // The route handler: it notes that it holds the request, then waits for release to fire
      // before it replies. Its limit of 120 s is twice what any single wait below may take.
      conn = HostConnection::serve(s, [&, release](HostRequest req) -> QCoro::Task<HostReply> {
        // The request's stream reports the end of the connection while the handler is still
        // suspended; this is the signal under test.
        QObject::connect(req.stream.get(), &HostStream::finished, [&](const std::optional<QString>&) { gone = true; });
        held = true;
        co_await qCoro(release.get(), &WatchSignal::fired, std::chrono::milliseconds(120000));
        answered = true;
        co_return HostReply::text(200, QStringLiteral("late"));
      });
    });
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(waitWithEvents([&] { return client.state() == QAbstractSocket::ConnectedState; }, 60s)) << c.name;
    client.write("GET /watch HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(waitWithEvents([&] { return held; }, 60s)) << c.name;
    // Either the client closes by itself, or it sends a second request behind the held one and
    // must find its connection closed by the server.
    if (c.more.isEmpty()) {
      client.close();
    } else {
      client.write(c.more);
      EXPECT_TRUE(waitWithEvents([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 60s)) << c.name;
    }
    // Checked before release fires, so the end of the peer is noticed during the hold and not when
    // the reply is written.
    EXPECT_TRUE(waitWithEvents([&] { return gone; }, 60s)) << c.name;
    // The handler is resumed after its peer has gone and must still run to its end.
    emit release->fired();
    EXPECT_TRUE(waitWithEvents([&] { return answered; }, 60s)) << c.name;
  }
}

// A watch held when its host goes is not resumed into the host that went once its hold runs out.
TEST(ChatHostConnection, AHoldThatEndsAfterItsHostWentResumesNothing) {
  ChatFixture fx;
  runTask(fx.svc->bindAccount(7));
  const QString id = runTask(fx.svc->host().createThreadReturningId({}, 0, {}, std::nullopt, false,
                                                                    QStringLiteral("t")));
  // Shortened before the watch starts, so that the hold runs out within the test.
  fx.svc->env().settings.watchHoldMs = 50;
  bool resumed = false;
  auto watch = [&](ChatHost& host, int64_t since) -> QCoro::Task<void> {
    co_await host.watchThread(id, since);
    resumed = true;
  }(fx.svc->host(), fx.svc->store().find(id)->seq);
  // The watch starts at the thread's current seq, so there is nothing to answer yet and it is
  // held. Waiting for the count makes sure the host goes away during a hold.
  ASSERT_TRUE(waitWithEvents([&] { return fx.svc->host().watcherCount(id) == 1; }, 60s));
  // Destroys the service, and its host with it, while the watch is still pending.
  fx.svc.reset();
  // Past the hold: a timer due after it fires after it, and what the hold posted runs before
  // what this one posts.
  bool past = false;
  // 200 ms lies well past the 50 ms hold.
  QTimer::singleShot(200ms, [&] { QTimer::singleShot(0, [&] { past = true; }); });
  ASSERT_TRUE(waitWithEvents([&] { return past; }, 60s)) << "the event loop did not get past the hold in 60 s";
  EXPECT_FALSE(resumed);
}

// While a hold lives the listeners take no new connection; the waiting ones are served once it
// is let go, or once it has been kept past its bound.
TEST(ChatHostServer, AcceptingWaitsForAHoldNoLongerThanItsBound) {
  ChatFixture fx;
  quint16 port = 0;
  {
    // Listening without a port lets the system pick a free one. The probe closes at the end of the
    // block, which frees the port for the real server.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    port = probe.serverPort();
  }
  auto server = ChatHostServer::start({QStringLiteral("127.0.0.1")}, fx.svc->host(), port);
  ASSERT_EQ(server->bound().size(), 1) << "port " << port;
  // A call without the chat key: any answer at all shows the connection was taken.
  auto ask = [&] {
    HttpCall c;
    c.host = QStringLiteral("127.0.0.1");
    c.port = port;
    c.target = QStringLiteral("/threads");
    // Long enough for a call to sit out a hold that is kept until it lapses.
    c.replyTimeoutMs = 60000;
    return httpCall(std::move(c));
  };
  struct Case {
    const char* name;
    bool keep;  // the hold outlives the calls (they are answered once the hold lapses)
    int calls;  // made together; more than a pass of the loop sets up
  };
  // The order matters: "let go again" follows a hold that lapsed, so it shows that a later hold
  // still works normally.
  for (const Case& c : {Case{"let go", false, 1}, Case{"kept past its bound", true, 1}, Case{"let go again", false, 1},
                        Case{"many at once", false, 100}, Case{"many at once, kept", true, 100}}) {
    auto hold = ChatHostServer::holdAccepting();
    // Two holds overlap and one is dropped at once. Accepting must stay held as long as the other
    // one lives.
    auto nested = ChatHostServer::holdAccepting();
    nested.reset();
    EXPECT_TRUE(ChatHostServer::acceptingHeld()) << c.name << ": one of two holds let go";
    std::vector<int> status;
    std::vector<QCoro::Task<void>> calls;
    for (int i = 0; i < c.calls; ++i)
      calls.push_back([&]() -> QCoro::Task<void> { status.push_back((co_await ask()).status); }());
    // The calls are already under way here. Either the hold goes now, or it stays and they are
    // answered only after its bound has passed.
    if (!c.keep) hold.reset();
    ASSERT_TRUE(waitWithEvents([&] { return status.size() == static_cast<size_t>(c.calls); }, 60s))
        << c.name << ": " << status.size() << " of " << c.calls << " answered in 60 s";
    // Without the chat key a call is answered 403, so one 403 for each call means that none was
    // lost while waiting.
    EXPECT_EQ(std::count(status.begin(), status.end(), 403), c.calls) << c.name;
    // Also holds for the kept cases, where the hold object is still alive: past its bound it no
    // longer counts.
    EXPECT_FALSE(ChatHostServer::acceptingHeld()) << c.name;
    // Lets go of a hold that may already have lapsed; the next case then starts from a clean
    // state.
    hold.reset();
  }
  // The server was given the fixture's host, so it is stopped while that host still exists.
  runTask(server->stop());
}

// A watch answered while closes are held has its whole answer at once; its connection is closed
// once the hold goes.
TEST(ChatHostServer, AnAnswerSentWhileClosesAreHeldIsClosedOnceTheyAreLetGo) {
  ChatFixture fx;
  runTask(fx.svc->bindAccount(7));
  ChatHost& host = fx.svc->host();
  const QString id = runTask(host.createThreadReturningId({}, 0, {}, std::nullopt, false, QStringLiteral("t")));
  quint16 port = 0;
  {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    port = probe.serverPort();
  }
  auto server = ChatHostServer::start({QStringLiteral("127.0.0.1")}, host, port);
  ASSERT_EQ(server->bound().size(), 1) << "port " << port;
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, port);
  ASSERT_TRUE(waitWithEvents([&] { return client.state() == QAbstractSocket::ConnectedState; }, 60s));
  // Written by hand on a raw socket, so that the test can watch the state of the connection
  // itself. The key header is needed to get past the 403, and the current seq makes the server
  // hold the watch.
  client.write(QStringLiteral("GET /watch?id=%1&since=%2 HTTP/1.1\r\nHost: 127.0.0.1:%3\r\n%4: %5\r\n\r\n")
                   .arg(id)
                   .arg(fx.svc->store().find(id)->seq)
                   .arg(port)
                   .arg(QString::fromLatin1(kChatKeyHeader), host.hostKey())
                   .toUtf8());
  ASSERT_TRUE(waitWithEvents([&] { return host.watcherCount(id) == 1; }, 60s)) << "the watch was not held";
  QByteArray got;
  // Connected before the message is posted, and appended piece by piece, because an answer may
  // arrive in several reads.
  QObject::connect(&client, &QTcpSocket::readyRead, [&] { got += client.readAll(); });
  // Taken before the post below wakes the watch, so that the answer is sent while closes are held.
  auto hold = HostConnection::holdCloses();
  runTask(host.storeIncomingMessage(id, QStringLiteral("wake"), {}, QStringLiteral("w1"), 0, std::nullopt, true));
  // The end of the connection cannot mark the end of the answer here, so the body is judged by its
  // JSON: an opening brace after the headers and a closing one at the end.
  ASSERT_TRUE(waitWithEvents([&] { return got.contains("\r\n\r\n{") && got.endsWith("}"); }, 60s))
      << "no whole answer in 60 s: " << got.left(200).toStdString();
  EXPECT_TRUE(got.startsWith("HTTP/1.1 200")) << got.left(200).toStdString();
  // Another whole exchange takes the loop past where a close sent with the answer would have come.
  HttpCall other;
  other.host = QStringLiteral("127.0.0.1");
  other.port = port;
  other.target = QStringLiteral("/threads");
  other.replyTimeoutMs = 60000;
  // A call without the key, on a connection of its own; it completes even though closes are held.
  EXPECT_EQ(runTask(httpCall(std::move(other))).status, 403);
  EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState) << "closed while closes were held";
  hold.reset();
  EXPECT_TRUE(waitWithEvents([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 60s))
      << "the connection was not closed once the hold went";
  runTask(server->stop());
}

TEST(ChatOutbox, EntryFormRoundTrips) {
  OutboxEntry e;
  e.threadId = "t";
  e.cid = "c";
  e.text = "hi";
  e.ts = 9;
  // failed, error and sender are left out while unset, so a plain entry has just these four keys.
  EXPECT_EQ(e.toJson().dump(), R"({"threadId":"t","cid":"c","text":"hi","ts":9})");
  e.failed = true;
  // Non-ASCII text with a trailing space, which must come back from the JSON unchanged.
  e.error = "AI 호스트 오류 404: ";
  e.sender = "a@x";
  const OutboxEntry back = OutboxEntry::fromJson(json::parse(e.toJson().dump()));
  EXPECT_TRUE(back.failed);
  EXPECT_EQ(back.error, e.error);
  EXPECT_EQ(back.sender, e.sender);
}

}  // namespace
}  // namespace torvane::app::chat::testing
