#pragma once
// The AI tools set-up: on the first start after an installation that asked for AI tools, Node.js
// and the Codex and Claude engines are installed without further questions and their sign-in
// windows opened; its progress is shown by the set-up card. Linux forms: the installer's request
// is a machine-wide file under $ProgramData/Torvane/Setup and the done stamp a file in the user's
// config folder (both in `reg query` text form); Node.js comes as the official linux-x64 tarball,
// checked against SHASUMS256.txt whose signature gpgv checks, into the user's data folder.
#include <QCoroTask>
#include <QMap>
#include <QObject>
#include <QProcessEnvironment>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "app/chat/engines/ai_engine.h"

class QFile;
class QNetworkAccessManager;

namespace torvane::app {

struct AiToolsRequest {
  QString setupStamp;
  bool installNode = false;
  bool installCodex = false;
  bool installClaude = false;
};

enum class AiToolStepState { pending, running, done, failed, skipped };
enum class AiToolsPhase { idle, running, done, failed };

struct AiToolStep {
  QString id;  // node, codex, claude
  QString label;
  std::optional<AiEngineSpec> spec;
  std::optional<QString> package;
  AiToolStepState state = AiToolStepState::pending;
  QString note;
};

// Value name -> data of `reg query` output lines ("    Name    REG_SZ    data").
QMap<QString, QString> parseRegQuery(const QString& text);
// A flag's data: non-empty and a non-zero integer (0x.. hexadecimal).
bool regFlag(const QString& data);
std::optional<AiToolsRequest> aiToolsRequestFrom(const QMap<QString, QString>& values);
// The plan in the order Node.js, Codex, Claude; `lang` 0 is Korean, any other English.
QList<AiToolStep> planAiToolSteps(const AiToolsRequest& r, bool claudeInstalled, bool codexInstalled, bool nodeFound,
                                  int lang);
// Done engine steps not tried yet whose engine is not signed in, in plan order.
QList<AiToolStep> enginesNeedingLogin(const QList<AiToolStep>& steps, const QSet<QString>& tried,
                                      const std::function<bool(const QString& id)>& signedIn);
// codex: <CODEX_HOME or HOME/.codex>/auth.json; claude: <CLAUDE_CONFIG_DIR or HOME/.claude>/.credentials.json.
std::optional<QString> engineLoginFilePath(const QString& id, const QProcessEnvironment& env);

struct AiToolsSetupEnv {
  // HOME, PATH, ProgramData, XDG_CONFIG_HOME, XDG_DATA_HOME, TMPDIR, CODEX_HOME, CLAUDE_CONFIG_DIR.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  QString supportDir;                                   // holds logs/ai_tools_setup.log
  QString site = QStringLiteral("https://nodejs.org");  // the Node.js download site
  QString keyring;                                      // gpgv keyring of the Node.js release signers
  QString terminal = QStringLiteral("x-terminal-emulator");
  QMap<QString, QString> packages;  // what npm installs per engine id (default: the package)
  int downloadLimitMs = 300000;
  int npmLimitMs = 900000;
  int retryStepMs = 3000;
  int loginPollMs = 2000;
  std::function<int()> lang;                   // 0 Korean, else English
  std::function<void(const QString&)> appLog;  // the app log
  // The app's: TORVANE_NODE_DIST_URL, TORVANE_NODE_KEYRING (default
  // $ProgramData/Torvane/Setup/nodejs-keyring.gpg), the support folder, the UI language.
  static AiToolsSetupEnv appDefaults();
};

class AiToolsSetup : public QObject {
  Q_OBJECT
  Q_PROPERTY(int phase READ phaseValue NOTIFY phaseChanged)
  Q_PROPERTY(QVariantList steps READ stepsValue NOTIFY stepsChanged)
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString logPath READ logPathValue NOTIFY logPathChanged)
  Q_PROPERTY(QString loginNote READ loginNote NOTIFY loginNoteChanged)
  Q_PROPERTY(bool visible READ visible NOTIFY visibleChanged)

 public:
  explicit AiToolsSetup(AiToolsSetupEnv env, QObject* parent = nullptr);
  ~AiToolsSetup() override;

  AiToolsSetupEnv& env() { return env_; }
  AiToolsPhase phase() const { return phase_; }
  const QList<AiToolStep>& steps() const { return steps_; }
  const QString& status() const { return status_; }
  const std::optional<QString>& logPath() const { return logPath_; }
  const QString& loginNote() const { return loginNote_; }
  bool visible() const { return visible_; }
  const std::optional<AiToolsRequest>& request() const { return request_; }

  // The request file and the done-stamp file.
  QString requestFile() const;
  QString doneFile() const;

  // At the main window's first show and every focus; acts once per run.
  QCoro::Task<void> maybeStart();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void hide();
  Q_INVOKABLE void markDone();
  // Opens the engine's sign-in window without waiting (launchLoginAsync: whether one was started).
  Q_INVOKABLE void launchLogin(const QString& engineId);
  QCoro::Task<bool> launchLoginAsync(AiEngineSpec spec);

  // One whole run (awaitable in tests; retry() starts it).
  QCoro::Task<void> _run();
  // The automatic sign-in pass (the run starts it without waiting).
  QCoro::Task<void> _autoLogin();
  bool autoLoginBusy() const { return autoLoginBusy_; }

  // Test access: sets the state the card shows.
  void setStateForTest(AiToolsPhase phase, QList<AiToolStep> steps, QString status, QString loginNote,
                       std::optional<QString> logPath, bool visible);
  void setRequestForTest(std::optional<AiToolsRequest> r) { request_ = std::move(r); }

 signals:
  void phaseChanged();
  void stepsChanged();
  void statusChanged();
  void logPathChanged();
  void loginNoteChanged();
  void visibleChanged();

 private:
  int phaseValue() const { return static_cast<int>(phase_); }
  QVariantList stepsValue() const;
  QString logPathValue() const { return logPath_.value_or(QString()); }
  QString tr2(const QString& ko, const QString& en) const;
  QString host() const;
  std::function<void(QString)> appLog() const;
  void setPhase(AiToolsPhase p);
  void setVisible(bool v);
  void _say(const QString& text);
  void setLoginNote(const QString& text);
  void setStep(int i, AiToolStepState state, const QString& note);
  void _fail(int i, const QString& note) { setStep(i, AiToolStepState::failed, note); }
  void _logLine(const QString& text);
  QString stepsText() const;
  std::optional<QString> resolveNode() const;
  bool signedIn(const QString& id) const;

  QCoro::Task<bool> _installNode(int i);
  // _installNode's steps: the download (three tries), the tarball's bytes once its signed
  // checksum matches (empty otherwise), the unpacking into place.
  QCoro::Task<std::optional<QString>> _downloadNodeTries(QString folder);
  QCoro::Task<QByteArray> _verifiedNodeTarball(QString tarball, QString version);
  QCoro::Task<bool> _unpackNode(int i, QString version, QByteArray tarBytes);
  void _linkNodeTools(const QString& dest);
  // Downloads the release files into `folder` (this user's own); the version.
  QCoro::Task<QString> _downloadNode(int attempt, QString folder);
  QCoro::Task<QByteArray> fetch(QString url, QString target);
  QCoro::Task<void> _installEngine(int i);
  QCoro::Task<QProcessEnvironment> _npmEnvironment(QString nodeDir, QString prefix);
  QCoro::Task<int> _runNpm(QString node, QProcessEnvironment child, QStringList npmArgs, QString package);
  // The sign-in window: the started process (waiting mode) or none.
  QCoro::Task<bool> _startLoginConsole(AiEngineSpec spec, bool wait, int stepIndex, QString note = {});

  AiToolsSetupEnv env_;
  AiToolsPhase phase_ = AiToolsPhase::idle;
  QList<AiToolStep> steps_;
  QString status_;
  std::optional<QString> logPath_;
  QString loginNote_;
  bool visible_ = false;
  std::optional<AiToolsRequest> request_;
  bool started_ = false;
  std::unique_ptr<QFile> log_;
  QSet<QString> loginTried_;
  bool autoLoginBusy_ = false;
  std::unique_ptr<QNetworkAccessManager> net_;
};

}  // namespace torvane::app
