// Parsers of the engines' standard output: one kind per stream format. Each turns the lines
// of one run or turn into the reply so far, the tool steps, the model, the session id, the
// token counts and the end of the turn. A parser never throws: a line it cannot use, or a
// value of the wrong kind, is passed over.
#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

#include "app/chat/engines/json_text.h"

namespace torvane::app {

// One tool step of an AI turn.
struct AiAction {
  QString tool;
  QString detail;

  Json toJson() const;
  // none (with the reason in *error) when a present key holds something other than a string.
  static std::optional<AiAction> fromJson(const Json& object, QString* error = nullptr);
  bool operator==(const AiAction&) const = default;
};

class AiStreamParser {
 public:
  virtual ~AiStreamParser() = default;

  // One output line without its line end (UTF-8); true when the reply so far or the tool
  // steps changed.
  bool feed(std::string_view line) { return feedLine(line); }
  bool feed(const QString& line) { return feedLine(line.toStdString()); }

  // The reply text so far; the final reply once done.
  virtual QString replySoFar() const;

  const QList<AiAction>& actions() const { return actions_; }
  const std::optional<QString>& resultText() const { return resultText_; }
  const std::optional<QString>& model() const { return model_; }
  const std::optional<QString>& sessionId() const { return sessionId_; }
  bool done() const { return done_; }
  std::optional<qint64> inputTokens() const { return inputTokens_; }
  std::optional<qint64> cachedInputTokens() const { return cachedInputTokens_; }

 protected:
  virtual bool feedLine(std::string_view line) = 0;

  QList<AiAction> actions_;
  std::optional<QString> resultText_;
  std::string text_;  // UTF-8, decoded when shown
  std::optional<QString> model_;
  std::optional<QString> sessionId_;
  bool done_ = false;
  std::optional<qint64> inputTokens_;
  std::optional<qint64> cachedInputTokens_;
};

// Claude Code with --output-format stream-json --verbose --include-partial-messages.
class ClaudeStreamParser final : public AiStreamParser {
 public:
  QString replySoFar() const override;

 protected:
  bool feedLine(std::string_view line) override;

 private:
  std::string partial_;  // the text block now streaming
};

// codex exec --json (item events and the older msg events).
class CodexStreamParser final : public AiStreamParser {
 protected:
  bool feedLine(std::string_view line) override;

 private:
  QSet<QString> seenItems_;
};

// Notifications of codex app-server (JSON-RPC responses and requests are taken out before).
class CodexAppServerParser final : public AiStreamParser {
 public:
  const std::optional<QString>& turnError() const { return turnError_; }

 protected:
  bool feedLine(std::string_view line) override;

 private:
  bool feedItem(const Json& params, bool started);
  QSet<QString> seenItems_;
  std::optional<QString> turnError_;
};

// The Antigravity CLI with --output-format stream-json.
class AntigravityStreamParser final : public AiStreamParser {
 public:
  const std::optional<QString>& conversationId() const { return conversationId_; }

 protected:
  bool feedLine(std::string_view line) override;

 private:
  QSet<qint64> seenSteps_;
  std::optional<QString> conversationId_;
};

// Gemini CLI and custom commands: the whole output is the reply.
class PlainTextParser final : public AiStreamParser {
 protected:
  bool feedLine(std::string_view line) override;
};

// The detail line of a tool step.
QString summarizeToolInput(const QString& tool, const Json& input);
// The Antigravity CLI's tool names in their common form; other names unchanged.
QString antigravityToolLabel(const QString& name);
// At most 140 UTF-16 code units, else the first 140 and "…".
QString clip(const QString& text);
// The text of error.message when the text is a JSON object with one, else the text.
QString apiMessage(const QString& text);

}  // namespace torvane::app
