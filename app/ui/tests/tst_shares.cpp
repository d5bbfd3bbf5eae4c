// The shares section's screen tests: a stand-in of the service's share registry on the IPC port
// (share_list, share_register with a NAS that asks for an account, share_remove), an AppState
// on it, a folder access store in a temporary folder, fixture trees with backups, and the
// opener, clipboard, picker and clock recorded or pinned.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QObject>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QVariantList>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/core/app_state.h"
#include "app/core/detached.h"
#include "app/core/overlay_address.h"
#include "app/core/service_client.h"
#include "app/share/folder_acl.h"
#include "app/tests/support/app_state_access.h"
#include "app/tests/support/app_test_support.h"
#include "app/core/ffi/quenlet_isolate.h"
#include "app/share/drive_mounter.h"
#include "app/ui/shares/mount_list_controller.h"
#include "app/ui/shares/share_section_controller.h"
#include "app/ui/testing/quick_fixtures.h"

namespace {

using nlohmann::json;
using torvane::app::AppState;
using torvane::app::AppStateTestAccess;

// The service's share registry as far as the section reaches it.
class Registry {
 public:
  // Answers one request text with one reply text. The lock is held for the whole command, since
  // set() and registered() reach the same list from the test's side.
  std::string reply(const std::string& text) {
    const json r = json::parse(text, nullptr, false);
    const std::string cmd = r.value("cmd", "");
    std::lock_guard lock(mu_);
    if (cmd == "share_list") {
      json out = json::array();
      for (const json& s : shares_) out.push_back(s);
      return json{{"ok", true}, {"shares", out}}.dump();
    }
    if (cmd == "share_register") {
      const std::string path = r.value("path", "");
      // Both spellings of the NAS path count, with backslashes or with slashes. Other paths skip
      // the account check.
      if (path.rfind("\\\\nas\\", 0) == 0 || path.rfind("//nas/", 0) == 0) {
        // No user gives the bare error, a wrong user or password the same error with a reason
        // after it, so a caller can tell "ask" from "ask again".
        if (r.value("user", "").empty()) return json{{"ok", false}, {"error", "need_credentials"}}.dump();
        // The expected password begins and ends with a space, so it matches only when the app
        // passes it on untrimmed.
        if (r.value("user", "") != "ann" || r.value("pass", "") != " s3cret ")
          return json{{"ok", false}, {"error", "need_credentials: logon failure"}}.dump();
      }
      // There is no check for duplicates: registering a path twice lists it twice. A missing
      // origin counts as "user".
      shares_.push_back({{"path", path}, {"origin", r.value("origin", "user")}, {"files", 0}});
      return json{{"ok", true}}.dump();
    }
    if (cmd == "share_remove") {
      const std::string path = r.value("path", "");
      // Removes the first entry whose path is exactly equal, then returns at once, because erase()
      // makes the iterator unusable.
      for (auto it = shares_.begin(); it != shares_.end(); ++it)
        if ((*it)["path"] == path) {
          shares_.erase(it);
          return json{{"ok", true}}.dump();
        }
      return json{{"ok", false}, {"error", "no such shared folder"}}.dump();
    }
    return json{{"ok", false}, {"error", "unknown command"}}.dump();
  }
  void set(json shares) {
    std::lock_guard lock(mu_);
    shares_ = std::move(shares);
  }
  // Gives a copy made under the lock, so the caller can walk it while requests go on.
  std::vector<std::string> registered() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const json& s : shares_) out.push_back(s["path"]);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<json> shares_;
};

// The drive commands in memory: hosts in `failing` do not mount, hosts in `held` do not unmount.
class FakeMounter : public torvane::app::DriveMounter {
 public:
  // A copy: GCC 12 moves a member named in co_return.
  QCoro::Task<std::vector<torvane::app::DavMount>> mounts() override {
    std::vector<torvane::app::DavMount> now = mounted;
    co_return now;
  }
  // As in unmount() and open(), an empty result means success and a string is the error to show.
  QCoro::Task<std::optional<QString>> mount(QString host, QString label) override {
    if (failing.contains(host)) co_return QStringLiteral("Cannot reach %1: Connection refused").arg(host);
    // The folder comes from the label, not the host, and passes through safeFolderName() first.
    mounted.push_back({host, QStringLiteral("/home/user/Torvane/") + torvane::app::safeFolderName(label)});
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> unmount(QString host) override {
    // Returns before the erase, so a held host stays in the mounted list.
    if (held.contains(host)) co_return QStringLiteral("fusermount3: failed to unmount: Device or resource busy");
    std::erase_if(mounted, [&](const torvane::app::DavMount& m) { return m.host == host; });
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<QString>> open(QString host) override {
    for (const auto& m : mounted)
      if (m.host == host) {
        // Records the mounted folder, not the host it was asked for.
        opened << m.folder;
        co_return std::nullopt;
      }
    co_return QStringLiteral("Not mounted: ") + host;
  }
  std::vector<torvane::app::DavMount> mounted;
  QStringList failing, held, opened;
};

class ShareRig : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString root READ root CONSTANT)
  Q_PROPERTY(QStringList opened READ opened NOTIFY recorded)
  Q_PROPERTY(QStringList copied READ copied NOTIFY recorded)
  Q_PROPERTY(QStringList logLines READ logLines NOTIFY recorded)
  Q_PROPERTY(QString requests READ requests NOTIFY recorded)
  Q_PROPERTY(int section MEMBER section_ NOTIFY recorded)
  Q_PROPERTY(int listings READ listings NOTIFY recorded)
  Q_PROPERTY(QStringList mountOpened READ mountOpened NOTIFY recorded)

 public:
  // Members are initialised in the order they are declared: the server must be running before the
  // client can ask for its port, and the registry must exist before the server can call it.
  ShareRig()
      : server_([this](const std::string& r) { return registry_.reply(r); }),
        client_(torvane::app::IpcEndpoint{QStringLiteral("127.0.0.1"), server_.port(), 2000}),
        acl_([this] { return std::optional<QString>(dir_.path() + QStringLiteral("/support")); },
             [](QString) -> QCoro::Task<void> { co_return; }) {
    // The folder that the store and AppState are pointed to is made before AppState is built.
    QDir().mkpath(dir_.path() + QStringLiteral("/support"));
    torvane::app::AppStateEnv env;
    env.service = &client_;
    env.supportDir = [this] { return std::optional<QString>(dir_.path() + QStringLiteral("/support")); };
    env.log = [this](QString line) { note(logLines_, line); };
    state_ = new AppState(client_, coord_, std::move(env), this);
    torvane::app::ui::ShareScreenEnv s;
    s.state = state_;
    s.acl = &acl_;
    // An empty set, so no share in these tests counts as a room's folder.
    s.roomFolders = [] { return torvane::app::ui::RoomFolderSet{}; };
    s.open = [this](QUrl url) { note(opened_, url.toString()); };
    s.copy = [this](QString text) { note(copied_, text); };
    // pick_ is read when the picker is called, so setPick() works after the section is built;
    // nullopt stands for a cancelled picker.
    s.pickFolder = [this](QString) -> QCoro::Task<std::optional<QString>> { co_return pick_; };
    s.mounts = [this] { return mounts_; };
    // A fixed clock keeps texts about age stable: a file put with a time one hour before this
    // 18:00 stays one hour old whenever the test runs.
    s.now = [] { return QDateTime(QDate(2026, 12, 16), QTime(18, 0)); };
    s.log = [this](QString line) { note(logLines_, line); };
    // The rig makes no controller itself, so the environment is set as the default of the class.
    // This has to happen before QML creates the section.
    torvane::app::ui::ShareSectionController::setDefaultEnv(std::move(s));
    torvane::app::ui::MountListEnv m;
    m.state = state_;
    m.mounter = &mounter_;
    // Read on each call, so changing the rig's section property takes effect without building the
    // list again.
    m.section = [this] { return section_; };
    // Pinned to true so that the result does not depend on the test window having focus.
    m.foreground = [] { return true; };
    m.copy = [this](QString text) { note(copied_, text); };
    m.listShares = [this](QString host) { return listing(host); };
    torvane::app::ui::MountListController::setDefaultEnv(std::move(m));
  }
  ~ShareRig() override {
    // Both defaults hold callbacks that capture this rig, so they are replaced before its members
    // go.
    torvane::app::ui::ShareSectionController::setDefaultEnv({});
    torvane::app::ui::MountListController::setDefaultEnv({});
    // Listings still held are woken here instead of being left to wait out their time limit.
    for (auto* w : gate_) w->wake();
  }
  int listings() const { return listings_; }
  QStringList mountOpened() const { return mounter_.opened; }
  // What a device answers: {host: [names]} or null (no answer); hosts in `hanging` wait for release().
  Q_INVOKABLE void setListing(const QVariantMap& answers, const QStringList& hanging) {
    // answers_ is looked up after the wait in listing(), so a held listing gives the answer in
    // force when it is released, not the one from when it began.
    answers_ = answers;
    hanging_ = hanging;
  }
  Q_INVOKABLE void release() {
    // Cleared before anyone is woken, so a listing that starts in response does not wait again.
    hanging_.clear();
    // gate_ is emptied before the loop. The pointers lead into waiting coroutines, so they must
    // not stay in the list once those go on, and a new entry cannot disturb the loop.
    auto waiting = std::exchange(gate_, {});
    for (auto* w : waiting) w->wake();
  }
  Q_INVOKABLE void setMountFaults(const QStringList& failing, const QStringList& held) {
    // Both lists are replaced as a whole; passing empty ones ends the faults.
    mounter_.failing = failing;
    mounter_.held = held;
  }
  // The overlay IPv6 host of the n-th device of setDevices.
  Q_INVOKABLE QString ulaOf(int n) const { return torvane::app::ulaForVid(100 + n); }
  // Faults set by setMountFaults() and answers set by setListing() stay in force.
  Q_INVOKABLE void resetMounts() {
    mounter_.mounted.clear();
    mounter_.opened.clear();
    listings_ = 0;
  }

  QString root() const { return dir_.path(); }
  QStringList opened() const { return opened_; }
  QStringList copied() const { return copied_; }
  QStringList logLines() const { return logLines_; }
  // One request per line, in one string, so a test can search all the traffic at once. The cast is
  // there because this getter is const.
  QString requests() const {
    QString all;
    for (const std::string& r : const_cast<torvane::testing::FakeIpcServer&>(server_).requests())
      all += QString::fromStdString(r) + QLatin1Char('\n');
    return all;
  }

  // Writes `bytes` bytes at root/<rel> with the modification time `when` (ISO, local).
  Q_INVOKABLE void putFile(const QString& rel, int bytes, const QString& when) {
    // Missing parent folders are made first, since opening a file does not create them.
    const QString file = dir_.path() + QLatin1Char('/') + rel;
    QDir().mkpath(QFileInfo(file).path());
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(bytes, 'x'));
    f.close();
    // The file is closed and opened again before its time is set, so that writing out the buffered
    // bytes cannot change the time afterwards. ReadWrite keeps the content, where WriteOnly would
    // empty the file.
    f.open(QIODevice::ReadWrite);
    f.setFileTime(QDateTime::fromString(when, Qt::ISODate), QFileDevice::FileModificationTime);
  }
  Q_INVOKABLE void mkdir(const QString& rel) { QDir().mkpath(dir_.path() + QLatin1Char('/') + rel); }
  // [{path, origin, files, online}] as the service lists them, then a refresh.
  Q_INVOKABLE void setShares(const QVariantList& shares) {
    json list = json::array();
    // Goes through JSON text, because Qt's values and the registry's use different JSON types.
    for (const QVariant& v : shares) list.push_back(json::parse(QJsonDocument::fromVariant(v).toJson().toStdString()));
    registry_.set(std::move(list));
    // The refresh is run to its end, so AppState has asked for the new list when this returns.
    torvane::testing::runTask(state_->refreshShares());
  }
  // The service forgets every share; the app is not told.
  Q_INVOKABLE void forgetBehind() { registry_.set(json::array()); }
  // Reads the registry, not AppState, so a test sees what the service holds even when the app has
  // not refreshed.
  Q_INVOKABLE QStringList registered() {
    QStringList out;
    for (const std::string& p : registry_.registered()) out << QString::fromStdString(p);
    return out;
  }
  // Devices of the account: [{name, ipv4, seen (seconds or -1), fromAccount (-1: own), caps}].
  Q_INVOKABLE void setDevices(const QVariantList& devices, const QString& myIp) {
    std::vector<torvane::app::RemoteDevice> out;
    // Ids count up from 100 in list order. ulaOf() relies on this with an index from zero:
    // ulaOf(2) is the third device, id 102.
    uint64_t vid = 100;
    for (const QVariant& v : devices) {
      const QVariantMap m = v.toMap();
      torvane::app::RemoteDevice d;
      d.virtualId = vid++;
      d.deviceName = m.value(QStringLiteral("name")).toString();
      d.ipv4 = m.value(QStringLiteral("ipv4")).toString();
      const int seen = m.value(QStringLiteral("seen"), -1).toInt();
      // 0 is a real value, "seen just now"; a negative or missing one leaves the field unset. The
      // same goes for fromAccount below.
      if (seen >= 0) d.lastSeenAgoSecs = seen;
      const qint64 from = m.value(QStringLiteral("fromAccount"), -1).toLongLong();
      if (from >= 0) d.sharedFromAccount = from;
      d.sharedCapabilities = m.value(QStringLiteral("caps"), 0).toLongLong();
      out.push_back(d);
    }
    AppStateTestAccess::devices(*state_) = std::move(out);
    AppStateTestAccess::myOverlayIp(*state_) = myIp;
    // The fields above are written directly, past AppState's own updates, so the change has to be
    // announced by hand.
    AppStateTestAccess::notifyAll(*state_);
  }
  // This device's grants: [{account, email, caps}].
  Q_INVOKABLE void setGrants(const QVariantList& grants) {
    // Starts from a blank device, so each call replaces all earlier grants, and an empty list
    // takes them all away.
    torvane::app::RemoteDevice self;
    for (const QVariant& v : grants) {
      const QVariantMap m = v.toMap();
      torvane::app::DeviceShareGrant g;
      g.granteeAccountId = m.value(QStringLiteral("account")).toLongLong();
      g.granteeEmail = m.value(QStringLiteral("email")).toString();
      // A grant without caps gets shareServer, the capability these tests are mostly about.
      g.capabilities = m.value(QStringLiteral("caps"), qlonglong(torvane::app::grant_caps::shareServer)).toLongLong();
      self.shares.push_back(g);
    }
    AppStateTestAccess::selfDevice(*state_) = self;
    AppStateTestAccess::notifyAll(*state_);
  }
  Q_INVOKABLE void setAllowed(const QString& share, const QVariantList& accounts) {
    // A set, so an account named twice counts once. An empty list stores an empty set for the
    // share.
    torvane::app::AccountSet set;
    for (const QVariant& a : accounts) set.insert(a.toLongLong());
    torvane::testing::runTask(acl_.setAllowed(share, set));
  }
  Q_INVOKABLE QVariantList allowed(const QString& share) const {
    QVariantList out;
    // The explicit qint64 gives QVariant a type it knows, as int64_t is a different type on some
    // platforms.
    for (int64_t a : acl_.allowed(share).items()) out << QVariant::fromValue<qint64>(a);
    return out;
  }
  // An empty path stands for a cancelled picker.
  Q_INVOKABLE void setPick(const QString& path) { pick_ = path.isEmpty() ? std::nullopt : std::optional(path); }
  // A mount table line: point, type, source.
  Q_INVOKABLE void addMount(const QString& point, const QString& type, const QString& source) {
    // Lines add up over the rig's life: neither clearRecords() nor resetMounts() removes them.
    mounts_.push_back({point, type, source});
  }
  // Clears the recorded lists alone; requests() still returns what the server has received.
  Q_INVOKABLE void clearRecords() {
    opened_.clear();
    copied_.clear();
    logLines_.clear();
    emit recorded();
  }

 signals:
  void recorded();

 private:
  // The recorded lists grow through here, so that QML bindings on them hear of each new line.
  void note(QStringList& list, const QString& line) {
    list << line;
    emit recorded();
  }
  // The host is taken by value because the coroutine may be suspended long after the caller's
  // string is gone.
  QCoro::Task<std::optional<QStringList>> listing(QString host) {
    // Counted before any wait, so a test can see that a listing has begun while it is still held.
    ++listings_;
    emit recorded();
    if (hanging_.contains(host)) {
      // The wakeup lives in the suspended coroutine and gate_ keeps just a pointer to it. The
      // limit of five minutes ends the wait if release() is not called.
      torvane::app::OnceWakeup w{std::chrono::minutes(5)};
      gate_.push_back(&w);
      co_await w.wait();
    }
    const QVariant a = answers_.value(host);
    // A host missing from the map and one mapped to null both mean no answer. An empty list is an
    // answer: the device shares nothing.
    if (!a.isValid() || a.isNull()) co_return std::nullopt;
    co_return a.toStringList();
  }
  QTemporaryDir dir_;
  FakeMounter mounter_;
  int section_ = 2;
  int listings_ = 0;
  QVariantMap answers_;
  QStringList hanging_;
  std::vector<torvane::app::OnceWakeup*> gate_;
  // Declared before the server and so destroyed after it, as the server's callback uses it.
  Registry registry_;
  torvane::testing::FakeIpcServer server_;
  torvane::app::ServiceClient client_;
  torvane::app::CoordinatorClient coord_{torvane::app::CoordinatorSettings{}};
  torvane::app::FolderAclStore acl_;
  AppState* state_ = nullptr;
  QStringList opened_, copied_, logLines_;
  std::optional<QString> pick_;
  std::vector<torvane::app::MountEntry> mounts_;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_shares) { fixtures.add("rig", new ShareRig); }

#include "tst_shares.moc"
