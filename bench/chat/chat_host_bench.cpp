// Chat host server under a crowd of clients (needs root: namespaces). For 10, 50 and 200
// clients that poll /threads and /thread every 2 s and always hold a /watch: p50/p99 of both
// routes, the time from POST /message until every watcher has its answer, and the longest
// stall of the (shared) event loop; then the bytes sent per message to 5 watchers of a
// 2,000-message thread. Clients and host share one loop here, so stalls are an upper bound.
// --turn-fanout: only the streaming-reply run (see turnFanout).
#include <QCoreApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QThread>
#include <QTimer>
#include <array>
#include <atomic>
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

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

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Crowd {
  HostNet& net;
  ChatService& host;
  QString thread;
  QElapsedTimer clock;
  std::vector<double> threadsMs, threadMs;
  std::map<int64_t, int> answered;  // seq -> watchers that got it
  size_t watchBytes = 0;
  int64_t watchReplies = 0;
  bool running = true;

  HttpCall call(const QString& method, const QString& target) {
    HttpCall c;
    c.host = net.hostV6;
    c.method = method;
    c.target = target;
    c.replyTimeoutMs = 60000;
    return c;
  }
  QCoro::Task<HttpCallResult> inClient(HttpCall c) {
    std::optional<QCoro::Task<HttpCallResult>> t;
    {
      EnterNetns in(net.client);
      t.emplace(httpCall(std::move(c)));
    }
    co_return co_await std::move(*t);
  }
  QCoro::Task<void> poller(int index, int count, int period) {
    // Spread over the period, as independent devices would be.
    co_await QCoro::sleepFor(std::chrono::milliseconds(period * index / std::max(1, count)));
    while (running) {
      QElapsedTimer t;
      t.start();
      try {
        if ((co_await inClient(call("GET", "/threads"))).status == 200) threadsMs.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        if ((co_await inClient(call("GET", "/thread?id=" + thread))).status == 200) {
          threadMs.push_back(t.nsecsElapsed() / 1e6);
        }
      } catch (const std::exception&) {
      }
      co_await QCoro::sleepFor(std::chrono::milliseconds(period));
    }
  }
  QCoro::Task<void> watcher(int64_t since) {
    while (running) {
      bool failed = false;
      try {
        auto r = co_await inClient(call("GET", QStringLiteral("/watch?id=%1&since=%2").arg(thread).arg(since)));
        watchBytes += static_cast<size_t>(r.body.size());
        watchReplies++;
        const int64_t seq = nlohmann::json::parse(r.body.toStdString())["seq"];
        if (seq > since) answered[seq]++;
        since = seq;
      } catch (const std::exception& e) {
        fprintf(stderr, "watch: %s\n", e.what());
        failed = true;
      }
      if (failed) co_await QCoro::sleepFor(std::chrono::milliseconds(200));
    }
  }
};

// An own-account host serving one thread of `messages` messages on the host side of `net`; its id.
QString servedThread(HostNet& net, ChatFixture& fx, const QString& title, int messages) {
  ChatService& host = ownAccountHost(fx);
  const QString id = runTask(host.host().createThreadReturningId({}, 0, {}, std::nullopt, false, title));
  ChatThread* t = host.store().find(id);
  for (int i = 0; i < messages; ++i) {
    t->messages.emplace_back(i % 2 ? ChatRole::assistant : ChatRole::user,
                             QStringLiteral("message number %1, a sentence of ordinary length.").arg(i),
                             1700000000 + i);
  }
  host.store().bump(*t);
  EnterNetns in(net.host);
  runTask(host.host().ensureServerForOverlay(net.hostV4));
  return id;
}

void crowdRun(int clients) {
  HostNet net({});
  ChatFixture fx;
  const QString id = servedThread(net, fx, QStringLiteral("bench"), 20);
  ChatService& host = *fx.svc;
  Crowd crowd{net, host, id, {}, {}, {}, {}, 0, 0, true};
  std::vector<QCoro::Task<void>> tasks;
  const int64_t seq0 = host.store().find(id)->seq;
  for (int i = 0; i < clients; ++i) {
    tasks.push_back(crowd.poller(i, clients, 2000));
    tasks.push_back(crowd.watcher(seq0));
  }
  // The loop's longest stall, seen by a 10 ms timer.
  QElapsedTimer tick;
  tick.start();
  double stall = 0;
  int phase = 0;
  QTimer probe;
  probe.setInterval(10);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const double gap = tick.nsecsElapsed() / 1e6 - 10;
    if (getenv("CHAT_BENCH_TRACE") && gap > 200) fprintf(stderr, "stall %.0f ms in phase %d\n", gap, phase);
    stall = std::max(stall, gap);
    tick.restart();
  });
  waitWithEvents([&] { return host.host().watcherCount(id) == static_cast<size_t>(clients); },
                 std::chrono::seconds(30));
  probe.start();
  std::vector<double> fanout;
  for (int m = 0; m < 4; ++m) {
    waitWithEvents([&] { return host.host().watcherCount(id) == static_cast<size_t>(clients); },
                   std::chrono::seconds(10));
    phase = 10 * m + 1;
    waitWithEvents([] { return false; }, std::chrono::milliseconds(1000));
    phase = 10 * m + 2;
    QElapsedTimer t;
    t.start();
    HttpCall post = crowd.call("POST", "/message?id=" + id);
    post.jsonBody =
        QByteArray::fromStdString(nlohmann::json{{"text", "tick"}, {"client_msg_id", "b" + std::to_string(m)}}.dump());
    runTask(crowd.inClient(post));
    phase = 10 * m + 3;
    const int64_t seq = host.store().find(id)->seq;
    waitWithEvents([&] { return crowd.answered[seq] >= clients; }, std::chrono::seconds(20));
    fanout.push_back(t.nsecsElapsed() / 1e6);
  }
  probe.stop();
  crowd.running = false;
  host.env().watchHoldMs = 10;
  host.host().notifyWatchers(id);
  waitWithEvents([] { return false; }, std::chrono::milliseconds(2500));
  runTask(host.host().stopServer());
  printf(
      "%4d clients: /threads p50 %.2f ms p99 %.2f ms | /thread p50 %.2f ms p99 %.2f ms | message to all watchers "
      "p50 %.1f ms max %.1f ms | longest loop stall %.1f ms\n",
      clients, pct(crowd.threadsMs, 0.5), pct(crowd.threadsMs, 0.99), pct(crowd.threadMs, 0.5),
      pct(crowd.threadMs, 0.99), pct(fanout, 0.5), pct(fanout, 1.0), stall);
  fflush(stdout);
}

void bytesPerMessage() {
  HostNet net({});
  ChatFixture fx;
  const QString id = servedThread(net, fx, QStringLiteral("big"), 2000);
  ChatService& host = *fx.svc;
  Crowd crowd{net, host, id, {}, {}, {}, {}, 0, 0, true};
  const int64_t seq = host.store().find(id)->seq;
  std::vector<QCoro::Task<HttpCallResult>> w;
  for (int i = 0; i < 5; ++i)
    w.push_back(crowd.inClient(crowd.call("GET", QStringLiteral("/watch?id=%1&since=%2").arg(id).arg(seq))));
  waitWithEvents([&] { return host.host().watcherCount(id) == 5; }, std::chrono::seconds(10));
  runTask(host.host().storeIncomingMessage(id, QStringLiteral("one more"), {}, QStringLiteral("x"), 0, std::nullopt,
                                           true));
  size_t bytes = 0;
  for (auto& t : w) bytes += static_cast<size_t>(runTask(std::move(t)).body.size());
  runTask(host.host().stopServer());
  printf("bytes sent for one message to 5 watchers of a 2,000-message thread: %zu (%zu per watcher)\n", bytes,
         bytes / 5);
}

// A turn's reply growing in a 2,000-message thread while 5 watchers follow it: what goes over
// the wire, what whole plain answers would have cost, how soon the last chunk reaches every
// watcher, and the host loop's longest stall. The watchers run on a loop of their own, so the
// stall is the host's alone.
void turnFanout() {
  constexpr int kWatchers = 5, kChunks = 500;
  HostNet net({});
  ChatFixture fx;
  const QString id = servedThread(net, fx, QStringLiteral("fanout"), 2000);
  ChatService& host = *fx.svc;
  ChatThread* t = host.store().find(id);
  // The reply that grows.
  t->messages.emplace_back(ChatRole::assistant, QString(), 1700009999);
  host.store().bump(*t);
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
  std::vector<QCoro::Task<void>> tasks;
  const int64_t seq0 = t->seq;
  QMetaObject::invokeMethod(&ctx, [&] {
    for (int i = 0; i < kWatchers; ++i) tasks.push_back(watcher(i, seq0));
  });
  waitWithEvents([&] { return host.host().watcherCount(id) == kWatchers; }, std::chrono::seconds(30));

  QElapsedTimer tick;
  tick.start();
  double stall = 0;
  QTimer probe;
  probe.setInterval(5);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    stall = std::max(stall, tick.nsecsElapsed() / 1e6 - 5);
    tick.restart();
  });
  probe.start();
  // The chunks come as a streaming engine's progress does: text so far, then a bump.
  QString reply;
  QElapsedTimer sinceLast;
  for (int c = 0; c < kChunks; ++c) {
    reply += QStringLiteral("word%1 ").arg(c);
    ChatThread* th = host.store().find(id);
    th->messages.back().text = reply;
    host.store().bump(*th);
    host.store().notifyThreads();
    sinceLast.start();
    waitWithEvents([] { return false; }, std::chrono::milliseconds(10));
  }
  const int64_t last = host.store().find(id)->seq;
  waitWithEvents([&] { return std::all_of(held.begin(), held.end(), [&](const auto& s) { return s >= last; }); },
                 std::chrono::seconds(30));
  const double finalMs = sinceLast.nsecsElapsed() / 1e6;
  probe.stop();
  running = false;
  host.env().watchHoldMs = 10;
  host.host().notifyWatchers(id);
  waitWithEvents([&] { return ended == kWatchers; }, std::chrono::seconds(30));
  QMetaObject::invokeMethod(
      &ctx, [&] { tasks.clear(); }, Qt::BlockingQueuedConnection);
  clients.quit();
  clients.wait();
  runTask(host.host().stopServer());
  printf("turn fan-out: wire %zu plain %zu ratio %.1f final %.1f ms stall %.1f ms\n", wire.load(), plain.load(),
         wire ? static_cast<double>(plain) / static_cast<double>(wire) : 0.0, finalMs, stall);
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
    turnFanout();
    return 0;
  }
  for (int n : {10, 50, 200}) crowdRun(n);
  bytesPerMessage();
  return 0;
}
