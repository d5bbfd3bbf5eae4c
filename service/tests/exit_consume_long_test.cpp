// VPN consume through an exit at size: a 200 MB download arrives whole, 2,000 concurrent
// connections from one consumer stay within the NAT's per-peer limit while both services keep
// answering (the exit started with the open-file limit a system service gets), and an idle UDP
// conversation is retired 60 to 65 s after its last datagram.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/exit_consume_rig.h"

using namespace torvane;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

// Accepts every connection on addr:port and keeps it until the peer closes it.
const char* const kHolder = R"(
import socket,selectors,sys,resource
resource.setrlimit(resource.RLIMIT_NOFILE,(8192,8192))
l=socket.socket(); l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
l.bind((sys.argv[1],int(sys.argv[2]))); l.listen(4096); l.setblocking(False)
sel=selectors.DefaultSelector(); sel.register(l,selectors.EVENT_READ)
while True:
  for k,_ in sel.select():
    if k.fileobj is l:
      try:
        c,_=l.accept(); c.setblocking(False); sel.register(c,selectors.EVENT_READ)
      except BlockingIOError: pass
    else:
      try: d=k.fileobj.recv(4096)
      except OSError: d=b''
      if not d: sel.unregister(k.fileobj); k.fileobj.close()
)";

// Opens argv[3] connections to argv[1]:argv[2] at once, prints how many were established
// within 15 s, then holds them all until the file argv[4] exists.
const char* const kOpener = R"(
import socket,select,sys,time,os,resource,errno
resource.setrlimit(resource.RLIMIT_NOFILE,(8192,8192))
n=int(sys.argv[3]); socks=[]
for i in range(n):
  s=socket.socket(); s.setblocking(False)
  try: s.connect((sys.argv[1],int(sys.argv[2])))
  except BlockingIOError: pass
  socks.append(s)
p=select.poll(); pending={s.fileno():s for s in socks}
for s in socks: p.register(s,select.POLLOUT)
ok=0; end=time.time()+15
while pending and time.time()<end:
  for fd,ev in p.poll(200):
    s=pending.pop(fd); p.unregister(fd)
    if s.getsockopt(socket.SOL_SOCKET,socket.SO_ERROR)==0: ok+=1
print(ok,flush=True)
while not os.path.exists(sys.argv[4]): time.sleep(0.1)
)";

class ExitConsumeLong : public ExitConsumeRig {
 protected:
  ExitConsumeLong() {
    blob_bytes_ = 200'000'000;
    exit_.nofile = "1024:";  // what systemd gives a service
  }
  // Opens n connections at once from the consumer to a holder on the internet side and keeps
  // them while `check` runs and both services are asked for their status; then lets them go
  // and waits until new flows are served again. The number that were established.
  int hold_many_flows(int n, const std::function<void()>& check) {
    const std::string holder = dir_.path() + "/holder.py", opener = dir_.path() + "/opener.py",
                      release = dir_.path() + "/release";
    std::ofstream(holder) << kHolder;
    std::ofstream(opener) << kOpener;
    std::ofstream(dir_.path() + "/www/small") << "small";
    std::filesystem::remove(release);
    Child hold = Child::start({"python3", holder, kWeb, "9000"}, {}, dir_.path() + "/holder.log", net_.get());
    EXPECT_TRUE(listening(*net_, kWeb, 9000));
    const std::string out = dir_.path() + "/opener.log";
    Child open = Child::start({"python3", opener, kWeb, "9000", std::to_string(n), release}, {}, out,
                              consumer_.ns.get());
    EXPECT_TRUE(wait_until([&] { return read_text(out).find('\n') != std::string::npos; }, 30s));
    const int established = std::atoi(read_text(out).c_str());
    check();
    EXPECT_NE(exit_.call(R"({"cmd":"get_status"})").find(R"("exit_gateway_enabled":true)"), std::string::npos);
    EXPECT_NE(consumer_.call(R"({"cmd":"get_status"})").find(R"("vpn_consume_vid":4214)"), std::string::npos);
    EXPECT_LE(exit_threads(), 2u * 1024 + 64);

    // Let go: the flows end and new ones are served again.
    std::ofstream(release) << "";
    EXPECT_TRUE(open.wait(10s).has_value());
    EXPECT_TRUE(wait_until(
        [&] {
          return consumer_.exec(std::string("curl -sS -o /dev/null --max-time 2 http://") + kWeb + ":8080/small") == 0;
        },
        30s))
        << tail(exit_.log());
    EXPECT_TRUE(wait_until([&] { return exit_threads() < 256; }, 30s)) << exit_threads();
    hold.signal(SIGKILL);
    hold.wait(5s);
    return established;
  }
  static std::string tail(const std::string& s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; }
  size_t exit_threads() const {
    std::string st = read_text("/proc/" + std::to_string(exit_.child.pid()) + "/status");
    size_t at = st.find("Threads:");
    return at == std::string::npos ? 0 : std::stoul(st.substr(at + 8));
  }
};

TEST_F(ExitConsumeLong, BigDownloadManyFlowsAndIdleUdp) {
  // One UDP conversation, then silence: watched while the rest runs.
  std::string out;
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(consumer_.exec(std::string("dig +short +tries=1 +time=3 @") + kDns + " idle.example.com", &out), 0);
  ASSERT_EQ(out, std::string(kDnsAnswer) + "\n");
  std::atomic<bool> watching{true};
  std::atomic<int64_t> retired_ms{-1};  // after the datagram
  std::thread watch([&] {
    while (watching && retired_ms < 0) {
      if (exit_.log().find("usernat: retired 1 idle UDP flow(s)") != std::string::npos)
        retired_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
      std::this_thread::sleep_for(200ms);
    }
  });

  EXPECT_EQ(fetch_sha(180), blob_sha());
  EXPECT_EQ(last_web_client(), kExitUnderlay);

  // 2,000 connections at once from one consumer: the per-peer limit holds, and both services
  // keep answering.
  const int established = hold_many_flows(2000, [&] {
    EXPECT_TRUE(exit_.logged("usernat: flow limit reached for 100.64.16.117 (1024 of 1024 per peer")) << exit_.log();
  });
  EXPECT_GE(established, 1000);
  EXPECT_LE(established, 1024);

  // The idle conversation went 60 to 65 s after its last datagram.
  EXPECT_TRUE(wait_until([&] { return retired_ms >= 0; }, 90s));
  watching = false;
  watch.join();
  EXPECT_GE(retired_ms, 59500);
  EXPECT_LE(retired_ms, 66000);
}

// A service whose hard limit of open files is low: the NAT keeps the descriptors the rest of
// the service needs, so IPC and the tunnel go on working while flows are refused.
class ExitConsumeLowFileLimit : public ExitConsumeLong {
 protected:
  ExitConsumeLowFileLimit() {
    blob_bytes_ = 4000000;
    exit_.nofile = "1024:1024";
  }
};

TEST_F(ExitConsumeLowFileLimit, FlowsStopShortOfTheServicesDescriptors) {
  const int established = hold_many_flows(600, [&] {
    EXPECT_TRUE(exit_.logged("usernat: open-file limit reached (")) << tail(exit_.log());
  });
  EXPECT_GE(established, 200);
  EXPECT_LE(established, 256);
  EXPECT_EQ(fetch_sha(), blob_sha());
}

}  // namespace
