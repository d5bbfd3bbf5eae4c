// The main window's root view, in-process and offscreen: the sign-in screen as the first page
// without a session, a language or theme change rebuilding the pages under a new key in the new
// language and palette (the page in force kept), the tray's sign-in request replacing the whole
// stack, and the close button hiding the window while the show request brings it back.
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

#include "app/core/app_shell.h"
#include "app/core/i18n.h"
#include "app/core/locale_controller.h"
#include "app/ui/kit/theme.h"
#include "app/ui/kit/theme_prefs.h"
#include "app/ui/shell/app_root.h"
#include "app/ui/shell/ui_script.h"
#include "app/ui/shell/window_raise.h"

using namespace torvane::app;
using namespace torvane::app::ui;

namespace {

QTemporaryDir& supportFolder() {
  static QTemporaryDir dir;
  return dir;
}

QApplication& app() {
  static int argc = 1;
  static char name[] = "app_root_test";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TORVANE_SUPPORT_DIR", supportFolder().path().toUtf8());
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return new QApplication(argc, argv);
  }();
  return *a;
}

class AppStartWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    LocaleController::instance().set(AppLocale{QStringLiteral("en"), {}});
    ThemePrefs::instance().set(QoThemeChoice::light);
    AppRoot::instance().setStart(false, false);
    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine_->load(QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Shell/QoApp.qml")));
    ASSERT_FALSE(engine_->rootObjects().isEmpty());
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    ASSERT_NE(window_, nullptr);
    raise_ = std::make_unique<WindowRaise>(*window_, AppShell::instance());
    AppShell::instance().showMainWindow();
  }
  void TearDown() override {
    raise_.reset();
    engine_.reset();
  }
  QQuickItem* shown(const char* name) const { return UiScript::findVisible(window_->contentItem(), name); }
  QString key() const { return window_->property("builtKey").toString(); }
  int builds() const { return window_->property("builds").toInt(); }
  // Waits for the navigator's transitions: the named page alone is shown.
  bool only(const char* name, const char* gone) const {
    return QTest::qWaitFor([&] { return shown(name) && !shown(gone); }, 10000);
  }
  QString firstProviderText() const {
    QQuickItem* b = shown("loginProvider0");
    return b ? b->property("text").toString() : QString();
  }

  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
  std::unique_ptr<WindowRaise> raise_;
};

TEST_F(AppStartWindow, WithoutSessionTheSignInScreenIsTheHomePage) {
  ASSERT_TRUE(only("loginScreen", "homeShell"));
  for (const char* n : {"loginProvider0", "loginProvider1", "loginProvider2", "loginProvider3"})
    EXPECT_NE(shown(n), nullptr) << n;
  EXPECT_EQ(key(), QStringLiteral("lang:en/light"));
  EXPECT_TRUE(AppShell::instance().contentReady());
  EXPECT_NE(window_->findChild<QQuickItem*>(QStringLiteral("overlayLayer")), nullptr);
}

TEST_F(AppStartWindow, LanguageAndThemeChangesRebuildUnderANewKey) {
  ASSERT_TRUE(only("loginScreen", "homeShell"));
  QPointer<QQuickItem> before = shown("loginScreen");
  const int built = builds();
  EXPECT_EQ(firstProviderText(), QStringLiteral("Sign in with Google"));

  LocaleController::instance().set(AppLocale{QStringLiteral("ja"), {}});
  EXPECT_EQ(key(), QStringLiteral("lang:ja/light"));
  EXPECT_EQ(builds(), built + 1);
  ASSERT_TRUE(only("loginScreen", "homeShell"));
  EXPECT_EQ(firstProviderText(), QStringLiteral("Google でログイン"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return before.isNull(); }, 10000)) << "the old page stays";

  ThemePrefs::instance().set(QoThemeChoice::dark);
  EXPECT_EQ(key(), QStringLiteral("lang:ja/dark"));
  EXPECT_EQ(Theme::instance().paletteName(), QStringLiteral("dark"));
  EXPECT_EQ(builds(), built + 2);

  // The two dark palettes share a key: the palette changes, the pages stay.
  ThemePrefs::instance().set(QoThemeChoice::midnight);
  EXPECT_EQ(key(), QStringLiteral("lang:ja/dark"));
  EXPECT_EQ(Theme::instance().paletteName(), QStringLiteral("midnight"));
  EXPECT_EQ(builds(), built + 2);

  LocaleController::instance().set(AppLocale{QStringLiteral("zh"), QStringLiteral("Hant")});
  EXPECT_EQ(key(), QStringLiteral("lang:zh_Hant/dark"));
  EXPECT_EQ(i18n::currentLang(), AppLang::zhHant);
}

TEST_F(AppStartWindow, ARebuildKeepsThePageInForceAndSignInRequestsReplaceTheStack) {
  ASSERT_TRUE(only("loginScreen", "homeShell"));
  QMetaObject::invokeMethod(window_, "showPage", Q_ARG(QVariant, QStringLiteral("home")));
  ASSERT_TRUE(only("homeShell", "loginScreen"));
  LocaleController::instance().set(AppLocale{QStringLiteral("ko"), {}});
  ASSERT_TRUE(only("homeShell", "loginScreen"));

  AppShell::instance().showLoginScreen();
  ASSERT_TRUE(only("loginScreen", "homeShell"));
  auto* nav = window_->findChild<QQuickItem*>(QStringLiteral("navigator"));
  ASSERT_NE(nav, nullptr);
  EXPECT_EQ(nav->property("depth").toInt(), 1);
}

TEST_F(AppStartWindow, CloseHidesAndTheShowRequestBringsTheWindowBack) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
  const int raises = raise_->raises();
  window_->close();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(engine_->rootObjects().isEmpty());
  AppShell::instance().showMainWindow();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(raise_->raises(), raises + 1);
  AppShell::instance().hideWindow();
  EXPECT_FALSE(window_->isVisible());
}

}  // namespace
