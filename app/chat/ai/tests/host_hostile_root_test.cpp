// The host's AI routes in their own namespace against callers of another account that do what an
// attacker does: floods of keyed turns, callers that leave while they wait, streams nobody reads.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTimer>
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/chat/tests/support/host_net.h"
#include "app/core/detached.h"
#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat::testing {
namespace {

using torvane::testing::EnterNetns;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

// Puts the host's server in one network namespace and its callers in another, with a script in
// place of the real engine. HostileRig builds both sides, compute() describes a call, start()
// opens it from the client's namespace and Running carries it to its end in the background. The
// tests then turn the event loop until a log line, a queue length or a finished call shows that a
// stage is reached. Later steps rely on those waits. Each test checks for root before it builds
// the rig.
constexpr uint64_t kAiVid = 9102;  // a device of another account with the AI share (bit 8)
// Compared byte for byte with the body of each 429 reply, so a change to the host's wording has to
// be made here too.
const QString kBusy = QStringLiteral("AI 호스트가 바쁩니다 — 진행 중인 요청이 끝난 뒤 다시 보내 주세요");

// The host with its AI side, an AI grantee of account 52 beside the owner's own device.
struct HostileRig {
  // The members are destroyed from the last to the first, so the network outlives the host and its
  // AI side.
  HostNet net{{ulaForVid(kAiVid)}};
  ChatFixture fx;
  QTemporaryDir home;
  int64_t clock = 1718000000;
  // Not owned here: it points at the service that ownAccountHost made for the fixture.
  ChatService* host = nullptr;
  // Declared last so that it goes first, because it was given the host, the home folder and the
  // address of the clock.
  std::unique_ptr<ChatAi> ai;
  // The account and the AI side are set up before the server starts, so the first request already
  // finds the share and the engine.
  HostileRig() {
    host = &ownAccountHost(fx);
    fakesOf(*host).account->selfDevice = [] {
      RemoteDevice self;
      self.virtualId = kHostVid;
      CrossMeshPeer p;
      p.virtualId = kAiVid;
      p.peerIpv4 = QStringLiteral("100.80.5.2");
      self.crossMeshPeers = {p};
      DeviceShareGrant g;
      g.addr = p.peerIpv4;
      g.capabilities = 8;
      g.granteeAccountId = 52;
      g.granteeEmail = QStringLiteral("ai@other.com");
      self.shares = {g};
      return std::optional<RemoteDevice>(self);
    };
    ai = std::make_unique<ChatAi>(*host, fakeAiEnv(home.path(), &clock));
    installFake(home.path(), "claude");
    // In force until the constructor returns. A socket belongs to the namespace in which it is
    // created, so the server has to start inside this scope.
    EnterNetns in(net.host);
    runTask(host->host().ensureServerForOverlay(net.hostV4));
  }
  // Ends the kept engine processes and then the server while the AI side and the host still exist.
  ~HostileRig() {
    runTask(ai->engines().residents().dropAll(EngineRuns::killTree(), true));
    runTask(host->host().stopServer());
  }
  // Builds the call without starting it. The source address is derived from the device id, so the
  // argument decides which device the host sees.
  HttpCall compute(uint64_t from, const nlohmann::json& body) const {
    HttpCall c;
    c.host = net.hostV6;
    c.method = QStringLiteral("POST");
    c.target = QStringLiteral("/compute");
    c.source = QHostAddress(ulaForVid(from));
    c.connectTimeoutMs = 10000;
    c.replyTimeoutMs = 120000;
    c.jsonBody = QByteArray::fromStdString(body.dump());
    return c;
  }
  // A call started in the client's namespace, run by the loop from then on.
  QCoro::Task<HttpCallResult> start(HttpCall c) const {
    // Held outside the block so that the task can be made in the client's namespace and returned
    // after leaving it.
    std::optional<QCoro::Task<HttpCallResult>> task;
    {
      EnterNetns in(net.client);
      // A QCoro task runs at once up to its first suspension, so the call begins while the
      // client's namespace is in force.
      task.emplace(httpCall(std::move(c)));
    }
    return std::move(*task);
  }
  // Engine processes of this test now (the fake under the engine's name in its home).
  int engines() const {
    // Searched for in the whole command line, because a script runs as its interpreter with the
    // script's path as an argument.
    const QByteArray exe = (home.path() + "/.local/bin/claude").toLocal8Bit();
    int n = 0;
    for (const QString& e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QFile f(QStringLiteral("/proc/") + e + QStringLiteral("/cmdline"));
      // A process can end between the listing and this line. The open then fails and the entry is
      // passed over, as are folders in /proc that are no process.
      if (f.open(QIODevice::ReadOnly) && f.readAll().contains(exe)) ++n;
    }
    return n;
  }
  bool logged(const QString& part) const {
    return std::any_of(fx.logs.begin(), fx.logs.end(), [&](const QString& l) { return l.contains(part); });
  }
  // The tests wait for exact counts, one log line for each call, where logged() only tells whether
  // there is one at all.
  int loggedCount(const QString& part) const {
    return static_cast<int>(std::count_if(fx.logs.begin(), fx.logs.end(),
                                          [&](const QString& l) { return l.contains(part); }));
  }
};

// Runs `task` to its end on the loop, keeping its result.
struct Running {
  // Stays empty until the call ends. Then either this or failure is set, and done() looks at both.
  std::optional<HttpCallResult> result;
  std::optional<QString> failure;
  static std::shared_ptr<Running> of(QCoro::Task<HttpCallResult> task) {
    auto run = std::make_shared<Running>();
    // The lambda captures nothing on purpose: its parameters are kept in the coroutine's frame,
    // while captures would die with the lambda when of() returns.
    auto body = [](std::shared_ptr<Running> r, QCoro::Task<HttpCallResult> t) -> QCoro::Task<void> {
      try {
        r->result = co_await std::move(t);
      } catch (const std::exception& e) {
        // Kept as text, so a test can print why a call got no reply.
        r->failure = QString::fromUtf8(e.what());
      }
    };
    torvane::app::detach(body(run, std::move(task)), QStringLiteral("call"));
    return run;
  }
  bool done() const { return result || failure; }
};

TEST(ChatHostHostile, AFloodOfKeyedComputesNeverStartsMoreEnginesThanThePoolHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  HostileRig rig;
  rig.ai->env().residentEngines = true;
  const QString turns = rig.home.path() + "/turns.txt";
  // Each turn sleeps before it answers, so that turns overlap and the pool fills up.
  writeText(turns, "@sleep 1500\n{\"type\":\"result\",\"result\":\"slow\"}\n@end\n");
  rig.ai->env().engineEnv.insert(QStringLiteral("FAKE_ENGINE_TURNS"), turns);
  std::vector<std::shared_ptr<Running>> calls;
  for (int i = 0; i < 200; ++i) {
    // The keys run from k0 to k199 without a repeat, and all calls are started before the loop is
    // waited on.
    calls.push_back(Running::of(rig.start(rig.compute(kAiVid, {{"prompt", "p"}, {"key", "k" + std::to_string(i)}}))));
  }
  int most = 0;
  QTimer sample;
  // Runs while the wait below turns the event loop. It samples every 20 ms, so a shorter peak can
  // be missed.
  QObject::connect(&sample, &QTimer::timeout, [&] { most = std::max(most, rig.engines()); });
  sample.start(20);
  ASSERT_TRUE(waitWithEvents(
      [&] { return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->done(); }); }, 300s))
      << "not every caller was answered";
  sample.stop();
  int served = 0, busy = 0;
  for (const auto& c : calls) {
    // Being turned away must still be an HTTP reply. A dropped connection ends as a failure and
    // fails here.
    ASSERT_TRUE(c->result) << c->failure.value_or(QString()).toStdString();
    if (c->result->status == 429) {
      EXPECT_EQ(c->result->body, kBusy.toUtf8());
      ++busy;
      continue;
    }
    ASSERT_EQ(c->result->status, 200) << c->result->body.toStdString();
    // The status is not enough for a streamed reply, so the body must also show that the turn came
    // to its end.
    EXPECT_TRUE(c->result->body.contains("\"done\":true")) << c->result->body.toStdString();
    ++served;
  }
  // These three keep the limit below from passing for nothing: some calls were served, some
  // refused, and the sampler did see engines.
  EXPECT_GT(served, 0);
  EXPECT_GT(busy, 0);
  EXPECT_GT(most, 0);
  EXPECT_LE(most, rig.ai->engines().residents().cap()) << "engine processes at once";
  // Checked again after the last answer, since resident engines may stay when their turn is over.
  EXPECT_LE(rig.engines(), rig.ai->engines().residents().cap());
  std::cout << "flood: " << served << " served, " << busy << " answered 429, at most " << most
            << " engine processes (pool cap " << rig.ai->engines().residents().cap() << ")\n";
}

TEST(ChatHostHostile, CallersThatLeftStartNothingAndTheOwnersDevicesGoFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  HostileRig rig;
  // With one slot the runs go one after another, so the order of the start notes is the order in
  // which the queue was served.
  rig.ai->engines().hostLoad().gate.limit = 1;
  // Each run notes its prompt when it starts, then waits for the go file.
  const QString starts = rig.home.path() + "/starts";
  const QString go = rig.home.path() + "/go";
  rig.ai->env().engineEnv.insert(QStringLiteral("STARTS"), starts);
  rig.ai->env().engineEnv.insert(QStringLiteral("GO"), go);
  installFake(rig.home.path(), "claude");
  // Removed first so that the script becomes a new file instead of being written into the
  // installed one.
  QFile::remove(rig.home.path() + "/.local/bin/claude");
  // Takes all of its input as the prompt, notes it, looks for the go file every 0.05 s and then
  // answers with "ran" and the prompt.
  writeText(rig.home.path() + "/.local/bin/claude",
            "#!/bin/sh\np=$(cat)\necho \"$p\" >> \"$STARTS\"\nwhile [ ! -e \"$GO\" ]; do sleep 0.05; done\n"
            "printf '{\"type\":\"result\",\"result\":\"ran %s\"}\\n' \"$p\"\n");
  QFile::setPermissions(rig.home.path() + "/.local/bin/claude", QFile::ReadOwner | QFile::ExeOwner);
  auto keyed = [&](const char* prompt) { return rig.compute(kAiVid, {{"prompt", prompt}, {"key", prompt}}); };
  auto first = Running::of(rig.start(keyed("g1")));
  // The first run must hold the slot before the others are sent, or one of them could take it.
  ASSERT_TRUE(waitWithEvents([&] { return readText(starts).contains("g1"); }, 60s));
  // Two more wait for the slot; their callers give up.
  std::vector<std::shared_ptr<HttpAbort>> aborts;
  std::vector<std::shared_ptr<Running>> gone;
  for (const char* p : {"g2", "g3"}) {
    HttpCall c = keyed(p);
    // Set before the call is moved into start(), with a second reference kept so the test can hang
    // up later.
    c.abort = std::make_shared<HttpAbort>();
    aborts.push_back(c.abort);
    gone.push_back(Running::of(rig.start(std::move(c))));
  }
  // Both must be in the queue before they hang up, otherwise they would not be callers that left
  // while waiting.
  ASSERT_TRUE(waitWithEvents([&] { return rig.ai->engines().hostLoad().gate.waiting() == 2; }, 60s));
  for (auto& a : aborts) (*a)();
  ASSERT_TRUE(waitWithEvents([&] { return rig.loggedCount("요청 소켓이 닫혀 실행을 중단한다: compute-") == 2; }, 60s));
  // Another grantee turn, then the owner's own device.
  auto later = Running::of(rig.start(keyed("g4")));
  // Three, because the two abandoned calls keep their places until their turn comes. The owner's
  // call then makes four.
  ASSERT_TRUE(waitWithEvents([&] { return rig.ai->engines().hostLoad().gate.waiting() == 3; }, 60s));
  // Sent last and without a key, yet expected to run directly after g1.
  auto own = Running::of(rig.start(rig.compute(kClientVid, {{"prompt", "own"}})));
  ASSERT_TRUE(waitWithEvents([&] { return rig.ai->engines().hostLoad().gate.waiting() == 4; }, 60s));
  // The file only has to exist. It stays there, so later runs find it and do not wait.
  writeText(go, "");
  ASSERT_TRUE(waitWithEvents([&] { return first->done() && later->done() && own->done(); }, 120s));
  ASSERT_TRUE(waitWithEvents([&] { return rig.ai->engines().hostLoad().gate.active == 0; }, 60s));
  // The owner's call overtook g4, and g2 and g3 never reached an engine.
  EXPECT_EQ(readText(starts), "g1\nown\ng4\n");
  ASSERT_TRUE(own->result);
  EXPECT_TRUE(own->result->body.contains("ran own")) << own->result->body.toStdString();
  ASSERT_TRUE(later->result);
  EXPECT_TRUE(later->result->body.contains("ran g4")) << later->result->body.toStdString();
  // The first log line came when the sockets closed. This one comes when the slot reaches the
  // abandoned calls and they are dropped.
  EXPECT_EQ(rig.loggedCount("요청 소켓이 닫혀 실행하지 않는다: compute-"), 2);
}

TEST(ChatHostHostile, StreamsNobodyReadsKeepTheHostsMemoryBoundedAndAreCut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  HostileRig rig;
  // Lets all five runs go at once, so their unread output piles up together.
  rig.ai->engines().hostLoad().gate.limit = 5;
  // A reply of 1.2 MB that grows for a few seconds.
  QByteArray script = R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})"
                      "\n";
  const std::string piece(1000, 'x');
  // 1200 pieces of 1000 characters make 1,200,000. A pause after each hundred gives twelve pauses,
  // so the reply grows in steps.
  for (int i = 0; i < 1200; ++i) {
    script += QByteArray::fromStdString(nlohmann::json{
                  {"type", "stream_event"},
                  {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", piece}}}}}}
                                            .dump()) +
              '\n';
    if (i % 100 == 99) script += "@sleep 400\n";
  }
  script += R"({"type":"result","result":"done"})"
            "\n";
  writeText(rig.home.path() + "/script.txt", script);
  rig.ai->env().engineEnv.insert(QStringLiteral("FAKE_ENGINE_SCRIPT"), rig.home.path() + "/script.txt");
  // Measured after the rig and the script are built, so their memory does not count as growth.
  const int64_t before = residentBytes();
  const QByteArray body = R"({"prompt":"long"})";
  // Written by hand for a bare socket. The length comes from the body, 17 bytes here, and the IPv6
  // address needs its brackets.
  const QByteArray request = QStringLiteral("POST /compute HTTP/1.1\r\nHost: [%1]:9820\r\nContent-Length: %2\r\n\r\n")
                                 .arg(rig.net.hostV6)
                                 .arg(body.size())
                                 .toLatin1() +
                             body;
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    // Bare sockets, because an ordinary call would take in the reply as it arrives. Nothing in the
    // test reads from these.
    fds.push_back(rawConnect(rig.net.client, ulaForVid(kClientVid), rig.net.hostV6, 4096));
    ASSERT_TRUE(sendAll(fds.back(), request));
  }
  int64_t most = 0;
  QTimer sample;
  // Keeps the largest growth over the starting value. It begins at 0, so a drop below the start is
  // ignored.
  QObject::connect(&sample, &QTimer::timeout, [&] { most = std::max(most, residentBytes() - before); });
  sample.start(50);
  // Every run ends, and the host then cuts the readers that take nothing.
  ASSERT_TRUE(waitWithEvents([&] { return rig.loggedCount("runAi ENGINE done") == 5; }, 120s));
  // Error and hang-up show up in poll without reading. A read would make room for more data and so
  // spoil the case.
  ASSERT_TRUE(waitWithEvents(
      [&] { return std::all_of(fds.begin(), fds.end(), [](int f) { return pollFlags(f) & (POLLERR | POLLHUP); }); },
      120s))
      << "a reader that took nothing stayed connected";
  sample.stop();
  for (int f : fds) ::close(f);
  std::cout << "five unread 1.2 MB streams: the host grew by at most " << most / (1 << 20) << " MiB\n";
  // The five replies carry about 6 MB of text in all. The limit of 134,217,728 bytes leaves ample
  // room for the JSON around it and for buffers.
  EXPECT_LT(most, 128ll << 20) << "five unread streams held " << most << " bytes";
}

}  // namespace
}  // namespace torvane::app::chat::testing
