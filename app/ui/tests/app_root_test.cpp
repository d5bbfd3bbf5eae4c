// The main window's root view, in-process and offscreen: the sign-in screen as the first page
// without a session, a language or theme change rebuilding the pages under a new key in the new
// language and palette (the page in force kept), the tray's sign-in request replacing the whole
// stack, and the close button hiding the window while the show request brings it back. Also the
// home shell's rules without a window: the restore table, section requests, guide actions, the
// drawer's log lines, and the sidebar width file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include <QJsonDocument>
#include <QJsonObject>

#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/guide_actions.h"
#include "app/ui/chat/bubble_controller.h"
#include "app/ui/chat/chat_text_env.h"
#include "app/chat/chat_service.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/i18n.h"
#include "app/core/locale_controller.h"
#include "app/ui/kit/theme.h"
#include "app/ui/kit/theme_prefs.h"
#include "app/tests/support/app_state_access.h"
#include "app/tests/support/app_test_support.h"
#include "app/tests/support/test_core.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/shell/app_root.h"
#include "app/ui/devices/connect_toggle.h"
#include "app/ui/devices/devices_controller.h"
#include "app/ui/shell/home_shell_controller.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/shell/sidebar_controller.h"
#include "app/ui/shell/ui_script.h"
#include "app/ui/shell/window_raise.h"
#include "app/ui/onboarding/ai_tools_overlay.h"
#include "app/ui/tests/offscreen_app.h"

using namespace torvane::app;
using namespace torvane::app::ui;

namespace {

using namespace torvane::app::chat::testing;

// Lives for the whole run: its path goes into the environment in app(), and the sidebar width test
// writes its file there.
QTemporaryDir& supportFolder() {
  static QTemporaryDir dir;
  return dir;
}

QApplication& app() {
  return torvane::app::ui::testing::offscreenApp<QApplication>("app_root_test", [] {
    qputenv("TORVANE_SUPPORT_DIR", supportFolder().path().toUtf8());
  });
}
// Made before the test support's environment would make a plain QCoreApplication.
[[maybe_unused]] const bool kGuiAppFirst = (app(), true);

// The window's parts for the whole run, wired as main() wires the app's composition.
torvane::testing::TestCore& core() {
  // Made once and never deleted, so what one test leaves in the navigation, the theme or the chat
  // store is still there for the next. Tests must therefore set what they depend on themselves, as
  // the fixtures' SetUp() methods do.
  static torvane::testing::TestCore* one = [] {
    auto* c = new torvane::testing::TestCore;
    QObject::connect(&c->shell(), &AppShell::loginScreenRequested, &c->nav(), &ShellNav::forgetView);
    return c;
  }();
  return *one;
}

// Loads the real QoApp.qml into a new engine for each test, while core() and the locale and theme
// singletons are shared. Tests look at the result from outside, through object names and the
// window's properties.
class AppStartWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    // Language, palette and start page are set before the load, because the tests compare keys and
    // texts with an English, light first build.
    LocaleController::instance().set(AppLocale{QStringLiteral("en"), {}});
    core().themePrefs().set(QoThemeChoice::light);
    core().appRoot().setStart(false, false);
    // The overlay is a member of this fixture, so TearDown() exposes null again before it is
    // destroyed.
    AiToolsOverlay::expose(&aiTools_);
    engine_ = std::make_unique<QQmlApplicationEngine>();
    core().expose(*engine_);
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Shell/QoApp.qml")));
    // A failed ASSERT in SetUp() keeps the test body from running, so tests can use window_
    // without checking it. TearDown() still runs.
    ASSERT_FALSE(engine_->rootObjects().isEmpty());
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    ASSERT_NE(window_, nullptr);
    // Has to exist before showMainWindow(): it is the adapter's connection that turns the request
    // into a visible window. This first request already counts as one raise.
    raise_ = std::make_unique<WindowRaise>(*window_, core().shell());
    core().shell().showMainWindow();
  }
  void TearDown() override {
    // The adapter leaves the window before the engine deletes the window along with its QML tree.
    raise_.reset();
    engine_.reset();
    AiToolsOverlay::expose(nullptr);
  }
  // Null both for a missing item and for one that exists but is hidden, which is why `only` can
  // use it to tell which page is on show.
  QQuickItem* shown(const char* name) const { return UiScript::findVisible(window_->contentItem(), name); }
  QString key() const { return window_->property("builtKey").toString(); }
  int builds() const { return window_->property("builds").toInt(); }
  // Waits for the navigator's transitions: the named page alone is shown.
  bool only(const char* name, const char* gone) const {
    // Both pages can be visible during a transition, so the new one being there is not enough; the
    // old one must be gone too. The event loop runs while it waits, up to 10 seconds.
    return QTest::qWaitFor([&] { return shown(name) && !shown(gone); }, 10000);
  }
  QString firstProviderText() const {
    QQuickItem* b = shown("loginProvider0");
    return b ? b->property("text").toString() : QString();
  }

  // These initialisers run before SetUp() and already call core(); kGuiAppFirst has made the
  // application by then. The setup object is declared ahead of the overlay that uses it, so it is
  // also destroyed after it.
  AiToolsSetup aiToolsSetup_{AiToolsSetupEnv::appDefaults()};
  AiToolsOverlay aiTools_{aiToolsSetup_, AiToolsOverlay::appEnv(core().state(), core().chat().guideActions())};
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
  std::unique_ptr<WindowRaise> raise_;
};

TEST_F(AppStartWindow, WithoutSessionTheSignInScreenIsTheHomePage) {
  ASSERT_TRUE(only("loginScreen", "homeShell"));
  // One button per entry of LoginTexts::providers(), numbered from 0.
  for (const char* n : {"loginProvider0", "loginProvider1", "loginProvider2", "loginProvider3"})
    EXPECT_NE(shown(n), nullptr) << n;
  // The key joins the language code and the palette's brightness; the pages are rebuilt when it
  // changes.
  EXPECT_EQ(key(), QStringLiteral("lang:en/light"));
  EXPECT_TRUE(core().shell().contentReady());
  EXPECT_NE(window_->findChild<QQuickItem*>(QStringLiteral("overlayLayer")), nullptr);
}

TEST_F(AppStartWindow, LanguageAndThemeChangesRebuildUnderANewKey) {
  ASSERT_TRUE(only("loginScreen", "homeShell"));
  // Turns null when the page is deleted, which is how the wait further down sees the old page go.
  QPointer<QQuickItem> before = shown("loginScreen");
  const int built = builds();
  EXPECT_EQ(firstProviderText(), QStringLiteral("Sign in with Google"));

  LocaleController::instance().set(AppLocale{QStringLiteral("ja"), {}});
  // Checked without a wait: the new key and the rebuild have to be in place by the time set()
  // returns. The page transition comes later, hence the wait after these two checks.
  EXPECT_EQ(key(), QStringLiteral("lang:ja/light"));
  EXPECT_EQ(builds(), built + 1);
  ASSERT_TRUE(only("loginScreen", "homeShell"));
  EXPECT_EQ(firstProviderText(), QStringLiteral("Google でログイン"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return before.isNull(); }, 10000)) << "the old page stays";

  core().themePrefs().set(QoThemeChoice::dark);
  EXPECT_EQ(key(), QStringLiteral("lang:ja/dark"));
  EXPECT_EQ(Theme::instance().paletteName(), QStringLiteral("dark"));
  EXPECT_EQ(builds(), built + 2);

  // The two dark palettes share a key: the palette changes, the pages stay.
  core().themePrefs().set(QoThemeChoice::midnight);
  EXPECT_EQ(key(), QStringLiteral("lang:ja/dark"));
  EXPECT_EQ(Theme::instance().paletteName(), QStringLiteral("midnight"));
  EXPECT_EQ(builds(), built + 2);

  LocaleController::instance().set(AppLocale{QStringLiteral("zh"), QStringLiteral("Hant")});
  // The script becomes part of the language code, so zh with Hant gives zh_Hant. The palette in
  // force is still midnight, which the key shows as dark.
  EXPECT_EQ(key(), QStringLiteral("lang:zh_Hant/dark"));
  EXPECT_EQ(i18n::currentLang(), AppLang::zhHant);
}

TEST_F(AppStartWindow, ARebuildKeepsThePageInForceAndSignInRequestsReplaceTheStack) {
  ASSERT_TRUE(only("loginScreen", "homeShell"));
  // showPage is a QML function, and its untyped parameter has to be passed as a QVariant.
  QMetaObject::invokeMethod(window_, "showPage", Q_ARG(QVariant, QStringLiteral("home")));
  ASSERT_TRUE(only("homeShell", "loginScreen"));
  LocaleController::instance().set(AppLocale{QStringLiteral("ko"), {}});
  // The start page set in SetUp() is the sign-in screen, so finding the home shell after the
  // rebuild shows that the page in force was carried over.
  ASSERT_TRUE(only("homeShell", "loginScreen"));

  core().shell().showLoginScreen();
  ASSERT_TRUE(only("loginScreen", "homeShell"));
  auto* nav = window_->findChild<QQuickItem*>(QStringLiteral("navigator"));
  ASSERT_NE(nav, nullptr);
  // A depth of 1 means that the sign-in screen took the stack's place instead of being pushed onto
  // it, so there is no page to go back to.
  EXPECT_EQ(nav->property("depth").toInt(), 1);
}

TEST_F(AppStartWindow, ASwitchSilencesTheOldTreeAndASectionOpenedAfterItShowsTheNewLanguageAndPalette) {
  QMetaObject::invokeMethod(window_, "showPage", Q_ARG(QVariant, QStringLiteral("home")));
  ASSERT_TRUE(only("homeShell", "loginScreen"));
  // Looks up the home shell at each call, because a rebuild replaces it and a kept pointer would
  // lead to the old tree. The ASSERT leaves only this lambda, not the test.
  auto select = [&](int section) {
    QQuickItem* home = shown("homeShell");
    auto* shell = home ? home->property("controller").value<HomeShellController*>() : nullptr;
    ASSERT_NE(shell, nullptr);
    shell->select(section);
  };
  // Gives an invalid colour and an empty label while the items are not shown; openDevices takes
  // the empty label as the sign that the section is still loading.
  auto devicesLook = [&] {
    QQuickItem* section = shown("devicesSection");
    QQuickItem* connect = shown("devicesConnect");
    return std::pair{section ? section->property("color").value<QColor>() : QColor(),
                     connect ? connect->property("label").toString() : QString()};
  };
  // A section made current finishes loading on the next loop turn.
  auto openDevices = [&] {
    select(0);
    // EXPECT and not ASSERT, since the lambda returns a value and ASSERT can leave only functions
    // that return nothing.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !devicesLook().second.isEmpty(); }, 10000))
        << "the devices section did not show";
    return devicesLook();
  };
  const auto [lightPanel, enLabel] = openDevices();
  ASSERT_FALSE(enLabel.isEmpty());
  // Moves off the devices section before the switch, so that in the rebuilt tree it is opened for
  // the first time after the language and the palette have changed.
  select(2);
  QPointer<QQuickItem> old = shown("homeShell");

  // No event loop runs between taking `old` and the checks below. The replaced tree is therefore
  // still waiting for its deletion and can be inspected.
  LocaleController::instance().set(AppLocale{QStringLiteral("ja"), {}});
  core().themePrefs().set(QoThemeChoice::dark);
  // Until its deletion the replaced tree emits nothing, so nothing in it follows the switch.
  ASSERT_FALSE(old.isNull());
  EXPECT_TRUE(old->signalsBlocked());
  ASSERT_NE(shown("homeShell"), old.data());
  EXPECT_FALSE(shown("homeShell")->signalsBlocked());

  // The devices section, hidden in the new tree, is there when opened, in the new look.
  const auto [darkPanel, jaLabel] = openDevices();
  // The section's colour is compared with the theme in force, and then with the light one, which
  // rules out that both were left unchanged.
  EXPECT_EQ(darkPanel, Theme::instance().property("panel").value<QColor>());
  EXPECT_NE(darkPanel, lightPanel);
  EXPECT_FALSE(jaLabel.isEmpty());
  EXPECT_NE(jaLabel, enLabel);
  EXPECT_TRUE(QTest::qWaitFor([&] { return old.isNull(); }, 10000)) << "the old tree stays";
}

TEST_F(AppStartWindow, CloseHidesAndTheShowRequestBringsTheWindowBack) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
  // SetUp() has already raised the window, so the test checks for one more raise and not for a
  // fixed count.
  const int raises = raise_->raises();
  // The close event is swallowed by WindowRaise's filter: the window is hidden, but the engine
  // keeps its root object and the same window can be shown again.
  window_->close();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(engine_->rootObjects().isEmpty());
  core().shell().showMainWindow();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(raise_->raises(), raises + 1);
  core().shell().hideWindow();
  EXPECT_FALSE(window_->isVisible());
}

}  // namespace

// ---- the home shell's rules

namespace {

// Gives each test its own chat service, shell and guide actions, while the application state and
// the navigation come from the shared core(). The controller is tested without any window.
class HomeShellRules : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    // The navigation remembers a picked section beyond the life of a controller, and such a pick
    // keeps a new one from restoring from the store.
    core().nav().reset();
    shell_.setSection(1);
    store().setCurrentId(std::nullopt);
  }
  chat::ChatStore& store() { return chat_.store(); }
  // The flags are set before the store takes over the thread; the reference returned is to the
  // store's object.
  const chat::ChatThread& add(const QString& id, bool room, bool guide = false) {
    auto t = std::make_unique<chat::ChatThread>(id, id + QStringLiteral(" title"), 1, std::vector<chat::ChatMessage>{});
    t->isRoom = room;
    t->guide = guide;
    return store().addThread(std::move(t));
  }
  // The controller gets plain pointers to the fixture's members, so it must not outlive the test.
  // Its log lines are gathered in lines_ for the drawer test.
  std::unique_ptr<HomeShellController> make() {
    HomeShellEnv env;
    env.state = &core().state();
    env.chat = &chat_;
    env.shell = &shell_;
    env.guide = &guide_;
    env.nav = &core().nav();
    env.log = [this](QString line) { lines_ << line; };
    return std::make_unique<HomeShellController>(std::move(env), nullptr);
  }
  chat::ChatService chat_{chat::testing::FakeChatEnv{}};
  AppShell shell_;
  chat::GuideActions guide_;
  QStringList lines_;
};

}  // namespace

TEST_F(HomeShellRules, TheFirstSectionComesFromTheStoreTable) {
  struct Case {
    const char* name;
    bool firstGuide;
    const char* current;  // "", "chat", "room", "guide"
    int section;
    int mobile;
    bool blank;
  };
  const Case cases[] = {
      {"nothing current: landing on My Projects", false, "", 1, HomeShellController::ConnectView, false},
      {"plain chat: My AI under the blank pane", false, "chat", 4, HomeShellController::SectionView, true},
      {"room: My Projects under the blank pane", false, "room", 1, HomeShellController::SectionView, true},
      {"guide chat: shown at once", false, "guide", 4, HomeShellController::SectionView, false},
      {"guide chats just made", true, "", 4, HomeShellController::SectionView, false},
  };
  add(QStringLiteral("c1"), false);
  add(QStringLiteral("r1"), true);
  add(QStringLiteral("g1"), false, true);
  // Each row builds a new controller. The navigation and the section are put back first, because
  // the row before has written its own section into shell_ and would otherwise affect this one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core().nav().reset();
    shell_.setSection(1);
    const QString cur = QString::fromLatin1(c.current);
    // An empty name clears the current chat; the others select the thread of that kind added
    // above.
    store().setCurrentId(cur.isEmpty()                  ? std::nullopt
                         : cur == QLatin1String("chat") ? std::optional<QString>(QStringLiteral("c1"))
                         : cur == QLatin1String("room") ? std::optional<QString>(QStringLiteral("r1"))
                                                        : std::optional<QString>(QStringLiteral("g1")));
    // Raised in the last row alone, so no other row can be affected by a flag left standing.
    if (c.firstGuide) guide_.setFirstGuideLaunch();
    auto shell = make();
    EXPECT_EQ(shell->section(), c.section);
    EXPECT_EQ(shell_.section(), c.section);
    EXPECT_EQ(shell->mobile(), c.mobile);
    EXPECT_EQ(shell->blank(), c.blank);
    // A section of 1 is not enough for the Pelsune tab: the first row lands there too but keeps
    // Chats, as no room is current.
    EXPECT_EQ(core().nav().listTab(),
              c.section == 1 && cur == QLatin1String("room") ? ShellNav::Pelsune : ShellNav::Chats);
  }
}

TEST_F(HomeShellRules, SectionRequestsFromOutsideKeepTheViewAndLowerTheBlankPane) {
  auto shell = make();
  ASSERT_EQ(shell->mobile(), HomeShellController::ConnectView);
  shell_.setSection(2);  // the tray's cloud item
  EXPECT_EQ(shell->section(), 2);
  EXPECT_EQ(shell->mobile(), HomeShellController::ConnectView);
  EXPECT_TRUE(core().nav().userPickedSection());
  // Leaves section 4 current with the blank pane up, so that setting 4 again is no change and the
  // pane stays. Setting 0 afterwards is a change and lowers it.
  shell->railMyAi();
  EXPECT_TRUE(shell->blank());
  shell_.setSection(4);  // the same value: no request
  EXPECT_TRUE(shell->blank());
  shell_.setSection(0);
  EXPECT_FALSE(core().nav().blankPane());
  // Once picked, a new shell restores nothing from the store.
  add(QStringLiteral("c1"), false);
  // By the store table, a current plain chat would lead to section 4 under the blank pane. Getting
  // section 0 shows that the earlier pick wins.
  store().setCurrentId(QStringLiteral("c1"));
  auto again = make();
  EXPECT_EQ(again->section(), 0);
  EXPECT_EQ(again->mobile(), HomeShellController::ConnectView);
}

TEST_F(HomeShellRules, GuideActionsTable) {
  add(QStringLiteral("guide_2_ai_setup"), false, true);
  add(QStringLiteral("c1"), false);
  store().setCurrentId(QStringLiteral("c1"));
  auto shell = make();
  const std::pair<const char*, int> table[] = {{"pelsune", 1}, {"vezivodu", 2}, {"backup", 5},
                                               {"network", 0}, {"settings", 3}, {"ai-setup", 4}};
  for (const auto& [action, section] : table) {
    SCOPED_TRACE(action);
    // Starts each row from section 3 so that the move can be seen. For "settings", which itself
    // leads to 3, the check on the pending action is what shows that it was handled.
    shell->select(3);
    guide_.requestGuideAction(QString::fromLatin1(action));
    EXPECT_EQ(shell->section(), section);
    EXPECT_FALSE(guide_.pendingGuideAction().has_value());
  }
  // The last row does more than change the section: "ai-setup" also makes the guide chat current
  // in place of c1.
  EXPECT_EQ(store().currentId(), std::optional<QString>(QStringLiteral("guide_2_ai_setup")));
  // A guide bubble's button raises the tick, and the shell follows it.
  wireGuideButtons(guide_);
  ChatTextEnv text(nullptr);
  BubbleController bubble(text);
  chat::ChatMessage m(chat::ChatRole::assistant, QStringLiteral("guide"), 1);
  m.guideAction = QStringLiteral("backup");
  // The bubble takes a message as a variant map, so the message goes through its own JSON form to
  // get there.
  bubble.setMessage(QJsonDocument::fromJson(QByteArray::fromStdString(m.toJson().dump())).object().toVariantMap());
  const int tick = guide_.guideActionTick();
  bubble.pressGuide();
  EXPECT_EQ(guide_.guideActionTick(), tick + 1);
  EXPECT_EQ(shell->section(), 5);
  // The handler is static and was wired to this test's guide_, so it is cleared before guide_ is
  // destroyed.
  BubbleController::setGuideHandler({});
  shell->select(3);
  // An unknown action leaves the section where it was.
  guide_.requestGuideAction(QStringLiteral("frobnicate"));
  EXPECT_EQ(shell->section(), 3);
  // Without a shell the action waits; a later request replaces it.
  shell.reset();
  guide_.requestGuideAction(QStringLiteral("backup"));
  guide_.requestGuideAction(QStringLiteral("network"));
  // There is one pending slot, not a queue: "backup" is gone once "network" is requested.
  EXPECT_EQ(guide_.pendingGuideAction(), std::optional<QString>(QStringLiteral("network")));
}

TEST_F(HomeShellRules, DrawerTapsLogBeforeAfterAndAfterTheFrame) {
  auto shell = make();
  shell->setDrawerExists(true);
  // Drops whatever was logged while the controller was being set up, so that the indexes below
  // count from the tap.
  lines_.clear();
  shell->drawerTap(QStringLiteral("backup"));
  // The first two lines are written during the tap itself; the third needs the event loop, hence
  // the wait for a size of 3. Lines holding a state value are compared at their two ends only,
  // since that value differs between runs.
  ASSERT_GE(lines_.size(), 2);
  EXPECT_TRUE(
      lines_[0].startsWith(QStringLiteral("§6bz-115 drawer tap section 5 connected=false scaffold=true "
                                          "mobile=_MobileView.connect state=")))
      << lines_[0].toStdString();
  EXPECT_TRUE(lines_[0].endsWith(QStringLiteral(" mounted=true")));
  EXPECT_EQ(lines_[1], QStringLiteral("§6bz-115 drawer tap section 5 done mobile=_MobileView.section section=5"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return lines_.size() == 3; }, 5000));
  EXPECT_TRUE(lines_[2].startsWith(QStringLiteral("§6bz-115 drawer tap section 5 after-frame state=")));
  EXPECT_TRUE(lines_[2].endsWith(QStringLiteral(" mobile=_MobileView.section section=5")));
  EXPECT_EQ(core().nav().drawerSelection(), ShellNav::Backup);
  // Unlike "backup", this entry leads to a list page and not to a section, so the view changes and
  // the section does not.
  shell->drawerTap(QStringLiteral("projects"));
  EXPECT_EQ(shell->mobile(), HomeShellController::ChatsView);
  EXPECT_EQ(shell->section(), 5);  // the lists page; the section stays
  EXPECT_EQ(core().nav().listTab(), ShellNav::Pelsune);
  EXPECT_TRUE(core().nav().blankPane());
}

TEST(SidebarWidth, TheFileTableClampsAndDoubleTapWrites240) {
  app();
  const QString file = QDir(supportFolder().path()).filePath(QStringLiteral("sidebar_width_prefs.json"));
  // Numbers are clamped to 180 to 480, so 500 gives 480 and 100 gives 180. A width in quotes is
  // not a number and falls back to 240, as do a missing key, broken JSON and a missing file.
  const std::pair<QByteArray, double> table[] = {
      {R"({"width":500})", 480},
      {R"({"width":100})", 180},
      {R"({"width":300.5})", 300.5},
      {R"({"width":"300"})", 240},
      {R"({})", 240},
      {"not json", 240},
      {{}, 240},
  };
  SidebarWidthPrefs& prefs = core().sidebarWidth();
  for (const auto& [text, want] : table) {
    SCOPED_TRACE(text.toStdString());
    QFile::remove(file);
    // A null text stands for no file at all. isNull() is used because isEmpty() would not tell
    // that from a file without content.
    if (!text.isNull()) {
      // The inner block closes the file, and so writes it out, before load() reads it.
      QFile f(file);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(text);
    }
    // Puts the prefs back first, so that a row expecting 240 is not judged by a width loaded in
    // the row before.
    prefs.reset();
    prefs.load();
    EXPECT_EQ(prefs.width(), want);
  }
  prefs.setWidth(1000);
  EXPECT_EQ(prefs.width(), 480);
  prefs.setWidth(-5);
  EXPECT_EQ(prefs.width(), 180);
  prefs.resetWidth();
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // The bytes are compared exactly: the width is written as a decimal, 240.0, and the file must be
  // complete when resetWidth() returns.
  EXPECT_EQ(f.readAll(), QByteArray(R"({"width":240.0})"));
}

// ---- the connect toggle and the devices section against a plain-socket stand-in of the service

namespace {

using torvane::testing::FakeIpcServer;
using torvane::testing::runTask;
using nlohmann::json;

// Runs a real AppState and ServiceClient against a local socket server whose answers the test
// scripts. reply() sets an answer, the client's command reaches answer(), and count() tells how
// often a command came in.
class ServiceStandin : public ::testing::Test {
 protected:
  ServiceStandin() {
    app();
    ipc_ = std::make_unique<FakeIpcServer>([this](const std::string& text) { return answer(text); });
    IpcEndpoint ep;
    // The server picks the port, so it has to be running before the client's endpoint can be
    // filled in.
    ep.port = ipc_->port();
    ep.connectTimeoutMs = 60000;
    client_ = std::make_unique<ServiceClient>(ep);
    CoordinatorSettings cs;
    cs.baseUrl = QStringLiteral("https://127.0.0.1:9");  // refused at once: every call yields nothing
    coord_ = std::make_unique<CoordinatorClient>(cs);
    AppStateEnv env;
    env.service = client_.get();
    env.coord = coord_.get();
    env.supportDir = [] { return std::optional<QString>(supportFolder().path()); };
    // Periods of 3600000 ms, one hour, keep the periodic sync and liveness work from adding
    // commands during a test.
    env.syncPeriodMs = 3600000;
    env.livenessPeriodMs = 3600000;
    env.log = [](QString) {};
    state_ = std::make_unique<AppState>(*client_, *coord_, std::move(env));
    // Sets the state of a registered device directly, as the coordinator cannot be reached to
    // register one.
    AppStateTestAccess::registration(*state_) = RegistrationState::registered;
    AppStateTestAccess::virtualId(*state_) = 0x2a;
  }
  ~ServiceStandin() override {
    // Detached tasks may still use the state and its clients. The destructor's body runs before
    // the members are destroyed, so waiting here lets those tasks end first.
    EXPECT_TRUE(QTest::qWaitFor([&] { return state_->detachedRunning() == 0; }, 20000));
  }
  // Records each command, then gives the scripted reply if there is one. Otherwise get_status
  // reports an inactive tunnel and any other command simply succeeds.
  std::string answer(const std::string& text) {
    const json req = json::parse(text);
    const std::string cmd = req.value("cmd", "");
    std::lock_guard<std::mutex> l(mu_);
    cmds_.push_back(cmd);
    const auto it = replies_.find(cmd);
    if (it != replies_.end()) return it->second;
    if (cmd == "get_status") return R"({"tunnel_active":false,"service_version":28})";
    return R"({"ok":true})";
  }
  // Counts since the start of the test, so a test that loops over cases has to compare with an
  // earlier count.
  int count(const std::string& cmd) {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(std::count(cmds_.begin(), cmds_.end(), cmd));
  }
  // Stays in force until it is replaced, not just for the next command.
  void reply(const std::string& cmd, std::string text) {
    std::lock_guard<std::mutex> l(mu_);
    replies_[cmd] = std::move(text);
  }
  // Lets the server's callback and the test use the two containers from different threads. The
  // order of the members matters: these outlive ipc_, whose callback uses them, and state_ comes
  // last so that it is destroyed before the clients it refers to.
  std::mutex mu_;
  std::vector<std::string> cmds_;
  std::map<std::string, std::string> replies_;
  std::unique_ptr<FakeIpcServer> ipc_;
  std::unique_ptr<ServiceClient> client_;
  std::unique_ptr<CoordinatorClient> coord_;
  std::unique_ptr<AppState> state_;
};

// The landing's toggle and the devices section, each against the stand-in.
using LandingStandin = ServiceStandin;
using DevicesSectionStandin = ServiceStandin;

}  // namespace

TEST_F(LandingStandin, AFailedStartGivesTheTitleAndHintAndASecondTapWhileBusyDoesNothing) {
  struct Case {
    const char* error;
    const char* title;
    // Null where no special advice exists; the hint must then contain the service's error text
    // itself. The number in the title is the one from "(os error N)".
    const char* hint;
  };
  const Case cases[] = {
      {"Failed to create adapter: Operation not permitted (os error 1)", "Network adapter creation failed (1)",
       "Administrator rights are required. Check that the torvane service is installed."},
      {"adapter error: Device or resource busy (os error 16)", "Network adapter creation failed (16)",
       "A previous network adapter is still present. Remove the torvane adapter with ip link, then try again."},
      {"no route to the relay (os error 113)", "Connection failed (113)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    reply("start_tunnel", json{{"ok", false}, {"error", c.error}}.dump());
    ConnectToggle toggle(*state_, core().shell(), nullptr);
    // A QCoro task starts running when it is called, up to its first suspension, so busy() is
    // already true on the next line although nothing has been awaited.
    auto first = toggle.run();
    EXPECT_TRUE(toggle.busy());
    EXPECT_TRUE(toggle.showWait());
    // Replies from earlier cases are still in the count, so the check below is for growth: two
    // taps may add one start_tunnel.
    const int before = count("start_tunnel");
    runTask(toggle.run());  // busy: ignored
    runTask(std::move(first));
    EXPECT_EQ(count("start_tunnel"), before + 1);
    EXPECT_FALSE(toggle.busy());
    EXPECT_EQ(state_->tunnelState(), TunnelState::error);
    EXPECT_EQ(toggle.figure(), ConnectToggle::Failed);
    EXPECT_EQ(toggle.title(), QString::fromUtf8(c.title));
    EXPECT_TRUE(toggle.hint().contains(QString::fromUtf8(c.hint ? c.hint : c.error))) << toggle.hint().toStdString();
    EXPECT_FALSE(toggle.showWait());  // hidden at once after a failed start
    // The device report each connect starts ends before the next case.
    EXPECT_TRUE(QTest::qWaitFor([&] { return state_->detachedRunning() == 0; }, 20000));
  }
}

TEST_F(LandingStandin, AStartedTunnelKeepsTheFinalWaitThenHidesIt) {
  reply("start_tunnel", R"({"ok":true,"address":"100.64.0.42"})");
  // The delay is static and would carry over to toggles in later tests, so it is set to 5000 at
  // the end. 200 ms keeps the wait short.
  ConnectToggle::setHideDelayMs(200);
  ConnectToggle toggle(*state_, core().shell(), nullptr);
  runTask(toggle.run());
  EXPECT_EQ(toggle.figure(), ConnectToggle::Live);
  EXPECT_EQ(toggle.title(), QStringLiteral("Connected"));
  // The address comes from the service's reply and is placed after the host's name.
  EXPECT_TRUE(toggle.hostLine().endsWith(QStringLiteral("  ·  100.64.0.42")));
  // After a success the wait display stays up until the delay has passed; after a failed start it
  // is gone at once.
  EXPECT_TRUE(toggle.showWait());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !toggle.showWait(); }, 10000));
  ConnectToggle::setHideDelayMs(5000);
}

TEST_F(DevicesSectionStandin, InstallDialogOutcomes) {
  struct Case {
    const char* name;
    const char* reply;  // nullptr: the answer is "Not now"
    const char* message;
  };
  const Case cases[] = {
      {"installed", R"({"ok":true,"restart_required":false})", "This device is now shared as a VPN exit."},
      {"restart", R"({"ok":true,"restart_required":true})",
       "The exit NAT was enabled but needs a restart before this device can be a VPN exit."},
      {"failed", R"({"ok":false,"error":"nat feature missing"})", "Couldn't enable the exit NAT (nftables): "},
      {"not now", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share state_, and the "installed" one turns sharing on, so the flags are put back
    // before each controller is made.
    AppStateTestAccess::exitCapabilityAvailable(*state_) = false;
    AppStateTestAccess::shareAsExitNode(*state_) = false;
    AppStateTestAccess::exitGatewayActive(*state_) = false;  // the switch shows what the service does
    if (c.reply) reply("install_exit_capability", c.reply);
    DevicesController devices(*state_, core().shell(), nullptr);
    int asked = 0;
    QString shown;
    QObject::connect(&devices, &DevicesController::installDialogRequested, [&] { ++asked; });
    QObject::connect(&devices, &DevicesController::installResult, [&](const QString& m) { shown = m; });
    devices.toggleShareAsExit();
    // The request for the dialog arrives through the event loop, so toggling alone is not enough
    // to see it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked == 1; }, 10000));
    EXPECT_TRUE(state_->needsExitCapabilityInstall());
    // Plays the user's answer: true installs, false stands for "Not now". Either way the need for
    // an install must be cleared afterwards.
    runTask(devices.answerInstallTask(c.reply != nullptr));
    EXPECT_FALSE(state_->needsExitCapabilityInstall());
    if (c.reply) {
      // Only the beginning is compared, because the failure message goes on with the service's own
      // error.
      EXPECT_TRUE(shown.startsWith(QString::fromUtf8(c.message))) << shown.toStdString();
      EXPECT_FALSE(shown.contains(QStringLiteral("Windows"))) << shown.toStdString();  // this system's words
    } else {
      EXPECT_TRUE(shown.isEmpty());  // no outcome dialog
    }
    // Sharing is on in the "installed" case alone; with a restart still required the service
    // reports success, yet the device is not shared.
    EXPECT_EQ(state_->shareAsExitNode(), std::string(c.name) == "installed");
    // Answered: the next need asks again, once.
    QTest::qWait(0);
    EXPECT_EQ(asked, 1);
  }
}

TEST_F(DevicesSectionStandin, AFailedExitChoiceToastsAndKeepsTheSelection) {
  RemoteDevice exit;
  exit.virtualId = 11;
  exit.deviceName = QStringLiteral("studio");
  exit.wgPublicKey = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  exit.relayRole = 2;
  // Added before the controller is made, so that it is entry 0 of exits() below.
  AppStateTestAccess::devices(*state_).push_back(exit);
  reply("set_vpn_consume", R"({"ok":false,"error":"exit unreachable"})");
  DevicesController devices(*state_, core().shell(), nullptr);
  QStringList toasts;
  QObject::connect(&devices, &DevicesController::toast, [&](const QString& t, bool error) {
    if (error) toasts << t;
  });
  // The task runs as far as waiting for the service, so the busy flag and the pending row can be
  // checked before the refusal arrives.
  auto task = devices.setVpnModeTask(11);
  EXPECT_TRUE(devices.vpnBusy());
  EXPECT_TRUE(devices.exits()->get(0)[QStringLiteral("pending")].toBool());
  EXPECT_EQ(devices.exits()->get(0)[QStringLiteral("label")].toString(), QStringLiteral("Connecting via studio…"));
  // Even choosing no exit is ignored while a choice is under way; the count of one command below
  // proves that it was never sent.
  runTask(devices.setVpnModeTask(std::nullopt));  // inert while busy: nothing sent
  runTask(std::move(task));
  EXPECT_EQ(count("set_vpn_consume"), 1);
  EXPECT_FALSE(devices.vpnBusy());
  ASSERT_EQ(toasts.size(), 1);
  EXPECT_TRUE(toasts[0].contains(QStringLiteral("exit unreachable")));
  // The refused exit is neither stored nor marked in the list, although its row was shown as
  // pending.
  EXPECT_FALSE(state_->vpnConsumeVid().has_value());
  EXPECT_FALSE(devices.exits()->get(0)[QStringLiteral("selected")].toBool());
}

// ---- the new-room dialog's form and the New project flow, on the run's chat store

TEST(SidebarNewRoom, FormEdgeCasesAndARoomMadeWithItsFolderOnDisk) {
  app();
  chat::ChatStore& store = core().chat().store();
  // The digits of the id are a time in milliseconds since 1970, which falls in November 2023. That
  // is the year the error text below gives for this room.
  auto sibling = std::make_unique<chat::ChatThread>(QStringLiteral("1700000000000_ab"), QStringLiteral("Q3 Plan"), 1,
                                                    std::vector<chat::ChatMessage>{});
  sibling->isRoom = true;
  store.addThread(std::move(sibling));

  NewRoomForm form(core().chat());
  form.setBaseFolder(QStringLiteral("/srv/projects"));
  // Differs from "Q3 Plan" in case and spacing only, and still has to count as the same name.
  form.setName(QStringLiteral("  q3   PLAN "));
  EXPECT_FALSE(form.canCreate());
  EXPECT_TRUE(form.errorText().startsWith(QStringLiteral("A room with this name already exists — Q3 Plan · 2023.")))
      << form.errorText().toStdString();
  // No name is allowed, unlike a duplicate one; the preview then shows a placeholder as the
  // folder's name.
  form.setName(QString());
  EXPECT_TRUE(form.canCreate());
  EXPECT_EQ(form.preview(), QStringLiteral("/srv/projects/(create without a name)"));
  EXPECT_EQ(form.note(), QStringLiteral("The room folder is created under your projects folder with this name."));
  // Holds characters that do not suit a folder name. The note has to say that the folder's name is
  // adapted while the room keeps the name as typed.
  form.setName(QStringLiteral("a/b: c?"));
  EXPECT_TRUE(form.sanitizedNote().endsWith(QStringLiteral("The room name stays «a/b: c?».")));
  EXPECT_TRUE(form.folderToggle());
  // Without a projects folder there is no path to preview, so the note explains what is missing.
  form.setBaseFolder(QString());
  EXPECT_TRUE(form.preview().isEmpty());
  EXPECT_TRUE(form.note().startsWith(QStringLiteral("The projects folder isn't set yet")));
  // With a parent the form turns into one for a sub-room, which has no choice of folder.
  form.setParentId(QStringLiteral("1700000000000_ab"));
  EXPECT_EQ(form.title(), QStringLiteral("New sub-room"));
  EXPECT_FALSE(form.folderToggle());

  // A picked folder: the room is made there, current, and its folder exists.
  QTemporaryDir picked;
  // Stands in for the system's folder dialog. The path is given with spaces around it to check
  // that pickFolder() trims them.
  setFolderPicker([&](const QString& confirm) {
    EXPECT_EQ(confirm, QStringLiteral("Create a project under this folder"));
    return std::optional<QString>(QStringLiteral("  ") + picked.path() + QStringLiteral(" "));
  });
  NewRoomForm pick;
  pick.setFolderOpen(true);
  pick.pickFolder();
  EXPECT_EQ(pick.pickedFolder(), picked.path());
  // The picker is shared by the process and refers to this test's local folder, so it is taken
  // back as soon as it has been used.
  setFolderPicker({});
  SidebarController sidebar(core().chat(), core().shell());
  int selected = -1;
  QObject::connect(&sidebar, &SidebarController::selectRequested, [&](int s) { selected = s; });
  torvane::testing::runTask(sidebar.createWithTask(pick.pickedFolder(), QStringLiteral("Garden")));
  // Section 1 is My Projects, where rooms are listed.
  EXPECT_EQ(selected, 1);
  const chat::ChatThread* room = store.currentRoom();
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->title, QStringLiteral("Garden"));
  ASSERT_TRUE(room->folder.has_value());
  // Only the parent folder is checked here, leaving the exact name of the room's own folder open.
  EXPECT_TRUE(room->folder->startsWith(picked.path())) << room->folder->toStdString();
  EXPECT_TRUE(QDir(*room->folder).exists());

  // Made without a folder: the snack that says so stays six seconds.
  QStringList shown;
  int shownMs = 0;
  // The connection is kept so that it can be cut afterwards: the shell lives on after this test,
  // and the lambda refers to its local variables.
  auto c = QObject::connect(&core().shell(), &AppShell::messageRequested, [&](QString text, int, int ms) {
    shown << text;
    shownMs = ms;
  });
  torvane::testing::runTask(sidebar.createWithTask(QString(), QStringLiteral("Loose")));
  QObject::disconnect(c);
  // Exactly one message, so the notice about the missing folder is not joined by a second one.
  ASSERT_EQ(shown.size(), 1);
  EXPECT_TRUE(shown[0].startsWith(QStringLiteral("Created the room without a working folder.")))
      << shown[0].toStdString();
  EXPECT_EQ(shownMs, 6000);
}
