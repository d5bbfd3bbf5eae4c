// Chat host server under a crowd of clients (needs root: namespaces). For 10, 50 and 200
// clients that poll /threads and /thread every 2 s and always hold a /watch: p50/p99 of both
// routes, the time from POST /message until every watcher has its answer, and the longest
// stall of the host's event loop; then the bytes sent per message to 5 watchers of a
// 2,000-message thread, gzip-taking and plain. The clients run on loops of their own (threads in
// their namespace, 4 unless --client-loops says otherwise), as the host's callers are other
// devices with CPUs of their own; the host's loop runs as the app's does. --clients N: only that
// crowd. --turn-fanout [--on-loop]: only the streaming-reply run (see turnFanout), with the
// thread's copies made on the host loop however large it is.
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QThread>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/tests/support/host_net.h"
#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::app::chat;
using namespace torvane::app::chat::testing;
using torvane::testing::EnterNetns;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;

namespace {

int64_t nowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Runs this thread's event loop (not a polling wait) until `pred` holds or `limit` passes.
// Without `pred` it just runs the loop for `limit` (no checks that wake it every millisecond).
bool runLoopUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  if (pred && pred()) return true;
  QEventLoop loop;
  QTimer check, bound;
  check.setInterval(1);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (pred()) loop.quit();
  });
  bound.setSingleShot(true);
  QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
  if (pred) check.start();
  bound.start(limit);
  loop.exec();
  return pred && pred();
}

// A thread's time spent runnable but waiting for a CPU, in ms (the scheduler's, not ours), read
// from its open schedstat file (opening it each time cost the host's loop more than some of
// what it measures).
double cpuWaitMsOf(int fd) {
  char buf[128];
  const ssize_t got = fd < 0 ? -1 : pread(fd, buf, sizeof buf - 1, 0);
  if (got <= 0) return 0;
  buf[got] = 0;
  unsigned long long run = 0, wait = 0;
  return sscanf(buf, "%llu %llu", &run, &wait) == 2 ? static_cast<double>(wait) / 1e6 : 0;
}
double cpuWaitMs() {
  thread_local const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  return cpuWaitMsOf(fd);
}

// This thread's CPU time in ms.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A thread with an event loop of its own in the clients' namespace.
class ClientLoop {
 public:
  explicit ClientLoop(const torvane::testing::Netns& ns) {
    thread_.setObjectName(QStringLiteral("clients"));
    ctx_.moveToThread(&thread_);
    thread_.start();
    run([&] {
      in_ = std::make_unique<EnterNetns>(ns);
      schedstat_ = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    });
  }
  ~ClientLoop() {
    run([&] { in_.reset(); });
    if (schedstat_ >= 0) close(schedstat_);
    thread_.quit();
    thread_.wait();
  }
  // Runs `f` on the clients' loop and waits for it.
  void run(const std::function<void()>& f) { QMetaObject::invokeMethod(&ctx_, f, Qt::BlockingQueuedConnection); }
  // Queues `f` on the clients' loop: the host's loop goes on meanwhile.
  void post(const std::function<void()>& f) { QMetaObject::invokeMethod(&ctx_, f, Qt::QueuedConnection); }
  // The clients' thread's wait for a CPU so far (read from here, while that loop may be busy).
  double cpuWaitMs() const { return cpuWaitMsOf(schedstat_); }
  // The coroutines this loop runs; touched on the loop only.
  std::vector<QCoro::Task<void>> tasks;

 private:
  QThread thread_;
  QObject ctx_;
  std::unique_ptr<EnterNetns> in_;
  int schedstat_ = -1;
};

// The clients' side; its coroutines run on the clients' loop, the host reads what they saw.
struct Crowd {
  QString hostV6;
  QString thread;
  std::mutex mu;
  std::vector<double> threadsMs, threadMs;
  std::vector<std::pair<int64_t, int64_t>> threadsSpans;    // each /threads: sent and answered (ns)
  std::vector<std::pair<int64_t, int64_t>> fanouts;         // each message: posted and with every watcher
  std::vector<std::unique_ptr<std::atomic<int64_t>>> held;  // each watcher's seq
  std::vector<double> postMs;  // POST /message until answered (the message is on disk then)
  std::atomic<bool> running{true};
  std::atomic<int> ended{0};
  std::atomic<int64_t> served{0};  // requests answered
  std::atomic<int> arrived{0};     // pollers past their first poll

  HttpCall call(const QString& method, const QString& target) const {
    HttpCall c;
    c.host = hostV6;
    c.method = method;
    c.target = target;
    c.replyTimeoutMs = 60000;
    return c;
  }
  // Watchers that have the thread at `seq` or later.
  int holding(int64_t seq) const {
    return static_cast<int>(std::count_if(held.begin(), held.end(), [&](const auto& h) { return *h >= seq; }));
  }
  QCoro::Task<void> poller(int index, int count, int period) {
    // Spread over the period, as independent devices would be.
    co_await QCoro::sleepFor(std::chrono::milliseconds(period * index / std::max(1, count)));
    for (bool first = true; running; first = false) {
      QElapsedTimer t;
      t.start();
      const int64_t sent = nowNs();
      try {
        const HttpCallResult list = co_await httpCall(call("GET", "/threads"));
        const double listMs = t.nsecsElapsed() / 1e6;
        ++served;
        t.restart();
        const HttpCallResult one = co_await httpCall(call("GET", "/thread?id=" + thread));
        const double oneMs = t.nsecsElapsed() / 1e6;
        ++served;
        std::lock_guard lock(mu);
        if (list.status == 200) {
          threadsMs.push_back(listMs);
          threadsSpans.push_back({sent, sent + static_cast<int64_t>(listMs * 1e6)});
        }
        if (one.status == 200) threadMs.push_back(oneMs);
      } catch (const std::exception&) {
      }
      if (!running) break;
      if (first) ++arrived;
      co_await QCoro::sleepFor(std::chrono::milliseconds(period));
    }
    ++ended;
  }
  QCoro::Task<void> watcher(size_t index, int64_t since) {
    while (running) {
      bool failed = false;
      try {
        const HttpCallResult r =
            co_await httpCall(call("GET", QStringLiteral("/watch?id=%1&since=%2").arg(thread).arg(since)));
        ++served;
        const int64_t seq = nlohmann::json::parse(r.body.toStdString())["seq"];
        *held[index] = seq;
        since = seq;
      } catch (const std::exception& e) {
        if (running) fprintf(stderr, "watch: %s\n", e.what());
        failed = true;
      }
      if (failed && running) co_await QCoro::sleepFor(std::chrono::milliseconds(200));
    }
    ++ended;
  }
  QCoro::Task<void> post(int m, std::atomic<bool>* done) {
    HttpCall c = call("POST", "/message?id=" + thread);
    c.jsonBody =
        QByteArray::fromStdString(nlohmann::json{{"text", "tick"}, {"client_msg_id", "b" + std::to_string(m)}}.dump());
    QElapsedTimer t;
    t.start();
    try {
      co_await httpCall(std::move(c));
      ++served;
      std::lock_guard lock(mu);
      postMs.push_back(t.nsecsElapsed() / 1e6);
    } catch (const std::exception& e) {
      fprintf(stderr, "post: %s\n", e.what());
    }
    *done = true;
  }
};

// An own-account host serving one thread of `messages` messages on the host side of `net`; its id.
QString servedThread(HostNet& net, ChatFixture& fx, const QString& title, int messages) {
  ChatService& host = ownAccountHost(fx);
  const QString id = runTask(host.host().createThreadReturningId({}, 0, {}, std::nullopt, false, title));
  testEdit(
      host.store(), id,
      [&](ChatThread& t) {
        for (int i = 0; i < messages; ++i) {
          t.messages.emplace_back(i % 2 ? ChatRole::assistant : ChatRole::user,
                                  QStringLiteral("message number %1, a sentence of ordinary length.").arg(i),
                                  1700000000 + i);
        }
      },
      kUnsavedRevision);
  EnterNetns in(net.host);
  runTask(host.host().ensureServerForOverlay(net.hostV4));
  return id;
}

void crowdRun(int clients, int clientLoops) {
  HostNet net({});
  ChatFixture fx;
  const QString id = servedThread(net, fx, QStringLiteral("bench"), 20);
  ChatService& host = *fx.svc;
  // Client i (its poller and its watcher) runs on loop i mod the loops; the posts on the first.
  std::vector<std::unique_ptr<ClientLoop>> loops;
  for (int l = 0; l < clientLoops; ++l) loops.push_back(std::make_unique<ClientLoop>(net.client));
  ClientLoop& loop = *loops.front();
  // The longest of the client loops' waits for a CPU since `from` (each loop's own).
  auto clientWaits = [&] {
    std::vector<double> w;
    for (const auto& l : loops) w.push_back(l->cpuWaitMs());
    return w;
  };
  auto longestWaitSince = [&](const std::vector<double>& from) {
    double most = 0;
    for (size_t l = 0; l < loops.size(); ++l) most = std::max(most, loops[l]->cpuWaitMs() - from[l]);
    return most;
  };
  Crowd crowd;
  crowd.hostV6 = net.hostV6;
  crowd.thread = id;
  const int64_t seq0 = host.store().find(id)->seq;
  for (int i = 0; i < clients; ++i) crowd.held.push_back(std::make_unique<std::atomic<int64_t>>(seq0));
  for (size_t l = 0; l < loops.size(); ++l) {
    ClientLoop& on = *loops[l];
    on.run([&, l] {
      for (int i = static_cast<int>(l); i < clients; i += static_cast<int>(loops.size())) {
        on.tasks.push_back(crowd.poller(i, clients, 2000));
        on.tasks.push_back(crowd.watcher(static_cast<size_t>(i), seq0));
      }
    });
  }
  // The host loop's longest stall, seen by a 10 ms timer.
  // The host loop's longest stall, seen by a 10 ms timer; and the same less the time the
  // loop's thread waited for a CPU (on a loaded machine most of a raw stall is that wait).
  QElapsedTimer tick;
  tick.start();
  double stall = 0, ownStall = 0, waited = cpuWaitMs();
  int phase = 0;
  QTimer probe;
  probe.setInterval(10);
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const double gap = tick.nsecsElapsed() / 1e6 - 10;
    const double w = cpuWaitMs();
    const double own = gap - (w - waited);
    waited = w;
    if (getenv("CHAT_BENCH_TRACE") && gap > 16)
      fprintf(stderr, "stall %.0f ms (%.0f ms without the CPU wait) in phase %d\n", gap, own, phase);
    stall = std::max(stall, gap);
    ownStall = std::max(ownStall, own);
    tick.restart();
  });
  if (!runLoopUntil([&] { return host.host().watcherCount(id) == static_cast<size_t>(clients); },
                    std::chrono::seconds(60)))
    fprintf(stderr, "only %zu of %d watchers came\n", host.host().watcherCount(id), clients);
  // Measured once every poller is on its round: the crowd's arrival, all of it within one poll
  // period, is not the steady state.
  if (!runLoopUntil([&] { return crowd.arrived == clients; }, std::chrono::seconds(60)))
    fprintf(stderr, "only %d of %d pollers came\n", crowd.arrived.load(), clients);
  {
    std::lock_guard lock(crowd.mu);
    crowd.threadsMs.clear();
    crowd.threadMs.clear();
    crowd.threadsSpans.clear();
  }
  probe.start();
  tick.restart();
  waited = cpuWaitMs();
  const double cpu0 = threadCpuMs();
  const int64_t served0 = crowd.served;
  if (getenv("CHAT_BENCH_TRACE")) fprintf(stderr, "measuring\n");
  QElapsedTimer wall;
  wall.start();
  std::vector<double> fanout, fanoutOwn, fanoutCpu;
  std::deque<std::atomic<bool>> posts;  // each message's "answered", as long as the clients may set it
  // CHAT_BENCH_ROUNDS: more messages, for a longer steady run (a profile of it).
  const int rounds = getenv("CHAT_BENCH_ROUNDS") ? std::max(1, std::atoi(getenv("CHAT_BENCH_ROUNDS"))) : 4;
  for (int m = 0; m < rounds; ++m) {
    runLoopUntil([&] { return host.host().watcherCount(id) == static_cast<size_t>(clients); },
                 std::chrono::seconds(10));
    phase = 10 * m + 1;
    runLoopUntil({}, std::chrono::milliseconds(1000));
    phase = 10 * m + 2;
    const std::vector<double> clientWait0 = clientWaits();
    const double hostWait0 = cpuWaitMs();
    const int64_t before = host.store().find(id)->seq;
    QElapsedTimer t;
    t.start();
    const int64_t posted0 = nowNs();
    const double hostCpu0 = threadCpuMs();
    std::atomic<bool>* posted = &posts.emplace_back(false);
    loop.post([&crowd, &loop, m, posted] { loop.tasks.push_back(crowd.post(m, posted)); });
    // The message is in the thread once the host has taken it (it reaches the disk later).
    runLoopUntil([&] { return host.store().find(id)->seq > before; }, std::chrono::seconds(20));
    phase = 10 * m + 3;
    const int64_t seq = host.store().find(id)->seq;
    if (!runLoopUntil([&] { return crowd.holding(seq) >= clients; }, std::chrono::seconds(20)))
      fprintf(stderr, "message %d reached %d of %d watchers\n", m, crowd.holding(seq), clients);
    fanout.push_back(t.nsecsElapsed() / 1e6);
    {
      std::lock_guard lock(crowd.mu);
      crowd.fanouts.push_back({posted0, nowNs()});
    }
    fanoutCpu.push_back(threadCpuMs() - hostCpu0);
    // Less the longest of the loops' waits for a CPU (a loaded machine's share of the time).
    fanoutOwn.push_back(fanout.back() - std::max(cpuWaitMs() - hostWait0, longestWaitSince(clientWait0)));
    runLoopUntil([&] { return posted->load(); }, std::chrono::seconds(20));
  }
  probe.stop();
  const double cpuMs = threadCpuMs() - cpu0;
  const int64_t requests = crowd.served - served0;
  const double busy = cpuMs / static_cast<double>(wall.elapsed());
  crowd.running = false;
  host.env().settings.watchHoldMs = 10;
  host.host().notifyWatchers(id);
  runLoopUntil([&] { return crowd.ended == 2 * clients; }, std::chrono::seconds(30));
  for (const auto& l : loops) l->run([&] { l->tasks.clear(); });
  runTask(host.host().stopServer());
  std::lock_guard lock(crowd.mu);
  printf(
      "%4d clients on %d loops: /threads p50 %.2f ms p99 %.2f ms | /thread p50 %.2f ms p99 %.2f ms | message to all watchers "
      "p50 %.1f ms max %.1f ms (%.1f and %.1f ms less the CPU wait) | longest host loop stall %.1f ms, %.1f ms less "
      "its CPU wait | host loop busy %.0f%%, %.0f us CPU per request (%lld requests), CPU per message to all "
      "watchers p50 %.1f ms | POST /message answered (on disk) p50 %.1f ms\n",
      clients, clientLoops, pct(crowd.threadsMs, 0.5), pct(crowd.threadsMs, 0.99), pct(crowd.threadMs, 0.5),
      pct(crowd.threadMs, 0.99), pct(fanout, 0.5), pct(fanout, 1.0), pct(fanoutOwn, 0.5), pct(fanoutOwn, 1.0), stall,
      ownStall, 100 * busy, requests ? 1e3 * cpuMs / static_cast<double>(requests) : 0.0,
      static_cast<long long>(requests), pct(fanoutCpu, 0.5), pct(crowd.postMs, 0.5));
  // Where the /threads tail is: the polls that were under way while a message went out to every
  // watcher, and the others.
  std::vector<double> during, others;
  for (size_t i = 0; i < crowd.threadsSpans.size(); ++i) {
    const auto [sent, answered] = crowd.threadsSpans[i];
    const bool overlaps = std::any_of(crowd.fanouts.begin(), crowd.fanouts.end(),
                                      [&](const auto& f) { return answered >= f.first && sent <= f.second; });
    (overlaps ? during : others).push_back(crowd.threadsMs[i]);
  }
  printf(
      "      /threads while a message went out to every watcher: %zu polls, p50 %.2f ms max %.2f ms | the other %zu: "
      "p50 %.2f ms p99 %.2f ms\n",
      during.size(), pct(during, 0.5), pct(during, 1.0), others.size(), pct(others, 0.5), pct(others, 0.99));
  fflush(stdout);
}

// What one message costs on the wire to 5 watchers of a 2,000-message thread: watchers that take
// gzip (as the app's client does), and plain ones (an old client).
void bytesPerMessage() {
  HostNet net({});
  ChatFixture fx;
  const QString id = servedThread(net, fx, QStringLiteral("big"), 2000);
  ChatService& host = *fx.svc;
  for (const bool gzip : {true, false}) {
    const int64_t seq = host.store().find(id)->seq;
    std::vector<QCoro::Task<HttpCallResult>> w;
    for (int i = 0; i < 5; ++i) {
      HttpCall c;
      c.host = net.hostV6;
      c.target = QStringLiteral("/watch?id=%1&since=%2").arg(id).arg(seq);
      c.replyTimeoutMs = 60000;
      c.acceptGzip = gzip;
      EnterNetns in(net.client);
      w.push_back(httpCall(std::move(c)));
    }
    waitWithEvents([&] { return host.host().watcherCount(id) == 5; }, std::chrono::seconds(10));
    runTask(host.host().storeIncomingMessage(id, QStringLiteral("one more"), {}, QStringLiteral("x%1").arg(gzip), 0,
                                             std::nullopt, true));
    size_t wire = 0, plain = 0;
    for (auto& t : w) {
      const HttpCallResult r = runTask(std::move(t));
      wire += static_cast<size_t>(r.wireBytes);
      plain += static_cast<size_t>(r.body.size());
    }
    printf("one message to 5 %s watchers of a 2,000-message thread: %zu bytes sent (%zu per watcher; %zu as JSON)\n",
           gzip ? "gzip-taking" : "plain", wire, wire / 5, plain / 5);
  }
  runTask(host.host().stopServer());
  fflush(stdout);
}

// A turn's reply growing in a 2,000-message thread while 5 watchers follow it: what goes over
// the wire, what whole plain answers would have cost, how soon the last chunk reaches every
// watcher, and the host loop's longest stall. The watchers run on a loop of their own, so the
// stall is the host's alone.
void turnFanout(bool onLoop) {
  constexpr int kWatchers = 5, kChunks = 500;
  HostNet net({});
  ChatFixture fx;
  const QString id = servedThread(net, fx, QStringLiteral("fanout"), 2000);
  ChatService& host = *fx.svc;
  if (onLoop) host.host().wireOffLoopChars = std::numeric_limits<qsizetype>::max();
  // The reply that grows.
  testEdit(
      host.store(), id, [](ChatThread& t) { t.messages.emplace_back(ChatRole::assistant, QString(), 1700009999); },
      kUnsavedRevision);
  std::atomic<bool> running{true};
  std::atomic<size_t> wire{0}, plain{0};
  std::atomic<int> ended{0};
  std::array<std::atomic<int64_t>, kWatchers> held{};
  const QString hostV6 = net.hostV6;
  // The seq of a thread answer without reading all of it (it comes before the messages).
  auto seqOf = [](const QByteArray& body) -> int64_t {
    const qsizetype at = body.indexOf("\"seq\":");
    return at < 0 ? -1 : body.mid(at + 6, 24).split(',').first().toLongLong();
  };
  auto watcher = [&](int index, int64_t since) -> QCoro::Task<void> {
    while (running) {
      HttpCall c;
      c.host = hostV6;
      c.target = QStringLiteral("/watch?id=%1&since=%2").arg(id).arg(since);
      c.replyTimeoutMs = 60000;
      std::optional<QCoro::Task<HttpCallResult>> task;
      {
        EnterNetns in(net.client);
        task.emplace(httpCall(std::move(c)));
      }
      bool failed = false;
      try {
        const HttpCallResult r = co_await std::move(*task);
        wire += static_cast<size_t>(r.wireBytes);
        plain += static_cast<size_t>(r.body.size());
        since = seqOf(r.body);
        held[static_cast<size_t>(index)] = since;
      } catch (const std::exception& e) {
        fprintf(stderr, "watch: %s\n", e.what());
        failed = true;
      }
      if (failed) co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    }
    ++ended;
  };
  QThread clients;
  QObject ctx;
  ctx.moveToThread(&clients);
  clients.start();
  clockid_t clientsClock{};
  QMetaObject::invokeMethod(
      &ctx, [&] { pthread_getcpuclockid(pthread_self(), &clientsClock); }, Qt::BlockingQueuedConnection);
  auto cpuMsOf = [](clockid_t c) {
    timespec t{};
    clock_gettime(c, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  std::vector<QCoro::Task<void>> tasks;
  const int64_t seq0 = host.store().find(id)->seq;
  QMetaObject::invokeMethod(&ctx, [&] {
    for (int i = 0; i < kWatchers; ++i) tasks.push_back(watcher(i, seq0));
  });
  waitWithEvents([&] { return host.host().watcherCount(id) == kWatchers; }, std::chrono::seconds(30));

  QElapsedTimer tick;
  tick.start();
  double stall = 0, ownStall = 0, waited = cpuWaitMs();
  QTimer probe;
  probe.setInterval(5);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const double gap = tick.nsecsElapsed() / 1e6 - 5;
    const double w = cpuWaitMs();
    stall = std::max(stall, gap);
    ownStall = std::max(ownStall, gap - (w - waited));
    waited = w;
    tick.restart();
  });
  probe.start();
  const double loopCpu0 = threadCpuMs(), clientsCpu0 = cpuMsOf(clientsClock),
               processCpu0 = cpuMsOf(CLOCK_PROCESS_CPUTIME_ID);
  // The chunks come as a streaming engine's progress does: text so far, then a bump.
  QString reply;
  QElapsedTimer sinceLast;
  for (int c = 0; c < kChunks; ++c) {
    reply += QStringLiteral("word%1 ").arg(c);
    testEdit(
        host.store(), id, [&](ChatThread& t) { t.messages.back().text = reply; }, kUnsavedRevision);
    sinceLast.start();
    waitWithEvents([] { return false; }, std::chrono::milliseconds(10));
  }
  const int64_t last = host.store().find(id)->seq;
  waitWithEvents([&] { return std::all_of(held.begin(), held.end(), [&](const auto& s) { return s >= last; }); },
                 std::chrono::seconds(30));
  const double finalMs = sinceLast.nsecsElapsed() / 1e6;
  probe.stop();
  // The host's share: its loop, and the other threads but the watchers' (the copy workers).
  const double loopCpu = threadCpuMs() - loopCpu0;
  const double otherCpu = cpuMsOf(CLOCK_PROCESS_CPUTIME_ID) - processCpu0 - loopCpu -
                          (cpuMsOf(clientsClock) - clientsCpu0);
  running = false;
  host.env().settings.watchHoldMs = 10;
  host.host().notifyWatchers(id);
  waitWithEvents([&] { return ended == kWatchers; }, std::chrono::seconds(30));
  QMetaObject::invokeMethod(
      &ctx, [&] { tasks.clear(); }, Qt::BlockingQueuedConnection);
  clients.quit();
  clients.wait();
  runTask(host.host().stopServer());
  printf(
      "turn fan-out: wire %zu plain %zu ratio %.1f final %.1f ms stall %.1f ms, %.1f ms less its CPU wait | host CPU: "
      "loop %.0f ms, other threads %.0f ms\n",
      wire.load(), plain.load(), wire ? static_cast<double>(plain) / static_cast<double>(wire) : 0.0, finalMs, stall,
      ownStall, loopCpu, otherCpu);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (geteuid() != 0) {
    fprintf(stderr, "chat_host_bench needs root (network namespaces)\n");
    return 1;
  }
  if (argc > 1 && QByteArray(argv[1]) == "--turn-fanout") {
    turnFanout(argc > 2 && QByteArray(argv[2]) == "--on-loop");
    return 0;
  }
  int clientLoops = 4;
  std::optional<int> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (QByteArray(argv[i]) == "--client-loops") clientLoops = std::max(1, std::atoi(argv[i + 1]));
    if (QByteArray(argv[i]) == "--clients") only = std::atoi(argv[i + 1]);
  }
  if (only) {
    crowdRun(*only, clientLoops);
    return 0;
  }
  for (int n : {10, 50, 200}) crowdRun(n, clientLoops);
  bytesPerMessage();
  return 0;
}
