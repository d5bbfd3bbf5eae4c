// Encryption and decryption spread over a pool of workers: what comes out keeps the order it
// went in even when jobs finish out of order, counters are taken in order, and the replay
// window still refuses a counter seen twice when the copies are decrypted side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "quenlet/src/wireguard/messages.h"
#include "quenlet/src/wireguard/ordered_pipeline.h"
#include "quenlet/src/wireguard/session_manager.h"
#include "quenlet/tests/support/packet_builder.h"
#include "quenlet/tests/support/session_pair.h"

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;

// A gate a worker can be held at until another job has been worked.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return open; });
  }
};

struct NumberJob {
  int seq = 0;
  std::vector<int> payload;
  std::thread::id worked_on;
};

TEST(DataPlanePipeline, JobsComeOutInOrderWhileTheFirstIsHeld) {
  // {workers, jobs, capacity}: the first job is held until the last one was worked, so every
  // other job finishes before it; the order still holds.
  const struct { size_t workers, jobs, capacity; } cases[] = {{2, 3, 8}, {4, 40, 64}, {8, 200, 16}, {4, 17, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE("workers " + std::to_string(c.workers) + ", jobs " + std::to_string(c.jobs));
    Gate last_worked;
    std::atomic<bool> held_ok{true};
    std::vector<int> out;
    std::set<std::thread::id> threads;
    {
      OrderedPipeline<NumberJob> pipe(
          "test", c.workers, c.capacity,
          [&](NumberJob& j) {
            if (j.seq == 0 && c.jobs <= c.capacity && !last_worked.wait()) held_ok = false;
            for (auto& v : j.payload) v = v * 2 + 1;
            j.worked_on = std::this_thread::get_id();
            if (j.seq == int(c.jobs) - 1) last_worked.release();
          },
          [&](std::span<NumberJob> jobs) {
            for (auto& j : jobs) {
              for (size_t i = 0; i < j.payload.size(); ++i) EXPECT_EQ(j.payload[i], int(i) * 2 + 1);
              out.push_back(j.seq);
              threads.insert(j.worked_on);
            }
          });
      for (size_t i = 0; i < c.jobs; ++i) {
        NumberJob j{int(i), {}, {}};
        j.payload.resize(i % 7 * 100);
        for (size_t k = 0; k < j.payload.size(); ++k) j.payload[k] = int(k);
        pipe.submit(std::move(j));
      }
    }  // the destructor works off and delivers everything submitted
    EXPECT_TRUE(held_ok.load());
    ASSERT_EQ(out.size(), c.jobs);
    for (size_t i = 0; i < c.jobs; ++i) EXPECT_EQ(out[i], int(i));
    if (c.jobs <= c.capacity) {
      EXPECT_GE(threads.size(), 2u);  // the held job and the rest
    }
  }
}

TEST(DataPlanePipeline, OneWorkerAndInlineRunsKeepTheOrder) {
  Gate held;
  std::vector<int> out;
  std::thread::id delivered_on;
  {
    OrderedPipeline<NumberJob> pipe(
        "test", 1, 4,
        [&](NumberJob& j) {
          if (j.seq == 1) held.wait();
        },
        [&](std::span<NumberJob> jobs) {
          for (auto& j : jobs) out.push_back(j.seq);
          delivered_on = std::this_thread::get_id();
        });
    NumberJob first{0, {}, {}};
    EXPECT_TRUE(pipe.run_inline_if_idle(first));  // idle: worked and delivered right here
    EXPECT_EQ(delivered_on, std::this_thread::get_id());
    pipe.submit(NumberJob{1, {}, {}});
    NumberJob third{2, {}, {}};
    EXPECT_FALSE(pipe.run_inline_if_idle(third));  // job 1 is in flight: it must wait its turn
    pipe.submit(std::move(third));
    held.release();
  }
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2}));
}

// Two sessions with their handshake done.
struct Connected : testing::SessionPair {
  Connected() : SessionPair(31, 32) { connect(); }
};

// Packet i: a UDP packet whose source port names it and whose size follows the table.
wg::Bytes numbered_packet(size_t i) {
  static const int kSizes[] = {8, 1372, 64, 1452, 200, 0, 999};
  int body = kSizes[i % std::size(kSizes)];
  return testing::ipv4_packet("100.64.0.1", "100.64.0.2", {17, uint16_t(1000 + i), 9, 0x02, 8 + body});
}

struct SealJob {
  std::vector<wg::Session::SealTicket> tickets;
  std::vector<wg::Bytes> plain, sealed;
};

struct OpenItem {
  wg::Session::OpenTicket ticket;
  wg::Bytes datagram, plain;
  bool opened = false;
};

TEST(DataPlanePipeline, SealedInParallelOpenedInParallelAndReplaysRefused) {
  Connected c;
  constexpr size_t kPackets = 300, kPerJob = 7;
  // Counters taken in order on this thread, sealing on four workers, datagrams out in order.
  std::vector<wg::Bytes> wire;
  {
    OrderedPipeline<SealJob> tx(
        "test-tx", 4, 8,
        [&](SealJob& j) {
          for (size_t i = 0; i < j.plain.size(); ++i) {
            j.sealed[i].resize(wg::Session::sealed_size(j.plain[i].size()));
            c.a->seal(j.tickets[i], j.plain[i], j.sealed[i].data());
          }
        },
        [&](std::span<SealJob> jobs) {
          for (auto& j : jobs)
            for (auto& d : j.sealed) wire.push_back(std::move(d));
        });
    SealJob job;
    for (size_t i = 0; i < kPackets; ++i) {
      auto pkt = numbered_packet(i);
      std::optional<wg::Bytes> instead;
      auto t = wg::session_begin_seal(*c.a, pkt, instead);
      ASSERT_TRUE(t);
      job.tickets.push_back(*t);
      job.plain.push_back(std::move(pkt));
      job.sealed.emplace_back();
      if (job.plain.size() == kPerJob) tx.submit(std::exchange(job, {}));
    }
    tx.submit(std::move(job));
  }
  ASSERT_EQ(wire.size(), kPackets);
  for (size_t i = 0; i < kPackets; ++i) EXPECT_EQ(wg::load_le64(wire[i].data() + wg::kDataCounter), i);

  // Arrival order: everything, with datagram 5 arriving a second time right after itself (both
  // copies pass the first check and are decrypted side by side) and datagram 9 once more at the end.
  std::vector<size_t> arrival;
  for (size_t i = 0; i < kPackets; ++i) {
    arrival.push_back(i);
    if (i == 5) arrival.push_back(5);
  }
  arrival.push_back(9);

  std::vector<std::pair<size_t, wg::Decapsulated>> finished;
  std::atomic<size_t> finished_count{0};
  size_t refused_early = 0;
  {
    OrderedPipeline<OpenItem> rx(
        "test-rx", 4, 16,
        [](OpenItem& it) {
          it.plain.resize(it.datagram.size() - wg::kTransportMinLen);
          it.opened = wg::Session::open(it.ticket, it.datagram, it.plain.data());
        },
        [&](std::span<OpenItem> items) {
          for (auto& it : items) {
            size_t n = wg::load_le64(it.datagram.data() + wg::kDataCounter);
            finished.emplace_back(n, wg::session_finish_open(*c.b, it.ticket, it.datagram.size(), it.opened,
                                                             std::move(it.plain)));
            ++finished_count;
          }
        });
    size_t submitted = 0;
    for (size_t k = 0; k < arrival.size(); ++k) {
      const auto& d = wire[arrival[k]];
      if (k + 1 < arrival.size() && arrival[k + 1] == arrival[k]) {
        // Both copies pass the first check before either is decrypted.
        auto t1 = wg::session_begin_open(*c.b, d), t2 = wg::session_begin_open(*c.b, d);
        ASSERT_TRUE(t1 && t2);
        rx.submit(OpenItem{std::move(*t1), d, {}, false});
        rx.submit(OpenItem{std::move(*t2), d, {}, false});
        submitted += 2;
        ++k;
        continue;
      }
      if (k == arrival.size() - 1) {
        // The late copy arrives once everything before it has been finished.
        while (finished_count.load() != submitted) std::this_thread::sleep_for(1ms);
      }
      auto t = wg::session_begin_open(*c.b, d);
      if (!t) {
        ++refused_early;
        continue;
      }
      rx.submit(OpenItem{std::move(*t), d, {}, false});
      ++submitted;
    }
  }
  EXPECT_EQ(refused_early, 1u);  // the late copy of 9: the window already holds it
  ASSERT_EQ(finished.size(), kPackets + 1);
  size_t next = 0, refused = 0;
  for (auto& [n, r] : finished) {
    if (r.kind == wg::DecapKind::Refused) {
      EXPECT_EQ(n, 5u);  // the second copy of 5
      ++refused;
      continue;
    }
    ASSERT_EQ(r.kind, wg::DecapKind::WriteToAdapter);
    EXPECT_EQ(n, next);
    EXPECT_EQ(r.data, numbered_packet(next));
    ++next;
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(next, kPackets);
}

// A run of counters taken at once continues the single ones and is continued by them; its
// packets may be sealed in any order and open at the peer as the counters say. Without keys
// there is no run (the packets then go one by one, queued for the handshake).
TEST(DataPlanePipeline, RunOfCountersSealsInAnyOrderAndOpensInTurn) {
  Connected c;
  std::vector<wg::Bytes> wire(5);
  auto seal_single = [&](size_t i) {
    auto pkt = numbered_packet(i);
    std::optional<wg::Bytes> instead;
    auto t = wg::session_begin_seal(*c.a, pkt, instead);
    ASSERT_TRUE(t);
    wire[i].resize(wg::Session::sealed_size(pkt.size()));
    c.a->seal(*t, pkt, wire[i].data());
  };
  seal_single(0);
  auto run = c.a->begin_seal_run(3);
  ASSERT_TRUE(run);
  seal_single(4);
  for (size_t nth : {2, 0, 1}) {
    auto pkt = numbered_packet(1 + nth);
    wire[1 + nth].resize(wg::Session::sealed_size(pkt.size()));
    c.a->seal_nth(*run, nth, pkt, wire[1 + nth].data());
  }
  for (size_t i = 0; i < wire.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wg::load_le64(wire[i].data() + wg::kDataCounter), i);
    auto r = wg::session_decapsulate(*c.b, wire[i], std::nullopt);
    ASSERT_EQ(r.kind, wg::DecapKind::WriteToAdapter);
    EXPECT_EQ(r.data, numbered_packet(i));
  }
  EXPECT_FALSE(c.a->begin_seal_run(0));
  testing::SessionPair unconnected(41, 42);
  EXPECT_FALSE(unconnected.a->begin_seal_run(4));
}

TEST(DataPlanePipeline, TamperedDatagramRefusedAndTheWindowUntouched) {
  Connected c;
  auto pkt = numbered_packet(1);
  auto d = *wg::session_encapsulate(*c.a, pkt);
  auto bad = d;
  bad.back() ^= 1;
  auto t = wg::session_begin_open(*c.b, bad);
  ASSERT_TRUE(t);
  wg::Bytes plain(bad.size() - wg::kTransportMinLen);
  bool opened = wg::Session::open(*t, bad, plain.data());
  EXPECT_FALSE(opened);
  EXPECT_EQ(wg::session_finish_open(*c.b, *t, bad.size(), opened, std::move(plain)).kind, wg::DecapKind::Refused);
  // The forged copy did not take the counter: the real datagram still gets in.
  EXPECT_EQ(wg::session_decapsulate(*c.b, d, std::nullopt).kind, wg::DecapKind::WriteToAdapter);
  EXPECT_FALSE(wg::session_begin_open(*c.b, d));
}

TEST(DataPlanePipeline, OpenRunFinishesEachDatagramAsAloneInTurn) {
  Connected c;
  std::vector<wg::Bytes> wire;
  for (size_t i = 0; i < 4; ++i) wire.push_back(*wg::session_encapsulate(*c.a, numbered_packet(i)));
  // One receive's datagrams in arrival order: a forged copy, and a copy of one already in the run
  // (both pass the window's first check, as copies opened side by side do).
  const struct {
    size_t datagram;
    bool forged;
    wg::DecapKind want;
  } arrivals[] = {{0, false, wg::DecapKind::WriteToAdapter},
                  {1, false, wg::DecapKind::WriteToAdapter},
                  {3, true, wg::DecapKind::Refused},
                  {1, false, wg::DecapKind::Refused},
                  {2, false, wg::DecapKind::WriteToAdapter}};
  const size_t n = std::size(arrivals);
  std::vector<wg::Bytes> copies;
  std::vector<wg::Session::OpenTicket> tickets;
  tickets.reserve(n);
  uint64_t accepted_bytes = 0;
  for (const auto& a : arrivals) {
    copies.push_back(wire[a.datagram]);
    if (a.forged) copies.back().back() ^= 1;
    auto t = wg::session_begin_open(*c.b, copies.back(), tickets.empty() ? nullptr : &tickets.back());
    ASSERT_TRUE(t);
    tickets.push_back(*t);
    if (a.want != wg::DecapKind::Refused) accepted_bytes += copies.back().size();
  }
  std::vector<wg::Session::Opened> run;
  for (size_t i = 0; i < n; ++i) {
    wg::Bytes plain(copies[i].size() - wg::kTransportMinLen);
    bool opened = wg::Session::open(tickets[i], copies[i], plain.data());
    run.push_back({&tickets[i], copies[i].size(), opened, std::move(plain)});
  }
  const uint64_t rx_before = c.b->rx_bytes();
  std::vector<wg::Decapsulated> out;
  wg::session_finish_open_run(*c.b, run, out);
  ASSERT_EQ(out.size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("arrival " + std::to_string(i));
    EXPECT_EQ(out[i].kind, arrivals[i].want);
    if (arrivals[i].want == wg::DecapKind::WriteToAdapter) {
      EXPECT_EQ(out[i].data, numbered_packet(arrivals[i].datagram));
    }
    // A refused datagram's buffer stays with the caller, for reuse.
    EXPECT_EQ(run[i].plain.capacity() != 0, arrivals[i].want == wg::DecapKind::Refused);
  }
  EXPECT_EQ(c.b->rx_bytes() - rx_before, accepted_bytes);
  // The forged copy took no counter; the real ones did.
  EXPECT_EQ(wg::session_decapsulate(*c.b, wire[3], std::nullopt).kind, wg::DecapKind::WriteToAdapter);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(wg::session_begin_open(*c.b, wire[i]));
}

}  // namespace
}  // namespace torvane::quenlet
