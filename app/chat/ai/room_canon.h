#pragma once
// The room canon: one Markdown plan in a room's folder (main.md) with its purpose, numbered
// decisions that are overturned rather than deleted, to-dos, open questions and a change
// history. These routines read and edit its text (markers of a reply, sections, conflicts, the
// template and the index the AI reads); they do no input or output of their own.
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace torvane::app::chat::canon {

inline constexpr const char* kBasis = "@@basis:";
inline constexpr const char* kDecision = "@@decision:";
inline constexpr const char* kTodo = "@@todo:";
inline constexpr const char* kOpen = "@@open:";

inline constexpr const char* kDecisionsSection = "결정 목록";
inline constexpr const char* kTodoSection = "할 일";
inline constexpr const char* kOpenSection = "미해결";
inline constexpr const char* kHistorySection = "변경 이력";

// The names a canon may have, in the order they are looked for; a new one is the first.
const QStringList& canonFileNames();

// A reply split into its text without marker lines and each marker's values in reply order.
struct CanonMarkers {
  QString text;
  std::map<QString, QStringList> values;
  QStringList operator[](const QString& marker) const;
  std::optional<QString> basis() const;
  bool isEmpty() const;
};

CanonMarkers splitCanonMarkers(const QString& reply);
// (grade letter in lower case, note), or none.
std::optional<std::pair<QString, QString>> parseBasis(const QString& value);
// (the overturned id as "#" and digits, or none; the decision text).
std::pair<std::optional<QString>, QString> parseDecision(const QString& value);

struct Decision {
  qint64 id = 0;
  QString rest;
};
std::vector<Decision> decisions(const QString& doc);
std::vector<Decision> liveDecisions(const QString& doc);
qint64 nextDecisionId(const QString& doc);

// (start, end) line indexes of the section's body, end exclusive; none when it is missing.
std::optional<std::pair<int, int>> sectionRange(const QStringList& lines, const QString& name);
QString sectionBody(const QString& doc);
QString appendToSection(const QString& doc, const QString& name, const QString& line);
QString appendHistory(const QString& doc, const QString& date, const QString& text);
// The id of a live decision on the same topic as `text`, or none.
std::optional<qint64> conflictingDecision(const QString& doc, const QString& text);

QString canonTemplate(const QString& date, const QString& title);

struct CanonHead {
  int start = 0;  // line numbers from 1
  int end = 0;
  int level = 0;
  QString title;
};
std::vector<CanonHead> canonHeads(const QString& doc);
int canonLineCount(const QString& doc);
QString canonIndex(const QString& doc, const QString& label);
std::optional<QString> canonSectionHint(const QString& doc);
QString recentDecisions(const QString& doc);
QString shortTitle(const QString& text, int max = 70);
QString titleTag(const QString& title);

}  // namespace torvane::app::chat::canon
