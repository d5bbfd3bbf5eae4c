// The memory and power watchdogs: meminfo readings, the memory levels with their image-cache
// budgets and notices, the power-supply trees, and the sleep inhibitor held against a private
// dbus-daemon whose login1 is played by this test.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/core/host_keep_awake.h"
#include "app/core/memory_watchdog.h"
#include "app/core/system_memory.h"
#include "support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr qint64 kMiB = 1048576;

// ASSERT_TRUE returns from this helper alone: when the open fails the test is marked failed, but
// the caller runs on. The file is closed, and so written out, when f leaves scope, so a reader may
// open it right after the call.
void writeFile(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

TEST(SystemMemory, ReadsMeminfoAndKeepsTheFirstTotal) {
  // The kB figures count 1024 bytes each: 16384000 kB is 16777216000 bytes, past 32 bits, hence
  // the LL factors below.
  const auto s = SystemMemory::parseMeminfo("MemTotal:       16384000 kB\nMemFree: 1 kB\nMemAvailable:    2048 kB\n");
  EXPECT_EQ(s.total, 16384000LL * 1024);
  EXPECT_EQ(s.available, 2048LL * 1024);
  // A value that is not a number reads as no value, not as zero.
  EXPECT_EQ(SystemMemory::parseMeminfo("MemTotal: lots kB\n").total, std::nullopt);

  QTemporaryDir dir;
  // meminfoPath() hands out a reference, so assigning to it redirects the readings of the whole
  // process; the old path is kept to be put back at the end.
  const QString saved = SystemMemory::meminfoPath();
  SystemMemory::meminfoPath() = dir.filePath("meminfo");
  SystemMemory::_forgetTotal();
  EXPECT_EQ(SystemMemory::total(), std::nullopt);  // unreadable: none, and kept so
  writeFile(dir.filePath("meminfo"), "MemTotal: 1024 kB\nMemAvailable: 512 kB\n");
  EXPECT_EQ(SystemMemory::total(), std::nullopt);
  EXPECT_EQ(SystemMemory::available(), 512 * 1024);  // read fresh every time
  SystemMemory::meminfoPath() = saved;
  // Restoring the path alone would leave the remembered "none" in place, so the total is forgotten
  // too and the next call reads the real file.
  SystemMemory::_forgetTotal();
  EXPECT_GT(SystemMemory::total().value_or(0), 0);
}

TEST(MemoryWatchdog, LevelsWithHysteresisBudgetsAndNotices) {
  // One reading fed to the watchdog and what check() must do with it. An empty `available` stands
  // for a reading that failed.
  struct Step {
    std::optional<qint64> available;
    MemoryLevel level;
    std::optional<qint64> budget;  // the budget set by this reading, none when untouched
    bool cleared;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Serves for both counts: a level change gives one log line and one change callback, a step
    // that keeps the level gives neither.
    int logLines;
  };
  // Between the levels the previous one holds: 900 MiB stays critical after 300, and 800 stays low
  // after 400. Exactly 1200 MiB is enough to return to ok, and exactly 400 is low, not yet
  // critical. A failed reading keeps the level. The budget is set only on a change (100, 24 or 8
  // MiB for ok, low and critical), and the cache is cleared on entering critical.
  const Case cases[] = {
      {"down and back",
       {{1000 * kMiB, MemoryLevel::ok, std::nullopt, false},
        {300 * kMiB, MemoryLevel::critical, 8 * kMiB, true},
        {900 * kMiB, MemoryLevel::critical, std::nullopt, false},
        {1300 * kMiB, MemoryLevel::ok, 100 * kMiB, false}},
       2},
      {"edges",
       {{400 * kMiB, MemoryLevel::low, 24 * kMiB, false},
        {800 * kMiB, MemoryLevel::low, std::nullopt, false},
        {std::nullopt, MemoryLevel::low, std::nullopt, false},
        {1200 * kMiB, MemoryLevel::ok, 100 * kMiB, false}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The watchdog's callbacks hold these variables by reference, so the loop steers the reading
    // and sees what each check did.
    std::optional<qint64> reading;
    std::optional<qint64> budget;
    bool cleared = false;
    QStringList logs;
    int changes = 0;
    MemoryWatchdog w([&](const QString& l) { logs << l; }, [&] { ++changes; }, [&] { return reading; },
                     ImageCache{[&] { cleared = true; }, [&](qint64 b) { budget = b; }});
    for (const Step& s : c.steps) {
      reading = s.available;
      // Reset before each check, so that a budget or clearing left from an earlier step cannot
      // pass for this one's.
      budget.reset();
      cleared = false;
      EXPECT_EQ(w.check(), s.level) << s.available.value_or(-1);
      EXPECT_EQ(budget, s.budget);
      EXPECT_EQ(cleared, s.cleared);
    }
    EXPECT_EQ(logs.size(), c.logLines) << logs.join('\n').toStdString();
    EXPECT_EQ(changes, c.logLines);
  }
  // This watchdog has no log, change or cache callbacks, and must still pass through the levels
  // without them.
  std::optional<qint64> reading = 300 * kMiB;
  MemoryWatchdog w(
      {}, {}, [&] { return reading; }, ImageCache{});
  QStringList logs;
  MemoryWatchdog logged([&](const QString& l) { logs << l; }, {}, [&] { return reading; }, ImageCache{});
  logged.check();
  // The figure is in units of 1048576 bytes: 300 * kMiB is written as 300MB.
  EXPECT_EQ(logs, QStringList{"memory: ok → critical (가용 300MB)"});
  EXPECT_EQ(w.notice(), std::nullopt);
  // No check() is called on w before this, so the notice expected next shows that start() takes a
  // reading at once.
  w.start();
  EXPECT_TRUE(w.running());
  EXPECT_TRUE(w.notice()->startsWith("⛔ 이 기기의 메모리가 거의 없습니다(가용 300MB)."));
  // 700 MiB leads from critical down to low, whereas 900 MiB in the table above keeps critical.
  reading = 700 * kMiB;
  w.check();
  EXPECT_TRUE(w.notice()->startsWith("⚠️ 이 기기의 메모리가 부족합니다(가용 700MB)."));
  // Without a reading the low notice stays up, with "?" in place of the figure.
  reading.reset();
  w.check();
  EXPECT_TRUE(w.notice()->startsWith("⚠️ 이 기기의 메모리가 부족합니다(가용 ?MB)."));
  EXPECT_EQ(toString(MemoryLevel::critical), "MemoryLevel.critical");
}

TEST(HostKeepAwake, PowerSupplyTrees) {
  struct Supply {
    const char* name;
    const char* type;
    const char* online;  // or nullptr
    const char* status;  // or nullptr
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    bool mains;
  };
  // One supply online is enough, of whatever type: USB at 1 outweighs an adapter at 0. With none
  // online, an adapter at 0 or a discharging battery means no mains, while a full battery with no
  // adapter listed still counts as mains.
  const Case cases[] = {
      {"no supplies (a desktop)", {}, true},
      {"adapter on", {{"AC", "Mains", "1", nullptr}, {"BAT0", "Battery", nullptr, "Charging"}}, true},
      {"adapter off, battery draining",
       {{"AC", "Mains", "0", nullptr}, {"BAT0", "Battery", nullptr, "Discharging"}},
       false},
      {"adapter off", {{"ADP1", "Mains", "0", nullptr}}, false},
      {"battery draining, no adapter listed", {{"BAT1", "Battery", nullptr, "Discharging"}}, false},
      {"battery full, no adapter listed", {{"BAT1", "Battery", nullptr, "Full"}}, true},
      {"USB-C power on", {{"ucsi", "USB", "1", nullptr}, {"AC", "Mains", "0", nullptr}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir root;
    for (const Supply& s : c.supplies) {
      const QString base = root.filePath(s.name) + QLatin1Char('/');
      // Each supply is a folder with one small file per attribute, ending in a newline as in
      // sysfs. A nullptr leaves the file out, so the missing-file case is covered too.
      writeFile(base + "type", QByteArray(s.type) + "\n");
      if (s.online) writeFile(base + "online", QByteArray(s.online) + "\n");
      if (s.status) writeFile(base + "status", QByteArray(s.status) + "\n");
    }
    EXPECT_EQ(HostKeepAwake::onAcPowerIn(root.path()), c.mains);
  }
  // A machine without the folder at all is treated like a desktop.
  EXPECT_TRUE(HostKeepAwake::onAcPowerIn("/nonexistent/power_supply"));
}

// login1 on the private bus: Inhibit hands out the write end of a pipe whose read end it keeps,
// so the test sees when the app lets its descriptor go.
class FakeLogin1 : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  // Only the read ends are this object's to close; the write ends belong to whoever received them.
  ~FakeLogin1() override {
    for (int fd : readEnds) ::close(fd);
  }
  // Index n is the nth Inhibit call that got a pipe, and is the n that held() takes.
  std::vector<int> readEnds;
  QStringList calls;
  // Whether inhibitor n is still held by someone.
  bool held(size_t n) const {
    // Nothing is ever written to the pipe, so poll has only a hang-up to report, which comes when
    // the last write end is closed. A result of 0 therefore means that some write end is still
    // open.
    pollfd p{readEnds.at(n), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 public slots:
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
    calls << (what + "|" + who + "|" + mode);
    Q_UNUSED(why);
    int fds[2];
    if (::pipe(fds) != 0) return {};
    readEnds.push_back(fds[0]);
    // The original is closed right after this: kept open, it would be a write end in the test
    // itself, and held() would never turn false.
    QDBusUnixFileDescriptor out(fds[1]);  // a copy of the descriptor
    ::close(fds[1]);
    return out;
  }
};

// A dbus-daemon of the test's own on a socket in a temporary folder.
struct PrivateBus {
  QTemporaryDir dir;
  QProcess daemon;
  QString address;
  PrivateBus() {
    const QString socket = dir.filePath("bus");
    address = "unix:path=" + socket;
    // The policy lets any client own any name, which the test needs to register
    // org.freedesktop.login1 on this bus.
    writeFile(dir.filePath("bus.conf"),
              ("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
               "<listen>" +
               address +
               "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n")
                  .toUtf8());
    // The daemon prints its address once it listens; the socket file alone appears at bind,
    // before connections are taken.
    daemon.start("dbus-daemon",
                 {"--config-file=" + dir.filePath("bus.conf"), "--nofork", "--nopidfile", "--print-address=1"});
    daemon.waitForStarted();
    // The wait also ends when the daemon exits, so a failed start does not cost the full 30 s.
    waitWithEvents([&] { return daemon.canReadLine() || daemon.state() != QProcess::Running; }, 30s);
  }
  ~PrivateBus() {
    daemon.kill();  // our own child, by its pid
    // Waits for the end of the process before the members go, as the temporary folder with its
    // socket is removed after this body.
    daemon.waitForFinished();
  }
};

TEST(HostKeepAwake, HoldsTheSleepInhibitorWhileHostingOnMainsPower) {
  if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  ensureQtApp();
  PrivateBus bus;
  FakeLogin1 login1;
  QDBusConnection service = QDBusConnection::connectToBus(bus.address, "fake-login1");
  ASSERT_TRUE(service.isConnected()) << bus.address.toStdString();
  ASSERT_TRUE(service.registerService("org.freedesktop.login1"));
  ASSERT_TRUE(service.registerObject("/org/freedesktop/login1", &login1, QDBusConnection::ExportAllSlots));
  QTemporaryDir power;
  writeFile(power.filePath("AC/type"), "Mains\n");
  writeFile(power.filePath("AC/online"), "1\n");
  {
    // The inner scope destroys the HostKeepAwake before its bus connection is dropped below.
    KeepAwakeEnv env;
    env.powerSupplyRoot = power.path();
    const QString address = bus.address;
    env.bus = [address] { return QDBusConnection::connectToBus(address, "keep-awake"); };
    HostKeepAwake keep(env);
    keep.update(false);  // not hosting: nothing to ask for
    EXPECT_EQ(keep.applied(), false);
    EXPECT_EQ(keep.calls(), 0);
    keep.update(true);
    // The second update comes before the first request is answered and must not send another:
    // calls() stays at 1.
    keep.update(true);
    ASSERT_TRUE(waitWithEvents([&] { return keep.holding(); }, 30s));
    EXPECT_EQ(keep.calls(), 1);
    ASSERT_EQ(login1.calls, QStringList{"sleep|Torvane|block"});
    EXPECT_TRUE(login1.held(0));
    // On battery the next update lets go.
    writeFile(power.filePath("AC/online"), "0\n");
    // Letting go needs no answer from login1, so it is checked at once, without running events.
    keep.update(true);
    EXPECT_FALSE(keep.holding());
    EXPECT_FALSE(login1.held(0));
    // Mains again, then the host stops.
    writeFile(power.filePath("AC/online"), "1\n");
    keep.update(true);
    ASSERT_TRUE(waitWithEvents([&] { return keep.holding(); }, 30s));
    // Taking the inhibitor again is a new Inhibit call with its own pipe, hence index 1.
    EXPECT_TRUE(login1.held(1));
    keep.update(false);
    EXPECT_FALSE(login1.held(1));
  }
  service.unregisterObject("/org/freedesktop/login1");
  // Qt keeps bus connections by name for the whole process, so they are dropped by name.
  QDBusConnection::disconnectFromBus("fake-login1");
  QDBusConnection::disconnectFromBus("keep-awake");
}

TEST(HostKeepAwake, AFailedInhibitIsAskedAgainAtTheNextUpdate) {
  if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "no dbus-daemon";
  ensureQtApp();
  PrivateBus bus;  // no login1 on it
  KeepAwakeEnv env;
  QTemporaryDir power;  // no supplies: mains
  env.powerSupplyRoot = power.path();
  const QString address = bus.address;
  env.bus = [address] { return QDBusConnection::connectToBus(address, "keep-awake-2"); };
  QStringList logs;
  env.log = [&](const QString& l) { logs << l; };
  HostKeepAwake keep(env);
  keep.update(true);
  ASSERT_TRUE(waitWithEvents([&] { return !logs.isEmpty(); }, 30s));
  EXPECT_FALSE(keep.holding());
  // Neither true nor false counts as applied after a failure, so the same update(true) asks again,
  // which the second call shows.
  EXPECT_EQ(keep.applied(), std::nullopt);
  keep.update(true);
  EXPECT_EQ(keep.calls(), 2);
  // Lets the second failure arrive while the objects it reports to still exist.
  waitWithEvents([&] { return logs.size() == 2; }, 30s);
  QDBusConnection::disconnectFromBus("keep-awake-2");
}

}  // namespace

#include "watchdogs_test.moc"
