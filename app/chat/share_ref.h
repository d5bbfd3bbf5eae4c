#pragma once
// A reference to one file in one share of one device ("vezivodu://<vid>/<share>/<path>"), its
// text and web forms, and its conversion to and from local paths under this device's shares.
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/core/service_client.h"

namespace torvane::app::chat {

struct ShareRef {
  int64_t vid = 0;
  QString share;
  QString path;  // "/"-separated, never empty

  static constexpr const char* kScheme = "vezivodu://";
  static bool isRef(const QString& text);
  // None for a malformed text, and for a "." or ".." segment or one holding a backslash.
  static std::optional<ShareRef> parse(const QString& text);

  QString encodedPath() const;
  QString uri() const;
  QString toString() const { return uri(); }
  QString name() const;
  QString httpUrl() const;
  bool operator==(const ShareRef&) const = default;
};

// The first share of this device (not received) whose folder holds `path`; none when the rest
// is empty or climbs out. Paths compare case-sensitively.
std::optional<ShareRef> shareRefForLocalPath(const std::vector<ShareFolder>& shares, int64_t ownVid,
                                             const QString& path);
// The local file a reference of this device names; none unless it lies inside its share.
std::optional<QString> localPathForShareRef(const std::vector<ShareFolder>& shares, int64_t ownVid,
                                            const ShareRef& ref);

}  // namespace torvane::app::chat
