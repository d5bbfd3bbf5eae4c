// The tray: menu tables for every state and submenu, the icon and tooltip table, rebuilds that
// coalesce and skip unchanged signatures, the language after the next frame, and the actions
// reaching the service (log-out included, when its steps fail and when the session stays).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cstdio>
#include <fstream>
#include <set>

#include "app/core/app_shell.h"
#include "app/core/i18n.h"
#include "app/core/locale_controller.h"
#include "app/core/session.h"
#include "app/core/support_dir.h"
#include "app/core/tray/app_tray_controller.h"
#include "common/testing/child_process.h"
#include "app/tests/support/app_state_access.h"
#include "support/app_rig.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;
using Kind = TrayItem::Kind;

namespace {
using Access = AppStateTestAccess;

// Checks the tray in two layers. The table tests fill a TrayInputs by hand and compare the menu,
// icon and texts built from it, with no controller involved. The others run an AppTrayController
// over a rig's AppState and a host that draws nothing but records its calls in order, and drive it
// through state changes, clicks and item keys. Rebuilds and actions run from the event loop, so
// those tests wait with idle() or actionEnds() before they look at the host or the state. The
// current language is shared by the whole process, so a test that changes it sets English again.
class FakeTrayHost : public TrayHost {
 public:
  bool available() const override { return true; }
  void setIcon(const QString& f) override { calls << "icon " + f; }
  void setToolTip(const QString& t) override { calls << "tip " + t; }
  void setMenu(const TrayMenu& m) override {
    calls << QStringLiteral("menu");
    menu = m;
  }
  void popUpMenu(const TrayMenu& m) override {
    calls << QStringLiteral("popup");
    menu = m;
  }
  void remove() override { calls << QStringLiteral("remove"); }
  QStringList calls;
  // The menu of the latest setMenu or popUpMenu call, whichever came last.
  TrayMenu menu;
};

// "key:label[flags]" per item, submenus in braces; flags: x checked, - disabled.
QString render(const TrayMenu& m) {
  QStringList out;
  for (const TrayItem& it : m) {
    if (it.kind == Kind::separator) {
      out << QStringLiteral("---");
      continue;
    }
    QString t = it.key + QLatin1Char(':') + it.label;
    // Flags follow the label in a fixed order: the check box, then "-" for disabled, then a
    // submenu's items. A disabled, unchecked item thus reads "conn_status:torvane - Connecting...[
    // ]-".
    if (it.kind == Kind::check) t += it.checked ? QStringLiteral("[x]") : QStringLiteral("[ ]");
    if (!it.enabled) t += QLatin1Char('-');
    if (it.kind == Kind::submenu) t += QStringLiteral("{") + render(it.children) + QStringLiteral("}");
    out << t;
  }
  return out.join(QStringLiteral(" | "));
}

// Looks at the top level only; for an item in a submenu, search its children. The pointer leads
// into `m`, so the menu must outlive it, and it is null when no item has the key.
const TrayItem* find(const TrayMenu& m, const QString& key) {
  for (const TrayItem& it : m)
    if (it.key == key) return &it;
  return nullptr;
}

// The signed-in, disconnected state that the table rows change one thing at a time. Labels made
// here use the language current at the call, so set the language first. `locale` is left out,
// which ticks "System default" in the language submenu.
TrayInputs signedIn() {
  TrayInputs in;
  in.langName = QStringLiteral("en");
  in.loggedIn = true;
  in.email = QStringLiteral("ann@example.test");
  in.hostName = QStringLiteral("desk");
  in.pelsuneLabel = tray::pelsuneLabel(false, false, 0, 0);
  in.offeredLocales = {"ko", "en"};
  return in;
}

class TrayTest : public ::testing::Test {
 protected:
  // Set before a controller exists, so its labels start in English whatever an earlier test left
  // behind, and the support folder is the rig's.
  TrayTest() {
    i18n::setCurrentLang(AppLang::en);
    setSupportDirOverride(rig_.support());
  }
  ~TrayTest() override { setSupportDirOverride(std::nullopt); }
  // Call it once per test: the connections below are made on `shell_`, so a second call would
  // record each of its signals twice.
  AppTrayController& controller() {
    auto host = std::make_unique<FakeTrayHost>();
    // Taken before the move, since the controller owns the host from then on; `host_` is valid as
    // long as `tray_` holds that controller.
    host_ = host.get();
    TrayEnv env;
    env.state = &rig_.state();
    env.locale = &locale_;
    env.shell = &shell_;
    const QString dir = rig_.support();
    env.supportDir = [dir] { return std::optional<QString>(dir); };
    // The callback is kept, not run, so a test decides when the next frame happens.
    env.afterNextFrame = [this](std::function<void()> f) { frames_.push_back(std::move(f)); };
    env.openUrl = [this](const QString& u) {
      opened_ << u;
      return true;
    };
    env.log = [](QString) {};
    tray_ = std::make_unique<AppTrayController>(std::move(host), env);
    QObject::connect(&shell_, &AppShell::loginScreenRequested, [this] { events_ << QStringLiteral("login screen"); });
    QObject::connect(&shell_, &AppShell::showRequested, [this] { events_ << QStringLiteral("show"); });
    return *tray_;
  }
  // Handles events until no rebuild is queued; false means that 20 seconds were not enough.
  bool idle() {
    return waitWithEvents([&] { return tray_->queued() == 0; }, 20s);
  }
  // `n` counts from the controller's creation, not from the last call, so a test with several
  // actions waits for 1, 2, 3 and so on. A timeout ends only this helper, with the test marked as
  // failed.
  void actionEnds(int n) {
    ASSERT_TRUE(waitWithEvents([&] { return tray_->actionsEnded() >= n; }, 30s));
  }

  // Members are destroyed in reverse order, so the controller goes before the shell, locale and
  // rig its environment points to.
  AppRig rig_;
  LocaleController locale_;
  AppShell shell_;
  FakeTrayHost* host_ = nullptr;
  std::unique_ptr<AppTrayController> tray_;
  std::vector<std::function<void()>> frames_;
  QStringList opened_, events_;
};

TEST_F(TrayTest, MainMenuTables) {
  struct Case {
    const char* name;
    std::function<void(TrayInputs&)> set;
    QString expected;
  };
  // The part all signed-in rows share: tunnel, busy flag and address change only the two
  // connection items in front of it.
  const QString tail = QStringLiteral(
      " | --- | account_email:ann@example.test | admin_console:Web Console... | log_out:Log out | --- | "
      "sec_devices:🖥 Devices · network | sec_pelsune:🧩 My Projects — register a folder… | sec_share:☁ My Cloud | --- "
      "| vpn_mode:VPN mode: OFF{vpn_off:Off (direct)[x] | --- | vpn_no_candidates:No VPN gates available- | --- | "
      "share_as_exit:Use this device as a VPN gate[ ]} | --- | languages:Language{lang_system:System default[x] | --- "
      "| lang_ko:한국어[ ] | lang_en:English[ ]} | quit:Quit");
  const Case cases[] = {
      {"disconnected", [](TrayInputs&) {}, "conn_status:torvane - Disconnected[ ] | conn_device:desk" + tail},
      {"busy", [](TrayInputs& in) { in.busy = true; },
       "conn_status:torvane - Connecting...[ ]- | conn_device:desk-" + tail},
      {"active without address", [](TrayInputs& in) { in.tunnelActive = true; },
       "conn_status:torvane - Connected[x] | conn_device:desk" + tail},
      {"active with address",
       [](TrayInputs& in) {
         in.tunnelActive = true;
         in.overlayAddress = QStringLiteral("100.64.0.9");
       },
       "conn_status:torvane - Connected[x] | conn_device:desk  |  100.64.0.9" + tail},
      {"address while not active", [](TrayInputs& in) { in.overlayAddress = QStringLiteral("100.64.0.9"); },
       "conn_status:torvane - Disconnected[ ] | conn_device:desk" + tail},
  };
  for (const Case& c : cases) {
    TrayInputs in = signedIn();
    c.set(in);
    EXPECT_EQ(s(render(tray::buildMenu(in))), s(c.expected)) << c.name;
  }
  TrayInputs noMail = signedIn();
  noMail.email.clear();
  const TrayMenu noMailMenu = tray::buildMenu(noMail);
  EXPECT_EQ(find(noMailMenu, "account_email")->label, QStringLiteral("Signed in"));
  // Default inputs are signed out: the account, device and VPN items are gone, while languages and
  // quit stay.
  TrayInputs out;
  out.offeredLocales = {"ja"};
  out.locale = QStringLiteral("ja");
  EXPECT_EQ(
      s(render(tray::buildMenu(out))),
      "login:Log in | --- | languages:Language{lang_system:System default[ ] | --- | lang_ja:日本語[x]} | quit:Quit");
}

// Every symbol a menu label starts or holds is drawn by an installed font in every language (a
// missing one shows as an empty box in the menu).
TEST_F(TrayTest, EveryLabelSymbolHasAFont) {
  std::set<char32_t> symbols;
  // A std::function, because the lambda calls itself for submenus.
  std::function<void(const TrayMenu&)> collect = [&](const TrayMenu& menu) {
    for (const TrayItem& item : menu) {
      // toUcs4 turns a surrogate pair into one code point, so 🖥 is looked up as a single symbol.
      // The filter leaves out everything below U+2000 and the ranges of CJK, Hangul and full-width
      // text: "—" (U+2014) is collected, "·" (U+00B7) and "한" are not.
      for (const char32_t u : item.label.toUcs4())
        if (u >= 0x2000 && !(u >= 0x2E80 && u <= 0x9FFF) && !(u >= 0xAC00 && u <= 0xD7AF) &&
            !(u >= 0xFF00 && u <= 0xFFEF))
          symbols.insert(u);
      collect(item.children);
    }
  };
  for (const AppLang lang : {AppLang::ko, AppLang::en, AppLang::zhHans, AppLang::zhHant, AppLang::ja}) {
    // Set before signedIn(), which already makes a label in the current language.
    i18n::setCurrentLang(lang);
    TrayInputs in = signedIn();
    in.tunnelActive = true;
    collect(tray::buildMenu(in));
  }
  i18n::setCurrentLang(AppLang::en);
  // Without a symbol the loop below would pass having tested nothing.
  ASSERT_FALSE(symbols.empty());
  for (const char32_t u : symbols) {
    std::string out;
    char query[32];
    std::snprintf(query, sizeof query, ":charset=%x", static_cast<unsigned>(u));
    // The output is tested apart from the exit code: an empty list is what tells that no font has
    // the symbol.
    EXPECT_EQ(torvane::testkit::run_program({"fc-list", query, "family"}, &out), 0);
    EXPECT_FALSE(out.empty()) << "no font draws U+" << std::hex << static_cast<unsigned>(u);
  }
}

TEST_F(TrayTest, VpnSubmenuTables) {
  struct Case {
    const char* name;
    std::function<void(TrayInputs&)> set;
    QString label, items;
  };
  const Case cases[] = {
      {"candidates, off",
       [](TrayInputs& in) {
         // The second device has no name, so its label falls back to the id in hex, 255 giving
         // "device ff", while the item's key keeps the decimal id, vpn_exit_255.
         in.exitCandidates = {{5, "nas"}, {255, tray::deviceLabel({}, 255)}};
       },
       "VPN mode: OFF",
       "vpn_off:Off (direct)[x] | --- | vpn_exit_5:Exit via nas[ ] | vpn_exit_255:Exit via device ff[ ] | --- | "
       "share_as_exit:Use this device as a VPN gate[ ]"},
      {"through a listed exit",
       [](TrayInputs& in) {
         in.exitCandidates = {{5, "nas"}, {6, "pi"}};
         in.vpnConsumeVid = 6;
         in.exitLabel = QStringLiteral("pi");
       },
       "VPN mode: ON (via pi)",
       "vpn_off:Off (direct)[ ] | --- | vpn_exit_5:Exit via nas[ ] | vpn_exit_6:Exit via pi[x] | --- | "
       "share_as_exit:Use this device as a VPN gate[ ]"},
      {"through an exit not in the list", [](TrayInputs& in) { in.vpnConsumeVid = 77; }, "VPN mode: ON (via 77)",
       "vpn_off:Off (direct)[ ] | --- | vpn_no_candidates:No VPN gates available- | --- | "
       "share_as_exit:Use this device as a VPN gate[ ]"},
      {"sharing as exit", [](TrayInputs& in) { in.shareAsExitNode = true; }, "VPN mode: VPN gate (this device)",
       "vpn_off:Off (direct)[x] | --- | vpn_no_candidates:No VPN gates available- | --- | "
       "share_as_exit:Use this device as a VPN gate[x] | serving_note:This device is a VPN gate — others exit through "
       "it-"},
  };
  // Where the exit is not in the list (77), the title falls back to its number and no item is
  // ticked, not even "Off". Sharing alone keeps "Off" ticked, since this device's own traffic uses
  // no exit.
  for (const Case& c : cases) {
    TrayInputs in = signedIn();
    c.set(in);
    const TrayMenu menu = tray::buildMenu(in);
    const TrayItem* vpn = find(menu, "vpn_mode");
    ASSERT_TRUE(vpn);
    EXPECT_EQ(vpn->label, c.label) << c.name;
    EXPECT_EQ(s(render(vpn->children)), s(c.items)) << c.name;
  }
}

TEST_F(TrayTest, IconTooltipAndLabelTables) {
  struct Case {
    bool active, vpn, exit;
    const char* icon;
    const char* tip;
  };
  // The last row fixes who wins when the device both uses an exit and is one: the icon shows the
  // sharing, the tooltip the exit in use.
  const Case cases[] = {
      {false, false, false, "tray-icon-dark", "torvane — Disconnected"},
      {true, false, false, "tray-icon-active", "torvane — Connected"},
      {true, true, false, "tray-icon-active-v", "torvane — VPN mode (via pi)"},
      {true, false, true, "tray-icon-server", "torvane — VPN gate (this device)"},
      {true, true, true, "tray-icon-server", "torvane — VPN mode (via pi)"},
  };
  for (const Case& c : cases) {
    TrayInputs in = signedIn();
    in.tunnelActive = c.active;
    if (c.vpn) {
      in.vpnConsumeVid = 6;
      in.exitLabel = QStringLiteral("pi");
    }
    in.shareAsExitNode = c.exit;
    EXPECT_EQ(tray::iconFile(in), QStringLiteral(":/torvane/tray/") + c.icon + QStringLiteral(".svg"));
    EXPECT_TRUE(QFile::exists(tray::iconFile(in))) << c.icon;
    EXPECT_EQ(tray::toolTip(in), QString::fromUtf8(c.tip));
  }
  // The two numbers are active and pending jobs. No active and no pending gives "no active jobs",
  // a pending count of 0 is left out, and a false second argument gives the register text whatever
  // the counts are.
  EXPECT_EQ(tray::pelsuneLabel(true, true, 0, 0), QStringLiteral("🧩 My Projects  (no active jobs)"));
  EXPECT_EQ(tray::pelsuneLabel(true, true, 2, 0), QStringLiteral("🧩 My Projects  (2 active)"));
  EXPECT_EQ(tray::pelsuneLabel(true, true, 2, 3), QStringLiteral("🧩 My Projects  (2 active · 3 pending)"));
  EXPECT_EQ(tray::pelsuneLabel(true, false, 2, 3), QStringLiteral("🧩 My Projects — register a folder…"));
  i18n::setCurrentLang(AppLang::ko);
  EXPECT_EQ(tray::deviceLabel({}, 255), QStringLiteral("기기 ff"));
  EXPECT_EQ(tray::pelsuneLabel(true, true, 2, 3), QStringLiteral("🧩 나의 프로젝트  (활성 2 · 대기 3)"));
  i18n::setCurrentLang(AppLang::en);
}

TEST_F(TrayTest, BurstsCoalesceAndUnchangedSignaturesMakeNoCalls) {
  AppTrayController& t = controller();
  t.init();
  ASSERT_TRUE(idle());
  EXPECT_EQ(host_->calls.size(), 3);  // icon, tooltip, menu
  host_->calls.clear();

  AppState& st = rig_.state();
  Access::loggedIn(st) = true;
  for (int i = 0; i < 50; ++i) {
    Access::notifyAll(st);
    // Fifty notices in a row leave at most one rebuild waiting, so the burst ends in a single set
    // of three calls.
    EXPECT_LE(t.queued(), 1);
  }
  ASSERT_TRUE(idle());
  EXPECT_EQ(host_->calls.size(), 3);
  EXPECT_EQ(s(host_->calls[1]), "tip torvane — Disconnected");
  host_->calls.clear();

  // A device that cannot be an exit changes nothing the tray shows.
  RemoteDevice phone;
  // The state does change and a rebuild may run, but its signature equals the last one, so the
  // host hears nothing.
  phone.virtualId = 9;
  phone.deviceName = QStringLiteral("phone");
  Access::devices(st).push_back(phone);
  Access::notifyAll(st);
  ASSERT_TRUE(idle());
  EXPECT_TRUE(host_->calls.isEmpty());

  // A right click sets a fresh menu without the signature test.
  emit host_->rightClicked();
  ASSERT_TRUE(idle());
  EXPECT_EQ(host_->calls, QStringList{QStringLiteral("popup")});
  // A left click shows the window.
  emit host_->leftClicked();
  // No wait is needed: the click reaches the shell within the emit.
  EXPECT_EQ(events_, QStringList{QStringLiteral("show")});
}

TEST_F(TrayTest, LanguageChangeRebuildsAfterTheNextFrame) {
  AppTrayController& t = controller();
  t.init();
  ASSERT_TRUE(idle());
  host_->calls.clear();
  locale_.set(AppLocale{"ja", ""});
  ASSERT_TRUE(idle());
  // The new locale alone must not rebuild: labels come from the current language, which is still
  // English, so the controller asks for a callback after the next frame instead.
  EXPECT_TRUE(host_->calls.isEmpty());
  ASSERT_EQ(frames_.size(), 1u);
  // Must come before the callback, or the rebuilt menu would still be in English.
  i18n::setCurrentLang(AppLang::ja);  // what the next frame's build does
  frames_[0]();
  ASSERT_TRUE(idle());
  ASSERT_EQ(host_->calls.size(), 3);
  EXPECT_EQ(find(host_->menu, "quit")->label, QStringLiteral("終了"));
  // Index 2 is the first language, after "System default" and the separator.
  EXPECT_EQ(find(host_->menu, "languages")->children[2].key, QStringLiteral("lang_ko"));
  EXPECT_TRUE(find(host_->menu, "languages")->children.back().checked);  // 日本語
  i18n::setCurrentLang(AppLang::en);
}

TEST_F(TrayTest, ActionsReachTheService) {
  AppTrayController& t = controller();
  t.init();
  AppState& st = rig_.state();
  Access::loggedIn(st) = true;
  Access::registration(st) = RegistrationState::registered;
  Access::virtualId(st) = 3;
  // Drops commands sent so far, so that the list read below holds what the actions caused.
  rig_.takeCommands();
  // Item keys are run directly, without opening a menu. The four service actions finish later,
  // hence the waits; the items after them take effect within the call.
  t.runItem(QStringLiteral("vpn_exit_5"));
  actionEnds(1);
  EXPECT_EQ(st.vpnConsumeVid(), 5u);
  t.runItem(QStringLiteral("vpn_off"));
  actionEnds(2);
  EXPECT_FALSE(st.vpnConsumeVid());
  t.runItem(QStringLiteral("share_as_exit"));
  actionEnds(3);
  EXPECT_TRUE(st.shareAsExitNode());
  t.runItem(QStringLiteral("conn_status"));
  actionEnds(4);
  EXPECT_EQ(st.tunnelState(), TunnelState::active);
  ASSERT_TRUE(rig_.settle());
  const auto cmds = rig_.takeCommands();
  // Tests presence only, not order or count.
  auto has = [&](const char* c) { return std::find(cmds.begin(), cmds.end(), c) != cmds.end(); };
  EXPECT_TRUE(has("set_vpn_consume"));
  EXPECT_TRUE(has("set_exit_gateway"));
  EXPECT_TRUE(has("start_tunnel"));
  t.runItem(QStringLiteral("sec_share"));
  EXPECT_EQ(shell_.section(), AppShell::shares);
  t.runItem(QStringLiteral("admin_console"));
  EXPECT_EQ(opened_.size(), 1);
  t.runItem(QStringLiteral("lang_zh_Hant"));
  // The key's rest is split into language and script: "zh_Hant" gives {"zh", "Hant"}.
  EXPECT_EQ(locale_.locale(), (AppLocale{"zh", "Hant"}));
  int quits = 0;
  QObject::connect(&shell_, &AppShell::quitRequested, [&] { ++quits; });
  t.runItem(QStringLiteral("quit"));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(host_->calls.last(), QStringLiteral("remove"));
}

TEST_F(TrayTest, LogOutRunsEveryStepAndEndsSignedOut) {
  struct Case {
    const char* name;
    bool serviceFails;
    bool sessionStuck;
  };
  const Case cases[] = {{"all well", false, false}, {"service refuses", true, false}, {"session stays", false, true}};
  AppTrayController& t = controller();
  t.init();
  AppState& st = rig_.state();
  for (const Case& c : cases) {
    // Set again in each round, because the log-out before it has signed the state out.
    Access::loggedIn(st) = true;
    Access::shareAsExitNode(st) = true;
    Session sess;
    sess.accountId = 1;
    sess.userId = 2;
    sess.role = QStringLiteral("owner");
    // Clears a folder left at the session file's path; a plain file there is not touched by this
    // call.
    QDir(rig_.file(session::kSessionFile)).removeRecursively();
    // A folder with something in it cannot be deleted like a file, which makes the session removal
    // fail.
    if (c.sessionStuck)
      QDir().mkpath(rig_.file(session::kSessionFile) + QStringLiteral("/x"));
    else
      session::saveSession(rig_.support(), sess);
    // Rounds without a refusal pass an empty function in place of this answer.
    auto fail = [](const nlohmann::json&) { return std::string(R"({"ok":false,"error":"refused"})"); };
    for (const char* cmd : {"set_exit_gateway", "set_vpn_consume", "stop_tunnel"})
      rig_.answer(cmd, c.serviceFails ? fail : std::function<std::string(const nlohmann::json&)>());
    events_.clear();
    rig_.takeCommands();
    const LogOutProblem problem = runTask(t.logOut());
    const auto cmds = rig_.takeCommands();
    // Both commands are expected even when the service refuses, so one failed step must not stop
    // the next.
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "set_exit_gateway"), cmds.end()) << c.name;
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "stop_tunnel"), cmds.end()) << c.name;
    EXPECT_FALSE(st.loggedIn()) << c.name;
    EXPECT_EQ(events_, (QStringList{"login screen", "show"})) << c.name;
    // Only a session that stays is reported; a refusal by the service gives no problem, and the
    // state is signed out either way.
    EXPECT_EQ(problem.has_value(), c.sessionStuck) << c.name;
    if (c.sessionStuck)
      EXPECT_TRUE(problem->startsWith(QStringLiteral("cannot delete "))) << s(*problem);
    else
      EXPECT_FALSE(QFile::exists(rig_.file(session::kSessionFile))) << c.name;
    ASSERT_TRUE(idle());
    // rfind with position 0 tests the start of the text: the signed-out menu begins with the login
    // item.
    EXPECT_EQ(s(render(host_->menu)).rfind("login:", 0), 0u) << c.name;
  }
  rig_.answer("stop_tunnel", {});
  rig_.answer("set_vpn_consume", {});
  // The last round leaves a folder where the session file belongs.
  QDir(rig_.file(session::kSessionFile)).removeRecursively();
}

}  // namespace
