#include "app/chat/ai/room_canon.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>

namespace torvane::app::chat::canon {

namespace {

const QRegularExpression& headRe() {
  static const QRegularExpression re(QStringLiteral(R"(^(#{1,4})\s+(.*\S)\s*$)"));
  return re;
}

const QRegularExpression& decisionLineRe() {
  static const QRegularExpression re(QStringLiteral(R"(^\s*-\s*#(\d+)\s*·\s*(.*)$)"));
  return re;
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

QSet<QString> keywords(const QString& text) {
  static const QRegularExpression word(QStringLiteral("[가-힣A-Za-z0-9]{2,}"));
  static const QSet<QString> stop = {
      QStringLiteral("supersedes"), QStringLiteral("그리고"), QStringLiteral("하지만"), QStringLiteral("것을"),
      QStringLiteral("것이"),       QStringLiteral("으로"),   QStringLiteral("에서"),   QStringLiteral("하는"),
      QStringLiteral("하다"),       QStringLiteral("한다"),   QStringLiteral("된다"),   QStringLiteral("이다")};
  QSet<QString> out;
  auto it = word.globalMatch(text);
  while (it.hasNext()) {
    const QString w = it.next().captured(0).toLower();
    if (!stop.contains(w)) out.insert(w);
  }
  return out;
}

std::optional<qint64> overturnedIn(const QString& rest) {
  static const QRegularExpression ref(QStringLiteral(R"(supersedes:#(\d+))"));
  const auto m = ref.match(rest);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toLongLong();
}

QString indexPass(const QString& doc, const QString& label, const std::vector<CanonHead>& heads,
                  const QStringList& tags, int depth) {
  QStringList out;
  out << label + QStringLiteral(" 색인 (") + QString::number(canonLineCount(doc)) + QStringLiteral("줄, ") +
             QString::number(doc.size()) + QStringLiteral("자 — 절을 고른 뒤 그 줄 범위만 읽어라)");
  std::vector<const CanonHead*> corrections;
  for (size_t i = 0; i < heads.size(); ++i) {
    const CanonHead& h = heads[i];
    if (h.level < 2 || h.level > depth) continue;
    const QString& tag = tags[static_cast<qsizetype>(i)];
    QString line = QStringLiteral("  ").repeated(h.level - 2) + QStringLiteral("- L") + QString::number(h.start) +
                   QLatin1Char('-') + QString::number(h.end) + QLatin1Char(' ') + shortTitle(h.title);
    if (!tag.isEmpty()) line += QStringLiteral("  [") + tag + QLatin1Char(']');
    out << line;
    if (tag.contains(QStringLiteral("⚠정정"))) corrections.push_back(&h);
  }
  if (!corrections.empty()) {
    out << QStringLiteral("⚠ 정정·폐기·이관 절(같은 주제의 옛 절보다 우선):");
    for (const CanonHead* h : corrections)
      out << QStringLiteral("- L") + QString::number(h->start) + QStringLiteral(": ") + shortTitle(h->title, 90);
  }
  return out.join(QLatin1Char('\n'));
}

}  // namespace

const QStringList& canonFileNames() {
  static const QStringList names = {QStringLiteral("main.md"),           QStringLiteral("방문서.md"),
                                    QStringLiteral("기획서.md"),         QStringLiteral("상세_개발_계획.md"),
                                    QStringLiteral("통합_개발_기획서.md"), QStringLiteral("pelsune_협업방_스펙.md")};
  return names;
}

QStringList CanonMarkers::operator[](const QString& marker) const {
  auto it = values.find(marker);
  return it == values.end() ? QStringList() : it->second;
}

std::optional<QString> CanonMarkers::basis() const {
  const QStringList b = (*this)[QString::fromUtf8(kBasis)];
  if (b.isEmpty()) return std::nullopt;
  return b.first();
}

bool CanonMarkers::isEmpty() const {
  return std::all_of(values.begin(), values.end(), [](const auto& kv) { return kv.second.isEmpty(); });
}

CanonMarkers splitCanonMarkers(const QString& reply) {
  CanonMarkers out;
  const QStringList& markers = markerOrder();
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
      if (!value.isEmpty()) out.values[m] << value;
      dropped = true;
      break;
    }
    if (!dropped) kept << line;
  }
  out.text = trimEnd(kept.join(QLatin1Char('\n')));
  return out;
}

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

std::pair<std::optional<QString>, QString> parseDecision(const QString& value) {
  static const QRegularExpression ref(QStringLiteral(R"(\[?\s*supersedes\s*:\s*#?(\d+)\s*\]?)"),
                                      QRegularExpression::CaseInsensitiveOption);
  const auto m = ref.match(value);
  if (!m.hasMatch()) return {std::nullopt, value.trimmed()};
  QString text = value;
  text.replace(m.capturedStart(0), m.capturedLength(0), QStringLiteral(" "));
  static const QRegularExpression spaces(QStringLiteral(R"(\s+)"));
  text.replace(spaces, QStringLiteral(" "));
  return {QLatin1Char('#') + m.captured(1), text.trimmed()};
}

std::optional<std::pair<int, int>> sectionRange(const QStringList& lines, const QString& name) {
  const QRegularExpression head(QStringLiteral(R"(^#{1,4}\s+)") + QRegularExpression::escape(name) +
                                QStringLiteral(R"(\s*$)"));
  for (int i = 0; i < lines.size(); ++i) {
    if (!head.match(lines[i]).hasMatch()) continue;
    int end = i + 1;
    while (end < lines.size() && !headRe().match(lines[end]).hasMatch()) ++end;
    return std::make_pair(i + 1, end);
  }
  return std::nullopt;
}

QString sectionBody(const QString& doc) {
  const QStringList lines = doc.split(QLatin1Char('\n'));
  const auto r = sectionRange(lines, QString::fromUtf8(kDecisionsSection));
  if (!r) return {};
  return lines.mid(r->first, r->second - r->first).join(QLatin1Char('\n'));
}

std::vector<Decision> decisions(const QString& doc) {
  std::vector<Decision> out;
  const QStringList lines = doc.split(QLatin1Char('\n'));
  const auto r = sectionRange(lines, QString::fromUtf8(kDecisionsSection));
  if (!r) return out;
  for (int i = r->first; i < r->second; ++i) {
    const auto m = decisionLineRe().match(lines[i]);
    if (m.hasMatch()) out.push_back({m.captured(1).toLongLong(), m.captured(2).trimmed()});
  }
  return out;
}

std::vector<Decision> liveDecisions(const QString& doc) {
  const std::vector<Decision> all = decisions(doc);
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
    if (!out.endsWith(QLatin1Char('\n'))) out += QLatin1Char('\n');
    return out + QStringLiteral("\n## ") + name + QLatin1Char('\n') + line + QLatin1Char('\n');
  }
  int at = r->first;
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
  return appendToSection(doc, QString::fromUtf8(kHistorySection), QStringLiteral("- ") + date + QStringLiteral(": ") + text);
}

std::optional<qint64> conflictingDecision(const QString& doc, const QString& text) {
  const QSet<QString> mine = keywords(text);
  if (mine.size() < 2) return std::nullopt;
  const std::vector<Decision> live = liveDecisions(doc);
  for (auto it = live.rbegin(); it != live.rend(); ++it) {
    QString compared = it->rest;
    const QStringList parts = compared.split(QStringLiteral("·"));
    if (parts.size() > 2) compared = parts[1];
    const QSet<QString> theirs = keywords(compared);
    if (theirs.size() < 2) continue;
    const qsizetype shared = QSet<QString>(mine).intersect(theirs).size();
    const double smaller = static_cast<double>(std::min(mine.size(), theirs.size()));
    if (shared >= 2 && static_cast<double>(shared) / smaller >= 0.6) return it->id;
  }
  return std::nullopt;
}

QString canonTemplate(const QString& date, const QString& title) {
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

int canonLineCount(const QString& doc) {
  if (doc.isEmpty()) return 0;
  const int n = static_cast<int>(doc.count(QLatin1Char('\n')));
  return doc.endsWith(QLatin1Char('\n')) ? n : n + 1;
}

std::vector<CanonHead> canonHeads(const QString& doc) {
  std::vector<CanonHead> out;
  const QStringList lines = doc.split(QLatin1Char('\n'));
  for (int i = 0; i < lines.size(); ++i) {
    if (!lines[i].startsWith(QLatin1Char('#'))) continue;
    const auto m = headRe().match(lines[i]);
    if (!m.hasMatch()) continue;
    if (!out.empty()) out.back().end = i;
    out.push_back({i + 1, 0, static_cast<int>(m.capturedLength(1)), m.captured(2)});
  }
  if (!out.empty()) out.back().end = canonLineCount(doc);
  return out;
}

QString canonIndex(const QString& doc, const QString& label) {
  const std::vector<CanonHead> heads = canonHeads(doc);
  QStringList tags;
  tags.reserve(static_cast<qsizetype>(heads.size()));
  for (const CanonHead& h : heads) tags << (h.level >= 2 ? titleTag(h.title) : QString());
  constexpr qsizetype kBudget = 6000;
  QString text;
  for (int depth : {4, 3, 2}) {
    text = indexPass(doc, label, heads, tags, depth);
    if (text.size() <= kBudget) return text;
  }
  return text.left(kBudget - 1) + QStringLiteral("…");
}

std::optional<QString> canonSectionHint(const QString& doc) {
  for (const CanonHead& h : canonHeads(doc)) {
    if (h.level >= 2 && h.title.contains(QStringLiteral("결정")))
      return QStringLiteral("L") + QString::number(h.start) + QLatin1Char('-') + QString::number(h.end);
  }
  return std::nullopt;
}

QString recentDecisions(const QString& doc) {
  std::vector<Decision> live = liveDecisions(doc);
  if (live.size() > 10) live.erase(live.begin(), live.end() - 10);
  QStringList out;
  for (const Decision& d : live) out << QStringLiteral("- #") + QString::number(d.id) + QStringLiteral(" · ") + d.rest;
  return out.join(QLatin1Char('\n'));
}

QString shortTitle(const QString& text, int max) {
  static const QRegularExpression spaces(QStringLiteral(R"(\s+)"));
  QString t = text;
  t.remove(QStringLiteral("**"));
  t.replace(spaces, QStringLiteral(" "));
  t = t.trimmed();
  if (t.size() > max) t = t.left(max - 1) + QStringLiteral("…");
  return t;
}

QString titleTag(const QString& title) {
  static const std::vector<std::pair<QString, QString>> rows = {
      {QStringLiteral("폐기"), QStringLiteral("폐기")},         {QStringLiteral("구현 완료"), QStringLiteral("구현완료")},
      {QStringLiteral("구현됨"), QStringLiteral("구현완료")},   {QStringLiteral("승인·구현"), QStringLiteral("구현완료")},
      {QStringLiteral("구현"), QStringLiteral("구현")},         {QStringLiteral("승인 대기"), QStringLiteral("승인대기")},
      {QStringLiteral("확정 대기"), QStringLiteral("승인대기")}, {QStringLiteral("승인됨"), QStringLiteral("승인")},
      {QStringLiteral("승인"), QStringLiteral("승인")},         {QStringLiteral("확정"), QStringLiteral("확정")},
      {QStringLiteral("초안"), QStringLiteral("초안")},         {QStringLiteral("설계안"), QStringLiteral("설계안")},
      {QStringLiteral("후속"), QStringLiteral("후속")},         {QStringLiteral("미해결"), QStringLiteral("미해결")},
      {QStringLiteral("실측 대기"), QStringLiteral("실측대기")}, {QStringLiteral("버그"), QStringLiteral("버그")},
  };
  static const QStringList corrections = {QStringLiteral("정정"), QStringLiteral("폐기"), QStringLiteral("오판"),
                                          QStringLiteral("이관"), QStringLiteral("오해"), QStringLiteral("교정"),
                                          QStringLiteral("되돌"), QStringLiteral("대체")};
  static const QRegularExpression date(QStringLiteral(R"(20\d\d-\d\d-\d\d)"));
  QStringList parts;
  for (const auto& [word, tag] : rows) {
    if (title.contains(word)) {
      parts << tag;
      break;
    }
  }
  if (std::any_of(corrections.begin(), corrections.end(), [&](const QString& w) { return title.contains(w); }))
    parts << QStringLiteral("⚠정정");
  QString last;
  auto it = date.globalMatch(title);
  while (it.hasNext()) last = it.next().captured(0);
  if (!last.isEmpty()) parts << last;
  return parts.join(QLatin1Char(' '));
}

}  // namespace torvane::app::chat::canon
