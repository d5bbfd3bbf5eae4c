/*
 * Works out what the project rooms section shows from the records passed in, keeping nothing
 * between calls but one compiled pattern. E-mail addresses are compared through lowTrim, so case
 * and outer blanks make no difference when chips are built or bots are filtered. presenceAsk
 * starts from visibleBots and leaves out the devices presenceState can judge from the device list.
 * addableDevices and presenceState both rely on deviceOnline, so one limit decides what online
 * means.
 */
#include "app/ui/pelsune/pelsune_rules.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>

#include "app/ui/pelsune/pelsune_texts.h"

namespace torvane::app::ui::pelsune {
namespace {

QString lowTrim(const QString& s) { return s.trimmed().toLower(); }

// Tab, line feed and carriage return fall outside these ranges, so cleanTitle keeps them inside a
// title.
bool isControl(char16_t c) { return (c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F; }

}  // namespace

QString cleanTitle(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text)
    if (!isControl(c.unicode())) out.append(c);
  // Trimming comes last because dropping a control character can expose a blank: U+0001, a space
  // and "a" give "a".
  return out.trimmed();
}

QString norm(const QString& text) {
  // The hyphen stands last in the class, so it means itself and not a range: "My_Room - 2" becomes
  // "myroom2".
  static const QRegularExpression gaps(QStringLiteral("[\\s_-]+"));
  return text.toLower().remove(gaps);
}

QString folderLeaf(const QString& path) {
  QString p = path;
  p.replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (p.endsWith(QLatin1Char('/'))) p.chop(1);
  // Without a slash lastIndexOf gives -1 and the whole name is taken. "/work/demo/" gives "demo",
  // while "/" is chopped to nothing and comes back as "/".
  const QString leaf = p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
  return leaf.isEmpty() ? path : leaf;
}

QString elapsedText(int64_t startSecs, int64_t nowSecs) {
  const int64_t d = nowSecs - startSecs;
  if (d < 0) return {};
  // 65 s gives "1:05", 3599 s "59:59" and 3600 s "60m".
  if (d >= 3600) return QString::number(d / 60) + QLatin1Char('m');
  return QStringLiteral("%1:%2").arg(d / 60).arg(d % 60, 2, 10, QLatin1Char('0'));
}

QString expiryText(int64_t expiresAt, int64_t nowSecs) {
  const int64_t remaining = expiresAt - nowSecs;
  if (remaining < 1) return pelsuneText(QStringLiteral("expired"));
  if (remaining >= 3600)
    return pelsuneText(QStringLiteral("expiresH"), QStringLiteral("h"), QString::number(remaining / 3600));
  // 30 s left divides to 0 minutes and is raised to 1.
  return pelsuneText(QStringLiteral("expiresM"), QStringLiteral("m"),
                     QString::number(std::clamp<int64_t>(remaining / 60, 1, 59)));
}

bool isRoomHost(const HostFacts& f) {
  // A stored host decides alone, and an unknown selfVid then means not the host; the two flags
  // count when no host is stored.
  if (f.hostVid != 0) return f.selfVid && static_cast<int64_t>(*f.selfVid) == f.hostVid;
  if (f.isClient) return false;
  return !f.boundToGuestHost;
}

int deviceCount(const chat::ChatThread& room, const std::vector<chat::AiLiveMark>& marks) {
  QSet<int64_t> vids;
  for (const chat::RoomBot& b : room.bots)
    if (b.vid != 0) vids.insert(b.vid);
  for (const chat::AiLiveMark& m : marks)
    if (m.vid != 0) vids.insert(m.vid);
  // Bots with vids 5 and 0 plus marks with 5 and 7 count 2; two bots with vid 0 and no marks also
  // count 2, by entries.
  return vids.isEmpty() ? static_cast<int>(room.bots.size()) : static_cast<int>(vids.size());
}

std::vector<AiChip> aiChips(const chat::ChatThread& room, const std::vector<chat::AiLiveMark>& marks, bool queryPending,
                            const std::function<QString(const QString&)>& humanAiLabel) {
  std::vector<AiChip> chips;
  QSet<QString> liveOwners;
  for (const chat::AiLiveMark& m : marks) {
    chips.push_back({m.bg, m.device, m.email, m.label, true, m.start});
    liveOwners.insert(lowTrim(m.email));
  }
  if (chips.empty() && queryPending) {
    int64_t since = 0;
    for (auto it = room.messages.rbegin(); it != room.messages.rend(); ++it)
      if (it->kind && (*it->kind == QLatin1String("ai_query") || *it->kind == QLatin1String("ai_order"))) {
        // 1'700'000'000'000 becomes 1'700'000'000; a value up to the limit is taken as seconds
        // already.
        since = it->ts > 100'000'000'000 ? it->ts / 1000 : it->ts;  // message times are milliseconds
        break;
      }
    chips.push_back({false, {}, {}, pelsuneText(QStringLiteral("collecting")), true, since});
  }
  QStringList people;
  QSet<QString> seen;
  auto take = [&](const QString& raw) {
    const QString e = lowTrim(raw);
    // Someone with a live chip gets no idle one, and a member who also owns a bot is listed once,
    // at the first place found.
    if (e.isEmpty() || liveOwners.contains(e) || seen.contains(e)) return;
    seen.insert(e);
    people << e;
  };
  for (const QString& m : room.members) take(m);
  for (const chat::RoomBot& b : room.bots) take(b.owner);
  if (people.isEmpty() && chips.empty()) return {};
  for (const QString& p : people) chips.push_back({false, {}, p, humanAiLabel ? humanAiLabel(p) : p, false, 0});
  return chips;
}

std::vector<chat::RoomBot> visibleBots(const chat::ChatThread& room, const QString& ownEmail) {
  QSet<QString> members;
  for (const QString& m : room.members)
    if (!lowTrim(m).isEmpty()) members.insert(lowTrim(m));
  const QString own = lowTrim(ownEmail);
  if (own.isEmpty() || members.isEmpty()) return room.bots;
  std::vector<chat::RoomBot> out;
  for (const chat::RoomBot& b : room.bots) {
    const QString owner = lowTrim(b.owner).isEmpty() ? own : lowTrim(b.owner);
    if (members.contains(owner)) out.push_back(b);
  }
  return out;
}

bool deviceOnline(const RemoteDevice& d) { return d.lastSeenAgoSecs && *d.lastSeenAgoSecs <= 45; }

QString presenceState(const std::vector<RemoteDevice>& devices, std::optional<uint64_t> selfVid,
                      const std::map<int64_t, QString>& presence, int64_t vid) {
  // The order matters: this device needs no lookup, a listed device is judged by its last-seen
  // time, and the presence map is asked last.
  if (vid != 0 && selfVid && static_cast<int64_t>(*selfVid) == vid) return QStringLiteral("online");
  for (const RemoteDevice& d : devices)
    if (static_cast<int64_t>(d.virtualId) == vid)
      return deviceOnline(d) ? QStringLiteral("online") : QStringLiteral("offline");
  if (auto it = presence.find(vid); it != presence.end()) return it->second;
  return QStringLiteral("checking");
}

std::vector<RemoteDevice> addableDevices(const std::vector<RemoteDevice>& devices, const chat::ChatThread& room,
                                         std::optional<uint64_t> selfVid) {
  std::vector<RemoteDevice> out;
  for (const RemoteDevice& d : devices) {
    if (!d.hasWgKey() || !deviceOnline(d) || d.sharedFromAccount) continue;
    if (selfVid && d.virtualId == *selfVid) continue;
    const auto vid = static_cast<int64_t>(d.virtualId);
    if (std::any_of(room.bots.begin(), room.bots.end(), [&](const chat::RoomBot& b) { return b.vid == vid; })) continue;
    out.push_back(d);
  }
  return out;
}

std::vector<uint64_t> presenceAsk(const chat::ChatThread& room, const QString& ownEmail,
                                  const std::vector<RemoteDevice>& devices, std::optional<uint64_t> selfVid) {
  QSet<uint64_t> listed;
  for (const RemoteDevice& d : devices) listed.insert(d.virtualId);
  std::vector<uint64_t> out;
  for (const chat::RoomBot& b : visibleBots(room, ownEmail)) {
    const auto vid = static_cast<uint64_t>(b.vid);
    // presenceState would settle these devices before it reads the presence map, so asking for
    // them would change nothing.
    if (b.vid == 0 || (selfVid && vid == *selfVid) || listed.contains(vid)) continue;
    if (std::find(out.begin(), out.end(), vid) == out.end()) out.push_back(vid);
  }
  return out;
}

}  // namespace torvane::app::ui::pelsune
