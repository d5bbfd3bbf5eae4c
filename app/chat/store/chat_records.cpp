/*
 * Turns chat records into JSON and back, for the thread files and for the wire, and answers
 * questions about a thread such as its unread count or preview line. A thread's messages are
 * either in memory or still in their file, described by a StoredMessages summary. Counts, last
 * role and preview come from that summary while it is there, and MessageList::load() replaces it
 * with the parsed messages. fileBytes() can write a thread whose messages were never parsed by
 * copying their raw text. Writers mostly leave out fields that hold the reader's default, so the
 * defaults in each toJson() and fromJson() pair must change together.
 */
#include "app/chat/store/chat_records.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <chrono>

#include <QFile>

#include "app/chat/store/thread_file_scan.h"
#include "app/core/json_read.h"

#if __has_include("app/chat/engines/ai_engine.h")
#include "app/chat/engines/ai_engine.h"
// When the engine header is present, isKnownModelId() and engineIdFor() ask it instead of using
// their own lists.
#define TORVANE_CHAT_HAS_ENGINES 1
#endif

namespace torvane::app::chat {
namespace {

std::string u8(const QString& s) { return s.toStdString(); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

template <class T>
std::vector<T> records(const json& o, const char* key) {
  std::vector<T> out;
  // Without a list under the key the result is empty. An entry that T::fromJson() rejects throws
  // and fails the whole read.
  if (const json* a = jr::list(o, key)) {
    out.reserve(a->size());  // a store of many threads holds no growth slack
    for (const json& e : *a) out.push_back(T::fromJson(e));
  }
  return out;
}
ordered_json strList(const QStringList& l) {
  ordered_json a = ordered_json::array();
  for (const QString& s : l) a.push_back(u8(s));
  return a;
}
template <class T>
ordered_json recList(const std::vector<T>& l) {
  ordered_json a = ordered_json::array();
  for (const T& r : l) a.push_back(r.toJson());
  return a;
}
void putOpt(ordered_json& j, const char* key, const std::optional<QString>& v) {
  // An absent value writes no key, while an empty text that is present is still written.
  if (v) j[key] = u8(*v);
}
// The text form of any JSON value (a string as itself).
QString textForm(const json& v) {
  // dump() would keep the quotes around a string. The number 42 becomes the text "42".
  if (v.is_string()) return qs(v.get<std::string>());
  return qs(v.dump());
}

}  // namespace

QString roleName(ChatRole r) {
  switch (r) {
    case ChatRole::user: return QStringLiteral("user");
    case ChatRole::system: return QStringLiteral("system");
    case ChatRole::assistant: break;
  }
  return QStringLiteral("assistant");
}

ChatRole roleFromName(const QString& name) {
  if (name == QLatin1String("user")) return ChatRole::user;
  if (name == QLatin1String("system")) return ChatRole::system;
  // An unknown role name is read as assistant, and is written back under that name.
  return ChatRole::assistant;
}

QString newId() {
  const qint64 ms = QDateTime::currentMSecsSinceEpoch();
  // Values 0 to 65535 fit four hex digits: 175 is written "00af". Ids made in the same millisecond
  // differ only by this random part.
  const quint32 r = QRandomGenerator::global()->bounded(65536u);
  return QString::number(ms) + QLatin1Char('_') + QStringLiteral("%1").arg(r, 4, 16, QLatin1Char('0'));
}

bool isNewIdForm(const QString& id) {
  // Anchored to the whole text: "$" alone would let a final line feed through.
  static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,19}_[0-9a-f]{4}")));
  return re.match(id).hasMatch();
}

bool isStoredIdForm(const QString& id) {
  // Accepts one digit from 1 to 9 and then lower-case letters and underscores, as in
  // "guide_3_first_steps".
  static const QRegularExpression guide(QRegularExpression::anchoredPattern(QStringLiteral("guide_[1-9]_[a-z_]{1,40}")));
  return isNewIdForm(id) || guide.match(id).hasMatch();
}

int64_t nowSecs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// ---- quotes, bots, actions ------------------------------------------------------------------

ordered_json ChatQuote::toJson() const {
  ordered_json j;
  j["s"] = u8(speaker);
  j["x"] = u8(text);
  // Written only when true, matching the false that fromJson() assumes for a missing key.
  if (fromAi) j["b"] = true;
  return j;
}
ChatQuote ChatQuote::fromJson(const json& j) {
  return ChatQuote{jr::textOr(j, "s"), jr::textOr(j, "x"), jr::boolOr(j, "b", false)};
}

ordered_json RoomBot::toJson() const {
  ordered_json j;
  j["vid"] = vid;
  if (!owner.isEmpty()) j["owner"] = u8(owner);
  if (!device.isEmpty()) j["device"] = u8(device);
  j["ai"] = u8(ai);
  return j;
}
RoomBot RoomBot::fromJson(const json& j) {
  return RoomBot{jr::numberOr(j, "vid", 0), jr::textOr(j, "owner"), jr::textOr(j, "device"),
                 jr::textOr(j, "ai", QStringLiteral("borrow"))};
}

ordered_json AiAction::toJson() const {
  ordered_json j;
  j["tool"] = u8(tool);
  j["detail"] = u8(detail);
  return j;
}
AiAction AiAction::fromJson(const json& j) { return AiAction{jr::textOr(j, "tool"), jr::textOr(j, "detail")}; }

// ---- read state -----------------------------------------------------------------------------

ordered_json ReadState::toJson() const {
  ordered_json j;
  j["n"] = count;
  j["ts"] = ts;
  if (!byEmail.empty()) {
    ordered_json by = ordered_json::object();
    for (const auto& [e, n] : byEmail) by[u8(e)] = n;
    j["by"] = by;
  }
  return j;
}
ReadState ReadState::fromJson(const json& j) {
  ReadState r;
  r.count = jr::intOr(j, "n", 0);
  r.ts = jr::intOr(j, "ts", 0);
  if (const json* by = jr::object(j, "by")) {
    // A null count is read as 0; any other value goes through jr::numberValue().
    for (const auto& [k, v] : by->items()) r.byEmail[qs(k)] = v.is_null() ? 0 : jr::numberValue(v, "by");
  }
  return r;
}
// Counts only move forward. From a count of 5, advance(5) returns false and leaves ts alone, while
// advance(7) stores 7 and the new time. With an email only that reader's entry moves, and the
// shared count stays as it was.
bool ReadState::advance(int64_t n, const std::optional<QString>& email, int64_t at) {
  if (email && !email->isEmpty()) {
    auto it = byEmail.find(*email);
    if (n <= (it == byEmail.end() ? 0 : it->second)) return false;
    byEmail[*email] = n;
  } else {
    if (n <= count) return false;
    count = n;
  }
  ts = at;
  return true;
}
int64_t ReadState::readFor(const std::optional<QString>& email) const {
  if (!email || email->isEmpty()) return count;
  auto it = byEmail.find(*email);
  // A reader without an entry has read nothing; the shared count is no fallback.
  return it == byEmail.end() ? 0 : it->second;
}

// ---- live marks -----------------------------------------------------------------------------

ordered_json AiLiveMark::toJson() const {
  ordered_json j;
  j["e"] = u8(email);
  j["l"] = u8(label);
  j["s"] = start;
  j["b"] = beat;
  if (vid != 0) j["v"] = vid;
  if (!device.isEmpty()) j["d"] = u8(device);
  if (!tag.isEmpty()) j["g"] = u8(tag);
  // Written as the number 1, and fromJson() accepts only a number equal to 1, so a JSON true reads
  // as unset.
  if (bg) j["x"] = 1;
  return j;
}
// A mark's values are read leniently: a missing or malformed value is empty or 0.
AiLiveMark AiLiveMark::fromJson(const json& j) {
  auto text = [&j](const char* k) {
    const json* v = j.is_object() ? jr::find(j, k) : nullptr;
    return v && v->is_string() ? qs(v->get<std::string>()) : QString();
  };
  auto number = [&j](const char* k) -> int64_t {
    const json* v = j.is_object() ? jr::find(j, k) : nullptr;
    if (!v || !v->is_number()) return 0;
    // A fraction is cut off, not rounded: 12.9 becomes 12.
    return v->is_number_float() ? static_cast<int64_t>(v->get<double>()) : v->get<int64_t>();
  };
  AiLiveMark m;
  // Normalised the same way as in markKey(), so a mark read from JSON and a key built from a
  // differently typed email agree.
  m.email = text("e").trimmed().toLower();
  m.label = text("l");
  m.start = number("s");
  m.beat = number("b");
  m.vid = number("v");
  m.device = text("d");
  m.tag = text("g");
  m.bg = number("x") == 1;
  return m;
}
QString AiLiveMark::markKey(const QString& email, int64_t vid, const QString& tag) {
  return email.trimmed().toLower() + QLatin1Char('|') + QString::number(vid) + QLatin1Char('|') + tag;
}

// ---- messages -------------------------------------------------------------------------------

ordered_json ChatMessage::toJson() const {
  // Role, text and time are written for every message; the rest appears only when set.
  ordered_json j;
  j["role"] = u8(roleName(role));
  j["text"] = u8(text);
  j["ts"] = ts;
  if (!attachments.isEmpty()) j["attachments"] = strList(attachments);
  if (!actions.empty()) j["actions"] = recList(actions);
  putOpt(j, "cid", clientMsgId);
  if (!highlights.isEmpty()) j["hl"] = strList(highlights);
  putOpt(j, "sender", sender);
  putOpt(j, "bot", botLabel);
  putOpt(j, "badge", botBadge);
  if (!quotes.empty()) j["q"] = recList(quotes);
  putOpt(j, "kind", kind);
  if (!kindArgs.isEmpty()) j["kva"] = strList(kindArgs);
  putOpt(j, "qid", queryId);
  if (wantsAi) j["wai"] = true;
  if (originVid != 0) j["ovid"] = originVid;
  putOpt(j, "rto", replyTo);
  if (!targets.isEmpty()) j["tg"] = strList(targets);
  if (partial) j["prt"] = true;
  // Goes through text because the marks are held in the other JSON type. An empty object is left
  // out here and ignored by the reader as well.
  if (marks && marks->is_object() && !marks->empty()) j["mk"] = ordered_json::parse(marks->dump());
  putOpt(j, "ga", guideAction);
  putOpt(j, "gal", guideActionLabel);
  putOpt(j, "mdl", model);
  putOpt(j, "mdf", modelFrom);
  putOpt(j, "mdw", modelWhy);
  putOpt(j, "mdr", modelRedo);
  if (superseded) j["mds"] = true;
  if (modelSuggested) j["mdt"] = true;
  putOpt(j, "jdg", judgment);
  return j;
}

ChatMessage ChatMessage::fromJson(const json& j) {
  ChatMessage m(roleFromName(jr::textOr(j, "role", QStringLiteral("assistant"))), jr::textOr(j, "text"),
                jr::intOr(j, "ts", 0));
  m.attachments = jr::texts(j, "attachments");
  m.actions = records<AiAction>(j, "actions");
  m.clientMsgId = jr::optText(j, "cid");
  m.highlights = jr::texts(j, "hl");
  m.sender = jr::optText(j, "sender");
  m.botLabel = jr::optText(j, "bot");
  m.botBadge = jr::optText(j, "badge");
  m.quotes = records<ChatQuote>(j, "q");
  m.kind = jr::optText(j, "kind");
  m.kindArgs = jr::texts(j, "kva");
  m.queryId = jr::optText(j, "qid");
  m.wantsAi = jr::boolOr(j, "wai", false);
  m.originVid = jr::numberOr(j, "ovid", 0);
  m.replyTo = jr::optText(j, "rto");
  if (const json* a = jr::list(j, "tg")) {
    // Targets may arrive as numbers or texts; textForm() makes texts of both.
    for (const json& e : *a) m.targets << textForm(e);
  }
  m.partial = jr::boolOr(j, "prt", false);
  if (const json* mk = jr::object(j, "mk")) {
    if (!mk->empty()) m.marks = *mk;
  }
  m.guideAction = jr::optText(j, "ga");
  m.guideActionLabel = jr::optText(j, "gal");
  m.model = jr::optText(j, "mdl");
  m.modelFrom = jr::optText(j, "mdf");
  m.modelWhy = jr::optText(j, "mdw");
  m.modelRedo = jr::optText(j, "mdr");
  m.superseded = jr::boolOr(j, "mds", false);
  m.modelSuggested = jr::boolOr(j, "mdt", false);
  m.judgment = jr::optText(j, "jdg");
  return m;
}

// ---- threads --------------------------------------------------------------------------------

ChatThread::ChatThread(QString id_, QString title_, int64_t updatedAt_, std::vector<ChatMessage> messages_)
    : id(std::move(id_)), title(std::move(title_)), updatedAt(updatedAt_), messages(std::move(messages_)) {
  // A new thread starts fully read. This holds for threads built by fromJson() too, as the JSON
  // form carries no seen count.
  seenCount = visibleCount();
}

namespace {

// The thread's JSON form around the given message list.
ordered_json threadJson(const ChatThread& t, bool wire, ordered_json messages) {
  // Builds both forms. The file form carries the guest state and member accounts, which the wire
  // form omits; the wire form alone carries approvals. The message list is passed in so that
  // fileBytes() can put a placeholder there.
  ordered_json j;
  j["id"] = u8(t.id);
  j["title"] = u8(t.title);
  j["updatedAt"] = t.updatedAt;
  if (t.humanAt > 0) j["humanAt"] = t.humanAt;
  j["seq"] = t.seq;
  // Only plain values may be added before this key, because fileBytes() looks for the first
  // "messages" key in the dumped text.
  j["messages"] = std::move(messages);
  if (t.isRoom) {
    j["room"] = true;
    if (t.hostVid != 0) j["hostVid"] = t.hostVid;
    if (!t.hostName.isEmpty()) j["hostName"] = u8(t.hostName);
    if (!t.shareName.isEmpty()) j["shareName"] = u8(t.shareName);
    if (!t.owner.isEmpty()) j["owner"] = u8(t.owner);
    // Written only when false, since a missing key is read as true.
    if (!t.onboarded) j["onboarded"] = false;
  }
  putOpt(j, "parent", t.parentId);
  if (t.guide) j["guide"] = true;
  putOpt(j, "folder", t.folder);
  if (t.isRoom && !t.dirLang.isEmpty()) j["dirLang"] = u8(t.dirLang);
  if (t.folderPinned) j["folderPinned"] = true;
  if (t.folderPending) j["folderPending"] = true;
  if (t.folderRenamePending) j["folderRenamePending"] = true;
  if (!t.members.isEmpty()) j["members"] = strList(t.members);
  if (!wire) {
    if (t.guestRemoved) j["guestRemoved"] = true;
    if (t.guestRemovedAt > 0) j["guestRemovedAt"] = t.guestRemovedAt;
    if (t.guestHostOk > 0) j["guestHostOk"] = t.guestHostOk;
    if (!t.memberAccounts.empty()) {
      ordered_json ma = ordered_json::object();
      for (const auto& [e, a] : t.memberAccounts) ma[u8(e)] = a;
      j["memberAccounts"] = ma;
    }
  }
  // "auto" and "sonnet" are what fromJson() assumes when these keys are missing, so they are not
  // written.
  if (t.modelChoice != QLatin1String("auto")) j["mdm"] = u8(t.modelChoice);
  if (t.autoModel != QLatin1String("sonnet")) j["mda"] = u8(t.autoModel);
  if (!t.bots.empty()) j["bots"] = recList(t.bots);
  if (wire && !t.approvals.empty()) {
    ordered_json a = ordered_json::array();
    for (const json& r : t.approvals) a.push_back(ordered_json::parse(r.dump()));
    j["approvals"] = a;
  }
  return j;
}

}  // namespace

ordered_json ChatThread::toJson(bool wire) const { return threadJson(*this, wire, recList(messages.all())); }

std::optional<QByteArray> ChatThread::fileBytes() const {
  if (messages.loaded()) {
    // After a failed load the list in memory is empty. Returning nothing keeps that empty list
    // from being written as if it were the thread's content.
    if (messages.unreadable()) return std::nullopt;
    return QByteArray::fromStdString(toJson().dump());
  }
  // Still stored: the list's text is fetched from the file without parsing a single message.
  const std::optional<std::string> raw = messages.stored()->raw();
  if (!raw) return std::nullopt;
  // The list goes in as it stands in the file. No dumped text holds `,"` (its quotes are
  // escaped) and the fields before the list are plain values: the first match is the key.
  std::string out = threadJson(*this, false, nullptr).dump();
  static const std::string key = ",\"messages\":null";
  const size_t at = out.find(key);
  if (at == std::string::npos) return std::nullopt;
  // The key text is 16 characters long and its last four are the null, so the raw list replaces
  // the four characters from at + 12.
  out.replace(at + key.size() - 4, 4, *raw);
  return QByteArray::fromStdString(out);
}

qsizetype ChatThread::textChars() const {
  // The stored figure is taken as it is to avoid loading, while the sum below counts the
  // characters of the message texts. The two need not be equal for the same thread.
  if (const StoredMessages* s = messages.stored()) return s->bytes;
  qsizetype n = 0;
  for (const ChatMessage& m : messages.all()) n += m.text.size();
  return n;
}

ChatThread ChatThread::fromJson(const json& j) {
  const json* idv = jr::find(j, "id");
  // The id is the one field with no fallback; a thread without it is refused.
  if (!idv) throw RecordError("thread without \"id\"");
  if (!idv->is_string()) jr::typeError("id", "a text");
  std::vector<ChatMessage> msgs = records<ChatMessage>(j, "messages");
  ChatThread t(qs(idv->get<std::string>()), jr::textOr(j, "title", kUntitledThreadTitle), jr::intOr(j, "updatedAt", 0),
               std::move(msgs));
  t.seq = jr::intOr(j, "seq", 0);
  t.isRoom = jr::boolOr(j, "room", false);
  t.folder = jr::optText(j, "folder");
  t.folderPinned = jr::boolOr(j, "folderPinned", false);
  t.folderPending = jr::boolOr(j, "folderPending", false);
  t.folderRenamePending = jr::boolOr(j, "folderRenamePending", false);
  t.guide = jr::boolOr(j, "guide", false);
  t.members = jr::texts(j, "members");
  t.bots = records<RoomBot>(j, "bots");
  t.onboarded = jr::boolOr(j, "onboarded", true);
  t.parentId = jr::optText(j, "parent");
  t.humanAt = jr::numberOr(j, "humanAt", 0);
  t.hostVid = jr::numberOr(j, "hostVid", 0);
  t.hostName = jr::textOr(j, "hostName");
  t.shareName = jr::textOr(j, "shareName");
  t.owner = jr::textOr(j, "owner");
  // Any value but "en" is read as empty, and an empty one is not written back.
  t.dirLang = jr::textOr(j, "dirLang").trimmed() == QLatin1String("en") ? QStringLiteral("en") : QString();
  t.guestRemoved = jr::boolOr(j, "guestRemoved", false);
  t.guestRemovedAt = jr::numberOr(j, "guestRemovedAt", 0);
  t.guestHostOk = jr::numberOr(j, "guestHostOk", 0);
  if (const json* ma = jr::object(j, "memberAccounts")) {
    for (const auto& [k, v] : ma->items()) {
      // Keys are trimmed and lower-cased, so spellings that differ only in case share one entry
      // and the last one read wins.
      const QString key = qs(k).trimmed().toLower();
      if (key.isEmpty()) continue;
      t.memberAccounts[key] = v.is_null() ? 0 : jr::numberValue(v, "memberAccounts");
    }
  }
  const QString mdm = jr::textOr(j, "mdm", QStringLiteral("auto")).trimmed();
  // An unknown model id falls back to "auto" here, and to "sonnet" for autoModel, so neither field
  // keeps a name that isKnownModelId() rejects.
  t.modelChoice = (mdm == QLatin1String("auto") || isKnownModelId(mdm)) ? mdm : QStringLiteral("auto");
  const QString mda = jr::textOr(j, "mda", QStringLiteral("sonnet"));
  t.autoModel = isKnownModelId(mda) ? mda : QStringLiteral("sonnet");
  if (const json* a = jr::list(j, "approvals")) {
    for (const json& e : *a) {
      // A non-object entry is reported as a type error, not skipped.
      if (!e.is_object()) jr::typeError("approvals", "a list of objects");
      t.approvals.push_back(e);
    }
  }
  t.hostOnlyInvite = jr::boolOr(j, "hostOnlyInvite", false);
  return t;
}

int64_t ChatThread::visibleCount() const {
  if (const StoredMessages* s = messages.stored()) return s->visible;
  int64_t n = 0;
  // System messages do not count as visible; the comparison adds 1 for each other role.
  for (const ChatMessage& m : messages.all()) n += m.role != ChatRole::system;
  return n;
}
int64_t ChatThread::knownCount() const {
  const int64_t v = visibleCount();
  // msgs may report more messages than are held here, and the larger number wins: 3 visible with
  // msgs at 10 gives 10.
  return v < msgs ? msgs : v;
}
// The further of the two read positions counts, capped at what is known. With seenCount 4,
// readMark 6 and 10 known, 6 are read and 4 unread. With only 5 known, 5 are read and none unread.
int64_t ChatThread::readCount() const { return std::min(std::max(seenCount, readMark), knownCount()); }
int64_t ChatThread::unreadCount() const { return std::max<int64_t>(0, knownCount() - std::max(seenCount, readMark)); }
int64_t ChatThread::markRead() {
  // Assigned without comparing, so seenCount can also go down when fewer messages are known than
  // before. readMark is not touched.
  seenCount = knownCount();
  return seenCount;
}
QString ChatThread::bodyLastRole() const {
  if (const StoredMessages* s = messages.stored()) return s->lastRole;
  // Searches from the newest message back and passes over system ones; the result is empty when no
  // other role is found.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == ChatRole::assistant) return QStringLiteral("assistant");
    if (it->role == ChatRole::user) return QStringLiteral("user");
  }
  return {};
}
std::optional<QString> ChatThread::bodyPreview() const {
  if (const StoredMessages* s = messages.stored()) return s->preview;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == ChatRole::system) continue;
    // A message of blank text gives no line, so the search goes on to an older one.
    if (auto line = previewLineOf(it->text)) return line;
  }
  return std::nullopt;
}

std::optional<QString> previewLineOf(const QString& text) {
  const QString body = text.trimmed();
  for (const QString& line : body.split(QLatin1Char('\n'))) {
    if (line.trimmed().isEmpty()) continue;
    // Cut to 240 characters. Only the text as a whole was trimmed, so spaces at the end of an
    // inner line remain.
    return line.size() > 240 ? line.left(240) : line;
  }
  return std::nullopt;
}

// ---- messages stored in a thread file -------------------------------------------------------

std::optional<std::string> StoredMessages::raw() const {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // The whole file is read again on each call, and a file that cannot be opened or holds no list
  // gives nothing.
  const QByteArray file = f.readAll();
  const auto list = storedMessagesIn(std::string_view(file.constData(), static_cast<size_t>(file.size())));
  if (!list) return std::nullopt;
  // The list found is a view into the bytes read above, so it is copied before they go out of
  // scope.
  return std::string(*list);
}

void MessageList::setStored(std::shared_ptr<const StoredMessages> s) {
  vec_.clear();
  // clear() alone keeps the capacity; this asks for the memory back, which is the gain of leaving
  // messages in the file.
  vec_.shrink_to_fit();
  unreadable_ = false;
  stored_ = std::move(s);
}

void MessageList::load() const {
  if (!stored_) return;
  // Taken out of stored_ before reading, so the list counts as loaded whatever happens next and a
  // failed read is not tried again.
  const std::shared_ptr<const StoredMessages> s = std::move(stored_);
  stored_.reset();
  try {
    const std::optional<std::string> raw = s->raw();
    if (!raw) throw RecordError("the thread file no longer holds its messages");
    vec_ = readStoredMessages(*raw);
  } catch (const std::exception&) {
    vec_.clear();
    // The error goes no further than this flag. Callers see an empty list, and fileBytes() checks
    // the flag before writing.
    unreadable_ = true;
  }
}

bool ChatThread::lastVisibleIsAssistant() const {
  QString r;
  // Fewer messages here than msgs reports means the newest may be absent, so the separately kept
  // lastRole is used. Otherwise the messages decide, with lastRole as the fallback when they show
  // no user or assistant.
  if (visibleCount() < msgs) {
    r = lastRole;
  } else {
    r = bodyLastRole();
    if (r.isEmpty()) r = lastRole;
  }
  return r == QLatin1String("assistant");
}
bool ChatThread::hasBot(int64_t vid) const {
  for (const RoomBot& b : bots) {
    if (b.vid == vid) return true;
  }
  // A bot may be known by its full record or by its vid alone, so both lists are searched.
  return std::find(botVids.begin(), botVids.end(), vid) != botVids.end();
}
bool ChatThread::isProjectRoom() const {
  // A room qualifies with a guest host, or with two members either in the list or in the count
  // membersN.
  return isRoom && (guestHostVid.has_value() || members.size() >= 2 || membersN >= 2);
}

// ---- wire marker ----------------------------------------------------------------------------

const QString kWireMarker = QStringLiteral("\u2063wyd5\u2063");

QString encodeWire(const QString& text, const std::vector<ChatQuote>& quotes, bool wantsAi) {
  // The common case, no quotes and an answer wanted, travels as plain text without a marker.
  // decodeWire() therefore takes unmarked text as wanting the AI.
  if (quotes.empty() && wantsAi) return text;
  ordered_json o;
  o["t"] = u8(text);
  if (!wantsAi) o["ai"] = false;
  if (!quotes.empty()) o["q"] = recList(quotes);
  // The text "hi" with wantsAi false becomes the marker followed by {"t":"hi","ai":false}.
  return kWireMarker + qs(o.dump());
}

WireText decodeWire(const QString& text) {
  if (!text.startsWith(kWireMarker)) return WireText{text, {}, true};
  try {
    const json o = json::parse(u8(text.mid(kWireMarker.size())));
    WireText w;
    w.text = jr::textOr(o, "t");
    w.quotes = records<ChatQuote>(o, "q");
    w.wantsAi = jr::boolOr(o, "ai", true);
    return w;
  } catch (const std::exception&) {
    // A marker followed by something unreadable is no error: the whole text, marker included, is
    // passed on as an ordinary message.
    return WireText{text, {}, true};
  }
}

// ---- engine catalogue -----------------------------------------------------------------------

bool isKnownModelId(const QString& id) {
#ifdef TORVANE_CHAT_HAS_ENGINES
  return kAllModelTierKeys().contains(id);
#else
  static const QStringList kIds = {"haiku", "sonnet", "opus", "fable", "low", "medium", "high", "xhigh"};
  return kIds.contains(id);
#endif
}

QString engineIdFor(const QString& id) {
#ifdef TORVANE_CHAT_HAS_ENGINES
  return AiEngineSpec::byId(id).id;
#else
  static const QStringList kIds = {"claude", "codex", "gemini", "antigravity", "custom"};
  // An id outside the list becomes the first one, so the result is always a listed id.
  return kIds.contains(id) ? id : QStringLiteral("claude");
#endif
}

}  // namespace torvane::app::chat
