/*
 * Cuts a reply into the text before its first marker line, the marker's own body and, for orders,
 * the targets. Both split functions work alike: a cheap substring test, then a regex match line by
 * line, where the first match ends the search and the rest of that line plus every later line
 * becomes the body. Without a match the whole text comes back in `before` and `body` stays unset.
 */
#include "app/chat/ai/ai_markers.h"

#include <QRegularExpression>

namespace torvane::app::chat {

namespace {
const QRegularExpression& queryLine() {
  static const QRegularExpression re(QStringLiteral(R"(^\s*@@ai_query(\?)?:\s*(.*)$)"));
  return re;
}
const QRegularExpression& orderLine() {
  // For `@@ai_order@방:dev: build` group 2 stops at the first colon and holds only `방`, so group 3
  // is `dev: build` and the name must still be split off.
  static const QRegularExpression re(QStringLiteral(R"(^\s*@@ai_order(\?)?(?:@([^:\n]*))?:\s*(.*)$)"));
  return re;
}
QString trimEnd(QString s) {
  while (!s.isEmpty() && s.back().isSpace()) s.chop(1);
  return s;
}
// Group `g` of the line, then every later line.
QString bodyFrom(const QRegularExpressionMatch& m, int g, const QStringList& lines, qsizetype at) {
  QStringList parts{m.captured(g)};
  for (qsizetype i = at + 1; i < lines.size(); ++i) parts << lines[i];
  return parts.join(QLatin1Char('\n')).trimmed();
}
}  // namespace

AiQuerySplit splitAiQueryMarker(const QString& text) {
  AiQuerySplit r{text, std::nullopt, false};
  if (!text.contains(QLatin1String("@@ai_query"))) return r;
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const auto m = queryLine().match(lines[i]);
    if (!m.hasMatch()) continue;
    r.before = trimEnd(lines.mid(0, i).join(QLatin1Char('\n')));
    const QString body = bodyFrom(m, 2, lines, i);
    // A marker with nothing after it is still cut from `before`, but `body` stays unset.
    if (!body.isEmpty()) r.body = body;
    r.proposal = m.capturedLength(1) > 0;
    return r;
  }
  return r;
}

AiOrderSplit splitAiOrderMarker(const QString& text) {
  AiOrderSplit r{text, std::nullopt, {}, false};
  if (!text.contains(QLatin1String("@@ai_order"))) return r;
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const auto m = orderLine().match(lines[i]);
    if (!m.hasMatch()) continue;
    r.proposal = m.capturedLength(1) > 0;
    const QString group2 = m.captured(2);
    for (const QString& t : group2.split(QLatin1Char(','))) {
      if (!t.trimmed().isEmpty()) r.targets << t.trimmed();
    }
    r.before = trimEnd(lines.mid(0, i).join(QLatin1Char('\n')));
    QString body = bodyFrom(m, 3, lines, i);
    const QString g2 = group2.trimmed();
    // Sub-room form: the body up to its first colon is the name. `dev: build` gives the target
    // `방:dev` and the body `build`; without a colon it is all name and no body remains.
    if (g2 == QStringLiteral("방") || g2 == QStringLiteral("@방")) {
      const qsizetype colon = body.indexOf(QLatin1Char(':'));
      const QString name = (colon < 0 ? body : body.left(colon)).trimmed();
      body = colon < 0 ? QString() : body.mid(colon + 1).trimmed();
      r.targets = name.isEmpty() ? QStringList{} : QStringList{QStringLiteral("방:") + name};
    }
    if (!body.isEmpty()) r.body = body;
    return r;
  }
  return r;
}

QString stripAiQueryMarker(const QString& text) {
  if (!text.contains(QLatin1String("@@ai_query")) && !text.contains(QLatin1String("@@ai_order"))) return text;
  QStringList kept;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    // Only the marker lines themselves go; lines after them stay, unlike in the split functions.
    if (queryLine().match(line).hasMatch() || orderLine().match(line).hasMatch()) continue;
    kept << line;
  }
  return kept.join(QLatin1Char('\n')).trimmed();
}

std::optional<QString> roomOrderTarget(const QStringList& targets) {
  if (targets.size() != 1) return std::nullopt;
  const QString t = targets.front().trimmed();
  if (!t.startsWith(QStringLiteral("방:"))) return std::nullopt;
  // Skips the two UTF-16 units of `방:`.
  const QString name = t.mid(2).trimmed();
  if (name.isEmpty()) return std::nullopt;
  return name;
}

}  // namespace torvane::app::chat
