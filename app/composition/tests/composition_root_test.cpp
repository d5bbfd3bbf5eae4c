// The app's composition as main() makes it, in a network namespace of its own (its own
// 127.0.0.1:17900, where a recording stand-in of the service answers) and offscreen: the own
// store's personal AI folder in the user's member folder, where personal turns start and
// personal attachments land; a guest store's AI side going with its store; the memory
// watchdog's hard reclaim with a window of images.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"
#include "app/chat/host/public_host.h"
#include "app/composition/app_composition.h"
#include "app/core/app_state.h"
#include "app/core/locale_controller.h"
#include "app/core/memory_watchdog.h"
#include "app/tests/support/app_rig.h"
#include "app/tests/support/app_state_access.h"
#include "app/tests/support/app_test_support.h"
#include "app/ui/tests/offscreen_app.h"
#include "common/testing/checkout.h"
#include "common/testing/netns.h"

using namespace torvane::app;
using torvane::testing::EnterNetns;
using torvane::testing::FakeIpcServer;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

QTemporaryDir& home() {
  static QTemporaryDir dir;
  return dir;
}

QGuiApplication& app() {
  return torvane::app::ui::testing::offscreenApp<QGuiApplication>("composition_root_test", [] {
    const QString h = home().path();
    QDir().mkpath(h + "/support");
    QDir().mkpath(h + "/.local/bin");
    QFile::link(QString::fromStdString(torvane::testkit::source_dir() + "/standins/fake_engine/fake_engine.py"),
                h + "/.local/bin/claude");
    qputenv("HOME", h.toUtf8());
    qputenv("TORVANE_SUPPORT_DIR", (h + "/support").toUtf8());
    qputenv("FAKE_ENGINE_RECORD", (h + "/record.json").toUtf8());
    qputenv("TORVANE_COORD_URL", "https://127.0.0.1:9");
  });
}
// Made before the test support's environment would make a plain QCoreApplication.
[[maybe_unused]] const bool kGuiAppFirst = (app(), true);

// The service: shares registered are listed; every other command is answered as a registered
// device's service would.
class ServiceStandin {
 public:
  ServiceStandin() : server_([this](const std::string& t) { return reply(t); }, 17900) {}

 private:
  std::string reply(const std::string& text) {
    const json req = json::parse(text.substr(text.find('{')), nullptr, false);
    const std::string cmd = req.is_object() ? req.value("cmd", "") : "";
    std::lock_guard<std::mutex> lock(mu_);
    if (cmd == "share_register") {
      shares_.push_back({{"path", req.value("path", "")}, {"origin", req.value("origin", "user")}});
      return R"({"ok":true})";
    }
    if (cmd == "share_list") return json{{"ok", true}, {"shares", shares_}}.dump();
    return torvane::testing::standardServiceAnswer(cmd);
  }
  std::mutex mu_;
  json shares_ = json::array();
  FakeIpcServer server_;
};

class Composition : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ns_ = std::make_unique<torvane::testing::Netns>("cmp");
    in_ = std::make_unique<EnterNetns>(*ns_);
    ASSERT_TRUE(in_->ok());
    service_ = std::make_unique<ServiceStandin>();
    root_ = home().path() + "/public";
  }
  void TearDown() override {
    service_.reset();
    in_.reset();
  }
  // The composition of a signed-in user, its chat loaded; kept for the run as main() keeps it.
  AppComposition* signedIn() {
    static std::vector<std::unique_ptr<AppComposition>> kept;
    kept.push_back(std::make_unique<AppComposition>());
    AppComposition* c = kept.back().get();
    AppStateTestAccess::email(c->state()) = QStringLiteral("kim@example.com");
    c->publicHostRoot().save(root_);
    runTask(c->chat().bindAccount(7));
    return c;
  }

  std::unique_ptr<torvane::testing::Netns> ns_;
  std::unique_ptr<EnterNetns> in_;
  std::unique_ptr<ServiceStandin> service_;
  QString root_;
};

}  // namespace

// The personal AI folder is "My AI" of the user's member folder, made and shared at load: a
// personal turn's engine starts there, a personal message's file is copied into its "첨부", and
// a file uploaded to this device without a room lands there too.
TEST_F(Composition, PersonalTurnsAndAttachmentsUseMyAiOfTheOwnersFolder) {
  AppComposition* c = signedIn();
  const QString mine = root_ + "/kim@example.com/My AI";
  ASSERT_TRUE(waitWithEvents([&] { return c->ai().myAiFolder() == std::optional<QString>(mine); }, 60s))
      << c->ai().myAiFolder().value_or("none").toStdString();
  EXPECT_EQ(runTask(c->chat().attachments().incomingAttachmentTarget(QStringLiteral("report.txt"), std::nullopt)),
            mine + "/첨부/report.txt");

  const QString file = home().path() + "/notes.txt";
  std::ofstream(file.toStdString()) << "some notes\n";
  runTask(c->chat().store().newThread());
  const QString id = c->chat().store().currentId().value();
  QFile::remove(home().path() + "/record.json");
  ASSERT_TRUE(runTask(c->chat().client().send(QStringLiteral("read this"), {file})));
  ASSERT_TRUE(waitWithEvents([&] { return QFile::exists(home().path() + "/record.json"); }, 120s));
  QFile rec(home().path() + "/record.json");
  ASSERT_TRUE(waitWithEvents(
      [&] {
        if (!rec.open(QIODevice::ReadOnly)) return false;
        const json r = json::parse(rec.readAll().toStdString(), nullptr, false);
        rec.close();
        return r.is_object() && r.contains("cwd");
      },
      60s));
  rec.open(QIODevice::ReadOnly);
  EXPECT_EQ(json::parse(rec.readAll().toStdString())["cwd"], mine.toStdString());
  const chat::ChatThread* t = c->chat().store().find(id);
  ASSERT_TRUE(t);
  const QString landed = mine + "/첨부/" + QDate::currentDate().toString(QStringLiteral("yyMMdd")) + "_notes.txt";
  ASSERT_FALSE(t->messages.empty());
  const auto sent = std::find_if(t->messages.begin(), t->messages.end(),
                                 [](const chat::ChatMessage& m) { return m.role == chat::ChatRole::user; });
  ASSERT_NE(sent, t->messages.end());
  EXPECT_EQ(sent->attachments, QStringList{landed});
  EXPECT_TRUE(QFile::exists(landed));
  EXPECT_TRUE(waitWithEvents([&] { return !c->ai().isThreadBusy(id); }, 120s));
}

// A guest store replaced because its member folder changed takes its AI side with it: a
// language switch afterwards reaches only live stores.
TEST_F(Composition, GuestStoreTakesItsAiSideAlong) {
  AppComposition* c = signedIn();
  chat::PublicHost& host = c->chat().publicHostSide();
  const QString a = root_ + "/lee@example.com", b = home().path() + "/moved/lee@example.com";
  QDir().mkpath(a);
  QDir().mkpath(b);
  chat::ChatService* first = runTask(host.guestStore(42, false, QStringLiteral("lee@example.com"), a));
  ASSERT_TRUE(first);
  QPointer<chat::ChatAi> firstAi(dynamic_cast<chat::ChatAi*>(first->ai()));
  ASSERT_TRUE(firstAi);
  chat::ChatService* second = runTask(host.guestStore(42, false, QStringLiteral("lee@example.com"), b));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->memberDir(), std::optional<QString>(b));
  EXPECT_FALSE(firstAi) << "the replaced store's AI side lives on";
  ASSERT_TRUE(dynamic_cast<chat::ChatAi*>(second->ai()));
  for (const char* lang : {"en", "ja", "ko"}) {
    LocaleController::instance().set(AppLocale{QString::fromLatin1(lang), {}});
    int ticks = 0;
    EXPECT_TRUE(waitWithEvents([&] { return ++ticks > 5; }, 10s));
  }
}

namespace {

// Resident memory of this process, in KiB.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The heap memory this process holds (allocated and not freed), in KiB.
long heapInUseKiB() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

}  // namespace

// A hard reclaim gives back what the window holds beyond what it shows: a chat of pictures,
// most of them scrolled past (Qt Quick keeps the last ones it let go), before and after.
TEST_F(Composition, HardReclaimFreesTheWindowsImages) {
  AppComposition* c = signedIn();
  const QString pics = home().path() + "/pics";
  QDir().mkpath(pics);
  for (int i = 0; i < 60; ++i) {
    QImage img(320, 240, QImage::Format_RGB32);
    img.fill(QColor::fromHsv(i * 9 % 360, 200, 220));
    ASSERT_TRUE(img.save(pics + QStringLiteral("/%1.png").arg(i)));
  }
  QQmlEngine engine;
  QQmlComponent chat(&engine);
  chat.setData(R"(
    import QtQuick
    Window {
      width: 600; height: 800; visible: true
      property alias list: list
      ListView {
        id: list
        anchors.fill: parent
        model: 60
        cacheBuffer: 0
        delegate: Image {
          width: 320; height: 240
          asynchronous: false
          source: "file://" + folder + "/" + index + ".png"
        }
      }
    }
  )",
               QUrl());
  engine.rootContext()->setContextProperty("folder", pics);
  std::unique_ptr<QObject> window(chat.create());
  ASSERT_TRUE(window) << chat.errorString().toStdString();
  auto* quick = qobject_cast<QQuickWindow*>(window.get());
  ASSERT_TRUE(quick);
  QObject* list = window->property("list").value<QObject*>();
  {
    int f0 = 0;
    ASSERT_TRUE(waitWithEvents([&] { return ++f0 > 3; }, 10s));
  }
  (void)quick->grabWindow();
  const long heapFirst = heapInUseKiB();
  // Scroll through the whole chat, then back to its last screen.
  for (int y = 0; y <= 60 * 240 - 800; y += 240) {
    list->setProperty("contentY", y);
    int frames = 0;
    ASSERT_TRUE(waitWithEvents([&] { return ++frames > 3; }, 10s));
  }
  // The rows scrolled past go as the app's event loop would let them (deferred deletes).
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  (void)quick->grabWindow();
  const long heapBefore = heapInUseKiB(), before = residentKiB();
  c->ai().memoryWatch()._reclaim(true);
  int frames = 0;
  ASSERT_TRUE(waitWithEvents([&] { return ++frames > 5; }, 10s));
  const long heapAfter = heapInUseKiB(), after = residentKiB();
  std::printf(
      "heap in use: first screen %ld KiB, after scrolling %ld KiB, after the reclaim %ld KiB; resident: "
      "before the reclaim %ld KiB, after %ld KiB (%ld KiB given back)\n",
      heapFirst, heapBefore, heapAfter, before, after, before - after);
  EXPECT_LE(heapAfter, heapBefore);
  EXPECT_LT(after, before);
}
