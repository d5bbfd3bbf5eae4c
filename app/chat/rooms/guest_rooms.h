#pragma once
// Guest rooms, the parts without a store: how the poll reads a host's refusal, its back-off,
// the host-side membership decisions, and the texts of the removal notice and the host-down
// line.
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <set>

namespace torvane::app::chat {

// The poll's reading of a host's answer to /roommeta.
enum class GuestPollAction { serveClear, removedDrop, markHostGone, retryKeep };
QString guestPollActionName(GuestPollAction a);
// 200: served; 403/404 naming "removed-from-room": removed; other 403/404: refused; else retry.
GuestPollAction planGuestPollAction(int status, const QString& body);
// Seconds until the next poll after `failures` consecutive unreachable polls: 10 doubled per
// failure after the first, counting at most five, and at most 120.
int64_t guestBackoffSecs(int failures);
// Whether failure number `failures` is logged (1, 5 and every multiple of 20).
bool guestFailureLogged(int failures);

// The local time of `sinceMs`: "HH:mm" on the same local day as `nowMs`, else "MM/dd HH:mm";
// empty when `sinceMs` is below 1.
QString hostDownSinceText(int64_t sinceMs, int64_t nowMs);
// The host of a room in the removal notice: the owner's local part, and the device after
// `devicePrefix` (for instance "device ") when it says something else.
QString removalHostLabel(const QString& hostName, const QString& devicePrefix, const QString& ownerEmail);
// The title of the room the user is in, when it is another room than the removed ones and the
// shell shows it (not its blank pane); none otherwise.
std::optional<QString> removalOtherRoomTitle(bool blankPane, const QSet<QString>& removedIds,
                                             const std::optional<QString>& currentId, bool currentIsRoom,
                                             const QString& currentTitle);

// Host side: the caller's account is one of the room's accounts, or its e-mail one of the
// room's members.
bool planGuestRoomMemberConfirmed(std::optional<int64_t> accountId, const std::optional<QString>& email,
                                  const std::set<int64_t>& roomAccounts, const QStringList& members);
// Host side: an identified caller that is no bot of the room and no longer a member.
bool planGuestRoomRemoved(bool callerIsBot, std::optional<int64_t> accountId, const std::optional<QString>& email,
                          const std::set<int64_t>& roomAccounts, const QStringList& members);

}  // namespace torvane::app::chat
