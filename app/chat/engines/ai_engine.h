// The AI engines the app knows: the five rows of the engine table with their command lines,
// parsers, resident modes and model choices; where an engine's program is found; the model
// an engine really used, read back from its own logs; and the one Codex rules file the app
// keeps in place.
#pragma once

#include <QList>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "app/chat/engines/ai_resident_mode.h"
#include "app/chat/engines/ai_stream_parser.h"

namespace torvane::app {

using AppLogFn = std::function<void(const QString&)>;

enum class AiEngineKind { claude, codex, gemini, antigravity, custom };

QString toString(AiEngineKind kind);

struct ModelChoice {
  QString id;     // handed to the engine and stored as a thread's model
  QString label;  // menus and badges
  QString glyph;  // the compact model badge
};

// Lightest to heaviest.
extern const QList<ModelChoice> kClaudeModelChoices;
extern const QList<ModelChoice> kCodexEffortChoices;
extern const QList<ModelChoice> kAntigravityModelChoices;

// The ids of all three lists.
const QSet<QString>& kAllModelTierKeys();

struct AiEngineSpec {
  AiEngineKind kind;
  QString id;
  QString label;
  QString executable;  // file name of the program; empty for custom
  QStringList argv;    // one-shot command line, program first
  bool streamsJson;
  std::optional<QString> baseUrlEnv;
  std::optional<QString> apiKeyEnv;
  std::optional<QStringList> chatOnlyArgv;  // tool-free command line; none: the engine has none

  // The row with that id (case-sensitive); the claude row for any other text.
  static const AiEngineSpec& byId(const QString& id);

  std::unique_ptr<AiStreamParser> newParser() const;
  std::unique_ptr<AiStreamParser> newResidentParser() const;
  const QList<ModelChoice>& modelChoices() const;
  ResidentMode residentMode() const;
  bool canResident() const { return residentMode() != ResidentMode::none; }
  QStringList modelArgv(const std::optional<QString>& model) const;
  QStringList resumeArgv(const QStringList& line, const QString& session) const;
  QStringList noExecArgv() const;
  // Arguments of a turn run for someone else: settings, hooks, commands and servers only from
  // the host's own files, never from the working folder.
  QStringList hostSettingsOnlyArgv() const;

  // The base command line of a turn. A chat-only turn gets the tool-free line or nothing:
  // an engine without one must be refused (chatOnlyRefusal), never run with full rights.
  std::optional<QStringList> baseArgv(bool chatOnly) const;
  QString chatOnlyRefusal() const;

  // Whether the program is found (the custom engine always counts as installed).
  QCoro::Task<bool> isInstalled(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) const;
  // The program's full path; see cli_launch.h for the folders searched.
  QCoro::Task<std::optional<QString>> resolveExecutablePath(
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) const;
};

extern const QList<AiEngineSpec> kAiEngineSpecs;
// What the chat settings offer: the table without gemini.
extern const QList<AiEngineSpec> kSelectableAiEngineSpecs;

std::optional<ModelChoice> modelChoiceOf(const QList<ModelChoice>& list, const std::optional<QString>& id);
QString modelLabelOf(const QList<ModelChoice>& list, const QString& id);
QString modelLabelAny(const QString& id);
QString modelGlyphOf(const QList<ModelChoice>& list, const QString& id);
// A full model name such as Claude-Sonnet-4-5 as its ladder id ("sonnet"); others unchanged.
QString modelTierOf(const QString& model);
std::optional<QString> ladderUp(const QList<ModelChoice>& list, const QString& id);
std::optional<QString> ladderDown(const QList<ModelChoice>& list, const QString& id);

// The model Codex used in a finished session, from its session logs ("model · effort").
QCoro::Task<std::optional<QString>> codexAnsweredModel(
    QString session, QProcessEnvironment env = QProcessEnvironment::systemEnvironment());
// The model Antigravity used in a finished conversation, from its CLI logs.
QCoro::Task<std::optional<QString>> antigravityAnsweredModel(
    QString conversation, QProcessEnvironment env = QProcessEnvironment::systemEnvironment());

// <CODEX_HOME>/rules, else <HOME>/.codex/rules; none without either.
std::optional<QString> codexRulesDir(const QProcessEnvironment& env);

// Keeps torvane_url_open.rules in the Codex rules folder, once per run.
class CodexRulesKeeper {
 public:
  static constexpr const char* kRuleText = "prefix_rule(pattern=[\"Start-Process\"], decision=\"allow\")\n";
  QCoro::Task<void> ensure(QProcessEnvironment env, AppLogFn log);

 private:
  bool attempted_ = false;
};

// The app-wide keeper.
QCoro::Task<void> ensureCodexRules(AppLogFn log, QProcessEnvironment env = QProcessEnvironment::systemEnvironment());

}  // namespace torvane::app
