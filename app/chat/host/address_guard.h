#pragma once
// Which addresses a fetch that someone else asked for may reach: never this device's own
// networks (loopback, private, link-local, shared, multicast, the overlay's unique-local range).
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

// Refuses loopback, private, link-local, shared (100.64/10), unspecified, multicast and
// unique-local (fc00::/7, the overlay's) addresses, and every address of this machine's own
// interfaces (read at each check); IPv4-mapped IPv6 is checked as IPv4.
class AddressGuard {
 public:
  using OwnAddresses = std::function<QList<QHostAddress>()>;
  static std::vector<Subnet> defaultRefused();
  // The addresses of this machine's interfaces, as the system lists them now.
  static QList<QHostAddress> interfaceAddresses();
  AddressGuard() : refused_(defaultRefused()), own_(&interfaceAddresses) {}
  // Only `refused` and what `own` gives (none when empty).
  explicit AddressGuard(std::vector<Subnet> refused, OwnAddresses own = {})
      : refused_(std::move(refused)), own_(std::move(own)) {}
  bool allowed(const QHostAddress& address) const;

 private:
  std::vector<Subnet> refused_;
  OwnAddresses own_;
};

// Whether an http or https address leads only to allowed addresses: a literal is checked as it
// is, a name by every address it resolves to within `resolveMs` (none in time: refused).
bool publicWebAddress(const QString& url, const AddressGuard& guard = AddressGuard(), int resolveMs = 3000);

}  // namespace torvane::app::chat
