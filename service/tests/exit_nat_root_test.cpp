// Kernel-NAT forwarding of the NetConfig in namespace "host": the NAT table comes and goes,
// and only forwarding that this process turned on is turned off again.
#include <gtest/gtest.h>

#include <memory>

#include "service/src/exit_gateway.h"
#include "service/src/log.h"
#include "service/src/net_config.h"
#include "support/proc_harness.h"
#include "support/tvn_netns.h"

using namespace torvane;
using namespace torvane::testing;

namespace {

// Two namespaces joined by a veth pair: the host has tvn0 as its uplink, through the default
// route, and a tun adapter named Torvane. Each test starts from new namespaces, so forwarding
// flags and nft tables do not carry over.
class ExitNatNs : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<Netns>("tvnhost");
    router_ = std::make_unique<Netns>("tvnrouter");
    const std::string h = host_->name(), r = router_->name();
    must(run_program({"ip", "-n", h, "link", "add", "tvn0", "type", "veth", "peer", "name", "tvn1", "netns", r}),
         "veth");
    must(run_program({"ip", "-n", h, "addr", "add", "198.19.63.2/24", "dev", "tvn0"}), "addr");
    must(run_program({"ip", "-n", h, "link", "set", "tvn0", "up"}), "up");
    // Comes after the address and the link-up, because the kernel refuses a route whose gateway is
    // not yet reachable on that device.
    must(run_program({"ip", "-n", h, "route", "add", "default", "via", "198.19.63.1", "dev", "tvn0"}), "default");
    tun_ = std::make_unique<TestTun>(*host_, "Torvane");
    must(run_program({"ip", "-n", h, "link", "set", "Torvane", "up"}), "up");
    // Interface names belong to a namespace, so the lookup has to run inside the host's.
    run_in_netns(*host_, [&] { luid_ = *quenlet::platform::luid_of_name("Torvane"); });
  }
  void TearDown() override {
    tun_.reset();
    router_.reset();
    host_.reset();
  }

  // Drops the newline sysctl prints. If the command yields nothing, the result is empty and
  // matches neither "0" nor "1".
  std::string forwarding(const std::string& dev) {
    std::string out;
    run_program({"ip", "netns", "exec", host_->name(), "sysctl", "-n", "net.ipv4.conf." + dev + ".forwarding"}, &out);
    return out.substr(0, out.find('\n'));
  }
  void set_forwarding(const std::string& dev, const char* v) {
    must(host_->exec({"sysctl", "-q", "-w", "net.ipv4.conf." + dev + ".forwarding=" + v}), "sysctl");
  }
  bool nat_table() { return host_->exec({"nft", "list", "table", "ip", "TorvaneExitNat"}) == 0; }
  // Builds a new NetConfig for each call, so enable and disable run on different objects, and what
  // has to be undone must outlast the one that enabled it.
  void in_host(const std::function<void(quenlet::NetConfig&)>& fn) {
    run_in_netns(*host_, [&] { fn(*service::make_net_config(luid_)); });
  }

  std::unique_ptr<Netns> host_, router_;
  std::unique_ptr<TestTun> tun_;
  quenlet::platform::NetLuid luid_ = 0;
};

TEST_F(ExitNatNs, UndoesOnlyWhatItDid) {
  struct Case {
    const char* adapter_before;
    const char* uplink_before;
  };
  // After enabling, both flags read 1 in each case, so only the remembered earlier state can tell
  // them apart. With {"1","0"}, disabling puts tvn0 back to 0 and leaves Torvane at 1. The cases
  // share one process, so a record left over from {"1","0"} would wrongly switch tvn0 off in
  // {"1","1"}.
  for (Case c : {Case{"0", "0"}, Case{"1", "0"}, Case{"1", "1"}}) {
    SCOPED_TRACE(std::string(c.adapter_before) + c.uplink_before);
    set_forwarding("Torvane", c.adapter_before);
    set_forwarding("tvn0", c.uplink_before);
    in_host([](quenlet::NetConfig& nc) {
      EXPECT_TRUE(nc.exit_nat_available());
      EXPECT_EQ(nc.enable_exit_nat().error(), "");
    });
    EXPECT_EQ(forwarding("Torvane"), "1");
    EXPECT_EQ(forwarding("tvn0"), "1");
    EXPECT_TRUE(nat_table());
    in_host([](quenlet::NetConfig& nc) { nc.disable_exit_nat(); });
    EXPECT_FALSE(nat_table());
    EXPECT_EQ(forwarding("Torvane"), c.adapter_before);
    EXPECT_EQ(forwarding("tvn0"), c.uplink_before);
  }
}

// The release of a data plane calls disable_exit_nat without any enable: forwarding that
// someone else turned on stays on.
TEST_F(ExitNatNs, DisableWithoutEnableLeavesForwardingAlone) {
  set_forwarding("Torvane", "1");
  set_forwarding("tvn0", "1");
  // No NAT table exists at this point either, so disabling must cope with having nothing to
  // remove.
  in_host([](quenlet::NetConfig& nc) { nc.disable_exit_nat(); });
  EXPECT_EQ(forwarding("Torvane"), "1");
  EXPECT_EQ(forwarding("tvn0"), "1");
  EXPECT_FALSE(nat_table());
}

}  // namespace
