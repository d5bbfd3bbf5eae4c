/*
 * Carries out a one-time request to install Node.js, Codex and Claude Code for the current user,
 * then opens terminal windows for signing in. maybeStart reads the request and compares its stamp
 * with the user's done file; _run turns it into a list of steps, works through them in order and
 * hands over to _autoLogin. steps_ is the shared state: the install and sign-in coroutines address
 * its entries by index, and the signals tell observers of changes. Node comes before the engines
 * because npm needs it, and the stamp is written only when every step is done.
 */
#include "app/chat/onboarding/ai_tools_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include "app/chat/engines/cli_launch.h"
#include "app/core/app_log.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/support_dir.h"

namespace torvane::app {

namespace {

// The version becomes part of URLs, file names and the install folder, so _downloadNode accepts
// just this form: v22.1.0 passes, while v22.1.0-rc.1, an empty string or text with a slash does
// not.
const QRegularExpression& versionForm() {
  static const QRegularExpression re(QStringLiteral(R"(^v\d+\.\d+\.\d+$)"));
  return re;
}

QString stateName(AiToolStepState s) {
  switch (s) {
    case AiToolStepState::pending: return QStringLiteral("pending");
    case AiToolStepState::running: return QStringLiteral("running");
    case AiToolStepState::done: return QStringLiteral("done");
    case AiToolStepState::failed: return QStringLiteral("failed");
    case AiToolStepState::skipped: return QStringLiteral("skipped");
  }
  return {};
}

QString phaseName(AiToolsPhase p) {
  switch (p) {
    case AiToolsPhase::idle: return QStringLiteral("idle");
    case AiToolsPhase::running: return QStringLiteral("running");
    case AiToolsPhase::done: return QStringLiteral("done");
    case AiToolsPhase::failed: return QStringLiteral("failed");
  }
  return {};
}

QString tx(int lang, const QString& ko, const QString& en) { return lang == 0 ? ko : en; }

// Waits up to `ms` for `p` to end; false on a time-out.
QCoro::Task<bool> waitExit(QProcess* p, int ms) {
  // Checked before waiting: a process that has already ended emits finished no more, and the wait
  // would last the full time.
  if (p->state() == QProcess::NotRunning) co_return true;
  const auto r = co_await qCoro(p, &QProcess::finished, std::chrono::milliseconds(ms));
  // The state is asked again because a process can stop running without its finished signal being
  // seen here. True therefore means "no longer running", not "succeeded"; callers look at the exit
  // code for that.
  co_return r.has_value() || p->state() == QProcess::NotRunning;
}


// A crash has no meaningful exit code, so it becomes -1 and cannot pass for the 0 of success.
int exitCodeOf(const QProcess& p) { return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1; }

// The folders below come from the environment handed in, not from the process's own, so one
// changed environment moves all of them together.
QString home(const QProcessEnvironment& env) { return env.value(QStringLiteral("HOME")); }

// An empty variable counts as unset, as the XDG rules have it, and the usual folder under the home
// is taken.
QString configDir(const QProcessEnvironment& env) {
  const QString x = env.value(QStringLiteral("XDG_CONFIG_HOME"));
  return x.isEmpty() ? home(env) + QStringLiteral("/.config") : x;
}

QString dataDir(const QProcessEnvironment& env) {
  const QString x = env.value(QStringLiteral("XDG_DATA_HOME"));
  return x.isEmpty() ? home(env) + QStringLiteral("/.local/share") : x;
}

QString tempDir(const QProcessEnvironment& env) {
  const QString t = env.value(QStringLiteral("TMPDIR"));
  return t.isEmpty() ? QStringLiteral("/tmp") : t;
}

// A fresh folder in `parent` that only this user can enter (mkdtemp makes it 0700 and never
// takes a name that exists); empty when it cannot be made.
QString privateFolder(const QString& parent, const QString& prefix) {
  // mkdtemp needs the six X as the last characters and overwrites them in place, hence a mutable
  // byte array that is read back after the call.
  QByteArray name = QFile::encodeName(parent + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX"));
  if (!::mkdtemp(name.data())) return {};
  return QFile::decodeName(name);
}

// The whole file, read through one descriptor opened without following a link.
std::optional<QByteArray> readPrivate(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  QFile f;
  // Once open succeeds, the QFile owns the descriptor and closes it. When it fails, the descriptor
  // is still ours and would leak without the close.
  if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return std::nullopt;
  }
  return f.readAll();
}

// The default lies in the user's home, so a global npm install there does not need write access to
// a system folder.
QString npmPrefix(const QProcessEnvironment& env) {
  const QString p = env.value(QStringLiteral("NPM_CONFIG_PREFIX"));
  return p.isEmpty() ? home(env) + QStringLiteral("/.npm-global") : p;
}

}  // namespace

// ---- pure steps ------------------------------------------------------------------------------

QMap<QString, QString> parseRegQuery(const QString& text) {
  // A value line is indented and holds a name without blanks, a REG_ type and the data: "
  // InstallNode    REG_DWORD    0x1" gives InstallNode = "0x1". Key headings start at the first
  // column and do not match.
  static const QRegularExpression line(QStringLiteral(R"(^\s+(\S+)\s+REG_[A-Z_]+\s*(.*)$)"));
  QMap<QString, QString> out;
  for (const QString& l : text.split(QRegularExpression(QStringLiteral("\r?\n")))) {
    const auto m = line.match(l);
    // A name that appears twice keeps its last value, and a value without data is stored as an
    // empty string.
    if (m.hasMatch()) out.insert(m.captured(1), m.captured(2).trimmed());
  }
  return out;
}

// True for a number other than zero: "0x1" and "1" are true; "0x0", "", "yes" and a number too
// large for 64 bits are false, the last two because the conversion fails.
bool regFlag(const QString& data) {
  const QString t = data.trimmed();
  if (t.isEmpty()) return false;
  bool ok = false;
  qulonglong v = 0;
  if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
    v = t.mid(2).toULongLong(&ok, 16);
  } else {
    // Read as signed so that "-1" parses; the cast keeps it non-zero, so it counts as set.
    v = static_cast<qulonglong>(t.toLongLong(&ok, 10));
  }
  return ok && v != 0;
}

// Without a stamp there is no request, since a finished run could not be recorded or recognised
// later. A flag that is absent reads as an empty string and so as false.
std::optional<AiToolsRequest> aiToolsRequestFrom(const QMap<QString, QString>& values) {
  const QString stamp = values.value(QStringLiteral("SetupStamp"));
  if (stamp.isEmpty()) return std::nullopt;
  return AiToolsRequest{stamp, regFlag(values.value(QStringLiteral("InstallNode"))),
                        regFlag(values.value(QStringLiteral("InstallCodex"))),
                        regFlag(values.value(QStringLiteral("InstallClaude")))};
}

// Decides the starting state of each step without doing any work. With Node and Codex requested
// and neither present, the result is node pending, codex pending. With Codex alone requested and
// no node found, it is codex failed at once.
QList<AiToolStep> planAiToolSteps(const AiToolsRequest& r, bool claudeInstalled, bool codexInstalled, bool nodeFound,
                                  int lang) {
  QList<AiToolStep> out;
  // A Node that is still to be installed counts as available, otherwise the engines that depend on
  // it would be planned as failed.
  const bool nodeAvailable = nodeFound || r.installNode;
  if (r.installNode && !nodeFound) {
    out.append(AiToolStep{QStringLiteral("node"),
                          QStringLiteral("Node.js (LTS)"),
                          std::nullopt,
                          std::nullopt,
                          AiToolStepState::pending,
                          {}});
  }
  const auto engine = [&](const QString& id, const QString& package, bool installed) {
    AiToolStep s{id, AiEngineSpec::byId(id).label, AiEngineSpec::byId(id), package, AiToolStepState::pending, {}};
    // Tested before the Node check: an engine that is already there is done even on a machine
    // where no node is found.
    if (installed) {
      s.state = AiToolStepState::done;
      s.note = tx(lang, QStringLiteral("이미 설치되어 있습니다"), QStringLiteral("Already installed"));
    } else if (!nodeAvailable) {
      s.state = AiToolStepState::failed;
      s.note = tx(lang, QStringLiteral("Node.js가 없어 설치하지 못했습니다"),
                  QStringLiteral("Node.js is missing, so this could not be installed"));
    }
    out.append(s);
  };
  // Engines are appended after the node step because _run works through the list from front to
  // back.
  if (r.installCodex) engine(QStringLiteral("codex"), QStringLiteral("@openai/codex"), codexInstalled);
  if (r.installClaude) engine(QStringLiteral("claude"), QStringLiteral("@anthropic-ai/claude-code"), claudeInstalled);
  return out;
}

// Picks the installed engines that have no sign-in file and whose window has not been opened
// automatically yet. The node step has no spec and so never qualifies.
QList<AiToolStep> enginesNeedingLogin(const QList<AiToolStep>& steps, const QSet<QString>& tried,
                                      const std::function<bool(const QString& id)>& signedIn) {
  QList<AiToolStep> out;
  for (const AiToolStep& s : steps) {
    if (s.spec && s.state == AiToolStepState::done && !tried.contains(s.id) && !signedIn(s.id)) out.append(s);
  }
  return out;
}

// The engine's own variable wins over the home folder: CODEX_HOME=/x gives /x/auth.json, and with
// it unset and HOME=/home/u the path is /home/u/.codex/auth.json. None for an unknown id or when
// neither variable is set.
std::optional<QString> engineLoginFilePath(const QString& id, const QProcessEnvironment& env) {
  const auto folder = [&](const char* var, const char* sub) -> std::optional<QString> {
    const QString v = env.value(QString::fromLatin1(var));
    if (!v.isEmpty()) return v;
    const QString h = home(env);
    if (h.isEmpty()) return std::nullopt;
    return h + QLatin1Char('/') + QString::fromLatin1(sub);
  };
  if (id == QLatin1String("codex")) {
    const auto d = folder("CODEX_HOME", ".codex");
    return d ? std::optional<QString>(*d + QStringLiteral("/auth.json")) : std::nullopt;
  }
  if (id == QLatin1String("claude")) {
    const auto d = folder("CLAUDE_CONFIG_DIR", ".claude");
    return d ? std::optional<QString>(*d + QStringLiteral("/.credentials.json")) : std::nullopt;
  }
  return std::nullopt;
}

// ---- the set-up object -------------------------------------------------------------------------

AiToolsSetup::AiToolsSetup(AiToolsSetupEnv env, QObject* parent)
    : QObject(parent), env_(std::move(env)), net_(std::make_unique<QNetworkAccessManager>()) {}

AiToolsSetup::~AiToolsSetup() = default;

// Language 0 is Korean and every other number English; without a language callback the text is
// English.
QString AiToolsSetup::tr2(const QString& ko, const QString& en) const {
  return tx(env_.lang ? env_.lang() : 1, ko, en);
}

// Captures a copy of the callback instead of this, so a detached task can still report an error
// through it without touching the object. An unset callback is tolerated.
std::function<void(QString)> AiToolsSetup::appLog() const {
  return [log = env_.appLog](QString line) {
    if (log) log(line);
  };
}

QString AiToolsSetup::host() const { return QUrl(env_.site).host(); }

// This file is shared by the whole machine while doneFile lies in the user's configuration, so
// each user account goes through the same request once.
QString AiToolsSetup::requestFile() const {
  QString pd = env_.env.value(QStringLiteral("ProgramData"));
  if (pd.isEmpty()) pd = QStringLiteral("/var/lib");
  return pd + QStringLiteral("/Torvane/Setup/request.txt");
}

QString AiToolsSetup::doneFile() const { return configDir(env_.env) + QStringLiteral("/Torvane/Setup/done.txt"); }

// The state goes out as the number of its enum value, so reordering AiToolStepState changes what
// readers of this list receive. The engine flag separates steps with a sign-in from the node step.
QVariantList AiToolsSetup::stepsValue() const {
  QVariantList out;
  for (const AiToolStep& s : steps_) {
    out.append(QVariantMap{{QStringLiteral("id"), s.id},
                           {QStringLiteral("label"), s.label},
                           {QStringLiteral("state"), static_cast<int>(s.state)},
                           {QStringLiteral("note"), s.note},
                           {QStringLiteral("engine"), s.spec.has_value()}});
  }
  return out;
}

// Signals a real change only; setting the same phase twice stays silent.
void AiToolsSetup::setPhase(AiToolsPhase p) {
  if (phase_ == p) return;
  phase_ = p;
  emit phaseChanged();
}

void AiToolsSetup::setVisible(bool v) {
  if (visible_ == v) return;
  visible_ = v;
  emit visibleChanged();
}

void AiToolsSetup::_say(const QString& text) {
  status_ = text;
  emit statusChanged();
}

void AiToolsSetup::setLoginNote(const QString& text) {
  loginNote_ = text;
  emit loginNoteChanged();
}

// The index is not checked: it must come from the current steps_, which _run replaces when it
// makes a new plan.
void AiToolsSetup::setStep(int i, AiToolStepState state, const QString& note) {
  steps_[i].state = state;
  steps_[i].note = note;
  emit stepsChanged();
}

// Goes through the same setters and signals as a real run, so observers see the given state as
// they would see a live one.
void AiToolsSetup::setStateForTest(AiToolsPhase phase, QList<AiToolStep> steps, QString status, QString loginNote,
                                   std::optional<QString> logPath, bool visible) {
  steps_ = std::move(steps);
  emit stepsChanged();
  _say(status);
  setLoginNote(loginNote);
  logPath_ = std::move(logPath);
  emit logPathChanged();
  setPhase(phase);
  setVisible(visible);
}

// The file is opened at the first line and kept open for appending. Without a support folder lines
// are dropped. If opening fails, log_ stays set but closed, so later lines return early and the
// open is not tried again.
void AiToolsSetup::_logLine(const QString& text) {
  if (!log_) {
    if (env_.supportDir.isEmpty()) return;
    const QString dir = env_.supportDir + QStringLiteral("/logs");
    QDir().mkpath(dir);
    logPath_ = dir + QStringLiteral("/ai_tools_setup.log");
    emit logPathChanged();
    log_ = std::make_unique<QFile>(*logPath_);
    if (!log_->open(QIODevice::WriteOnly | QIODevice::Append)) return;
  }
  if (!log_->isOpen()) return;
  const QString time = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  log_->write((QLatin1Char('[') + time + QStringLiteral("] ") + text + QLatin1Char('\n')).toUtf8());
  // Flushed per line, so what was logged before a crash or during a long install can already be
  // read in the file.
  log_->flush();
}

QString AiToolsSetup::stepsText() const {
  QStringList parts;
  for (const AiToolStep& s : steps_) parts << s.id + QLatin1Char(':') + stateName(s.state);
  return parts.join(QLatin1Char(','));
}

// ~/.local/bin is searched before the PATH because _linkNodeTools puts its links there; a fresh
// install is found even when that folder is not on the PATH.
std::optional<QString> AiToolsSetup::resolveNode() const {
  QStringList folders;
  const QString h = home(env_.env);
  if (!h.isEmpty()) folders << h + QStringLiteral("/.local/bin");
  for (const QString& p : env_.env.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    folders << p;
  }
  return findExecutableIn(folders, QStringLiteral("node"));
}

// Judged by the existence of the engine's credentials file alone; its content is not read, so an
// expired sign-in still counts.
bool AiToolsSetup::signedIn(const QString& id) const {
  const auto f = engineLoginFilePath(id, env_.env);
  return f && QFileInfo::exists(*f);
}

// Runs at most once per object, whatever the outcome; later attempts go through retry. A missing
// request file, one without a stamp and one with no tool selected all end here quietly.
QCoro::Task<void> AiToolsSetup::maybeStart() {
  if (started_) co_return;
  started_ = true;
  try {
    QFile req(requestFile());
    if (!req.open(QIODevice::ReadOnly)) co_return;
    const auto r = aiToolsRequestFrom(parseRegQuery(QString::fromUtf8(req.readAll())));
    if (!r || !(r->installNode || r->installCodex || r->installClaude)) co_return;
    QFile done(doneFile());
    if (done.open(QIODevice::ReadOnly)) {
      // Only an equal stamp means the work is done. A request with a new stamp runs again, even if
      // it names the same tools.
      if (parseRegQuery(QString::fromUtf8(done.readAll())).value(QStringLiteral("AiToolsDone")) == r->setupStamp) {
        co_return;
      }
    }
    // Kept for retry and markDone, which both do nothing without it.
    request_ = r;
    co_await _run();
  } catch (const std::exception& e) {
    if (env_.appLog) env_.appLog(QStringLiteral("ai_tools_setup: maybeStart failed: ") + QString::fromUtf8(e.what()));
  }
}

void AiToolsSetup::retry() {
  // A second run at the same time would replace steps_ while the first still writes to it by
  // index.
  if (!request_ || phase_ == AiToolsPhase::running) return;
  detach(_run(), QStringLiteral("ai_tools_setup: retry"), appLog());
}

void AiToolsSetup::hide() { setVisible(false); }

// Writes through QSaveFile, so the done file is replaced as a whole on commit and an interrupted
// write leaves the former one in place.
void AiToolsSetup::markDone() {
  if (!request_ || request_->setupStamp.isEmpty()) return;
  const QString path = doneFile();
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return;
  // Same layout as parseRegQuery expects, since maybeStart reads it back that way; without the
  // leading blanks the line would not match and the request would run again at the next start.
  f.write((QStringLiteral("    AiToolsDone    REG_SZ    ") + request_->setupStamp + QLatin1Char('\n')).toUtf8());
  f.commit();
}

QCoro::Task<void> AiToolsSetup::_run() {
  // A copy, because the coroutine pauses many times below and should keep the values it started
  // with.
  const AiToolsRequest r = *request_;
  setPhase(AiToolsPhase::running);
  _say({});
  setLoginNote({});
  const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
  _logLine(QStringLiteral("=== start stamp=\"%1\" node=%2 codex=%3 claude=%4")
               .arg(r.setupStamp, flag(r.installNode), flag(r.installCodex), flag(r.installClaude)));
  // Comes before the lookups, as the user may have installed or removed something since the last
  // attempt.
  clearCliLaunchCaches();
  const auto node = resolveNode();
  const bool codex = co_await AiEngineSpec::byId(QStringLiteral("codex")).isInstalled(env_.env);
  const bool claude = co_await AiEngineSpec::byId(QStringLiteral("claude")).isInstalled(env_.env);
  steps_ = planAiToolSteps(r, claude, codex, node.has_value(), env_.lang ? env_.lang() : 1);
  emit stepsChanged();
  _logLine(QStringLiteral("plan: node=") + node.value_or(QStringLiteral("(none)")) + QStringLiteral(" steps=") +
           stepsText());
  // Also true for an empty plan, for example when only Node was requested and one is already
  // there.
  const bool allDone = std::all_of(steps_.begin(), steps_.end(),
                                   [](const AiToolStep& s) { return s.state == AiToolStepState::done; });
  if (allDone) {
    markDone();
    // Even with nothing to install, an engine that lacks a sign-in keeps the flow going; only when
    // there is none does the phase return to idle, with the panel left as it is.
    if (enginesNeedingLogin(steps_, loginTried_, [this](const QString& id) { return signedIn(id); }).isEmpty()) {
      setPhase(AiToolsPhase::idle);
      _logLine(QStringLiteral("nothing to do"));
      co_return;
    }
    _logLine(QStringLiteral("nothing to install — sign-in only"));
    setPhase(AiToolsPhase::done);
  } else {
    setVisible(true);
    bool nodeAvailable = node.has_value();
    for (int i = 0; i < steps_.size(); ++i) {
      // Steps the plan already settled as done or failed are left alone.
      if (steps_[i].state != AiToolStepState::pending) continue;
      if (steps_[i].id == QLatin1String("node")) {
        // The result decides about the engines that follow: when Node cannot be installed, they
        // are marked skipped and npm is not started.
        nodeAvailable = co_await _installNode(i);
      } else if (nodeAvailable) {
        co_await _installEngine(i);
      } else {
        setStep(i, AiToolStepState::skipped,
                tr2(QStringLiteral("Node.js가 있어야 설치할 수 있습니다"), QStringLiteral("Requires Node.js")));
      }
    }
    const bool bad = std::any_of(steps_.begin(), steps_.end(), [](const AiToolStep& s) {
      // A skipped step counts as a failure too. The stamp is then not written, so the request is
      // taken up again at the next start of the app as well as by retry.
      return s.state == AiToolStepState::failed || s.state == AiToolStepState::skipped;
    });
    setPhase(bad ? AiToolsPhase::failed : AiToolsPhase::done);
    _say({});
    if (!bad) markDone();
    _logLine(QStringLiteral("=== end phase=") + phaseName(phase_) + QLatin1Char(' ') + stepsText());
  }
  setVisible(true);
  // Started after partial failures as well, so an engine that did install still gets its sign-in.
  // It is detached because it can wait for the user for a long time while this run is already
  // over.
  detach(_autoLogin(), QStringLiteral("ai_tools_setup: auto login"), appLog());
}

// Downloads the whole body into memory, returns it and, given a target, also stores it there with
// access for this user only. Every failure is thrown, which makes _downloadNodeTries try again.
QCoro::Task<QByteArray> AiToolsSetup::fetch(QString url, QString target) {
  QNetworkRequest req{QUrl(url)};
  req.setTransferTimeout(env_.downloadLimitMs);
  std::unique_ptr<QNetworkReply> reply(net_->get(req));
  // A reply that is already finished would not emit the signal again, and the wait would not end.
  if (!reply->isFinished()) co_await qCoro(reply.get(), &QNetworkReply::finished);
  if (reply->error() != QNetworkReply::NoError) throw std::runtime_error(reply->errorString().toStdString());
  const QByteArray body = reply->readAll();
  if (!target.isEmpty()) {
    // The target lies in the download's own folder; a link there is not followed.
    const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    QFile f;
    const bool opened = fd >= 0 && f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    if (fd >= 0 && !opened) ::close(fd);
    // The flush is part of the check: buffered data may fail only when it reaches the disk, for
    // example when that is full.
    if (!opened || f.write(body) != body.size() || !f.flush()) {
      throw std::runtime_error(("cannot write " + target).toStdString());
    }
  }
  co_return body;
}

// Fetches the release list, the tarball, its checksum list and that list's signature, and returns
// the version. The files are named after the tarball plus .sums and .sig; _installNode and
// _verifiedNodeTarball build the same names again, so they must change together.
QCoro::Task<QString> AiToolsSetup::_downloadNode(int attempt, QString folder) {
  Q_UNUSED(attempt);
  const QByteArray indexBytes = co_await fetch(env_.site + QStringLiteral("/dist/index.json"), {});
  const QJsonArray index = QJsonDocument::fromJson(indexBytes).array();
  QString version;
  for (const QJsonValue& v : index) {
    const QJsonObject o = v.toObject();
    const QJsonValue lts = o.value(QStringLiteral("lts"));
    // The field holds either false or the release line's name as a string, so both types are
    // handled.
    const bool isLts = lts.isString() ? !lts.toString().isEmpty() : lts.toBool();
    if (isLts && o.value(QStringLiteral("files")).toArray().contains(QStringLiteral("linux-x64"))) {
      version = o.value(QStringLiteral("version")).toString();
      // The first match is taken; the Node.js list has its newest releases first.
      break;
    }
  }
  // Also catches the case where no entry matched, as the version is then empty.
  if (!versionForm().match(version).hasMatch()) throw std::runtime_error("No Node.js LTS linux-x64 tarball found.");
  const QString base = env_.site + QStringLiteral("/dist/") + version + QLatin1Char('/');
  const QString tarball = folder + QStringLiteral("/torvane_node_") + version + QStringLiteral(".tar.gz");
  co_await fetch(base + QStringLiteral("node-") + version + QStringLiteral("-linux-x64.tar.gz"), tarball);
  if (QFileInfo(tarball).size() == 0) throw std::runtime_error("Node.js tarball download is empty.");
  co_await fetch(base + QStringLiteral("SHASUMS256.txt"), tarball + QStringLiteral(".sums"));
  co_await fetch(base + QStringLiteral("SHASUMS256.txt.sig"), tarball + QStringLiteral(".sig"));
  co_return version;
}

QCoro::Task<bool> AiToolsSetup::_installNode(int i) {
  setStep(i, AiToolStepState::running,
          tr2(host() + QStringLiteral("에서 내려받는 중…"),
              QStringLiteral("Downloading from ") + host() + QStringLiteral("…")));
  // Everything downloaded stays in a fresh folder of this user's own until it is unpacked.
  const QString folder = privateFolder(tempDir(env_.env), QStringLiteral("torvane_node_"));
  const std::optional<QString> version = co_await _downloadNodeTries(folder);
  if (!version) {
    _fail(i, tr2(host() + QStringLiteral("에 연결하지 못했습니다. 잠시 후 [다시 시도]를 눌러 주세요."),
                 QStringLiteral("Could not reach ") + host() + QStringLiteral(". Please try again shortly.")));
    // An empty name must not get here: QDir of an empty string is the current directory, and
    // removing that recursively would delete the app's working folder.
    if (!folder.isEmpty()) QDir(folder).removeRecursively();
    co_return false;
  }
  const QString tarball = folder + QStringLiteral("/torvane_node_") + *version + QStringLiteral(".tar.gz");
  bool ok = false;
  try {
    // The tarball's bytes, read once: the ones hashed are the ones unpacked.
    QByteArray tarBytes = co_await _verifiedNodeTarball(tarball, *version);
    if (tarBytes.isEmpty()) {
      _fail(i, tr2(QStringLiteral("내려받은 Node.js 설치본의 서명을 확인하지 못했습니다"),
                   QStringLiteral("Could not verify the Node.js installer signature")));
    } else {
      steps_[i].note = tr2(QStringLiteral("설치 중…"), QStringLiteral("Installing…"));
      emit stepsChanged();
      _say(QStringLiteral("tar -xzf ") + QFileInfo(tarball).fileName());
      ok = co_await _unpackNode(i, *version, std::move(tarBytes));
    }
  } catch (const std::exception& e) {
    _logLine(QStringLiteral("node install failed: ") + QString::fromUtf8(e.what()));
    _fail(i, tr2(QStringLiteral("Node.js 설치에 실패했습니다"), QStringLiteral("Node.js installation failed")));
  }
  QDir(folder).removeRecursively();
  co_return ok;
}

// Up to three full attempts in the same folder, each starting again from the release list. An
// empty folder name skips them all and yields none, which _installNode reports like a failed
// download.
QCoro::Task<std::optional<QString>> AiToolsSetup::_downloadNodeTries(QString folder) {
  std::optional<QString> version;
  QString lastError;
  if (folder.isEmpty()) lastError = QStringLiteral("cannot make a private download folder in ") + tempDir(env_.env);
  for (int a = 1; a <= 3 && !version && !folder.isEmpty(); ++a) {
    // The failure is carried out of the handler in a flag because C++ does not allow co_await
    // inside a catch block.
    bool failed = false;
    try {
      version = co_await _downloadNode(a, folder);
      _logLine(QStringLiteral("node download %1/3: %2").arg(a).arg(*version));
    } catch (const std::exception& e) {
      lastError = QString::fromUtf8(e.what());
      _logLine(QStringLiteral("node download %1/3 failed: %2").arg(a).arg(lastError));
      failed = true;
    }
    // The pause grows with the attempt: one retryStepMs after the first failure, two after the
    // second, none after the third since nothing follows it.
    if (failed && a < 3) {
      _say(tr2(QStringLiteral("네트워크를 다시 연결하는 중… (%1/3)").arg(a),
               QStringLiteral("Retrying network connection… (%1/3)").arg(a)));
      co_await QCoro::sleepFor(std::chrono::milliseconds(a * env_.retryStepMs));
    }
  }
  if (!version) {
    _logLine(QStringLiteral("node download failed after 3 attempts: ") +
             (lastError.isEmpty() ? QStringLiteral("Node.js tarball was not downloaded") : lastError));
  }
  co_return version;
}

// Two links lead to the tarball: the signature vouches for the checksum list, and the list vouches
// for the tarball's SHA-256. Returns the bytes that were hashed, or an empty array when either
// link fails.
QCoro::Task<QByteArray> AiToolsSetup::_verifiedNodeTarball(QString tarball, QString version) {
  const QString sums = tarball + QStringLiteral(".sums");
  const QString sig = tarball + QStringLiteral(".sig");
  // The signature of the checksum list, then the tarball's line in it.
  QProcess gpgv;
  gpgv.setProcessChannelMode(QProcess::MergedChannels);
  // The order matters to gpgv: the detached signature first, then the file it signs.
  gpgv.start(QStringLiteral("gpgv"), {QStringLiteral("--keyring"), env_.keyring, sig, sums});
  const bool ended = co_await waitExit(&gpgv, 60000);
  const QString out = QString::fromUtf8(gpgv.readAll());
  _logLine(QStringLiteral("node signature: ") + out.simplified());
  if (!ended || exitCodeOf(gpgv) != 0) co_return QByteArray();
  QFile sf(sums);
  const QString name = QStringLiteral("node-") + version + QStringLiteral("-linux-x64.tar.gz");
  QString want;
  if (sf.open(QIODevice::ReadOnly)) {
    for (const QString& line : QString::fromUtf8(sf.readAll()).split(QLatin1Char('\n'))) {
      // The list separates hash and name by two blanks; simplified reduces them to one, so a
      // proper line splits into exactly two parts.
      const QStringList parts = line.simplified().split(QLatin1Char(' '));
      if (parts.size() == 2 && parts[1] == name) want = parts[0].toLower();
    }
  }
  QByteArray tarBytes;
  if (auto bytes = readPrivate(tarball)) tarBytes = std::move(*bytes);
  // A list without a line for this file leaves want empty, which counts as not verified.
  const bool verified = !want.isEmpty() && !tarBytes.isEmpty() &&
                        QString::fromLatin1(QCryptographicHash::hash(tarBytes, QCryptographicHash::Sha256).toHex()) ==
                            want;
  co_return verified ? tarBytes : QByteArray();
}

// Returns true only when a node can be found after the move. A failed rename is thrown and handled
// by _installNode.
QCoro::Task<bool> AiToolsSetup::_unpackNode(int i, QString version, QByteArray tarBytes) {
  // Unpacked beside its final place, then moved in whole.
  const QString root = dataDir(env_.env) + QStringLiteral("/torvane/nodejs");
  const QString dest = root + QStringLiteral("/node-") + version + QStringLiteral("-linux-x64");
  const QString stage = dest + QStringLiteral(".part");
  // Removes what an interrupted earlier attempt may have left, so that old and new files do not
  // mix.
  QDir(stage).removeRecursively();
  QDir().mkpath(stage);
  QProcess tar;
  tar.setProcessChannelMode(QProcess::MergedChannels);
  // The archive comes through standard input. Stripping one component drops its top folder, so the
  // program lands in stage/bin/node, where _linkNodeTools looks for it after the move.
  tar.start(QStringLiteral("tar"), {QStringLiteral("-xzf"), QStringLiteral("-"), QStringLiteral("-C"), stage,
                                    QStringLiteral("--strip-components=1"), QStringLiteral("--no-same-owner")});
  tar.write(std::exchange(tarBytes, {}));
  // Signals the end of the input; tar would otherwise keep waiting for more until the time-out.
  tar.closeWriteChannel();
  const bool tarEnded = co_await waitExit(&tar, 300000);
  if (!tarEnded) tar.kill();
  const int code = tarEnded ? exitCodeOf(tar) : -1;
  _logLine(QStringLiteral("node tar exit=%1").arg(code));
  if (code != 0) {
    QDir(stage).removeRecursively();
    _fail(i, tr2(QStringLiteral("Node.js 설치에 실패했습니다 (코드 %1)").arg(code),
                 QStringLiteral("Node.js installation failed (code %1)").arg(code)));
    co_return false;
  }
  // The rename does not replace an existing folder, so the old one goes first, and only after tar
  // has succeeded. Stage and dest share a parent, which makes the move a plain rename.
  QDir(dest).removeRecursively();
  if (!QDir().rename(stage, dest)) throw std::runtime_error("cannot move the unpacked Node.js into place");
  _linkNodeTools(dest);
  clearCliLaunchCaches();
  const auto found = resolveNode();
  if (!found) {
    _fail(i, tr2(QStringLiteral("설치 후에도 node를 찾지 못했습니다"),
                 QStringLiteral("node was not found after installation")));
    co_return false;
  }
  QProcess v;
  v.start(*found, {QStringLiteral("--version")});
  const bool vEnded = co_await waitExit(&v, 30000);
  // Used for the note only: if node gives no version in 30 seconds, the step is still done and
  // just says "Installed".
  const QString ver = vEnded ? QString::fromUtf8(v.readAllStandardOutput()).trimmed() : QString();
  setStep(i, AiToolStepState::done,
          ver.isEmpty() ? tr2(QStringLiteral("설치됨"), QStringLiteral("Installed"))
                        : tr2(ver + QStringLiteral(" 설치됨"), ver + QStringLiteral(" installed")));
  co_return true;
}

// node, npm and npx linked into ~/.local/bin.
void AiToolsSetup::_linkNodeTools(const QString& dest) {
  const QString bin = home(env_.env) + QStringLiteral("/.local/bin");
  QDir().mkpath(bin);
  for (const QString& tool : {QStringLiteral("node"), QStringLiteral("npm"), QStringLiteral("npx")}) {
    if (!QFileInfo::exists(dest + QStringLiteral("/bin/") + tool)) continue;
    // QFile::link does not overwrite, so an older link of that name has to go first or it would
    // keep pointing at the previous version.
    QFile::remove(bin + QLatin1Char('/') + tool);
    QFile::link(dest + QStringLiteral("/bin/") + tool, bin + QLatin1Char('/') + tool);
  }
}

// Needs an engine step, as the spec is dereferenced below; _run sends the node step elsewhere.
// Failures end up in the step's state and are not thrown, so the next engine still gets its turn.
QCoro::Task<void> AiToolsSetup::_installEngine(int i) {
  const AiToolStep step = steps_[i];
  const QString package = step.package.value_or(QString());
  setStep(i, AiToolStepState::running, QStringLiteral("npm install -g ") + package);
  try {
    const auto node = resolveNode();
    if (!node) {
      _fail(i, tr2(QStringLiteral("Node.js가 있어야 설치할 수 있습니다"), QStringLiteral("Requires Node.js")));
      co_return;
    }
    const QString prefix = npmPrefix(env_.env);
    QDir().mkpath(prefix + QStringLiteral("/bin"));
    const QProcessEnvironment child = co_await _npmEnvironment(QFileInfo(*node).absolutePath(), prefix);
    // env_.packages can replace what npm installs for an engine id, while the notes and the log
    // keep showing the step's own package name.
    const QStringList npmArgs{QStringLiteral("install"), QStringLiteral("-g"), env_.packages.value(step.id, package),
                              QStringLiteral("--no-fund"), QStringLiteral("--no-audit")};
    const int code = co_await _runNpm(*node, child, npmArgs, package);
    _logLine(QStringLiteral("npm exit=%1").arg(code));
    clearCliLaunchCaches();
    QProcessEnvironment lookup = env_.env;
    lookup.insert(QStringLiteral("NPM_CONFIG_PREFIX"), prefix);
    bool installed = false;
    // Exit code 0 is not enough: the engine must also be found. The lookup environment carries the
    // prefix, since the app's own may not name the folder npm just installed into.
    if (code == 0) installed = co_await step.spec->isInstalled(lookup);
    if (installed) {
      setStep(i, AiToolStepState::done,
              step.id == QLatin1String("codex") ? tr2(QStringLiteral("ChatGPT 계정으로 로그인합니다"),
                                                      QStringLiteral("Sign in with your ChatGPT account"))
                                                : tr2(QStringLiteral("Claude 계정으로 로그인합니다"),
                                                      QStringLiteral("Sign in with your Claude account")));
    } else if (code == -1) {
      _fail(i, tr2(QStringLiteral("설치가 15분 안에 끝나지 않아 중단했습니다"),
                   QStringLiteral("Installation did not finish within 15 minutes")));
    } else {
      _fail(i, tr2(QStringLiteral("npm 설치에 실패했습니다 (코드 %1)").arg(code),
                   QStringLiteral("npm install failed (code %1)").arg(code)));
    }
  } catch (const std::exception& e) {
    _logLine(QStringLiteral("engine %1 failed: %2").arg(step.id, QString::fromUtf8(e.what())));
    _fail(i, tr2(QStringLiteral("설치에 실패했습니다"), QStringLiteral("Installation failed")));
  }
}

// npm's environment: node and the prefix's bin first on the PATH, then the app's and the login
// shell's.
QCoro::Task<QProcessEnvironment> AiToolsSetup::_npmEnvironment(QString nodeDir, QString prefix) {
  const auto loginPath = co_await loginShellPath(env_.env, true);
  QProcessEnvironment child = env_.env;
  // The node that was found comes first, so scripts started by npm use that one and not another
  // from further down the PATH.
  child.insert(QStringLiteral("PATH"),
               mergePathEnv({nodeDir, prefix + QStringLiteral("/bin")}, env_.env.value(QStringLiteral("PATH")),
                            loginPath, QLatin1Char(':'), Qt::CaseSensitive));
  child.insert(QStringLiteral("NPM_CONFIG_PREFIX"), prefix);
  child.insert(QStringLiteral("NPM_CONFIG_UPDATE_NOTIFIER"), QStringLiteral("false"));
  co_return child;
}

// Runs npm (node's own npm-cli.js where it has one) with its lines in the log and the step's
// note; its exit code, -1 when it ran out of time and was killed.
QCoro::Task<int> AiToolsSetup::_runNpm(QString node, QProcessEnvironment child, QStringList npmArgs, QString package) {
  QProcess npm;
  // Its own process group, so that a time-out ends npm's children too.
  npm.setChildProcessModifier([] { ::setpgid(0, 0); });
  npm.setProcessEnvironment(child);
  npm.setProcessChannelMode(QProcess::MergedChannels);
  // The link is resolved first: ~/.local/bin/node leads to the bin folder of the unpacked Node,
  // and ../lib beside it holds npm. Without resolving, the search would go to ~/.local/lib.
  const QString cli = QFileInfo(node).canonicalPath() + QStringLiteral("/../lib/node_modules/npm/bin/npm-cli.js");
  if (QFileInfo::exists(cli)) {
    npm.start(node, QStringList{QFileInfo(cli).canonicalFilePath()} + npmArgs);
  } else {
    const auto found = findExecutableIn(child.value(QStringLiteral("PATH")).split(QLatin1Char(':')),
                                        QStringLiteral("npm"));
    npm.start(found.value_or(QStringLiteral("npm")), npmArgs);
  }
  // The process id has to be known for the log line and for ending the group on a time-out.
  npm.waitForStarted(30000);
  _logLine(QStringLiteral("npm install -g %1 (pid %2)").arg(package).arg(npm.processId()));
  QByteArray pending;
  // Output arrives in arbitrary pieces, so only complete lines are handled: "ab\ncd" logs "ab" and
  // keeps "cd" for the next piece. With all set, an unfinished last line is taken too. Decoding
  // per line also keeps multi-byte characters from being cut in two.
  const auto drain = [&](bool all) {
    pending += npm.readAll();
    qsizetype nl = 0;
    while ((nl = pending.indexOf('\n')) >= 0 || (all && !pending.isEmpty())) {
      const QByteArray raw = nl >= 0 ? pending.left(nl) : pending;
      pending = nl >= 0 ? pending.mid(nl + 1) : QByteArray();
      const QString line = QString::fromUtf8(raw).trimmed();
      if (line.isEmpty()) continue;
      _logLine(QStringLiteral("  ") + line);
      _say(QStringLiteral("npm install -g ") + package + QStringLiteral(" · ") +
           (line.size() > 90 ? line.left(90) + QStringLiteral("…") : line));
    }
  };
  QObject::connect(&npm, &QProcess::readyRead, this, [&] { drain(false); });
  const bool ended = co_await waitExit(&npm, env_.npmLimitMs);
  if (!ended) {
    // A negative id addresses the whole process group made by setpgid. The check for a positive id
    // matters, since kill with 0 would hit the app's own group.
    if (npm.processId() > 0) ::kill(-static_cast<pid_t>(npm.processId()), SIGKILL);
    npm.kill();
    npm.waitForFinished(5000);
  }
  // The handler refers to local variables of this coroutine, so it must be gone before they are.
  // The last output is then drained by hand.
  QObject::disconnect(&npm, nullptr, this, nullptr);
  drain(true);
  co_return ended ? exitCodeOf(npm) : -1;
}

// Opens the sign-in windows one after another: each but the last is waited for, so two do not ask
// for attention at once. The busy flag stops a second pass, for example after a retry, while the
// first still waits for the user.
QCoro::Task<void> AiToolsSetup::_autoLogin() {
  if (autoLoginBusy_) co_return;
  autoLoginBusy_ = true;
  try {
    for (int i = 0; i < steps_.size(); ++i) {
      if (steps_[i].spec && steps_[i].state == AiToolStepState::done && signedIn(steps_[i].id)) {
        steps_[i].note = tr2(QStringLiteral("이미 로그인되어 있습니다"), QStringLiteral("Already signed in"));
      }
    }
    emit stepsChanged();
    const QList<AiToolStep> need = enginesNeedingLogin(steps_, loginTried_,
                                                       [this](const QString& id) { return signedIn(id); });
    const auto n = need.size();
    for (qsizetype k = 0; k < n; ++k) {
      const AiToolStep& s = need[k];
      // Asked again because the wait for an earlier window may have been long enough for the user
      // to sign in here by other means.
      if (signedIn(s.id)) continue;
      // Recorded before the window opens, so a failed or abandoned attempt is not repeated by the
      // next automatic pass. launchLogin does not look at this set and can still open it.
      loginTried_.insert(s.id);
      const QString c = n >= 2 ? QStringLiteral(" (%1/%2)").arg(k + 1).arg(n) : QString();
      const bool last = k + 1 == n;
      if (last) {
        // Nothing follows the last window, so it is started detached and the pass ends without
        // waiting for the sign-in.
        if (!co_await _startLoginConsole(*s.spec, false, -1)) continue;
        setLoginNote(tr2(s.label + QStringLiteral(" 로그인 창을 열었습니다") + c +
                             QStringLiteral(" — 그 창에서 로그인을 마치세요."),
                         QStringLiteral("Opened the ") + s.label + QStringLiteral(" sign-in window") + c +
                             QStringLiteral(" — finish signing in there.")));
        break;
      }
      // need holds copies, so the position in steps_ is looked up by id; the note of that entry is
      // updated once the sign-in is there.
      int index = -1;
      for (int i = 0; i < steps_.size(); ++i)
        if (steps_[i].id == s.id) index = i;
      const QString note = tr2(s.label + QStringLiteral(" 로그인 창을 열었습니다") + c +
                                   QStringLiteral(" — 로그인을 마치면 다음으로 넘어갑니다."),
                               QStringLiteral("Opened the ") + s.label + QStringLiteral(" sign-in window") + c +
                                   QStringLiteral(" — the next one opens when you finish."));
      if (!co_await _startLoginConsole(*s.spec, true, index, note)) continue;
    }
  } catch (const std::exception& e) {
    _logLine(QStringLiteral("auto login failed: ") + QString::fromUtf8(e.what()));
  }
  autoLoginBusy_ = false;
}

void AiToolsSetup::launchLogin(const QString& engineId) {
  detach(launchLoginAsync(AiEngineSpec::byId(engineId)), QStringLiteral("ai_tools_setup: login"), appLog());
}

QCoro::Task<bool> AiToolsSetup::launchLoginAsync(AiEngineSpec spec) {
  co_return co_await _startLoginConsole(std::move(spec), false, -1);
}

// With wait unset the terminal is started detached and this returns at once. With it set, this
// returns when the credentials file appears or the window closes. True means that the window was
// opened, not that the user signed in; a missing executable or a failed start gives false.
QCoro::Task<bool> AiToolsSetup::_startLoginConsole(AiEngineSpec spec, bool wait, int stepIndex, QString note) {
  try {
    clearCliLaunchCaches();
    const auto exe = co_await spec.resolveExecutablePath(env_.env);
    if (!exe) {
      _logLine(QStringLiteral("login console: ") + spec.label + QStringLiteral(" executable not found"));
      co_return false;
    }
    const auto node = resolveNode();
    QStringList extra;
    // The engine may be a script that runs on node, so node's folder goes on the PATH of the
    // terminal too, ahead of the engine's own.
    if (node) extra << QFileInfo(*node).absolutePath();
    extra << QFileInfo(*exe).absolutePath();
    QProcessEnvironment child = env_.env;
    child.insert(QStringLiteral("PATH"),
                 mergePathEnv(extra, env_.env.value(QStringLiteral("PATH")), co_await loginShellPath(env_.env),
                              QLatin1Char(':'), Qt::CaseSensitive));
    const QStringList args{QStringLiteral("-T"), QStringLiteral("torvane - ") + spec.label, QStringLiteral("-e"), *exe};
    if (!wait) {
      QProcess p;
      p.setProgram(env_.terminal);
      p.setArguments(args);
      p.setProcessEnvironment(child);
      if (!p.startDetached()) throw std::runtime_error(("cannot start " + env_.terminal).toStdString());
      _logLine(QStringLiteral("login console: ") + *exe);
      co_return true;
    }
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(child);
    p->setProcessChannelMode(QProcess::MergedChannels);
    // Output of the terminal is read and thrown away, so it does not pile up in the QProcess for
    // as long as the window is open.
    QObject::connect(p.get(), &QProcess::readyRead, p.get(), [raw = p.get()] { raw->readAll(); });
    p->start(env_.terminal, args);
    if (!p->waitForStarted(30000)) throw std::runtime_error(p->errorString().toStdString());
    _logLine(QStringLiteral("login console (auto): ") + *exe);
    setLoginNote(note);
    bool closed = false;
    // waitExit doubles as the poll timer: false after loginPollMs means the window is still open
    // and the file is checked again, true means it was closed. There is no overall limit, as the
    // user sets the pace.
    while (!signedIn(spec.id)) {
      if (co_await waitExit(p.get(), env_.loginPollMs)) {
        closed = true;
        break;
      }
    }
    _logLine(QStringLiteral("login console %1: %2")
                 .arg(spec.id, closed && !signedIn(spec.id) ? QStringLiteral("closed") : QStringLiteral("signed in")));
    if (signedIn(spec.id) && stepIndex >= 0) {
      steps_[stepIndex].note = tr2(QStringLiteral("로그인되었습니다"), QStringLiteral("Signed in"));
      emit stepsChanged();
    }
    // Destroying a QProcess kills its running process, so letting p go out of scope here would
    // close the terminal in front of the user. It passes to this object as its parent and deletes
    // itself when the terminal ends.
    if (p->state() != QProcess::NotRunning) {
      // The window stays the user's: the wait ends, the process is left to run.
      p->setParent(this);
      QObject::connect(p.get(), &QProcess::finished, p.get(), &QObject::deleteLater);
      p.release();
    }
    co_return true;
  } catch (const std::exception& e) {
    _logLine(QStringLiteral("login console failed: ") + QString::fromUtf8(e.what()));
    co_return false;
  }
}

// Settings of the real app. The download site keeps its built-in value unless the variable holds
// text, and the keyring for the Node.js signature defaults to a file in the same Setup folder as
// the request.
AiToolsSetupEnv AiToolsSetupEnv::appDefaults() {
  AiToolsSetupEnv e;
  e.supportDir = torvane::app::supportDir().value_or(QString());
  e.lang = [] { return static_cast<int>(i18n::currentLang()); };
  e.appLog = [](const QString& line) { AppLog::write(line); };
  const QString site = qEnvironmentVariable("TORVANE_NODE_DIST_URL");
  if (!site.isEmpty()) e.site = site;
  QString pd = qEnvironmentVariable("ProgramData");
  if (pd.isEmpty()) pd = QStringLiteral("/var/lib");
  e.keyring = qEnvironmentVariable("TORVANE_NODE_KEYRING", pd + QStringLiteral("/Torvane/Setup/nodejs-keyring.gpg"));
  return e;
}

}  // namespace torvane::app
