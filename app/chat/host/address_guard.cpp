/*
 * Decides whether a URL leads to a public web address. publicWebAddress checks the scheme, takes
 * the host as a literal address or resolves it, and passes the results to AddressGuard::allowed.
 * That strips an address to its bare form and tests it against the refused ranges, the host's own
 * addresses and the subnets of its interfaces. A URL that cannot be parsed or resolved in time is
 * refused.
 */
#include "app/chat/host/address_guard.h"

#include <QNetworkInterface>
#include <QUrl>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace torvane::app::chat {

std::vector<Subnet> AddressGuard::defaultRefused() {
  std::vector<Subnet> out;
  // The special-purpose ranges that are not globally reachable, multicast beside them.
  for (const char* s :
       {"127.0.0.0/8",    "10.0.0.0/8",   "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10",
        "0.0.0.0/8",      "192.0.0.0/24", "192.0.2.0/24",  "192.88.99.0/24", "198.18.0.0/15",  "198.51.100.0/24",
        "203.0.113.0/24", "240.0.0.0/4",  "224.0.0.0/4",   "::1/128",        "::/128",         "64:ff9b:1::/48",
        "100::/64",       "2001::/32",    "2001:2::/48",   "2001:db8::/32",  "2002::/16",      "3fff::/20",
        "5f00::/16",      "fe80::/10",    "ff00::/8",      "fc00::/7"}) {
    const auto p = QHostAddress::parseSubnet(QString::fromLatin1(s));
    out.push_back({p.first, p.second});
  }
  return out;
}

QList<QHostAddress> AddressGuard::interfaceAddresses() { return QNetworkInterface::allAddresses(); }

std::vector<Subnet> AddressGuard::interfaceSubnets() {
  std::vector<Subnet> out;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& e : i.addressEntries()) {
      // A negative prefix length means it is unknown, so no subnet can be formed.
      if (e.ip().isNull() || e.prefixLength() < 0) continue;
      QHostAddress ip = e.ip();
      ip.setScopeId(QString());
      out.push_back({ip, e.prefixLength()});
    }
  }
  return out;
}

namespace {

// IPv4-mapped IPv6 as IPv4, and no interface scope: the bare address.
QHostAddress plain(const QHostAddress& address) {
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  if (mapped) return QHostAddress(v4);
  QHostAddress a = address;
  a.setScopeId(QString());
  return a;
}

}  // namespace

bool AddressGuard::allowed(const QHostAddress& address) const {
  if (address.isNull()) return false;
  const QHostAddress a = plain(address);
  for (const auto& s : refused_)
    if (a.isInSubnet(s.net, s.prefix)) return false;
  // The address sources are asked anew at every check that gets this far; an unset one skips its
  // test.
  if (own_) {
    for (const QHostAddress& mine : own_())
      if (plain(mine) == a) return false;
  }
  // The host's neighbours: every subnet an interface of it sits on.
  if (onLink_) {
    for (const Subnet& s : onLink_())
      if (a.isInSubnet(plain(s.net), s.prefix)) return false;
  }
  return true;
}

namespace {

// The addresses of `host` from the system's resolver; none when it did not answer in time (the
// lookup then finishes on its own thread and is dropped).
std::optional<std::vector<QHostAddress>> resolveWithin(const QByteArray& host, int ms) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::vector<QHostAddress> out;
  };
  // Shared ownership keeps this state alive for the detached thread when the caller has timed out
  // and left.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host] {
    std::vector<QHostAddress> out;
    addrinfo hints{};
    // Naming one socket type avoids a repeated entry per type for the same address.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.constData(), nullptr, &hints, &res) == 0) {
      for (addrinfo* a = res; a; a = a->ai_next) out.emplace_back(a->ai_addr);
      ::freeaddrinfo(res);
    }
    // The lock is taken only to publish, so a slow lookup does not hold the mutex against the
    // waiting caller. A failed lookup also sets done, with an empty list.
    std::lock_guard lk(shared->mu);
    shared->out = std::move(out);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lk(shared->mu);
  if (!shared->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return shared->done; })) return std::nullopt;
  return shared->out;
}

}  // namespace

bool publicWebAddress(const QString& url, const AddressGuard& guard, int resolveMs) {
  const QUrl u(url.trimmed(), QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  if (!u.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) return false;
  const QString host = u.host(QUrl::FullyEncoded);
  if (host.isEmpty()) return false;
  QHostAddress literal;
  // A literal address is judged directly, without the resolver.
  if (literal.setAddress(host)) return guard.allowed(literal);
  const std::optional<std::vector<QHostAddress>> all = resolveWithin(host.toUtf8(), resolveMs);
  if (!all || all->empty()) return false;
  for (const QHostAddress& a : *all) {
    // One refused address is enough to refuse the host, whatever its others are.
    if (!guard.allowed(a)) return false;
  }
  return true;
}

}  // namespace torvane::app::chat
