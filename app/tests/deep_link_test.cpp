// Deep links: the join-token table, sign-in links kept away from invites, an invite that waits
// for an account and the window, the confirmation (decline, accept, warning, failure), the
// desktop scheme that follows the program, and a second start handing its link over.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <fstream>

#include "app/core/app_shell.h"
#include "app/core/deep_link.h"
#include "app/core/i18n.h"
#include "app/core/oidc_deeplink.h"
#include "app/core/platform/desktop_scheme.h"
#include "app/core/platform/link_channel.h"
#include "common/testing/temp_dir.h"
#include "support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

// Links are fed to a real DeepLinkHandler whose surroundings are lambdas over the fixture's
// fields, so a test steers the next invite by setting account_, answer_, title_, redeemFailure_ or
// warning_ beforehand. An invite goes from onUri, start or the link channel to a confirmation
// dialog that the fixture answers itself, then to the fake redemption, and ends as a toned
// message. Redeeming is asynchronous, so tests wait with redeemEnds before they look at the
// recorded lists. The scheme tests leave the handler aside and work on XDG directories inside the
// temporary directory.
class DeepLinkTest : public ::testing::Test {
 protected:
  DeepLinkTest() {
    // The tests compare dialog titles and messages word for word, so the language is fixed before
    // the handler exists.
    i18n::setCurrentLang(AppLang::en);
    OidcDeepLinkEnv oenv;
    const QString dir = QString::fromStdString(dir_.path());
    oenv.supportDir = [dir] { return std::optional<QString>(dir); };
    oenv.log = [](QString) {};
    oidc_ = std::make_unique<OidcDeepLink>(oenv);
    DeepLinkEnv env;
    WebSettings web;
    web.webDomain = QStringLiteral("torvane.test");
    env.web = web;
    env.log = [this](QString l) { logs_ << l; };
    env.accountId = [this] { return account_; };
    env.registerScheme = [] { return std::optional<QString>(); };
    env.resumeLogin = [](OidcDoneResult) -> QCoro::Task<void> { co_return; };
    // The token is recorded before the failure is thrown, so a redemption that fails still counts
    // in redeemed_.
    env.redeemInvite = [this](QString token) -> QCoro::Task<std::optional<QString>> {
      redeemed_ << token;
      if (redeemFailure_) throw AppError(*redeemFailure_);
      co_return title_;
    };
    // Taking the warning empties it, so one warning shows up after one join at most.
    env.takeJoinMemberWarning = [this] { return std::exchange(warning_, std::nullopt); };
    env.oidc = oidc_.get();
    env.shell = &shell_;
    handler_ = std::make_unique<DeepLinkHandler>(env);
    // The dialog is answered from inside its own signal, by id. With answer_ empty it would stay
    // open and the redemption would not go on.
    QObject::connect(&shell_, &AppShell::dialogRequested, [this](int id, QString title, QString, QString, QString) {
      dialogs_ << title;
      if (answer_) shell_.answerDialog(id, *answer_);
    });
    // The tone number is put in front of the text, so one string comparison checks both, as in "2
    // Failed to join invite: …".
    QObject::connect(&shell_, &AppShell::messageRequested,
                     [this](QString text, int tone) { messages_ << QString::number(tone) + QLatin1Char(' ') + text; });
  }
  // n is the total since the fixture was built, not the number of further redemptions, so a test
  // with several links must count up. A timeout fails the test but leaves only this helper; the
  // test body runs on.
  void redeemEnds(int n) {
    ASSERT_TRUE(waitWithEvents([&] { return handler_->redeemsEnded() >= n; }, 20s));
  }

  TempDir dir_;
  AppShell shell_;
  std::unique_ptr<OidcDeepLink> oidc_;
  // Declared after shell_ and oidc_, to which the handler was given plain pointers, so that it is
  // destroyed before them.
  std::unique_ptr<DeepLinkHandler> handler_;
  // Empty means signed out; the handler asks through a lambda, so a change takes effect at its
  // next question.
  std::optional<int64_t> account_ = 42;
  std::optional<bool> answer_ = true;
  std::optional<QString> title_ = QStringLiteral("Team");
  std::optional<QString> redeemFailure_;
  std::optional<QString> warning_;
  QStringList logs_, redeemed_, dialogs_, messages_;
};

TEST_F(DeepLinkTest, JoinTokens) {
  struct Case {
    const char* uri;
    std::optional<const char*> token;
  };
  const Case cases[] = {
      {"torvane://join/K1", "K1"},
      {"torvane://anyhost/K2", "K2"},
      {"torvane://join?t=K3", "K3"},
      {"torvane://join#K4", "K4"},
      {"torvane://join", std::nullopt},
      {"torvane://join/join/", std::nullopt},
      {"torvane://x/a/b/K5?t=other", "K5"},
      {"https://torvane.test/join/K6", "K6"},
      {"http://torvane.test/join/K7", "K7"},
      {"https://www.torvane.test/join/K8", "K8"},
      {"https://torvane.test/join?t=K9", "K9"},
      {"https://torvane.test/invite/K", std::nullopt},
      {"https://other.test/join/K", std::nullopt},
      {"https://eviltorvane.test/join/K", std::nullopt},
      {"ftp://torvane.test/join/K", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = handler_->extractJoinToken(QUrl(QString::fromUtf8(c.uri)));
    if (c.token) {
      // This must be fatal, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.uri;
      EXPECT_EQ(*got, QString::fromUtf8(*c.token)) << c.uri;
    } else {
      EXPECT_FALSE(got) << c.uri << " gave " << s(got.value_or(""));
    }
  }
}

TEST_F(DeepLinkTest, SignInLinkNeverReachesInvites) {
  shell_.setContentReady(true);
  handler_->onUri(QUrl(QStringLiteral("torvane://oauth/done?t=TOKEN&app_state=x")));
  EXPECT_FALSE(handler_->hasPendingInvite());
  EXPECT_TRUE(dialogs_.isEmpty());
  EXPECT_TRUE(redeemed_.isEmpty());
}

TEST_F(DeepLinkTest, EarlyInviteWaitsForAccountAndWindow) {
  account_.reset();
  handler_->start(QStringLiteral("torvane://join/EARLY"), nullptr);
  EXPECT_TRUE(handler_->hasPendingInvite());
  account_ = 7;  // signed in; the window is not up yet
  handler_->tryRedeem();
  // The count rises although no dialog was shown: an attempt that stops for want of a window has
  // ended too, and it leaves the invite pending for the next tryRedeem.
  redeemEnds(1);
  EXPECT_TRUE(handler_->hasPendingInvite());
  EXPECT_TRUE(dialogs_.isEmpty());
  shell_.setContentReady(true);  // the home shell appears
  handler_->tryRedeem();
  redeemEnds(2);
  // One dialog after two attempts: the early one did not ask the user.
  EXPECT_EQ(dialogs_, QStringList{QStringLiteral("Accept invite")});
  EXPECT_EQ(redeemed_, QStringList{QStringLiteral("EARLY")});
  EXPECT_EQ(messages_, (QStringList{"0 Checking invite…", "0 Joined \"Team\""}));
  // A successful join also switches the shell to this section.
  EXPECT_EQ(shell_.section(), AppShell::pelsune);
  EXPECT_FALSE(handler_->hasPendingInvite());
}

TEST_F(DeepLinkTest, ConfirmationOutcomes) {
  shell_.setContentReady(true);
  struct Case {
    bool accept;
    std::optional<QString> title, failure, warning;
    QStringList messages;
  };
  // Declining skips the "Checking" message. A join without a title falls back to "room", a warning
  // takes the place of the "Joined" message with tone 1, and a failure is shown with tone 2 and
  // its reason.
  const Case cases[] = {
      {false, {}, {}, {}, {"0 Invite cancelled"}},
      {true, std::nullopt, {}, {}, {"0 Checking invite…", "0 Joined \"room\""}},
      {true, QStringLiteral("T"), {}, QStringLiteral("members differ"), {"0 Checking invite…", "1 members differ"}},
      {true,
       {},
       QStringLiteral("invalid or expired invite"),
       {},
       {"0 Checking invite…", "2 Failed to join invite: invalid or expired invite"}},
  };
  // One handler serves all rows and its count is never reset, so the rows wait for 1, 2, 3 and 4.
  int n = 0;
  for (const Case& c : cases) {
    messages_.clear();
    redeemed_.clear();
    answer_ = c.accept;
    title_ = c.title;
    redeemFailure_ = c.failure;
    warning_ = c.warning;
    handler_->onUri(QUrl(QStringLiteral("torvane://join/TOK")));
    redeemEnds(++n);
    EXPECT_EQ(messages_, c.messages);
    EXPECT_EQ(redeemed_.size(), c.accept ? 1 : 0);
    // The invite is dropped after a failure as well, so a later tryRedeem does not ask about it
    // again.
    EXPECT_FALSE(handler_->hasPendingInvite());
  }
}

TEST_F(DeepLinkTest, DesktopSchemeFollowsTheProgram) {
  const QString home = QString::fromStdString(dir_.path());
  XdgHomes homes{home + QStringLiteral("/data"), home + QStringLiteral("/config")};
  DesktopScheme scheme(homes);
  EXPECT_FALSE(scheme.registered());
  // An ofstream creates no directories, so without this the list below would not be written.
  QDir().mkpath(homes.configHome);
  {
    // An older handler for the scheme stands between entries of other programs; registering must
    // replace that one line and keep the rest.
    std::ofstream(s(scheme.mimeAppsPath())) << "[Default Applications]\ntext/html=firefox.desktop\n"
                                               "x-scheme-handler/torvane=old.desktop\n\n[Added Associations]\n"
                                               "image/png=viewer.desktop;\n";
  }
  ASSERT_FALSE(scheme.registerScheme(QStringLiteral("/opt/a b/torvane")));
  // A false result means success. The second call replaces the first program, and its path holds
  // the characters that need escaping in an Exec line.
  ASSERT_FALSE(scheme.registerScheme(QStringLiteral("/opt/new$\"%/torvane")));
  EXPECT_TRUE(scheme.registered());
  QFile entry(scheme.desktopFilePath());
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(entry.readAll());
  // Two layers of escaping meet here: the quoted argument needs a backslash before $ and ", and
  // the desktop file's string rules double that backslash. A literal % becomes %%, while the final
  // %u stays a field code for the link.
  EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"/opt/new\\\\$\\\\\"%%/torvane\" %u\n"))) << s(text);
  EXPECT_TRUE(text.contains(QStringLiteral("MimeType=x-scheme-handler/torvane;\n")));
  QFile mime(scheme.mimeAppsPath());
  ASSERT_TRUE(mime.open(QIODevice::ReadOnly));
  EXPECT_EQ(mime.readAll().toStdString(),
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/torvane=torvane.desktop\n\n"
            "[Added Associations]\nimage/png=viewer.desktop;\n");
  // The freedesktop tools read the same answer.
  QProcess q;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_DATA_HOME"), homes.dataHome);
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), homes.configHome);
  q.setProcessEnvironment(env);
  q.start(QStringLiteral("xdg-mime"),
          {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/torvane")});
  // Where xdg-mime cannot be started, this cross-check is skipped.
  if (q.waitForStarted(10000) && q.waitForFinished(30000)) {
    EXPECT_EQ(QString::fromUtf8(q.readAllStandardOutput()).trimmed(), QStringLiteral("torvane.desktop"));
  }
  // A fresh list gets its group.
  EXPECT_EQ(DesktopScheme::withDefaultHandler(QString()).toStdString(),
            "[Default Applications]\nx-scheme-handler/torvane=torvane.desktop\n");
}

// xdg-open without a desktop environment (a bare window manager) runs the Exec line's first
// word as it stands: the registered program gets the link.
TEST_F(DeepLinkTest, XdgOpenWithoutADesktopStartsTheRegisteredProgram) {
  const QString home = QString::fromStdString(dir_.path());
  XdgHomes homes{home + QStringLiteral("/data"), home + QStringLiteral("/config")};
  const QString program = home + QStringLiteral("/bin/torvane");
  QDir().mkpath(home + QStringLiteral("/bin"));
  std::ofstream(s(program)) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << s(home) << "/args.txt'\n";
  QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  ASSERT_FALSE(DesktopScheme(homes).registerScheme(program));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Without these variables xdg-open detects no desktop and takes its generic path.
  for (const char* v : {"DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                        "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID"})
    env.remove(QString::fromLatin1(v));
  // The generic path looks for scheme handlers only when a display seems to be there; a non-empty
  // name is enough, and nothing connects to it.
  env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("none"));
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
             QStringLiteral("unix:path=") + home + QStringLiteral("/no-bus"));
  env.insert(QStringLiteral("BROWSER"), QStringLiteral("false"));  // no other opener takes the link
  env.insert(QStringLiteral("XDG_DATA_HOME"), homes.dataHome);
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), homes.configHome);
  QProcess open;
  open.setProcessEnvironment(env);
  open.start(QStringLiteral("xdg-open"), {QStringLiteral("torvane://oauth/done?app_state=S&account_id=7")});
  ASSERT_TRUE(open.waitForStarted(10000)) << "xdg-open (xdg-utils) is not installed";
  ASSERT_TRUE(open.waitForFinished(60000));
  QFile args(home + QStringLiteral("/args.txt"));
  // The file exists only if the registered program ran, so a failed open prints what xdg-open
  // complained about.
  ASSERT_TRUE(args.open(QIODevice::ReadOnly)) << s(QString::fromUtf8(open.readAllStandardError()));
  EXPECT_EQ(args.readAll().toStdString(), "torvane://oauth/done?app_state=S&account_id=7\n");
}

TEST_F(DeepLinkTest, SecondStartHandsItsLinkOver) {
  const QString path = LinkChannel::socketPath(QString::fromStdString(dir_.path()));
  LinkChannel first(path);
  ASSERT_EQ(first.claim(QString()), LinkChannel::Role::primary);
  shell_.setContentReady(true);
  int shown = 0;
  QObject::connect(&shell_, &AppShell::showRequested, [&] { ++shown; });
  // This start has no link of its own; whatever arrives must come through the channel.
  handler_->start(std::nullopt, &first);
  LinkChannel second(path);
  EXPECT_EQ(second.claim(QStringLiteral("torvane://join/HANDED")), LinkChannel::Role::handedOver);
  redeemEnds(1);
  EXPECT_EQ(redeemed_, QStringList{QStringLiteral("HANDED")});
  LinkChannel third(path);
  // A start without a link is handed over too, so it does not become another primary; the running
  // program is asked to show its window.
  EXPECT_EQ(third.claim(QString()), LinkChannel::Role::handedOver);
  ASSERT_TRUE(waitWithEvents([&] { return shown == 1; }, 20s));
  // The socket is this user's only.
  EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther), 0);
}

// Options and plain words are passed over; an argument must look like a link to be taken.
TEST_F(DeepLinkTest, StartLinkFromTheArguments) {
  EXPECT_EQ(DeepLinkHandler::linkFromArguments({"torvane", "--tray", "torvane://join/K"}),
            QStringLiteral("torvane://join/K"));
  EXPECT_FALSE(DeepLinkHandler::linkFromArguments({"torvane", "--tray"}));
  EXPECT_FALSE(DeepLinkHandler::linkFromArguments({"torvane", "plainword"}));
}

}  // namespace
