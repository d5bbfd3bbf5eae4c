// The backup section's state against a plain-socket stand-in of the service: failed and
// refused status reads, a service that never answers, a held read racing a settings change,
// the debounced index search, the folder operations and the status texts.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <condition_variable>
#include <cstdlib>
#include <ctime>

#include <arpa/inet.h>

#include "common/testing/loopback.h"
#include "common/testing/netns.h"
#include "app/core/overlay_address.h"
#include "app/share/backup_engine.h"
#include "app/ui/backup/backup_target_scan.h"
#include "app/core/i18n.h"
#include "app/tests/support/app_test_support.h"
#include "app/ui/backup/backup_controller.h"
#include "app/ui/backup/backup_query.h"

using namespace torvane::app;
using namespace torvane::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs while the program's globals are set up, before the tests, so that texts showing local time
// come out the same on any machine. In the POSIX form of TZ the sign is reversed: "KST-9" means
// nine hours ahead of UTC.
const bool kPinnedTz = [] {
  ::setenv("TZ", "KST-9", 1);
  ::tzset();
  // The value exists so that the lambda can initialise a constant; SizesAndTimes checks it and
  // thereby states its dependence on the time zone.
  return true;
}();

// The service's backup side: the config it runs with, the refusals it is told to give, and a
// gate that holds one reply until opened.
struct Service {
  // Guards the fields below, which the request handler reads and changes. A test that alters them
  // while a controller may be sending requests has to lock it too.
  std::mutex mu;
  std::condition_variable cv;
  json config = json::object();
  bool refuseStatus = false;
  // Works once: the request that matches clears it, so a repeat of the same command passes
  // straight through.
  std::string holdCmd;    // the next request of this command waits for `open`
  std::string holdQuery;  // ... of query_backup_index only with this query
  bool holding = false;
  // Stays true after release(), so one Service can hold back a single request; a second hold would
  // be let through at once.
  bool open = false;
  // Called with mu held, so a replacement set by a test must not lock mu itself. The default finds
  // nothing, which is still a successful answer.
  std::function<json(const json&)> query = [](const json&) { return json{{"ok", true}, {"rows", json::array()}}; };

  // Answers one request. The reply is fully built before the gate is reached, so a held reply
  // shows the state at the time the request came in, not at the time it is released. The
  // stale-read tests depend on that order.
  std::string operator()(const std::string& text) {
    const json r = json::parse(text);
    const std::string cmd = r.value("cmd", "");
    std::unique_lock<std::mutex> lock(mu);
    json reply;
    if (cmd == "get_backup_status") {
      reply = refuseStatus ? json{{"ok", false}, {"error", "not ready"}}
                           : json{{"ok", true}, {"phase", "watching"}, {"config", config}};
    } else if (cmd == "set_backup_config") {
      // Replaces the stored config as a whole, so tests can compare what the controller wrote, and
      // the next status read returns the same document.
      config = r["config"];
      reply = {{"ok", true}};
    } else if (cmd == "query_backup_index") {
      reply = query(r);
    } else {
      reply = {{"ok", true}};
    }
    // An empty holdQuery matches any request of the command; otherwise the request's own query has
    // to be equal as well.
    if (cmd == holdCmd && (holdQuery.empty() || r.value("query", "") == holdQuery)) {
      holdCmd.clear();
      holding = true;
      cv.notify_all();
      // Waiting gives up mu, so the test can still call isHolding() and release() and other
      // requests can get the lock in the meantime.
      cv.wait(lock, [&] { return open; });
    }
    return reply.dump();
  }
  bool isHolding() {
    std::lock_guard<std::mutex> lock(mu);
    return holding;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Service and fake server for one test. The server's handler uses svc through this, so svc is
// declared first and outlives the server when the members are destroyed.
struct Rig {
  Service svc;
  FakeIpcServer server{[this](const std::string& t) { return svc(t); }};
  IpcEndpoint ep() const { return IpcEndpoint{QStringLiteral("127.0.0.1"), server.port(), 5000}; }
  // Counts the requests of one command received so far, by parsing the server's record again on
  // each call.
  size_t count(const std::string& cmd) {
    size_t n = 0;
    for (const std::string& r : server.requests()) n += json::parse(r).value("cmd", "") == cmd ? 1 : 0;
    return n;
  }
  // Runs before the members are destroyed, so a handler still waiting at the gate can return even
  // when a test fails before its own release().
  ~Rig() { svc.release(); }
};

// Builds a complete config with a target. Roots are numbered from 1 and use the path as their
// name: config(true, {"/a", "/b"}) has r1 for /a and r2 for /b. The roots carry no "excludes",
// which lets TargetChoiceKeepsSwitchAndRoots see the controller add an empty list.
json config(bool enabled, std::initializer_list<const char*> roots = {}) {
  json rs = json::array();
  int i = 0;
  for (const char* p : roots) rs.push_back({{"id", "r" + std::to_string(++i)}, {"name", p}, {"path", p}});
  return {{"enabled", enabled},    {"target_host", "100.64.0.2"}, {"target_share", "Backup"},
          {"target_label", "NAS"}, {"my_device", "pc"},           {"roots", rs}};
}

// The expected texts are English, and PhaseLines leaves the language on Korean, so it is set again
// before each test instead of relying on the order of the tests.
class BackupSection : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureQtApp();
    i18n::setCurrentLang(AppLang::en);
  }
};

TEST_F(BackupSection, RefusedStatusIsAFailedReadAndBuildsNoConfig) {
  Rig rig;
  rig.svc.config = config(true, {"/data/a"});
  rig.svc.refuseStatus = true;
  BackupController c(rig.ep(), 60000, 5000);
  // No refresh() has been called yet: the first status read is started by the controller itself.
  ASSERT_TRUE(waitWithEvents([&] { return !c.loadError().isEmpty(); }, 20s));
  EXPECT_FALSE(c.hasStatus());
  EXPECT_EQ(s(c.loadError()), "get_backup_status failed: not ready");
  // Nothing was read, so there is nothing to build a change on.
  c.setAutoBackup(false);
  c.addRoot(QStringLiteral("/data/b"));
  EXPECT_EQ(rig.count("set_backup_config"), 0u);

  {
    // The handler reads refuseStatus under the same mutex, possibly while the test is changing it.
    std::lock_guard<std::mutex> lock(rig.svc.mu);
    rig.svc.refuseStatus = false;
  }
  c.refresh();
  ASSERT_TRUE(waitWithEvents([&] { return c.hasStatus(); }, 20s));
  EXPECT_TRUE(c.loadError().isEmpty());
  EXPECT_TRUE(c.enabled());

  {
    std::lock_guard<std::mutex> lock(rig.svc.mu);
    rig.svc.refuseStatus = true;
  }
  c.refresh();
  ASSERT_TRUE(waitWithEvents([&] { return !c.loadError().isEmpty(); }, 20s));
  // A failed read after a good one only adds the error. The switch, the target and the roots keep
  // the values last read, so the section doesn't go blank during an outage.
  EXPECT_TRUE(c.enabled());
  EXPECT_EQ(s(c.targetShare()), "Backup");
  ASSERT_EQ(c.roots()->count(), 1);
}

// Accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    uint16_t port = 0;
    listener_ = torvane::testkit::bind_loopback(SOCK_STREAM, port);
    fd_ = listener_.get();
    if (::listen(fd_, 64) != 0) throw std::runtime_error("silent server: listen");
    port_ = port;
    // Started last, once the descriptor is listening and stored, because the loop uses it at once.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again when nobody connects, so the
        // destructor's join() doesn't wait for a client.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Keeping the descriptor open is what makes the server silent: closing it would show the
        // client a lost connection instead of a missing answer. Only this thread touches held_, so
        // it needs no lock.
        held_.push_back(c);
        ++accepted_;
      }
      for (int c : held_) ::close(c);
    });
  }
  // Joins before the members go, since the thread still polls the descriptor that listener_ owns.
  ~SilentServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  size_t accepted() const { return accepted_; }

 private:
  torvane::UniqueFd listener_;
  // Borrowed from listener_, which closes it; closing it here as well would be a double close.
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

TEST_F(BackupSection, SilentServiceHoldsOneConnectionAndTimesOut) {
  SilentServer server;
  // Intervals of 20 and 200 leave room for both the timeout and many polls within the one-second
  // wait below.
  BackupController c(IpcEndpoint{QStringLiteral("127.0.0.1"), server.port(), 5000}, 20, 200);
  ASSERT_TRUE(waitWithEvents([&] { return !c.loadError().isEmpty(); }, 20s));
  EXPECT_EQ(s(c.loadError()), "The backup service did not answer in time");
  // Many more ticks of the poll: still the one open read.
  waitWithEvents([] { return false; }, 1s);
  // One new connection per 20 ms tick would bring about 50 in that second. A count of 1 shows that
  // the unanswered read still blocks further ones after its timeout has been reported.
  EXPECT_EQ(server.accepted(), 1u);
}

// Races a slow status read against a change of the switch. The read is held with "off" in its
// reply, the switch is turned on, and only then is the old reply released.
TEST_F(BackupSection, HeldStatusReplyDoesNotUndoAChange) {
  Rig rig;
  rig.svc.config = config(false, {"/data/a"});
  // The long interval keeps the poll out of the test, so the refresh() below is the read that gets
  // held.
  BackupController c(rig.ep(), 600000, 20000);
  ASSERT_TRUE(waitWithEvents([&] { return c.hasStatus(); }, 20s));
  ASSERT_FALSE(c.enabled());

  {
    std::lock_guard<std::mutex> lock(rig.svc.mu);
    rig.svc.holdCmd = "get_backup_status";
  }
  c.refresh();
  // Once the gate is reached the reply is fixed with enabled false. Changing the switch earlier
  // could let the read see the new value, and nothing would be stale.
  ASSERT_TRUE(waitWithEvents([&] { return rig.svc.isHolding(); }, 20s));
  std::vector<bool> shown;
  QObject::connect(&c, &BackupController::statusChanged, [&] { shown.push_back(c.enabled()); });
  c.setAutoBackup(true);
  EXPECT_TRUE(c.busy());
  rig.svc.release();
  ASSERT_TRUE(waitWithEvents([&] { return !c.busy(); }, 20s));
  // The held reply (still switched off) came back during the change and was dropped.
  EXPECT_EQ(shown, std::vector<bool>{true});
  EXPECT_TRUE(c.enabled());
  // The change was sent as a whole config, so the root that was already there must be in it.
  EXPECT_EQ(rig.svc.config["roots"].size(), 1u);
}

TEST_F(BackupSection, RefusedChangeIsAnErrorToastAndEndsBusy) {
  Rig rig;
  rig.svc.config = config(true, {"/data/a"});
  // Refuses only the write and passes the rest to the rig's service, so the first status read
  // succeeds and the controller has a config to change. It is declared after rig, whose service
  // its handler uses, and so is destroyed first.
  FakeIpcServer refusing([&](const std::string& t) {
    const json r = json::parse(t);
    if (r.value("cmd", "") == "set_backup_config") return json{{"ok", false}, {"error", "bad root"}}.dump();
    return rig.svc(t);
  });
  BackupController c(IpcEndpoint{QStringLiteral("127.0.0.1"), refusing.port(), 5000}, 600000, 20000);
  ASSERT_TRUE(waitWithEvents([&] { return c.hasStatus(); }, 20s));
  std::vector<std::pair<std::string, bool>> toasts;
  QObject::connect(&c, &BackupController::toast, [&](const QString& t, bool e) { toasts.emplace_back(s(t), e); });
  c.setAutoBackup(false);
  ASSERT_TRUE(waitWithEvents([&] { return !c.busy(); }, 20s));
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].first, "set_backup_config failed: bad root");
  EXPECT_TRUE(toasts[0].second);
  // The refused value must not stay on display: the switch is back at what the service still has.
  EXPECT_TRUE(c.enabled());
}

TEST_F(BackupSection, FolderListAddsUniqueNamesRefusesAndRemoves) {
  Rig rig;
  rig.svc.config = config(true);
  BackupController c(rig.ep(), 600000, 20000);
  int64_t clock = 1000;
  // Each reading gives the next number, starting at 1000, so ids made from the clock are
  // predictable and differ from one another.
  c.setClock([&] { return clock++; });
  ASSERT_TRUE(waitWithEvents([&] { return c.hasStatus(); }, 20s));
  for (const char* p : {"/home/u/Photos", "/mnt/x/Photos", "/srv/Photos"}) {
    ASSERT_EQ(s(c.judgeRoot(QString::fromUtf8(p))[QStringLiteral("kind")].toString()), "ok");
    c.addRoot(QString::fromUtf8(p));
    // Each addition is completed before the next, so the following name is chosen against a list
    // that already contains the previous folder.
    ASSERT_TRUE(waitWithEvents([&] { return !c.busy(); }, 20s));
  }
  std::vector<std::string> names;
  for (const json& r : rig.svc.config["roots"]) names.push_back(r["name"]);
  // The three paths share their last part, "Photos", so the second and third get the suffixes 2
  // and 3; the count starts at 2 because the first keeps the plain name.
  EXPECT_EQ(names, (std::vector<std::string>{"Photos", "Photos2", "Photos3"}));
  EXPECT_EQ(rig.svc.config["roots"][0]["id"], "r1000");
  EXPECT_EQ(rig.svc.config["roots"][0]["excludes"], json::array());

  QStringList toasts;
  QObject::connect(&c, &BackupController::toast, [&](const QString& t, bool) { toasts << t; });
  // Taken after the three successful additions, so the comparison below shows whether a refused
  // folder still caused a write.
  const size_t sets = rig.count("set_backup_config");
  EXPECT_EQ(s(c.judgeRoot(QStringLiteral("/srv/Photos"))[QStringLiteral("kind")].toString()), "duplicate");
  EXPECT_EQ(toasts, QStringList{QStringLiteral("This folder is already being backed up")});
  EXPECT_EQ(s(c.judgeRoot(QStringLiteral("/proc"))[QStringLiteral("kind")].toString()), "systemRoot");
  EXPECT_EQ(s(c.judgeRoot(QStringLiteral("/"))[QStringLiteral("kind")].toString()), "volumeRoot");
  // addRoot() refuses these by itself; it doesn't rely on the caller having asked judgeRoot()
  // first.
  c.addRoot(QStringLiteral("/proc"));
  c.addRoot(QStringLiteral("/srv/Photos"));
  EXPECT_EQ(rig.count("set_backup_config"), sets);

  // Index 1 is Photos2. Removing it leaves a gap, and Photos3 keeps its name instead of moving up.
  c.removeRoot(QString::fromStdString(rig.svc.config["roots"][1]["id"]));
  ASSERT_TRUE(waitWithEvents([&] { return !c.busy(); }, 20s));
  names.clear();
  for (const json& r : rig.svc.config["roots"]) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Photos", "Photos3"}));

  // Replaces the lookup of attached drives, so the result doesn't depend on the machine running
  // the test. An empty list is also reported with a toast.
  c.setDrivesSource([] { return QStringList{}; });
  EXPECT_TRUE(c.drives().isEmpty());
  EXPECT_EQ(toasts.last(), QStringLiteral("No attached drives found"));
}

TEST_F(BackupSection, TargetChoiceKeepsSwitchAndRoots) {
  Rig rig;
  // Has the switch and a root but no target, which is why the controller isn't runnable at first.
  rig.svc.config = {{"enabled", true}, {"roots", config(true, {"/a"})["roots"]}};
  BackupController c(rig.ep(), 600000, 20000);
  ASSERT_TRUE(waitWithEvents([&] { return c.hasStatus(); }, 20s));
  EXPECT_FALSE(c.runnable());
  c.chooseTarget(QStringLiteral("fd7a::2"), QStringLiteral("Docs"), QStringLiteral("laptop"), QString());
  ASSERT_TRUE(waitWithEvents([&] { return !c.busy(); }, 20s));
  // Compared as a whole document, so a lost or surplus field fails the test. The switch and the
  // root survive, "excludes" is filled in as an empty list, and my_device gets its English
  // default.
  const json want = {{"enabled", true},
                     {"target_host", "fd7a::2"},
                     {"target_share", "Docs"},
                     {"target_label", "laptop"},
                     {"my_device", "This computer"},
                     {"roots", {{{"id", "r1"}, {"name", "/a"}, {"path", "/a"}, {"excludes", json::array()}}}}};
  EXPECT_EQ(rig.svc.config, want);
  EXPECT_TRUE(c.runnable());
}

TEST_F(BackupSection, SearchIsDebouncedAndDropsStaleAnswers) {
  Rig rig;
  // Puts the query into the path, so the row on display tells which request it answers: "photo"
  // comes back as dir/photo.txt.
  rig.svc.query = [](const json& r) {
    const std::string q = r.value("query", "");
    return json{{"ok", true}, {"rows", {{{"path", q.empty() ? "all.txt" : "dir/" + q + ".txt"}, {"size", 1536}}}}};
  };
  BackupQuery q(rig.ep(), 250);
  ASSERT_TRUE(waitWithEvents([&] { return q.answered(); }, 20s));
  EXPECT_EQ(s(q.rows()[0].toMap()[QStringLiteral("name")].toString()), "all.txt");
  // The five edits follow each other without the event loop running in between, so no debounce
  // timer can fire until the last one.
  for (const char* t : {"p", "ph", "pho", "phot", "photo"}) q.onChanged(QString::fromUtf8(t));
  ASSERT_TRUE(waitWithEvents(
      [&] { return !q.rows().isEmpty() && q.rows()[0].toMap()[QStringLiteral("name")] == QStringLiteral("photo.txt"); },
      20s));
  std::vector<std::string> queries;
  for (const std::string& r : rig.server.requests()) queries.push_back(json::parse(r)["query"]);
  // The empty query is the one sent at the start, without any typing. None of "p" to "phot" may
  // reach the service.
  EXPECT_EQ(queries, (std::vector<std::string>{"", "photo"}));
  // The line shows the folder part of the path and the size: 1536 bytes are 1.5 KB, rounded to 2
  // KB.
  EXPECT_EQ(s(q.rows()[0].toMap()[QStringLiteral("line")].toString()), "dir · 2 KB");

  // An answer for text the field no longer holds is dropped.
  {
    std::lock_guard<std::mutex> lock(rig.svc.mu);
    rig.svc.holdCmd = "query_backup_index";
    // Limits the gate to "old", so the request for "new" is not caught by it.
    rig.svc.holdQuery = "old";
  }
  std::vector<std::string> shown;
  QObject::connect(&q, &BackupQuery::rowsChanged, [&] {
    shown.push_back(q.rows().isEmpty() ? "" : s(q.rows()[0].toMap()[QStringLiteral("name")].toString()));
  });
  q.onChanged(QStringLiteral("old"));
  // Waits until "old" has really been sent; replacing the text earlier would only restart the
  // debounce and leave no stale answer to drop.
  ASSERT_TRUE(waitWithEvents([&] { return rig.svc.isHolding(); }, 20s));
  q.onChanged(QStringLiteral("new"));
  // 400 ms is longer than the 250 ms debounce, so the search for "new" is due before the old
  // answer is let go.
  waitWithEvents([] { return false; }, 400ms);
  rig.svc.release();
  ASSERT_TRUE(waitWithEvents([&] { return !shown.empty(); }, 20s));
  waitWithEvents([&] { return !q.loading(); }, 20s);
  // rowsChanged was recorded from before "old" was typed, so even a brief showing of old.txt would
  // appear in this list.
  EXPECT_EQ(shown, std::vector<std::string>{"new.txt"});
}

TEST_F(BackupSection, FailedSearchShowsItsError) {
  Rig rig;
  rig.svc.query = [](const json&) { return json{{"ok", false}, {"error", "index locked"}}; };
  BackupQuery q(rig.ep(), 250);
  // A failure counts as an answer too, so the view can tell it apart from a search that is still
  // running.
  ASSERT_TRUE(waitWithEvents([&] { return q.answered(); }, 20s));
  EXPECT_TRUE(q.rows().isEmpty());
  EXPECT_EQ(s(q.error()), "Couldn't reach the backup service.\nquery_backup_index failed: index locked");
}

// The view's rows go in a slice per pass of the loop; a newer answer drops what is left of the
// older one, so the two never mix.
TEST(BackupRows, SlicesFollowTheNewestAnswerOnly) {
  ensureQtApp();
  BackupRowsModel m;
  // Checks the model's signals on each change and aborts at the first inconsistent one, such as
  // rows inserted without notice.
  QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
  auto rows = [](const char* tag, int n) {
    QVariantList out;
    for (int i = 0; i < n; ++i)
      out.push_back(QVariantMap{{QStringLiteral("name"), QStringLiteral("%1%2").arg(QLatin1String(tag)).arg(i)},
                                {QStringLiteral("line"), QString()},
                                {QStringLiteral("kept"), i % 2 == 0}});
    return out;
  };
  auto name = [&](int row) { return s(m.data(m.index(row), BackupRowsModel::NameRole).toString()); };
  std::vector<int> counts;
  QObject::connect(&m, &BackupRowsModel::countChanged, [&] { counts.push_back(m.count()); });
  m.replace(rows("old", 45));
  EXPECT_EQ(m.count(), BackupRowsModel::kSlice);
  EXPECT_FALSE(m.complete());
  // The event loop hasn't run since the first replace(), so 25 of the 45 old rows are still
  // waiting when the new answer comes.
  m.replace(rows("new", 25));
  ASSERT_TRUE(waitWithEvents([&] { return m.complete(); }, 20s));
  waitWithEvents([] { return false; }, 50ms);  // a dropped slice would land here
  // 20 is the first old slice, 0 the clearing for the new answer, 20 its first slice and 25 the
  // remaining five. A leftover old slice would add another number.
  EXPECT_EQ(counts, (std::vector<int>{20, 0, 20, 25}));
  EXPECT_EQ(name(0), "new0");
  EXPECT_EQ(name(24), "new24");
  EXPECT_TRUE(m.data(m.index(2), BackupRowsModel::KeptRole).toBool());
  // With nothing to deliver, the model is complete at once and needs no pass of the event loop.
  m.replace({});
  EXPECT_EQ(m.count(), 0);
  EXPECT_TRUE(m.complete());
}

// Fixes the order in which conditions win over one another, for the long line and the short one.
// They don't always agree: with no target and a denied folder, the long line asks for a device
// while the short one names the permission.
TEST(BackupTexts, PhaseLines) {
  i18n::setCurrentLang(AppLang::en);
  struct Case {
    json status;
    const char* line;
    const char* shortText;
  };
  // Builds a status reply whose "roots" number follows from the config. Fields in extra are merged
  // last, so they can add to or override the others.
  auto st = [](const char* phase, json cfg, json extra = json::object()) {
    json j = {{"ok", true}, {"phase", phase}, {"config", cfg}, {"roots", cfg["roots"].size()}};
    j.update(extra);
    return j;
  };
  const json on = config(true, {"/a", "/b"});
  json noHost = on;
  noHost["target_host"] = "";
  json noLabel = on;
  noLabel["target_label"] = "";
  const json denied = {{"root_states", {{{"id", "r1"}, {"state", "denied"}}}}};
  // "off" with the switch on and the unfamiliar "copying" both read as preparing, so an unexpected
  // phase still gives a sentence. For the last two rows the number of watched folders decides: 2
  // of 2 gives the plain line, 1 of 2 adds the note about periodic checks.
  const Case cases[] = {
      {st("watching", config(false, {"/a"})), "Set a folder and turn it on, and its contents are kept automatically",
       "Off"},
      {st("watching", noHost), "Choose a device to back up to", "No target"},
      {st("watching", config(true)), "Add a folder to back up", "No folders"},
      {st("watching", noHost, denied), "Choose a device to back up to", "Permission needed"},
      {st("uploading", on, denied), "1 folder(s) blocked by permissions — [Open permissions] below",
       "Permission needed"},
      {st("scanning", on), "Scanning folders…", "Scanning"},
      {st("uploading", on, {{"pending", 42}}), "Sending — 42 left", "Sending"},
      {st("waiting_target", on), "Waiting — can't reach NAS; will resume when it comes online", "Waiting"},
      {st("off", on), "Preparing…", "Preparing"},
      {st("copying", on), "Preparing…", "Preparing"},
      {st("watching", on, {{"watching", 2}}), "Watching · sending to NAS", "Watching"},
      {st("watching", noLabel, {{"watching", 1}}),
       "Watching · sending to Target device (some folders checked periodically)", "Watching"},
  };
  for (const Case& c : cases) {
    const BackupStatus b = BackupStatus::fromJson(c.status);
    // The status is printed with a failure, since the loop would otherwise not tell which case it
    // was.
    EXPECT_EQ(s(backupPhaseLine(b)), c.line) << c.status.dump();
    EXPECT_EQ(s(backupPhaseShort(b)), c.shortText) << c.status.dump();
  }
  i18n::setCurrentLang(AppLang::ko);
  EXPECT_EQ(s(backupPhaseLine(BackupStatus::fromJson(st("uploading", on, {{"pending", 3}})))), "보내는 중 — 남은 3개");
}

TEST(BackupTexts, SizesAndTimes) {
  ASSERT_TRUE(kPinnedTz);
  // Bytes and KB are shown as whole numbers, MB and GB with one decimal. The pair 1023 and 1024
  // marks the step between units, and 1536 shows that a half is rounded up.
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0 B"},     {1023, "1023 B"},        {1024, "1 KB"},
      {1536, "2 KB"}, {5 * 1048576, "5.0 MB"}, {1073741824LL * 3 / 2, "1.5 GB"}};
  for (const auto& [n, t] : sizes) EXPECT_EQ(s(backupSizeText(n)), t) << n;
  // 2026-03-07 09:05 and 2026-03-08 23:59 in UTC+9.
  const int64_t mar7 = 1772841900000LL;
  const int64_t mar8late = 1772981940000LL;
  EXPECT_EQ(s(backupWhenText(0, mar7)), "");
  // An hour later is still the same local day, so the time alone is enough. In UTC this moment is
  // 00:05, which is why the zone is pinned.
  EXPECT_EQ(s(backupWhenText(mar7, mar7 + 3600000)), "09:05");
  // On another day the date is put in front, without leading zeros.
  EXPECT_EQ(s(backupWhenText(mar7, mar8late)), "3/7 09:05");
  EXPECT_EQ(s(backupUniqueName(BackupConfig{}, QStringLiteral("Photos"))), "Photos");
}

// Share servers on port 9800 of overlay addresses inside a namespace, each answering by script.
class DavHosts {
 public:
  using Answer = std::function<void(int fd, const std::atomic<bool>& stop)>;
  // Binds every address in the calling thread's namespace.
  explicit DavHosts(const std::vector<std::pair<std::string, Answer>>& hosts) {
    for (const auto& [addr, answer] : hosts) {
      // Only IPv6 addresses contain a colon, so the text alone decides the address family.
      const bool v6 = addr.find(':') != std::string::npos;
      const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_storage ss{};
      socklen_t len;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(9800);
        ::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(9800);
        ::inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
        len = sizeof *a;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("dav hosts: bind " + addr);
      listeners_.push_back({fd, addr, answer});
    }
    // Starts after the last listener has been added; the list doesn't change from then on, so the
    // thread reads it without a lock.
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<pollfd> ps;
        for (const Listener& l : listeners_) ps.push_back({l.fd, POLLIN, 0});
        if (::poll(ps.data(), ps.size(), 50) <= 0) continue;
        for (size_t i = 0; i < ps.size(); ++i) {
          if (!(ps[i].revents & POLLIN)) continue;
          const int c = ::accept4(listeners_[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          {
            std::lock_guard<std::mutex> lock(mu_);
            // Noted on accepting the connection, before the request is read, so a host counts as
            // asked even when its answer fails or is cut short.
            asked_.push_back(listeners_[i].addr);
          }
          // One thread per connection: a trickling answer holds no other.
          answering_.emplace_back([this, c, answer = listeners_[i].answer] {
            // Reads up to the blank line that ends the request headers before answering. A client
            // that hangs up early ends the loop too, as read() then returns 0.
            std::string head;
            char ch;
            while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
            answer(c, stop_);
            ::close(c);
          });
        }
      }
    });
  }
  // The order matters: once the accepting thread is joined, answering_ can no longer grow and its
  // threads can be joined in turn. The listeners are closed last, when nothing polls them any
  // more.
  ~DavHosts() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : answering_) t.join();
    for (const Listener& l : listeners_) ::close(l.fd);
  }
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  struct Listener {
    int fd;
    std::string addr;
    Answer answer;
  };
  std::vector<Listener> listeners_;
  // Also passed to the answer scripts, so that a slow one can break off instead of holding up the
  // destructor.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<std::thread> answering_;
  std::thread thread_;
};

// Continues after partial sends and gives up quietly on an error. MSG_NOSIGNAL matters because a
// client may hang up in the middle of an answer; without it the resulting SIGPIPE would end the
// test program.
void writeAll(int fd, const std::string& text) {
  for (size_t off = 0; off < text.size();) {
    const ssize_t w = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// Builds the body once and lets the script keep a copy, since it runs later on another thread. The
// hrefs go into the XML unescaped, so they must already be valid there.
DavHosts::Answer multistatus(std::initializer_list<const char*> hrefs) {
  std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
  for (const char* h : hrefs) body += std::string("<D:response><D:href>") + h + "</D:href></D:response>";
  body += "</D:multistatus>";
  return [body](int fd, const std::atomic<bool>&) {
    writeAll(fd, "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
}

// The vid becomes the last part of the IPv4 address, so it has to stay below 256. By default the
// device was seen 2 seconds ago, well inside the limit for candidates.
RemoteDevice device(uint64_t vid, const char* name, std::optional<int64_t> seen = 2) {
  RemoteDevice d;
  d.virtualId = vid;
  d.deviceName = QString::fromUtf8(name);
  d.ipv4 = QStringLiteral("100.64.0.") + QString::number(vid);
  d.lastSeenAgoSecs = seen;
  return d;
}

// Has to give the same address as device() does, or the fake hosts would listen where no probe
// asks.
std::string v4(uint64_t vid) { return "100.64.0." + std::to_string(vid); }
std::string v6(uint64_t vid) { return ulaForVid(vid).toStdString(); }

TEST(BackupTargetScanNetns, ProbesEachCandidateOverItsAddressesInTurn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ensureQtApp();
  i18n::setCurrentLang(AppLang::en);
  torvane::testkit::Netns ns("bkt");
  for (uint64_t vid = 2; vid <= 9; ++vid) {
    ASSERT_EQ(ns.exec({"ip", "addr", "add", v4(vid) + "/32", "dev", "lo"}), 0);
    // nodad skips duplicate address detection; until that finished, the new address couldn't be
    // bound.
    ASSERT_EQ(ns.exec({"ip", "-6", "addr", "add", v6(vid) + "/128", "dev", "lo", "nodad"}), 0);
  }
  // A socket belongs to the namespace its thread is in when it is created, so this has to come
  // before the hosts and the scan.
  EnterNetns inside(ns);
  ASSERT_TRUE(inside.ok());
  // Sends complete headers and then one byte every 25 ms, up to 400 of them, about 10 seconds. The
  // connection is never idle for long, so only a limit on the whole answer can end it in time.
  const auto trickle = [](int fd, const std::atomic<bool>& stop) {
    writeAll(fd, "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 400 && !stop; ++i) {
      writeAll(fd, "<");
      ::usleep(25000);
    }
  };
  // 2: hrefs on IPv6. 3: IPv6 207 with no shares, IPv4 would list. 4: IPv6 refused (nothing
  // listens), IPv4 lists. 5: trickles on both. 6: answers 403. 7 (offline), 8 (mobile), 9
  // (shared without the folder bit) are never asked.
  DavHosts hosts({{v6(2), multistatus({"/", "/Docs/", "/Photos%20Old/", "/Docs/sub/", "http://h/x/", "/%ED%95%9C/"})},
                  {v6(3), multistatus({"/"})},
                  {v4(3), multistatus({"/", "/Media/"})},
                  {v4(4), multistatus({"/", "/Backups/"})},
                  {v6(5), trickle},
                  {v4(5), trickle},
                  {v6(6),
                   [](int fd, const std::atomic<bool>&) {
                     writeAll(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                   }},
                  {v6(7), multistatus({"/Late/"})},
                  {v6(8), multistatus({"/Phone/"})},
                  {v6(9), multistatus({"/Guest/"})}});
  // Device 7 was seen exactly 46 seconds ago, the first value that is too old. Device 1 is this
  // computer and drops out through the vid passed below.
  std::vector<RemoteDevice> all = {device(2, "desk"),  device(3, "nas"),    device(4, "laptop"),
                                   device(5, "slow"),  device(6, "locked"), device(7, "off", 46),
                                   device(8, "phone"), device(9, "guest"),  device(1, "me")};
  all[6].osInfo = QStringLiteral("iOS 17");
  all[7].sharedFromAccount = 5;
  all[7].sharedCapabilities = grant_caps::exitGateway;
  all[7].sharedFromEmail = QStringLiteral("g@example.org");
  // Leaves devices 2 to 6, the five expected on the next line.
  const std::vector<RemoteDevice> candidates = backupTargetCandidates(all, 1);
  ASSERT_EQ(candidates.size(), 5u);

  ShareListLimits limits;
  limits.headersMs = 3000;
  limits.totalMs = 2000;
  BackupTargetScan scan(candidates,
                        [limits](QString host) { return BackupEngine::listShares(std::move(host), limits); });
  scan.scan();
  ASSERT_TRUE(waitWithEvents([&] { return !scan.scanning(); }, 30s));
  ASSERT_TRUE(scan.results().has_value());
  const std::vector<BackupTarget>& found = *scan.results();
  // Answering isn't enough to be a target: device 3 lists no share, 5 never finishes and 6
  // refuses. Only 2 and 4 remain, in the order of the candidates.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].device.virtualId, 2u);
  EXPECT_EQ(s(found[0].host), v6(2));
  // The root itself, the nested /Docs/sub/ and the href with a full URL are left out. The names
  // are percent-decoded, so %20 becomes a space and the three bytes ED 95 9C become one Korean
  // syllable.
  EXPECT_EQ(found[0].shares, (QStringList{QStringLiteral("Docs"), QStringLiteral("Photos Old"), QStringLiteral("한")}));
  EXPECT_EQ(found[1].device.virtualId, 4u);
  // Nothing listens on this device's IPv6 address, so the probe went on to IPv4, and the address
  // that answered is the one kept.
  EXPECT_EQ(s(found[1].host), v4(4));
  for (const std::string& a : hosts.asked()) {
    EXPECT_NE(a, v4(3)) << "an IPv6 answer ends the probe, even with no shares";
    for (uint64_t never : {7, 8, 9}) EXPECT_NE(a, v6(never));
  }

  // The index counts found targets, not candidates: 1 is the laptop, although it was third among
  // the candidates.
  scan.select(1);
  const QVariantMap answer = scan.answer(0);
  EXPECT_EQ(s(answer[QStringLiteral("host")].toString()), v4(4));
  EXPECT_EQ(s(answer[QStringLiteral("share")].toString()), "Backups");
  EXPECT_EQ(s(answer[QStringLiteral("label")].toString()), "laptop");

  BackupTargetScan none({}, [](QString) -> QCoro::Task<QStringList> { co_return QStringList(); });
  none.scan();
  // Checked without running the event loop: with no candidates the scan has to finish inside
  // scan() itself.
  EXPECT_FALSE(none.scanning());
  EXPECT_FALSE(none.found());
}

// The addresses a probe asks, when none answers: an own device at its ULA, then its IPv4; a
// device of another account at its ULA alone (it answers at no other address).
TEST(BackupTargetScan, AnotherAccountsDeviceIsProbedAtItsUlaOnly) {
  struct Case {
    std::optional<int64_t> sharedFrom;
    QString ipv4;
    std::vector<std::string> asked;
  } cases[] = {
      {std::nullopt, QStringLiteral("100.64.0.3"), {v6(3), v4(3)}},
      {std::nullopt, QString(), {v6(3)}},
      {7, QStringLiteral("100.64.0.3"), {v6(3)}},
  };
  for (const Case& c : cases) {
    RemoteDevice d = device(3, "peer");
    d.ipv4 = c.ipv4;
    d.sharedFromAccount = c.sharedFrom;
    // Set in all three cases; it is the owner's account and the IPv4 address that make the
    // difference here.
    d.sharedCapabilities = grant_caps::shareServer;
    std::vector<std::string> asked;
    const auto probe = runTask(probeShares(d, [&asked](QString host) -> QCoro::Task<QStringList> {
      // Recorded before the throw, so the list holds the addresses in the order they were tried.
      asked.push_back(host.toStdString());
      throw std::runtime_error("no answer");
      // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
      // the call itself instead of arriving through the awaited task.
      co_return QStringList();
    }));
    // The lister's errors don't escape: when the last address has failed too, the probe simply has
    // no result.
    EXPECT_FALSE(probe);
    EXPECT_EQ(asked, c.asked) << c.ipv4.toStdString() << " from " << c.sharedFrom.value_or(0);
  }
}

}  // namespace

// A list built from maps: its roles are its Role enum's keys, rows with the same keys in the
// same order change in place, other keys reset it; keys the enum does not name are left out.
TEST(BackupRows, TargetRowsChangeInPlaceOrReset) {
  ensureQtApp();
  BackupTargets m;
  QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const QHash<int, QByteArray> names = m.roleNames();
  EXPECT_EQ(names.value(BackupTargets::TargetIndexRole), "targetIndex");
  EXPECT_EQ(names.value(BackupTargets::OwnRole), "own");
  // Just the five roles of the enum; the standard Qt role names, such as display, are not among
  // them.
  EXPECT_EQ(names.size(), 5);
  auto row = [](int index, const char* name, const char* count) {
    return QVariantMap{{QStringLiteral("targetIndex"), index},  {QStringLiteral("name"), QString::fromUtf8(name)},
                       {QStringLiteral("subtitle"), QString()}, {QStringLiteral("count"), QString::fromUtf8(count)},
                       {QStringLiteral("own"), true},           {QStringLiteral("stray"), 1}};
  };
  int resets = 0, counted = 0;
  std::vector<int> changedRows;
  QObject::connect(&m, &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(&m, &BackupTargets::countChanged, [&] { ++counted; });
  QObject::connect(&m, &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& from, const QModelIndex&) { changedRows.push_back(from.row()); });

  m.set({row(0, "laptop", "1 folder"), row(1, "nas", "2 folders")});
  EXPECT_EQ(m.count(), 2);
  EXPECT_EQ((std::pair{resets, counted}), (std::pair{1, 1}));
  EXPECT_EQ(s(m.data(m.index(1), BackupTargets::NameRole).toString()), "nas");
  EXPECT_FALSE(m.get(0).contains(QStringLiteral("stray")));
  EXPECT_EQ(m.get(1).value(QStringLiteral("count")).toString(), QStringLiteral("2 folders"));
  // Row 2 is one past the end and gives an empty map instead of an error.
  EXPECT_TRUE(m.get(2).isEmpty());

  m.set({row(0, "laptop", "1 folder"), row(1, "nas", "3 folders")});
  EXPECT_EQ((std::pair{resets, counted}), (std::pair{1, 1})) << "same keys: in place";
  // Only the row whose content differs is reported. Row 0 was passed again unchanged and causes no
  // signal, so a view keeps its delegates and scroll position.
  EXPECT_EQ(changedRows, std::vector<int>{1});
  EXPECT_EQ(m.rows().value(1).toMap().value(QStringLiteral("count")).toString(), QStringLiteral("3 folders"));

  m.set({row(1, "nas", "3 folders"), row(0, "laptop", "1 folder")});
  // The same two keys in another order can't be matched row by row, so the model resets;
  // countChanged stays silent because there are still two rows.
  EXPECT_EQ((std::pair{resets, counted}), (std::pair{2, 1})) << "moved keys: a reset, the same count";
  m.set({});
  // Emptying the list is a reset as well, and this time the count really changes, from 2 to 0.
  EXPECT_EQ((std::pair{resets, counted}), (std::pair{3, 2}));
  EXPECT_EQ(m.count(), 0);
}
