/*
 * Keeps the shares of rooms in the order they were first set and turns them into the JSON list
 * that goes to the service. The revision rises once per real change, so whoever sends the list can
 * tell by that number alone whether it is stale. Setting a name again counts as a change only when
 * the record compares unequal.
 */
#include "app/share/room_shares.h"

#include <QHash>

namespace torvane::app {

bool RoomShareInfo::operator==(const RoomShareInfo& o) const {
  if (room != o.room || host != o.host || device != o.device || parent != o.parent) return false;
  if (accounts.size() != o.accounts.size()) return false;
  // The sizes are equal and both are sets, so looking in one direction is enough.
  for (int64_t a : accounts.items())
    if (!o.accounts.contains(a)) return false;
  return true;
}

size_t RoomShareInfo::hashCode() const {
  size_t h = qHash(room);
  h = h * 31 + qHash(host);
  h = h * 31 + qHash(device);
  h = h * 31 + qHash(parent);
  size_t set = 0;
  // XOR gives the same result in whatever order the accounts come, so records that compare equal
  // hash equal.
  for (int64_t a : accounts.items()) set ^= qHash(a) * 0x9e3779b97f4a7c15ull;
  return h * 31 + set;
}

nlohmann::ordered_json RoomShareInfo::toPayload(const QString& share) const {
  nlohmann::ordered_json o;
  o["share"] = share.toStdString();
  o["room"] = room.toStdString();
  o["host"] = host.toStdString();
  o["device"] = device.toStdString();
  o["accounts"] = accounts.sorted();
  o["parent"] = parent.toStdString();
  return o;
}

void RoomShareRegistry::set(const QString& share, const RoomShareInfo& info) {
  if (share.isEmpty()) return;
  if (const RoomShareInfo* cur = entries_.find(share); cur && *cur == info) return;
  entries_.at(share) = info;
  ++revision_;
}

void RoomShareRegistry::remove(const QString& share) {
  if (entries_.erase(share)) ++revision_;
}

void RoomShareRegistry::removeRoom(const QString& room) {
  std::vector<QString> drop;
  // Names are collected first, since erasing here would change the map during the walk.
  for (const auto& [share, info] : entries_.items())
    if (info.room == room) drop.push_back(share);
  for (const QString& s : drop) entries_.erase(s);
  if (!drop.empty()) ++revision_;
}

nlohmann::ordered_json RoomShareRegistry::payload() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [share, info] : entries_.items()) out.push_back(info.toPayload(share));
  return out;
}

}  // namespace torvane::app
