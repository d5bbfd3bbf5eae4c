#pragma once
// What the core asks of the main window, and the window's state the core reads: the home
// shell's section, whether the window's content (and its message bar) is on screen, requests to
// show, hide or leave the window, to show the sign-in screen, a message-bar text and the invite
// confirmation. The QML root binds to it; without a window the requests go nowhere.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <map>
#include <memory>

namespace torvane::app {

class OnceWakeup;

class AppShell : public QObject {
  Q_OBJECT
  Q_PROPERTY(int section READ section WRITE setSection NOTIFY sectionChanged)
  Q_PROPERTY(bool contentReady READ contentReady WRITE setContentReady NOTIFY contentReadyChanged)
 public:
  // Sections of the home shell.
  enum Section { devices = 0, pelsune = 1, shares = 2, settings = 3, chat = 4, backup = 5 };
  Q_ENUM(Section)
  enum MessageTone { normal = 0, warning = 1, failure = 2 };
  Q_ENUM(MessageTone)
  // How long the message bar shows a message unless the caller says otherwise.
  static constexpr int kMessageMs = 4000;

  explicit AppShell(QObject* parent = nullptr) : QObject(parent) {}
  ~AppShell() override;

  int section() const { return section_; }
  void setSection(int s);
  bool contentReady() const { return contentReady_; }
  void setContentReady(bool ready);

  // Show, keep on top, focus, then clear keep-on-top (brings the window to the front).
  Q_INVOKABLE void showMainWindow() { emit showRequested(); }
  void hideWindow() { emit hideRequested(); }
  // The root navigator's whole stack becomes the sign-in screen.
  void showLoginScreen() { emit loginScreenRequested(); }
  // `durationMs` is how long the bar shows it.
  void showMessage(const QString& text, MessageTone tone = normal, int durationMs = kMessageMs) {
    emit messageRequested(text, tone, durationMs);
  }
  void quit() { emit quitRequested(); }

  // Shows a two-button dialog and gives the answer (closing it answers no).
  QCoro::Task<bool> confirm(QString title, QString body, QString cancelText, QString acceptText);
  Q_INVOKABLE void answerDialog(int id, bool yes);

 signals:
  void sectionChanged();
  void contentReadyChanged();
  void showRequested();
  void hideRequested();
  void loginScreenRequested();
  void messageRequested(QString text, int tone, int durationMs);
  void quitRequested();
  void dialogRequested(int id, QString title, QString body, QString cancelText, QString acceptText);

 private:
  struct Open {
    OnceWakeup* wakeup = nullptr;
    bool yes = false;
  };
  int section_ = pelsune;  // My Projects until the shell or the tray picks another
  bool contentReady_ = false;
  int nextDialog_ = 1;
  std::map<int, Open> open_;
};

}  // namespace torvane::app
