// The marker lines a room turn's reply may end with: an AI query ("@@ai_query:", a proposal
// with "?") and an AI order ("@@ai_order", optional "?" and "@targets"), the sub-room form
// "@@ai_order@방:<name>: <order>" included.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace torvane::app::chat {

struct AiQuerySplit {
  QString before;
  std::optional<QString> body;
  bool proposal = false;
};

struct AiOrderSplit {
  QString before;
  std::optional<QString> body;
  QStringList targets;
  bool proposal = false;
};

AiQuerySplit splitAiQueryMarker(const QString& text);
AiOrderSplit splitAiOrderMarker(const QString& text);
// The text without its query and order lines.
QString stripAiQueryMarker(const QString& text);
// The sub-room named by a single "방:<name>" target.
std::optional<QString> roomOrderTarget(const QStringList& targets);

}  // namespace torvane::app::chat
