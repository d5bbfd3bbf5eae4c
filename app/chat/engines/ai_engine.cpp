/*
 * Holds the fixed table of AI command-line engines and answers how each one is started, resumed,
 * parsed and kept resident. A row is plain data, while behaviour that differs per engine is chosen
 * from its kind, so a copied row acts like the one in the table. Model ids are checked against the
 * engine's own list, and an id outside that list adds no model arguments. For Codex and
 * Antigravity the model really used is read back afterwards from the log files under the user's
 * home. A keeper object writes the Codex rules file on its first call and does nothing on later
 * ones.
 */
#include "app/chat/engines/ai_engine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>

#include "app/chat/engines/cli_launch.h"
#include "app/chat/engines/json_text.h"

namespace torvane::app {

namespace {

// Splits on single spaces and drops empty parts, so no argument written this way can contain a
// space or be empty. An empty text gives an empty list, which is what the custom row gets. An
// empty argument has to be appended by hand, as makeTable does.
QStringList words(const char* joined) { return QString::fromUtf8(joined).split(QLatin1Char(' '), Qt::SkipEmptyParts); }

AiEngineSpec row(AiEngineKind kind, const char* id, const char* label, const char* executable, const char* argv,
                 bool streamsJson, std::optional<QString> baseUrlEnv, std::optional<QString> apiKeyEnv,
                 std::optional<QStringList> chatOnlyArgv) {
  return AiEngineSpec{
      kind,        QString::fromUtf8(id), QString::fromUtf8(label), QString::fromUtf8(executable), words(argv),
      streamsJson, std::move(baseUrlEnv), std::move(apiKeyEnv),     std::move(chatOnlyArgv)};
}

// Row order matters: kSelectableAiEngineSpecs picks rows by position and byId falls back to row 0.
// A row inserted in the middle, or two rows swapped, changes both without a build error.
QList<AiEngineSpec> makeTable() {
  QStringList claudeChat = words("claude -p --output-format stream-json --verbose --include-partial-messages --tools");
  claudeChat.append(QString());  // --tools with one empty argument: no tools at all
  return {
      row(AiEngineKind::claude, "claude", "Claude Code", "claude",
          "claude -p --output-format stream-json --verbose --include-partial-messages "
          "--dangerously-skip-permissions",
          true, QStringLiteral("ANTHROPIC_BASE_URL"), QStringLiteral("ANTHROPIC_API_KEY"), claudeChat),
      row(AiEngineKind::codex, "codex", "Codex CLI", "codex",
          "codex exec --json --dangerously-bypass-approvals-and-sandbox --skip-git-repo-check -", true,
          QStringLiteral("OPENAI_BASE_URL"), QStringLiteral("OPENAI_API_KEY"), std::nullopt),
      row(AiEngineKind::gemini, "gemini", "Gemini CLI", "gemini", "gemini --yolo", false, std::nullopt, std::nullopt,
          std::nullopt),
      row(AiEngineKind::antigravity, "antigravity", "Antigravity", "agy",
          "agy --output-format stream-json --dangerously-skip-permissions", true, std::nullopt, std::nullopt,
          std::nullopt),
      row(AiEngineKind::custom, "custom", "사용자 정의", "", "", false, std::nullopt, std::nullopt, std::nullopt),
  };
}

// The texts are read as Latin-1 here, not as UTF-8 as in row(), so ids, labels and glyphs must
// stay plain ASCII.
QList<ModelChoice> choices(std::initializer_list<std::array<const char*, 3>> rows) {
  QList<ModelChoice> out;
  for (const auto& r : rows) out.append({QLatin1String(r[0]), QLatin1String(r[1]), QLatin1String(r[2])});
  return out;
}

// The match is exact and case-sensitive. Callers test for -1, and with a duplicate id the first
// entry would win.
qsizetype indexOfChoice(const QList<ModelChoice>& list, const QString& id) {
  for (qsizetype i = 0; i < list.size(); ++i) {
    if (list[i].id == id) return i;
  }
  return -1;
}

// modelChoices returns a reference, so the empty list must outlive the call. A local list would
// leave the caller with a dangling reference.
const QList<ModelChoice>& noChoices() {
  static const QList<ModelChoice> empty;
  return empty;
}

// Gives an empty string when HOME is not set.
QString homeOf(const QProcessEnvironment& env) { return env.value(QStringLiteral("HOME")); }

// Sub-folders named by digits only, newest (highest) first; links are not followed.
QStringList numericDirs(const QString& folder) {
  static const QRegularExpression digits(QStringLiteral("^\\d+$"));
  QStringList names = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
  names.erase(std::remove_if(names.begin(), names.end(), [](const QString& n) { return !digits.match(n).hasMatch(); }),
              names.end());
  // Names are sorted as text, which equals number order only when they have the same length: 12
  // comes before 09, but an unpadded 9 would come before 10.
  std::sort(names.begin(), names.end(), std::greater<QString>());
  for (QString& n : names) n = folder + QLatin1Char('/') + n;
  return names;
}

// Walks year, month and day folders from the newest down and returns the first file whose name
// starts with rollout- and ends with the session id. For session abc the ending is -abc.jsonl; the
// leading dash keeps a file ending in xabc.jsonl from matching.
std::optional<QString> findCodexRollout(const QString& sessions, const QString& session) {
  const QString suffix = QLatin1Char('-') + session + QStringLiteral(".jsonl");
  int listed = 0;
  for (const QString& year : numericDirs(sessions)) {
    for (const QString& month : numericDirs(year)) {
      for (const QString& day : numericDirs(month)) {
        // The count runs over day folders of all months and years together. The 121st one ends the
        // whole search, which bounds the work for an unknown session but also means that older
        // sessions are not found.
        if (++listed > 120) return std::nullopt;
        const QFileInfoList entries = QDir(day).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& fi : entries) {
          const QString name = fi.fileName();
          if (name.startsWith(QLatin1String("rollout-")) && name.endsWith(suffix)) return fi.filePath();
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// The enum value is the index into the array, so the names must stand in the order of the enum's
// declaration: gemini is 2 and gives AiEngineKind.gemini. A new kind needs its name here, or the
// read runs past the end.
QString toString(AiEngineKind kind) {
  static const char* const names[] = {"claude", "codex", "gemini", "antigravity", "custom"};
  return QStringLiteral("AiEngineKind.") + QLatin1String(names[static_cast<int>(kind)]);
}

// The same index rule applies to the order of ResidentMode, where none is 3.
QString toString(ResidentMode mode) {
  static const char* const names[] = {"claudeStreamJson", "codexAppServer", "agyStreamJson", "none"};
  return QStringLiteral("ResidentMode.") + QLatin1String(names[static_cast<int>(mode)]);
}

const QList<ModelChoice> kClaudeModelChoices =
    choices({{"haiku", "haiku", "H"}, {"sonnet", "sonnet", "S"}, {"opus", "opus", "O"}, {"fable", "fable", "F"}});
// For Codex these are reasoning efforts, not models. They share the type and the ladder with the
// model lists, and modelArgv passes them as a config setting instead of --model.
const QList<ModelChoice> kCodexEffortChoices =
    choices({{"low", "low", "L"}, {"medium", "medium", "M"}, {"high", "high", "H"}, {"xhigh", "xhigh", "X"}});
const QList<ModelChoice> kAntigravityModelChoices = choices({{"gemini-3.8-flash-low", "flash-low", "fl"},
                                                             {"gemini-3.8-flash-medium", "flash-mid", "fm"},
                                                             {"gemini-3.8-flash-high", "flash-high", "fh"},
                                                             {"gemini-3.1-pro-low", "pro-low", "pl"},
                                                             {"gemini-3.1-pro-high", "pro-high", "ph"}});

// Must stay above kSelectableAiEngineSpecs: globals of one source file are initialised from top to
// bottom, and the next one copies rows out of this one.
const QList<AiEngineSpec> kAiEngineSpecs = makeTable();
// Position 2, the gemini row, is left out. The entries are copies of the table's rows.
const QList<AiEngineSpec> kSelectableAiEngineSpecs = {kAiEngineSpecs[0], kAiEngineSpecs[1], kAiEngineSpecs[3],
                                                      kAiEngineSpecs[4]};

// The set is filled on the first call and then kept. That call must come after the three lists are
// initialised, so globals of other source files should not use it while they are being built.
const QSet<QString>& kAllModelTierKeys() {
  static const QSet<QString> keys = [] {
    QSet<QString> s;
    for (const auto* list : {&kClaudeModelChoices, &kCodexEffortChoices, &kAntigravityModelChoices}) {
      for (const ModelChoice& c : *list) s.insert(c.id);
    }
    return s;
  }();
  return keys;
}

// ---- rows ----------------------------------------------------------------------------------

const AiEngineSpec& AiEngineSpec::byId(const QString& id) {
  // Searches the full table, so gemini is still found although the selectable list lacks it. The
  // reference points into a global and stays valid for the whole run.
  for (const AiEngineSpec& r : kAiEngineSpecs) {
    if (r.id == id) return r;
  }
  return kAiEngineSpecs[0];
}

// Each call gives a new parser, because a parser gathers the text and actions of what it is fed.
// Gemini and custom have no JSON format here, so their output is taken as plain lines.
std::unique_ptr<AiStreamParser> AiEngineSpec::newParser() const {
  switch (kind) {
    case AiEngineKind::claude: return std::make_unique<ClaudeStreamParser>();
    case AiEngineKind::codex: return std::make_unique<CodexStreamParser>();
    case AiEngineKind::antigravity: return std::make_unique<AntigravityStreamParser>();
    case AiEngineKind::gemini:
    case AiEngineKind::custom: break;
  }
  return std::make_unique<PlainTextParser>();
}

// Codex speaks two formats: exec prints typed events, while the app server sends messages with a
// method and params. The other kinds are read by the same parser in both cases.
std::unique_ptr<AiStreamParser> AiEngineSpec::newResidentParser() const {
  if (kind == AiEngineKind::codex) return std::make_unique<CodexAppServerParser>();
  return newParser();
}

const QList<ModelChoice>& AiEngineSpec::modelChoices() const {
  switch (kind) {
    case AiEngineKind::claude: return kClaudeModelChoices;
    case AiEngineKind::codex: return kCodexEffortChoices;
    case AiEngineKind::antigravity: return kAntigravityModelChoices;
    case AiEngineKind::gemini:
    case AiEngineKind::custom: break;
  }
  return noChoices();
}

ResidentMode AiEngineSpec::residentMode() const {
  switch (kind) {
    case AiEngineKind::claude: return ResidentMode::claudeStreamJson;
    case AiEngineKind::codex: return ResidentMode::codexAppServer;
    case AiEngineKind::antigravity: return ResidentMode::agyStreamJson;
    case AiEngineKind::gemini:
    case AiEngineKind::custom: break;
  }
  return ResidentMode::none;
}

// The id is checked against this engine's own list first, so a thread that still carries another
// engine's model starts without model arguments: opus on Codex gives an empty list. A known one,
// such as high on Codex, gives -c model_reasoning_effort=high.
QStringList AiEngineSpec::modelArgv(const std::optional<QString>& model) const {
  if (!model || indexOfChoice(modelChoices(), *model) < 0) return {};
  switch (kind) {
    case AiEngineKind::claude:
    case AiEngineKind::antigravity: return {QStringLiteral("--model"), *model};
    case AiEngineKind::codex: return {QStringLiteral("-c"), QStringLiteral("model_reasoning_effort=") + *model};
    case AiEngineKind::gemini:
    case AiEngineKind::custom: break;
  }
  return {};
}

// Codex takes resume as a subcommand right after exec, while Antigravity takes an option at the
// end. Both inserts use the same position, so the one made last stands first: codex exec --json -
// with session s1 becomes codex exec resume s1 --json -. For the other kinds the line comes back
// unchanged, without the session in it.
QStringList AiEngineSpec::resumeArgv(const QStringList& line, const QString& session) const {
  if (kind == AiEngineKind::codex) {
    const qsizetype i = line.indexOf(QStringLiteral("exec"));
    if (i < 0) return line;
    QStringList out = line;
    out.insert(i + 1, session);
    out.insert(i + 1, QStringLiteral("resume"));
    return out;
  }
  if (kind == AiEngineKind::antigravity) return line + QStringList{QStringLiteral("--conversation"), session};
  return line;
}

// The tool names form one argument separated by spaces, not five arguments. Other kinds get an
// empty list, which means that nothing is added to their line.
QStringList AiEngineSpec::noExecArgv() const {
  if (kind != AiEngineKind::claude) return {};
  return {QStringLiteral("--disallowedTools"), QStringLiteral("Bash BashOutput KillShell KillBash Task")};
}

QStringList AiEngineSpec::hostSettingsOnlyArgv() const {
  if (kind != AiEngineKind::claude) return {};
  return {QStringLiteral("--setting-sources"), QStringLiteral("user"), QStringLiteral("--strict-mcp-config")};
}

// None and an empty list mean different things. The custom row gives an empty list for a normal
// turn, while none comes only from a chat-only request to an engine without a tool-free line; in
// this table claude alone has one.
std::optional<QStringList> AiEngineSpec::baseArgv(bool chatOnly) const {
  if (!chatOnly) return argv;
  return chatOnlyArgv;
}

// A Korean message for the user that opens with the engine's label. It belongs to the case where
// baseArgv(true) gives none.
QString AiEngineSpec::chatOnlyRefusal() const {
  return label + QStringLiteral("에는 도구 없이 대화만 하는 실행 방식이 없어 이 요청은 실행하지 않습니다.");
}

// The empty name must be tested first, because resolveExecutablePath gives none for it and custom
// would then count as missing.
QCoro::Task<bool> AiEngineSpec::isInstalled(QProcessEnvironment env) const {
  if (executable.isEmpty()) co_return true;
  co_return (co_await resolveExecutablePath(std::move(env))).has_value();
}

QCoro::Task<std::optional<QString>> AiEngineSpec::resolveExecutablePath(QProcessEnvironment env) const {
  if (executable.isEmpty()) co_return std::nullopt;
  const QString exe = executable;  // the row may be a temporary of the caller
  // The coroutine can be suspended here and the row may be gone when it resumes, so from this
  // point only locals and the by-value env may be used, no members.
  const std::optional<QString> loginPath = co_await loginShellPath(env);
  co_return findExecutableIn(executableCandidateFolders(exe, env, loginPath), exe);
}

// ---- model helpers -------------------------------------------------------------------------

std::optional<ModelChoice> modelChoiceOf(const QList<ModelChoice>& list, const std::optional<QString>& id) {
  if (!id) return std::nullopt;
  const qsizetype i = indexOfChoice(list, *id);
  if (i < 0) return std::nullopt;
  return list[i];
}

// An unknown id is shown as it is, so a thread with a retired model still has a readable label.
QString modelLabelOf(const QList<ModelChoice>& list, const QString& id) {
  const qsizetype i = indexOfChoice(list, id);
  return i < 0 ? id : list[i].label;
}

// The three lists share no id at present. If one were added to two of them, the earlier list in
// this order would decide the label.
QString modelLabelAny(const QString& id) {
  for (const auto* list : {&kClaudeModelChoices, &kCodexEffortChoices, &kAntigravityModelChoices}) {
    const qsizetype i = indexOfChoice(*list, id);
    if (i >= 0) return (*list)[i].label;
  }
  return id;
}

// An id outside the list is shown by its first letter in upper case, so gpt gives G.
QString modelGlyphOf(const QList<ModelChoice>& list, const QString& id) {
  const qsizetype i = indexOfChoice(list, id);
  if (i >= 0) return list[i].glyph;
  if (id.isEmpty()) return QStringLiteral("?");
  return id.left(1).toUpper();
}

// Tiers are tried in the given order and the first one found anywhere in the lower-cased name
// wins. The fallback returns the original text, not the lower-cased copy.
QString modelTierOf(const QString& model) {
  const QString lower = model.toLower();
  for (const char* tier : {"haiku", "sonnet", "opus", "fable"}) {
    if (lower.contains(QLatin1String(tier))) return QLatin1String(tier);
  }
  return model;
}

// Steps by list position, so the lists' order is the ladder: high gives xhigh, and xhigh gives
// none. An unknown id also gives none, so the two cases look alike to the caller.
std::optional<QString> ladderUp(const QList<ModelChoice>& list, const QString& id) {
  const qsizetype i = indexOfChoice(list, id);
  if (i < 0 || i + 1 >= list.size()) return std::nullopt;
  return list[i + 1].id;
}

// The test covers both the unknown id, -1, and the lightest entry, 0.
std::optional<QString> ladderDown(const QList<ModelChoice>& list, const QString& id) {
  const qsizetype i = indexOfChoice(list, id);
  if (i <= 0) return std::nullopt;
  return list[i - 1].id;
}

// ---- answered models -----------------------------------------------------------------------

QCoro::Task<std::optional<QString>> codexAnsweredModel(QString session, QProcessEnvironment env) {
  // An empty id would search for any file ending in -.jsonl, which identifies no session.
  if (session.isEmpty()) co_return std::nullopt;
  const QString root = env.contains(QStringLiteral("CODEX_HOME")) ? env.value(QStringLiteral("CODEX_HOME"))
                                                                  : homeOf(env) + QStringLiteral("/.codex");
  const QString sessions = root + QStringLiteral("/sessions");
  if (!QFileInfo(sessions).isDir()) co_return std::nullopt;
  const std::optional<QString> file = findCodexRollout(sessions, session);
  if (!file) co_return std::nullopt;
  QFile f(*file);
  if (!f.open(QIODevice::ReadOnly)) co_return std::nullopt;
  // Both values are overwritten by each later turn_context line that names a model, so the last
  // such line wins. They are set together, which keeps an old effort from being paired with a
  // newer model.
  std::optional<QString> model;
  std::optional<QString> effort;
  while (!f.atEnd()) {
    const QByteArray raw = f.readLine();
    // A cheap byte test that spares parsing the other lines. The words may also occur inside some
    // other record's text, so the type is checked again after parsing.
    if (!raw.contains("\"turn_context\"")) continue;
    // Re-encode so that malformed bytes become replacement characters, not a parse failure.
    const auto line = parseJsonObjectLine(QString::fromUtf8(raw).toStdString());
    if (!line) continue;
    const Json* type = member(*line, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "turn_context") continue;
    const Json* payload = objectOf(*line, "payload");
    if (!payload) continue;
    const QString m = textOr(*payload, "model").trimmed();
    if (m.isEmpty()) continue;
    const QString e = textOr(*payload, "effort").trimmed();
    model = m;
    // The literal text null counts as no effort, and the answer is then the model alone.
    effort = (e.isEmpty() || e == u"null") ? std::nullopt : std::optional<QString>(e);
  }
  if (!model) co_return std::nullopt;
  if (effort) co_return *model + QStringLiteral(" \u00B7 ") + *effort;
  co_return model;
}

QCoro::Task<std::optional<QString>> antigravityAnsweredModel(QString conversation, QProcessEnvironment env) {
  if (conversation.isEmpty()) co_return std::nullopt;
  const QString folder = homeOf(env) + QStringLiteral("/.gemini/antigravity-cli/log");
  if (!QFileInfo(folder).isDir()) co_return std::nullopt;
  QStringList names;
  for (const QFileInfo& fi : QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot)) {
    const QString n = fi.fileName();
    if (n.startsWith(QLatin1String("cli-")) && n.endsWith(QLatin1String(".log"))) names.append(n);
  }
  // Descending name order, so the 40 logs kept below are the last ones by name.
  std::sort(names.begin(), names.end(), std::greater<QString>());
  if (names.size() > 40) names = names.mid(0, 40);
  static const QRegularExpression re(QStringLiteral(R"re(selected model override to backend: label="([^"]+)")re"));
  for (const QString& n : names) {
    QFile f(folder + QLatin1Char('/') + n);
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(f.readAll());
    // The first log that mentions the conversation decides. If it names no model the answer is
    // none, and older logs are not searched.
    if (!text.contains(conversation)) continue;
    std::optional<QString> last;
    // A log may hold several overrides; the last label that is not blank is the one that counts.
    for (auto it = re.globalMatch(text); it.hasNext();) {
      const QString label = it.next().captured(1).trimmed();
      if (!label.isEmpty()) last = label;
    }
    co_return last;
  }
  co_return std::nullopt;
}

// ---- Codex rules ---------------------------------------------------------------------------

std::optional<QString> codexRulesDir(const QProcessEnvironment& env) {
  // value() gives an empty string for an unset variable, so a CODEX_HOME that is set but empty
  // falls through to HOME as well.
  const QString codexHome = env.value(QStringLiteral("CODEX_HOME"));
  if (!codexHome.isEmpty()) return codexHome + QStringLiteral("/rules");
  const QString home = homeOf(env);
  if (!home.isEmpty()) return home + QStringLiteral("/.codex/rules");
  return std::nullopt;
}

// The flag is set before any work, so a failed write is not tried again by this keeper. There is
// no suspension point between the test and the set, so a second call on the same thread cannot
// slip in between.
QCoro::Task<void> CodexRulesKeeper::ensure(QProcessEnvironment env, AppLogFn log) {
  if (attempted_) co_return;
  attempted_ = true;
  const std::optional<QString> dir = codexRulesDir(env);
  if (!dir) co_return;
  const QString path = *dir + QStringLiteral("/torvane_url_open.rules");
  const QByteArray want(kRuleText);
  {
    // The whole content is compared, so a file that was edited by hand is replaced by kRuleText,
    // while an equal one is left alone without a log line. The block closes the file before the
    // new one is moved over the same path, which Windows can refuse while it is open.
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly) && existing.readAll() == want) co_return;
  }
  QString error;
  if (!QDir().mkpath(*dir)) {
    error = QStringLiteral("cannot create ") + *dir;
  } else {
    // QSaveFile writes to a temporary file and puts it in place on commit, so a short write or a
    // failed commit leaves the former rules file as it was.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(want) != want.size() || !out.commit()) {
      error = out.errorString();
    }
  }
  // The log function may be empty, and calling an empty std::function would throw.
  if (!log) co_return;
  if (error.isEmpty()) {
    log(QStringLiteral("codex rules: wrote ") + path);
  } else {
    log(QStringLiteral("codex rules: write failed — ") + error);
  }
}

QCoro::Task<void> ensureCodexRules(AppLogFn log, QProcessEnvironment env) {
  // One keeper for the process, so the environment of the first call decides which folder is used
  // for the rest of the run.
  static CodexRulesKeeper keeper;
  co_await keeper.ensure(std::move(env), std::move(log));
}

}  // namespace torvane::app
