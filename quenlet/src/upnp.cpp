/*
 * Opens UDP and TCP port mappings on the local gateway and removes them again. A mapping request
 * first tries the cached gateway, and searches the network only when there is none or it cannot be
 * reached. A search runs from a multicast datagram to the answer's LOCATION, the description
 * fetched from there, and the control URL and service type found in it. With these, each SOAP
 * action is one HTTP POST whose XML answer is parsed leniently. The cache, the last failure text
 * and the discovery hook are process-wide, each behind its own mutex, and no lock is held during
 * network calls.
 */
#include "quenlet/src/upnp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include "common/unique_fd.h"

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSsdpGroup = "239.255.255.250";
constexpr uint16_t kSsdpPort = 1900;
constexpr auto kSsdpWindow = 2s;
// Must stay below one second: it is passed whole as the microseconds of a timeval whose seconds
// are 0, so 700 ms becomes 700000.
constexpr auto kSsdpReceiveWait = 700ms;

// Each mutex guards only the variable declared right after it. No function here takes two of them
// at once, so there is no lock order to keep.
std::mutex g_cache_mu;
std::optional<IgdService> g_cache;
std::mutex g_attempt_mu;
std::string g_attempt;
std::mutex g_discovery_mu;
IgdDiscovery g_discovery;

void set_last_attempt(std::string text) {
  std::lock_guard lk(g_attempt_mu);
  g_attempt = std::move(text);
}

// Returns a copy, so the caller can go on using the gateway while another thread replaces or
// clears the cache.
std::optional<IgdService> cached() {
  std::lock_guard lk(g_cache_mu);
  return g_cache;
}

void set_cache(const std::optional<IgdService>& g) {
  std::lock_guard lk(g_cache_mu);
  g_cache = g;
}

std::optional<IgdService> discover(const Ipv4Addr& local, const std::optional<Ipv4Addr>& hint) {
  IgdDiscovery d;
  {
    // The hook is copied under the lock and called outside it, since a search can block for
    // seconds and the hook may be replaced meanwhile.
    std::lock_guard lk(g_discovery_mu);
    d = g_discovery;
  }
  return d ? d(local, hint) : ssdp_discover_igd(local, hint);
}

// Returns a view into the caller's text, which must outlive it. The casts to unsigned char matter
// because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}


// --- HTTP ------------------------------------------------------------------------------

struct HttpReply {
  long status = 0;
  std::string body;
};

// Called by curl for each piece of the body, possibly many times per reply. Returning anything
// other than size * n would make curl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// A GET (no body) or POST; the error is the HTTP client's text.
Result<HttpReply> http_exchange(const std::string& url, const std::string* post_body,
                                const std::vector<std::string>& headers, std::chrono::milliseconds timeout) {
  static std::once_flag once;
  // The global setup must run once before any handle is used; call_once makes threads arriving
  // together wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return fail("curl_easy_init failed");
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // Curl does not copy the header list, so this owner keeps it alive until the transfer is over
  // and frees it on every return path.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hl(list, curl_slist_free_all);
  HttpReply r;
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  // The star matches every host, so proxy settings from the environment are ignored and the
  // gateway is contacted directly.
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, long(timeout.count()));
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &r.body);
  if (list) curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list);
  if (post_body) {
    curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
    // Curl keeps only the pointer, so the body must stay unchanged until curl_easy_perform
    // returns. The size is given separately, so curl need not look for a terminating zero.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, long(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(c.get());
  // Only a failed transfer is an error here. A reply with status 404 or 500 is returned as a
  // success, and callers check the status themselves; soap_call builds its Unreachable and Failed
  // kinds on this. The error buffer may stay empty, hence the fallback to curl's generic text.
  if (rc != CURLE_OK) return fail(err[0] ? err : curl_easy_strerror(rc));
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

// --- XML -------------------------------------------------------------------------------

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Gateways' answers are parsed leniently, without network access or entity substitution.
Doc parse(std::string_view xml) {
  // With the recover option, damaged XML can still give a partial tree. When nothing could be
  // built the pointer is null, which root_of passes on as a null root.
  return Doc(xmlReadMemory(xml.data(), int(xml.size()), nullptr, nullptr,
                           XML_PARSE_RECOVER | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// By local name; a prefix the document never declared stays in the parsed name.
bool named(const xmlNode* n, std::string_view name) {
  if (n->type != XML_ELEMENT_NODE || !n->name) return false;
  std::string_view local(reinterpret_cast<const char*>(n->name));
  // For an undeclared prefix the parsed name may be "u:errorCode"; cutting after the last colon
  // leaves "errorCode", which then matches.
  if (auto colon = local.rfind(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
  return local == name;
}

// Searches depth first in document order, through `n`, its descendants and its following siblings.
// To stay inside one element, pass its children rather than the element itself. A null start gives
// null, so the root of a failed parse needs no check.
const xmlNode* find_element(const xmlNode* n, std::string_view name) {
  for (; n; n = n->next) {
    if (named(n, name)) return n;
    if (const xmlNode* f = find_element(n->children, name)) return f;
  }
  return nullptr;
}

// Same walk as find_element, but it also goes on below a match, so matching elements nested at any
// depth are listed, in document order.
void collect_elements(const xmlNode* n, std::string_view name, std::vector<const xmlNode*>& out) {
  for (; n; n = n->next) {
    if (named(n, name)) out.push_back(n);
    collect_elements(n->children, name, out);
  }
}

std::optional<std::string> element_text(const xmlNode* root, std::string_view tag) {
  const xmlNode* e = find_element(root, tag);
  if (!e) return std::nullopt;
  // The content comes back as a separately allocated string, which has to be copied and then
  // released with xmlFree. An element without text gives an empty string, while a missing element
  // gives nullopt.
  xmlChar* t = xmlNodeGetContent(e);
  std::string s = t ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  return std::string(trim(s));
}

const xmlNode* root_of(const Doc& d) { return d ? xmlDocGetRootElement(d.get()) : nullptr; }

std::string xml_escape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

// A service type goes into a header and an attribute: printable ASCII only.
bool clean_token(std::string_view s) {
  // Reading bytes as unsigned char makes those from 0x80 up fail the upper bound instead of
  // turning negative. Line breaks and quotes are refused because soap_call puts the type inside a
  // quoted header value.
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f || c == '"') return false;
  return !s.empty();
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits T: for uint16_t, "80" gives 80, while "80x", "70000"
  // and an empty text give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value is escaped but the name is not, so names must be valid element names, as the literals
// used here are.
std::string arg(std::string_view name, std::string_view value) {
  std::string o;
  o += "<";
  o += name;
  o += ">";
  o += xml_escape(value);
  o += "</";
  o += name;
  o += ">";
  return o;
}

// These arguments select one entry at the gateway. The get, add and delete actions all build them
// here, so they refer to the same entry for a given external port and protocol.
std::string key_args(uint16_t external, MapProtocol proto) {
  return arg("NewRemoteHost", "") + arg("NewExternalPort", std::to_string(external)) +
         arg("NewProtocol", map_protocol_name(proto));
}

std::optional<PortMappingEntry> parse_entry(std::string_view body) {
  Doc d = parse(body);
  const xmlNode* root = root_of(d);
  // The client address is the one field an entry must have. Without it the answer counts as no
  // entry.
  auto client = element_text(root, "NewInternalClient");
  if (!client) return std::nullopt;
  PortMappingEntry e;
  e.internal_client = *client;
  e.internal_port = parse_number<uint16_t>(element_text(root, "NewInternalPort").value_or("")).value_or(0);
  // Anything but "0" counts as enabled, a missing element included. A missing or unreadable lease
  // becomes 0, which upnp_map_with treats as due for replacement if the entry is ours.
  e.enabled = element_text(root, "NewEnabled").value_or("") != "0";
  e.lease = parse_number<uint32_t>(element_text(root, "NewLeaseDuration").value_or("")).value_or(0);
  e.description = element_text(root, "NewPortMappingDescription").value_or("");
  return e;
}

std::optional<Ipv4Addr> local_ipv4_for(const sockaddr* to, socklen_t len) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // Connecting a UDP socket sends nothing; it only makes the system choose a route and with it a
  // source address, which getsockname then reads.
  if (::connect(s.get(), to, len) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t ll = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  return from_in_addr(local.sin_addr);
}

}  // namespace

// --- URLs ------------------------------------------------------------------------------

std::optional<std::pair<std::string, uint16_t>> url_host_port(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  // Everything from the first slash on is dropped. Without a slash, find returns npos and substr
  // keeps the whole rest.
  rest = rest.substr(0, rest.find('/'));
  // Drops a user name and password, up to the last @, so that their colon is not taken for the one
  // before the port.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest, port_text;
  // An IPv6 address in brackets contains colons itself, so the port is looked for only after the
  // closing bracket, and the host is returned without brackets.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port_text = rest.substr(close + 2);
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  uint16_t port;
  // A written port must be 1 to 65535, and is then accepted with any scheme. With none, or with a
  // bare colon as in "gw:", the scheme decides, and schemes other than http and https give
  // nullopt.
  if (!port_text.empty()) {
    auto p = parse_number<uint16_t>(port_text);
    if (!p || *p == 0) return std::nullopt;
    port = *p;
  } else if (scheme == "http") {
    port = 80;
  } else if (scheme == "https") {
    port = 443;
  } else {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), port);
}

std::optional<Ipv4Addr> local_ipv4_towards(std::string_view control_url) {
  auto hp = url_host_port(control_url);
  if (!hp) return std::nullopt;
  addrinfo hints{};
  // Limits the lookup to IPv4, since local_ipv4_for uses an IPv4 socket. The first address found
  // decides the route.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(hp->first.c_str(), std::to_string(hp->second).c_str(), &hints, &res) != 0 || !res)
    return std::nullopt;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  return local_ipv4_for(res->ai_addr, res->ai_addrlen);
}

std::optional<std::string> absolute_control_url(std::string_view control_url, std::string_view location) {
  if (control_url.starts_with("http://") || control_url.starts_with("https://")) return std::string(control_url);
  auto sep = location.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  // The search starts behind the "://" so that its slashes are not taken for the start of the
  // path. With location host gw:5000/desc.xml and control URL /ctl, the result keeps gw:5000 and
  // ends in /ctl. A location without a path is kept whole.
  auto slash = location.find('/', sep + 3);
  std::string base(location.substr(0, slash));
  if (control_url.starts_with("/")) return base + std::string(control_url);
  return base + "/" + std::string(control_url);
}

// --- XML -------------------------------------------------------------------------------

std::optional<std::string> xml_element_text(std::string_view xml, std::string_view tag) {
  Doc d = parse(xml);
  return element_text(root_of(d), tag);
}

std::optional<IgdService> igd_service_from_description(std::string_view description, std::string_view location) {
  if (location.find("://") == std::string_view::npos) return std::nullopt;
  Doc d = parse(description);
  std::vector<const xmlNode*> services;
  collect_elements(root_of(d), "service", services);
  // The word is the outer loop, so a WANIPConnection anywhere in the description wins over a
  // WANPPPConnection listed before it.
  for (std::string_view word : {"WANIPConnection", "WANPPPConnection"}) {
    for (const xmlNode* svc : services) {
      // Starting from the children keeps the search inside this service. Starting from `svc` would
      // run on into its siblings and could pair one service's type with another's control URL.
      auto type = element_text(svc->children, "serviceType");
      auto ctl = element_text(svc->children, "controlURL");
      if (!type || !ctl || type->find(word) == std::string::npos || !clean_token(*type)) continue;
      auto url = absolute_control_url(*ctl, location);
      if (!url) return std::nullopt;
      return IgdService{*url, *type};
    }
  }
  return std::nullopt;
}

// --- SSDP ------------------------------------------------------------------------------

std::string ssdp_search_request(std::string_view host) {
  std::string r = "M-SEARCH * HTTP/1.1\r\nHOST: ";
  r += host;
  // MX asks devices to spread their answers over at most 2 seconds, the same span as kSsdpWindow,
  // so change the two together. The blank line at the end closes the request.
  r += "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
  return r;
}

std::optional<std::string> ssdp_location(std::string_view answer) {
  while (!answer.empty()) {
    auto nl = answer.find('\n');
    std::string_view line = answer.substr(0, nl);
    answer = nl == std::string_view::npos ? std::string_view{} : answer.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splitting at the first colon leaves the colons of the URL in the value. Lines without a
    // colon, such as the status line, are skipped.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    // The length check keeps the index below within both the key and the 8 letters of "location".
    // The comparison ignores case, so "LOCATION" and "Location" both match.
    if (key.size() != 8) continue;
    bool match = true;
    for (size_t i = 0; i < 8; ++i) match = match && std::tolower(static_cast<unsigned char>(key[i])) == "location"[i];
    if (match) return std::string(trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::optional<IgdService> ssdp_discover_igd(const Ipv4Addr& local, const std::optional<Ipv4Addr>& hint) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return std::nullopt;
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_addr = to_in_addr(local);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) return std::nullopt;
  timeval tv{0, int(std::chrono::microseconds(kSsdpReceiveWait).count())};
  if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  // Multicast would otherwise leave by the system's default interface, which need not be the one
  // `local` belongs to. A zero address leaves the choice to the system.
  if (local.to_u32() != 0) {
    in_addr ifa = to_in_addr(local);
    ::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
  }
  auto send_to = [&](const in_addr& a, const std::string& host) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSsdpPort);
    to.sin_addr = a;
    std::string req = ssdp_search_request(host);
    return ::sendto(s.get(), req.data(), req.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(req.size());
  };
  in_addr group{};
  ::inet_pton(AF_INET, kSsdpGroup, &group);
  bool sent = send_to(group, std::string(kSsdpGroup) + ":" + std::to_string(kSsdpPort));
  // The call stands left of the || so that it runs even when the multicast was sent; the other way
  // round, the hint would then be skipped. One successful send is enough to start listening.
  if (hint) sent = send_to(to_in_addr(*hint), to_string(*hint) + ":" + std::to_string(kSsdpPort)) || sent;
  if (!sent) return std::nullopt;

  const auto start = std::chrono::steady_clock::now();
  std::vector<char> buf(2048);
  for (;;) {
    // Checked only between receives, so the window can be overrun. On a silent network the checks
    // fall at about 0, 0.7, 1.4 and 2.1 seconds, and the last one gives up. Time spent fetching
    // descriptions counts too.
    if (std::chrono::steady_clock::now() - start >= kSsdpWindow) return std::nullopt;
    ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      // A receive timeout or an interrupting signal only leads back to the window check; other
      // errors end the search.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::nullopt;
    }
    auto location = ssdp_location(std::string_view(buf.data(), size_t(n)));
    // Other devices may answer as well, so an answer without a location, a failed fetch or a
    // description without a usable service just moves on to the next datagram.
    if (!location) continue;
    auto reply = http_exchange(*location, nullptr, {}, kUpnpHttpTimeout);
    if (!reply || reply->status != 200) continue;
    if (auto svc = igd_service_from_description(reply->body, *location)) return svc;
  }
}

// --- SOAP ------------------------------------------------------------------------------

std::string soap_envelope(const IgdService& gateway, std::string_view action, std::string_view args) {
  std::string b =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  b += action;
  b += " xmlns:u=\"" + xml_escape(gateway.service_type) + "\">";
  // Inserted as it stands, so `args` must already be escaped XML elements, as arg() builds them.
  b += args;
  b += "</u:";
  b += action;
  b += "></s:Body></s:Envelope>";
  return b;
}

Result<std::string, SoapError> soap_call(const IgdService& gateway, std::string_view action, std::string_view args,
                                         std::chrono::milliseconds timeout) {
  std::string body = soap_envelope(gateway, action, args);
  // The header names the action as service type, # and action, in quotes. "Expect:" with nothing
  // after it is curl's way to drop that header, so curl does not wait for a 100 Continue answer
  // before sending the body.
  std::vector<std::string> headers = {"Content-Type: text/xml; charset=\"utf-8\"",
                                      "SOAPAction: \"" + gateway.service_type + "#" + std::string(action) + "\"",
                                      "Expect:"};
  auto reply = http_exchange(gateway.control_url, &body, headers, timeout);
  // Unreachable means that no complete HTTP reply came back, Failed that the gateway answered with
  // a status other than 200. upnp_map searches again only after the first kind.
  if (!reply) return fail(SoapError{SoapError::Kind::Unreachable, reply.error()});
  auto& r = *reply;
  if (r.status == 200) return std::move(r.body);
  // upnp_map_with searches this text for "errorCode 725)", closing parenthesis included, so keep
  // the two in step. A reply without an error code shows "?".
  return fail(SoapError{SoapError::Kind::Failed, "http " + std::to_string(r.status) + " (upnp errorCode " +
                                                     xml_element_text(r.body, "errorCode").value_or("?") + ")"});
}

namespace {

Result<std::string, SoapError> add_port_mapping(const IgdService& gw, uint16_t internal, uint16_t external,
                                                MapProtocol proto, const std::string& client, uint32_t lease) {
  std::string args = key_args(external, proto) + arg("NewInternalPort", std::to_string(internal)) +
                     arg("NewInternalClient", client) + arg("NewEnabled", "1") +
                     arg("NewPortMappingDescription", kUpnpDescription) +
                     arg("NewLeaseDuration", std::to_string(lease));
  return soap_call(gw, "AddPortMapping", args);
}

}  // namespace

std::optional<SoapError> upnp_map_with(const IgdService& gateway, uint16_t internal, uint16_t external,
                                       MapProtocol proto) {
  // The mapping must point at the address this device uses towards that gateway, which can differ
  // between interfaces. The same address is used below to recognise our own entry.
  auto local = local_ipv4_towards(gateway.control_url);
  if (!local) return SoapError{SoapError::Kind::Unreachable, "no local IPv4 route towards control URL"};
  const std::string client = to_string(*local);

  std::optional<PortMappingEntry> existing;
  auto got = soap_call(gateway, "GetSpecificPortMappingEntry", key_args(external, proto));
  if (!got) {
    // Only an unreachable gateway stops here. A Failed answer is taken as no entry, since gateways
    // report a missing one as an error.
    if (got.error().kind == SoapError::Kind::Unreachable) return got.error();
  } else {
    existing = parse_entry(*got);
  }

  bool removed = false;
  // Both address and description must match before anything is deleted, so an entry of another
  // device or program is left alone and the add below is simply tried.
  if (existing && existing->internal_client == client && existing->description == kUpnpDescription) {
    // Success without any change: with 2400 seconds left the entry stays, while with exactly 600
    // left it is replaced, because the comparison is strict.
    if (existing->enabled && existing->internal_port == internal && existing->lease > kUpnpRenewBelow)
      return std::nullopt;
    // Stale, pointing elsewhere, close to its end, or permanent: replace it with a leased one.
    (void)soap_call(gateway, "DeletePortMapping", key_args(external, proto));
    // Tells the error text below that the entry found was our own old one, so it is not named as
    // another holder of the port.
    removed = true;
  }

  auto added = add_port_mapping(gateway, internal, external, proto, client, kUpnpLease);
  if (added) return std::nullopt;
  const SoapError* err = &added.error();
  std::string text = "lease=" + std::to_string(kUpnpLease) + ": " + err->text;
  if (err->text.find("errorCode 725)") != std::string::npos) text += " (only permanent leases offered; not taken)";
  if (err->kind == SoapError::Kind::Unreachable) return SoapError{SoapError::Kind::Unreachable, text};
  if (existing && !removed)
    return SoapError{SoapError::Kind::Failed, text + " — external " + std::string(map_protocol_name(proto)) + ":" +
                                                  std::to_string(external) + " is held by " +
                                                  existing->internal_client + ":" +
                                                  std::to_string(existing->internal_port) + " (we are " + client + ")"};
  return SoapError{SoapError::Kind::Failed, text};
}

bool upnp_map(const std::optional<Ipv4Addr>& hint, uint16_t internal, uint16_t external, MapProtocol proto) {
  std::string prefix;
  if (auto gw = cached()) {
    auto err = upnp_map_with(*gw, internal, external, proto);
    if (!err) return true;
    // The gateway answered but refused, so a new search would not help. It stays cached and the
    // next call goes straight to it.
    if (err->kind == SoapError::Kind::Failed) {
      set_last_attempt("cached renew (" + gw->control_url + "): " + err->text);
      return false;
    }
    // Kept so that, if the new search or mapping fails too, the single log line tells both
    // failures.
    prefix = "cached renew (" + gw->control_url + ") unreachable: " + err->text + "; ";
    set_cache(std::nullopt);
  }

  std::optional<IgdService> found;
  if (hint) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSsdpPort);
    to.sin_addr = to_in_addr(*hint);
    // Finds the interface facing the hinted gateway, so that the multicast leaves through it.
    // Without a route, the default address is used instead.
    Ipv4Addr local = local_ipv4_for(reinterpret_cast<sockaddr*>(&to), sizeof to).value_or(Ipv4Addr{});
    found = discover(local, hint);
  }
  // Second try without hint or fixed interface; it also serves as the only try when no hint was
  // given. When both run, the blocking times add up.
  if (!found) found = discover(Ipv4Addr{}, std::nullopt);
  if (!found) {
    set_last_attempt(prefix + "rediscovery: no IGD answered SSDP");
    return false;
  }
  auto err = upnp_map_with(*found, internal, external, proto);
  if (!err) {
    set_cache(found);
    return true;
  }
  // A gateway that refused is still the right one to ask next time, so it is cached. An
  // unreachable one is not, which makes the next call search again.
  if (err->kind == SoapError::Kind::Failed) set_cache(found);
  set_last_attempt(prefix + "fresh map (" + found->control_url + "): " + err->text);
  return false;
}

PortMapResult upnp_map_udp(const std::optional<Ipv4Addr>& hint, uint16_t internal, uint16_t external) {
  return {upnp_map(hint, internal, external, MapProtocol::Udp), external};
}

PortMapResult upnp_map_tcp(const std::optional<Ipv4Addr>& hint, uint16_t internal, uint16_t external) {
  return {upnp_map(hint, internal, external, MapProtocol::Tcp), external};
}

std::string upnp_take_last_attempt() {
  std::lock_guard lk(g_attempt_mu);
  // Taking the text also empties it, so each failure is reported once.
  std::string t = std::exchange(g_attempt, std::string());
  return t.empty() ? "no attempt recorded" : t;
}

bool upnp_unmap(const IgdService& gateway, uint16_t internal, uint16_t external, MapProtocol proto,
                std::chrono::milliseconds timeout) {
  auto local = local_ipv4_towards(gateway.control_url);
  if (!local) return false;
  // The delete request carries only external port and protocol, not an owner, so the entry is read
  // and compared first. Both requests get the full timeout, so the call can take about twice that
  // long.
  auto got = soap_call(gateway, "GetSpecificPortMappingEntry", key_args(external, proto), timeout);
  if (!got) return false;
  auto e = parse_entry(*got);
  // Unlike upnp_map_with, this also requires the internal port to match, so a mapping of ours that
  // now leads to another port is kept.
  if (!e || e->internal_client != to_string(*local) || e->internal_port != internal ||
      e->description != kUpnpDescription)
    return false;
  return soap_call(gateway, "DeletePortMapping", key_args(external, proto), timeout).ok();
}

std::optional<IgdService> upnp_cached_gateway() { return cached(); }

void upnp_set_discovery_for_tests(IgdDiscovery discovery) {
  // A search already running keeps the copy it took, so the new hook applies from the next search
  // on. An empty hook brings back ssdp_discover_igd.
  std::lock_guard lk(g_discovery_mu);
  g_discovery = std::move(discovery);
}

void upnp_set_cached_gateway_for_tests(const std::optional<IgdService>& gateway) { set_cache(gateway); }

}  // namespace torvane::quenlet
