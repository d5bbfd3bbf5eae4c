#pragma once
// The project rooms section's rules without a scene: titles and folder names, running times and
// invite expiry, who hosts a room, the participant counts and AI chips, which bots are shown
// with which presence, and which own devices may be added.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/chat/store/chat_records.h"
#include "app/core/coordinator_client.h"

namespace torvane::app::ui::pelsune {

// Without U+0000..U+0008, U+000B, U+000C, U+000E..U+001F and U+007F, trimmed.
QString cleanTitle(const QString& text);
// Lower case without runs of white space, underscores and hyphens.
QString norm(const QString& text);
// The last segment of a folder path (either slash); the path itself when that is empty.
QString folderLeaf(const QString& path);
// "m:ss" below an hour, "<minutes>m" from an hour, "" for a start in the future.
QString elapsedText(int64_t startSecs, int64_t nowSecs);
// "Expired", "Expires in {h}h" or "Expires in {m}m" (m held within 1..59) in the current language.
QString expiryText(int64_t expiresAt, int64_t nowSecs);

struct HostFacts {
  int64_t hostVid = 0;  // the room's host as the store names it, 0 when none
  std::optional<uint64_t> selfVid;
  bool isClient = false;
  bool boundToGuestHost = false;
};
bool isRoomHost(const HostFacts& f);

// The distinct non-zero vids of the room's bots and marks; the bot entries when there are none.
int deviceCount(const chat::ChatThread& room, const std::vector<chat::AiLiveMark>& marks);

struct AiChip {
  bool bg = false;
  QString device;
  QString email;
  QString label;
  bool live = false;
  int64_t since = 0;
  bool operator==(const AiChip&) const = default;
};
// The live marks' chips, else the pending-query chip, then one idle chip per other person.
std::vector<AiChip> aiChips(const chat::ChatThread& room, const std::vector<chat::AiLiveMark>& marks, bool queryPending,
                            const std::function<QString(const QString&)>& humanAiLabel);

// The bots whose owner is a member (an empty owner is the own user's); all without members or
// without an own e-mail.
std::vector<chat::RoomBot> visibleBots(const chat::ChatThread& room, const QString& ownEmail);
// "online", "offline", the coordination server's word, or "checking".
QString presenceState(const std::vector<RemoteDevice>& devices, std::optional<uint64_t> selfVid,
                      const std::map<int64_t, QString>& presence, int64_t vid);
// Online own devices with a key that no bot of the room is, in list order.
std::vector<RemoteDevice> addableDevices(const std::vector<RemoteDevice>& devices, const chat::ChatThread& room,
                                         std::optional<uint64_t> selfVid);
// Seen at most 45 s ago.
bool deviceOnline(const RemoteDevice& d);
// The foreign bot devices whose presence the coordination server is asked for.
std::vector<uint64_t> presenceAsk(const chat::ChatThread& room, const QString& ownEmail,
                                  const std::vector<RemoteDevice>& devices, std::optional<uint64_t> selfVid);

}  // namespace torvane::app::ui::pelsune
