#pragma once
// Which addresses a fetch that someone else asked for may reach: never this device's own
// networks (loopback, private, link-local, shared, multicast, the overlay's unique-local range).
#include <QHostAddress>
#include <QString>
#include <vector>

namespace torvane::app::chat {

struct Subnet {
  QHostAddress net;
  int prefix = 0;
};

// Refuses loopback, private, link-local, shared (100.64/10), unspecified, multicast and
// unique-local (fc00::/7, the overlay's) addresses; IPv4-mapped IPv6 is checked as IPv4.
class AddressGuard {
 public:
  static std::vector<Subnet> defaultRefused();
  explicit AddressGuard(std::vector<Subnet> refused = defaultRefused()) : refused_(std::move(refused)) {}
  bool allowed(const QHostAddress& address) const;

 private:
  std::vector<Subnet> refused_;
};

// Whether an http or https address leads only to allowed addresses: a literal is checked as it
// is, a name by every address it resolves to within `resolveMs` (none in time: refused).
bool publicWebAddress(const QString& url, const AddressGuard& guard = AddressGuard(), int resolveMs = 3000);

}  // namespace torvane::app::chat
