// Share in the add-share form: refusals before anything is sent, the network drive toast, the
// NAS credentials asked once (account trimmed, password exact) and the error texts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/core/i18n.h"
#include "app/core/service_client.h"
#include "app/tests/support/app_test_support.h"
#include "app/ui/shares/core/share_add_logic.h"
#include "common/testing/temp_dir.h"

using namespace torvane::app;
using namespace torvane::app::ui;
using namespace torvane::testing;

namespace {

// Drives shareAdd and shareErrorText against fakes that record what reaches them. Rig fills a
// ShareAddEnv whose callbacks write to its own lists, and the tests compare those lists with the
// expected calls and toasts. A register call is recorded before it may throw, so sent also holds
// refused attempts. The callbacks hold this, so a Rig must stay where it was made. The lists grow
// over a whole test, which is why some steps clear them first.
struct Rig {
  std::vector<std::tuple<QString, QString, QString>> sent;
  std::vector<std::pair<std::string, bool>> toasts;
  std::vector<bool> busy;
  int asked = 0;
  std::optional<NasCredentials> answer;
  ShareAddEnv env;
  Rig() {
    env.registerShare = [this](QString p, QString u, QString w) -> QCoro::Task<void> {
      sent.emplace_back(p, u, w);
      // Wants credentials for a NAS path until the password matches with its outer spaces, so a
      // trimmed password would fail here.
      if (p.startsWith(QLatin1String("\\\\nas")) && w != QLatin1String(" s3cret "))
        throw ShareRegisterException(QStringLiteral("need_credentials"));
      if (p.endsWith(QLatin1String("off"))) throw ShareRegisterException(QStringLiteral("unreachable: timed out"));
      co_return;
    };
    // One mount path stands for a network drive; others come back unchanged.
    env.resolve = [](QString p) { return p == QLatin1String("/mnt/nas/docs") ? QStringLiteral("\\\\nas\\docs") : p; };
    env.shares = [] { return std::vector<ShareFolder>{}; };
    env.roomFolders = [] { return RoomFolderSet{}; };
    // An unset answer acts as a cancelled dialog.
    env.askCredentials = [this](QString) -> QCoro::Task<std::optional<NasCredentials>> {
      ++asked;
      co_return answer;
    };
    env.onBusy = [this](bool b) { busy.push_back(b); };
    env.toast = [this](QString m, bool e) { toasts.emplace_back(m.toStdString(), e); };
  }
};

}  // namespace

// Four inputs fail in turn: blank text, a room's share folder, a folder with main.md and the room
// folder itself. They leave four toasts, with nothing registered and the busy state untouched.
TEST(ShareAdd, RefusedBeforeAnythingIsSent) {
  i18n::setCurrentLang(AppLang::en);
  TempDir dir;
  const QString root = QString::fromStdString(dir.path());
  QDir().mkpath(root + "/room/room-share");
  QDir().mkpath(root + "/notes");
  QFile f(root + "/notes/main.md");
  // An empty main.md is enough; its presence marks the folder as a room.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  Rig r;
  for (const QString& p : {QStringLiteral("   "), root + "/room/room-share", root + "/notes", root + "/room"})
    EXPECT_FALSE(runTask(shareAdd(r.env, p)));
  EXPECT_TRUE(r.sent.empty());
  EXPECT_TRUE(r.busy.empty());
  ASSERT_EQ(r.toasts.size(), 4u);
  EXPECT_EQ(r.toasts[0], std::make_pair(std::string("Select a folder"), true));
  // rfind from position 0 can match at the start alone, so 0 means the toast begins with this
  // text.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(r.toasts[i].first.rfind("This belongs to a project room.", 0), 0u);
}

TEST(ShareAdd, RegistersAndAsksTheNasAccountOnce) {
  i18n::setCurrentLang(AppLang::en);
  Rig r;
  EXPECT_TRUE(runTask(shareAdd(r.env, " /srv/photos ")));
  // The spaces round the path are gone by the time it is registered.
  EXPECT_EQ(std::get<0>(r.sent.at(0)).toStdString(), "/srv/photos");
  EXPECT_EQ(r.toasts.back().first, "Folder sharing started · reachable from all my devices");
  EXPECT_EQ(r.busy, (std::vector<bool>{true, false}));

  // Cancelled: silent, not busy any more.
  r.toasts.clear();
  // The path resolves to the NAS one, the fake wants credentials and the dialog gives none, which
  // leaves just the network drive toast.
  EXPECT_FALSE(runTask(shareAdd(r.env, "/mnt/nas/docs")));
  EXPECT_EQ(r.asked, 1);
  ASSERT_EQ(r.toasts.size(), 1u);
  EXPECT_EQ(r.toasts[0].first, "Registers the network drive as a server path: \\\\nas\\docs");
  EXPECT_FALSE(r.busy.back());

  // Wrong password: the refused text, the dialog not shown again.
  r.toasts.clear();
  r.answer = NasCredentials{"  ann ", "wrong"};
  EXPECT_FALSE(runTask(shareAdd(r.env, "\\\\nas\\docs")));
  // One more than before: the second refusal does not open the dialog again.
  EXPECT_EQ(r.asked, 2);
  EXPECT_EQ(r.toasts.back(),
            std::make_pair(std::string("The NAS refused the connection — check the account/password."), true));

  // Right one: account trimmed, password exact.
  r.sent.clear();
  r.answer = NasCredentials{"  ann ", " s3cret "};
  EXPECT_TRUE(runTask(shareAdd(r.env, "\\\\nas\\docs")));
  // First a try without an account, then one with the answer.
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(std::get<1>(r.sent[1]).toStdString(), "ann");
  EXPECT_EQ(std::get<2>(r.sent[1]).toStdString(), " s3cret ");
  EXPECT_TRUE(std::get<1>(r.sent[0]).isEmpty());

  r.toasts.clear();
  // The detail after the reason code ends up in brackets behind the readable text.
  EXPECT_FALSE(runTask(shareAdd(r.env, "/srv/off")));
  EXPECT_EQ(r.toasts.back().first,
            "Can't connect to the server — check that the NAS is on and on the same network. (unreachable: timed out)");
  EXPECT_EQ(shareErrorText("drive_letter_not_visible", "Z:\\x").toStdString(),
            "Can't verify the network drive (Z:\\x). Check in File Explorer that it is connected, or enter the "
            "server path (\\server\\sharename) directly.");
  // An unknown reason is shown as it came.
  EXPECT_EQ(shareErrorText("bad path", "/x").toStdString(), "Share failed: bad path");
  // The service's reason reads in the window's language, the path as it stands.
  const std::pair<AppLang, const char*> notAFolder[] = {{AppLang::en, "Share failed: Not a folder: /home/u/none"},
                                                        {AppLang::zhHant, "共享失敗: 不是資料夾: /home/u/none"},
                                                        {AppLang::ja,
                                                         "共有に失敗: フォルダではありません: /home/u/none"}};
  for (const auto& [lang, text] : notAFolder) {
    i18n::setCurrentLang(lang);
    EXPECT_EQ(shareErrorText("not a folder: /home/u/none", "/home/u/none").toStdString(), text);
  }
  // The language outlives the test, so it goes back to English for the next one.
  i18n::setCurrentLang(AppLang::en);
}
