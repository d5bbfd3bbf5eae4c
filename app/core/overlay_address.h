#pragma once
// Overlay addresses of a device's virtual id, as the service derives them too: the IPv4 in
// 100.64.0.0/10 and the IPv6 under fd2f:9c0a:71e4; the share server's authority on a host.
#include <QString>
#include <cstdint>

namespace torvane::app {

constexpr int kShareServerPort = 9800;

// "fd2f:9c0a:71e4:0:" + the id's four 16-bit groups, highest first, lower-case hex.
QString ulaForVid(uint64_t vid);
// ulaForVid in compressed form.
QString ulaDisplayForVid(uint64_t vid);
// The longest (leftmost on a tie) run of two or more zero groups becomes "::"; a text that is
// not eight hexadecimal groups comes back unchanged.
QString compressIpv6(const QString& text);
// "100." + (64 + bits 21-16) + "." + bits 15-8 + "." + bits 7-0.
QString overlayAddressFor(uint64_t vid);
QString u32ToDottedIpv4(uint32_t value);
bool isIpv6Literal(const QString& host);
// "0.0.0.0": the address a grant or device carries before it has one.
inline bool isUnsetIpv4(const QString& addr) { return addr == QLatin1String("0.0.0.0"); }
// host:9800, or [host]:9800 for an IPv6 literal.
QString hostAuthority(const QString& host);

}  // namespace torvane::app
