#pragma once
// The room shares this device hosts, in memory only: share name to the room it serves and the
// accounts of the room's members. Sent as the `rooms` list of set_folder_acl.
#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "app/share/folder_acl.h"

namespace torvane::app {

struct RoomShareInfo {
  QString room;
  QString host;
  QString device;
  AccountSet accounts;
  QString parent;

  // Accounts compare as sets: the order does not matter.
  bool operator==(const RoomShareInfo& o) const;
  size_t hashCode() const;
  nlohmann::ordered_json toPayload(const QString& share) const;
};

class RoomShareRegistry {
 public:
  // An empty name is ignored; an equal value changes nothing; otherwise stored (in place, or
  // appended) and the revision rises.
  void set(const QString& share, const RoomShareInfo& info);
  // Drops the entry; the revision rises when there was one.
  void remove(const QString& share);
  // Drops every entry of a deleted or moved room; the revision rises when any was dropped.
  void removeRoom(const QString& room);
  nlohmann::ordered_json payload() const;

  const OrderedMap<QString, RoomShareInfo>& entries() const { return entries_; }
  int64_t revision() const { return revision_; }

 private:
  OrderedMap<QString, RoomShareInfo> entries_;
  int64_t revision_ = 0;
};

}  // namespace torvane::app
