// Two devices of a talk project: two real services in two network namespaces joined by a veth
// pair on overlay addresses (each with its own data folder and its own 127.0.0.1:17900), driven
// over IPC. A third namespace plays a caller that is no peer of the project, and then a silent
// sync peer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/proc_harness.h"
#include "support/talk_devices.h"

using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kA = kTalkA, kB = kTalkB;
// kCSide is A's end of the link to C, and kC is C's own end. Both lie in ::2:0/112, apart from the
// ::1:0/112 that A and B share.
const std::string kCSide = "fd2f:9c0a:71e4::2:1", kC = "fd2f:9c0a:71e4::2:3";

void ip(const std::vector<std::string>& args) { talk_ip(args); }

using Device = TalkDevice;

// A sits in the middle, with one veth to B and another to C. SetUp only builds the network: each
// test starts the services itself and gives B its address when it needs it.
class TalkSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    join_talk_devices(a_, b_, "tka", "tkb");
    c_ = std::make_unique<Netns>("tkc");
    ip({"-n", a_.ns->name(), "link", "add", "ac", "type", "veth", "peer", "name", "ca", "netns", c_->name()});
    // With "nodad" the address is usable at once, without the wait for duplicate address
    // detection.
    ip({"-n", a_.ns->name(), "addr", "add", kCSide + "/112", "dev", "ac", "nodad"});
    ip({"-n", c_->name(), "addr", "add", kC + "/112", "dev", "ca", "nodad"});
    for (auto [ns, dev] : {std::pair{a_.ns.get(), "ac"}, {c_.get(), "ca"}})
      ip({"-n", ns->name(), "link", "set", dev, "up"});
    // C has no link in the subnet of kA, so it needs this route through A's near end to dial A's
    // listen address. The links must be up before the route can be added.
    ip({"-n", c_->name(), "-6", "route", "add", "fd2f:9c0a:71e4::1:0/112", "via", kCSide});
    // B's own address comes late, after its daemon already tries to listen on it.
  }
  void TearDown() override {
    // After a skipped SetUp no service has a pid, and stopIfRunning then sends nothing.
    for (Device* d : {&a_, &b_}) d->stopIfRunning();
  }

  Device a_, b_;
  std::unique_ptr<Netns> c_;
};

json register_req(const std::string& root, const std::string& role, const std::string& device, const std::string& peers,
                  const std::string& listen, const std::string& sync_peers, const std::string& ai = "") {
  return talk_register_req(root, role, device, peers, listen, sync_peers, ai);
}

}  // namespace

// The steps build on each other: the archive count and the list of jobs depend on what was
// published and closed before, so a new step in between can change later expectations.
TEST_F(TalkSync, TwoDevicesKeepTheirJobsInStep) {
  a_.start();
  b_.start();
  const std::string listen_a = "[" + kA + "]:9101", listen_b = "[" + kB + "]:9101";
  // A listen address outside the overlay is refused and writes nothing.
  EXPECT_EQ(a_.call(register_req(a_.root(), "central", "pc-a", "pc-b", "0.0.0.0:9101", ""))["error"],
            "listen must be overlay addresses ([fd2f:9c0a:71e4::…]:port), got 0.0.0.0:9101");
  // The refusal has to come before the project folder is made, not only before the config is
  // written.
  EXPECT_FALSE(fs::exists(a_.root()));
  ASSERT_EQ(a_.call(register_req(a_.root(), "central", "pc-a", "pc-b", listen_a, listen_b)), json({{"ok", true}}));
  // Each side listens on its own address and names the other's as its sync peer. Only B gets a
  // command template, since B is the one that carries out orders.
  ASSERT_EQ(b_.call(register_req(b_.root(), "peripheral", "pc-b", "pc-a", listen_b, listen_a, "run {job}/order.md")),
            json({{"ok", true}}));
  EXPECT_TRUE(wait_until([&] { return a_.logged("talk: daemon started (device pc-a, root " + a_.root() + ")"); }, 10s))
      << a_.log();
  EXPECT_TRUE(wait_until(
      [&] { return a_.logged("talk daemon: Central role, device pc-a, interval 5s, listen " + listen_a); }, 10s));
  EXPECT_TRUE(wait_until([&] { return a_.logged("talk daemon: serving syncs on " + listen_a); }, 10s));
  EXPECT_TRUE(wait_until(
      [&] { return b_.logged("talk daemon: Peripheral role, device pc-b, interval 5s, listen " + listen_b); }, 10s));
  // This wait must come before the address is added below. B has no kB yet, so its bind fails, and
  // the line proves that the daemon keeps trying instead of giving up.
  EXPECT_TRUE(wait_until(
      [&] {
        return b_.logged("talk daemon: waiting to bind " + listen_b +
                         " (Cannot assign requested address) — "
                         "adapter not up yet? [attempt 1]");
      },
      10s))
      << b_.log();
  ip({"-n", b_.ns->name(), "addr", "add", kB + "/112", "dev", "ba", "nodad"});
  // The short limit checks that the bind is retried soon after the address appears, without a
  // restart or a new register.
  EXPECT_TRUE(wait_until([&] { return b_.logged("talk daemon: serving syncs on " + listen_b); }, 3500ms)) << b_.log();

  // An order published on A reaches B within a tick or two.
  json created = a_.call({{"cmd", "talk_publish"},
                          {"root", ""},
                          {"to", "pc-b"},
                          {"kind", "run"},
                          {"title", "Check the disk."},
                          {"command", "df -h"},
                          {"deadline", ""}});
  ASSERT_EQ(created["ok"], true) << created;
  const std::string id = created["job"];
  // The logged interval is 5 s, so 20 s leaves room for several ticks. B can only report the order
  // as pending once the file is there.
  ASSERT_TRUE(wait_until([&] { return b_.has(id + "/order.md"); }, 20s)) << b_.log();
  json pending = b_.call({{"cmd", "talk_pending"}});
  // The {job} of the template becomes the job's folder in single quotes, and the file asked for
  // comes back as thread.md. The quotes close before the slash, and a shell joins both parts into
  // one path.
  EXPECT_EQ(pending, json({{"ok", true},
                           {"job", id},
                           {"job_dir", b_.jobs() + "/" + id},
                           {"command", "run '" + b_.jobs() + "/" + id + "'/thread.md"}}));
  EXPECT_EQ(b_.call({{"cmd", "talk_submit_result"},
                     {"job", id},
                     {"status", "ok"},
                     {"verdict", "fine"},
                     {"body", "Disk is fine."}}),
            json({{"ok", true}}));
  // An id of the usual form that matches no job must give an error and not create a folder for it.
  EXPECT_EQ(b_.call({{"cmd", "talk_submit_result"},
                     {"job", "20991231-2359_0000"},
                     {"status", "ok"},
                     {"verdict", ""},
                     {"body", ""}})["error"],
            "no such job: 20991231-2359_0000");
  // Results are filed by device and number, so B's first one is pc-b/0001.md. Once it is on A, the
  // status below can list it.
  ASSERT_TRUE(wait_until([&] { return a_.has(id + "/results/pc-b/0001.md"); }, 20s)) << a_.log();
  json status = a_.call({{"cmd", "talk_status"}, {"root", ""}});
  ASSERT_EQ(status["jobs"].size(), 1u) << status;
  EXPECT_EQ(status["jobs"][0]["reported"], json::parse(R"([{"device":"pc-b","status":"ok","verdict":"fine"}])"));
  ASSERT_TRUE(wait_until(
      [&] {
        json s = a_.call({{"cmd", "talk_status"}, {"root", ""}});
        // If the reply has no "connected" list, the lookup yields null, the loop runs zero times
        // and the poll tries again.
        for (const json& p : s["connected"])
          if (p["ip"] == kB) return true;
        return false;
      },
      10s))
      << a_.call({{"cmd", "talk_status"}, {"root", ""}});

  // Closed on A: the central sweep archives it.
  EXPECT_EQ(a_.call({{"cmd", "talk_close"}, {"root", ""}, {"job", id}}), json({{"ok", true}}));
  // Closing only answers the request; the move to the archive happens later in the daemon's sweep,
  // hence the polling.
  ASSERT_TRUE(wait_until([&] { return fs::exists(a_.root() + "/archive/" + id + "/order.md"); }, 20s));
  EXPECT_TRUE(wait_until([&] { return a_.logged(id + ": archived (1 results, closed)"); }, 10s));
  EXPECT_EQ(a_.call({{"cmd", "talk_status"}, {"root", ""}})["archived"], 1);

  // A room's job, written by the app on A, travels; deleting the room removes it on both.
  const std::string room_job = "20261214-0300_00aa";
  fs::create_directories(a_.jobs() + "/" + room_job);
  // The stream is a temporary, so the file is flushed and closed when this statement ends. The
  // "thread" line ties the job to the room that is deleted below.
  std::ofstream(a_.jobs() + "/" + room_job + "/order.md")
      << "---\njob: " << room_job << "\nfrom: pc-a\nto: all\nkind: run\nthread: room-7\n---\nhi\n";
  // B must hold the job before the room is deleted, or its absence on B would prove nothing.
  ASSERT_TRUE(wait_until([&] { return b_.has(room_job + "/order.md"); }, 20s));
  EXPECT_EQ(a_.call({{"cmd", "talk_room_deleted"}, {"thread", "room-7"}}), json({{"ok", true}}));
  EXPECT_TRUE(wait_until([&] { return a_.logged("talk: 방 room-7 삭제 — tombstone 1건 발행"); }, 10s));
  EXPECT_TRUE(wait_until([&] { return !a_.has(room_job) && !b_.has(room_job); }, 15s));
  // The tombstone carries the job's id and stays on B after the job itself is gone, which shows
  // that the deletion travelled as a record.
  EXPECT_TRUE(b_.has(".tombstones/" + room_job));

  // A caller that is no device of the project is refused, with one line.
  int fd = c_->socket_in(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(9101);
  inet_pton(AF_INET6, kA.c_str(), &sa.sin6_addr);
  // The connect succeeds even for a refused caller, because the refusal comes after the TCP
  // handshake. It shows as an end of stream with no byte sent.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << errno;
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 0);  // closed without an exchange
  close(fd);
  EXPECT_TRUE(wait_until(
      [&] {
        return a_.logged("sync: refused " + kC + " (not an overlay address of a sync peer or device of this project)");
      },
      5s));

  // After a restart A serves the same root again.
  a_.stop();
  a_.start();
  EXPECT_TRUE(wait_until([&] { return a_.logged("talk: daemon started (device pc-a, root " + a_.root() + ")"); }, 10s))
      << a_.log();
  // No register was sent after the restart, so a device name in the reply means that A took up its
  // saved root by itself.
  EXPECT_EQ(a_.call({{"cmd", "talk_status"}, {"root", ""}})["device"], "pc-a");

  // A silent sync peer in C: it takes the connection and never answers. Unregistering while
  // the pull waits on it answers after the daemon's wind-down, not after the 30 s time-out.
  int silent = c_->socket_in(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 la{};
  la.sin6_family = AF_INET6;
  la.sin6_port = htons(9101);
  inet_pton(AF_INET6, kC.c_str(), &la.sin6_addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&la), sizeof la), 0) << errno;
  // Nothing here ever calls accept. The kernel completes the handshake from the backlog, so the
  // daemon sees an open connection that stays mute.
  ASSERT_EQ(listen(silent, 4), 0);
  // Registering the same root again replaces the sync peer B with the silent one in C.
  ASSERT_EQ(a_.call(register_req(a_.root(), "central", "pc-a", "pc-b", listen_a, "[" + kC + "]:9101")),
            json({{"ok", true}}));
  struct pollfd p {
    silent, POLLIN, 0
  };
  // A listening socket turns readable when a connection waits in its queue. Unregistering before
  // that would not catch the daemon in the middle of a pull.
  ASSERT_EQ(poll(&p, 1, 15000), 1) << "the daemon never dialed the silent peer";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(a_.call({{"cmd", "talk_unregister"}}), json({{"ok", true}}));
  // The limit lies between the 3 s wind-down named in the log line below and the 30 s time-out, so
  // it tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(wait_until(
      [&] { return a_.logged("talk: daemon still winding down after 3s — not waiting (" + a_.root() + ")"); }, 10s))
      << a_.log();
  // With the saved root gone, a later start has no project to take up.
  EXPECT_FALSE(fs::exists(a_.dir.path() + "/pd/QO/talk_root.txt"));
  // The socket stays open until here, since closing it earlier would end the stalled pull and with
  // it the case under test.
  close(silent);
}

TEST_F(TalkSync, OrdersInFoldersOfAnyNameTravelAndAreAnswered) {
  a_.start();
  b_.start();
  // The late bind is not the subject here, so B gets its address before it is registered.
  ip({"-n", b_.ns->name(), "addr", "add", kB + "/112", "dev", "ba", "nodad"});
  const std::string listen_a = "[" + kA + "]:9101", listen_b = "[" + kB + "]:9101";
  ASSERT_EQ(a_.call(register_req(a_.root(), "central", "pc-a", "pc-b", listen_a, listen_b)), json({{"ok", true}}));
  ASSERT_EQ(b_.call(register_req(b_.root(), "peripheral", "pc-b", "pc-a", listen_b, listen_a, "run {job}/order.md")),
            json({{"ok", true}}));

  // An order an agent wrote under a name of its own, beside a folder that is no job.
  const std::string id = "디스크 점검-Agent.1";
  fs::create_directories(a_.jobs() + "/" + id);
  // This folder holds an order.md too, so it is not passed over for lack of one. It is written
  // before the good order, so the sync that brings that order to B could have brought this one as
  // well.
  fs::create_directories(a_.jobs() + "/bad\x01name");
  std::ofstream(a_.jobs() + "/bad\x01name/order.md") << "---\njob: x\nfrom: pc-a\nto: all\nkind: run\n---\n";
  std::ofstream(a_.jobs() + "/" + id + "/order.md")
      << "---\njob: " << id << "\nfrom: pc-a\nto: [pc-b]\nkind: run\n---\n# 목표 (한 줄)\nCheck the disk.\n";
  ASSERT_TRUE(wait_until([&] { return b_.has(id + "/order.md"); }, 30s)) << b_.log();
  // The id holds a space, so the quotes around the folder are what keep the path one word for a
  // shell.
  EXPECT_EQ(b_.call({{"cmd", "talk_pending"}}), json({{"ok", true},
                                                      {"job", id},
                                                      {"job_dir", b_.jobs() + "/" + id},
                                                      {"command", "run '" + b_.jobs() + "/" + id + "'/thread.md"}}));
  EXPECT_EQ(b_.call({{"cmd", "talk_submit_result"}, {"job", id}, {"status", "ok"}, {"verdict", "fine"}, {"body", "ok"}}),
            json({{"ok", true}}));
  // Once B has answered, the job is no longer offered, although it is still open on A.
  EXPECT_EQ(b_.call({{"cmd", "talk_pending"}})["job"], "");
  ASSERT_TRUE(wait_until([&] { return a_.has(id + "/results/pc-b/0001.md"); }, 30s)) << a_.log();
  json status = a_.call({{"cmd", "talk_status"}, {"root", ""}});
  // Two folders lie under A's jobs, but only one counts as a job.
  ASSERT_EQ(status["jobs"].size(), 1u) << status;
  EXPECT_EQ(status["jobs"][0]["id"], id);
  EXPECT_EQ(status["jobs"][0]["reported"], json::parse(R"([{"device":"pc-b","status":"ok","verdict":"fine"}])"));

  // A follow-up from A asks B again; then A closes and its sweep archives the job.
  EXPECT_EQ(a_.call({{"cmd", "talk_followup"}, {"job", id}, {"body", "and the other disk?"}}), json({{"ok", true}}));
  // The follow-up makes the same id pending on B again, with no new job. It has to travel first,
  // so this polls.
  ASSERT_TRUE(wait_until([&] { return b_.call({{"cmd", "talk_pending"}})["job"] == id; }, 30s)) << b_.log();
  // Joined to the jobs folder, names such as "." or ".." would lead to that folder or its parent.
  // They must get the same answer as an unknown job, even while a real one is pending.
  for (const std::string bad : {"", ".", "..", "a/b", ".tombstones", "x:y"})
    EXPECT_EQ(
        b_.call({{"cmd", "talk_submit_result"}, {"job", bad}, {"status", "ok"}, {"verdict", ""}, {"body", ""}})["error"],
        "no such job: " + bad);
  EXPECT_EQ(a_.call({{"cmd", "talk_close"}, {"root", ""}, {"job", id}}), json({{"ok", true}}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(a_.root() + "/archive/" + id + "/order.md"); }, 30s)) << a_.log();
  // Checked last, after the order, B's result and the follow-up have crossed, so the folder had
  // several chances to travel.
  EXPECT_FALSE(b_.has("bad\x01name"));
}
