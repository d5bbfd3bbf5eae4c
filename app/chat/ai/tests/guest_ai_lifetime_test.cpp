// A public host's guest store keeps its AI side: the store replaced for a new member folder
// takes its AI side along (timers, listeners and all), and a language switch afterwards reaches
// only live stores. Run under the sanitizers, any use of the replaced store is reported.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <memory>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/chat/host/public_host.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/core/locale_controller.h"
#include "app/core/support_dir.h"
#include "app/tests/support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::app::chat;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

namespace {

int argc = 1;
char programName[] = "guest_ai_lifetime_test";
char* argv[] = {programName, nullptr};
// Made before the test support would make one.
[[maybe_unused]] QCoreApplication* const kApp = new QCoreApplication(argc, argv);

}  // namespace

TEST(GuestAi, AReplacedGuestStoreTakesItsAiSideAlong) {
  chat::testing::ChatFixture f;
  setSupportDirOverride(f.path(QStringLiteral("app")));  // the language choice is written there
  QTemporaryDir home;
  int64_t clock = 1'700'000'000;
  const QString root = f.path(QStringLiteral("public"));
  chat::testing::FakeChatEnv e = f.env();
  e.files->publicHostRoot = [root] { return std::optional<QString>(root); };
  f.svc = std::make_unique<ChatService>(e);
  // Each guest store gets its AI side, kept by the store.
  f.svc->onGuestStoreMade([&](ChatService& guest) {
    guest.keepAi(std::make_unique<ChatAi>(guest, chat::testing::fakeAiEnv(home.path(), &clock)));
  });
  runTask(f.svc->bindAccount(7));
  const QString a = root + QStringLiteral("/lee@example.com"), b = f.path(QStringLiteral("moved/lee@example.com"));
  QDir().mkpath(a);
  QDir().mkpath(b);
  PublicHost& host = f.svc->publicHostSide();
  ChatService* first = runTask(host.guestStore(42, false, QStringLiteral("lee@example.com"), a));
  ASSERT_TRUE(first);
  QPointer<ChatAi> firstAi(dynamic_cast<ChatAi*>(first->ai()));
  ASSERT_TRUE(firstAi);
  ChatService* second = runTask(host.guestStore(42, false, QStringLiteral("lee@example.com"), b));
  ASSERT_TRUE(second);
  EXPECT_FALSE(firstAi);
  ASSERT_TRUE(dynamic_cast<ChatAi*>(second->ai()));
  for (const char* lang : {"en", "ja", "ko"}) {
    LocaleController::instance().set(AppLocale{QString::fromLatin1(lang), {}});
    int ticks = 0;
    EXPECT_TRUE(waitWithEvents([&] { return ++ticks > 5; }, 10s));
  }
  // The store that stays goes last with its AI side.
  f.svc.reset();
  setSupportDirOverride(std::nullopt);
}
