#pragma once
// What a guest bot leaves in its room's stage folder, moved to the room's share on the room's
// host: each file PUT to the host's share server under the share name and deleted here once
// the host took it; empty folders left behind are removed.
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>

namespace torvane::app::chat {

struct RoomPushResult {
  int pushed = 0;              // uploaded and deleted here
  int left = 0;                // still here
  std::optional<QString> err;  // the first error met
  // "pushed=1 left=0", with " err=..." when there was one.
  QString text() const;
  bool operator==(const RoomPushResult&) const = default;
};

// The file's segments below `folder`, empty ones dropped; none when it lies elsewhere or is
// the folder itself.
QStringList relSegments(const QString& folder, const QString& file);
// A segment that is never pushed: any name starting with "." (.talk, .git, dot-files).
bool skipSegment(const QString& segment);
// The segments as they land in the share: a leading copy of the share folder (its name, or a
// name ending in "-share") is dropped while two or more segments remain.
QStringList shareSegments(QStringList segments, const QString& shareName);
// http://[host]:port/<share>/<segments>, each part percent-encoded.
QString roomShareUri(const QString& host, const QString& shareName, const QStringList& segments, quint16 port = 9800);

// Moves the plain files under `folder` to `shareName` on `host`'s share server. Never throws
// for one file; a failure of the walk itself is thrown.
QCoro::Task<RoomPushResult> pushRoomOutputs(QString host, QString folder, QString shareName, quint16 port = 9800);

}  // namespace torvane::app::chat
