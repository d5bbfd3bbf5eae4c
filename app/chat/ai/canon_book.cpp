// The room canon in turns: finding and creating a room's main.md, recording a reply's marker
// lines in it, and the canon block of the room prompt with the parent rooms' indexes.
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include "app/chat/ai/canon_book.h"
#include "app/chat/ai/setup_texts.h"
#include "app/chat/ai/room_canon.h"
#include "app/chat/ai/turn_support.h"
#include "app/chat/rooms/chat_rooms.h"
#include "app/chat/store/chat_store.h"
#include "app/chat/rooms/room_folder.h"
#include "app/core/display_name.h"

namespace torvane::app::chat {

namespace {

// The old file stays until commit() replaces it, so a failed write does not leave half a document.
// Failure is thrown with the file's error text, and both callers catch and log it.
void writeWhole(const QString& path, const QString& text) {
  QSaveFile f(path);
  const QByteArray bytes = text.toUtf8();
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
    throw std::runtime_error(f.errorString().toStdString());
}

QString quoted(const QString& s) { return QLatin1Char('"') + s + QLatin1Char('"'); }

}  // namespace

CanonBook::CanonBook(ChatStore& store, std::function<int64_t()> now, std::function<void(const QString&)> log)
    : store_(store), now_(std::move(now)), log_(std::move(log)) {}

// The names are tried in the order canonFileNames() gives them and the first that is a regular
// file wins. A returned path implies that t.folder is set, which promptBlock() relies on.
std::optional<QString> CanonBook::find(const ChatThread& t) const {
  if (!t.isRoom || !t.folder || t.folder->trimmed().isEmpty()) return std::nullopt;
  for (const QString& name : canon::canonFileNames()) {
    const QString path = joinPath(*t.folder, name);
    if (QFileInfo(path).isFile()) return path;
  }
  return std::nullopt;
}

std::optional<QString> CanonBook::ensure(const QString& threadId) {
  const ChatThread* t = store_.find(threadId);
  if (!t) return std::nullopt;
  // An existing document is returned untouched, so calling this again neither overwrites it nor
  // posts the note a second time.
  if (auto found = find(*t)) return found;
  if (!t->folder || t->folder->trimmed().isEmpty() || !QFileInfo(*t->folder).isDir()) return std::nullopt;
  // The first candidate name is used for a new document, so the next find() tries it before the
  // others.
  const QString path = joinPath(*t->folder, canon::canonFileNames().first());
  try {
    writeWhole(path, canon::canonTemplate(dateStr(), t->title));
  } catch (const std::exception& e) {
    log_(QStringLiteral("§0d 방 문서 생성 실패: ") + QString::fromUtf8(e.what()));
    return std::nullopt;
  }
  store_.postNote(threadId, canonCreatedText(), now_());

  return path;
}

// Returns what the reply's markers amounted to, as JSON. All edits are made to one copy of the
// document in memory, and the file is written once at the end. The basis is reported even when the
// room has no document to record in.
json CanonBook::applyMarkers(const QString& threadId, const canon::CanonMarkers& markers,
                             const std::optional<QString>& sender) {
  json marks = json::object();
  if (const auto basis = markers.basis() ? canon::parseBasis(*markers.basis()) : std::nullopt) {
    // Trimming removes the trailing space when the second part of the basis is empty.
    marks["basis"] = (basis->first + QLatin1Char(' ') + basis->second).trimmed().toStdString();
  } else {
    marks["noBasis"] = true;
    log_(QStringLiteral("§0d 근거 없음: 방 ") + threadId + QStringLiteral(" 턴에 ") + QString::fromUtf8(canon::kBasis) +
         QStringLiteral(" 없음"));
  }
  const QStringList decisions = markers[QString::fromUtf8(canon::kDecision)];
  const QStringList todos = markers[QString::fromUtf8(canon::kTodo)];
  const QStringList opens = markers[QString::fromUtf8(canon::kOpen)];
  // A reply with a basis line alone ends here, without reading or changing the document.
  if (decisions.isEmpty() && todos.isEmpty() && opens.isEmpty()) return marks;
  const ChatThread* t = store_.find(threadId);
  const std::optional<QString> path = t ? find(*t) : std::nullopt;
  if (!path) return marks;
  std::optional<QString> read = readUtf8File(*path);
  if (!read) return marks;
  QString doc = *read;
  const QString date = dateStr();
  const QString who = sender && !sender->trimmed().isEmpty() ? display_name::shortDisplayName(*sender)
                                                             : QStringLiteral("사용자");
  // The stamp is the sender's short name, or 사용자 when the sender is missing or blank, followed by
  // the current time, as in "사용자 1700000000". It marks decision lines and the history entry.
  const QString stamp = who + QLatin1Char(' ') + QString::number(now_());
  const QString dot = QStringLiteral(" · ");
  QStringList summary;
  json recorded = json::array();
  json conflicts = json::array();
  for (const QString& value : decisions) {
    const auto [overturned, text] = canon::parseDecision(value);
    // A decision without text is dropped: it takes no id and leaves no trace in the marks or the
    // summary.
    if (text.isEmpty()) continue;
    // Naming the decision it overturns exempts a new one from the conflict check. Otherwise the
    // check runs against doc, which already holds the earlier decisions of this same reply.
    if (!overturned) {
      if (const auto clash = canon::conflictingDecision(doc, text)) {
        const QString id = QString::number(*clash);
        // A clash is filed as an open question and not as a decision. With existing decision 3,
        // conflicts receives "#3", the new line says how to decide again with supersedes:#3, and
        // no new id is used.
        doc = canon::appendToSection(doc, QString::fromUtf8(canon::kOpenSection),
                                     QStringLiteral("- (결정 충돌) ") + text + QStringLiteral(" — 기존 결정 #") + id +
                                         QStringLiteral("와 같은 주제인데 supersedes 없음. 뒤집으려면 supersedes:#") +
                                         id + QStringLiteral(" 로 다시 결정 (") + date + QLatin1Char(')'));
        conflicts.push_back((QLatin1Char('#') + id).toStdString());
        summary << QStringLiteral("결정 충돌 → 미해결(#") + id + QLatin1Char(')');
        continue;
      }
    }
    // Asked afresh for each decision from the updated text, so that the number takes account of
    // lines added a moment ago.
    const QString id = QString::number(canon::nextDecisionId(doc));
    QString line = QStringLiteral("- #") + id + dot + date + dot + text + dot + QStringLiteral("근거: ") + stamp;
    if (overturned) line += dot + QStringLiteral("supersedes:") + *overturned;
    doc = canon::appendToSection(doc, QString::fromUtf8(canon::kDecisionsSection), line);
    recorded.push_back((QLatin1Char('#') + id).toStdString());
    summary << QStringLiteral("결정 #") + id + QStringLiteral(" 기록") +
                   (overturned ? QStringLiteral("(") + *overturned + QStringLiteral(" 뒤집음)") : QString());
  }
  for (const QString& todo : todos) {
    doc = canon::appendToSection(doc, QString::fromUtf8(canon::kTodoSection),
                                 QStringLiteral("- [ ] ") + todo + QStringLiteral(" (") + date + QLatin1Char(')'));
  }
  for (const QString& open : opens) {
    doc = canon::appendToSection(doc, QString::fromUtf8(canon::kOpenSection),
                                 QStringLiteral("- ") + open + QStringLiteral(" (") + date + QLatin1Char(')'));
  }
  // These counts cover the marker lines of the reply. A conflict that was moved to the open
  // section is not added to opens; it has its own summary entry.
  if (!todos.isEmpty()) summary << QStringLiteral("할 일 +") + QString::number(todos.size());
  if (!opens.isEmpty()) summary << QStringLiteral("미해결 +") + QString::number(opens.size());
  // An empty summary means that nothing was added, for example when the sole marker was a decision
  // without text, so the file is not rewritten.
  if (!summary.isEmpty()) {
    doc = canon::appendHistory(doc, date,
                               summary.join(QStringLiteral(", ")) + QStringLiteral(" — 대화 ") + threadId +
                                   QStringLiteral(" (") + stamp + QLatin1Char(')'));
    try {
      writeWhole(*path, doc);
    } catch (const std::exception& e) {
      log_(QStringLiteral("§0d 방 문서 쓰기 실패: ") + QString::fromUtf8(e.what()));
    }
  }
  if (!recorded.empty()) marks["decisions"] = recorded;
  if (!conflicts.empty()) marks["conflicts"] = conflicts;
  if (!todos.isEmpty()) marks["todos"] = todos.size();
  if (!opens.isEmpty()) marks["opens"] = opens.size();
  return marks;
}

// Gives the model the document's path, its rules of use and an index rather than its full text;
// the model is told to read the line ranges it needs. No block is produced without a readable
// document.
std::optional<QString> CanonBook::promptBlock(const ChatThread& t) const {
  const std::optional<QString> path = find(t);
  if (!path) return std::nullopt;
  const std::optional<QString> doc = readUtf8File(*path);
  if (!doc) return std::nullopt;
  const QString& folder = *t.folder;
  const QString docs = RoomDirNames::of(t.dirLang).docs;
  // A guest host id of 0 counts as none. A guest room's documents go directly under its folder,
  // others under the folder's share directory.
  const bool guest = t.guestHostVid && *t.guestHostVid != 0;
  const QString deliverables = joinPath(guest ? folder : roomShareDirPath(folder), docs) + QStringLiteral("/<종류>");
  // The marker names come from the same canon constants that applyMarkers() looks up, so the lines
  // the model is asked to write are the lines that get recorded.
  const QString protocol =
      QStringLiteral(
          "답하기 전에 아래 색인에서 이 요청에 해당하는 절을 골라, 코드·메모리·추측보다 먼저 그 줄 범위만 읽어라(전체를 "
          "읽지 말 것). 모든 답의 끝에 근거 줄 `") +
      QString::fromUtf8(canon::kBasis) +
      QStringLiteral(
          " a|b|c §<절>`을 붙여라 — a=기획서에 있고 결정됨(그대로 수행, 되묻지 말 것), b=있지만 애매하거나 지시와 "
          "어긋남(어긋나는 지점을 짚고 사용자 결정 후 진행), c=없음(코딩하지 말고 목적·완료 기준·하지 않는 것을 묻고 "
          "설계안을 적은 뒤 승인을 받아라). 사용자가 말로 내린 결정만 `") +
      QString::fromUtf8(canon::kDecision) +
      QStringLiteral(
          " <문장> [supersedes:#id]`로 적어라(같은 주제의 기존 결정을 뒤집으려면 supersedes가 필요하다 — 없으면 "
          "미해결로 간다). 할 일은 `") +
      QString::fromUtf8(canon::kTodo) + QStringLiteral(" <담당> <기한?> <문장>`, 미해결 질문은 `") +
      QString::fromUtf8(canon::kOpen) +
      QStringLiteral(
          " <질문>`, 각각 답 끝에 한 줄씩. AI가 지어내는 결정은 금지. 마커 줄은 답에서 빠지고 이 문서에 기록되며 말풍선 "
          "배지로 보인다. 산출물은 `") +
      deliverables +
      QStringLiteral("` 아래에 저장하라 — 방을 만들 때 공유된 폴더라 저장하자마자 링크가 열린다(§0d 7d).");
  QStringList out;
  out << QStringLiteral("[방 문서 — §0d] 이 방의 기획서: ") + *path + QStringLiteral(" (") +
             QString::number(canon::canonLineCount(*doc)) + QStringLiteral("줄). ") + protocol;
  out << QStringLiteral("--- 색인 ---");
  out << canon::canonIndex(*doc, QFileInfo(*path).fileName());
  const QString recent = canon::recentDecisions(*doc);
  // The heading is added together with its content, so a room without recent decisions shows no
  // empty section.
  if (!recent.isEmpty()) out << QStringLiteral("--- 최근 결정(살아 있는 것) ---") << recent;
  if (const auto parents = parentBlock(t)) out << *parents;
  return out.join(QLatin1Char('\n'));
}

// Describes the rooms above this one. It first walks up the parent links, then keeps the rooms
// that have a document, and returns none if no such room is left.
std::optional<QString> CanonBook::parentBlock(const ChatThread& t) const {
  std::vector<const ChatThread*> chain;  // nearest first
  std::optional<QString> next = t.parentId;
  // The limit of four rooms bounds the size of the prompt and also ends the walk if parent links
  // form a loop.
  while (next && chain.size() < 4) {
    const ChatThread* p = store_.find(*next);
    // A parent that is not in the store ends the chain; the rooms found so far are still used.
    if (!p) break;
    chain.push_back(p);
    next = p->parentId;
  }
  std::vector<std::pair<const ChatThread*, QString>> withCanon;
  for (const ChatThread* p : chain) {
    if (auto path = find(*p)) withCanon.emplace_back(p, *path);
  }
  if (withCanon.empty()) return std::nullopt;
  QStringList titles;
  // The chain is stored nearest first, so it is reversed for reading: a parent B under A is shown
  // as "A" > "B". Rooms without a document appear in this path too.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) titles << quoted((*it)->title);
  QStringList out;
  out << QStringLiteral("--- 상위 방 상속 (§4a-2 7) ---");
  out << QStringLiteral("이 방은 ") + titles.join(QStringLiteral(" > ")) +
             QStringLiteral(
                 " 아래의 방이다. 아래 상위 방 문서의 색인은 읽기 전용으로 물려받는다(상위 방의 대화는 물려받지 "
                 "않는다). 이 방 문서에 근거가 없으면 가장 가까운 상위 방부터 색인을 훑고 필요한 줄 범위만 읽어라. 상위 "
                 "방의 절을 근거로 삼으면 근거 줄에 `§메인.<절>` 또는 `§부모.<절>`로 적어라. 이번 턴의 결정·할 일·미해결은 "
                 "이 방 문서에만 적는다(상위 방 문서는 고치지 말 것). 결정이 서로 어긋나면 더 가까운 방의 것이 이기고, "
                 "답에 그 지점을 한 줄로 밝혀라.");
  // Nearest room first, matching the order in which the text above tells the model to search.
  for (const auto& [p, path] : withCanon) {
    const std::optional<QString> doc = readUtf8File(path);
    if (!doc) continue;
    // The label 메인방 goes to the farthest room in the chain. With a single parent that room is both
    // nearest and farthest, so it is called 메인방 and not 부모방.
    const QString label = p == chain.back() ? QStringLiteral("메인방") : QStringLiteral("부모방");
    out << label + QLatin1Char(' ') + quoted(p->title) + QStringLiteral(" 문서: ") + path;
    if (p->folder && !p->folder->isEmpty()) {
      const QString rules = joinPath(joinPath(*p->folder, QStringLiteral(".qo")), QStringLiteral("ai_rules.md"));
      // The rules file is mentioned by its path when it exists; its content is not copied into
      // this block.
      if (QFileInfo::exists(rules)) {
        out << label + QStringLiteral(" 폴더 규칙(") + rules +
                   QStringLiteral(")도 이 방 규칙 앞에 깔려 있다 — 같은 항목은 이 방 것이 우선(§13-12 결정 (가)).");
      }
    }
    // The label is put before the file name, so that indexes of equally named documents from
    // different rooms can be told apart.
    out << canon::canonIndex(*doc, label + QLatin1Char(' ') + QFileInfo(path).fileName());
    // The pointer to the decision list is given for the direct parent alone, and just when that
    // room has a document and canonSectionHint() finds a section. Farther rooms contribute their
    // index without it.
    if (p == chain.front()) {
      if (const auto hint = canon::canonSectionHint(*doc)) {
        out << label + QStringLiteral(" 결정 목록은 위 색인의 ") + *hint +
                   QStringLiteral(
                       " 다 — 이 방 문서로 판단이 서면 읽지 말고, 이 방 문서에 근거가 없거나 사용자 의도가 분명하지 않을 "
                       "때만 그 줄 범위를 읽어라.");
      }
    }
  }
  return out.join(QLatin1Char('\n'));
}

}  // namespace torvane::app::chat
