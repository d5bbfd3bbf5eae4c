/*
 * Turns a device's virtual id into the text of its overlay IPv4 and IPv6 addresses and forms the
 * share server's host and port. The functions share no state; ulaDisplayForVid feeds ulaForVid
 * into compressIpv6, and hostAuthority asks isIpv6Literal whether brackets are needed.
 */
#include "app/core/overlay_address.h"

#include <QStringList>

namespace torvane::app {

QString ulaForVid(uint64_t vid) {
  QString s = QStringLiteral("fd2f:9c0a:71e4:0");
  // Groups carry no leading zeros: id 0x10002 gives fd2f:9c0a:71e4:0:0:0:1:2, which compresses to
  // fd2f:9c0a:71e4::1:2.
  for (int shift = 48; shift >= 0; shift -= 16) s += QLatin1Char(':') + QString::number((vid >> shift) & 0xffff, 16);
  return s;
}

QString ulaDisplayForVid(uint64_t vid) { return compressIpv6(ulaForVid(vid)); }

QString compressIpv6(const QString& text) {
  const QStringList parts = text.split(QLatin1Char(':'));
  if (parts.size() != 8) return text;
  uint32_t groups[8];
  for (int i = 0; i < 8; ++i) {
    const QString& p = parts[i];
    if (p.isEmpty()) return text;
    bool ok = false;
    uint32_t v = p.toUInt(&ok, 16);
    // toUInt takes a leading "0x" and signs; a group is hex digits only.
    for (QChar c : p)
      if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) ok = false;
    if (!ok || v > 0xffff) return text;
    groups[i] = v;
  }
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the leftmost of equally long runs.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  auto join = [&](int from, int to) {
    QStringList out;
    for (int i = from; i < to; ++i) out << QString::number(groups[i], 16);
    return out.join(QLatin1Char(':'));
  };
  if (bestLen < 2) return join(0, 8);
  // Either side may be empty: eight zero groups give just "::".
  return join(0, bestStart) + QStringLiteral("::") + join(bestStart + bestLen, 8);
}

QString overlayAddressFor(uint64_t vid) {
  // Id 0x12345 gives 100.65.35.69. Bits above 21 are dropped, so ids that differ only there share
  // an IPv4.
  return QStringLiteral("100.%1.%2.%3").arg(64 + ((vid >> 16) & 63)).arg((vid >> 8) & 255).arg(vid & 255);
}

QString u32ToDottedIpv4(uint32_t v) {
  return QStringLiteral("%1.%2.%3.%4").arg(v >> 24).arg((v >> 16) & 255).arg((v >> 8) & 255).arg(v & 255);
}

// Any colon counts, so the host must come without a port.
bool isIpv6Literal(const QString& host) { return host.contains(QLatin1Char(':')); }

QString hostAuthority(const QString& host) {
  const QString port = QString::number(kShareServerPort);
  if (isIpv6Literal(host)) return QLatin1Char('[') + host + QStringLiteral("]:") + port;
  return host + QLatin1Char(':') + port;
}

}  // namespace torvane::app
