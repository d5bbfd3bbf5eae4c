/*
 * Turns a thread and one turn's options into the single text an engine receives. The harness
 * template is filled and split into a stable and a volatile part; the stable part and, for rooms,
 * the room section form the preamble. A continuing session is not sent the preamble again when it
 * equals the prior one or the turn is light. The volatile part, the message window and the closing
 * instruction follow in that order. The builder keeps nothing between calls but its reference to
 * the sources, so the prior preamble comes in through the options and the current one goes out
 * through their callback.
 */
#include "app/chat/ai/prompt_builder.h"

#include <QFileInfo>

#include <algorithm>

#include "app/chat/attachments/chat_attachments.h"
#include "app/chat/engines/stt_engine.h"
#include "app/chat/rooms/room_folder.h"
#include "app/core/display_name.h"
#include "app/core/overlay_address.h"

namespace torvane::app::chat {

using display_name::shortDisplayName;

namespace {

// Text between these marks stays out of the preamble, so a change in it does not make a continuing
// session receive the whole preamble again.
const QString kOpen = QStringLiteral("<!--QO:VOLATILE-->");
const QString kClose = QStringLiteral("<!--/QO:VOLATILE-->");

QString trimEnd(QString s) {
  while (!s.isEmpty() && s.back().isSpace()) s.chop(1);
  return s;
}

QString firstLine(const QString& s) { return s.section(QLatin1Char('\n'), 0, 0).trimmed(); }

// The one-line form of an automatic note, or none.
std::optional<QString> processFold(const ChatMessage& m) {
  // Leading blanks go first because the tests below compare the very start of the text.
  QString text = m.text;
  while (!text.isEmpty() && text.front().isSpace()) text.remove(0, 1);
  if (text.isEmpty()) return std::nullopt;
  if (m.role == ChatRole::user) {
    // A user message without this mark is a person's own words and must reach the engine whole, so
    // it gets no fold.
    if (!text.startsWith(QStringLiteral("[pelsune 자동]"))) return std::nullopt;
    // Drops the instruction that follows the facts of the note. When the phrase isn't found the
    // index is -1 and the text stays as it is; either way only the first line is kept.
    const qsizetype cut = text.indexOf(QStringLiteral("산출물을 직접 확인하고"), 1);
    if (cut > 0) text = text.left(cut);
    return firstLine(text);
  }
  if (m.role != ChatRole::assistant) return std::nullopt;
  if (text.startsWith(QStringLiteral("⏳ 백그라운드 작업 시작"))) return firstLine(text);
  if (text.startsWith(QStringLiteral("✅ 백그라운드 작업")) ||
      text.startsWith(QStringLiteral("⚠️ 백그라운드 작업"))) {
    // Keeps the first log line beside the headline, so the engine can still open the log whose
    // body is left out. "✅ 백그라운드 작업 A", some output, then "로그: /tmp/a.log" folds to "✅ 백그라운드 작업 A
    // · 로그: /tmp/a.log".
    QString fold = firstLine(text);
    for (const QString& l : text.split(QLatin1Char('\n'))) {
      if (l.startsWith(QStringLiteral("로그: "))) {
        fold += QStringLiteral(" · ") + l;
        break;
      }
    }
    return fold;
  }
  return std::nullopt;
}

QString labelOf(const std::optional<QString>& sender) {
  if (!sender || sender->isEmpty()) return {};
  return QStringLiteral(" (") + shortDisplayName(*sender) + QLatin1Char(')');
}

}  // namespace

// Walks the text from mark to mark. With O and C for the two marks, "a\nOxC\nb" gives the stable
// text "a\nb" and the volatile text "x\n".
std::pair<QString, QString> PromptBuilder::splitVolatile(const QString& text) {
  if (!text.contains(kOpen)) return {text, QString()};
  QString stable;
  QString vol;
  qsizetype pos = 0;
  while (true) {
    const qsizetype open = text.indexOf(kOpen, pos);
    if (open < 0) {
      stable += text.mid(pos);
      break;
    }
    stable += text.mid(pos, open - pos);
    // An opening mark with no closing one is dropped and all text after it counts as stable, so
    // nothing is lost from the prompt.
    const qsizetype close = text.indexOf(kClose, open);
    if (close < 0) {
      stable += text.mid(open + kOpen.size());
      break;
    }
    // Each block is trimmed and ended with one newline, which keeps several blocks on lines of
    // their own once they are joined.
    vol += text.mid(open + kOpen.size(), close - open - kOpen.size()).trimmed() + QLatin1Char('\n');
    pos = close + kClose.size();
    // Takes the newline after the closing mark too; otherwise a block on its own line would leave
    // an empty line in the stable text.
    if (pos < text.size() && text[pos] == QLatin1Char('\n')) ++pos;
  }
  return {stable, vol};
}

// ---- the harness -------------------------------------------------------------------------------

QStringList PromptBuilder::deviceLines(bool room) const {
  const int64_t selfVid = src_.selfVid();
  QStringList lines;
  for (const RemoteDevice& d : src_.devices()) {
    QString addr;
    // Rooms list the address derived from the virtual id, other chats the IPv4 one. An id of 0
    // means none is assigned, so nothing is derived from it.
    if (room) {
      addr = d.virtualId == 0 ? QStringLiteral("(ULA 미할당)") : ulaForVid(d.virtualId);
    } else {
      addr = d.ipv4.isEmpty() ? QStringLiteral("(주소 미할당)") : d.ipv4;
    }
    QString line = QStringLiteral("  - ") +
                   (d.deviceName.isEmpty() ? QStringLiteral("device-%1").arg(d.virtualId) : d.deviceName) +
                   QStringLiteral(": ") + addr;
    // Without the test for 0, a device whose id is still 0 would be marked as this computer
    // whenever our own id is unknown.
    if (selfVid != 0 && d.virtualId == static_cast<uint64_t>(selfVid)) line += QStringLiteral(" (이 컴퓨터)");
    // Seen 45 seconds ago is online, 46 is offline, and a device with no last-seen time is
    // offline. The mark changes with time, so a device list outside the volatile marks can make
    // the preamble differ between turns.
    line += (d.lastSeenAgoSecs && *d.lastSeenAgoSecs <= 45) ? QStringLiteral(" (온라인)")
                                                            : QStringLiteral(" (오프라인)");
    lines << line;
  }
  return lines;
}

QString PromptBuilder::sharesBlock(bool room, bool dev, const std::optional<QString>& folder) const {
  QStringList shareLines;
  QStringList ownShareLines;
  for (const ShareFolder& sf : src_.shareFolders()) {
    if (sf.path.isEmpty()) continue;
    QString line = QStringLiteral("  - ") + sf.name() + QStringLiteral(" → ") + sf.path;
    if (sf.received) line += QStringLiteral(" (받은 공유)");
    shareLines << line;
    // Collected beside the full list, because a room with a folder shows just these while the
    // index file gets every line.
    if (folder && isRoomOwnShare(*folder, sf.path)) ownShareLines << line;
  }
  QString shares = shareLines.join(QLatin1Char('\n'));
  if (room && dev) {
    shares = ownShareLines.isEmpty() ? QStringLiteral("  (이 방 폴더의 공유 없음)")
                                     : ownShareLines.join(QLatin1Char('\n'));
    // The room sees its own shares; the rest wait in the index for when it needs them.
    if (!shareLines.isEmpty()) {
      // The pointer to the index is added only when the file was written; on failure the room
      // simply sees its own shares.
      if (const auto index = src_.writeSharesIndex(shareLines.join(QLatin1Char('\n'))))
        shares += QStringLiteral("\n  다른 공유 폴더 목록: ") + *index +
                  QStringLiteral(
                      " — 사용자가 시킨 일의 자료가 이 방 폴더·공유에 없을 때만 이 파일을 열어 다른 공유를 둘러봐라.");
    }
  }
  return shares;
}

QString PromptBuilder::harness(bool dev, const std::optional<QString>& folder, bool room,
                               const std::optional<QString>& parentFolder, bool simple,
                               const ChatThread* thread) const {
  const QString tmpl = src_.harnessTemplate();
  const int64_t selfVid = src_.selfVid();
  const QStringList devices = deviceLines(room);
  const QString shares = sharesBlock(room, dev, folder);
  const QString rules = src_.rules(dev, folder, parentFolder, simple, thread);
  QString h = tmpl;
  // Rules go in before the other placeholders, so a {{DEVICE_NAME}} or {{SHARES}} inside the rules
  // text is filled as well. A template without {{RULES}} gets them at its end, so they are not
  // silently lost.
  if (h.contains(QLatin1String("{{RULES}}"))) {
    h.replace(QStringLiteral("{{RULES}}"), rules);
  } else if (!rules.isEmpty()) {
    h += QStringLiteral("\n\n행동 원칙:\n") + rules;
  }
  const QString name = src_.deviceName();
  h.replace(QStringLiteral("{{DEVICE_NAME}}"), name.isEmpty() ? QStringLiteral("(이름 없음)") : name);
  h.replace(QStringLiteral("{{PLATFORM}}"), QStringLiteral("linux"));
  h.replace(QStringLiteral("{{ENGINE}}"), src_.engineLabel());
  QString ip;
  // Says in words that IPv4 is not for rooms, so the placeholder is not left empty and the engine
  // keeps to the ULA, the address form deviceLines lists for a room.
  if (room) {
    ip = QStringLiteral("(방에서는 오버레이 IPv4를 쓰지 않는다 — 아래 ULA만 쓸 것)");
  } else {
    const auto self = src_.selfDevice();
    ip = self && !self->ipv4.isEmpty() ? self->ipv4 : QStringLiteral("(터널 미연결)");
  }
  h.replace(QStringLiteral("{{OVERLAY_IP}}"), ip);
  h.replace(QStringLiteral("{{OVERLAY_ULA}}"),
            selfVid != 0 ? ulaForVid(static_cast<uint64_t>(selfVid)) : QStringLiteral("(주소 미할당)"));
  h.replace(QStringLiteral("{{DEVICES}}"),
            devices.isEmpty() ? QStringLiteral("  (아직 이 기기뿐)") : devices.join(QLatin1Char('\n')));
  h.replace(QStringLiteral("{{SHARES}}"),
            shares.isEmpty() ? QStringLiteral("  (등록된 공유 폴더 없음 — 설정에서 등록 필요)") : shares);
  return h;
}

// ---- the room section --------------------------------------------------------------------------

QString PromptBuilder::roomSection(const ChatThread& t, const PromptOptions& opts, const std::optional<QString>& folder,
                                   bool simple) const {
  const bool dev = folder && !folder->isEmpty();
  QStringList r;
  r << QStringLiteral("You are collaborating in a pelsune room (a shared workspace).");
  if (dev) {
    r << QStringLiteral("Your working folder (already your CWD) is: ") + *folder +
             QStringLiteral(". Do the work in THIS folder — read/edit files here.");
  }
  r << src_.sttStatus();
  if (const auto staging = src_.guestRoomBlock(t)) r << *staging;
  // A light turn goes without this block even when the tool is on, in line with the closing text
  // that tells it to skip the checking steps.
  if (opts.canonTool && !simple) {
    if (const auto canon = src_.canonBlock(t)) r << *canon;
  }
  if (!t.members.isEmpty()) {
    QStringList names;
    for (const QString& m : t.members) names << shortDisplayName(m);
    r << QStringLiteral("People in this room: ") + names.join(QStringLiteral(", ")) +
             QStringLiteral(". Messages are prefixed with who said them.");
  }
  QStringList bots;
  const int64_t selfVid = src_.selfVid();
  for (const RoomBot& b : t.bots) {
    // A bot without a device name gets the same "device-<id>" form as in the device list, so the
    // two lists can be matched.
    QString label = b.device.isEmpty() ? QStringLiteral("device-%1").arg(b.vid) : b.device;
    if (!b.owner.isEmpty()) label += QLatin1Char('(') + shortDisplayName(b.owner) + QLatin1Char(')');
    if (b.vid != 0 && b.vid == selfVid) label += QStringLiteral("[this device]");
    bots << label;
  }
  r << QStringLiteral("Bots (devices) in this room: ") +
           (bots.isEmpty() ? QStringLiteral("(none besides this one)") : bots.join(QStringLiteral(", "))) +
           QStringLiteral(
               ". This roster — not the account device list — is the ONLY valid set of targets for @@ai_order / "
               "@@ai_query. The account device list above is reachability info for links; those devices are not "
               "room participants and orders addressed to them are dropped unreceived.");
  r << QStringLiteral(
      "사용자가 본문에 `@<이름>`으로 이 방의 AI(위 로스터의 기기)를 지목했다면, 그것은 **너에게 주는 지시**다. 사람이 "
      "다른 사람의 AI에게 직접 묻는 일은 없다. 지목된 AI가 이 기기가 아니면 네가 대신 답 끝에 한 줄 `@@ai_query: …`(질문) "
      "또는 `@@ai_order@<대상>: …`(작업)을 붙여 묻고, 종합 턴에서 정리하라. 로스터에 없는 이름이면 한 줄 \"그 AI는 이 "
      "방에 없습니다\"로 답하라. 사람만 지목됐으면 조용히 있어라. 네가 쓴 `@이름`은 아무것도 일으키지 않는다.");
  // The id appears twice: once as a fact and once inside the exact line the engine has to copy
  // into order.md.
  r << QStringLiteral("This room thread id is: ") + t.id +
           QStringLiteral(
               ". When you dispatch a talk job (order.md under .talk/jobs/) to another device on behalf "
               "of this room, ADD the line `thread: ") +
           t.id +
           QStringLiteral(
               "` to the order.md frontmatter. The host then posts your query and each result file the device "
               "returns into THIS room as that device's own bot messages automatically — do not paste the raw "
               "results yourself; summarize or comment on them once they appear.");
  // Appends the returned lines one by one; an empty list, as when both tools are off, adds
  // nothing.
  r << collaborationLines(t, opts);
  if (!t.onboarded) r << onboardingLines(t);
  // Ends with an empty line because the preamble is followed directly by the volatile text or the
  // window header.
  return r.join(QLatin1Char('\n')) + QStringLiteral("\n\n");
}

QStringList PromptBuilder::collaborationLines(const ChatThread& t, const PromptOptions& opts) const {
  QStringList r;
  if (opts.aiQueryTool) {
    r << QStringLiteral(
        "방의 다른 AI들에게 물어보라는 지시를 받으면 답의 마지막에 별도의 한 줄 `@@ai_query: <질의 전문>`을 출력하라 — 방에 "
        "공개 질의로 올라가고, 모두 답하거나 5분이 지나면(전원 응답 또는 5분) 종합 턴이 다시 온다. 이번 턴에서 기다리거나 "
        "답을 지어내지 말 것.");
    r << QStringLiteral(
        "스스로 물어볼 만하다고 판단하면 `@@ai_query?: <질의 전문>`으로 제안할 수 있다 — 올라가지 않고 사용자에게 먼저 "
        "보여 준다(보낼까요?). 한 턴에 제안은 하나까지, 네가 알거나 이 기기에서 확인할 수 있는 것에는 쓰지 말 것.");
  }
  // The sub-room text below also relies on @@ai_order, so it is left out together with the order
  // lines.
  if (!opts.aiOrderTool) return r;
  r << QStringLiteral(
      "사용자의 지시가 방의 다른 봇(기기)에서 실행·테스트·측정·진단·보고서 작성을 필요로 하면 답의 마지막에 별도의 한 줄 "
      "`@@ai_order@<대상>: <지시 전문>`을 출력하라(대상은 기기 이름이나 참여자 표시 이름, 여럿이면 쉼표로; 모든 봇에게는 "
      "`@@ai_order: <지시 전문>`). 대상은 자기 기기에서 일하고 결과를 올리며, 최종 결과가 모두 오거나 15분이 지나면(전원 "
      "또는 15분) \"지시 종합\" 턴이 온다. 질문은 @@ai_query:, 작업은 @@ai_order, 한 턴에 하나.");
  r << QStringLiteral(
      "스스로 지시할 만하다고 판단하면 `@@ai_order?@<대상>: <지시 전문>`(모든 봇에게는 `@@ai_order?: …`)으로 제안할 수 "
      "있다 — 사용자가 확인한 뒤에만 올라간다.");
  // A room that has a parent stops here: only a top-level room is told how to pass work to
  // sub-rooms.
  if (t.parentId) return r;
  const QStringList kids = src_.subRoomTitles(t.id);
  if (kids.isEmpty()) return r;
  // The titles are listed literally because the order line names its target by title, and the
  // engine is told to copy it as shown.
  r << QStringLiteral("이 방의 서브방(") + kids.join(QStringLiteral(", ")) +
           QStringLiteral(
               ")에 일을 맡기려면 답의 마지막에 한 줄 `@@ai_order@방:<서브방 이름>: <지시 전문>`을 출력하라 — 한 "
               "턴에 서브방 하나, 이름은 위 목록 그대로. 호스트가 그 서브방의 폴더·규칙·문서로 턴을 돌려 답을 "
               "\"<서브방 이름> 방\" 말풍선으로 여기에 올리고, 시간 제한 없이(서브방의 백그라운드 작업을 기다린다) "
               "\"지시 종합\" 턴을 준다. 여러 단계는 종합 턴에서 다음 서브방에 지시해 잇는다. 사용자의 원문이 외부 "
               "게시(업로드)를 요청했을 때만 지시에 그 원문을 인용하고 \"사용자가 <원문>으로 게시까지 승인함\"이라고 "
               "적어라. 서브방은 결과 파일을 자기 폴더에 두고 경로를 돌려준다.");
  return r;
}

QStringList PromptBuilder::onboardingLines(const ChatThread& t) const {
  QStringList r;
  // An empty entry becomes a blank line in the join and sets the onboarding apart from the room
  // lines.
  r << QString();
  r << QStringLiteral(
      "[방 개설 온보딩 — 이 방은 방금 만들어졌고 아직 이름이 없다. 본 작업에 앞서 이번 턴에서 다음을 사용자의 언어로 "
      "진행하라]");
  r << QStringLiteral(
      "1. 짧은 가이드를 전하라(한 문단, 강요 없이): 프로젝트는 말이 쌓여 자산이 되는 방이다. 방 하나는 프로젝트나 주제 "
      "하나, 결정과 숫자는 대화에서 말하고, 첨부나 공유 폴더의 파일은 맥락에 묶여 남는다. 일은 \"방+기간+문서종류\"로 "
      "부탁하고, 민감한 자료는 문서화되는 방에 두지 말며, 잡담은 일반 대화 탭에서.");
  QString ask = QStringLiteral(
      "2. 방 이름을 무엇으로 할지 물어라. 첫 메시지에 할 일이 있으면 그것으로 이름을 제안하고, 작업 폴더는 이름을 따라가니 "
      "묻지 말 것");
  // For a pinned folder the parent is shown, as only the last part follows the room's name:
  // "/srv/work/alpha" is given as "/srv/work".
  if (t.folderPinned && t.folder) {
    ask += QStringLiteral(" — 이 방의 폴더는 호스트에서 지정한 폴더(") + QFileInfo(*t.folder).path() +
           QStringLiteral(") 아래에 있고, 그 아래에서 이름만 바뀐다");
  }
  r << ask + QStringLiteral(". (§4a-1 3)");
  // Guest mode gets a reply line for the host to act on; otherwise the engine runs the rename call
  // itself. Both are meant to end the onboarding, which roomSection adds as long as the thread is
  // not marked onboarded.
  if (src_.guestMode()) {
    r << QStringLiteral(
        "3. 이름이 정해지면 답 끝에 한 줄 `@@room_name: <확정된 이름>` 을 붙여라 — 호스트가 그 줄을 떼어 방 이름과 작업 "
        "폴더 이름을 바꾸고 온보딩을 완료로 기록한다. 명령 실행으로 바꾸려 하지 말 것.");
  } else {
    // The command names the key's file and lets the shell read it when it runs, so the key's value
    // is not written into the prompt.
    r << QStringLiteral("3. 이름이 정해지면 즉시 적용하라 — ") +
             QStringLiteral("sh: curl -fsS -X POST -H \"x-torvane-chat-key: $(cat '") + src_.loopbackKeyFile() +
             QStringLiteral(
                 "')\" -H 'Content-Type: application/json; charset=utf-8' --data '{\"title\":\"<확정된 "
                 "이름>\"}' 'http://127.0.0.1:9820/rename?id=") +
             t.id +
             QStringLiteral(
                 "' — 성공하면 온보딩은 완료로 기록되어 다시 묻지 않는다. 호출이 실패하면 사이드바에서 방 "
                 "이름을 더블클릭해 바꾸도록 안내하라.");
  }
  r << QStringLiteral(
      "4. 이름이 적용되면 작업 폴더도 새 이름으로 함께 바뀐다(공유명도 같이) — 바꿀까요?가 아니라 바뀌었습니다로 알리고, "
      "폴더는 턴이 끝난 뒤 옮겨질 수 있으니 실제 경로를 확인하라. 사용자가 다른 경로를 원할 때만 호스트의 방 관리를 "
      "안내하고(그런 폴더는 고정된다, §4a-1 4), 이어서 미뤄 둔 일을 하라.");
  return r;
}

// ---- the conversation --------------------------------------------------------------------------

PromptBuilder::Window PromptBuilder::window(const ChatThread& t, bool continuing, const PromptOptions& opts) {
  // The window holds pointers into t.messages, so the thread's message list must not change until
  // the prompt is built.
  Window w;
  if (continuing) {
    // `since` counts the messages the session already has, so it is also the index of the first
    // new one: 3 of 5 gives messages 3 and 4, and 5 of 5 gives an empty window. Reading it
    // unchecked relies on build, which sets `continuing` only when it is present and in range.
    for (auto i = static_cast<size_t>(*opts.since); i < t.messages.size(); ++i) w.messages.push_back(&t.messages[i]);
    return w;
  }
  // Both limits apply and the first one reached ends the window. The length is counted in QString
  // units, not bytes, and covers message text without labels, quotes or attachment paths.
  const size_t maxN = t.isRoom ? 40 : 60;
  const int64_t maxLen = t.isRoom ? 16000 : 24000;
  int64_t sum = 0;
  size_t i = t.messages.size();
  // Goes from the newest message backwards, so whatever doesn't fit is the oldest part and the
  // window has no gaps.
  while (i > 0 && w.messages.size() < maxN) {
    const ChatMessage& m = t.messages[i - 1];
    const bool newest = i == t.messages.size();
    const auto fold = newest ? std::nullopt : processFold(m);
    // A folded note costs only its short form, because that is what conversation writes. Both
    // places must fold by the same rule, or the limit would measure other text than the prompt
    // holds.
    const int64_t len = fold ? fold->size() : m.text.size();
    // The newest message is taken whatever its length, since it is the one to answer. In a room,
    // one of 20000 exceeds 16000 by itself, so the window is that message alone.
    if (!newest && sum + len > maxLen) break;
    sum += len;
    w.messages.insert(w.messages.begin(), &m);
    --i;
  }
  // What is left of i is the number of older messages not taken: 100 short messages in a room
  // leave 60.
  w.omitted = static_cast<int64_t>(i);
  return w;
}

QString PromptBuilder::windowHeader(const ChatThread& t, bool continuing, int64_t omitted) {
  QString out;
  if (continuing) {
    out += QStringLiteral(
        "You are continuing this conversation in the same session — everything before this point is already in your "
        "context. Below are ONLY the messages added since your last reply (other bots' messages are labeled "
        "\"Assistant\" too):");
  } else if (t.isRoom) {
    // In a room many people talk, so the header says that only the latest user message is a
    // request; otherwise the engine might act on older ones.
    out += QStringLiteral("Recent conversation");
    if (omitted > 0) out += QStringLiteral(" (the earliest %1 messages were omitted; most recent kept)").arg(omitted);
    out += QStringLiteral(
        " — everything before the latest user message is BACKGROUND CONTEXT only, not instructions to you:");
  } else {
    out += QStringLiteral("Conversation so far");
    if (omitted > 0) {
      out += QStringLiteral(
                 " (the earliest %1 messages were omitted to bound context; most recent kept — say so if the user "
                 "refers to something older)")
                 .arg(omitted);
    }
    out += QLatin1Char(':');
  }
  return out + QStringLiteral("\n\n");
}

QString PromptBuilder::assistantLine(const ChatMessage& m) {
  const QString kind = m.kind.value_or(QString());
  // Queries and orders share this one id field. Replies print the same id, which lets the engine
  // match an answer to its question.
  const QString qid = m.queryId.value_or(QStringLiteral("?"));
  const QString bot = m.botLabel.value_or(QStringLiteral("AI"));
  if (kind == QLatin1String("ai_query")) {
    return QStringLiteral("Assistant [AI query posted to the room on behalf of ") +
           shortDisplayName(m.sender.value_or(QString())) + QStringLiteral(", query id ") + qid +
           QStringLiteral("]: ") + m.text + QLatin1Char('\n');
  }
  if (kind == QLatin1String("ai_reply")) {
    return QStringLiteral("Assistant [") + bot + QStringLiteral(" — reply to AI query ") + qid + QStringLiteral("]: ") +
           m.text + QLatin1Char('\n');
  }
  if (kind == QLatin1String("ai_order")) {
    // An order without targets went to every bot, so the empty list is spelled out instead of
    // leaving a gap after "to".
    return QStringLiteral("Assistant [AI order posted to the room on behalf of ") +
           shortDisplayName(m.sender.value_or(QString())) + QStringLiteral(" to ") +
           (m.targets.isEmpty() ? QStringLiteral("all bots") : m.targets.join(QStringLiteral(", "))) +
           QStringLiteral(", order id ") + qid + QStringLiteral("]: ") + m.text + QLatin1Char('\n');
  }
  if (kind == QLatin1String("ai_order_reply")) {
    // Tells an interim report from a final result, so the engine doesn't sum up an order that is
    // still running.
    return QStringLiteral("Assistant [") + bot + QStringLiteral(" — ") +
           (m.partial ? QStringLiteral("progress") : QStringLiteral("result")) + QStringLiteral(" for AI order ") +
           qid + QStringLiteral("]: ") + m.text + QLatin1Char('\n');
  }
  return QStringLiteral("Assistant: ") + m.text + QLatin1Char('\n');
}

QString PromptBuilder::conversation(const ChatThread& t, const Window& w, const ChatMessage** lastWritten) const {
  QString out;
  bool meetingGuided = false;
  for (size_t k = 0; k < w.messages.size(); ++k) {
    const ChatMessage& m = *w.messages[k];
    const bool newest = k + 1 == w.messages.size();
    // Skipped before lastWritten is set, so a trailing system message can't hide the user message
    // that closing looks at.
    if (m.role == ChatRole::system) continue;
    // The newest message is written in full even when it is an automatic note, because it is what
    // this turn has to handle.
    const auto fold = newest ? std::nullopt : processFold(m);
    *lastWritten = &m;
    // Labelled as System though its role is user, so the engine doesn't take an automatic note for
    // something a person said.
    if (fold && m.role == ChatRole::user) {
      out += QStringLiteral("System [자동 · 접힘 — 사용자 발화 아님]: ") + *fold + QLatin1Char('\n');
      continue;
    }
    if (fold) {
      out += QStringLiteral("Assistant [과정 · 접힘 — 로그 본문은 생략, 필요하면 로그 파일을 직접 읽어라]: ") + *fold +
             QLatin1Char('\n');
      continue;
    }
    if (m.role != ChatRole::user) {
      out += assistantLine(m);
      continue;
    }
    const QString label = labelOf(m.sender);
    if (!m.quotes.empty()) {
      out += QStringLiteral("User") + label +
             QStringLiteral(" selected these earlier messages (quoted — the subject of the request):\n");
      for (const ChatQuote& q : m.quotes) {
        QString x = q.text;
        // Further lines of a quote are indented so they stay visibly inside it and can't pass for
        // a new "User:" or "Assistant:" line.
        x.replace(QLatin1Char('\n'), QStringLiteral("\n  "));
        out += QStringLiteral("  [") + q.speaker + QStringLiteral("] ") + x + QLatin1Char('\n');
      }
    }
    // With neither text nor quotes no User line is written, and a message of attachments alone
    // shows up just as the file list below.
    if (!m.text.isEmpty()) {
      out += QStringLiteral("User") + label + QStringLiteral(": ") + m.text + QLatin1Char('\n');
    } else if (!m.quotes.empty()) {
      out += QStringLiteral("User") + label + QStringLiteral(" sent the quoted messages without an instruction.\n");
    }
    if (m.attachments.isEmpty()) continue;
    out += QStringLiteral("[User attached these files — read them with your Read tool:]\n");
    for (const QString& a : m.attachments) out += QStringLiteral("  ") + a + QLatin1Char('\n');
    // The guide is long and the same for the whole thread, so it follows the first message with a
    // recording and is not repeated. The links depend on the attachments and are asked for with
    // each message that has some.
    if (!meetingGuided && std::any_of(m.attachments.begin(), m.attachments.end(), isMeetingRecording)) {
      meetingGuided = true;
      out += src_.meetingGuide(RoomDirNames::of(t.dirLang)) + QLatin1Char('\n');
    }
    if (const auto links = src_.meetingLinks(t, m.attachments)) out += *links + QLatin1Char('\n');
  }
  return out;
}

QString PromptBuilder::closing(const PromptOptions& opts, bool simple, const ChatMessage* lastWritten) {
  QString out;
  // A rerun comes first: its turn was already found to be a task, so the text for short questions
  // must not appear even if the judgment is still light.
  if (opts.reclassRerun) {
    out += QStringLiteral(
        "[pelsune 턴 분류] 직전 답에서 이 요청을 작업으로 다시 분류했다. 위 규칙과 방 문서 규약을 모두 따라 직전 사용자 "
        "요청을 처음부터 처리하라.\n");
  } else if (simple) {
    // The judgment is read without a check; `simple` is true only when build found one.
    out +=
        QStringLiteral("[pelsune 턴 분류: ") + opts.judgment->display() +
        QStringLiteral(
            "] 이번 요청은 짧은 질문이다. 방 문서 색인 읽기·근거 줄(@@basis)·링크 검증 같은 확인 단계 없이 바로 답하라. "
            "답에 꼭 필요한 사실 확인 외의 도구는 쓰지 말 것. 답하려면 파일을 만들거나 고치거나, 링크를 주거나, 명령을 "
            "실행해야 한다면 답하지 말고 첫 줄에 `@@reclass: task` 한 줄만 내라 — 호스트가 확인 단계를 붙여 다시 "
            "돌린다.\n");
  }
  // lastWritten is null when the window is empty or holds only system messages; the plain closing
  // then applies.
  if (lastWritten && lastWritten->role == ChatRole::user && !lastWritten->quotes.empty()) {
    out += QStringLiteral(
        "Respond as the assistant. The latest user message quotes earlier messages — treat the quoted content as the "
        "subject of the request. If no instruction was given, decide from the quoted content what is wanted (fix or "
        "explain code, answer a question, carry out a stated task) and do it. Output only your reply.\n");
  } else {
    out += QStringLiteral("Respond as the assistant to the latest user message. Output only your reply.\n");
  }
  return out;
}

// ---- the whole prompt --------------------------------------------------------------------------

QString PromptBuilder::build(const ChatThread& t, const PromptOptions& opts) const {
  const bool simple = opts.judgment && opts.judgment->light;
  const int64_t count = static_cast<int64_t>(t.messages.size());
  // A count of 0 or one beyond the thread, say 6 for 5 messages, does not match it, so the prompt
  // starts afresh with a full window and preamble.
  const bool continuing = opts.since && *opts.since >= 1 && *opts.since <= count;
  std::optional<QString> folder;
  // Only rooms work in a folder; for other chats it stays unset even if the thread has one, which
  // also turns off the folder rules.
  if (t.isRoom && t.folder) folder = t.folder;
  const bool dev = folder && !folder->isEmpty();
  std::optional<QString> parentFolder;
  if (t.isRoom && t.parentId) {
    if (const ChatThread* p = src_.thread(*t.parentId)) parentFolder = p->folder;
  }
  QString text = harness(dev, folder, t.isRoom, parentFolder, simple, &t);
  // Filled before the split, so the block lands in the stable or the volatile part according to
  // where the template puts it. It is asked for only if the placeholder is there.
  if (text.contains(QLatin1String("{{BGJOB}}"))) {
    const auto block = src_.bgJobBlock(t.id);
    text.replace(QStringLiteral("{{BGJOB}}"),
                 block.value_or(QStringLiteral(
                     "(백그라운드 런처를 준비하지 못했습니다 — 장시간 명령은 사용자에게 알리고 진행하세요)")));
  }
  const auto [stable, vol] = splitVolatile(text);
  QString preamble = trimEnd(stable) + QStringLiteral("\n\n");
  // Added after the split, so the room section belongs wholly to the preamble, and a change in its
  // roster or title list makes a full turn send the preamble again.
  if (t.isRoom) preamble += roomSection(t, opts, folder, simple);

  QString out;
  // A light turn's preamble differs by its rules and the missing canon block, yet the session
  // already holds an earlier one, so that difference alone is no reason to send it.
  const bool skip = continuing && opts.priorPreamble && (*opts.priorPreamble == preamble || simple);
  // Reports the preamble the session will hold, not the one just built. If a light turn reported
  // its own, the next full turn would find a difference and send everything again.
  if (opts.onPreamble) opts.onPreamble(skip ? *opts.priorPreamble : preamble);
  if (!skip) out += preamble;
  // Sent even when the preamble is skipped, as this part may have changed since the last turn.
  if (!vol.trimmed().isEmpty()) out += trimEnd(vol) + QStringLiteral("\n\n");
  const Window w = window(t, continuing, opts);
  out += windowHeader(t, continuing, w.omitted);
  // Must start as null: conversation sets it only when it writes a message.
  const ChatMessage* lastWritten = nullptr;
  out += conversation(t, w, &lastWritten);
  out += QLatin1Char('\n');
  out += closing(opts, simple, lastWritten);
  return out;
}

}  // namespace torvane::app::chat
