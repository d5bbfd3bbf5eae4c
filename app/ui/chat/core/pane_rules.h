#pragma once
// The chat pane's rules without a scene: the host banner and its texts, the mode bar's role
// label and live pill, the turn controls under AI answers, the list's items with their date
// chips, the typing bubble's phrases, the find scroll's estimate, the banners around the list
// and the choices of the "Where the AI runs" dialog.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "app/chat/store/chat_records.h"
#include "app/chat/store/chat_store.h"
#include "app/chat/engines/ai_engine.h"
#include "app/core/coordinator_client.h"
#include "app/ui/chat/core/bubble_rules.h"

namespace torvane::app::ui::pane {

using chat::ChatMessage;
using chat::ChatSettings;
using chat::ChatThread;

// ---- devices and the remote AI host ----

// Seen within the last 45 seconds.
bool deviceOnline(const RemoteDevice& d);
bool remoteHostConfigured(const ChatSettings& s);
std::optional<RemoteDevice> hostDeviceOf(const ChatSettings& s, const std::vector<RemoteDevice>& devices);
std::optional<QString> remoteHostDisplayAddress(const ChatSettings& s, const std::optional<RemoteDevice>& host);
QString remoteHostLabel(const ChatSettings& s, const std::optional<RemoteDevice>& host);
QString remoteHostRoomLabel(const ChatSettings& s);
// Forgets the remote AI host: id, name, address, borrowed engine and who picked it.
void forgetRemoteHost(ChatSettings& s);

// ---- the host banner ----

// " · last seen …" of a last sighting; empty without one.
QString lastSeenSuffix(std::optional<int64_t> secs);
// The time of the last good answer: "HH:mm" on the same local day, else "MM/dd HH:mm".
QString hostDownSinceText(qint64 sinceMs, qint64 nowMs);

struct HostBannerIn {
  const ChatThread* thread = nullptr;
  ChatSettings settings;
  std::optional<bool> reachable;
  int outbox = 0;
  std::optional<RemoteDevice> hostDevice;
  QString hostLabel;  // remoteHostLabel
  qint64 nowMs = 0;
};

struct HostBanner {
  enum Kind { none, notice, hostDown, aiHost };
  Kind kind = none;
  QString icon;  // the icon set's name
  QString title;
  QString body;  // notice and host-down bodies
  QString hint;
  QString queued;
};
HostBanner hostBanner(const HostBannerIn& in);

// ---- the mode bar ----

QString engineDisplay(const AiEngineSpec& spec);
struct RoleLabel {
  QString icon;
  QString text;
};
RoleLabel roleLabel(const ChatSettings& s, bool currentIsRoom, const QString& hostLabel, const QString& roomLabel,
                    const QString& hostEngineLabel);
// The current plain thread while a turn runs in it.
std::optional<QString> liveChatId(const ChatThread* current, bool currentBusy);

// ---- turn controls ----

const ChatMessage* lastAssistant(const ChatThread& t);
struct ControlIn {
  const ChatThread* thread = nullptr;
  bool guestRoom = false;
  bool busy = false;
  QList<ModelChoice> choices;  // of the model engine's kind
};
bool judgedSimple(const ChatMessage& m);
bool judgeControlAllowed(const ChatMessage& m, const ControlIn& in);
bool modelControlAllowed(const ChatMessage& m, const ControlIn& in);
// Regenerate under the thread's last message.
bool regenerateShown(const ChatThread& t, bool busy);

struct TypingModel {
  bool shown = false;
  QString text;  // the label form (no picker)
  QString glyph;
  QString tooltip;
  bool automatic = false;
  double glyphSize = 11.5;
  bubble::Ink ink = bubble::Ink::textMuted;
};
std::optional<QString> typingModelText(const ChatThread* t);
TypingModel typingModelIcon(const ChatThread* t, const QList<ModelChoice>& choices);

// ---- the list's items ----

struct PaneItem {
  enum Kind { transfer, typing, message };
  Kind kind = message;
  int index = -1;  // the transfer's position or the message's index
};
// Item a of a list over T transfers, M messages and a running turn (index 0 at the bottom).
PaneItem paneItemAt(int a, int transfers, int messages, bool busy);
int paneItemCount(int transfers, int messages, bool busy);
bool sameDay(int64_t a, int64_t b);
// Whether each message opens with a date chip: it has a time, and it is the first or its local day
// differs from the message before it's. The local zone is read once for all of them.
std::vector<bool> dateChipsDue(const std::vector<ChatMessage>& messages);
// Today, Yesterday or the date, by calendar dates in local time.
QString dateChipLabel(int64_t ts, const QDateTime& now);

// ---- the typing bubble ----

const QStringList& typingPhrases(bool korean);
// The next phrase: never the same one; r is drawn from 0 to n - 2.
int nextPhraseIdx(int idx, int n, int r);
// The shown phrase for an index that may come from a longer list of another language.
QString typingPhrase(int idx, bool korean);
std::vector<double> wavyWordSizes(int idx, int words);

// ---- find ----

// Where to jump for message m of n (a reversed list with extent e): e * (n - m - 1) / n, clamped.
double hitJumpOffset(int n, int m, double extent);

// ---- the list's scrolling ----

// What the message list (newest row 0 at the bottom) reports of itself, in its content
// coordinates.
struct ListGeometry {
  double contentY = 0;
  double originY = 0;
  double contentHeight = 0;
  double height = 0;
  double topMargin = 0;
  double bottomMargin = 0;
  // Row 0's lower edge, none while row 0 is not built.
  std::optional<double> newestBottom;
};

// The distance from the newest end (row 0's lower edge; the bottom margin counts as the end);
// with row 0 not built, at least the cache's reach away.
double listOffset(const ListGeometry& g, double cacheBuffer);
// The content position that shows row 0 at the end, none while it is not built.
std::optional<double> newestEndY(const ListGeometry& g);
double listMaxExtent(const ListGeometry& g);
// The newest end by the list's estimate: its largest content position.
double estimatedNewestY(const ListGeometry& g);
// Where a hit's bubble (y, height) shows: of the room it leaves, 30 % below it and 70 % above,
// within the list's extent.
double hitTargetY(const ListGeometry& g, double itemY, double itemHeight);
// After a change of the list's height: the position that keeps the newest end `kept` away;
// none when it stood at the end (the view goes to the end).
std::optional<double> keptOffsetY(const ListGeometry& g, double kept);

// What the list does after a store change once the frame is out.
enum class AfterChange { stay, jumpToNewest, animateToNewest, showPill };
struct AfterChangeIn {
  bool threadChanged = false;
  double offset = 0;         // from the newest end as the user left it, before the change
  bool jumping = false;      // a jump to the newest end was on its way (then or now)
  bool grew = false;         // rows arrived
  bool extentGrew = false;   // the extent grew by more than a pixel since the last change
  bool unseenShown = false;  // the pill already shows
};
AfterChange afterChange(const AfterChangeIn& in);
// The pill goes once the user scrolls this close to the newest end.
bool pillClears(double offset);
// The animation to the newest end missed it (rows built on the way): settle there.
bool missedNewest(double offset);

// ---- banners ----

bool emptyStateShown(const ChatThread* t, bool busy, int transfers);
struct ApprovalView {
  QString id;
  QString title;
  QString detail;  // "tool: subject"
};
std::vector<ApprovalView> approvalsOf(const ChatThread* t);
// The page the set-up banner opens under the site's base address.
QString setupHelpUrl(const QString& base);

// ---- transfer cards ----

// "{n} B" below 1024, else KB, MB, GB or TB with one decimal below 100.
QString formatGateBytes(double bytes);
// The rate as a byte count and "/s"; empty without a rate.
QString formatTransferRate(double bytesPerSecond);
QString formatTransferEta(int64_t seconds);

struct TransferIn {
  QString name;
  bool upload = false;
  int index = 1, count = 1;
  int64_t total = 0, done = 0;
  QString state;  // running, waitingApproval, failed
  QString error;
  double rate = 0;
};
struct TransferView {
  QString title;
  QString status;
  QString icon;
  bubble::Ink ink = bubble::Ink::accent;
  // -1: an indeterminate bar.
  double fraction = 0;
  bool failed = false;
};
TransferView transferView(const TransferIn& t);

// ---- the configuration dialog ----

enum class HostTab { thisDevice = 0, myDevices = 1, publicHost = 2 };
HostTab initialTab(const ChatSettings& s, const std::vector<RemoteDevice>& devices);
std::vector<RemoteDevice> otherDevices(const std::vector<RemoteDevice>& devices, uint64_t selfVid);
std::vector<RemoteDevice> myDevices(const std::vector<RemoteDevice>& devices, uint64_t selfVid);
std::vector<RemoteDevice> publicHosts(const std::vector<RemoteDevice>& devices, uint64_t selfVid);
std::vector<RemoteDevice> tabDevices(HostTab tab, const std::vector<RemoteDevice>& devices, uint64_t selfVid);
std::optional<uint64_t> accountAiHostVid(const std::optional<RemoteDevice>& self,
                                         const std::vector<RemoteDevice>& devices);
std::optional<QString> accountAiHostLabel(std::optional<uint64_t> vid, uint64_t selfVid,
                                          const std::vector<RemoteDevice>& devices);
QString deviceName(const RemoteDevice& d);
// The row's address: its IPv4 unless empty or 0.0.0.0, else the one its id gives.
QString deviceRowAddress(const RemoteDevice& d);
struct EngineOffer {
  QString id;
  QString label;
};
// Claude Code, Codex CLI, Antigravity and the custom command.
std::vector<EngineOffer> offeredEngines();
// An engine that shows only its final reply (the custom command).
bool noLiveAudit(const QString& engineId);
// "동시 실행 r/l" and " · 대기 w" while turns wait.
QString hostLoadLine(int running, int limit, int waiting);

}  // namespace torvane::app::ui::pane
