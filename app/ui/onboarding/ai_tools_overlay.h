#pragma once
// What the AI tools set-up card shows, read from the set-up object: whether it is up, its
// title, subtitle, notes and buttons in Korean or English, the step rows; and its buttons' work.
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>

#include "app/chat/onboarding/ai_tools_setup.h"
#include "app/ui/kit/qo_row_list.h"

class QQmlEngine;
class QJSEngine;

namespace torvane::app {
class AppState;
namespace chat {
class GuideActions;
}  // namespace chat
}  // namespace torvane::app

namespace torvane::app::ui {

// The set-up's steps; a state of 0 pending, 1 running, 2 done, 3 failed, 4 skipped.
class AiToolStepRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by AiToolsOverlay")
 public:
  enum Role { StepIdRole = Qt::UserRole + 1, LabelRole, NoteRole, StepStateRole, StateWordRole, CanSignInRole };
  Q_ENUM(Role)
  explicit AiToolStepRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "stepId", parent) {}
};

class AiToolsOverlay : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(int phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(QString title READ title NOTIFY phaseChanged)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY phaseChanged)
  Q_PROPERTY(QString statusLine READ statusLine NOTIFY statusLineChanged)
  Q_PROPERTY(QString loginNote READ loginNote NOTIFY loginNoteChanged)
  Q_PROPERTY(QString failHint READ failHint NOTIFY phaseChanged)
  Q_PROPERTY(QString logLine READ logLine NOTIFY logLineChanged)
  Q_PROPERTY(QStringList buttons READ buttons NOTIFY phaseChanged)
  Q_PROPERTY(torvane::app::ui::AiToolStepRows* steps READ steps CONSTANT)
  Q_PROPERTY(QString signInLabel READ signInLabel NOTIFY signInLabelChanged)

 public:
  // How the AI set-up guide is opened: the guide action when signed in, else the help page.
  struct Env {
    std::function<bool()> loggedIn;
    std::function<void(const QString& action)> guideAction;
    std::function<void(const QUrl&)> openUrl;
    QString helpSite = QStringLiteral("https://torvane.app");  // TORVANE_HELP_SITE
    std::function<int()> lang;
    std::function<void(const QString& engineId)> launchLogin;  // none: the set-up's
    std::function<void()> retry;                               // none: the set-up's
  };
  // The app's: the sign-in from `state`, the guide action through `guide`, the system's browser.
  static Env appEnv(AppState& state, chat::GuideActions& guide);
  // QML's singleton is the overlay exposed here (the app's composition or a test makes it and
  // keeps it while QML runs).
  static void expose(AiToolsOverlay* overlay);
  static AiToolsOverlay* create(QQmlEngine*, QJSEngine*);
  AiToolsOverlay(AiToolsSetup& setup, Env env, QObject* parent = nullptr);
  Env& env() { return env_; }

  bool shown() const;
  int phase() const { return static_cast<int>(setup_.phase()); }
  QString title() const;
  QString subtitle() const;
  QString statusLine() const;
  QString loginNote() const;
  QString failHint() const;
  QString logLine() const;
  QStringList buttons() const;
  AiToolStepRows* steps() { return &steps_; }
  QString signInLabel() const { return t(QStringLiteral("로그인"), QStringLiteral("Sign in")); }

  // The button at `index` of `buttons`.
  Q_INVOKABLE void press(int index);
  Q_INVOKABLE void signIn(const QString& engineId);

 signals:
  void shownChanged();
  // The phase with its title, subtitle, hint and buttons.
  void phaseChanged();
  void statusLineChanged();
  void loginNoteChanged();
  void logLineChanged();
  void signInLabelChanged();

 private:
  QString t(const QString& ko, const QString& en) const;
  void openAiSetupGuide();
  void fillSteps();

  AiToolsSetup& setup_;
  Env env_;
  AiToolStepRows steps_;
};

}  // namespace torvane::app::ui
