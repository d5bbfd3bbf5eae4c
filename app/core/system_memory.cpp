/*
 * Reads the meminfo file and takes two of its lines as byte counts. Both queries go through the
 * same read and parse: available() repeats them on each call, while total() keeps its first answer
 * in a function-local static until _forgetTotal() resets it.
 */
#include "app/core/system_memory.h"

#include <QFile>

namespace torvane::app {

namespace {

// `computed` tells a kept none from a total not read yet, so a failed read is not tried again.
struct TotalCache {
  bool computed = false;
  std::optional<qint64> value;
};

TotalCache& totalCache() {
  static TotalCache c;
  return c;
}

}  // namespace

QString& SystemMemory::meminfoPath() {
  static QString p = QStringLiteral("/proc/meminfo");
  return p;
}

void SystemMemory::_forgetTotal() { totalCache() = TotalCache{}; }

SystemMemory::Status SystemMemory::parseMeminfo(const QByteArray& text) {
  Status s;
  for (const QByteArray& raw : text.split('\n')) {
    const qsizetype colon = raw.indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = raw.left(colon).trimmed();
    std::optional<qint64>* slot = name == "MemTotal" ? &s.total : name == "MemAvailable" ? &s.available : nullptr;
    if (!slot) continue;
    QList<QByteArray> parts = raw.mid(colon + 1).simplified().split(' ');
    bool ok = false;
    const qint64 n = parts.value(0).toLongLong(&ok);
    if (!ok || n < 0) continue;
    // "MemTotal:  16384 kB" yields the parts 16384 and kB, hence 16384 * 1024 = 16777216 bytes;
    // without the unit the number is taken as bytes.
    const bool kb = parts.size() > 1 && parts[1].toLower() == "kb";
    *slot = kb ? n * 1024 : n;
  }
  return s;
}

std::optional<SystemMemory::Status> SystemMemory::_linuxStatus() {
  QFile f(meminfoPath());
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // /proc files report no size: read until the end.
  return parseMeminfo(f.readAll());
}

std::optional<qint64> SystemMemory::available() {
  const auto s = _linuxStatus();
  return s ? s->available : std::nullopt;
}

std::optional<qint64> SystemMemory::total() {
  TotalCache& c = totalCache();
  if (!c.computed) {
    c.computed = true;
    const auto s = _linuxStatus();
    c.value = s ? s->total : std::nullopt;
  }
  return c.value;
}

}  // namespace torvane::app
