// The AI tools set-up card over the app's set-up object, put into each phase by the test; the
// guide action, the help page, sign-in and retry are caught, and the done stamp goes to a
// temporary config folder.
#include <QFile>
#include <QTemporaryDir>

#include "app/chat/onboarding/ai_tools_setup.h"
#include "app/ui/onboarding/ai_tools_overlay.h"
#include "app/ui/testing/quick_fixtures.h"

using namespace torvane::app;

namespace {

// Puts the set-up card into a chosen phase and notes what it asks for, so QML can test it without
// installing or signing in to anything. The constructor points the set-up object at a temporary
// config folder, replaces the overlay's outward actions with ones that append to calls, and
// exposes the overlay to QML. show() then builds the steps and texts of a phase and hands them to
// the set-up object in one call. QML reads back calls, markedDone() and cardVisible().
class AiToolsProbe : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList calls READ calls NOTIFY callsChanged)
  Q_PROPERTY(bool loggedIn MEMBER loggedIn_)

 public:
  AiToolsProbe() {
    AiToolsSetup& s = setup_;
    s.env().env.insert("XDG_CONFIG_HOME", config_.path());
    s.setRequestForTest(AiToolsRequest{"stamp-1", true, true, true});
    ui::AiToolsOverlay::expose(&overlay_);
    ui::AiToolsOverlay::Env& e = overlay_.env();
    // Reads the member at call time, so a test can change loggedIn between two actions.
    e.loggedIn = [this] { return loggedIn_; };
    e.guideAction = [this](const QString& a) { record("guide " + a); };
    e.openUrl = [this](const QUrl& u) { record("open " + u.toString()); };
    e.launchLogin = [this](const QString& id) { record("login " + id); };
    e.retry = [this] { record("retry"); };
  }
  // Withdraws the exposed pointer while the overlay still exists; the members are destroyed after
  // this body, and the pointer would dangle.
  ~AiToolsProbe() override { ui::AiToolsOverlay::expose(nullptr); }
  QStringList calls() const { return calls_; }

  // phase: running, done, done1 (only Claude Code installed), failed, idle.
  Q_INVOKABLE void show(const QString& phase, bool visible = true) {
    using S = AiToolStepState;
    const auto step = [](const char* id, S state, const QString& note) {
      AiToolStep s{id, "Node.js (LTS)", std::nullopt, std::nullopt, state, note};
      if (QString(id) != "node") {
        // The Node.js step has no engine spec and keeps the default label; other ids take theirs
        // from the spec, so they must be ones that byId knows.
        s.spec = AiEngineSpec::byId(id);
        s.label = s.spec->label;
      }
      return s;
    };
    QList<AiToolStep> steps;
    // These defaults are what idle shows, and also what a phase name matching no branch gets: no
    // steps and empty texts.
    AiToolsPhase p = AiToolsPhase::idle;
    QString status;
    QString login;
    std::optional<QString> log;
    if (phase == "running") {
      p = AiToolsPhase::running;
      steps = {step("node", S::done, "v22.11.0 installed"), step("codex", S::running, "npm install -g @openai/codex"),
               step("claude", S::pending, "")};
      // Longer than one line of the card can hold, to exercise its handling of overlong status
      // text.
      status =
          "npm install -g @openai/codex · added 1 package, and audited 2 packages in 3s; found 0 "
          "vulnerabilities while resolving peer dependencies of a very long tree";
    } else if (phase == "done") {
      p = AiToolsPhase::done;
      steps = {step("codex", S::done, "Signed in"), step("claude", S::done, "Sign in with your Claude account")};
      login = "Opened the Claude Code sign-in window (2/2) — finish signing in there.";
    } else if (phase == "done1") {
      p = AiToolsPhase::done;
      // The phase is still done although one tool failed, so the card has to show success and
      // failure side by side.
      steps = {step("codex", S::failed, "npm install failed (code 1)"),
               step("claude", S::done, "Sign in with your Claude account")};
    } else if (phase == "failed") {
      p = AiToolsPhase::failed;
      // The Node.js failure carries the reason, and the two tools that depend on it are skipped
      // and not failed.
      steps = {step("node", S::failed, "Could not reach nodejs.org. Please try again shortly."),
               step("codex", S::skipped, "Requires Node.js"), step("claude", S::skipped, "Requires Node.js")};
      log = "/home/user/.local/share/Torvane/logs/ai_tools_setup.log";
    }
    setup_.setStateForTest(p, steps, status, login, log, visible);
  }
  // Looks for the stamp on disk, so it proves that the file was written and not just that a flag
  // was set.
  Q_INVOKABLE bool markedDone() const { return QFile::exists(setup_.doneFile()); }
  Q_INVOKABLE bool cardVisible() const { return setup_.visible(); }

 signals:
  void callsChanged();

 private:
  void record(const QString& c) {
    // Added before the signal so that a handler reading calls already finds the new entry.
    calls_ << c;
    emit callsChanged();
  }
  QTemporaryDir config_;
  // Stands between its neighbours on purpose: the overlay below is built on it and must be
  // destroyed first, while the config folder above has to outlast it.
  AiToolsSetup setup_{AiToolsSetupEnv::appDefaults()};
  ui::AiToolsOverlay overlay_{setup_, {}};
  QStringList calls_;
  bool loggedIn_ = true;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_ai_tools_overlay) { fixtures.add("aiTools", new AiToolsProbe); }

#include "tst_ai_tools_overlay.moc"
