// The UPnP client against a scripted gateway on loopback (description and SOAP control over
// HTTP): reuse and replacement of an own mapping, the held-by case, error codes 718 and 725,
// the cached gateway and its rediscovery, and the pieces (description, control URLs, SSDP).
#include "quenlet/src/upnp.h"
#include "common/testing/loopback.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvane::quenlet {
namespace {

// Runs the UPnP client against a small HTTP server on loopback that gives prepared answers and
// records the SOAP requests it gets. A test sets the script, calls the client with the fake
// gateway's service, and then compares the returned error and the recorded actions with what it
// expects. The fixture replaces discovery with a counter and a chosen result, and clears the
// cached gateway and the last attempt's text, because the client keeps these between calls. The
// tests at the end pass strings straight to the parsing functions and need no server.
struct SoapRequest {
  std::string action;       // from the SOAPAction header
  std::string soap_action;  // the header's whole value
  std::string content_type;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
};

// `name` has to be in lower case, since just the header's own name is lowered before comparing.
// The search starts behind the first line break, so the request line is never taken for a header,
// and a missing header gives an empty string.
std::string header_value(const std::string& head, const std::string& name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    auto colon = head.find(':', pos);
    auto eol = head.find("\r\n", pos);
    // Without a colon before its end the line is no header. `pos` already stands behind the last
    // break, so the loop moves on to the next line.
    if (colon == std::string::npos || colon > eol) continue;
    std::string key = head.substr(pos, colon - pos);
    // The cast is needed because tolower is undefined for negative char values.
    for (auto& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) {
      std::string v = head.substr(colon + 1, eol - colon - 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      return v;
    }
  }
  return "";
}

// A gateway's HTTP side: every POST goes to `script`, GET /desc.xml returns `description`.
class FakeIgd {
 public:
  // Called on the server thread while the test waits inside the client call. Set it before the
  // first request, and let what it captures live until the server has stopped.
  std::function<Reply(const SoapRequest&)> script;
  std::string description;

  FakeIgd() {
    // bind_loopback reports the chosen port through port_, which base() builds its URL from. From
    // here fd_ is a plain descriptor that close_now has to close.
    fd_ = testkit::bind_loopback(SOCK_STREAM, port_).release();
    ::listen(fd_, 16);
    // Started in the body, when the socket is listening and the members declared after th_ that
    // serve uses, the lock and the list, have been constructed.
    th_ = std::thread([this] { serve(); });
  }
  ~FakeIgd() { close_now(); }
  // Stops answering: later connections are refused.
  void close_now() {
    // Makes a second call harmless: a test may close the gateway itself and the destructor calls
    // this again.
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes the blocked accept with an error, which ends serve. The descriptor
    // is closed after the join, so the thread cannot call accept on a number that has been given
    // to something else.
    th_.join();
    ::close(fd_);
    fd_ = -1;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The client sends its requests to this URL and puts the service type into the SOAPAction header
  // and the body.
  IgdService service() const { return {base() + "/ctl", "urn:schemas-upnp-org:service:WANIPConnection:1"}; }
  std::vector<SoapRequest> requests() {
    // Returns a copy made under the lock, because the server thread may be adding to the list.
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::vector<std::string> actions() {
    std::vector<std::string> a;
    for (const auto& r : requests()) a.push_back(r.action);
    return a;
  }

 private:
  // Handles one connection at a time and one request on each, then closes it. It ends when accept
  // fails, which close_now brings about.
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // The full length of the request in bytes, not known until the blank line after the headers
      // has arrived.
      size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        auto end = in.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          std::string len = header_value(in.substr(0, end + 2), "content-length");
          // Headers, the 4 bytes of the blank line and the body: headers ending at 200 with a
          // Content-Length of 500 give 704. Without the header the body counts as empty.
          need = end + 4 + (len.empty() ? 0 : std::stoul(len));
        }
      }
      auto end = in.find("\r\n\r\n");
      std::string head = in.substr(0, end + 2);
      Reply r;
      if (head.starts_with("GET ")) {
        r.body = description;
      } else {
        SoapRequest q;
        q.soap_action = header_value(head, "soapaction");
        q.content_type = header_value(head, "content-type");
        auto hash = q.soap_action.find('#');
        // The value is in quotes, so the closing one is cut off as well: for "u#Add" with its
        // quotes the size is 7 and the hash is at 2, which leaves 3 characters, Add.
        q.action = hash == std::string::npos ? "" : q.soap_action.substr(hash + 1, q.soap_action.size() - hash - 2);
        q.body = in.substr(end + 4);
        {
          // The request is stored before the answer goes out, so a test finds it in the list once
          // the client call has returned. The lock is released before the script runs, so a script
          // may itself call requests().
          std::lock_guard lk(mu_);
          requests_.push_back(q);
        }
        // Without a script the gateway answers with an HTTP error that carries no UPnP code.
        r = script ? script(q) : Reply{500, ""};
      }
      std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                        " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(r.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + r.body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  // The listening socket, or -1 once close_now has run.
  int fd_;
  uint16_t port_;
  std::thread th_;
  // Guards requests_, which the server thread writes and the test thread reads.
  std::mutex mu_;
  std::vector<SoapRequest> requests_;
};

// The gateway's answer for an existing mapping. The parameters are the fields by which the client
// decides whether a mapping is its own and still good; `lease` is in seconds, and 0 means
// permanent.
std::string entry(const std::string& client, uint16_t port, const std::string& desc, uint32_t lease,
                  const std::string& enabled = "1") {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<u:GetSpecificPortMappingEntryResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
         "<NewInternalPort>" +
         std::to_string(port) + "</NewInternalPort><NewInternalClient>" + client + "</NewInternalClient><NewEnabled>" +
         enabled + "</NewEnabled><NewPortMappingDescription>" + desc +
         "</NewPortMappingDescription><NewLeaseDuration>" + std::to_string(lease) +
         "</NewLeaseDuration></u:GetSpecificPortMappingEntryResponse></s:Body></s:Envelope>";
}

// UPnP reports errors as HTTP 500 with a SOAP fault, and the code that matters is inside its
// detail. The tests use 714 for no such entry, 718 for a conflict with another mapping and 725 for
// a gateway that offers permanent leases only.
Reply upnp_error(int code) {
  return {500,
          "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
          "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
          "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
              std::to_string(code) +
              "</errorCode><errorDescription>x</errorDescription></UPnPError></detail></s:Fault></s:Body>"
              "</s:Envelope>"};
}

// The lease the AddPortMapping requests asked for, in order.
std::vector<std::string> add_leases(FakeIgd& g) {
  // A request without a lease element is listed as "?", so a comparison fails instead of passing
  // over it.
  std::vector<std::string> leases;
  for (const auto& r : g.requests())
    if (r.action == "AddPortMapping") leases.push_back(xml_element_text(r.body, "NewLeaseDuration").value_or("?"));
  return leases;
}

class Upnp : public ::testing::Test {
 protected:
  // The cache, the discovery hook and the attempt text belong to the client and not to the
  // fixture, so what an earlier test left there is cleared first.
  void SetUp() override {
    upnp_set_cached_gateway_for_tests(std::nullopt);
    upnp_set_discovery_for_tests([this](const Ipv4Addr&, const std::optional<Ipv4Addr>&) {
      ++discoveries;
      return discovered;
    });
    (void)upnp_take_last_attempt();
  }
  // The discovery hook holds a pointer to this fixture, which is destroyed after the test, so it
  // has to be taken out here.
  void TearDown() override {
    upnp_set_discovery_for_tests({});
    upnp_set_cached_gateway_for_tests(std::nullopt);
  }
  // Counts the searches, so a test can prove that none was made.
  int discoveries = 0;
  // What a search finds; empty means that no gateway answered.
  std::optional<IgdService> discovered;
};

TEST_F(Upnp, OwnMappingIsKeptOrReplaced) {
  // A good mapping of our own ends after the lookup. One that is permanent, disabled, near its end
  // or on another port is deleted and made again. An entry with a foreign description is not
  // deleted; the client just tries to add its own.
  struct Case {
    const char* what;
    std::string existing;  // the GetSpecificPortMappingEntry answer; empty: error 714
    std::vector<std::string> actions;
  } cases[] = {
      {"ours, 3000 s left", entry("127.0.0.1", 51820, kUpnpDescription, 3000), {"GetSpecificPortMappingEntry"}},
      {"ours, 300 s left",
       entry("127.0.0.1", 51820, kUpnpDescription, 300),
       {"GetSpecificPortMappingEntry", "DeletePortMapping", "AddPortMapping"}},
      {"ours but permanent",
       entry("127.0.0.1", 51820, kUpnpDescription, 0),
       {"GetSpecificPortMappingEntry", "DeletePortMapping", "AddPortMapping"}},
      {"ours, disabled",
       entry("127.0.0.1", 51820, kUpnpDescription, 3000, "0"),
       {"GetSpecificPortMappingEntry", "DeletePortMapping", "AddPortMapping"}},
      {"ours, another internal port",
       entry("127.0.0.1", 40000, kUpnpDescription, 3000),
       {"GetSpecificPortMappingEntry", "DeletePortMapping", "AddPortMapping"}},
      {"someone else's description on our address",
       entry("127.0.0.1", 51820, "other app", 3000),
       {"GetSpecificPortMappingEntry", "AddPortMapping"}},
      {"no entry", "", {"GetSpecificPortMappingEntry", "AddPortMapping"}},
  };
  for (const auto& c : cases) {
    FakeIgd g;
    g.script = [&](const SoapRequest& q) -> Reply {
      if (q.action == "GetSpecificPortMappingEntry")
        return c.existing.empty() ? upnp_error(714) : Reply{200, c.existing};
      return {200, "<ok/>"};
    };
    // The function returns the error, so nullopt is success.
    EXPECT_EQ(upnp_map_with(g.service(), 51820, 51820, MapProtocol::Udp), std::nullopt) << c.what;
    EXPECT_EQ(g.actions(), c.actions) << c.what;
    // When the mapping is kept there is no add request and the loop has nothing to check.
    for (const auto& lease : add_leases(g)) EXPECT_EQ(lease, "3600") << c.what;
  }
}

TEST_F(Upnp, RequestsAreSoapEnvelopesWithTheirAction) {
  FakeIgd g;
  g.script = [](const SoapRequest& q) -> Reply {
    return q.action == "AddPortMapping" ? Reply{200, ""} : upnp_error(714);
  };
  // The internal port 40001 and the external port 443 differ, so the body below shows if the two
  // were swapped.
  ASSERT_EQ(upnp_map_with(g.service(), 40001, 443, MapProtocol::Tcp), std::nullopt);
  auto reqs = g.requests();
  // The lookup comes first and is answered with 714, so the add request is the second one.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].soap_action, "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  EXPECT_EQ(reqs[1].content_type, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(reqs[1].body,
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
            "<NewExternalPort>443</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>40001"
            "</NewInternalPort><NewInternalClient>127.0.0.1</NewInternalClient><NewEnabled>1</NewEnabled>"
            "<NewPortMappingDescription>QO Vesk</NewPortMappingDescription><NewLeaseDuration>3600"
            "</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>");
}

TEST_F(Upnp, RefusedMappingsNameTheirReason) {
  struct Case {
    const char* what;
    std::string existing;
    int add_error;
    std::string text;
  } cases[] = {
      {"held by another client", entry("192.168.1.77", 51820, "other", 0), 718,
       "lease=3600: http 500 (upnp errorCode 718) — external UDP:51820 is held by 192.168.1.77:51820 (we are "
       "127.0.0.1)"},
      // Only permanent leases offered: none is taken, the mapping is not made.
      {"only permanent leases", "", 725,
       "lease=3600: http 500 (upnp errorCode 725) (only permanent leases offered; not taken)"},
  };
  for (const auto& c : cases) {
    FakeIgd g;
    g.script = [&](const SoapRequest& q) -> Reply {
      if (q.action == "GetSpecificPortMappingEntry")
        return c.existing.empty() ? upnp_error(714) : Reply{200, c.existing};
      return upnp_error(c.add_error);
    };
    auto err = upnp_map_with(g.service(), 51820, 51820, MapProtocol::Udp);
    // Stops here when there is no error, as the lines below read through it.
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err->kind, SoapError::Kind::Failed) << c.what;
    EXPECT_EQ(err->text, c.text) << c.what;
    // Exactly one add request: even after 725 the client does not try again with a lease of 0.
    EXPECT_EQ(add_leases(g), std::vector<std::string>{"3600"}) << c.what;
  }
}

TEST_F(Upnp, CachedGatewayThatAnswersAnErrorStaysCached) {
  FakeIgd g;
  g.script = [](const SoapRequest& q) -> Reply {
    // The gateway is reachable but refuses, and that must not be treated like one that has gone.
    return q.action == "GetSpecificPortMappingEntry" ? upnp_error(714) : upnp_error(718);
  };
  upnp_set_cached_gateway_for_tests(g.service());
  EXPECT_FALSE(upnp_map(std::nullopt, 51820, 51820, MapProtocol::Udp));
  // An error answer starts no search, as the same gateway would be found again.
  EXPECT_EQ(discoveries, 0);
  EXPECT_EQ(upnp_cached_gateway(), g.service());
  EXPECT_EQ(upnp_take_last_attempt(),
            "cached renew (" + g.service().control_url + "): lease=3600: http 500 (upnp errorCode 718)");
  // Reading the text also clears it, so the second call finds none.
  EXPECT_EQ(upnp_take_last_attempt(), "no attempt recorded");
}

TEST_F(Upnp, UnreachableCachedGatewayIsRediscovered) {
  FakeIgd gone;
  // Taken before closing, so that the cache points to a port where nobody listens any more and the
  // connection is refused.
  const IgdService old = gone.service();
  gone.close_now();
  upnp_set_cached_gateway_for_tests(old);

  // Nobody answers the search.
  EXPECT_FALSE(upnp_map(Ipv4Addr{{127, 0, 0, 1}}, 51820, 51820, MapProtocol::Udp));
  EXPECT_EQ(discoveries, 2);  // with the hint, then without
  // The dead gateway is dropped even though no other was found; the next call does not try it
  // again.
  EXPECT_EQ(upnp_cached_gateway(), std::nullopt);
  std::string text = upnp_take_last_attempt();
  EXPECT_TRUE(text.starts_with("cached renew (" + old.control_url + ") unreachable: ")) << text;
  EXPECT_TRUE(text.ends_with("; rediscovery: no IGD answered SSDP")) << text;

  // A new gateway answers: mapped there and cached.
  FakeIgd fresh;
  fresh.script = [](const SoapRequest& q) -> Reply {
    return q.action == "GetSpecificPortMappingEntry" ? upnp_error(714) : Reply{200, ""};
  };
  // With the cache empty, upnp_map has to search, and the hook now returns this gateway.
  discovered = fresh.service();
  EXPECT_TRUE(upnp_map(std::nullopt, 51820, 51820, MapProtocol::Udp));
  EXPECT_EQ(upnp_cached_gateway(), fresh.service());
}

TEST_F(Upnp, UnmapDeletesOnlyWhatIsStillOurs) {
  // The first row is ours in every field. Each other row changes one: the description, the client
  // address or the internal port.
  struct Case {
    std::string existing;
    bool deleted;
  } cases[] = {
      {entry("127.0.0.1", 51820, kUpnpDescription, 3000), true},
      {entry("127.0.0.1", 51820, "other app", 3000), false},
      {entry("10.0.0.9", 51820, kUpnpDescription, 3000), false},
      {entry("127.0.0.1", 40000, kUpnpDescription, 3000), false},
  };
  for (const auto& c : cases) {
    FakeIgd g;
    g.script = [&](const SoapRequest& q) -> Reply {
      return q.action == "GetSpecificPortMappingEntry" ? Reply{200, c.existing} : Reply{200, ""};
    };
    EXPECT_EQ(upnp_unmap(g.service(), 51820, 51820, MapProtocol::Udp), c.deleted) << c.existing;
    // The lookup is made each time, and the delete request follows it when the entry is still
    // ours.
    EXPECT_EQ(g.actions().size(), c.deleted ? 2u : 1u);
  }
}

TEST(UpnpPieces, DescriptionChoosesTheWanIpService) {
  // The PPP service stands first, so the IP service has to be chosen by its type and not by its
  // place.
  const std::string desc =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
      "<controlURL>/ppp</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>ctl/IPConn</controlURL></service></serviceList></device></root>";
  auto svc = igd_service_from_description(desc, "http://192.168.1.1:5000/rootDesc.xml");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->service_type, "urn:schemas-upnp-org:service:WANIPConnection:1");
  // The relative path is put under the root of the description's host and port.
  EXPECT_EQ(svc->control_url, "http://192.168.1.1:5000/ctl/IPConn");

  // With no IP service the PPP one is taken, and the unrelated forwarding service is passed over.
  const std::string ppp_only =
      "<root><service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
      "<controlURL>/ppp</controlURL></service><service><serviceType>urn:x:Layer3Forwarding:1</serviceType>"
      "<controlURL>/l3</controlURL></service></root>";
  svc = igd_service_from_description(ppp_only, "http://10.0.0.1/d.xml");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->control_url, "http://10.0.0.1/ppp");
  // A matching service without a control URL cannot be used and gives no result.
  EXPECT_EQ(igd_service_from_description("<root><service><serviceType>urn:x:WANIPConnection:1</serviceType>"
                                         "</service></root>",
                                         "http://10.0.0.1/d.xml"),
            std::nullopt);
  // The control URL in this description is relative, and without a scheme in the location there is
  // no base to complete it from.
  EXPECT_EQ(igd_service_from_description(desc, "no-scheme/d.xml"), std::nullopt);
}

TEST(UpnpPieces, ControlUrlsAndTheirPorts) {
  struct Case {
    const char* ctl;
    const char* location;
    const char* url;
  } urls[] = {
      {"ctl/IPConn", "http://192.168.1.1:5000/rootDesc.xml", "http://192.168.1.1:5000/ctl/IPConn"},
      {"/ctl/IPConn", "http://192.168.1.1:5000/rootDesc.xml", "http://192.168.1.1:5000/ctl/IPConn"},
      {"/ctl", "http://192.168.1.1:5000", "http://192.168.1.1:5000/ctl"},
      {"https://10.0.0.1:443/c", "http://192.168.1.1:5000/d.xml", "https://10.0.0.1:443/c"},
  };
  // When no URL can be made, "none" appears in the comparison.
  for (const auto& c : urls) EXPECT_EQ(absolute_control_url(c.ctl, c.location).value_or("none"), c.url) << c.ctl;

  struct HostPort {
    const char* url;
    std::optional<std::pair<std::string, uint16_t>> hp;
  } hps[] = {
      {"http://192.168.1.1:5000/ctl", std::make_pair(std::string("192.168.1.1"), uint16_t(5000))},
      {"http://192.168.1.1/ctl", std::make_pair(std::string("192.168.1.1"), uint16_t(80))},
      {"https://router.lan/ctl", std::make_pair(std::string("router.lan"), uint16_t(443))},
      {"http://[fe80::1]:49152/ctl", std::make_pair(std::string("fe80::1"), uint16_t(49152))},
      {"http://192.168.1.1:0/ctl", std::nullopt},
      {"http://192.168.1.1:99999/ctl", std::nullopt},
      {"ftp://192.168.1.1/ctl", std::nullopt},
      {"192.168.1.1/ctl", std::nullopt},
  };
  for (const auto& c : hps) EXPECT_EQ(url_host_port(c.url), c.hp) << c.url;
  // A control URL without a port is reached on the scheme's port.
  EXPECT_EQ(local_ipv4_towards("http://127.0.0.1/ctl"), (Ipv4Addr{{127, 0, 0, 1}}));
}

TEST(UpnpPieces, SsdpSearchAndAnswer) {
  // Compared byte for byte, with the blank line that ends the request. MX asks devices to spread
  // their answers over up to 2 seconds.
  EXPECT_EQ(ssdp_search_request("239.255.255.250:1900"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
  // The header name may be in any case and have a space before the colon, and spaces around the
  // value are dropped.
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nlocation : http://10.0.0.1:5000/d.xml "
                          "\r\nST: x\r\n\r\n"),
            "http://10.0.0.1:5000/d.xml");
  // Lines that end in a bare line feed and a value directly after the colon are accepted too.
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\nLOCATION:http://a/b\n"), "http://a/b");
  EXPECT_EQ(ssdp_location("HTTP/1.1 200 OK\r\nST: x\r\n\r\n"), std::nullopt);
}

TEST(UpnpPieces, ElementTextIgnoresPrefixesAndDecodesEntities) {
  // The name is matched without its namespace prefix, and the spaces around the text are removed.
  EXPECT_EQ(xml_element_text("<a><m:NewInternalClient> 10.0.0.2 </m:NewInternalClient></a>", "NewInternalClient"),
            "10.0.0.2");
  EXPECT_EQ(xml_element_text("<a><d>Tom &amp; Jerry</d></a>", "d"), "Tom & Jerry");
  // An element that is not there gives nullopt, which callers can tell from one that is there with
  // no text.
  EXPECT_EQ(xml_element_text("<a><b/></a>", "c"), std::nullopt);
  EXPECT_EQ(xml_element_text("", "c"), std::nullopt);
}

}  // namespace
}  // namespace torvane::quenlet
