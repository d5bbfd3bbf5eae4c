#pragma once
// The home shell's rules: the current section and view, the blank pane, the first section taken
// from the chat store, the drawer's actions with their log lines, and the guide chats' actions.
// One per shell; QML lays it out and calls its steps.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

#include <QQuickWindow>

namespace torvane::app {
class AppShell;
class AppState;
namespace chat {
class ChatService;
class GuideActions;
}  // namespace chat
namespace ui {

class ShellNav;

struct HomeShellEnv {
  AppState* state = nullptr;            // null (made by QML): the engine's
  chat::ChatService* chat = nullptr;    // null (made by QML): the engine's
  AppShell* shell = nullptr;            // null (made by QML): the engine's
  ShellNav* nav = nullptr;              // null (made by QML): the engine's
  chat::GuideActions* guide = nullptr;  // null: the chat's
  std::function<void(QString)> log;     // empty: the app log
};

// A chat bubble's guide button raises `guide`'s tick (the shell acts on it).
void wireGuideButtons(chat::GuideActions& guide);

class HomeShellController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(int section READ section NOTIFY sectionChanged)
  Q_PROPERTY(int mobile READ mobile NOTIFY mobileChanged)
  Q_PROPERTY(bool blank READ blank NOTIFY blankChanged)
  Q_PROPERTY(QStringList titles READ titles CONSTANT)
  Q_PROPERTY(QStringList subtitles READ subtitles CONSTANT)
  // The current room's title and kind, for section 1's header; the blank pane's foot line.
  Q_PROPERTY(QString roomTitle READ roomTitle NOTIFY storeChanged)
  Q_PROPERTY(bool projectRoom READ projectRoom NOTIFY storeChanged)
  Q_PROPERTY(int roomMembers READ roomMembers NOTIFY storeChanged)
  Q_PROPERTY(QString blankFoot READ blankFoot NOTIFY storeChanged)
  Q_PROPERTY(QString pickRoomHint READ pickRoomHint NOTIFY storeChanged)
  // What QML tells the shell: whether the narrow page frame (with the drawer) and a sidebar exist.
  Q_PROPERTY(bool drawerExists READ drawerExists WRITE setDrawerExists NOTIFY drawerExistsChanged)
  Q_PROPERTY(bool sidebarExists READ sidebarExists WRITE setSidebarExists NOTIFY sidebarExistsChanged)
  Q_PROPERTY(QQuickWindow* window READ window WRITE setWindow NOTIFY windowChanged)
 public:
  enum MobileView { ConnectView, ChatsView, SectionView };
  Q_ENUM(MobileView)

  // Made by QML: the parts come from the engine's Torvane.Core in classBegin.
  explicit HomeShellController(QObject* parent = nullptr) : QObject(parent) {}
  HomeShellController(HomeShellEnv env, QObject* parent);
  ~HomeShellController() override;
  void classBegin() override;
  void componentComplete() override {}

  int section() const { return section_; }
  int mobile() const { return mobile_; }
  bool blank() const;
  QStringList titles() const;
  QStringList subtitles() const;
  QString roomTitle() const;
  bool projectRoom() const;
  int roomMembers() const;
  QString blankFoot() const;
  QString pickRoomHint() const;
  bool drawerExists() const { return drawerExists_; }
  void setDrawerExists(bool v);
  bool sidebarExists() const { return sidebarExists_; }
  void setSidebarExists(bool v);
  QQuickWindow* window() const { return window_; }
  void setWindow(QQuickWindow* w);

  Q_INVOKABLE void select(int section, bool blank = false);
  Q_INVOKABLE void openConnect();
  Q_INVOKABLE void goHome();
  Q_INVOKABLE void raiseBlank();
  Q_INVOKABLE void newFromBlank();
  // The rail's My AI and My Projects items.
  Q_INVOKABLE void railMyAi();
  Q_INVOKABLE void railProjects();
  // A drawer item by its selection name: connect, projects, myAi, cloud, backup, devices, settings.
  Q_INVOKABLE void drawerTap(const QString& item);
  // A back request in the narrow layout's section view.
  Q_INVOKABLE void back();

  static QString mobileText(int view);

 signals:
  void sectionChanged();
  void mobileChanged();
  void blankChanged();
  void storeChanged();
  void drawerExistsChanged();
  void sidebarExistsChanged();
  void windowChanged();
  void drawerOpenRequested();
  void drawerCloseRequested();
  void createRoomRequested();
  void focusClearRequested();

 private:
  void restoreSectionForCurrent();
  void onChanged();
  void onSectionRequest();
  void onGuideAction();
  void setSection(int s);
  void setMobile(int v);
  void closeDrawer();
  void startNewThread();
  void afterNextFrame(std::function<void()> f);
  void log(const QString& line) const;
  QString hash() const;

  void start();
  HomeShellEnv env_;
  int section_ = 0;
  int mobile_ = ConnectView;
  std::optional<QString> blankFor_;
  bool sectionSettled_ = false;
  bool drawerExists_ = false;
  bool sidebarExists_ = false;
  QPointer<QQuickWindow> window_;
};

}  // namespace ui
}  // namespace torvane::app
