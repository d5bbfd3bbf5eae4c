/*
 * Sorts a user message into a turn class with plain substring and ending rules, without calling a
 * model. The rules text is parsed once into word lists and two limits, and judging then tries the
 * lists in a fixed order where the first hit decides. Only a short question whose confidence
 * reaches the threshold is marked light. The remaining helpers work on text that comes back later:
 * a reply that asks for another class, a stored display string, and share paths compared with a
 * room folder.
 */
#include "app/chat/ai/turn_judge.h"

#include <QRegularExpression>

#include <cmath>

namespace torvane::app::chat {

namespace {
struct ClassNames {
  const char* choice;
  const char16_t* label;
};
// In the order of TurnClass.
constexpr ClassNames kClassNames[] = {{"simple", u"간단질문"},
                                      {"task", u"작업지시"},
                                      {"deliverable", u"산출물"},
                                      {"change", u"변경요청"}};
}  // namespace

// The enum value is the index into kClassNames, so a new class needs its row at the same position;
// without one the lookup reads past the table.
QString turnClassChoice(TurnClass c) { return QString::fromLatin1(kClassNames[static_cast<int>(c)].choice); }

QString turnClassLabel(TurnClass c) { return QString::fromUtf16(kClassNames[static_cast<int>(c)].label); }

// Gives for example "R 작업지시 0.55". The owner form carries no number, and a judge other than owner
// or model shows as R. judgedSimple searches stored strings for the label, so a changed label
// stops matching older ones.
QString TurnJudgment::display() const {
  if (judge == QLatin1String("owner")) return QStringLiteral("사용자 ") + turnClassLabel(turnClass);
  const QString who = judge == QLatin1String("model") ? QStringLiteral("M") : QStringLiteral("R");
  return who + QLatin1Char(' ') + turnClassLabel(turnClass) + QLatin1Char(' ') + QString::number(confidence, 'f', 2);
}

nlohmann::ordered_json TurnJudgment::toJson() const {
  nlohmann::ordered_json j;
  j["choice"] = turnClassChoice(turnClass).toStdString();
  // Two decimals, as in the display: 0.854 is written as 0.85.
  j["confidence"] = std::round(confidence * 100.0) / 100.0;
  j["judge"] = judge.toStdString();
  if (!reason.isEmpty()) j["reason"] = reason.toStdString();
  return j;
}

TurnJudgment TurnJudgment::owner() {
  return TurnJudgment{TurnClass::task, 1.0, QStringLiteral("owner"), QStringLiteral("owner_reclass"), false};
}

// Reads line by line. Settings count only before the first section header; after it each line is
// one whole word, inner blanks included. Lines under an unknown section name are dropped.
TurnJudge TurnJudge::parse(const QString& text) {
  static const QRegularExpression section(QStringLiteral(R"(^\[([a-z_]+)\]$)"));
  static const QRegularExpression setting(QStringLiteral(R"(^([a-z_]+):\s*(.+)$)"));
  TurnJudge j;
  std::optional<QString> current;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    // Blank lines never become words, which matters because an empty word would be contained in
    // every message.
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (const auto m = section.match(line); m.hasMatch()) {
      current = m.captured(1);
      continue;
    }
    if (!current) {
      const auto m = setting.match(line);
      if (!m.hasMatch()) continue;
      bool ok = false;
      if (m.captured(1) == QLatin1String("threshold")) {
        const double v = m.captured(2).trimmed().toDouble(&ok);
        if (ok) j.threshold = v;
      } else if (m.captured(1) == QLatin1String("max_chars")) {
        const int v = m.captured(2).trimmed().toInt(&ok);
        if (ok) j.maxChars = v;
      }
      continue;
    }
    if (*current == QLatin1String("change")) {
      j.change << line;
    } else if (*current == QLatin1String("deliverable")) {
      j.deliverable << line;
    } else if (*current == QLatin1String("task")) {
      j.task << line;
    } else if (*current == QLatin1String("question_end")) {
      j.questionEnd << line;
    } else if (*current == QLatin1String("question_word")) {
      j.questionWord << line;
    }
  }
  return j;
}

namespace {
// White space as the rules mean it, the ideographic space included.
const QString kWs = QStringLiteral(R"([\s\x{3000}])");

bool containsAny(const QString& body, const QStringList& words) {
  for (const QString& w : words) {
    if (body.contains(w)) return true;
  }
  return false;
}
}  // namespace

// The checks run from strongest to weakest evidence, so a message that is both a change request
// and a question, such as "고쳐 줄래?", is judged a change.
TurnJudgment TurnJudge::judge(const QString& text, bool hasAttachments) const {
  // Anchored at the start, so only leading mentions go: "@kim @lee 고쳐" becomes "고쳐", while a
  // mention inside the sentence stays.
  static const QRegularExpression mentions(QStringLiteral("^(@[^\\s\\x{3000}]+") + kWs + QStringLiteral("*)+"));
  static const QRegularExpression spaces(kWs);
  // Trailing marks and blanks are cut so that "그럴까?!" still ends in "까".
  static const QRegularExpression ending(QStringLiteral(R"([\s\x{3000}.?？!~…ㅠㅜ]+$)"));
  auto rule = [](TurnClass c, double conf, const char* reason) {
    return TurnJudgment{c, conf, QStringLiteral("rule"), QString::fromLatin1(reason), false};
  };
  QString body = text.trimmed();
  body.remove(mentions);
  body = body.trimmed();
  // Tested before the empty check, so a message with nothing but an attachment gets 0.9 and not
  // 0.5.
  if (hasAttachments) return rule(TurnClass::task, 0.9, "attachment");
  if (body.isEmpty()) return rule(TurnClass::task, 0.5, "empty");
  if (containsAny(body, change)) return rule(TurnClass::change, 0.85, "kw_change");
  if (containsAny(body, deliverable)) return rule(TurnClass::deliverable, 0.8, "kw_deliverable");
  if (containsAny(body, task)) return rule(TurnClass::task, 0.75, "kw_task");
  // This copy serves the length check alone; the words are searched in the body with its blanks.
  QString compact = body;
  compact.remove(spaces);
  QString end = body;
  end.remove(ending);
  bool qEnd = false;
  for (const QString& e : questionEnd) qEnd = qEnd || end.endsWith(e);
  const bool qWord = containsAny(body, questionWord);
  if (!qEnd && !qWord) return rule(TurnClass::task, 0.55, "unmatched");
  if (compact.size() > maxChars) return rule(TurnClass::task, 0.6, "long_question");
  TurnJudgment j = rule(TurnClass::simpleQuestion, qEnd && qWord ? 0.9 : 0.8, "short_question");
  // With the default 0.6 both 0.8 and 0.9 run light; a threshold of 0.85 demands both signs.
  j.light = j.confidence >= threshold;
  return j;
}

bool isReclassReply(const QString& reply) {
  qsizetype i = 0;
  while (i < reply.size() && reply[i].isSpace()) ++i;
  return QStringView(reply).mid(i).startsWith(QLatin1String("@@reclass:"));
}

bool judgedSimple(const QString& jdg) {
  return jdg.contains(QStringLiteral("간단질문")) && !jdg.contains(QStringLiteral("→"));
}

bool isRoomOwnShare(const QString& roomFolder, const QString& sharePath) {
  static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
  auto norm = [](QString s) {
    s.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (s.size() > 3 && s.endsWith(QLatin1Char('/'))) s.chop(1);
    // Only paths with a drive letter are compared without regard to case; others keep it.
    if (drive.match(s).hasMatch()) s = s.toLower();
    return s;
  };
  const QString folder = norm(roomFolder);
  const QString path = norm(sharePath);
  if (folder.isEmpty() || path.isEmpty()) return false;
  if (folder == path) return true;
  // For "c:/rooms/a/a-share" the part before the last slash must equal the folder, which admits
  // direct children only.
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  if (slash <= 0) return false;
  return path.left(slash) == folder && path.mid(slash + 1).endsWith(QLatin1String("-share"));
}

}  // namespace torvane::app::chat
