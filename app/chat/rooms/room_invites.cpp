/*
 * Keeps a store's room invites and guest-room bindings, converts both to and from JSON text, and
 * limits failed redemptions. InviteBook creates an invite, revokes the room's older active ones
 * and later finds it by code or token; expiry is judged at each query rather than by removing
 * entries. extractInviteKey reduces typed input to a key, which inviteKeyKind then routes.
 * JoinAttemptLimiter works on times passed in by its caller, and counts only what is reported
 * through noteFailure.
 */
#include "app/chat/rooms/room_invites.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>

#include "app/chat/store/chat_records.h"


namespace torvane::app::chat {

namespace {

std::string u8(const QString& s) { return s.toStdString(); }

// A missing or non-numeric value reads as 0, and a fraction is cut off: 12.9 gives 12.
int64_t intOr(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

QString textOr(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

bool boolOr(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

nlohmann::json parseArray(const QByteArray& text) {
  // Parsing with exceptions off returns a discarded value for malformed text. That is no array, so
  // a damaged file reads as an empty list.
  nlohmann::json j = nlohmann::json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
  return j.is_array() ? j : nlohmann::json::array();
}

}  // namespace

nlohmann::ordered_json RoomInvite::toJson() const {
  nlohmann::ordered_json o;
  o["roomId"] = u8(roomId);
  o["code"] = u8(code);
  o["token"] = u8(token);
  o["createdAt"] = createdAt;
  o["expiresAt"] = expiresAt;
  o["central"] = central;
  o["used"] = used;
  o["revoked"] = revoked;
  return o;
}

// Fields that are missing or of the wrong type keep neutral values. A record without expiresAt
// gets 0 and is therefore not active on an epoch clock.
RoomInvite RoomInvite::fromJson(const nlohmann::json& j) {
  RoomInvite r;
  if (!j.is_object()) return r;
  r.roomId = textOr(j, "roomId");
  r.code = textOr(j, "code");
  r.token = textOr(j, "token");
  r.createdAt = intOr(j, "createdAt");
  r.expiresAt = intOr(j, "expiresAt");
  r.central = boolOr(j, "central");
  r.used = boolOr(j, "used");
  r.revoked = boolOr(j, "revoked");
  return r;
}

QString RoomInvite::link(const QString& site) const {
  const QString key = linkKey();
  if (key.isEmpty()) return {};
  return QStringLiteral("https://") + site + QStringLiteral("/join/") + key;
}

InviteBook::InviteBook(Clock clock, Random random) : clock_(std::move(clock)), random_(std::move(random)) {}

int64_t InviteBook::now() const {
  if (clock_) return clock_();
  return QDateTime::currentMSecsSinceEpoch() / 1000;
}

// The remainder lies in 0 to 899999, so the code runs from 100000 to 999999 and always has six
// digits. Injected bytes are read high byte first: 00 0F 42 40 is 1000000, leaves 100000 and gives
// "200000".
QString InviteBook::sixDigit() const {
  uint32_t v = 0;
  if (random_) {
    unsigned char b[4];
    random_(b, 4);
    v = (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) % 900000u;
  } else {
    v = QRandomGenerator::system()->bounded(900000u);
  }
  return QString::number(100000u + v);
}

// 24 bytes make 48 hex digits. That length differs from the 64 digits of a coordination token, so
// inviteKeyKind sends this token to the host.
QString InviteBook::inviteToken() const {
  unsigned char b[24];
  if (random_) {
    random_(b, sizeof b);
  } else {
    for (unsigned char& x : b) x = static_cast<unsigned char>(QRandomGenerator::system()->bounded(256u));
  }
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(b), sizeof b).toHex());
}

RoomInvite InviteBook::createLocal(const QString& roomId) {
  const int64_t t = now();
  RoomInvite r;
  r.roomId = roomId;
  r.code = sixDigit();
  r.token = inviteToken();
  r.createdAt = t;
  // Seconds, like the clock: an invite made at 1000 is active through 1599 and expired at 1600.
  r.expiresAt = t + 600;
  return registerLocal(r);
}

// Older active invites of the room are revoked before the new one is added; the other way round,
// it would revoke itself. The returned invite is a copy, so a later revocation shows only in the
// book.
RoomInvite InviteBook::registerLocal(RoomInvite invite) {
  const int64_t t = now();
  for (RoomInvite& r : invites_)
    if (r.roomId == invite.roomId && r.activeAt(t)) r.revoked = true;
  invites_.push_back(invite);
  return invite;
}

// Expiry is not looked at, so an expired invite can still be marked revoked. Repeating the call
// finds nothing left to change and returns false.
bool InviteBook::revokeLocal(const QString& roomId, const QString& code) {
  bool changed = false;
  for (RoomInvite& r : invites_) {
    if (r.roomId == roomId && r.code == code && !r.revoked) {
      r.revoked = true;
      changed = true;
    }
  }
  return changed;
}

std::vector<RoomInvite> InviteBook::activeFor(const QString& roomId) const {
  std::vector<RoomInvite> out;
  const int64_t t = now();
  for (const RoomInvite& r : invites_)
    if (r.roomId == roomId && r.activeAt(t)) out.push_back(r);
  return out;
}

// The pointer refers into the book's vector: registerLocal, createLocal or replace can invalidate
// it, so copy the invite if it must outlive such a call.
const RoomInvite* InviteBook::findActive(const QString& key) const {
  // Without this check an empty key would match an active invite that has no token.
  if (key.isEmpty()) return nullptr;
  const int64_t t = now();
  for (const RoomInvite& r : invites_)
    if ((r.code == key || r.token == key) && r.activeAt(t)) return &r;
  return nullptr;
}

QByteArray InviteBook::toFileText() const {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const RoomInvite& r : invites_) a.push_back(r.toJson());
  return QByteArray::fromStdString(a.dump());
}

std::vector<RoomInvite> InviteBook::fromFileText(const QByteArray& text) {
  std::vector<RoomInvite> out;
  for (const auto& e : parseArray(text))
    if (e.is_object()) out.push_back(RoomInvite::fromJson(e));
  return out;
}

// Takes what follows the last slash, so a pasted link ending in "/join/123456" gives "123456".
// Without a slash, lastIndexOf returns -1 and the whole text is kept; a trailing slash leaves an
// empty key.
QString extractInviteKey(const QString& input) {
  const QString t = input.trimmed();
  return t.mid(t.lastIndexOf(QLatin1Char('/')) + 1).trimmed();
}

// The whole key must fit a pattern, so the six-digit codes and 48-digit tokens made by InviteBook
// fall through to hostKey.
InviteKeyKind inviteKeyKind(const QString& key) {
  static const QRegularExpression hex64(QStringLiteral("^[0-9a-fA-F]{64}$"));
  static const QRegularExpression digits8(QStringLiteral("^[0-9]{8}$"));
  if (key.isEmpty()) return InviteKeyKind::empty;
  if (hex64.match(key).hasMatch()) return InviteKeyKind::coordToken;
  if (digits8.match(key).hasMatch()) return InviteKeyKind::coordCode;
  return InviteKeyKind::hostKey;
}

// Empty texts and zero numbers are left out for the optional fields, and fromJson restores the
// same defaults. notServed is not written, so it is false again after loading.
nlohmann::ordered_json GuestRoomBinding::toJson() const {
  nlohmann::ordered_json o;
  o["roomId"] = u8(roomId);
  o["hostVid"] = hostVid;
  if (!hostName.isEmpty()) o["hostName"] = u8(hostName);
  if (!title.isEmpty()) o["title"] = u8(title);
  if (hostAccount != 0) o["hostAccount"] = hostAccount;
  if (botVid != 0) o["botVid"] = botVid;
  return o;
}

GuestRoomBinding GuestRoomBinding::fromJson(const nlohmann::json& j) {
  GuestRoomBinding b;
  if (!j.is_object()) return b;
  b.roomId = textOr(j, "roomId");
  b.hostVid = intOr(j, "hostVid");
  b.hostName = textOr(j, "hostName");
  b.title = textOr(j, "title");
  b.hostAccount = intOr(j, "hostAccount");
  b.botVid = intOr(j, "botVid");
  return b;
}

QByteArray guestBindingsFileText(const std::vector<GuestRoomBinding>& list) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const GuestRoomBinding& b : list) a.push_back(b.toJson());
  return QByteArray::fromStdString(a.dump());
}

std::vector<GuestRoomBinding> guestBindingsFromFileText(const QByteArray& text) {
  std::vector<GuestRoomBinding> out;
  for (const auto& e : parseArray(text)) {
    // An entry that is no object gives a default binding, whose host vid of 0 fails the test
    // below.
    GuestRoomBinding b = GuestRoomBinding::fromJson(e);
    // Only ids of the room form: a binding's id names its stage folder.
    if (isNewIdForm(b.roomId) && b.hostVid != 0) out.push_back(b);
  }
  return out;
}

// Drops failures once their age reaches the window: with 600 seconds, one noted at 1000 counts
// through 1599. A caller with none left is removed from the map, so the empty list does not
// linger.
void JoinAttemptLimiter::prune(const QString& caller, int64_t now) {
  auto it = failures_.find(caller);
  if (it == failures_.end()) return;
  auto& v = it->second;
  v.erase(std::remove_if(v.begin(), v.end(), [&](int64_t t) { return now - t >= window_; }), v.end());
  if (v.empty()) failures_.erase(it);
}

// Asking does not count as an attempt. With the default limit, nine recent failures still pass and
// the tenth blocks, until enough of them age out of the window.
bool JoinAttemptLimiter::blocked(const QString& caller, int64_t now) {
  prune(caller, now);
  auto it = failures_.find(caller);
  return it != failures_.end() && static_cast<int>(it->second.size()) >= max_;
}

// `now` must be in the same unit as the window and come from the same clock as the times given to
// blocked.
void JoinAttemptLimiter::noteFailure(const QString& caller, int64_t now) {
  prune(caller, now);
  failures_[caller].push_back(now);
}

}  // namespace torvane::app::chat
