// The turn judge: sorts a user message by cheap text rules into a simple question, a task, a
// deliverable or a change request; a confident simple question runs light.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include <nlohmann/json.hpp>

namespace torvane::app::chat {

enum class TurnClass { simpleQuestion, task, deliverable, change };

QString turnClassChoice(TurnClass c);
QString turnClassLabel(TurnClass c);

struct TurnJudgment {
  TurnClass turnClass = TurnClass::task;
  double confidence = 0;
  QString judge = QStringLiteral("rule");
  QString reason;
  bool light = false;

  QString display() const;
  nlohmann::ordered_json toJson() const;
  static TurnJudgment owner();
};

struct TurnJudge {
  double threshold = 0.6;
  int maxChars = 40;
  QStringList change;
  QStringList deliverable;
  QStringList task;
  QStringList questionEnd;
  QStringList questionWord;

  static TurnJudge parse(const QString& text);
  TurnJudgment judge(const QString& text, bool hasAttachments) const;
};

// The reply's first non-blank text is "@@reclass:".
bool isReclassReply(const QString& reply);
// The share path is the room folder itself or a direct "-share" sub-folder of it.
bool isRoomOwnShare(const QString& roomFolder, const QString& sharePath);
// A stored judgment of a light turn that the AI did not re-class.
bool judgedSimple(const QString& jdg);

}  // namespace torvane::app::chat
