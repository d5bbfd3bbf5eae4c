#pragma once
// The settings section's state and actions: the account row, theme, chat font, language, the
// projects folder with its room moves, the guide chats, the build info and log-out. The section
// itself keeps no settings; the preferences are the app's process-wide objects.
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace torvane::app {
class AppShell;
class AppState;
class LocaleController;
class OnceWakeup;
namespace chat {
class ChatService;
}
}  // namespace torvane::app

namespace torvane::app::ui {

class ChatFontPrefs;
class ThemePrefs;

// What the section reaches outside itself; a null or empty member takes the app's own (the
// state, chat, shell, theme and font preferences: those of the engine that made the controller).
struct SettingsEnv {
  AppState* state = nullptr;
  chat::ChatService* chat = nullptr;
  AppShell* shell = nullptr;
  ThemePrefs* theme = nullptr;
  ChatFontPrefs* font = nullptr;
  LocaleController* locale = nullptr;
  // The folder picker at a start folder with its confirm text; none when nothing was chosen.
  std::function<QCoro::Task<std::optional<QString>>(QString start, QString confirm)> pickFolder;
  std::function<QCoro::Task<int>()> reseedGuides;      // the chat's guide chats re-created
  std::function<void(QString)> copy;                   // the clipboard
  std::function<std::optional<QString>()> supportDir;  // where qo_session.json lives
  std::function<void(QString)> log;
};
// What a controller made by QML starts from; tests replace it before a section is made.
SettingsEnv& settingsEnv();

class SettingsController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString accountText READ accountText NOTIFY accountChanged)
  Q_PROPERTY(QString accountInitial READ accountInitial NOTIFY accountChanged)
  Q_PROPERTY(QString hostName READ hostName NOTIFY accountChanged)
  Q_PROPERTY(int themeChoice READ themeChoice NOTIFY themeChoiceChanged)
  Q_PROPERTY(bool fontExpanded READ fontExpanded WRITE setFontExpanded NOTIFY fontExpandedChanged)
  // The encoded chosen locale, "" while the app follows the system.
  Q_PROPERTY(QString localeValue READ localeValue NOTIFY localeValueChanged)
  // {value, name} per entry: "System default" first, then the offered locales.
  Q_PROPERTY(QVariantList languages READ languages CONSTANT)
  // The chat store lives on this device: the Projects card is shown.
  Q_PROPERTY(bool projectsShown READ projectsShown NOTIFY projectsShownChanged)
  // The stored projects folder, "" while none is.
  Q_PROPERTY(QString projectsFolder READ projectsFolder NOTIFY projectsFolderChanged)
  // The number of rooms the move dialog offers to move; 0 while it is closed.
  Q_PROPERTY(int movePrompt READ movePrompt NOTIFY movePromptChanged)
  // Whether the section is on screen: toasts show only then. The section binds it.
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  // Made by QML: settingsEnv(), its empty parts from the engine's Torvane.Core in classBegin.
  explicit SettingsController(QObject* parent = nullptr);
  SettingsController(SettingsEnv env, QObject* parent);
  ~SettingsController() override;
  void classBegin() override;
  void componentComplete() override {}

  QString accountText() const;
  QString accountInitial() const;
  QString hostName() const;
  int themeChoice() const;
  bool fontExpanded() const { return fontExpanded_; }
  void setFontExpanded(bool v);
  QString localeValue() const;
  static QVariantList languages();
  bool projectsShown() const;
  QString projectsFolder() const;
  int movePrompt() const { return movePrompt_; }
  bool shown() const { return shown_; }
  void setShown(bool v);
  bool busy() const { return busy_; }

  // The theme cards: a choice's name, description and its own palette's colours.
  Q_INVOKABLE static QString themeLabel(int choice);
  Q_INVOKABLE static QString themeDescription(int choice);
  Q_INVOKABLE static QVariantMap paletteOf(int choice);

  Q_INVOKABLE void chooseTheme(int choice);
  Q_INVOKABLE void toggleFont() { setFontExpanded(!fontExpanded_); }
  // "" follows the system; another value is an encoded locale.
  Q_INVOKABLE void chooseLocale(const QString& value);
  Q_INVOKABLE void changeProjectsFolder();
  Q_INVOKABLE void answerMove(bool yes);
  Q_INVOKABLE void recreateGuides();
  Q_INVOKABLE void copyBuildInfo();
  Q_INVOKABLE void logOut();

  // The actions themselves, awaited by tests.
  QCoro::Task<void> runChangeProjectsFolder();
  QCoro::Task<void> runRecreateGuides();
  // The failures that kept a step from finishing, joined; empty when it ended cleanly.
  QCoro::Task<QString> runLogOut();

 signals:
  void accountChanged();
  void themeChoiceChanged();
  void fontExpandedChanged();
  void localeValueChanged();
  void projectsShownChanged();
  void projectsFolderChanged();
  void movePromptChanged();
  void shownChanged();
  void busyChanged();
  // A snack bar, on the danger colour when `error`.
  void toast(QString text, bool error);

 private:
  void showToast(const QString& text, bool error = false);
  void setBusy(bool v);
  void log(const QString& line) const;
  QCoro::Task<bool> askMove(int count);

  void start();
  SettingsEnv env_;
  bool fontExpanded_ = false;
  bool shown_ = true;
  bool busy_ = false;
  int movePrompt_ = 0;
  OnceWakeup* moveWake_ = nullptr;
  bool moveYes_ = false;
};

}  // namespace torvane::app::ui
