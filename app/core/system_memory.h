#pragma once
// The machine's physical memory: total and available bytes from /proc/meminfo.
#include <QByteArray>
#include <QString>

#include <optional>

namespace torvane::app {

class SystemMemory {
 public:
  struct Status {
    std::optional<qint64> total;
    std::optional<qint64> available;
  };
  // Available memory now, read fresh; none when it cannot be read.
  static std::optional<qint64> available();
  // Total memory, read at the first call and kept for the run (also when none).
  static std::optional<qint64> total();
  static std::optional<Status> _linuxStatus();
  // MemTotal and MemAvailable of a meminfo text (kB lines), in bytes.
  static Status parseMeminfo(const QByteArray& text);
  // The file read (tests point it at a fixture) and the kept total, forgotten for a new run.
  static QString& meminfoPath();
  static void _forgetTotal();
};

}  // namespace torvane::app
