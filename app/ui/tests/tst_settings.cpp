// The settings section's tests: an AppState over the recording stand-in of the service, a real
// chat store in a temporary folder, the app root that turns the theme and language choices into
// the palette and language in force, a scripted folder picker, the clipboard, and a recorder of
// the shell's requests (sign-in screen, message bar).
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QObject>
#include <QQmlEngine>

#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/rooms/chat_room_folders.h"
#include "app/chat/chat_service.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_shell.h"
#include "app/core/locale_controller.h"
#include "app/core/session.h"
#include "app/core/support_dir.h"
#include "app/tests/support/app_rig.h"
#include "app/tests/support/app_state_access.h"
#include "app/ui/chat/chat_font_prefs.h"
#include "app/ui/kit/theme.h"
#include "app/ui/kit/theme_prefs.h"
#include "app/ui/settings/settings_controller.h"
#include "app/ui/shell/app_root.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/testing/quick_fixtures.h"

namespace {

using namespace torvane::app::chat::testing;

namespace chat = torvane::app::chat;
using torvane::app::AppShell;
using torvane::app::AppStateTestAccess;
using torvane::app::ui::SettingsController;
using torvane::app::ui::settingsEnv;

// One rig serves a whole test run, so state carries over between tests; signIn(), clearRooms() and
// resetPrefs() put parts of it back.
class SettingsRig : public QObject {
  Q_OBJECT
  // The next folder the picker gives; empty: nothing is chosen.
  Q_PROPERTY(QString nextFolder MEMBER nextFolder_)
  Q_PROPERTY(QString pickerStart MEMBER pickerStart_)
  Q_PROPERTY(int guidesMade MEMBER guidesMade_)
  Q_PROPERTY(QStringList shellEvents MEMBER shellEvents_ NOTIFY shellEventsChanged)
  Q_PROPERTY(QString root READ root CONSTANT)

 public:
  // On the engine's theme and font preferences and navigation.
  explicit SettingsRig(const torvane::app::qml::CoreParts& core)
      : theme_(*core.theme), font_(*core.chatFont), nav_(*core.nav) {
    // The process-wide preferences write under the rig's own folder.
    torvane::app::setSupportDirOverride(rig_.support());
    // Just a path at this point: addRoom() creates folders below it when a test asks, and
    // clearRooms() removes the whole tree.
    root_ = QDir(rig_.support()).filePath(QStringLiteral("work"));
    chat::testing::FakeChatEnv e;
    // The path is captured by value, here and for the settings below, so the callbacks do not
    // depend on this local variable.
    const QString support = rig_.support();
    e.files->supportDir = [support] { return std::optional<QString>(support); };
    e.account->email = [] { return std::optional<QString>(QStringLiteral("mina@example.com")); };
    // The signed-in account's default, as the app's files give it.
    e.files->defaultProjectRoot = [root = root_] { return std::optional<QString>(root + "/torvane/mina@example.com"); };
    e.account->virtualId = [] { return std::optional<int64_t>(4242); };
    e.account->deviceName = [] { return QStringLiteral("Desk"); };
    e.system->log = [](QString) {};
    // The service is built after all the callbacks above are set, and the bind is waited for, so
    // the store is ready before the settings are given a pointer to it.
    svc_ = std::make_unique<chat::ChatService>(e);
    QCoro::waitFor(svc_->bindAccount(7));
    torvane::app::ui::AppRootEnv root;
    root.theme = &theme_;
    root.nav = &nav_;
    // AppRoot works on the same theme object that the settings get, so a choice made in the
    // settings reaches the palette that paletteName() reads.
    appRoot_ = std::make_unique<torvane::app::ui::AppRoot>(std::move(root));

    // This is a reference to the shared environment, filled in place. controller() passes it on,
    // so it has to be complete before the first controller is made.
    auto& env = settingsEnv();
    env.state = &rig_.state();
    env.chat = svc_.get();
    env.shell = &shell_;
    env.theme = &theme_;
    env.font = &font_;
    env.supportDir = [support] { return std::optional<QString>(support); };
    env.pickFolder = [this](QString start, QString) -> QCoro::Task<std::optional<QString>> {
      // The start folder is noted before the choice is looked at, so pickerStart is also set when
      // the picker is cancelled.
      pickerStart_ = start;
      if (nextFolder_.isEmpty()) co_return std::nullopt;
      co_return nextFolder_;
    };
    env.reseedGuides = [this]() -> QCoro::Task<int> { co_return guidesMade_; };
    connect(&shell_, &AppShell::loginScreenRequested, this, [this] { record(QStringLiteral("login screen")); });
    connect(&shell_, &AppShell::messageRequested, this,
            [this](QString text, int tone) { record(QStringLiteral("message %1: %2").arg(tone).arg(text)); });
  }
  // The shared environment holds pointers to members and callbacks on this rig, so it is emptied
  // before the members go. The support folder override is lifted for the same reason.
  ~SettingsRig() override {
    settingsEnv() = {};
    torvane::app::setSupportDirOverride({});
  }

  QString root() const { return root_; }

  // Each call makes a new controller with the rig as parent. C++ ownership is set explicitly so
  // that the QML garbage collector does not delete it while a test still uses it.
  Q_INVOKABLE SettingsController* controller() {
    auto* c = new SettingsController(settingsEnv(), this);
    QQmlEngine::setObjectOwnership(c, QQmlEngine::CppOwnership);
    return c;
  }
  // Signed in with exit sharing on, the session saved (or its file made impossible to remove),
  // the service answering as usual (or refusing every call).
  Q_INVOKABLE void signIn(bool sessionStuck = false, bool serviceFails = false) {
    // The state is written directly through the test access, so no sign-in request is made.
    auto& st = rig_.state();
    AppStateTestAccess::loggedIn(st) = true;
    AppStateTestAccess::shareAsExitNode(st) = true;
    st.setEmail(QStringLiteral("mina@example.com"));
    const QString file = QDir(rig_.support()).filePath(QString::fromLatin1(torvane::app::session::kSessionFile));
    // An earlier call may have left either a folder or a plain file at this path. Each of the two
    // calls removes one kind, so both are needed.
    QDir(file).removeRecursively();
    QFile::remove(file);
    if (sessionStuck) {
      // A folder with something in it takes the place of the session file; removing it as a file
      // fails, which is how the stuck case comes about.
      QDir().mkpath(file + QStringLiteral("/x"));
    } else {
      torvane::app::Session s;
      // The same account number that the chat service is bound to.
      s.accountId = 7;
      s.userId = 8;
      s.role = QStringLiteral("owner");
      torvane::app::session::saveSession(rig_.support(), s);
    }
    auto fail = [](const nlohmann::json&) { return std::string(R"({"ok":false,"error":"refused"})"); };
    // All three commands are set on each call, so a refusal from an earlier signIn() does not
    // linger: without serviceFails an empty function replaces it.
    for (const char* cmd : {"set_exit_gateway", "set_vpn_consume", "stop_tunnel"})
      rig_.answer(cmd, serviceFails ? fail : std::function<std::string(const nlohmann::json&)>());
    // Commands and shell events from before this point are dropped, so a test sees just what its
    // own steps cause.
    rig_.takeCommands();
    shellEvents_.clear();
    emit shellEventsChanged();
  }
  // The commands are taken, not just read, so a second call gives those sent since the first.
  Q_INVOKABLE QStringList commands() {
    QStringList out;
    for (const std::string& c : rig_.takeCommands()) out << QString::fromStdString(c);
    return out;
  }
  Q_INVOKABLE bool loggedIn() { return rig_.state().loggedIn(); }
  // This is also true for the folder that a stuck session puts at the path.
  Q_INVOKABLE bool sessionExists() {
    return QFile::exists(QDir(rig_.support()).filePath(QString::fromLatin1(torvane::app::session::kSessionFile)));
  }
  Q_INVOKABLE bool storeLoaded() { return svc_->store().loaded(); }
  Q_INVOKABLE void rebind() { QCoro::waitFor(svc_->bindAccount(7)); }

  // The chat store: a client of another device's AI host, or its own.
  Q_INVOKABLE void setClient(bool client) {
    // Being a client is decided by remoteHostVid having a value; reset() removes the value instead
    // of storing a zero.
    svc_->store().changeSettings([client](chat::ChatSettings& s) {
      if (client)
        s.remoteHostVid = 99;
      else
        s.remoteHostVid.reset();
    });
  }
  // The projects folder as stored, and rooms with folders under it ("" for a room without one,
  // "gone:" for a folder that no longer exists).
  Q_INVOKABLE void setRoot(const QString& root) { svc_->folders().setProjectRoot(root); }
  // An empty string means that no root is stored.
  Q_INVOKABLE QString storedRoot() { return svc_->folders().rootPrefs().root().value_or(QString()); }
  // The id is built from the title: "Plan" gives "room-Plan". Titles therefore have to differ
  // between rooms that exist at the same time.
  Q_INVOKABLE QString addRoom(const QString& title, const QString& folder) {
    const QString id = QStringLiteral("room-") + title;
    auto t = std::make_unique<chat::ChatThread>(id, title, QDateTime::currentMSecsSinceEpoch(),
                                                std::vector<chat::ChatMessage>{});
    t->isRoom = true;
    if (folder.startsWith(QLatin1String("gone:"))) {
      // Drops the five characters of the prefix: "gone:/a/b" stores "/a/b", and no folder is made
      // for it.
      t->folder = folder.mid(5);
    } else if (!folder.isEmpty()) {
      QDir().mkpath(folder);
      // A file is put inside so that the folder has content a test can look for after a move.
      QFile f(folder + QStringLiteral("/notes.md"));
      if (f.open(QIODevice::WriteOnly)) f.write("plan");
      t->folder = folder;
    }
    svc_->store().addThread(std::move(t));
    return id;
  }
  // An unknown id and a room without a folder both give "".
  Q_INVOKABLE QString roomFolder(const QString& id) {
    const chat::ChatThread* t = svc_->store().find(id);
    return t && t->folder ? *t->folder : QString();
  }
  Q_INVOKABLE bool exists(const QString& path) { return QFileInfo::exists(path); }
  Q_INVOKABLE void clearRooms() {
    // The ids are collected first, because deleting a thread changes the list being walked.
    QStringList ids;
    for (const auto& t : svc_->store().storedThreads()) ids << t->id;
    for (const QString& id : ids) QCoro::waitFor(svc_->store().deleteThread(id));
    // Room folders outside root_ are left on disk.
    QDir(root_).removeRecursively();
  }
  // The name is relative to the support folder. A missing file and an empty one both give "".
  Q_INVOKABLE QString fileText(const QString& name) {
    QFile f(QDir(rig_.support()).filePath(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }
  // Asks the theme in force, not the stored choice, so it shows whether AppRoot applied the
  // choice.
  Q_INVOKABLE QString paletteName() const { return torvane::app::ui::Theme::instance().paletteName(); }
  // These objects belong to the engine or the process, not to one test, so what a test chose would
  // otherwise carry over to the next.
  Q_INVOKABLE void resetPrefs() {
    theme_.set(torvane::app::ui::QoThemeChoice::light);
    font_.setStep(2);
    torvane::app::LocaleController::instance().set(torvane::app::AppLocale{QStringLiteral("en"), {}});
  }

 signals:
  void shellEventsChanged();

 private:
  // Appending from C++ does not notify a MEMBER property, so the signal is sent by hand; without
  // it QML bindings would keep the old list.
  void record(const QString& e) {
    shellEvents_ << e;
    emit shellEventsChanged();
  }

  // The three references point into the engine's core parts, which must outlive the rig.
  torvane::app::ui::ThemePrefs& theme_;
  torvane::app::ui::ChatFontPrefs& font_;
  torvane::app::ui::ShellNav& nav_;
  // Declared before the chat service and AppRoot, and so destroyed after them: its folder is still
  // there while they shut down.
  torvane::testing::AppRig rig_;
  AppShell shell_;
  std::unique_ptr<chat::ChatService> svc_;
  std::unique_ptr<torvane::app::ui::AppRoot> appRoot_;
  QString root_;
  QString nextFolder_;
  QString pickerStart_;
  int guidesMade_ = 0;
  QStringList shellEvents_;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_settings) { fixtures.add("rig", new SettingsRig(*torvane::app::qml::coreParts(&engine))); }

#include "tst_settings.moc"
