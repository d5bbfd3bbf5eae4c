#pragma once
// A shared folder's own figures (files, bytes, newest change) and their texts.
#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>

namespace torvane::app::ui {

struct DirStats {
  int64_t files = 0;
  int64_t bytes = 0;
  std::optional<QDateTime> newest;
  QString newestName;
};

// Walks the folder without following links, handing the loop back every few milliseconds so
// that a large tree never stalls it; never fails (what was counted so far is the result).
QCoro::Task<DirStats> dirStats(QString path);

// "512 B", "3 KB", "1.5 MB", "2.0 GB".
QString fmtBytes(int64_t n);
// "Today 09:05", "3/7 09:05" within the year, else "2025.12.1"; `now` is the present local time.
QString fmtWhen(const QDateTime& t, const QDateTime& now = QDateTime::currentDateTime());

}  // namespace torvane::app::ui
