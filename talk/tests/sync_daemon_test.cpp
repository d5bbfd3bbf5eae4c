// Who may start an exchange with the talk daemon, and how its listen text is split.
#include <gtest/gtest.h>

#include "talk/src/sync_daemon.h"

namespace torvane::talk {
namespace {

TEST(SyncDaemon, AllowedSourcesAndListenAddresses) {
  TalkConfig c;
  c.device = "pc-a";
  c.sync_peers = {"[fd2f:9c0a:71e4::1:2]:9101", "100.64.0.7:9101", "192.168.1.5:9101", "[::1]:9101"};
  c.peers = {"pc-b", "fd2f:9c0a:71e4::1:3", "10.0.0.1"};
  std::vector<IpAddr> allowed = allowed_sync_sources(c);
  std::vector<std::string> texts;
  for (const IpAddr& a : allowed) texts.push_back(to_string(a));
  // Ports are dropped and sync_peers come before peers. The device name, the loopback address and
  // both private IPv4 addresses are left out.
  EXPECT_EQ(texts, (std::vector<std::string>{"fd2f:9c0a:71e4::1:2", "100.64.0.7", "fd2f:9c0a:71e4::1:3"}));

  EXPECT_TRUE(is_overlay_address(*parse_ip("100.127.255.255")));
  EXPECT_FALSE(is_overlay_address(*parse_ip("100.128.0.0")));
  EXPECT_FALSE(is_overlay_address(*parse_ip("fd2f:9c0a:71e5::1")));
  // An IPv4-mapped address must compare equal to its plain IPv4 form.
  EXPECT_EQ(literal_ip_of("[::ffff:100.64.0.1]:1"), parse_ip("100.64.0.1"));
  EXPECT_EQ(literal_ip_of("host.example:9101"), std::nullopt);

  // Blanks around entries are trimmed, and empty pieces between or after commas vanish.
  EXPECT_EQ(split_listen_addresses(" [fd2f:9c0a:71e4::1]:9101 , ,100.64.0.1:9101,"),
            (std::vector<std::string>{"[fd2f:9c0a:71e4::1]:9101", "100.64.0.1:9101"}));
  EXPECT_TRUE(split_listen_addresses("").empty());
}

}  // namespace
}  // namespace torvane::talk
