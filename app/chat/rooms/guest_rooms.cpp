/*
 * Pure decision and text helpers for guest rooms: they keep no state and do no I/O, so the caller
 * passes in statuses, counts and times and carries out the result. One group turns a host's HTTP
 * answer into an action and a failure count into a wait and a logging choice. The other builds the
 * texts for an unreachable host or a removal, and judges from accounts and e-mails whether the
 * caller is still a member.
 */
#include "app/chat/rooms/guest_rooms.h"

#include <QDateTime>

#include <algorithm>

namespace torvane::app::chat {

namespace {
QString norm(const QString& s) { return s.trimmed().toLower(); }
}  // namespace

QString guestPollActionName(GuestPollAction a) {
  switch (a) {
    case GuestPollAction::serveClear: return QStringLiteral("serveClear");
    case GuestPollAction::removedDrop: return QStringLiteral("removedDrop");
    case GuestPollAction::markHostGone: return QStringLiteral("markHostGone");
    case GuestPollAction::retryKeep: break;
  }
  return QStringLiteral("retryKeep");
}

// A 403 or 404 means removal only if the body carries the marker, matched case-sensitively; any
// status not handled here, such as 500, keeps the room and retries.
GuestPollAction planGuestPollAction(int status, const QString& body) {
  if (status == 200) return GuestPollAction::serveClear;
  if (status == 403 || status == 404) {
    return body.contains(QLatin1String("removed-from-room")) ? GuestPollAction::removedDrop
                                                             : GuestPollAction::markHostGone;
  }
  return GuestPollAction::retryKeep;
}

int64_t guestBackoffSecs(int failures) {
  // Clamping first bounds the shift at 4, so a huge count cannot overflow: 1 failure gives 10 s, 4
  // give 80, and 5 or more give 160, cut to 120.
  const int doublings = std::clamp(failures, 1, 5) - 1;
  return std::min<int64_t>(int64_t{10} << doublings, 120);
}

bool guestFailureLogged(int failures) { return failures == 1 || failures == 5 || (failures > 0 && failures % 20 == 0); }

QString hostDownSinceText(int64_t sinceMs, int64_t nowMs) {
  if (sinceMs < 1) return {};
  const QDateTime since = QDateTime::fromMSecsSinceEpoch(sinceMs).toLocalTime();
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs).toLocalTime();
  const QString hm = since.toString(QStringLiteral("HH:mm"));
  if (since.date() == now.date()) return hm;
  return since.toString(QStringLiteral("MM/dd ")) + hm;
}

QString removalHostLabel(const QString& hostName, const QString& devicePrefix, const QString& ownerEmail) {
  const QString owner = ownerEmail.trimmed();
  // With `at > 0`, an owner text that starts with "@" is kept whole instead of becoming empty.
  const qsizetype at = owner.indexOf(QLatin1Char('@'));
  const QString local = at > 0 ? owner.left(at) : owner;
  const QString device = hostName.trimmed();
  if (local.isEmpty()) return device;
  if (device.isEmpty()) return local;
  if (local.compare(device, Qt::CaseInsensitive) == 0) return local;
  return local + QStringLiteral(" · ") + devicePrefix + device;
}

std::optional<QString> removalOtherRoomTitle(bool blankPane, const QSet<QString>& removedIds,
                                             const std::optional<QString>& currentId, bool currentIsRoom,
                                             const QString& currentTitle) {
  if (!currentId || blankPane || !currentIsRoom || removedIds.contains(*currentId)) return std::nullopt;
  const QString title = currentTitle.trimmed();
  if (title.isEmpty()) return std::nullopt;
  return title;
}

bool planGuestRoomMemberConfirmed(std::optional<int64_t> accountId, const std::optional<QString>& email,
                                  const std::set<int64_t>& roomAccounts, const QStringList& members) {
  if (accountId && *accountId != 0 && roomAccounts.count(*accountId)) return true;
  const QString e = norm(email.value_or(QString()));
  // Without this check a blank e-mail would match a blank member entry.
  if (e.isEmpty()) return false;
  return std::any_of(members.begin(), members.end(), [&](const QString& m) { return norm(m) == e; });
}

bool planGuestRoomRemoved(bool callerIsBot, std::optional<int64_t> accountId, const std::optional<QString>& email,
                          const std::set<int64_t>& roomAccounts, const QStringList& members) {
  // An unknown account (none or 0) is never reported as removed.
  if (callerIsBot || !accountId || *accountId == 0) return false;
  return !planGuestRoomMemberConfirmed(accountId, email, roomAccounts, members);
}

}  // namespace torvane::app::chat
