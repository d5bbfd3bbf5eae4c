// Turn start on a 200-message room, from the composer's send to the first shown reply text: a
// cold one-shot run, a warm resident engine, and a borrowed turn on an AI host's warm engine in
// another network namespace (root only), with p50 and p95 and the bytes on the wire per turn.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QFile>

#include <algorithm>
#include <chrono>
#include <optional>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/chat/tests/support/host_net.h"
#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"

using namespace torvane::app::chat;
using Clock = std::chrono::steady_clock;

namespace {

// Adds 200 messages of 200 characters each, alternating assistant and user. The loop ends at i =
// 199, so the last one is a user message and cannot be taken for a reply by FirstText, which looks
// for an assistant message at the end. The text cycles through 50 Hangul syllables.
void fillRoom(ChatThread& room, int64_t ts) {
  for (int i = 0; i < 200; ++i) {
    room.messages.emplace_back(i % 2 ? ChatRole::user : ChatRole::assistant, QString(200, QChar(u'가' + i % 50)), ts);
  }
}

// Times from a send to the first non-empty reply text in the thread's placeholder.
struct FirstText {
  // The connected lambda captures this, so a FirstText must stay where it was built, and the store
  // must outlive it.
  ChatStore& store;
  QString id;
  std::optional<Clock::time_point> shown;
  size_t atLeast = 0;  // the new turn's placeholder is at this size
  QMetaObject::Connection c;
  FirstText(ChatStore& s, QString thread) : store(s), id(std::move(thread)) {
    c = QObject::connect(&store, &ChatStore::threadsChanged, [this] {
      const ChatThread* t = store.find(id);
      // Once shown is set, later changes leave it alone, so it keeps the time of the first text.
      // The size check keeps the reply of an earlier turn from counting.
      if (!shown && t && t->messages.size() >= atLeast && t->messages.back().role == ChatRole::assistant &&
          !t->messages.back().text.isEmpty()) {
        shown = Clock::now();
      }
    });
  }
  // Without the disconnect, a later store change would call the lambda on a destroyed object.
  ~FirstText() { QObject::disconnect(c); }
  // Call it right before each timed send, with the thread already in the store. It also clears a
  // time left by the warm-up turn.
  void reset() {
    shown.reset();
    // Two more messages are expected, the user's and the reply's placeholder: with 202 in the
    // thread, the reply counts from 204 on.
    atLeast = store.find(id)->messages.size() + 2;
  }
};

// Takes the samples by value, so sorting leaves the caller's order alone. With 30 samples p50 is
// ms[15] and p95 is ms[28], the second slowest. Without samples no counter is set.
void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

double msSince(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The benchmark's own time covers the whole turn, while the p50 and p95 counters stop at the first
// shown text. Each turn adds to the same thread, so the room grows a little beyond its 200
// messages.
void localTurns(benchmark::State& state, bool resident) {
  testing::AiFixture f;
  f.install("claude");
  f.setFake("FAKE_ENGINE_RECORD", "");
  f.ai->env().residentEngines = resident;
  const QString id = f.newThread(true);
  f.edit(id, [&](ChatThread& t) { fillRoom(t, f.clock); });
  FirstText watch(f.chat.svc->store(), id);
  // Runs on the filled room and outside the timed loop, so the first sample already finds a
  // running engine.
  if (resident) torvane::testing::runTask(f.ai->composerTurn(id, "warm up", {}, {}));
  std::vector<double> samples;
  for (auto _ : state) {
    watch.reset();
    const auto t0 = Clock::now();
    torvane::testing::runTask(f.ai->composerTurn(id, "요약해 줘", {}, {}));
    // Leaving here also protects the dereference of shown below.
    if (!watch.shown) {
      state.SkipWithError("no text shown");
      break;
    }
    samples.push_back(msSince(t0, *watch.shown));
  }
  report(state, samples);
  if (resident) torvane::testing::runTask(f.ai->engines().residents().dropAll(EngineRuns::killTree(), true));
}

void BM_ColdOneShotTurn(benchmark::State& state) { localTurns(state, false); }
void BM_WarmResidentTurn(benchmark::State& state) { localTurns(state, true); }

// The bytes the namespace's interfaces sent and received so far (read inside it).
qint64 wireBytes() {
  // thread-self follows the calling thread's network namespace, which can differ from that of the
  // process's main thread.
  QFile f(QStringLiteral("/proc/thread-self/net/dev"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  qint64 total = 0;
  for (const QByteArray& line : f.readAll().split('\n')) {
    const qsizetype colon = line.indexOf(':');
    // The two heading lines have no colon and are passed over; loopback traffic never reaches the
    // wire.
    if (colon < 0 || line.left(colon).trimmed() == "lo") continue;
    // The columns are padded with runs of spaces, which simplified() reduces to one so that the
    // indexes hold. After the colon, field 0 is bytes received and field 8 bytes sent.
    const QList<QByteArray> f2 = line.mid(colon + 1).simplified().split(' ');
    if (f2.size() > 8) total += f2[0].toLongLong() + f2[8].toLongLong();
  }
  return total;
}

// Host and client live in one process and are told apart by the namespace the thread is in. The
// fake engine is installed only under the host's home, and only the host is set to keep engines
// resident.
void BM_BorrowedWarmTurn(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  using namespace testing;
  HostNet net({});
  ChatFixture hostFx, clientFx;
  QTemporaryDir hostHome, clientHome;
  int64_t clock = 1718000000;
  ChatService& host = ownAccountHost(hostFx);
  ChatAi hostAi(host, fakeAiEnv(hostHome.path(), &clock));
  hostAi.env().residentEngines = true;
  hostAi.env().engineEnv.insert("FAKE_ENGINE_RECORD", "");
  installFake(hostHome.path(), "claude");
  {
    // A socket stays in the namespace it was created in, so the server has to be started while the
    // thread is in the host's.
    torvane::testing::EnterNetns in(net.host);
    torvane::testing::runTask(host.host().ensureServerForOverlay(net.hostV4));
  }
  clientFx.vid = kClientVid;
  ChatEnv e = clientFx.env();
  e.settings.callSource = QHostAddress(torvane::app::ulaForVid(kClientVid));
  clientFx.svc = std::make_unique<ChatService>(e);
  ChatService& client = *clientFx.svc;
  torvane::testing::runTask(client.bindAccount(1));
  client.store().changeSettings([&](ChatSettings& s) {
    s.remoteHost = net.hostV6;
    s.borrowedEngine = true;
  });
  ChatAi clientAi(client, fakeAiEnv(clientHome.path(), &clock));
  auto room = std::make_unique<ChatThread>(newId(), QStringLiteral("방"), clock, std::vector<ChatMessage>{});
  room->isRoom = true;
  // Copied before the room is moved into the store, since the pointer is null after that.
  const QString id = room->id;
  client.store().addThread(std::move(room));
  testEdit(
      client.store(), id, [&](ChatThread& t) { fillRoom(t, clock); }, kInMemory);
  {
    torvane::testing::EnterNetns in(net.client);
    FirstText watch(client.store(), id);
    torvane::testing::runTask(clientAi.composerTurn(id, "warm up", {}, {}));
    std::vector<double> samples;
    qint64 bytes = 0;
    for (auto _ : state) {
      watch.reset();
      const qint64 b0 = wireBytes();
      const auto t0 = Clock::now();
      torvane::testing::runTask(clientAi.composerTurn(id, "요약해 줘", {}, {}));
      if (!watch.shown) {
        state.SkipWithError("no text shown");
        break;
      }
      samples.push_back(msSince(t0, *watch.shown));
      // Read after the turn has ended, so the count covers the whole exchange and not just the
      // part up to the first text.
      bytes += wireBytes() - b0;
    }
    report(state, samples);
    // The lower bound of 1 keeps the divisor from being zero.
    state.counters["wire_bytes_per_turn"] = static_cast<double>(bytes) / std::max<int64_t>(1, state.iterations());
  }
  torvane::testing::runTask(hostAi.engines().residents().dropAll(EngineRuns::killTree(), true));
  torvane::testing::runTask(host.host().stopServer());
}

// Real time is used because the turn is mostly spent waiting for other processes and threads,
// which this thread's CPU time would miss.
BENCHMARK(BM_ColdOneShotTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_WarmResidentTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_BorrowedWarmTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
