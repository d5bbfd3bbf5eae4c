#pragma once
// Listing another device's shared folders: a WebDAV PROPFIND of "/" (Depth 1) on its share
// server, bounded in time and in size, and the reading of the reply's hrefs.
#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace torvane::app {

struct ShareListLimits {
  quint16 port = 9800;
  int headersMs = 15000;          // connecting and the start of the response
  int totalMs = 30000;            // the whole attempt, body included
  qint64 maxBytes = 1024 * 1024;  // the most of a body read
};

// A device's answer to the listing: its status and, for 207, the share names.
struct ShareListing {
  int status = 0;
  QStringList names;
};

namespace BackupEngine {

// One PROPFIND within `limits`: any status the device answered with (the body of another status
// than 207 is not read into names); throws AppError when it did not answer in time, sent more
// than the cap, or a 207 body that does not read (bad UTF-8, a malformed percent escape).
QCoro::Task<ShareListing> propfindShares(QString host, ShareListLimits limits = {});

// The status of a PROPFIND (Depth 0) of one share's root, `share` unencoded; throws AppError as
// above. A share the root list leaves out (one the app registered) is found so.
QCoro::Task<int> probeShare(QString host, QString share, ShareListLimits limits = {});

// The share names in the reply's order; throws AppError ("HTTP <code>", a time-out, a body over
// the cap, bad UTF-8 or a malformed percent escape).
QCoro::Task<QStringList> listShares(QString host, ShareListLimits limits = {});
// The names among the body's <D:href> values; throws AppError as above.
QStringList shareNamesFromBody(const QByteArray& body);

}  // namespace BackupEngine
}  // namespace torvane::app
