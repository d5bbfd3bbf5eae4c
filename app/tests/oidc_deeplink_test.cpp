// The browser sign-in's return path: the start URL and what reaches the log, which links are
// return links, how a return link finishes (or does not finish) the waiting sign-in, a replaced
// or cancelled sign-in, and the pending file of a cold start, taken once.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

#include "app/core/oidc_deeplink.h"
#include "common/testing/temp_dir.h"
#include "support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

// State that the first begin() of a test draws. The fixture's randomBytes gives byte i the value i
// + draws_ * 16, so draw 0 of 16 bytes is 00, 01 up to 0f, written here as 32 hex digits. A second
// begin() in the same test starts at 10 and gets another state.
const QString kState = QStringLiteral("000102030405060708090a0b0c0d0e0f");

// Objects built by make() share one support folder, one log and one draw counter, so two of them
// can play two runs of the app. link_ is declared last and so destroyed first, while the members
// its callbacks use still exist.
class OidcDeepLinkTest : public ::testing::Test {
 protected:
  OidcDeepLinkTest() { link_ = make(); }
  // The default limit is ten minutes, far longer than any test waits, so a wait times out only
  // where a test passes a short waitMs.
  std::unique_ptr<OidcDeepLink> make(int waitMs = 600000) {
    OidcDeepLinkEnv env;
    const QString dir = support_;
    env.supportDir = [dir] { return std::optional<QString>(dir); };
    env.log = [this](QString l) { logs_ << l; };
    env.randomBytes = [this](int n) {
      QByteArray b(n, 0);
      // The draw counter makes each draw differ: draw 1 gives 10 to 1f. With equal draws, the link
      // of a replaced sign-in would match the new one.
      for (int i = 0; i < n; ++i) b[i] = static_cast<char>(i + draws_ * 16);
      ++draws_;
      return b;
    };
    env.schemeRegistered = [] { return true; };
    // A fixed clock lets the pending file be compared as a whole, its "at" field included.
    env.now = [] { return QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9)); };
    WebSettings web;
    web.webDomain = QStringLiteral("torvane.test");
    web.legacyWebDomain = QStringLiteral("old.test");
    env.web = web;
    env.waitMs = waitMs;
    return std::make_unique<OidcDeepLink>(env);
  }
  QString pendingFile() const { return support_ + QStringLiteral("/oidc_pending.json"); }
  QUrl done(const QString& state, const QString& rest = QStringLiteral("&account_id=7&user_id=70&email=a%40b.test")) {
    return QUrl(QStringLiteral("torvane://oauth/done?app_state=") + state + rest);
  }
  // Starts wait() and gives its outcome once it ended: the result, or the failure's text.
  struct Outcome {
    bool ended = false;
    std::optional<OidcDoneResult> result;
    QString failure;
    bool cancelled = false;
  };
  std::shared_ptr<Outcome> waitFor(OidcDeepLink& l) {
    auto o = std::make_shared<Outcome>();
    // The lambda captures nothing and takes what it needs as parameters: these are kept in the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement. The link is held by reference, so it must outlive the wait.
    [](OidcDeepLink& d, std::shared_ptr<Outcome> out) -> QCoro::Task<void> {
      try {
        out->result = co_await d.wait();
      } catch (const OidcLoginCancelled& e) {
        // Sets the flag as well as the text, so a test can tell a cancel from a failure.
        out->cancelled = true;
        out->failure = QString::fromUtf8(e.what());
      } catch (const OidcDeepLinkError& e) {
        out->failure = e.message();
      }
      // Set last, so whoever sees ended can read the other fields. An exception of another type
      // skips this line, and ended() then fails at its limit.
      out->ended = true;
    }(l, o);
    return o;
  }
  // Runs the event loop while it waits, because the coroutine resumes from there.
  bool ended(const std::shared_ptr<Outcome>& o) {
    return waitWithEvents([&] { return o->ended; }, 20s);
  }
  // Counts whole lines that are equal, not lines that contain the text.
  int count(const QString& line) const { return static_cast<int>(logs_.count(line)); }

  TempDir dir_;
  QString support_ = QString::fromStdString(dir_.path());
  QStringList logs_;
  int draws_ = 0;
  std::unique_ptr<OidcDeepLink> link_;
};

TEST_F(OidcDeepLinkTest, BeginMakesTheUrlWritesThePendingFileAndLogsNoState) {
  const QString url = link_->begin(QStringLiteral("https://Login.Torvane.test///"), QStringLiteral("github"));
  // The trailing slashes of the base address are dropped, while the upper case of its host is
  // kept.
  EXPECT_EQ(url, QStringLiteral("https://Login.Torvane.test/v1/auth/oidc/start/github?app=1&app_state=") + kState);
  QFile f(pendingFile());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  // Compared as text, so the order of the keys and the form of the time count too.
  EXPECT_EQ(f.readAll().toStdString(),
            R"({"nonce":")" + kState.toStdString() + R"(","provider":"github","at":"2025-03-07T14:05:09.000"})");
  ASSERT_EQ(logs_.size(), 1);
  // The logged address ends before the query, which is where the state stands.
  EXPECT_EQ(
      logs_[0],
      QStringLiteral("oidc deeplink: begin provider=github url=https://Login.Torvane.test/v1/auth/oidc/start/github"));
  EXPECT_FALSE(logs_.join(QLatin1Char('\n')).contains(kState));
}

TEST_F(OidcDeepLinkTest, MatchesReturnLinksOnly) {
  struct Case {
    const char* uri;
    bool beforeBegin, afterBegin;  // without and with the expected host login.torvane.test
  };
  const Case cases[] = {
      {"torvane://oauth/done?app_state=x", true, true},
      {"torvane://OAuth/x/done", true, true},
      {"torvane://oauth/donex", false, false},
      {"torvane://join/done", false, false},
      {"https://login.torvane.test/oauth/done?x", true, true},
      {"https://login.old.test/oauth/done", true, false},
      {"https://login.torvane.test/oauth/done/", false, false},
      {"https://evil.test/oauth/done", false, false},
      {"http://login.torvane.test/oauth/done", false, false},
  };
  // Before begin() the login hosts of both the current and the legacy web domain are accepted,
  // since no sign-in has named its host yet.
  for (const Case& c : cases) EXPECT_EQ(link_->matches(QUrl(QString::fromUtf8(c.uri))), c.beforeBegin) << c.uri;
  link_->begin(QStringLiteral("https://login.torvane.test"), QStringLiteral("google"));
  for (const Case& c : cases) EXPECT_EQ(link_->matches(QUrl(QString::fromUtf8(c.uri))), c.afterBegin) << c.uri;
}

TEST_F(OidcDeepLinkTest, ReturnLinkFinishesTheWaitingSignInOnce) {
  link_->begin(QStringLiteral("https://h"), QStringLiteral("google"));
  // The wait starts before the link comes, so the result goes to it and not to the cold start
  // path.
  auto o = waitFor(*link_);
  runTask(link_->complete(done(kState)));
  ASSERT_TRUE(ended(o));
  ASSERT_TRUE(o->result);
  EXPECT_EQ(*o->result, (OidcDoneResult{7, 70, QStringLiteral("a@b.test")}));
  EXPECT_FALSE(QFile::exists(pendingFile()));
  EXPECT_EQ(count(QStringLiteral("oidc deeplink: done account=7 user=70")), 1);
  // The same link again finds no state.
  runTask(link_->complete(done(kState)));
  EXPECT_EQ(count(QStringLiteral("oidc deeplink: app_state 불일치 — 무시(위조?)")), 1);
  EXPECT_EQ(count(QStringLiteral("oidc deeplink: done account=7 user=70")), 1);
}

TEST_F(OidcDeepLinkTest, ReturnLinkFailuresReachTheWaitingSignIn) {
  struct Case {
    QString rest, failure;
  };
  // A known error code gets its own text and an unknown one is shown in brackets. A missing
  // user_id and an account_id that isn't a number give the same answer.
  const Case cases[] = {
      {QStringLiteral("&error=email_unverified"),
       QStringLiteral("이메일이 확인되지 않은 계정입니다. 제공자에서 이메일을 인증한 뒤 다시 시도하세요.")},
      {QStringLiteral("&error=upstream_error"),
       QStringLiteral("로그인 서버에 연결하지 못했습니다. 잠시 후 다시 시도하세요.")},
      {QStringLiteral("&error=unsupported_provider"), QStringLiteral("소셜 로그인 실패 (unsupported_provider)")},
      {QStringLiteral("&account_id=7&email=x"), QStringLiteral("로그인 응답이 올바르지 않습니다")},
      {QStringLiteral("&account_id=seven&user_id=70"), QStringLiteral("로그인 응답이 올바르지 않습니다")},
  };
  for (const Case& c : cases) {
    const QString url = link_->begin(QStringLiteral("https://h"), QStringLiteral("google"));
    auto o = waitFor(*link_);
    // app_state is the last parameter of the start URL, so the text after the last "=" is this
    // round's state. kState would fit the first round alone, as each begin() draws anew.
    runTask(link_->complete(done(url.section(QLatin1Char('='), -1), c.rest)));
    ASSERT_TRUE(ended(o)) << c.rest.toStdString();
    EXPECT_FALSE(o->result);
    EXPECT_EQ(o->failure, c.failure) << c.rest.toStdString();
  }
  EXPECT_TRUE(logs_.contains(QStringLiteral("oidc deeplink: coordinator error=email_unverified")));
}

TEST_F(OidcDeepLinkTest, WrongOrMissingStateIsIgnored) {
  link_->begin(QStringLiteral("https://h"), QStringLiteral("google"));
  auto o = waitFor(*link_);
  // QString() gives a link whose app_state is present but empty. It is refused like a wrong one,
  // hence the two log lines.
  for (const QString& s : {QStringLiteral("ffff"), QString()}) runTask(link_->complete(done(s)));
  EXPECT_EQ(count(QStringLiteral("oidc deeplink: app_state 불일치 — 무시(위조?)")), 2);
  // A refused link neither ends the wait nor removes the pending file, so the right link could
  // still finish this sign-in.
  EXPECT_FALSE(o->ended);
  EXPECT_TRUE(QFile::exists(pendingFile()));
  // The open wait refers to *link_, so it is ended before the fixture destroys the link.
  link_->cancel();
  ASSERT_TRUE(ended(o));
}

TEST_F(OidcDeepLinkTest, CancelEndsTheWaitAndALaterLinkIsIgnored) {
  link_->begin(QStringLiteral("https://h"), QStringLiteral("google"));
  auto o = waitFor(*link_);
  link_->cancel();
  ASSERT_TRUE(ended(o));
  EXPECT_TRUE(o->cancelled);
  EXPECT_EQ(o->failure, QStringLiteral("login cancelled by user"));
  EXPECT_FALSE(QFile::exists(pendingFile()));
  int cold = 0;
  // With a handler in place, a late link could also be taken for a cold start. The cancel removed
  // the pending file, so the count must stay 0.
  link_->setColdStartHandler([&](OidcDoneResult) -> QCoro::Task<void> {
    ++cold;
    co_return;
  });
  runTask(link_->complete(done(kState)));
  EXPECT_EQ(count(QStringLiteral("oidc deeplink: app_state 불일치 — 무시(위조?)")), 1);
  EXPECT_EQ(cold, 0);
}

TEST_F(OidcDeepLinkTest, ANewBeginEndsTheOldSignInAndIgnoresItsLink) {
  const QString first = link_->begin(QStringLiteral("https://h"), QStringLiteral("google"));
  auto o1 = waitFor(*link_);
  // The second begin() replaces the state of draw 0 with that of draw 1 and ends the first wait as
  // cancelled, not as failed.
  link_->begin(QStringLiteral("https://h"), QStringLiteral("github"));
  auto o2 = waitFor(*link_);
  ASSERT_TRUE(ended(o1));
  EXPECT_TRUE(o1->cancelled);
  // Carries the first state, so the second sign-in has to go on waiting.
  runTask(link_->complete(done(first.section(QLatin1Char('='), -1))));
  EXPECT_FALSE(o2->ended);
  EXPECT_EQ(count(QStringLiteral("oidc deeplink: app_state 불일치 — 무시(위조?)")), 1);
  link_->cancel();
  ASSERT_TRUE(ended(o2));
}

TEST_F(OidcDeepLinkTest, WaitWithoutBeginAndItsTimeOut) {
  // Without a begin() the wait fails with a text of its own instead of running to the time limit.
  auto none = waitFor(*link_);
  ASSERT_TRUE(ended(none));
  EXPECT_EQ(none->failure, QStringLiteral("로그인이 시작되지 않았습니다"));

  auto quick = make(50);
  quick->begin(QStringLiteral("https://h"), QStringLiteral("google"));
  auto o = waitFor(*quick);
  ASSERT_TRUE(ended(o));
  EXPECT_EQ(o->failure, QStringLiteral("로그인 대기 시간이 지났습니다"));
  // Running out of time also drops the state and the file, so a link that comes later has nothing
  // to match.
  EXPECT_FALSE(quick->pendingState());
  EXPECT_FALSE(QFile::exists(pendingFile()));
}

TEST_F(OidcDeepLinkTest, ColdStartTakesThePendingFileOnce) {
  // Leaves the pending file behind. link_ stays alive in this process, but next knows of the
  // sign-in through the file alone.
  link_->begin(QStringLiteral("https://h"), QStringLiteral("google"));
  // The app ends; a new one is started by the return link.
  auto next = make();
  std::vector<OidcDoneResult> taken;
  next->setColdStartHandler([&](OidcDoneResult r) -> QCoro::Task<void> {
    taken.push_back(r);
    co_return;
  });
  // A wrong state doesn't use up the file: the right link still succeeds just below.
  runTask(next->complete(done(QStringLiteral("bad"))));
  EXPECT_TRUE(taken.empty());
  const QString state = kState;
  runTask(next->complete(done(state)));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].accountId, 7);
  EXPECT_TRUE(logs_.contains(QStringLiteral("oidc deeplink: cold start — 로그인을 이어서 마친다")));
  // Written again by another run meanwhile: this run has used its earlier sign-in already.
  link_->begin(QStringLiteral("https://h"), QStringLiteral("google"));
  // The file and the state agree this time (draw 1), yet nothing is handed over: next takes one
  // cold start in its life, whatever the file says.
  runTask(next->complete(done(link_->pendingState().value())));
  EXPECT_EQ(taken.size(), 1u);
}

TEST_F(OidcDeepLinkTest, AReturnWithoutReceiverIsDropped) {
  link_->begin(QStringLiteral("https://h"), QStringLiteral("google"));
  auto next = make();  // a cold start without a handler
  runTask(next->complete(done(kState)));
  // The state matches, but no wait and no handler is there to take the result, so it is logged and
  // dropped.
  EXPECT_TRUE(logs_.contains(QStringLiteral("oidc deeplink: cold 결과를 받을 곳이 없다 — 버림")));
}

}  // namespace
