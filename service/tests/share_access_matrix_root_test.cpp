// The share server's access decisions end to end over real connections: a server namespace
// whose tunnel adapter "Torvane" (a veth here) carries the primary, two secondary and the IPv6
// overlay address, a client namespace with own, unknown and guest devices behind it, and an
// underlay link with a plain LAN host and a LAN host that uses an overlay-looking address.
// Source x dialled address x set_folder_acl state x method -> status and log line, as one table.
// The share server (and with it <net/if.h>) comes before the netns support's <linux/if.h>.
#include "talk/src/webdav/share_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "service/src/ipc/dispatcher.h"
#include "support/fake_data_plane.h"
#include "support/proc_harness.h"
#include "support/tvn_netns.h"
#include "talk/src/talk_log.h"

using namespace torvane;
using namespace torvane::testing;
namespace fs = std::filesystem;

namespace {

// Collects the server's log lines so that a request can be matched to what it left behind. The
// sink may append from another thread while has() walks the vector, hence the lock in both places.
// Lines are kept for the whole test, so has() also finds lines left by earlier requests.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& l : all)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Builds two namespaces joined by two veth pairs, one as the tunnel and one as the LAN, and runs
// the share server in the first. request() sends from a chosen source address in the second and
// turns the result into a short text for the table.
class AccessMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    // After a skip, gtest still runs TearDown, with server_ null.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    srv_ = std::make_unique<Netns>("tvs");
    cli_ = std::make_unique<Netns>("tvc");
    const std::string s = srv_->name(), c = cli_->name();
    // Prefixes each command with "ip -n <namespace>", so in the failure text a[3] and a[4] are the
    // object and verb, such as "addr add".
    auto ip = [](const Netns& ns, std::vector<std::string> a) {
      a.insert(a.begin(), {"ip", "-n", ns.name()});
      ASSERT_EQ(run_program(a), 0) << a[3] << " " << a[4] << " " << (a.size() > 5 ? a[5] : "");
    };
    // "netns" creates the far end directly in the client namespace, so what is sent there on tv0
    // arrives here on Torvane.
    ip(*srv_, {"link", "add", "Torvane", "type", "veth", "peer", "name", "tv0", "netns", c});
    ip(*srv_, {"link", "add", "u0", "type", "veth", "peer", "name", "u1", "netns", c});
    // A /32 brings no subnet route with it, which is why the routes below are added by hand.
    for (const char* a : {"100.64.0.1/32", "100.70.0.5/32", "100.70.0.6/32"})
      ip(*srv_, {"addr", "add", a, "dev", "Torvane"});
    // nodad skips duplicate address detection, so the address can be used at once instead of
    // staying tentative.
    ip(*srv_, {"addr", "add", "fd2f:9c0a:71e4::1:1/128", "dev", "Torvane", "nodad"});
    ip(*srv_, {"addr", "add", "198.18.0.1/24", "dev", "u0"});
    for (const char* a : {"100.64.0.2/32", "100.64.0.3/32", "100.99.0.7/32"})
      ip(*cli_, {"addr", "add", a, "dev", "tv0"});
    for (const char* a : {"fd2f:9c0a:71e4::1:2/128", "fd2f:9c0a:71e4::2:7/128"})
      ip(*cli_, {"addr", "add", a, "dev", "tv0", "nodad"});
    ip(*cli_, {"addr", "add", "198.18.0.2/24", "dev", "u1"});
    ip(*cli_, {"addr", "add", "100.64.9.9/32", "dev", "u1"});
    // Each namespace has two of these four names, so the other two commands fail and the result is
    // not checked. The links must be up before the routes, since the kernel refuses a route over a
    // device that is down.
    for (const Netns* ns : {srv_.get(), cli_.get()})
      for (const char* l : {"Torvane", "tv0", "u0", "u1"})
        run_program({"ip", "-n", ns->name(), "link", "set", l, "up"});
    ip(*srv_, {"route", "add", "100.64.0.0/10", "dev", "Torvane"});
    ip(*srv_, {"route", "add", "fd2f:9c0a:71e4::/48", "dev", "Torvane"});
    // The longer prefix wins over the /10 above, so replies to this address leave by the LAN link.
    ip(*srv_, {"route", "add", "100.64.9.9/32", "dev", "u0"});  // a LAN host with a CGNAT address
    for (const char* d : {"100.64.0.1", "100.70.0.5", "100.70.0.6"}) ip(*cli_, {"route", "add", d, "dev", "tv0"});
    ip(*cli_, {"route", "add", "fd2f:9c0a:71e4::1:1", "dev", "tv0"});
    // The LAN host reaches the overlay address over the LAN (its own policy route).
    ip(*cli_, {"route", "add", "100.64.0.1", "dev", "u1", "table", "100"});
    ip(*cli_, {"rule", "add", "from", "100.64.9.9", "lookup", "100"});

    fs::create_directories(docs_.path() + "/docs");
    std::ofstream(docs_.path() + "/docs/f.txt") << "file";
    auto served = std::make_shared<talk::ServedShares>();
    served->list = {{"docs", docs_.path() + "/docs", true}};
    // Set before the server starts, so its first lines are caught too. The sink holds this, so it
    // must be removed before the fixture goes.
    talk::talk_log_set_sink([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(lines_.mu);
      lines_.all.emplace_back(l);
    });
    talk::ShareServerOptions o;
    // The server and the dispatcher's shared state use the same tables, so what is published below
    // or pushed by set_folder_acl takes effect on the running server.
    o.access = t_.shared->access;
    // A socket belongs to the namespace it was created in, so the server has to be started inside
    // srv_.
    run_in_netns(*srv_, [&] { server_ = talk::ShareServer::start(served, "0.0.0.0:9800", o); });
    ASSERT_EQ(server_->wait_bound(std::chrono::seconds(5)), 9800);
    // What set_peers publishes: this device's secondary addresses, the guest peer's IPv6 address
    // mapped to the secondary it dials, and the own account's peers.
    service::AccessTables& tables = *t_.shared->access;
    tables.publish_secondary_ipv4({*parse_ipv4("100.70.0.5"), *parse_ipv4("100.70.0.6")});
    tables.replace_cross_mesh_map({{*parse_ipv6("fd2f:9c0a:71e4::2:7"), *parse_ipv4("100.70.0.5")}});
    tables.replace_own_account_peers({*parse_ip("100.64.0.2"), *parse_ip("fd2f:9c0a:71e4::1:2")});
  }
  void TearDown() override {
    // The server stops before the sink is cleared, so its last lines are still recorded. Both must
    // happen here, because lines_ is declared last and so destroyed before server_.
    if (server_) server_->stop();
    talk::talk_log_set_sink(nullptr);
  }
  void set_folder_acl(const std::string& fields) {
    // fields is the inside of a JSON object without its braces; "{}" stands for no fields and
    // gives {"cmd":"set_folder_acl"}.
    std::string body = R"({"cmd":"set_folder_acl")" + (fields == "{}" ? std::string() : "," + fields) + "}";
    EXPECT_EQ(service::ipc_handle(body, *t_.shared), R"({"ok":true})");
  }
  // The status, and which log line the request left.
  std::string request(const std::string& src, const std::string& dst, const std::string& method,
                      const std::string& path) {
    const bool v6 = dst.find(':') != std::string::npos;
    const std::string url = "http://" + (v6 ? "[" + dst + "]" : dst) + ":9800" + path;
    // --interface selects which of the client's addresses is the source. The body is thrown away
    // and -w prints the code, so the captured output is just the status, or 000 if no answer came
    // within 5 s.
    std::vector<std::string> argv = {"ip",          "netns",     "exec", cli_->name(),   "curl",       "-s",
                                     "-o",          "/dev/null", "-w",   "%{http_code}", "--max-time", "5",
                                     "--interface", src,         "-X",   method};
    if (method == "PUT") argv.insert(argv.end(), {"--data-binary", "x"});
    argv.push_back(url);
    std::string status;
    run_program(argv, &status);
    // IPv4 peers are expected in the log in their mapped form, such as ::ffff:100.64.0.2.
    const std::string peer = v6 ? src : "::ffff:" + src, local = v6 ? dst : "::ffff:" + dst;
    std::string line = "none";
    if (lines_.has("webdav: " + peer + " -> " + local + " " + method + " " + path + " => " + status))
      line = "request";
    else if (lines_.has("webdav: refused non-overlay source " + peer))
      line = "refused-source";
    else if (lines_.has("webdav: refused " + peer + " -> " + local + " (not arrived on the tunnel adapter)"))
      line = "refused-arrival";
    else if (lines_.has("webdav: refused cross-account guest " + peer + " -> " + local + " (account unknown"))
      line = "refused-caller";
    return status + " " + line;
  }

  TempDir docs_;
  TestShared t_;
  std::unique_ptr<Netns> srv_, cli_;
  std::unique_ptr<talk::ShareServer> server_;
  Lines lines_;
};

}  // namespace

TEST_F(AccessMatrix, SourceDialledAddressAclStateAndMethod) {
  struct Source {
    const char* label;
    const char* src;
    std::vector<const char*> dialled;
  } sources[] = {
      {"own device v4", "100.64.0.2", {"100.64.0.1", "100.70.0.5", "100.70.0.6"}},
      {"own device v6", "fd2f:9c0a:71e4::1:2", {"fd2f:9c0a:71e4::1:1"}},
      {"unknown overlay v4", "100.64.0.3", {"100.64.0.1"}},
      {"guest v4", "100.99.0.7", {"100.64.0.1", "100.70.0.5", "100.70.0.6"}},
      {"guest v6", "fd2f:9c0a:71e4::2:7", {"fd2f:9c0a:71e4::1:1"}},
      {"underlay host", "198.18.0.2", {"198.18.0.1"}},
      {"LAN host 100.64.9.9", "100.64.9.9", {"198.18.0.1", "100.64.0.1"}},
  };
  // Pushed: 100.70.0.5 is where account 42 reaches this device, 100.70.0.6 account 43; the
  // share admits 42, and 43 holds a grant on one file only.
  const std::string pushed =
      R"("addr_accounts":[{"addr":"100.70.0.5","account":42},{"addr":"100.70.0.6","account":43}],)"
      R"("acl":[{"share":"docs","accounts":[42]}],"files":[{"account":43,"paths":["docs/f.txt"]}])";
  std::ostringstream table;
  int n = 0;
  // "not pushed" has to come first, as the pushed state is not taken back.
  for (const char* state : {"not pushed", "pushed"}) {
    if (std::string(state) == "pushed") set_folder_acl(pushed);
    for (const auto& s : sources)
      for (const char* d : s.dialled) {
        // n runs on through both states (new1 to new12, then new13 to new24), so each PUT names a
        // new file: an allowed one gives 201, and its log line cannot match an earlier request.
        table << state << " | " << s.label << " -> " << d << " | GET " << request(s.src, d, "GET", "/docs/f.txt")
              << " | PUT " << request(s.src, d, "PUT", "/docs/new" + std::to_string(++n) + ".txt") << "\n";
      }
  }
  const std::string expected =
      "not pushed | own device v4 -> 100.64.0.1 | GET 200 request | PUT 201 request\n"
      "not pushed | own device v4 -> 100.70.0.5 | GET 403 refused-caller | PUT 403 refused-caller\n"
      "not pushed | own device v4 -> 100.70.0.6 | GET 403 refused-caller | PUT 403 refused-caller\n"
      "not pushed | own device v6 -> fd2f:9c0a:71e4::1:1 | GET 200 request | PUT 201 request\n"
      "not pushed | unknown overlay v4 -> 100.64.0.1 | GET 403 refused-caller | PUT 403 refused-caller\n"
      "not pushed | guest v4 -> 100.64.0.1 | GET 403 refused-caller | PUT 403 refused-caller\n"
      "not pushed | guest v4 -> 100.70.0.5 | GET 403 refused-caller | PUT 403 refused-caller\n"
      "not pushed | guest v4 -> 100.70.0.6 | GET 403 refused-caller | PUT 403 refused-caller\n"
      "not pushed | guest v6 -> fd2f:9c0a:71e4::1:1 | GET 403 refused-caller | PUT 403 refused-caller\n"
      "not pushed | underlay host -> 198.18.0.1 | GET 403 refused-source | PUT 403 refused-source\n"
      "not pushed | LAN host 100.64.9.9 -> 198.18.0.1 | GET 403 refused-arrival | PUT 403 refused-arrival\n"
      "not pushed | LAN host 100.64.9.9 -> 100.64.0.1 | GET 403 refused-arrival | PUT 403 refused-arrival\n"
      "pushed | own device v4 -> 100.64.0.1 | GET 200 request | PUT 201 request\n"
      "pushed | own device v4 -> 100.70.0.5 | GET 200 request | PUT 201 request\n"
      "pushed | own device v4 -> 100.70.0.6 | GET 200 request | PUT 404 request\n"
      "pushed | own device v6 -> fd2f:9c0a:71e4::1:1 | GET 200 request | PUT 201 request\n"
      "pushed | unknown overlay v4 -> 100.64.0.1 | GET 403 refused-caller | PUT 403 refused-caller\n"
      "pushed | guest v4 -> 100.64.0.1 | GET 403 refused-caller | PUT 403 refused-caller\n"
      "pushed | guest v4 -> 100.70.0.5 | GET 200 request | PUT 201 request\n"
      "pushed | guest v4 -> 100.70.0.6 | GET 200 request | PUT 404 request\n"
      "pushed | guest v6 -> fd2f:9c0a:71e4::1:1 | GET 200 request | PUT 201 request\n"
      "pushed | underlay host -> 198.18.0.1 | GET 403 refused-source | PUT 403 refused-source\n"
      "pushed | LAN host 100.64.9.9 -> 198.18.0.1 | GET 403 refused-arrival | PUT 403 refused-arrival\n"
      "pushed | LAN host 100.64.9.9 -> 100.64.0.1 | GET 403 refused-arrival | PUT 403 refused-arrival\n";
  // Compared as one string, so a single changed decision shows up beside all the others.
  EXPECT_EQ(table.str(), expected);
  std::cout << table.str();
}
