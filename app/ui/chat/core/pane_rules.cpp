/*
 * Decides what a chat pane shows and where it scrolls, as free functions that take plain state and
 * return values: banner texts, button visibility, list order, date chips, scroll targets, transfer
 * cards and device lists. Nothing here keeps a pane's state, and forgetRemoteHost is the one
 * function that changes its argument. The host functions build on each other: the settings give a
 * configured host, the device list may give its device, and both feed the labels, the banner and
 * the starting tab. The scrolling functions share one ListGeometry and measure distance from the
 * newest message. Texts follow the current app language, except that some are written in Korean
 * only.
 */
#include "app/ui/chat/core/pane_rules.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <ctime>

#include "app/chat/rooms/guest_rooms.h"
#include "app/ui/chat/core/bubble_rules.h"
#include "app/core/i18n.h"
#include "app/core/overlay_address.h"

namespace torvane::app::ui::pane {

using i18n::t5;

namespace {

// A device known only by its virtual id.
QString deviceNumberLabel(uint64_t vid) {
  return t5("기기 #", "Device #", "设备 #", "裝置 #", "機器 #") + QString::number(vid);
}

// Takes the text by value because replace() edits in place; each occurrence of the placeholder is
// filled.
QString withHost(QString text, const QString& host) { return text.replace(QStringLiteral("{host}"), host); }

}  // namespace

// ---- devices and the remote AI host ----

bool deviceOnline(const RemoteDevice& d) { return d.lastSeenAgoSecs && *d.lastSeenAgoSecs <= 45; }

// Either a device id or an address is enough. hostDeviceOf needs the id, so a configured host may
// still have no device.
bool remoteHostConfigured(const ChatSettings& s) { return s.remoteHostVid.has_value() || s.remoteHost.has_value(); }

// Empty both when no id is set and when the id is not in the list, so callers must not read an
// empty result as "no host configured". The device is returned as a copy and does not follow later
// changes of the list.
std::optional<RemoteDevice> hostDeviceOf(const ChatSettings& s, const std::vector<RemoteDevice>& devices) {
  if (!s.remoteHostVid) return std::nullopt;
  for (const RemoteDevice& d : devices) {
    // The cast lets the stored id be compared with the device's id as an unsigned 64-bit value.
    if (d.virtualId == static_cast<uint64_t>(*s.remoteHostVid)) return d;
  }
  return std::nullopt;
}

// The device's overlay address wins over the address in the settings, which is the fallback when
// the device is not known or has no overlay address.
std::optional<QString> remoteHostDisplayAddress(const ChatSettings& s, const std::optional<RemoteDevice>& host) {
  if (host) {
    const QString a = host->overlayAddress();
    if (!a.isEmpty()) return a;
  }
  // Fewer than two colons lets a bare name or "name:port" through and keeps out a literal IPv6
  // address, which has at least two.
  if (s.remoteHost && !s.remoteHost->isEmpty() && s.remoteHost->count(QLatin1Char(':')) < 2) return *s.remoteHost;
  return std::nullopt;
}

// Falls back step by step: name with address, name alone, address alone, device number, then an
// empty string when nothing is known.
QString remoteHostLabel(const ChatSettings& s, const std::optional<RemoteDevice>& host) {
  const QString name = s.remoteHostName.value_or(QString());
  const QString address = remoteHostDisplayAddress(s, host).value_or(QString());
  if (!name.isEmpty()) return address.isEmpty() ? name : name + QStringLiteral(" (") + address + QLatin1Char(')');
  if (!address.isEmpty()) return address;
  if (s.remoteHostVid) return deviceNumberLabel(*s.remoteHostVid);
  return QString();
}

// Unlike remoteHostLabel this never shows an address: a host known only by its address gives an
// empty string.
QString remoteHostRoomLabel(const ChatSettings& s) {
  const QString name = s.remoteHostName.value_or(QString());
  if (!name.isEmpty()) return name;
  if (s.remoteHostVid) return deviceNumberLabel(*s.remoteHostVid);
  return QString();
}

// Clears the fields together. If either the id or the address stayed, remoteHostConfigured would
// still be true, and a left-over borrowedEngine would make the next host chosen look like a shared
// AI in roleLabel and hostBanner.
void forgetRemoteHost(ChatSettings& s) {
  s.remoteHost.reset();
  s.remoteHostVid.reset();
  s.remoteHostName.reset();
  s.borrowedEngine = false;
  s.hostPickedBy.reset();
}

// ---- the host banner ----

QString lastSeenSuffix(std::optional<int64_t> secs) {
  // An unknown time adds nothing to the title. The texts below start with their own separator, so
  // hostBanner can put the result straight after "offline".
  if (!secs) return QString();
  // Also takes negative values. From 90 seconds on the whole minutes are at least 1, so "0m ago"
  // cannot appear.
  if (*secs < 90)
    return t5(" · 방금 전까지 접속", " · last seen just now", " · 刚刚在线", " · 剛剛上線", " · たった今まで接続");
  // Whole units, rounded down: 7199 seconds are 119 minutes and so 1 hour, and 47 hours are 1 day.
  const int64_t m = *secs / 60;
  if (m < 60)
    return t5(" · 마지막 접속 {m}분 전", " · last seen {m}m ago", " · {m} 分钟前在线", " · {m} 分鐘前上線",
              " · {m} 分前に接続")
        .replace(QStringLiteral("{m}"), QString::number(m));
  const int64_t h = m / 60;
  if (h < 24)
    return t5(" · 마지막 접속 {h}시간 전", " · last seen {h}h ago", " · {h} 小时前在线", " · {h} 小時前上線",
              " · {h} 時間前に接続")
        .replace(QStringLiteral("{h}"), QString::number(h));
  return t5(" · 마지막 접속 {d}일 전", " · last seen {d}d ago", " · {d} 天前在线", " · {d} 天前上線",
            " · {d} 日前に接続")
      .replace(QStringLiteral("{d}"), QString::number(h / 24));
}

QString hostDownSinceText(qint64 sinceMs, qint64 nowMs) { return chat::hostDownSinceText(sinceMs, nowMs); }

// A guest room's own trouble comes first and returns at once, in the order removed, gone, down, so
// the final states hide the passing one. A guest room without trouble, or any other thread, goes
// on to the AI host part, where the title is set only for a connection problem and the outbox
// count may add a second text.
HostBanner hostBanner(const HostBannerIn& in) {
  HostBanner b;
  const ChatThread* t = in.thread;
  // The thread may be null; then only the AI host part applies.
  if (t && t->guestHostVid) {
    const QString host = t->guestHostName.isEmpty() ? t5("호스트", "the host", "主机", "主機", "ホスト")
                                                    : t->guestHostName;
    if (t->guestRemoved) {
      b.kind = HostBanner::notice;
      b.icon = QStringLiteral("logout");
      b.title = t5("이 방에서 퇴출되었습니다", "You were removed from this room", "您已被移出此房间",
                   "您已被移出此房間", "このルームから退出させられました");
      b.body = t5("더이상 이 방에서 생성되는 메시지를 받으실 수 없습니다.",
                  "You will no longer receive messages created in this room.", "您将不再接收此房间中产生的消息。",
                  "您將不再接收此房間中產生的訊息。", "このルームで作成されるメッセージは今後届きません。");
      return b;
    }
    if (t->guestHostGone) {
      b.kind = HostBanner::notice;
      b.icon = QStringLiteral("dnd");
      b.title = withHost(t5("\"{host}\"가 더는 이 방을 서비스하지 않습니다", "\"{host}\" no longer serves this room",
                            "\"{host}\" 不再提供此房间", "\"{host}\" 不再提供此房間",
                            "\"{host}\" はこのルームを提供していません"),
                         host);
      b.body = t5(
          "호스트에서 방이 삭제되었거나 참여가 해제되었습니다. 지난 대화는 이 기기에 그대로 남아 있고, 호스트가 다시 "
          "열면 자동으로 이어집니다. 목록에서 없애려면 직접 방 나가기를 누르세요.",
          "The room was deleted on the host, or your access was removed. Past messages stay on this device, and the "
          "room resumes by itself if the host serves it again. Use Leave room to remove it from the list.",
          "房间已在主机上被删除，或您的访问权限已被移除。过往消息仍保留在本机；若主机重新提供该房间会自动恢复。要从列表"
          "中移除请手动退出房间。",
          "房間已在主機上被刪除，或您的存取權已被移除。過往訊息仍保留在本機；若主機重新提供該房間會自動恢復。要從清單"
          "中移除請手動退出房間。",
          "ホストでルームが削除されたか、参加が解除されました。過去のメッセージはこの機器に残り、ホストが再び提供すれば"
          "自動的に再開します。一覧から消すにはルーム退出を押してください。");
      return b;
    }
    if (t->guestHostDown) {
      b.kind = HostBanner::hostDown;
      b.icon = QStringLiteral("cloudslash");
      b.title = withHost(t5("\"{host}\"에 닿지 않습니다", "Cannot reach \"{host}\"", "无法连接 \"{host}\"",
                            "無法連線 \"{host}\"", "\"{host}\" に接続できません"),
                         host);
      // An empty text means that no time can be named, and the body then uses the wording without
      // one.
      const QString since = hostDownSinceText(t->guestHostOk, in.nowMs);
      b.body = since.isEmpty()
                   ? t5("지난 대화만 보입니다. 새 글과 첨부 파일은 호스트 기기가 켜져야 받을 수 있습니다.",
                        "Only past messages are shown. New messages and attachments need the host device to be "
                        "online.",
                        "仅显示过往消息。新消息与附件需要主机设备在线。",
                        "僅顯示過往訊息。新訊息與附件需要主機裝置上線。",
                        "過去のメッセージのみ表示中です。新着や添付はホスト機器がオンラインになってから受け取れます。")
                   : t5("{since}까지의 대화만 보입니다. 새 글과 첨부 파일은 호스트 기기가 켜져야 받을 수 있습니다.",
                        "Showing messages up to {since}. New messages and attachments need the host device to be "
                        "online.",
                        "仅显示截至 {since} 的消息。新消息与附件需要主机设备在线。",
                        "僅顯示截至 {since} 的訊息。新訊息與附件需要主機裝置上線。",
                        "{since} までのメッセージのみ表示中です。新着や添付はホスト機器がオンラインになってから受け取れ"
                        "ます。")
                         .replace(QStringLiteral("{since}"), since);
      return b;
    }
  }
  // The untouched default banner is returned when there is no AI host to report on.
  if (!remoteHostConfigured(in.settings)) return b;
  const QString host = in.hostDevice && !in.hostDevice->deviceName.isEmpty() ? in.hostDevice->deviceName : in.hostLabel;
  // Tested before reachability, since an offline device explains a failed connection. A host
  // missing from the device list cannot be called offline here and is judged by reachability
  // alone.
  if (in.hostDevice && !deviceOnline(*in.hostDevice)) {
    b.title = withHost(t5("AI 호스트 \"{host}\"가 오프라인입니다{lastSeen}", "AI host \"{host}\" is offline{lastSeen}",
                          "AI 主机 \"{host}\" 已离线{lastSeen}", "AI 主機 \"{host}\" 已離線{lastSeen}",
                          "AI ホスト \"{host}\" はオフラインです{lastSeen}"),
                       host)
                  .replace(QStringLiteral("{lastSeen}"), lastSeenSuffix(in.hostDevice->lastSeenAgoSecs));
    b.hint = t5("호스트 기기가 켜져 메시에 접속하면 자동으로 다시 연결됩니다.",
                "Reconnects automatically when the host comes back online.", "当主机重新上线时会自动重新连接。",
                "當主機重新上線時會自動重新連線。", "ホストが再びオンラインになると自動的に再接続します。");
  } else if (in.reachable == false) {
    b.title = withHost(t5("AI 호스트 \"{host}\"에 연결할 수 없습니다", "Can't reach AI host \"{host}\"",
                          "无法连接到 AI 主机 \"{host}\"", "無法連線到 AI 主機 \"{host}\"",
                          "AI ホスト \"{host}\" に接続できません"),
                       host);
    // The advice depends on how the host is used: a borrowed engine needs the console share, while
    // one's own host needs its sync setting turned on.
    b.hint =
        in.settings.borrowedEngine
            ? t5("호스트 기기는 온라인이지만 공유 AI 접속이 안 됩니다 — 호스트에서 torvane 앱이 실행 중인지, console의 AI "
                 "공유가 유지되고 있는지 확인하세요.",
                 "The host device is online but the shared AI isn't answering — check that the torvane app is running "
                 "there and the console AI share is still granted.",
                 "主机设备在线，但共享 AI 无响应 — 请确认该设备上正在运行 torvane 应用，且 console 的 AI 共享仍然有效。",
                 "主機裝置在線，但共享 AI 無回應 — 請確認該裝置上正在執行 torvane 應用程式，且 console 的 AI 共享仍然有效。",
                 "ホスト機器はオンラインですが共有 AI が応答しません — その機器で torvane アプリが動作しているか、console "
                 "の AI 共有が有効なままか確認してください。")
            : t5("호스트 기기는 온라인이지만 대화 접속이 안 됩니다 — 호스트의 대화 설정에서 \"내 다른 기기에서 이 대화 "
                 "이어보기(기기 동기화)\"가 켜져 있는지, torvane 앱이 실행 중인지 확인하세요.",
                 "The host device is online but the chat isn't answering — check that its \"Sync this chat to my own "
                 "other devices\" setting is on and the torvane app is running there.",
                 "主机设备在线，但对话无响应 — 请确认其“将此对话同步到我的其他设备”设置已开启，且 torvane 应用正在运行。",
                 "主機裝置在線，但對話無回應 — 請確認其「將此對話同步到我的其他裝置」設定已開啟，且 torvane "
                 "應用程式正在執行。",
                 "ホスト機器はオンラインですがチャットが応答しません — 「このチャットを自分の他の機器と同期」設定がオンで、"
                 "torvane アプリが動作しているか確認してください。");
  }
  // An empty title means no connection problem was found, so without queued messages there is
  // nothing to show and the kind keeps its default.
  if (b.title.isEmpty() && in.outbox < 1) return b;
  b.kind = HostBanner::aiHost;
  // The clock stands for a queue that is being sent over a working connection, the crossed cloud
  // for a host that is offline or out of reach.
  b.icon = b.title.isEmpty() ? QStringLiteral("clock") : QStringLiteral("cloudslash");
  if (in.outbox >= 1) {
    // The same count reads differently by connection: being sent now, or waiting for the
    // reconnect. Both wordings share the one replacement of {n}.
    b.queued = (b.title.isEmpty()
                    ? t5("대기 중인 메시지 {n}개를 전송하고 있습니다…", "Sending {n} queued message(s)…",
                         "正在发送 {n} 条排队消息…", "正在傳送 {n} 則排隊訊息…",
                         "待機中のメッセージ {n} 件を送信しています…")
                    : t5("보낸 메시지 {n}개가 대기 중 — 연결되면 자동 전송됩니다.",
                         "{n} message(s) queued — they'll send automatically on reconnect.",
                         "{n} 条消息排队中 — 重新连接后将自动发送。", "{n} 則訊息排隊中 — 重新連線後將自動傳送。",
                         "メッセージ {n} 件が待機中 — 再接続時に自動送信されます。"))
                   .replace(QStringLiteral("{n}"), QString::number(in.outbox));
  }
  return b;
}

// ---- the mode bar ----

QString engineDisplay(const AiEngineSpec& spec) {
  // Only the custom kind has a translated name; the others show the label of their spec.
  if (spec.kind == AiEngineKind::custom)
    return t5("사용자 정의", "Custom command", "自定义命令", "自訂命令", "カスタムコマンド");
  return spec.label;
}

// Without a remote host the label names the local engine, and hostServing chooses between "host"
// and "local". With one, a borrowed engine is named before an ordinary host, because there the
// chats stay on this device.
RoleLabel roleLabel(const ChatSettings& s, bool currentIsRoom, const QString& hostLabel, const QString& roomLabel,
                    const QString& hostEngineLabel) {
  const QString engine = engineDisplay(AiEngineSpec::byId(s.aiEngine));
  if (!remoteHostConfigured(s)) {
    if (s.hostServing)
      return {QStringLiteral("server"),
              t5("이 컴퓨터가 AI 호스트 · {engine} (다른 기기 접속 허용)",
                 "This computer is the AI host · {engine} (accepting devices)",
                 "这台电脑是 AI 主机 · {engine}（接受设备接入）", "這台電腦是 AI 主機 · {engine}（接受裝置接入）",
                 "このパソコンが AI ホスト · {engine}（機器の接続を受付中）")
                  .replace(QStringLiteral("{engine}"), engine)};
    return {QStringLiteral("computer"), t5("이 컴퓨터의 AI · {engine} (로컬)", "This computer's AI · {engine} (local)",
                                           "这台电脑的 AI · {engine}（本地）", "這台電腦的 AI · {engine}（本機）",
                                           "このパソコンの AI · {engine}（ローカル）")
                                            .replace(QStringLiteral("{engine}"), engine)};
  }
  if (s.borrowedEngine)
    return {QStringLiteral("cloud"),
            withHost(t5("공유 AI: {host} · 내 대화는 이 기기에 저장",
                        "Shared AI: {host} · your chats stay on this device", "共享 AI：{host} · 您的对话保存在本设备",
                        "共享 AI：{host} · 您的對話保存在本裝置", "共有 AI：{host} · 会話はこの機器に保存されます"),
                     hostLabel)};
  // The separator belongs to the suffix, so an unknown host engine leaves no dangling dot behind
  // the host's name.
  const QString suffix = hostEngineLabel.isEmpty() ? QString() : QStringLiteral(" · ") + hostEngineLabel;
  return {QStringLiteral("cloud"),
          withHost(t5("AI 호스트: {host}{hostEngine}", "AI host: {host}{hostEngine}", "AI 主机：{host}{hostEngine}",
                      "AI 主機：{host}{hostEngine}", "AI ホスト：{host}{hostEngine}"),
                   currentIsRoom ? roomLabel : hostLabel)
              .replace(QStringLiteral("{hostEngine}"), suffix)};
}

// Only a busy chat that is not a room has an id here; no thread, a room or an idle chat gives
// none.
std::optional<QString> liveChatId(const ChatThread* current, bool currentBusy) {
  if (!current || current->isRoom || !currentBusy) return std::nullopt;
  return current->id;
}

// ---- turn controls ----

const ChatMessage* lastAssistant(const ChatThread& t) {
  // Searches from the newest message back. The pointer leads into the thread's own vector, so it
  // is valid only until that vector changes.
  for (auto it = t.messages.rbegin(); it != t.messages.rend(); ++it) {
    if (it->role == chat::ChatRole::assistant) return &*it;
  }
  return nullptr;
}

// The judgment must contain the word for a simple question and no arrow; a message without a
// judgment is not simple.
bool judgedSimple(const ChatMessage& m) {
  const QString j = m.judgment.value_or(QString());
  return j.contains(QStringLiteral("간단질문")) && !j.contains(QStringLiteral("→"));
}

namespace {
// Compares addresses, not contents: the message passed in must be the element inside the thread's
// vector. A copy of it would never match, and the control would stay hidden.
bool controlThreadOk(const ChatMessage& m, const ControlIn& in) {
  return in.thread && !in.thread->id.isEmpty() && !in.guestRoom && lastAssistant(*in.thread) == &m;
}
}  // namespace

// Only the newest assistant message qualifies, through controlThreadOk, and not while a turn is
// running.
bool judgeControlAllowed(const ChatMessage& m, const ControlIn& in) {
  return judgedSimple(m) && !m.superseded && !in.busy && controlThreadOk(m, in);
}

// Unlike judgeControlAllowed this does not look at busy, but it needs at least one model to choose
// from.
bool modelControlAllowed(const ChatMessage& m, const ControlIn& in) {
  return m.model && !m.superseded && !in.choices.isEmpty() && controlThreadOk(m, in);
}

// The newest message must be the assistant's and not a canned intro. A guide thread also needs a
// message from the user, since without one there is no question to answer again.
bool regenerateShown(const ChatThread& t, bool busy) {
  if (busy || t.messages.empty() || t.messages.back().role != chat::ChatRole::assistant) return false;
  if (bubble::isCannedIntro(t.messages.back())) return false;
  if (!t.guide) return true;
  return std::any_of(t.messages.begin(), t.messages.end(),
                     [](const ChatMessage& m) { return m.role == chat::ChatRole::user; });
}

std::optional<QString> typingModelText(const ChatThread* t) {
  if (!t || t->modelChoice == QLatin1String("auto")) return std::nullopt;
  return modelLabelAny(t->modelChoice);
}

// Without a thread the default is returned, before shown is set. The automatic choice has a fixed
// glyph and muted ink, while a chosen model takes glyph, ink and label from the choices.
TypingModel typingModelIcon(const ChatThread* t, const QList<ModelChoice>& choices) {
  TypingModel out;
  if (!t) return out;
  out.shown = true;
  const bool ko = i18n::useKorean();
  if (t->modelChoice == QLatin1String("auto")) {
    out.automatic = true;
    out.glyph = QStringLiteral("AI");
    out.ink = bubble::Ink::textMuted;
    out.tooltip = ko ? QStringLiteral("모델: 자동 — 누르면 고를 수 있습니다")
                     : QStringLiteral("Model: auto — tap to choose");
  } else {
    out.glyph = modelGlyphOf(choices, t->modelChoice);
    out.ink = bubble::tierInk(choices, t->modelChoice);
    const QString label = modelLabelOf(choices, t->modelChoice);
    out.tooltip = (ko ? QStringLiteral("모델: {label} — 누르면 바꿀 수 있습니다")
                      : QStringLiteral("Model: {label} — tap to change"))
                      .replace(QStringLiteral("{label}"), label);
  }
  // A single character gets the larger size; longer glyphs such as "AI" shrink to 9.5.
  out.glyphSize = out.glyph.size() == 1 ? 11.5 : 9.5;
  return out;
}

// ---- the list's items ----

int paneItemCount(int transfers, int messages, bool busy) { return transfers + messages + (busy ? 1 : 0); }

// Index 0 is the newest end: transfers come first, then the typing bubble, then the messages, each
// group newest first. With 2 transfers, 3 messages and busy, indexes 0 and 1 are transfers 1 and
// 0, 2 is typing, and 3 to 5 are messages 2 to 0. The index must be from 0 to below paneItemCount
// with the same arguments, or the result points outside its group.
PaneItem paneItemAt(int a, int transfers, int messages, bool busy) {
  const int b = busy ? 1 : 0;
  if (a < transfers) return {PaneItem::transfer, transfers - a - 1};
  if (b && a == transfers) return {PaneItem::typing, -1};
  return {PaneItem::message, transfers + messages + b - a - 1};
}

// A missing time counts as the same day, so it never causes a date chip by itself.
bool sameDay(int64_t a, int64_t b) {
  if (a < 1 || b < 1) return true;
  return QDateTime::fromSecsSinceEpoch(a).toLocalTime().date() == QDateTime::fromSecsSinceEpoch(b).toLocalTime().date();
}

std::vector<bool> dateChipsDue(const std::vector<ChatMessage>& messages) {
  // QDateTime's local time is localtime_r after a tzset, which reads the zone file each time:
  // here the zone is read once and each message's day taken once. Past the last second Qt
  // converts with localtime_r (2037) its own way, so such times go through sameDay.
  constexpr int64_t lastLocaltime = 2145916799;
  // localtime_r need not read the zone settings itself, so they are loaded once before the loop.
  tzset();
  // A local day as a number, or none: no time, or past the last second.
  constexpr int64_t none = INT64_MIN;
  const auto dayOf = [](int64_t ts) {
    if (ts < 1 || ts > lastLocaltime) return none;
    const time_t t = static_cast<time_t>(ts);
    tm local{};
    // A failed conversion gets a value of its own, so it is not taken for a message without a
    // time.
    if (!localtime_r(&t, &local)) return none + 1;
    // The day of the year is at most 365, so a factor of 400 keeps the years apart: 31 December
    // 2024 is 124 * 400 + 365 = 49965 and 1 January 2025 is 125 * 400 = 50000. The numbers serve
    // only to tell days apart; their difference is not a count of days.
    return int64_t{local.tm_year} * 400 + local.tm_yday;
  };
  // A message without a time has no chip; the first with one has, and so has one whose day differs
  // from the message before it.
  std::vector<bool> due(messages.size(), false);
  int64_t previous = none;
  for (size_t i = 0; i < messages.size(); ++i) {
    const int64_t ts = messages[i].ts;
    const int64_t day = dayOf(ts);
    // The test for index 0 comes first and guards the access to the message before. Two known day
    // numbers are compared directly; when either is none, sameDay decides from the times
    // themselves.
    if (ts >= 1)
      due[i] = i == 0 || (day != none && previous != none ? day != previous : !sameDay(messages[i - 1].ts, ts));
    previous = day;
  }
  return due;
}

// The current time is passed in and both times are turned into local dates. A date in the future
// gives a negative distance and is written out like an older one.
QString dateChipLabel(int64_t ts, const QDateTime& now) {
  const QDate day = QDateTime::fromSecsSinceEpoch(ts).toLocalTime().date();
  const QDate today = now.toLocalTime().date();
  // Calendar dates, not 24-hour periods: a day of a clock change has 23 or 25 hours.
  const qint64 d = day.daysTo(today);
  if (d == 0) return t5("오늘", "Today", "今天", "今天", "今日");
  if (d == 1) return t5("어제", "Yesterday", "昨天", "昨天", "昨日");
  const QString y = QString::number(day.year()), m = QString::number(day.month()), dd = QString::number(day.day());
  const bool en = i18n::currentLang() == AppLang::en;
  const bool ko = i18n::currentLang() == AppLang::ko;
  // The year is left out within the current year: in English 7 March is "3/7", and "2024-3-7" from
  // another year. Chinese and Japanese share the last form.
  if (day.year() == today.year()) {
    if (ko) return m + QStringLiteral("월 ") + dd + QStringLiteral("일");
    if (en) return m + QLatin1Char('/') + dd;
    return m + QStringLiteral("月") + dd + QStringLiteral("日");
  }
  if (ko) return y + QStringLiteral("년 ") + m + QStringLiteral("월 ") + dd + QStringLiteral("일");
  if (en) return y + QLatin1Char('-') + m + QLatin1Char('-') + dd;
  return y + QStringLiteral("年") + m + QStringLiteral("月") + dd + QStringLiteral("日");
}

// ---- the typing bubble ----

const QStringList& typingPhrases(bool korean) {
  // Both lists are built once and live as long as the program, so the returned reference stays
  // valid. They may differ in length, which is why typingPhrase wraps its index.
  static const QStringList en = {QStringLiteral("Pondering"),           QStringLiteral("Rummaging"),
                                 QStringLiteral("Connecting the dots"), QStringLiteral("Choosing words"),
                                 QStringLiteral("Warming up circuits"), QStringLiteral("Typing furiously"),
                                 QStringLiteral("Scratching head"),     QStringLiteral("Sipping coffee")};
  static const QStringList ko = {
#include "app/ui/chat/core/typing_phrases_ko.inc"
  };
  return korean ? ko : en;
}

// With r from 0 to n - 2 the result always differs from idx: for n = 8 and idx = 3, r = 6 gives 10
// % 8 = 2. Adding n and taking the remainder again keeps a negative sum in range, and the early
// return avoids a division by zero.
int nextPhraseIdx(int idx, int n, int r) {
  if (n < 2) return 0;
  return ((idx + 1 + r) % n + n) % n;
}

QString typingPhrase(int idx, bool korean) {
  const QStringList& list = typingPhrases(korean);
  // A language switch can leave an index of the longer list: taken modulo this one.
  return list.isEmpty() ? QString() : list[((idx % list.size()) + list.size()) % list.size()] + QStringLiteral("…");
}

// Walks a ring of six sizes starting at the phrase's index, so successive phrases begin at
// different sizes. Index 1 with three words gives 14.5, 12 and 15.5.
std::vector<double> wavyWordSizes(int idx, int words) {
  static const double sizes[] = {11, 14.5, 12, 15.5, 13, 10.5};
  std::vector<double> out;
  for (int w = 0; w < words; ++w) out.push_back(sizes[((idx + w) % 6 + 6) % 6]);
  return out;
}

// ---- find ----

double hitJumpOffset(int n, int m, double extent) {
  // A rough offset from the newest end, as if all n messages were equally high; m counts from the
  // oldest. With n = 10 and an extent of 1000, m = 9 gives 0 and m = 4 gives 500. The upper bound
  // is kept at 0 or more because std::clamp needs its low bound not to exceed the high one.
  if (n <= 0) return 0;
  const double at = extent * static_cast<double>(n - m - 1) / static_cast<double>(n);
  return std::clamp(at, 0.0, std::max(0.0, extent));
}

// ---- the list's scrolling ----

double listOffset(const ListGeometry& g, double cacheBuffer) {
  // Without a position for the newest message the offset is taken as one view plus the cache
  // buffer, far enough not to count as being at the end. Otherwise it is what lies below the view:
  // bottom 1000, height 600 and contentY 300 give 100.
  if (!g.newestBottom) return g.height + cacheBuffer;
  return std::max(0.0, *g.newestBottom - g.height - g.contentY);
}

// The contentY at which the newest message and its margin end exactly at the view's lower edge;
// none while its position is unknown.
std::optional<double> newestEndY(const ListGeometry& g) {
  if (!g.newestBottom) return std::nullopt;
  return *g.newestBottom + g.bottomMargin - g.height;
}

double listMaxExtent(const ListGeometry& g) { return std::max(0.0, g.contentHeight - g.height); }

// Works from the total content height, so it has a value even when newestEndY has none.
double estimatedNewestY(const ListGeometry& g) { return g.originY + g.contentHeight + g.bottomMargin - g.height; }

// Places the hit so that 30% of the free height lies below it. In a view of 600 an item of 100
// leaves 500 free, so 150 stay below and 350 above. An item higher than the view has no free
// height and is aligned by its lower edge. The limits keep the target inside the list, and hi is
// raised to lo for content shorter than the view.
double hitTargetY(const ListGeometry& g, double itemY, double itemHeight) {
  const double free = std::max(0.0, g.height - itemHeight);
  const double lo = g.originY - g.topMargin;
  const double hi = std::max(lo, estimatedNewestY(g));
  return std::clamp(itemY + itemHeight - g.height + 0.3 * free, lo, hi);
}

// The reverse of listOffset: a bottom of 1000, a height of 600 and a kept offset of 100 give
// contentY 300. Below 1 the reader is at the newest message and there is no position to hold.
std::optional<double> keptOffsetY(const ListGeometry& g, double kept) {
  if (kept < 1 || !g.newestBottom) return std::nullopt;
  return *g.newestBottom - g.height - kept;
}

// The order matters: a new thread always jumps, and a reader within 120 of the end, or a jump
// under way, follows the newest message. Only a reader further up gets the pill, and only if it is
// not already showing.
AfterChange afterChange(const AfterChangeIn& in) {
  if (in.threadChanged) return AfterChange::jumpToNewest;
  if (in.offset < 120 || in.jumping) return AfterChange::animateToNewest;
  if ((in.grew || in.extentGrew) && !in.unseenShown) return AfterChange::showPill;
  return AfterChange::stay;
}

bool pillClears(double offset) { return offset < 40; }
// The half unit of tolerance keeps rounding in the layout from counting as a miss.
bool missedNewest(double offset) { return offset > 0.5; }

// ---- banners ----

bool emptyStateShown(const ChatThread* t, bool busy, int transfers) {
  return t && t->messages.empty() && !busy && transfers == 0;
}

std::vector<ApprovalView> approvalsOf(const ChatThread* t) {
  std::vector<ApprovalView> out;
  if (!t) return out;
  for (const chat::json& a : t->approvals) {
    // Entries that are not objects, and below those without a text id, are left out rather than
    // shown half filled.
    if (!a.is_object()) continue;
    // A missing key or a value that is not a string reads as empty, since get<std::string>() would
    // throw on another type.
    auto text = [&](const char* k) {
      const auto it = a.find(k);
      return it != a.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    };
    ApprovalView v;
    v.id = text("id");
    if (v.id.isEmpty()) continue;
    v.title = t5("규칙이 막았습니다 — {rule} ({detected})", "Blocked by a rule — {rule} ({detected})",
                 "被规则拦截 — {rule}（{detected}）", "被規則攔截 — {rule}（{detected}）",
                 "ルールによりブロック — {rule}（{detected}）")
                  .replace(QStringLiteral("{rule}"), text("ruleTitle"))
                  .replace(QStringLiteral("{detected}"), text("detected"));
    v.detail = text("tool") + QStringLiteral(": ") + text("subject");
    out.push_back(std::move(v));
  }
  return out;
}

QString setupHelpUrl(const QString& base) {
  // Trailing slashes are removed so that the path is joined with exactly one.
  QString b = base.trimmed();
  while (b.endsWith(QLatin1Char('/'))) b.chop(1);
  return b + QStringLiteral("/ai-setup.html");
}

// ---- transfer cards ----

QString formatGateBytes(double bytes) {
  // Steps of 1024 with one decimal below 100 and none from there: 1536 is "1.5 KB" and 153600 is
  // "150 KB". The loop stops at TB, so larger amounts become larger TB numbers and the unit index
  // stays inside the table.
  if (bytes < 1024) return QStringLiteral("%1 B").arg(static_cast<int64_t>(bytes));
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  int u = 0;
  double v = bytes / 1024;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  return QString::number(v, 'f', v < 100 ? 1 : 0) + QLatin1Char(' ') + QLatin1String(units[u]);
}

// Rounds first because formatGateBytes cuts off fractions below 1024: 99.7 shows as 100 B/s, not
// 99. A rate of zero or less gives no text.
QString formatTransferRate(double bytesPerSecond) {
  if (bytesPerSecond <= 0) return QString();
  return formatGateBytes(std::round(bytesPerSecond)) + QStringLiteral("/s");
}

// Minutes are rounded and hours have one decimal: 90 seconds read as 2 minutes, 5400 as 1.5 hours.
QString formatTransferEta(int64_t seconds) {
  if (seconds < 60) return QStringLiteral("약 %1초").arg(seconds);
  if (seconds >= 3600)
    return QStringLiteral("약 %1시간").arg(QString::number(static_cast<double>(seconds) / 3600, 'f', 1));
  return QStringLiteral("약 %1분").arg(std::llround(static_cast<double>(seconds) / 60));
}

// Two states are told apart by name, failed and waitingApproval; any other is shown as a running
// transfer.
TransferView transferView(const TransferIn& t) {
  TransferView v;
  v.failed = t.state == QLatin1String("failed");
  const bool waiting = t.state == QLatin1String("waitingApproval");
  v.ink = v.failed ? bubble::Ink::danger : waiting ? bubble::Ink::textSecondary : bubble::Ink::accent;
  v.icon = v.failed ? QStringLiteral("error") : t.upload ? QStringLiteral("cloud_upload") : QStringLiteral("download");
  v.title = t.count >= 2 ? QStringLiteral("%1  (%2개 중 %3번째)").arg(t.name).arg(t.count).arg(t.index) : t.name;
  const bool known = t.total > 0;
  // A total of zero or less means an unknown size, which also keeps the division from running. The
  // clamp holds the bar at full if more bytes than the total are reported.
  const double fraction = known ? std::clamp(static_cast<double>(t.done) / static_cast<double>(t.total), 0.0, 1.0) : 0;
  // -1 marks progress that cannot be measured; a transfer waiting for approval shows an empty bar
  // instead.
  v.fraction = waiting ? 0 : known ? fraction : -1;
  const QString done = formatGateBytes(static_cast<double>(t.done));
  const QString total = formatGateBytes(static_cast<double>(t.total));
  if (v.failed) {
    QString e = t.error;
    const qsizetype at = e.indexOf(QStringLiteral("Exception: "));
    // 11 is the length of "Exception: "; text before and after it is kept. If nothing remains
    // after trimming, the status falls back to where the transfer stopped.
    if (at >= 0) e.remove(at, 11);
    e = e.trimmed();
    v.status = !e.isEmpty() ? e
               : known      ? QStringLiteral("%1 / %2 에서 멈춤").arg(done, total)
                            : QStringLiteral("전송이 멈췄습니다");
  } else if (waiting) {
    v.status = (known ? total : QString()) + QStringLiteral(" · 호스트 승인 대기 중");
  } else if (known) {
    v.status = QStringLiteral("%1 / %2 · %3%").arg(done, total).arg(std::lround(fraction * 100));
    // The time left is shown only with a positive rate, which is also the divisor. With 3000000
    // bytes left at 50000 per second it is 60 seconds, shown as 1 minute.
    if (t.rate > 0) {
      v.status += QStringLiteral(" · ") + formatTransferRate(t.rate);
      const int64_t left = t.total - t.done;
      v.status += QStringLiteral(" · 남은 시간 ") +
                  formatTransferEta(left <= 0 ? 0 : std::llround(static_cast<double>(left) / t.rate));
    }
  } else {
    v.status = done + QStringLiteral(" 전송됨");
  }
  return v;
}

// ---- the configuration dialog ----

HostTab initialTab(const ChatSettings& s, const std::vector<RemoteDevice>& devices) {
  // A configured host that is not in the device list opens the tab of one's own devices, as only a
  // listed device can be known to be shared from another account.
  if (!remoteHostConfigured(s)) return HostTab::thisDevice;
  const auto host = hostDeviceOf(s, devices);
  return host && host->sharedFromAccount ? HostTab::publicHost : HostTab::myDevices;
}

// The common filter behind myDevices and publicHosts: it drops this device, mobile devices and
// those reached through a room. A device shared from another account stays only if its
// capabilities include the AI host bit.
std::vector<RemoteDevice> otherDevices(const std::vector<RemoteDevice>& devices, uint64_t selfVid) {
  std::vector<RemoteDevice> out;
  for (const RemoteDevice& d : devices) {
    if (d.virtualId == selfVid || d.isMobileDevice() || d.reachViaRoom()) continue;
    if (d.sharedFromAccount && !(d.sharedCapabilities & grant_caps::aiHost)) continue;
    out.push_back(d);
  }
  return out;
}

std::vector<RemoteDevice> myDevices(const std::vector<RemoteDevice>& devices, uint64_t selfVid) {
  std::vector<RemoteDevice> out;
  // otherDevices returns a fresh vector that lives until the loop ends, so its elements can be
  // moved out without touching the caller's list.
  for (RemoteDevice& d : otherDevices(devices, selfVid)) {
    if (!d.sharedFromAccount) out.push_back(std::move(d));
  }
  return out;
}

std::vector<RemoteDevice> publicHosts(const std::vector<RemoteDevice>& devices, uint64_t selfVid) {
  std::vector<RemoteDevice> out;
  for (RemoteDevice& d : otherDevices(devices, selfVid)) {
    if (d.sharedFromAccount) out.push_back(std::move(d));
  }
  return out;
}

// Every tab but publicHost gets one's own devices, thisDevice included.
std::vector<RemoteDevice> tabDevices(HostTab tab, const std::vector<RemoteDevice>& devices, uint64_t selfVid) {
  return tab == HostTab::publicHost ? publicHosts(devices, selfVid) : myDevices(devices, selfVid);
}

// Three answers: none when no device is known at all, 0 when devices are known but none is the AI
// host, otherwise the host's id. This device is asked first and wins over the list.
std::optional<uint64_t> accountAiHostVid(const std::optional<RemoteDevice>& self,
                                         const std::vector<RemoteDevice>& devices) {
  if (!self && devices.empty()) return std::nullopt;
  if (self && self->aiHost) return self->virtualId;
  for (const RemoteDevice& d : devices) {
    if (d.aiHost) return d.virtualId;
  }
  return 0;
}

QString deviceName(const RemoteDevice& d) {
  return d.deviceName.isEmpty() ? QStringLiteral("device-") + QString::number(d.virtualId) : d.deviceName;
}

// None and 0 both give no label. An id that is not in the list still gets one, made from its
// number.
std::optional<QString> accountAiHostLabel(std::optional<uint64_t> vid, uint64_t selfVid,
                                          const std::vector<RemoteDevice>& devices) {
  if (!vid || *vid == 0) return std::nullopt;
  if (*vid == selfVid) return t5("이 기기", "This device", "本机", "本機", "この機器");
  for (const RemoteDevice& d : devices) {
    if (d.virtualId == *vid) return deviceName(d);
  }
  return deviceNumberLabel(*vid);
}

QString deviceRowAddress(const RemoteDevice& d) {
  // An empty or all-zero IPv4 address counts as not assigned, and the address is then derived from
  // the virtual id.
  if (!d.ipv4.isEmpty() && d.ipv4 != QLatin1String("0.0.0.0")) return d.ipv4;
  return overlayAddressFor(d.virtualId);
}

std::vector<EngineOffer> offeredEngines() {
  std::vector<EngineOffer> out;
  for (const AiEngineSpec& s : kSelectableAiEngineSpecs) out.push_back({s.id, engineDisplay(s)});
  return out;
}

// True only for an engine that neither streams JSON nor is of the claude kind.
bool noLiveAudit(const QString& engineId) {
  const AiEngineSpec& s = AiEngineSpec::byId(engineId);
  return !s.streamsJson && s.kind != AiEngineKind::claude;
}

QString hostLoadLine(int running, int limit, int waiting) {
  QString line = QStringLiteral("동시 실행 %1/%2").arg(running).arg(limit);
  if (waiting > 0) line += QStringLiteral(" · 대기 %1").arg(waiting);
  return line;
}

}  // namespace torvane::app::ui::pane
