#pragma once
// Room invites: the record of room_invites.json and the wire, the book of a store's invites on
// an injected clock, how a typed key is routed, the guest-room binding record, and the limit
// on failed redemptions per caller.
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace torvane::app::chat {

struct RoomInvite {
  QString roomId;
  QString code;
  QString token;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
  bool central = false;
  bool used = false;
  bool revoked = false;

  nlohmann::ordered_json toJson() const;
  static RoomInvite fromJson(const nlohmann::json& j);
  bool activeAt(int64_t now) const { return !revoked && !used && now < expiresAt; }
  // The code (central) or the token (local); empty for a local invite without a token.
  QString linkKey() const { return central ? code : token; }
  // "https://" + site + "/join/" + the key; empty when there is no key.
  QString link(const QString& site) const;
  bool operator==(const RoomInvite&) const = default;
};

// The invites of one store, on a clock and a random source of its own.
class InviteBook {
 public:
  using Clock = std::function<int64_t()>;  // epoch seconds
  using Random = std::function<void(unsigned char*, size_t)>;
  InviteBook(Clock clock = {}, Random random = {});

  int64_t now() const;
  // A six-digit code and a 48-hex token, live 600 s; registered (older active ones revoked).
  RoomInvite createLocal(const QString& roomId);
  RoomInvite registerLocal(RoomInvite invite);
  // True when any invite was changed.
  bool revokeLocal(const QString& roomId, const QString& code);
  std::vector<RoomInvite> activeFor(const QString& roomId) const;
  // The active invite whose code or token is `key`.
  const RoomInvite* findActive(const QString& key) const;

  const std::vector<RoomInvite>& all() const { return invites_; }
  void replace(std::vector<RoomInvite> invites) { invites_ = std::move(invites); }
  QByteArray toFileText() const;
  static std::vector<RoomInvite> fromFileText(const QByteArray& text);

  QString sixDigit() const;
  QString inviteToken() const;

 private:
  Clock clock_;
  Random random_;
  std::vector<RoomInvite> invites_;
};

// Where a typed invite key goes first.
enum class InviteKeyKind {
  empty,
  coordToken,  // 64 hex: the coordination server, never the host
  coordCode,   // 8 digits: the coordination server, then the host when it refuses
  hostKey,     // anything else (48-hex tokens, six-digit codes): the room's host
};
QString extractInviteKey(const QString& input);
InviteKeyKind inviteKeyKind(const QString& key);

struct GuestRoomBinding {
  QString roomId;
  int64_t hostVid = 0;
  QString hostName;
  QString title;
  int64_t hostAccount = 0;
  int64_t botVid = 0;
  bool notServed = false;  // runtime only
  nlohmann::ordered_json toJson() const;
  static GuestRoomBinding fromJson(const nlohmann::json& j);
};
QByteArray guestBindingsFileText(const std::vector<GuestRoomBinding>& list);
// Bindings whose id is not of the room form or with host vid 0 are left out.
std::vector<GuestRoomBinding> guestBindingsFromFileText(const QByteArray& text);

// Failed invite redemptions per caller: at most `maxFailures` within `windowSecs`.
class JoinAttemptLimiter {
 public:
  explicit JoinAttemptLimiter(int maxFailures = 10, int64_t windowSecs = 600)
      : max_(maxFailures), window_(windowSecs) {}
  bool blocked(const QString& caller, int64_t now);
  void noteFailure(const QString& caller, int64_t now);
  void setLimits(int maxFailures, int64_t windowSecs) {
    max_ = maxFailures;
    window_ = windowSecs;
  }

 private:
  void prune(const QString& caller, int64_t now);
  int max_;
  int64_t window_;
  std::map<QString, std::vector<int64_t>> failures_;
};

}  // namespace torvane::app::chat
