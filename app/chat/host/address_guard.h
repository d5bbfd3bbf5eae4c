#pragma once
// Which addresses a fetch that someone else asked for may reach: never this device's own
// networks (loopback, private, link-local, shared, multicast, the overlay's unique-local range,
// the other ranges that are not globally reachable, and the subnets its interfaces sit on).
#include <QHostAddress>
#include <QList>
#include <QString>
#include <functional>
#include <vector>

namespace torvane::app::chat {

struct Subnet {
  QHostAddress net;
  int prefix = 0;
};

// Refuses loopback, private, link-local, shared (100.64/10), unspecified, multicast,
// unique-local (fc00::/7, the overlay's) and the other special-purpose addresses that are not
// globally reachable (benchmarking 198.18/15, documentation, reserved ...), every address of this
// machine's own interfaces and every address of the subnets they are on (read at each check);
// IPv4-mapped IPv6 is checked as IPv4.
class AddressGuard {
 public:
  using OwnAddresses = std::function<QList<QHostAddress>()>;
  using OnLinkSubnets = std::function<std::vector<Subnet>()>;
  static std::vector<Subnet> defaultRefused();
  // The addresses of this machine's interfaces, as the system lists them now.
  static QList<QHostAddress> interfaceAddresses();
  // The subnets of those addresses (address and prefix length).
  static std::vector<Subnet> interfaceSubnets();
  AddressGuard() : refused_(defaultRefused()), own_(&interfaceAddresses), onLink_(&interfaceSubnets) {}
  // Only `refused` and what `own` and `onLink` give (none when empty).
  explicit AddressGuard(std::vector<Subnet> refused, OwnAddresses own = {}, OnLinkSubnets onLink = {})
      : refused_(std::move(refused)), own_(std::move(own)), onLink_(std::move(onLink)) {}
  bool allowed(const QHostAddress& address) const;

 private:
  std::vector<Subnet> refused_;
  OwnAddresses own_;
  OnLinkSubnets onLink_;
};

// Whether an http or https address leads only to allowed addresses: a literal is checked as it
// is, a name by every address it resolves to within `resolveMs` (none in time: refused).
bool publicWebAddress(const QString& url, const AddressGuard& guard = AddressGuard(), int resolveMs = 3000);

}  // namespace torvane::app::chat
