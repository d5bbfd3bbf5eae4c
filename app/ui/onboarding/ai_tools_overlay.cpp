/*
 * Turns the state of the AI tools set-up into texts, button labels and step rows for QML, and
 * turns button presses back into calls on the set-up. The getters read the phase afresh at each
 * call, so the constructor's connections exist to tell QML when to read again. Only the step rows
 * are stored, already translated, and fillSteps() must rebuild them after a change of phase, steps
 * or language. buttons() and press() share one numbering per phase and have to be changed
 * together. expose() has to run before QML first asks for the singleton through create().
 */
#include "app/ui/onboarding/ai_tools_overlay.h"

#include <QDesktopServices>
#include <QJSEngine>
#include <QVariantMap>

#include "app/chat/guide_actions.h"
#include "app/core/app_state.h"
#include "app/core/i18n.h"
#include "app/core/locale_controller.h"

namespace torvane::app::ui {

AiToolsOverlay::AiToolsOverlay(AiToolsSetup& setup, Env env, QObject* parent)
    : QObject(parent), setup_(setup), env_(std::move(env)) {
  // Most texts follow the phase; the done subtitle names the installed steps.
  connect(&setup_, &AiToolsSetup::phaseChanged, this, [this] {
    // The status, login note and log line are each blank in some phases, so a new phase can change
    // them even when the set-up's own values stay the same. Hence all the signals here.
    emit phaseChanged();
    emit shownChanged();
    emit statusLineChanged();
    emit loginNoteChanged();
    emit logLineChanged();
    // canSignIn depends on the phase too, so the rows are rebuilt although no step has changed.
    fillSteps();
  });
  connect(&setup_, &AiToolsSetup::visibleChanged, this, &AiToolsOverlay::shownChanged);
  connect(&setup_, &AiToolsSetup::stepsChanged, this, [this] {
    fillSteps();
    // subtitle() in the done phase depends on the steps but is announced by phaseChanged.
    emit phaseChanged();
  });
  connect(&setup_, &AiToolsSetup::statusChanged, this, &AiToolsOverlay::statusLineChanged);
  connect(&setup_, &AiToolsSetup::logPathChanged, this, &AiToolsOverlay::logLineChanged);
  connect(&setup_, &AiToolsSetup::loginNoteChanged, this, &AiToolsOverlay::loginNoteChanged);
  connect(&LocaleController::instance(), &LocaleController::localeChanged, this, [this] {
    emit phaseChanged();
    emit logLineChanged();
    // The rows hold finished words such as "Waiting", not keys, so a new language needs new rows.
    fillSteps();
    emit signInLabelChanged();
  });
  fillSteps();
}

namespace {
// A plain pointer without ownership, set by expose() and handed out by create().
AiToolsOverlay* shownOverlay = nullptr;
}  // namespace

AiToolsOverlay::Env AiToolsOverlay::appEnv(AppState& state, chat::GuideActions& guide) {
  Env e;
  // The lambdas keep plain pointers, so the state and the guide must outlive the Env and the
  // overlay that takes it.
  e.loggedIn = [s = &state] { return s->loggedIn(); };
  e.guideAction = [g = &guide](const QString& a) { g->requestGuideAction(a); };
  e.openUrl = [](const QUrl& u) { QDesktopServices::openUrl(u); };
  const QString site = qEnvironmentVariable("TORVANE_HELP_SITE");
  // An unset or empty variable leaves the default site from the Env declaration.
  if (!site.isEmpty()) e.helpSite = site;
  return e;
}

void AiToolsOverlay::expose(AiToolsOverlay* overlay) { shownOverlay = overlay; }

AiToolsOverlay* AiToolsOverlay::create(QQmlEngine*, QJSEngine*) {
  Q_ASSERT(shownOverlay);
  // Without this the QML engine could take ownership and delete an object that belongs to the C++
  // side.
  QJSEngine::setObjectOwnership(shownOverlay, QJSEngine::CppOwnership);
  return shownOverlay;
}

QString AiToolsOverlay::t(const QString& ko, const QString& en) const {
  // 0 selects Korean and every other language gets the English text. A lang function in the Env
  // takes precedence over the app's current language.
  const int lang = env_.lang ? env_.lang() : static_cast<int>(i18n::currentLang());
  return lang == 0 ? ko : en;
}

bool AiToolsOverlay::shown() const { return setup_.visible() && setup_.phase() != AiToolsPhase::idle; }

QString AiToolsOverlay::title() const {
  switch (setup_.phase()) {
    case AiToolsPhase::running: return t(QStringLiteral("AI 도구 설치 중"), QStringLiteral("Installing AI tools"));
    case AiToolsPhase::done: return t(QStringLiteral("AI 도구 설치 완료"), QStringLiteral("AI tools installed"));
    case AiToolsPhase::failed:
      return t(QStringLiteral("AI 도구를 설치하지 못했습니다"), QStringLiteral("AI tools could not be installed"));
    case AiToolsPhase::idle: break;
  }
  return {};
}

QString AiToolsOverlay::subtitle() const {
  switch (setup_.phase()) {
    case AiToolsPhase::running:
      return t(QStringLiteral("설치할 때 선택한 도구를 준비하고 있습니다. 1~2분 걸립니다."),
               QStringLiteral("Preparing the tools you selected during setup. This takes a minute or two."));
    case AiToolsPhase::failed:
      return t(QStringLiteral("torvane는 정상적으로 설치됐습니다. AI 대화만 아직 쓸 수 없습니다."),
               QStringLiteral("torvane itself is installed. Only AI chat is not available yet."));
    case AiToolsPhase::done: {
      // Counts only finished steps that have a spec. With exactly one, the text names that step's
      // label; with none or several it falls back to the general sentence.
      QStringList done;
      for (const AiToolStep& s : setup_.steps())
        if (s.spec && s.state == AiToolStepState::done) done << s.label;
      if (done.size() == 1) {
        return t(done[0] + QStringLiteral("에 로그인하면 AI 대화를 쓸 수 있습니다."),
                 QStringLiteral("Sign in to ") + done[0] + QStringLiteral(" to start using AI chat."));
      }
      return t(QStringLiteral("쓰려는 AI 엔진에 로그인하세요. 하나만 로그인해도 됩니다."),
               QStringLiteral("Sign in to the AI engine you want to use. One is enough."));
    }
    case AiToolsPhase::idle: break;
  }
  return {};
}

QString AiToolsOverlay::statusLine() const {
  return setup_.phase() == AiToolsPhase::running ? setup_.status() : QString();
}

QString AiToolsOverlay::loginNote() const {
  return setup_.phase() != AiToolsPhase::running ? setup_.loginNote() : QString();
}

QString AiToolsOverlay::failHint() const {
  if (setup_.phase() != AiToolsPhase::failed) return {};
  return t(QStringLiteral("인터넷 연결을 확인한 뒤 [다시 시도]를 누르세요. 다음에 torvane를 켤 때도 다시 물어봅니다."),
           QStringLiteral("Check your internet connection and choose Retry. torvane will ask again the next time it "
                          "starts."));
}

QString AiToolsOverlay::logLine() const {
  // The log path is optional, and it is dereferenced below only after this test.
  if (setup_.phase() != AiToolsPhase::failed || !setup_.logPath()) return {};
  return t(QStringLiteral("로그: "), QStringLiteral("Log: ")) + *setup_.logPath();
}

QStringList AiToolsOverlay::buttons() const {
  // The position in each list is the index press() receives, so reordering labels here without
  // changing press() would run the wrong action.
  switch (setup_.phase()) {
    case AiToolsPhase::running: return {t(QStringLiteral("백그라운드로"), QStringLiteral("Run in background"))};
    case AiToolsPhase::done:
      return {t(QStringLiteral("닫기"), QStringLiteral("Close")),
              t(QStringLiteral("AI 설정 열기"), QStringLiteral("Open AI setup"))};
    case AiToolsPhase::failed:
      return {t(QStringLiteral("닫기"), QStringLiteral("Close")),
              t(QStringLiteral("직접 설치 안내"), QStringLiteral("Manual setup guide")),
              t(QStringLiteral("다시 시도"), QStringLiteral("Retry"))};
    case AiToolsPhase::idle: break;
  }
  return {};
}

void AiToolsOverlay::fillSteps() {
  QVariantList out;
  for (const AiToolStep& s : setup_.steps()) {
    QString word;
    switch (s.state) {
      case AiToolStepState::pending: word = t(QStringLiteral("대기"), QStringLiteral("Waiting")); break;
      case AiToolStepState::running: word = t(QStringLiteral("설치 중…"), QStringLiteral("Installing…")); break;
      case AiToolStepState::done: word = t(QStringLiteral("완료"), QStringLiteral("Done")); break;
      case AiToolStepState::failed: word = t(QStringLiteral("실패"), QStringLiteral("Failed")); break;
      case AiToolStepState::skipped: word = t(QStringLiteral("건너뜀"), QStringLiteral("Skipped")); break;
    }
    // Sign-in is held back while the set-up is still running, even for a step that is already
    // done.
    const bool signIn = s.spec && s.state == AiToolStepState::done && setup_.phase() != AiToolsPhase::running;
    out.append(QVariantMap{{QStringLiteral("stepId"), s.id},
                           {QStringLiteral("label"), s.label},
                           {QStringLiteral("note"), s.note},
                           {QStringLiteral("stepState"), static_cast<int>(s.state)},
                           {QStringLiteral("stateWord"), word},
                           {QStringLiteral("canSignIn"), signIn}});
  }
  steps_.set(out);
}

// An index outside the current phase's buttons matches no branch and does nothing, as does any
// press in the idle phase.
void AiToolsOverlay::press(int index) {
  switch (setup_.phase()) {
    case AiToolsPhase::running:
      // Hides the card only; nothing here stops the installation.
      if (index == 0) setup_.hide();
      break;
    case AiToolsPhase::done:
      if (index == 0) setup_.hide();
      if (index == 1) openAiSetupGuide();
      break;
    case AiToolsPhase::failed:
      if (index == 0) setup_.hide();
      if (index == 1) {
        // Choosing the manual guide marks the set-up as done first, then hides the card and opens
        // the guide.
        setup_.markDone();
        openAiSetupGuide();
      }
      if (index == 2) {
        if (env_.retry) {
          env_.retry();
        } else {
          setup_.retry();
        }
      }
      break;
    case AiToolsPhase::idle: break;
  }
}

void AiToolsOverlay::signIn(const QString& engineId) {
  if (env_.launchLogin) {
    env_.launchLogin(engineId);
  } else {
    setup_.launchLogin(engineId);
  }
}

void AiToolsOverlay::openAiSetupGuide() {
  setup_.hide();
  // For a signed-in user without a guideAction nothing opens: the browser branch belongs to the
  // signed-out case, not to a missing action.
  if (env_.loggedIn && env_.loggedIn()) {
    if (env_.guideAction) env_.guideAction(QStringLiteral("ai-setup"));
  } else if (env_.openUrl) {
    env_.openUrl(QUrl(env_.helpSite + QStringLiteral("/help/ai-setup.html")));
  }
}

}  // namespace torvane::app::ui
