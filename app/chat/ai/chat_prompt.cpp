// What a prompt reads of this AI side and its service: the harness asset, this device's facts,
// the rules in force and the blocks of the room's files; and the rule layers themselves.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"
#include "app/chat/engines/stt_engine.h"
#include "app/core/display_name.h"
#include "app/core/overlay_address.h"
#include "app/chat/rooms/room_folder.h"
#include "app/chat/rooms/chat_rooms.h"

namespace torvane::app::chat {


namespace {

// Returned by harnessTemplate() when chat_harness.md cannot be opened. The {{DEVICE_NAME}} mark
// leaves here unreplaced, so filling it in is up to whoever takes the template.
const QString kFallbackHarness = QStringLiteral(
    "You are the user's personal assistant, reached through the torvane pelsune chat running on their own computer "
    "({{DEVICE_NAME}}). You have full local tools (read, write, run commands) — use them to actually carry out what "
    "the user asks on this machine, not just describe it. Be concise.");

// Strips whitespace at the end only; leading indentation stays. The isEmpty() test has to come
// first, because back() must not be called on an empty string.
QString trimEnd(QString s) {
  while (!s.isEmpty() && s.back().isSpace()) s.chop(1);
  return s;
}

}  // namespace

// Gives a block only when the thread is bound to a host with a nonzero vid and a share name can be
// found; otherwise nullopt. The link in the text is built from the host's vid, not this device's,
// because the block tells the AI that the copy here is deleted after the upload.
std::optional<QString> ChatAi::PromptFacts::guestRoomBlock(const ChatThread& t) {
  ChatService& svc_ = ai_.svc_;
  const GuestRoomBinding* b = svc_.rooms().bindingFor(t.id);
  if (!b || b->hostVid == 0) return std::nullopt;
  const QString folder = t.folder.value_or(QString()).trimmed();
  // The thread's own shareName wins; without one the name is derived from the folder. With neither
  // there is no link to give, and the next line drops the whole block.
  const QString share = !t.shareName.isEmpty() ? t.shareName : folder.isEmpty() ? QString() : roomShareDirName(folder);
  if (share.isEmpty()) return std::nullopt;
  const QString docs = RoomDirNames::of(t.dirLang).docs;
  return QStringLiteral(
             "이 방의 호스트는 다른 기기다. 지금 CWD는 이 기기의 **임시 스테이징**이고, 방의 정본 저장소는 호스트의 공유 "
             "폴더 `") +
         share + QStringLiteral("`다. 산출물은 평소처럼 작업 폴더 아래 ") + docs +
         QStringLiteral(
             "/<종류>/<YYMMDD>_<제목>.<확장자> 로 만들어라 — 앱이 호스트의 공유로 올리고 이 기기의 사본은 지운다(호스트가 "
             "오프라인이면 돌아오는 즉시). 사람에게 주는 링크는 반드시 호스트 주소로: ") +
         shareWebUrl(ulaForVid(static_cast<uint64_t>(b->hostVid)), share, docs) +
         QStringLiteral("… . 이 기기 주소로 된 링크나 로컬 경로를 산출물 위치로 안내하지 말 것.");
}

// Builds one text block: a heading, lines for each meeting recording among the attachments, and a
// closing line for the minutes. It gives nullopt when no attachment is a recording, the room has
// no folder, or no host vid is known. Attachments of other kinds are passed over.
std::optional<QString> ChatAi::PromptFacts::meetingLinks(const ChatThread& t, const QStringList& attachments) {
  ChatService& svc_ = ai_.svc_;
  if (std::none_of(attachments.begin(), attachments.end(), isMeetingRecording)) return std::nullopt;
  const QString folder = t.folder.value_or(QString()).trimmed();
  if (folder.isEmpty()) return std::nullopt;
  // A room without a host of its own is served by this device, so its vid stands in. If that is 0
  // too, no address can be formed.
  int64_t host = svc_.store().roomHostVidOf(t);
  if (host == 0) host = svc_.selfVid();
  if (host == 0) return std::nullopt;
  const QString ula = ulaForVid(static_cast<uint64_t>(host));
  const QString share = svc_.rooms().roomShareNameOf(t.id).value_or(roomShareDirName(folder));
  // Backslashes become slashes on both the share folder and the attachment, so the prefix test and
  // the cut below work on one separator.
  const auto slashed = [](QString p) { return p.replace(QLatin1Char('\\'), QLatin1Char('/')); };
  const QString shareDir = slashed(roomShareDirPath(folder));
  const RoomDirNames& names = RoomDirNames::of(t.dirLang);
  QStringList lines{QStringLiteral("[회의 녹음 링크(§6bs 5항) — 방에 올릴 때 이 주소를 그대로 쓴다(200 확인 뒤).")};
  for (const QString& a : attachments) {
    if (!isMeetingRecording(a)) continue;
    const QString path = slashed(a);
    // The added slash keeps a sibling folder out: with shareDir "/r/s", the path "/r/s2/a.wav"
    // must not count as inside. A recording outside the share gets a line saying so instead of a
    // link.
    if (!path.startsWith(shareDir + QLatin1Char('/'))) {
      lines << QStringLiteral(" · ") + a + QStringLiteral(" — 방 공유(") + shareDir +
                   QStringLiteral(") 밖에 있어 링크를 만들 수 없다. 로컬 경로로만 안내하고 그 사실을 적는다.");
      continue;
    }
    // The +1 skips the slash after the share folder: "/r/s" and "/r/s/rec/a.wav" give "rec/a.wav".
    const QString rel = path.mid(shareDir.size() + 1);
    const int dot = rel.lastIndexOf(QLatin1Char('.'));
    // Only a dot after the last slash starts an extension. "rec/a.wav" gives "rec/a", but in
    // "v1.2/take" the dot is at 2 and the slash at 4, so the path stays whole. The m4a and txt
    // links are built on this base.
    const QString base = dot > rel.lastIndexOf(QLatin1Char('/')) ? rel.left(dot) : rel;
    lines << QStringLiteral(" · 원본 음성: ") + shareFileWebUrl(ula, share, rel);
    lines << QStringLiteral("   (STT_M4A 로 m4a 가 되었으면 ") +
                 shareFileWebUrl(ula, share, base + QStringLiteral(".m4a")) + QLatin1Char(')');
    lines << QStringLiteral(" · 전사문(STT_OK 의 txt): ") + shareFileWebUrl(ula, share, base + QStringLiteral(".txt"));
  }
  lines << QStringLiteral(" · 회의록: ") + shareWebUrl(ula, share, names.docs + QLatin1Char('/') + names.minutes) +
               QStringLiteral(
                   "<파일명> — 파일명의 한글·공백은 UTF-8 %-인코딩(예: 회의록.txt → "
                   "%ED%9A%8C%EC%9D%98%EB%A1%9D.txt). 저장한 파일명으로 만든다.]");
  return trimEnd(lines.join(QLatin1Char('\n')));
}

// Sets *ok on both paths, so the pointer must not be null. An empty string with *ok true is a file
// that opened but held nothing; callers must test the flag, not the text.
QString ChatAi::loadAsset(const QString& rel, bool* ok) const {
  QFile f(env_.assetRoot + QLatin1Char('/') + rel);
  if (!f.open(QIODevice::ReadOnly)) {
    *ok = false;
    return {};
  }
  *ok = true;
  return QString::fromUtf8(f.readAll());
}

// A client has no such folder to offer. env_.myAiFolder is a callable that may be unset, and it
// must be tested before the call.
std::optional<QString> ChatAi::_myAiFolder() const {
  if (svc_.store().isClient()) return std::nullopt;
  return env_.myAiFolder ? env_.myAiFolder() : std::nullopt;
}

// ---- what the prompt builder reads -------------------------------------------------------------

QString ChatAi::PromptFacts::harnessTemplate() {
  // Read once and then served from harness_. The fallback is cached in the same way, so a file
  // that appears after a failed read is not picked up while harness_ holds a value.
  if (!harness_) {
    bool ok = false;
    const QString text = ai_.loadAsset(QStringLiteral("chat_harness.md"), &ok);
    harness_ = ok ? text : kFallbackHarness;
  }
  return *harness_;
}

QString ChatAi::PromptFacts::deviceName() { return ai_.svc_.selfDeviceName(); }

int64_t ChatAi::PromptFacts::selfVid() { return ai_.svc_.selfVid(); }

std::optional<RemoteDevice> ChatAi::PromptFacts::selfDevice() {
  const ChatEnv& env = ai_.svc_.env();
  return env.account().selfDevice();
}

std::vector<RemoteDevice> ChatAi::PromptFacts::devices() {
  const ChatEnv& env = ai_.svc_.env();
  return env.account().devices();
}

std::vector<ShareFolder> ChatAi::PromptFacts::shareFolders() {
  const ChatEnv& env = ai_.svc_.env();
  std::vector<ShareFolder> out;
  out = env.service().shareFolders();
  // When the service names no share folders, its plain paths are wrapped instead, with the other
  // ShareFolder fields left at their defaults.
  if (out.empty()) {
    for (const QString& p : env.service().sharePaths()) {
      ShareFolder f;
      f.path = p;
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::optional<QString> ChatAi::PromptFacts::writeSharesIndex(const QString& lines) {
  return ai_.svc_.rooms().writeSharesIndex(lines);
}

QString ChatAi::PromptFacts::engineLabel() { return ai_.engineSpec().label; }

QString ChatAi::PromptFacts::rules(bool dev, const std::optional<QString>& folder,
                                   const std::optional<QString>& parentFolder, bool simple, const ChatThread* thread) {
  // The merge must come before keepFor(), which is handed only the thread's id and not the text.
  // With a null thread the text is returned and nothing is kept.
  const QString text = ai_.rules_.mergedRules(dev, folder, parentFolder, simple);
  // Each thread's tool calls are judged by its own rules, not by another turn built later.
  if (thread) ai_.rules_.keepFor(thread->id);
  return text;
}

const ChatThread* ChatAi::PromptFacts::thread(const QString& id) { return ai_.svc_.store().find(id); }

// Scans the store's threads and keeps their order. Only direct children match; a room below a
// sub-room is left out.
QStringList ChatAi::PromptFacts::subRoomTitles(const QString& roomId) {
  QStringList kids;
  for (const ChatThread* k : ai_.svc_.store().threads()) {
    if (k->parentId && *k->parentId == roomId) kids << k->title;
  }
  return kids;
}

std::optional<QString> ChatAi::PromptFacts::bgJobBlock(const QString& threadId) {
  return ai_.bg_.promptBlock(threadId);
}

QString ChatAi::PromptFacts::sttStatus() { return sttStatusLine(ai_.env_.engineEnv); }

std::optional<QString> ChatAi::PromptFacts::canonBlock(const ChatThread& t) { return ai_.canon_.promptBlock(t); }

bool ChatAi::PromptFacts::guestMode() { return ai_.svc_.guestMode(); }

// The configured path wins, then the host's own key file, and last the bare name "chat_host.key",
// which carries no folder.
QString ChatAi::PromptFacts::loopbackKeyFile() {
  return ai_.env_.loopbackKeyFile.isEmpty() ? ai_.svc_.host().hostKeyFile().value_or(QStringLiteral("chat_host.key"))
                                            : ai_.env_.loopbackKeyFile;
}

QString ChatAi::PromptFacts::meetingGuide(const RoomDirNames& names) { return ai_.meetingGuide_.guide(names); }

}  // namespace torvane::app::chat
