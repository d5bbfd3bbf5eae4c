/*
 * Treats a room's plan as one Markdown string: it finds headings and sections, reads and adds
 * decision lines, splits marker lines out of a reply and builds a size-limited index. Readers
 * split the text into views on the caller's string, so those views must not outlive it. headingOf
 * alone decides what a heading is, and thus where sections and index ranges begin and end.
 * Decisions pass from the section's lines to the live ones, which feed the conflict check and the
 * recent list. Edits return a new string; the only shared state is constant tables built on first
 * use.
 */
#include "app/chat/ai/room_canon.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>

namespace torvane::app::chat::canon {

namespace {

// Blank as the canon's Markdown reads it: ASCII white space only (tab, line feed, vertical tab,
// form feed, carriage return, space), never the wider Unicode spaces.
bool blank(QChar c) {
  const char16_t u = c.unicode();
  return u == u' ' || (u >= u'\t' && u <= u'\r');
}

bool digit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

qsizetype skipBlank(QStringView s, qsizetype i) {
  while (i < s.size() && blank(s[i])) ++i;
  return i;
}

// The document's lines as split at line feeds (a final empty one after a last line feed).
QList<QStringView> linesOf(const QString& doc) { return QStringView(doc).split(u'\n'); }

struct Heading {
  int level = 0;
  QStringView title;  // without the blanks around it
};

// A heading line: one to four "#", at least one blank, then a title that is not blank.
std::optional<Heading> headingOf(QStringView line) {
  qsizetype n = 0;
  while (n < line.size() && line[n] == u'#') ++n;
  // The size test comes before line[n] is read, so a line of bare "##" is refused without reading
  // past its end. "#####  x" fails on the level, "#x" on the missing blank.
  if (n < 1 || n > 4 || n == line.size() || !blank(line[n])) return std::nullopt;
  const qsizetype from = skipBlank(line, n);
  qsizetype to = line.size();
  while (to > from && blank(line[to - 1])) --to;
  // Reached by a line such as "##" followed only by blanks: both ends meet at the line's end and
  // no title is left.
  if (to == from) return std::nullopt;
  return Heading{static_cast<int>(n), line.mid(from, to - from)};
}

// A decision line "- #<id> · <text>" (blanks allowed around each part).
std::optional<Decision> decisionOf(QStringView line) {
  qsizetype i = skipBlank(line, 0);
  if (i == line.size() || line[i] != u'-') return std::nullopt;
  i = skipBlank(line, i + 1);
  if (i == line.size() || line[i] != u'#') return std::nullopt;
  const qsizetype from = ++i;
  while (i < line.size() && digit(line[i])) ++i;
  // At least one digit is required, so "- # · text" is not a decision.
  if (i == from) return std::nullopt;
  const QStringView id = line.mid(from, i - from);
  i = skipBlank(line, i);
  if (i == line.size() || line[i] != u'\u00B7') return std::nullopt;
  // Only the first middle dot is consumed: "- #12 · day · text" gives id 12 and rest "day · text".
  // The dots left in the rest are what conflictingDecision splits on.
  return Decision{id.toLongLong(), line.mid(i + 1).trimmed().toString()};
}

// The number of lines, a last one without a line feed included.
int lineCountOf(const QList<QStringView>& lines) {
  // "a\nb\n" splits into three parts with an empty last one and counts as 2; an empty document
  // splits into one empty part and counts as 0. The list is thus not empty when last() is called.
  return static_cast<int>(lines.size()) - (lines.last().isEmpty() ? 1 : 0);
}

// A heading with its line range (from 1, end inclusive) and its title inside the document.
struct Head {
  int start = 0;
  int end = 0;
  int level = 0;
  QStringView title;
};

std::vector<Head> headsIn(const QList<QStringView>& lines) {
  std::vector<Head> out;
  for (int i = 0; i < lines.size(); ++i) {
    const auto h = headingOf(lines[i]);
    if (!h) continue;
    if (!out.empty()) out.back().end = i;
    out.push_back({i + 1, 0, h->level, h->title});
  }
  if (!out.empty()) out.back().end = lineCountOf(lines);
  return out;
}

// A template because it serves both the views of linesOf and the QStringList that appendToSection
// edits. The title must match exactly, and the first match wins.
template <class Lines>
std::optional<std::pair<int, int>> findSection(const Lines& lines, QStringView name) {
  const int count = static_cast<int>(lines.size());
  for (int i = 0; i < count; ++i) {
    const auto h = headingOf(lines[i]);
    if (!h || h->title != name) continue;
    // The body stops at the next heading of any level, so a "###" inside a "##" section cuts it
    // short. Two headings in a row give an empty range, with start equal to end.
    int end = i + 1;
    while (end < count && !headingOf(lines[end])) ++end;
    return std::make_pair(i + 1, end);
  }
  return std::nullopt;
}

std::vector<Decision> decisionsIn(const QList<QStringView>& lines) {
  std::vector<Decision> out;
  const auto r = findSection(lines, QString::fromUtf8(kDecisionsSection));
  if (!r) return out;
  for (int i = r->first; i < r->second; ++i) {
    // Lines of another form, such as the template's "<!--" hint or blank lines, are skipped rather
    // than ending the list.
    if (auto d = decisionOf(lines[i])) out.push_back(std::move(*d));
  }
  return out;
}

const QStringList& markerOrder() {
  static const QStringList m = {QString::fromUtf8(kBasis), QString::fromUtf8(kDecision), QString::fromUtf8(kTodo),
                                QString::fromUtf8(kOpen)};
  return m;
}

QString trimEnd(const QString& s) {
  qsizetype n = s.size();
  while (n > 0 && s[n - 1].isSpace()) --n;
  return s.left(n);
}

// The words two sentences are compared by, in lower case and each held once: "Use API, api v2"
// gives use, api and v2. Single characters and the stop words are left out, since they would make
// unrelated sentences look alike.
QSet<QString> keywords(const QString& text) {
  static const QRegularExpression word(QStringLiteral("[가-힣A-Za-z0-9]{2,}"));
  static const QSet<QString> stop = {QStringLiteral("supersedes"), QStringLiteral("그리고"), QStringLiteral("하지만"),
                                     QStringLiteral("것을"),       QStringLiteral("것이"),   QStringLiteral("으로"),
                                     QStringLiteral("에서"),       QStringLiteral("하는"),   QStringLiteral("하다"),
                                     QStringLiteral("한다"),       QStringLiteral("된다"),   QStringLiteral("이다")};
  QSet<QString> out;
  auto it = word.globalMatch(text);
  while (it.hasNext()) {
    const QString w = it.next().captured(0).toLower();
    if (!stop.contains(w)) out.insert(w);
  }
  return out;
}

// The id after the first "supersedes:#" that is followed by digits.
std::optional<qint64> overturnedIn(QStringView rest) {
  static const QString ref = QStringLiteral("supersedes:#");
  // A reference without digits does not end the search: in "supersedes:#id supersedes:#3" the
  // first hit is passed over and 3 is returned. Further references after that are not read.
  for (qsizetype at = rest.indexOf(ref); at >= 0; at = rest.indexOf(ref, at + 1)) {
    qsizetype end = at + ref.size();
    while (end < rest.size() && digit(rest[end])) ++end;
    if (end > at + ref.size()) return rest.mid(at + ref.size(), end - at - ref.size()).toLongLong();
  }
  return std::nullopt;
}

// The title as the index shows it, appended to `out`: "**" dropped, each run of blanks one
// space, trimmed, cut to `max` characters with "…".
void appendShortTitle(QString& out, QStringView text, int max) {
  // Declared at this level because `text` may be pointed at it below and is read until the end of
  // the function.
  QString folded;
  // Text that needs no folding is used as it stands, which spares a copy.
  const bool plain = !text.contains(u'*') && !text.contains(u"  ") &&
                     std::none_of(text.begin(), text.end(), [](QChar c) { return blank(c) && c != u' '; });
  if (!plain) {
    folded.reserve(text.size());
    bool run = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
      const QChar c = text[i];
      // Only pairs of stars go; a single "*" is kept. `run` is left as it was across a pair, so "a
      // ** b" becomes "a b" with one space.
      if (c == u'*' && i + 1 < text.size() && text[i + 1] == u'*') {
        ++i;
      } else if (blank(c)) {
        if (!run) folded += QLatin1Char(' ');
        run = true;
      } else {
        folded += c;
        run = false;
      }
    }
    text = folded;
  }
  text = text.trimmed();
  if (text.size() <= max) {
    out += text;
  } else {
    // The ellipsis counts towards `max`: with 70, a title of 71 characters keeps 69 and ends in
    // "…".
    out += text.left(max - 1);
    out += u'…';
  }
}

// The state words of a title (the first of the table that it holds), "⚠정정" when it tells of
// a correction, and its last date.
QString tagOf(QStringView title) {
  // The order is the priority, not the place in the title. Longer phrases must stand before the
  // shorter ones they contain: with "승인" ahead of "승인 대기", a waiting title would be tagged as
  // approved.
  static const std::vector<std::pair<QString, QString>> rows = {
      {QStringLiteral("폐기"), QStringLiteral("폐기")},
      {QStringLiteral("구현 완료"), QStringLiteral("구현완료")},
      {QStringLiteral("구현됨"), QStringLiteral("구현완료")},
      {QStringLiteral("승인·구현"), QStringLiteral("구현완료")},
      {QStringLiteral("구현"), QStringLiteral("구현")},
      {QStringLiteral("승인 대기"), QStringLiteral("승인대기")},
      {QStringLiteral("확정 대기"), QStringLiteral("승인대기")},
      {QStringLiteral("승인됨"), QStringLiteral("승인")},
      {QStringLiteral("승인"), QStringLiteral("승인")},
      {QStringLiteral("확정"), QStringLiteral("확정")},
      {QStringLiteral("초안"), QStringLiteral("초안")},
      {QStringLiteral("설계안"), QStringLiteral("설계안")},
      {QStringLiteral("후속"), QStringLiteral("후속")},
      {QStringLiteral("미해결"), QStringLiteral("미해결")},
      {QStringLiteral("실측 대기"), QStringLiteral("실측대기")},
      {QStringLiteral("버그"), QStringLiteral("버그")},
  };
  // "폐기" is in both tables, so a title holding it gets the state word and the correction mark.
  static const QStringList corrections = {QStringLiteral("정정"), QStringLiteral("폐기"), QStringLiteral("오판"),
                                          QStringLiteral("이관"), QStringLiteral("오해"), QStringLiteral("교정"),
                                          QStringLiteral("되돌"), QStringLiteral("대체")};
  // A sieve of the words' first characters, bit (character mod 64).
  static const quint64 firsts = [] {
    quint64 bits = 0;
    for (const auto& r : rows) bits |= quint64(1) << (r.first[0].unicode() % 64);
    for (const QString& w : corrections) bits |= quint64(1) << (w[0].unicode() % 64);
    return bits;
  }();
  // One pass over the title: the first row whose word it holds, and whether it holds a correction.
  size_t row = rows.size();
  bool correction = false;
  for (qsizetype i = 0; i < title.size(); ++i) {
    if (!(firsts & (quint64(1) << (title[i].unicode() % 64)))) continue;
    const QStringView at = title.mid(i);
    // Only rows above the best one so far are tried. In "초안 승인" the first word sets row 10 and the
    // second lowers it to 8, so the tag is "승인"; a later word of lower priority cannot replace it.
    for (size_t r = 0; r < row; ++r) {
      if (rows[r].first[0] == at[0] && at.startsWith(rows[r].first)) row = r;
    }
    for (const QString& w : corrections) {
      if (w[0] == at[0] && at.startsWith(w)) correction = true;
    }
  }
  QString out;
  auto add = [&](QStringView part) {
    if (!out.isEmpty()) out += QLatin1Char(' ');
    out += part;
  };
  if (row < rows.size()) add(rows[row].second);
  if (correction) add(u"⚠정정");
  // The last date "20dd-dd-dd" (dates do not overlap).
  QStringView last;
  // The bound keeps ten characters in `d`, so its fixed positions can be read. Only the shape is
  // checked, not whether month and day exist.
  for (qsizetype i = 0; i + 10 <= title.size(); ++i) {
    const QStringView d = title.mid(i, 10);
    if (d.startsWith(u"20") && digit(d[2]) && digit(d[3]) && d[4] == u'-' && digit(d[5]) && digit(d[6]) &&
        d[7] == u'-' && digit(d[8]) && digit(d[9])) {
      last = d;
      // Together with the loop's own step this moves past the ten characters just matched.
      i += 9;
    }
  }
  if (!last.isEmpty()) add(last);
  return out;
}

// A heading's lines in the index: its entry without the indent, and its line in the list of
// corrections (empty when it is none).
struct IndexEntry {
  QString line;
  QString correction;
};

// Builds both texts from one tag, for example "- L5-12 Title  [구현완료]". The correction line names
// only the starting line and allows a longer title, 90 characters instead of 70.
IndexEntry indexEntry(const Head& h) {
  const QString tag = tagOf(h.title);
  IndexEntry e;
  e.line = QStringLiteral("- L") + QString::number(h.start) + QLatin1Char('-') + QString::number(h.end) +
           QLatin1Char(' ');
  appendShortTitle(e.line, h.title, 70);
  if (!tag.isEmpty()) e.line += QStringLiteral("  [") + tag + QLatin1Char(']');
  if (tag.contains(u"⚠정정")) {
    e.correction = QStringLiteral("- L") + QString::number(h.start) + QStringLiteral(": ");
    appendShortTitle(e.correction, h.title, 90);
  }
  return e;
}

}  // namespace

const QStringList& canonFileNames() {
  static const QStringList names = {QStringLiteral("main.md"),
                                    QStringLiteral("방문서.md"),
                                    QStringLiteral("기획서.md"),
                                    QStringLiteral("상세_개발_계획.md"),
                                    QStringLiteral("통합_개발_기획서.md"),
                                    QStringLiteral("pelsune_협업방_스펙.md")};
  return names;
}

// Looks up without inserting, so asking for a marker that did not occur gives an empty list and
// leaves `values` as it was.
QStringList CanonMarkers::operator[](const QString& marker) const {
  auto it = values.find(marker);
  return it == values.end() ? QStringList() : it->second;
}

std::optional<QString> CanonMarkers::basis() const {
  const QStringList b = (*this)[QString::fromUtf8(kBasis)];
  if (b.isEmpty()) return std::nullopt;
  return b.first();
}

// Tells only whether marker values were found; a reply with plain text alone still counts as
// empty.
bool CanonMarkers::isEmpty() const {
  return std::all_of(values.begin(), values.end(), [](const auto& kv) { return kv.second.isEmpty(); });
}

CanonMarkers splitCanonMarkers(const QString& reply) {
  CanonMarkers out;
  const QStringList& markers = markerOrder();
  // A reply without marker text comes back unchanged, trailing white space included. One that
  // holds a marker, even in mid-line, takes the path below and has its end trimmed.
  if (std::none_of(markers.begin(), markers.end(), [&](const QString& m) { return reply.contains(m); })) {
    out.text = reply;
    return out;
  }
  QStringList kept;
  for (const QString& line : reply.split(QLatin1Char('\n'))) {
    qsizetype i = 0;
    while (i < line.size() && line[i].isSpace()) ++i;
    const QStringView rest = QStringView(line).mid(i);
    bool dropped = false;
    for (const QString& m : markers) {
      if (!rest.startsWith(m)) continue;
      const QString value = rest.mid(m.size()).trimmed().toString();
      // A marker with nothing after it records no value, yet its line is still removed from the
      // text.
      if (!value.isEmpty()) out.values[m] << value;
      dropped = true;
      break;
    }
    if (!dropped) kept << line;
  }
  out.text = trimEnd(kept.join(QLatin1Char('\n')));
  return out;
}

// The first character alone decides the grade, and the separators after it are stripped: "B —
// measured" gives ("b", "measured"), and "b" gives an empty note. Another first character gives
// none.
std::optional<std::pair<QString, QString>> parseBasis(const QString& value) {
  const QString v = value.trimmed();
  if (v.isEmpty()) return std::nullopt;
  const QString grade = v.left(1).toLower();
  if (grade != QLatin1String("a") && grade != QLatin1String("b") && grade != QLatin1String("c")) return std::nullopt;
  static const QRegularExpression lead(QStringLiteral(R"(^[\s:·\-—]+)"));
  QString note = v.mid(1);
  note.remove(lead);
  return std::make_pair(grade, note.trimmed());
}

// Takes the first reference out of the text, with or without brackets: "Use X [supersedes: 12]"
// gives ("#12", "Use X"). Without a reference the text is only trimmed, and its inner white space
// stays.
std::pair<std::optional<QString>, QString> parseDecision(const QString& value) {
  static const QRegularExpression ref(QStringLiteral(R"(\[?\s*supersedes\s*:\s*#?(\d+)\s*\]?)"),
                                      QRegularExpression::CaseInsensitiveOption);
  const auto m = ref.match(value);
  if (!m.hasMatch()) return {std::nullopt, value.trimmed()};
  QString text = value;
  // The match's positions fit `text` because it is still an unchanged copy of `value`. A space is
  // put in so that the words on either side do not run together; the step below folds the doubles.
  text.replace(m.capturedStart(0), m.capturedLength(0), QStringLiteral(" "));
  static const QRegularExpression spaces(QStringLiteral(R"(\s+)"));
  text.replace(spaces, QStringLiteral(" "));
  return {QLatin1Char('#') + m.captured(1), text.trimmed()};
}

std::optional<std::pair<int, int>> sectionRange(const QStringList& lines, const QString& name) {
  return findSection(lines, name);
}

// A missing section and an empty one both give an empty string, so a caller that must tell them
// apart needs sectionRange.
QString sectionBody(const QString& doc) {
  const QList<QStringView> lines = linesOf(doc);
  const auto r = findSection(lines, QString::fromUtf8(kDecisionsSection));
  if (!r) return {};
  QString out;
  for (int i = r->first; i < r->second; ++i) {
    if (i > r->first) out += QLatin1Char('\n');
    out += lines[i];
  }
  return out;
}

std::vector<Decision> decisions(const QString& doc) { return decisionsIn(linesOf(doc)); }

std::vector<Decision> liveDecisions(const QString& doc) {
  const std::vector<Decision> all = decisions(doc);
  // All overturned ids are gathered first, because the overturning line usually stands after the
  // one it overturns. Overturned lines count too: if 2 overturns 1 and 3 overturns 2, only 3 is
  // live and 1 does not come back.
  QSet<qint64> overturned;
  for (const Decision& d : all) {
    if (const auto id = overturnedIn(d.rest)) overturned.insert(*id);
  }
  std::vector<Decision> out;
  for (const Decision& d : all) {
    if (!overturned.contains(d.id)) out.push_back(d);
  }
  return out;
}

// One above the highest id, overturned decisions included, so gaps are not filled: 1, 2 and 7 give
// 8. Without decisions it is 1.
qint64 nextDecisionId(const QString& doc) {
  qint64 top = 0;
  for (const Decision& d : decisions(doc)) top = std::max(top, d.id);
  return top + 1;
}

QString appendToSection(const QString& doc, const QString& name, const QString& line) {
  QStringList lines = doc.split(QLatin1Char('\n'));
  const auto r = sectionRange(lines, name);
  if (!r) {
    QString out = doc;
    // Without this line feed the new heading could be glued to the last line and no longer be read
    // as a heading.
    if (!out.endsWith(QLatin1Char('\n'))) out += QLatin1Char('\n');
    return out + QStringLiteral("\n## ") + name + QLatin1Char('\n') + line + QLatin1Char('\n');
  }
  // Used as it is when the body holds nothing but blank lines: the new line then goes right under
  // the heading.
  int at = r->first;
  // Searching backwards puts the line after the last one with text, so the blank lines before the
  // next heading, or the document's final line feed, stay behind it.
  for (int i = r->second - 1; i >= r->first; --i) {
    if (!lines[i].trimmed().isEmpty()) {
      at = i + 1;
      break;
    }
  }
  lines.insert(at, line);
  return lines.join(QLatin1Char('\n'));
}

QString appendHistory(const QString& doc, const QString& date, const QString& text) {
  return appendToSection(doc, QString::fromUtf8(kHistorySection),
                         QStringLiteral("- ") + date + QStringLiteral(": ") + text);
}

std::optional<qint64> conflictingDecision(const QString& doc, const QString& text) {
  const QSet<QString> mine = keywords(text);
  // With fewer than two words the test for two shared ones below could not succeed.
  if (mine.size() < 2) return std::nullopt;
  const std::vector<Decision> live = liveDecisions(doc);
  // Starts from the end of the list, so of several matches the one lowest in the section is
  // returned.
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    QString compared = it->rest;
    const QStringList parts = compared.split(QStringLiteral("·"));
    // With three or more parts, as in "day · sentence · basis", only the sentence is compared;
    // dates and speakers would blur the score. Shorter forms are compared whole.
    if (parts.size() > 2) compared = parts[1];
    const QSet<QString> theirs = keywords(compared);
    if (theirs.size() < 2) continue;
    // intersect changes the set it is called on, so it works on a copy and `mine` stays whole for
    // the next decision.
    const qsizetype shared = QSet<QString>(mine).intersect(theirs).size();
    const double smaller = static_cast<double>(std::min(mine.size(), theirs.size()));
    // Measured against the smaller set, so a short decision can match a long text. With 2 words
    // shared, sets of 5 and 3 give 0.67 and conflict; sets of 5 and 4 give 0.5 and do not.
    if (shared >= 2 && static_cast<double>(shared) / smaller >= 0.6) return it->id;
  }
  return std::nullopt;
}

QString canonTemplate(const QString& date, const QString& title) {
  // The titles of the decision, to-do, open and history sections must equal the header's
  // constants; otherwise findSection misses them and appendToSection adds a second section at the
  // end. The hint lines start with "<", so they are not read as decisions.
  const QStringList lines = {
      QStringLiteral("# ") + title + QStringLiteral(" — 방 문서"),
      QString(),
      QStringLiteral("> 이 방의 기획서다(pelsune §0d). AI는 매 턴 이 문서를 먼저 보고 답하며, 결정·할 일·"),
      QStringLiteral("> 미해결은 대화에서 자동으로 여기에 쌓인다. 결정은 지우지 않고 뒤집는다(supersedes)."),
      QString(),
      QStringLiteral("## 목적"),
      QStringLiteral("- (AI가 첫 대화에서 질문해 채운다: 이 방은 무엇을 위해 있나, 완료되면 무엇이 달라지나)"),
      QString(),
      QStringLiteral("## 결정 목록"),
      QStringLiteral("<!-- #id · 날짜 · 문장 · 근거: 발언자 ts · supersedes:#id -->"),
      QString(),
      QStringLiteral("## 할 일"),
      QStringLiteral("<!-- - [ ] 담당 · 기한 · 문장 (날짜) -->"),
      QString(),
      QStringLiteral("## 미해결"),
      QStringLiteral("<!-- - 질문 (날짜) -->"),
      QString(),
      QStringLiteral("## 하지 않는 것"),
      QStringLiteral("- (범위 밖으로 정한 것 — 범위 팽창 방지)"),
      QString(),
      QStringLiteral("## 변경 이력"),
      QStringLiteral("- ") + date + QStringLiteral(": 방 문서 생성(템플릿)"),
  };
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Gives the same number as lineCountOf without splitting the text: "a\nb" and "a\nb\n" are both 2.
int canonLineCount(const QString& doc) {
  if (doc.isEmpty()) return 0;
  const int n = static_cast<int>(doc.count(QLatin1Char('\n')));
  return doc.endsWith(QLatin1Char('\n')) ? n : n + 1;
}

std::vector<CanonHead> canonHeads(const QString& doc) {
  std::vector<CanonHead> out;
  // The titles are copied here because the heads hold views into `doc`, which the caller may drop
  // before the result.
  for (const Head& h : headsIn(linesOf(doc))) out.push_back({h.start, h.end, h.level, h.title.toString()});
  return out;
}

QString canonIndex(const QString& doc, const QString& label) {
  const QList<QStringView> lines = linesOf(doc);
  const std::vector<Head> heads = headsIn(lines);
  const QString head = label + QStringLiteral(" 색인 (") + QString::number(lineCountOf(lines)) +
                       QStringLiteral("줄, ") + QString::number(doc.size()) +
                       QStringLiteral("자 — 절을 고른 뒤 그 줄 범위만 읽어라)");
  // Headings down to level 4, 3, then 2, as many as the budget holds; entries are made as a
  // pass reaches them, and a pass stops once it is over the budget.
  constexpr qsizetype kBudget = 6000;
  // Kept across the passes, since an entry does not depend on the depth. The vector is not resized
  // afterwards, so the references handed out stay valid.
  std::vector<std::optional<IndexEntry>> entries(heads.size());
  auto entry = [&](size_t i) -> const IndexEntry& {
    if (!entries[i]) entries[i] = indexEntry(heads[i]);
    return *entries[i];
  };
  QString text;
  for (int depth : {4, 3, 2}) {
    text = head;
    bool corrections = false;
    for (size_t i = 0; i < heads.size() && text.size() <= kBudget; ++i) {
      // Level 1, the document's own title, is left out at every depth.
      if (heads[i].level < 2 || heads[i].level > depth) continue;
      text += QLatin1Char('\n');
      for (int l = 2; l < heads[i].level; ++l) text += QLatin1String("  ");
      text += entry(i).line;
      corrections = corrections || !entry(i).correction.isEmpty();
    }
    // Too long already, so the next pass tries again without the deepest level.
    if (text.size() > kBudget) continue;
    if (corrections) {
      text += QStringLiteral("\n⚠ 정정·폐기·이관 절(같은 주제의 옛 절보다 우선):");
      for (size_t i = 0; i < heads.size(); ++i) {
        if (heads[i].level >= 2 && heads[i].level <= depth && !entry(i).correction.isEmpty())
          text += QLatin1Char('\n') + entry(i).correction;
      }
    }
    // The list of corrections counts towards the budget too and can by itself push the index to a
    // shallower depth.
    if (text.size() <= kBudget) return text;
  }
  // Reached when even the level 2 headings are too long; `text` holds that last pass, cut to 5999
  // characters and the ellipsis.
  return text.left(kBudget - 1) + QStringLiteral("…");
}

std::optional<QString> canonSectionHint(const QString& doc) {
  for (const Head& h : headsIn(linesOf(doc))) {
    // Any heading below level 1 whose title contains the word will do, and the first wins; this is
    // looser than the exact title decisionsIn needs.
    if (h.level >= 2 && h.title.contains(u"결정"))
      return QStringLiteral("L") + QString::number(h.start) + QLatin1Char('-') + QString::number(h.end);
  }
  return std::nullopt;
}

QString recentDecisions(const QString& doc) {
  std::vector<Decision> live = liveDecisions(doc);
  // Drops from the front, so the last ten stay in document order: of 13, the first 3 go. The size
  // test keeps end() - 10 inside the vector.
  if (live.size() > 10) live.erase(live.begin(), live.end() - 10);
  QStringList out;
  for (const Decision& d : live) out << QStringLiteral("- #") + QString::number(d.id) + QStringLiteral(" · ") + d.rest;
  return out.join(QLatin1Char('\n'));
}

QString shortTitle(const QString& text, int max) {
  QString out;
  appendShortTitle(out, text, max);
  return out;
}

QString titleTag(const QString& title) { return tagOf(title); }

}  // namespace torvane::app::chat::canon
