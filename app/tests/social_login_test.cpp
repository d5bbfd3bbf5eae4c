// Signing in over the coordination stand-in, the recording service stand-in and the real native
// library: the browser road (a browser that follows the start URL's redirect and hands the
// return link over), the loopback road (a $BROWSER script and the library's own listener), the
// failures the screen shows, the identity switch, and the cancel race: a cancelled attempt's
// late result is not kept while the next attempt signs in.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <fstream>

#include "app/core/i18n.h"
#include "app/core/identity_vault.h"
#include "app/core/session.h"
#include "app/core/social_login.h"
#include "service/tests/support/proc_harness.h"
#include "support/app_rig.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The test plays the browser: it picks the road with schemeRegistered_, starts an attempt, then
// follows the recorded address itself. rig_ is declared before oidc_ and login_ and so outlives
// them, as login_ is built over both the rig's state and oidc_.
class SocialLoginTest : public ::testing::Test {
 protected:
  SocialLoginTest() {
    i18n::setCurrentLang(AppLang::en);
    // support() is a subfolder of the rig's temporary folder, so ".." puts the script and its log
    // beside the app's own files, not among them.
    browserLog_ = rig_.support() + QStringLiteral("/../browser_urls");
    const QString script = rig_.support() + QStringLiteral("/../browser.sh");
    // The address comes last, after "--".
    std::ofstream(s(script)) << "#!/bin/sh\nfor u; do :; done\necho \"$u\" >> '" << s(browserLog_) << "'\n";
    // The stream above made a file that can't be executed. It was a temporary, so the script is
    // already written and closed here.
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("BROWSER", script.toUtf8());
    OidcDeepLinkEnv oenv;
    const QString dir = rig_.support();
    oenv.supportDir = [dir] { return std::optional<QString>(dir); };
    oenv.log = [](QString) {};
    // Read at each call, so a test can change the road between two attempts.
    oenv.schemeRegistered = [this] { return schemeRegistered_; };
    oidc_ = std::make_unique<OidcDeepLink>(oenv);
    SocialLoginEnv senv;
    // Records the address in place of opening it. With browserWorks_ off it reports a failure and
    // its reason through why.
    senv.openUrl = [this](const QString& url, QString* why) {
      if (!browserWorks_) {
        *why = QStringLiteral("no opener");
        return false;
      }
      opened_ << url;
      return true;
    };
    login_ = std::make_unique<SocialLogin>(rig_.state(), *oidc_, senv);
  }
  // The variable belongs to the whole process, so it must not reach the next test.
  ~SocialLoginTest() override { qunsetenv("BROWSER"); }

  struct Run {
    bool ended = false;
    bool cancelled = false;
    QString failure;
  };
  std::shared_ptr<Run> start(const QString& provider) {
    auto r = std::make_shared<Run>();
    // Provider and outcome are parameters, not captures, so they live on in the coroutine's frame
    // after start() returns.
    [](SocialLogin& l, QString p, std::shared_ptr<Run> out) -> QCoro::Task<void> {
      try {
        co_await l.socialLogin(p);
      } catch (const OidcLoginCancelled&) {
        out->cancelled = true;
      } catch (const std::exception& e) {
        out->failure = errorText(e);
      }
      out->ended = true;
    }(*login_, provider, r);
    return r;
  }
  bool ended(const std::shared_ptr<Run>& r) {
    return waitWithEvents([&] { return r->ended; }, 120s);
  }
  // Where the start URL redirects to (the browser's next address).
  std::string redirectOf(const QString& url) {
    std::string out;
    run_program({"curl", "-sS", "--cacert", s(rig_.coord().caFile()), "-o", "/dev/null", "-w", "%{redirect_url}",
                 s(url)},
                &out);
    return out;
  }
  // The browser road: the opened URL is followed and its return link handed to the app.
  void followOpened(int index) {
    // Waits until the entry at index exists, so a caller can pass the list's size from before its
    // attempt. A failed ASSERT here leaves this helper but not the test that called it.
    ASSERT_TRUE(waitWithEvents([&] { return opened_.size() > index; }, 60s));
    const std::string link = redirectOf(opened_[index]);
    ASSERT_EQ(link.rfind("torvane://oauth/done?", 0), 0u) << link;
    runTask(oidc_->complete(QUrl(QString::fromStdString(link))));
  }
  // The loopback road: the $BROWSER script's first URL is followed to the library's listener.
  void followLoopback() {
    std::string out;
    // With -L curl goes on through the redirect to the listener. The log must already hold a line,
    // so callers wait for browserUrls() first. It is always the first line that is followed, even
    // after a later attempt.
    run_program({"curl", "-sSL", "--cacert", s(rig_.coord().caFile()), "-o", "/dev/null", s(browserUrls()[0])}, &out);
  }
  QStringList browserUrls() {
    QFile f(browserLog_);
    // Before the script has run there is no file. The empty list is what the tests poll on.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  // The answer is used when a start URL is followed, not when the attempt starts, so it can still
  // be set for an attempt already waiting.
  void nextLogin(const json& j) { rig_.coord().control("/test/next_login", j); }
  // Reads the folder anew at each call, so it shows what was saved and not what the state holds in
  // memory.
  std::optional<Session> savedSession() { return session::loadSession(rig_.support()); }

  AppRig rig_;
  QString browserLog_;
  bool schemeRegistered_ = true;
  bool browserWorks_ = true;
  QStringList opened_;
  std::unique_ptr<OidcDeepLink> oidc_;
  std::unique_ptr<SocialLogin> login_;
};

TEST_F(SocialLoginTest, BrowserRoadSignsInRegistersAndStartsTheTunnel) {
  nextLogin({{"account_id", 4242}, {"email", "ann@example.test"}, {"user_id", 77}});
  AppState& st = rig_.state();
  QStringList progress;
  QObject::connect(&st, &AppState::loginProgressChanged, [&] {
    // Keeps changes only: a signal that repeats the text, or comes with no progress set, adds
    // nothing.
    if (st.loginProgress() && (progress.isEmpty() || progress.last() != *st.loginProgress()))
      progress << *st.loginProgress();
  });
  auto r = start(QStringLiteral("github"));
  followOpened(0);
  ASSERT_TRUE(ended(r));
  ASSERT_TRUE(r->failure.isEmpty()) << s(r->failure);
  EXPECT_EQ(progress, (QStringList{"Sign in in your browser…", "Signing in…", "Registering this device…"}));
  EXPECT_EQ(st.registration(), RegistrationState::registered);
  EXPECT_TRUE(st.loggedIn());
  EXPECT_EQ(st.accountId(), 4242);
  EXPECT_EQ(st.ownerRef(), 77);
  EXPECT_EQ(st.tunnelState(), TunnelState::active);
  EXPECT_TRUE(st.syncTimersRunning());
  const auto sess = savedSession();
  ASSERT_TRUE(sess);
  EXPECT_EQ(sess->accountId, 4242);
  EXPECT_EQ(sess->userId, 77);
  EXPECT_EQ(sess->role, QStringLiteral("owner"));
  EXPECT_EQ(sess->email, QStringLiteral("ann@example.test"));
  EXPECT_TRUE(QFile::exists(rig_.file(kRegistrationFile)));
  const auto cmds = rig_.takeCommands();
  // Shows that the service was really asked to start the tunnel, beyond what the state says.
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "start_tunnel"), cmds.end());
}

TEST_F(SocialLoginTest, FailuresTheScreenShows) {
  struct Case {
    json login;
    QString provider;
    bool browser;
    QString error;
  };
  // The first two rows fail at the return link, the third at the provider's name and the last at
  // opening the browser.
  const Case cases[] = {
      {{{"error", "email_unverified"}},
       "google",
       true,
       "Exception: 이메일이 확인되지 않은 계정입니다. 제공자에서 이메일을 인증한 뒤 다시 시도하세요."},
      {{{"omit", {"user_id"}}}, "google", true, "Exception: 로그인 응답이 올바르지 않습니다"},
      {json::object(), "yahoo", true, "Exception: social login is not available for yahoo"},
      {json::object(), "google", false, "Exception: could not open a browser"},
  };
  for (const Case& c : cases) {
    nextLogin(c.login);
    browserWorks_ = c.browser;
    // In this row both ways to a browser fail: openUrl returns false and $BROWSER names a program
    // that doesn't exist.
    if (!c.browser) qputenv("BROWSER", "/nonexistent/browser");
    // opened_ grows over the rows, so the index of this row's address is the size before it
    // starts.
    const qsizetype before = opened_.size();
    auto r = start(c.provider);
    // The other two rows open no address, so following one would wait for its full limit and fail.
    if (c.browser && c.provider != QLatin1String("yahoo")) followOpened(static_cast<int>(before));
    ASSERT_TRUE(ended(r)) << s(c.error);
    EXPECT_EQ(r->failure, c.error);
    EXPECT_EQ(rig_.state().registration(), RegistrationState::error);
    EXPECT_EQ(rig_.state().error(), c.error);
    EXPECT_FALSE(rig_.state().loginProgress());
    EXPECT_FALSE(savedSession());
  }
  // Retry after the failures: signed in.
  browserWorks_ = true;
  // An empty object asks for no special answer. $BROWSER still names the missing program, but this
  // road goes through openUrl. n is 2 here, from the two rows that opened an address.
  nextLogin(json::object());
  const int n = static_cast<int>(opened_.size());
  auto r = start(QStringLiteral("google"));
  followOpened(n);
  ASSERT_TRUE(ended(r));
  EXPECT_TRUE(r->failure.isEmpty()) << s(r->failure);
  EXPECT_TRUE(savedSession());
}

TEST_F(SocialLoginTest, LoopbackRoadWhenTheSchemeIsNotRegistered) {
  schemeRegistered_ = false;
  nextLogin({{"account_id", 5151}});
  auto r = start(QStringLiteral("microsoft"));
  ASSERT_TRUE(waitWithEvents([&] { return !browserUrls().isEmpty(); }, 60s));
  // The address went to the script and not to openUrl, which shows the loopback road was taken.
  EXPECT_TRUE(opened_.isEmpty());
  followLoopback();
  ASSERT_TRUE(ended(r));
  EXPECT_TRUE(r->failure.isEmpty()) << s(r->failure);
  EXPECT_EQ(rig_.state().accountId(), 5151);
  EXPECT_TRUE(savedSession());
}

TEST_F(SocialLoginTest, CancelledAttemptKeepsNothingOfItsLateResult) {
  // The first attempt goes the loopback road, which a cancel cannot stop.
  schemeRegistered_ = false;
  nextLogin({{"account_id", 6001}});
  auto first = start(QStringLiteral("google"));
  ASSERT_TRUE(waitWithEvents([&] { return !browserUrls().isEmpty(); }, 60s));
  login_->cancelLogin();
  // The state is idle at once, although the first attempt is still running.
  EXPECT_EQ(rig_.state().registration(), RegistrationState::idle);
  // A second attempt over the browser road, then the first one's result arrives.
  schemeRegistered_ = true;
  auto second = start(QStringLiteral("github"));
  // The second attempt must be under way before the first one's result arrives, or the race would
  // not be tested.
  ASSERT_TRUE(waitWithEvents([&] { return opened_.size() == 1; }, 60s));
  followLoopback();
  ASSERT_TRUE(ended(first));
  EXPECT_TRUE(first->cancelled);
  EXPECT_FALSE(savedSession());
  EXPECT_FALSE(QFile::exists(rig_.file(kRegistrationFile)));
  EXPECT_NE(rig_.state().accountId(), 6001);
  // This state belongs to the second attempt. The end of the first must not set it to idle or
  // error.
  EXPECT_EQ(rig_.state().registration(), RegistrationState::registering);
  EXPECT_FALSE(second->ended);

  // Set after the first attempt took 6001, so the second gets 6002 although it started earlier.
  nextLogin({{"account_id", 6002}});
  followOpened(0);
  ASSERT_TRUE(ended(second));
  EXPECT_TRUE(second->failure.isEmpty()) << s(second->failure);
  ASSERT_TRUE(savedSession());
  EXPECT_EQ(savedSession()->accountId, 6002);
  EXPECT_EQ(rig_.state().accountId(), 6002);
}

TEST_F(SocialLoginTest, CancelWhileWaitingForTheBrowser) {
  auto r = start(QStringLiteral("google"));
  ASSERT_TRUE(waitWithEvents([&] { return opened_.size() == 1; }, 60s));
  login_->cancelLogin();
  ASSERT_TRUE(ended(r));
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(rig_.state().registration(), RegistrationState::idle);
  EXPECT_FALSE(rig_.state().error());
  EXPECT_FALSE(rig_.state().loginProgress());
  // The link comes after the cancel: ignored.
  runTask(oidc_->complete(QUrl(QString::fromStdString(redirectOf(opened_[0])))));
  EXPECT_FALSE(savedSession());
}

TEST_F(SocialLoginTest, AnotherAccountArchivesTheOldIdentityFirst) {
  {
    // The device belongs to account 555 and has a known key of 32 "k" bytes. Signing in as 777
    // makes it change accounts.
    std::ofstream(s(rig_.file(kRegistrationFile))) << R"({"virtual_id":9,"account_id":555})";
    std::ofstream(s(rig_.file(kIdentityKeyFile))) << std::string(32, 'k');
  }
  nextLogin({{"account_id", 777}});
  auto r = start(QStringLiteral("google"));
  followOpened(0);
  ASSERT_TRUE(ended(r));
  ASSERT_TRUE(r->failure.isEmpty()) << s(r->failure);
  IdentityVault vault(rig_.support());
  EXPECT_TRUE(vault.hasArchive(555));
  QFile archived(vault.folderOf(555) + QStringLiteral("/") + kIdentityKeyFile);
  ASSERT_TRUE(archived.open(QIODevice::ReadOnly));
  // Comparing the bytes shows that the old key was archived, not one made for the new account.
  EXPECT_EQ(archived.readAll(), QByteArray(32, 'k'));
  EXPECT_EQ(rig_.state().accountId(), 777);
  EXPECT_EQ(savedSession()->accountId, 777);
}

}  // namespace
