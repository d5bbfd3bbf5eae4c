/*
 * Keeps one card per other device of the account, asks the devices for their shared folders, and
 * mounts, opens or unmounts those as drives. Timer ticks, state signals and the user's calls start
 * coroutines through start(), which counts them in running_. Their answers go into maps and sets
 * keyed by overlay address, which refreshCards() turns into rows. A probe learns which host
 * answers for a device, and later mounts go to that host. The environment needs its state before
 * startUp() runs, and alive_ tells resumed coroutines that the controller is gone.
 */
#include "app/ui/shares/mount_list_controller.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <algorithm>

#include "app/composition/qml/core_parts.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/locale_controller.h"
#include "app/core/overlay_address.h"
#include "app/share/platform/rclone_drive_mounter.h"
#include "app/ui/shares/core/share_paths.h"

namespace torvane::app::ui {

namespace {

MountListEnv& defaultEnv() {
  static MountListEnv env;
  return env;
}

using i18n::t5;

}  // namespace

// The copied default environment may still lack state and shell, so nothing is started here;
// classBegin() fills both in and then calls startUp().
MountListController::MountListController(QObject* parent) : QObject(parent), env_(defaultEnv()) {}

// The given env has to carry state, and shell too unless section is set, because startUp() uses
// them at once.
MountListController::MountListController(MountListEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {
  startUp();
}

void MountListController::classBegin() {
  const qml::CoreParts& core = qml::coreParts(this);
  if (!env_.state) env_.state = core.state;
  if (!env_.shell) env_.shell = core.shell;
  startUp();
}

// Must run once per controller: a second run would connect the signals again and answer them
// twice.
void MountListController::startUp() {
  if (!env_.mounter) {
    ownMounter_ = std::make_unique<RcloneDriveMounter>();
    env_.mounter = ownMounter_.get();
  }
  if (!env_.listShares) env_.listShares = [](QString host) { return remoteShares(std::move(host)); };
  // Cards first, so a device's new state shows at once; then onDevicesChanged() decides whether
  // the devices have to be asked again.
  connect(&state(), &AppState::devicesChanged, this, [this] {
    refreshCards();
    onDevicesChanged();
  });
  connect(&state(), &AppState::overlayChanged, this, &MountListController::refreshCards);
  connect(&LocaleController::instance(), &LocaleController::localeChanged, this, [this] {
    refreshCards();
    emit emptyTextChanged();
  });
  refreshCards();
  if (!env_.section) connect(env_.shell, &AppShell::sectionChanged, this, [this] { reevaluate(); });
  if (!env_.foreground)
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
      connect(app, &QGuiApplication::applicationStateChanged, this,
              [this](Qt::ApplicationState s) { setForeground(s == Qt::ApplicationActive); });
  probeTimer_.setInterval(env_.probeMs);
  connect(&probeTimer_, &QTimer::timeout, this, [this] { start(probe()); });
  // Starts the first probe when the section is already shown; the timer alone would wait a whole
  // interval.
  reevaluate(true);
  start(restore());
  // A second look finds drives or devices that were not listed yet at the first. With this as its
  // context, the call is dropped if the controller goes before then.
  QTimer::singleShot(env_.restoreAgainMs, this, [this] { start(restore()); });
}

// The coroutines hold copies of the shared pointer, so the flag can still be read after the
// controller is destroyed.
MountListController::~MountListController() { *alive_ = false; }

// Reaches controllers made afterwards; existing ones hold their own copy.
void MountListController::setDefaultEnv(MountListEnv env) { defaultEnv() = std::move(env); }

DriveMounter& MountListController::mounter() const { return *env_.mounter; }

// A QCoro::Task begins to run when it is called, so t has already reached its first real wait, or
// its end, on arrival here.
void MountListController::start(QCoro::Task<void> t) {
  ++running_;
  emit runningChanged();
  auto alive = alive_;
  detach(tracked(std::move(t)), QStringLiteral("mount list"));
}

QCoro::Task<void> MountListController::tracked(QCoro::Task<void> t) {
  struct Done {
    MountListController* self;
    std::shared_ptr<bool> alive;
    // Runs on return and on exception alike, so a failed task is taken off the count too.
    ~Done() {
      if (!*alive) return;
      --self->running_;
      emit self->runningChanged();
    }
  } done{this, alive_};
  co_await std::move(t);
}

std::vector<RemoteDevice> MountListController::peers() const {
  std::vector<RemoteDevice> out;
  for (const RemoteDevice& dev : state().devices())
    if (isFolderPeer(dev, state().myOverlayIp())) out.push_back(dev);
  return out;
}

// Hosts to try, in order: the one remembered in hostFor_, the address made from virtualId, then
// the dial address. removeDuplicates() keeps the first of equal entries, so a remembered host that
// is also the dial address is tried once, at the front.
QStringList MountListController::hostsFor(const RemoteDevice& dev) const {
  QStringList out;
  const QString key = dev.overlayAddress();
  if (auto it = hostFor_.find(key); it != hostFor_.end()) out << it->second;
  if (dev.virtualId != 0) out << ulaForVid(dev.virtualId);
  if (!dev.dialAddress().isEmpty()) out << dev.dialAddress();
  out.removeDuplicates();
  return out;
}

QString MountListController::titleOf(const QString& key) const {
  for (const RemoteDevice& dev : state().devices())
    if (dev.overlayAddress() == key) return dev.deviceName.isEmpty() ? key : dev.deviceName;
  return key;
}

bool MountListController::shouldProbe() const {
  const int section = env_.section ? env_.section() : env_.shell->section();
  return foreground_ && section == AppShell::shares;
}

void MountListController::setForeground(bool fg) {
  if (fg == foreground_) return;
  foreground_ = fg;
  reevaluate();
}

// While the timer runs, a repeated call does nothing, so repeated signals start no extra probes;
// initial overrides this. Stopping ends the ticks, but a probe under way goes on.
void MountListController::reevaluate(bool initial) {
  if (shouldProbe()) {
    if (probeTimer_.isActive() && !initial) return;
    probeTimer_.start();
    emit probingChanged();
    start(probe());
  } else if (probeTimer_.isActive()) {
    probeTimer_.stop();
    emit probingChanged();
  }
}

// Sorting makes the text independent of the list's order: devices b, a and a, b both give "a,b".
QString MountListController::onlineSignature() const {
  QStringList keys;
  for (const RemoteDevice& dev : state().devices())
    if (isOnlinePeer(dev)) keys << dev.overlayAddress();
  keys.sort();
  return keys.join(QLatin1Char(','));
}

// Asks again when the set of online peers differs from the one the last probe began with, so a
// device that just came on need not wait for the next tick. A changed name alone starts nothing.
void MountListController::onDevicesChanged() {
  if (!shouldProbe()) return;
  if (onlineSignature() != probedSignature_) start(probe());
}

// Recognises drives mounted before this controller existed by matching mount hosts to the hosts of
// known devices. It adds to connected_ and takes nothing out. The matching host is remembered so
// that a later disconnect addresses the same mount.
QCoro::Task<void> MountListController::restore() {
  auto alive = alive_;
  const std::vector<DavMount> mounts = co_await mounter().mounts();
  if (!*alive) co_return;
  for (const RemoteDevice& dev : state().devices())
    for (const QString& h : hostsFor(dev)) {
      const bool found = std::any_of(mounts.begin(), mounts.end(), [&](const DavMount& m) { return m.host == h; });
      if (found) {
        connected_.insert(dev.overlayAddress());
        hostFor_[dev.overlayAddress()] = h;
        break;
      }
    }
  co_await syncDrives();
}

QCoro::Task<void> MountListController::syncDrives() {
  auto alive = alive_;
  const std::vector<DavMount> mounts = co_await mounter().mounts();
  if (!*alive) co_return;
  // Cleared after the wait, not before: the old folders stay in place until the new table is
  // there, and the rebuild below has no wait in which a half-filled map could be seen.
  folderOf_.clear();
  for (const RemoteDevice& dev : state().devices())
    for (const QString& h : hostsFor(dev)) {
      auto it = std::find_if(mounts.begin(), mounts.end(), [&](const DavMount& m) { return m.host == h; });
      if (it != mounts.end()) {
        folderOf_[dev.overlayAddress()] = it->folder;
        break;
      }
    }
  refreshCards();
}

QCoro::Task<void> MountListController::probe() {
  std::vector<RemoteDevice> online;
  for (const RemoteDevice& dev : state().devices())
    if (isOnlinePeer(dev)) online.push_back(dev);
  // Set before the first wait, so device changes that arrive while answers are outstanding are
  // compared with the devices being asked now.
  probedSignature_ = onlineSignature();
  auto alive = alive_;
  std::vector<QCoro::Task<void>> all;
  // Calling probeOne() already starts it, so the devices are asked side by side, and a slow one
  // does not hold back the cards of the others.
  for (const RemoteDevice& dev : online) all.push_back(probeOne(dev));
  for (auto& t : all) co_await std::move(t);
  if (!*alive) co_return;
  // From here on a device without an entry in sharesOf_ counts as not answering instead of still
  // being checked.
  probedOnce_ = true;
  refreshCards();
}

// dev is a copy because the state's device list can change while an answer is awaited.
QCoro::Task<void> MountListController::probeOne(RemoteDevice dev) {
  auto alive = alive_;
  const QString key = dev.overlayAddress();
  std::optional<QStringList> names;
  QString winner;
  for (const QString& h : hostsFor(dev)) {
    names = co_await env_.listShares(h);
    if (!*alive) co_return;
    // An empty list is an answer too and ends the search; nullopt moves on to the next host.
    if (names) {
      winner = h;
      break;
    }
  }
  if (!names) {
    // The first two failures in a row keep the last known shares, so a short dropout does not
    // blank the card; the count goes 1, 2, 3 and the third empties the list. A success sets it
    // back to 0.
    if (++probeFailures_[key] >= 3) sharesOf_[key] = {};
  } else {
    hostFor_[key] = winner;
    reachable_.insert(key);
    sharesOf_[key] = *names;
    probeFailures_[key] = 0;
  }
  refreshCards();
}

void MountListController::connectDevice(const QString& key) {
  // doConnect() enters the key in busy_ before its first wait, so a second click already finds it
  // here.
  if (busy_.count(key)) return;
  start(doConnect(key));
}

QCoro::Task<void> MountListController::doConnect(QString key) {
  auto alive = alive_;
  const QString name = titleOf(key);
  // Without a remembered host the key itself, the overlay address, is dialled.
  const QString host = hostFor_.count(key) ? hostFor_[key] : key;
  busy_.insert(key);
  errors_.erase(key);
  refreshCards();
  const QString label = driveLabelFor(name, state().email());
  std::optional<QString> err = co_await mounter().mount(host, label);
  // A remembered host may have stopped working, so the overlay address gets one try. If that fails
  // as well, err still holds the first error, and the card shows that one.
  if (err && host != key) {
    const std::optional<QString> second = co_await mounter().mount(key, label);
    if (!second) {
      err.reset();
      if (*alive) hostFor_[key] = key;
    }
  }
  if (!*alive) co_return;
  busy_.erase(key);
  if (!err) {
    connected_.insert(key);
  } else {
    errors_[key] = *err;
    connected_.erase(key);
  }
  refreshCards();
  if (!err) {
    // Fetches the mount folder before the toast, so the card can already show its path.
    co_await syncDrives();
    if (!*alive) co_return;
    emit toast(i18n::tr(QStringLiteral("%1의 공유 폴더가 드라이브로 연결됨").arg(name),
                        QStringLiteral("%1's shared folder is connected as a drive").arg(name),
                        {QStringLiteral("%1 的共享文件夹已连接为驱动器").arg(name),
                         QStringLiteral("%1 的共享資料夾已連線為磁碟機").arg(name),
                         QStringLiteral("%1 の共有フォルダをドライブとして接続しました").arg(name)}),
               false);
  }
}

void MountListController::disconnectDevice(const QString& key) {
  if (busy_.count(key)) return;
  start(doDisconnect(key));
}

QCoro::Task<void> MountListController::doDisconnect(QString key) {
  auto alive = alive_;
  const QString name = titleOf(key);
  const QString host = hostFor_.count(key) ? hostFor_[key] : key;
  busy_.insert(key);
  refreshCards();
  std::optional<QString> err = co_await mounter().unmount(host);
  if (err && host != key) {
    // The key's retry counts only when something was mounted there: else the first error stands.
    const std::vector<DavMount> now = co_await mounter().mounts();
    if (std::any_of(now.begin(), now.end(), [&](const DavMount& m) { return m.host == key; })) {
      err = co_await mounter().unmount(key);
    }
  }
  if (!*alive) co_return;
  busy_.erase(key);
  if (!err) {
    connected_.erase(key);
    errors_.erase(key);
  } else {
    const QString& e = *err;
    errors_[key] = i18n::tr(QStringLiteral("해제 실패: %1").arg(e), QStringLiteral("Disconnect failed: %1").arg(e),
                            {QStringLiteral("断开失败: %1").arg(e), QStringLiteral("中斷失敗: %1").arg(e),
                             QStringLiteral("切断に失敗: %1").arg(e)});
  }
  // The table is read back even after a failure, since an unmount can report an error although the
  // drive is gone. What it finds overrides the change to connected_ made above.
  co_await syncDrives();
  if (!*alive) co_return;
  // The card follows the mount table.
  if (folderOf_.count(key))
    connected_.insert(key);
  else
    connected_.erase(key);
  refreshCards();
  if (!err)
    emit toast(i18n::tr(QStringLiteral("%1 연결 해제됨").arg(name), QStringLiteral("Disconnected %1").arg(name),
                        {QStringLiteral("已断开 %1").arg(name), QStringLiteral("已中斷 %1").arg(name),
                         QStringLiteral("%1 を切断しました").arg(name)}),
               false);
}

void MountListController::openDevice(const QString& key) { start(doOpen(key)); }

QCoro::Task<void> MountListController::doOpen(QString key) {
  auto alive = alive_;
  const QString host = hostFor_.count(key) ? hostFor_[key] : key;
  const std::optional<QString> err = co_await mounter().open(host);
  // Success shows nothing. An error stays on the card until another replaces it, a new connect
  // begins or a disconnect succeeds.
  if (err && *alive) {
    errors_[key] = *err;
    refreshCards();
  }
}

void MountListController::copyPath(const QString& key) {
  // The folder is known once syncDrives() has matched a mount; without one the call does nothing.
  auto it = folderOf_.find(key);
  if (it == folderOf_.end()) return;
  if (env_.copy)
    env_.copy(it->second);
  else if (QGuiApplication::clipboard())
    QGuiApplication::clipboard()->setText(it->second);
}

QString MountListController::emptyText() const {
  return t5("계정에 등록된 다른 기기가 없습니다.", "No other devices registered on your account.",
            "您的账户没有其他已注册的设备。", "您的帳戶沒有其他已註冊的裝置。",
            "アカウントに登録された他の機器がありません。");
}

// The rows are rebuilt in full from cardMaps(), so code that changes a map or set read there has
// to call this afterwards.
void MountListController::refreshCards() { cards_.set(cardMaps()); }

QVariantList MountListController::cardMaps() const {
  QVariantList out;
  for (const RemoteDevice& dev : peers()) {
    const QString key = dev.overlayAddress();
    const bool online = isOnlinePeer(dev);
    const auto sh = sharesOf_.find(key);
    const QStringList shares = online && sh != sharesOf_.end() ? sh->second : QStringList();
    const bool connected = connected_.count(key) > 0;
    const bool busy = busy_.count(key) > 0;
    QString status;
    // The order of the cases matters: offline, then not asked yet, then no answer, and the share
    // count last. Testing the count first would report a device that has not answered as having no
    // folders.
    if (!online) {
      status = t5("오프라인 — 기기가 켜지면 접속할 수 있습니다", "Offline — you can connect once the device is on",
                  "离线 — 设备开机后即可连接", "離線 — 裝置開機後即可連線",
                  "オフライン — 機器がオンになると接続できます");
    } else if (sh == sharesOf_.end() && !probedOnce_) {
      status = t5("공유 폴더 확인 중…", "Checking shared folders…", "正在检查共享文件夹…", "正在檢查共享資料夾…",
                  "共有フォルダを確認中…");
    } else if (!reachable_.count(key)) {
      status = t5("응답 없음 — 상대 기기에 닿지 못했습니다 (공유가 없는 것과 다릅니다)",
                  "No response — couldn't reach the device (different from having no shares)",
                  "无响应 — 无法连接对方设备（与没有共享不同）", "無回應 — 無法連接對方裝置（與沒有共享不同）",
                  "応答なし — 相手の機器に到達できませんでした（共有がないのとは異なります）");
    } else if (shares.size() == 1) {
      const QString& s = shares[0];
      status = i18n::tr(QStringLiteral("공유 폴더: %1").arg(s), QStringLiteral("Shared folder: %1").arg(s),
                        {QStringLiteral("共享文件夹: %1").arg(s), QStringLiteral("共享資料夾: %1").arg(s),
                         QStringLiteral("共有フォルダ: %1").arg(s)});
    } else if (shares.size() > 1) {
      // Docs and Pics give "2 shared folders · Docs, Pics". Passing both values to one arg() call
      // replaces them in a single pass, so a "%1" inside a share's name is left alone.
      const QString n = QString::number(shares.size()), names = shares.join(QStringLiteral(", "));
      status = i18n::tr(QStringLiteral("공유 폴더 %1개 · %2").arg(n, names),
                        QStringLiteral("%1 shared folders · %2").arg(n, names),
                        {QStringLiteral("共享文件夹 %1 个 · %2").arg(n, names),
                         QStringLiteral("共享資料夾 %1 個 · %2").arg(n, names),
                         QStringLiteral("共有フォルダ %1 個 · %2").arg(n, names)});
    } else {
      status = t5("공유 중인 폴더 없음", "No folders shared", "没有共享的文件夹", "沒有共享的資料夾",
                  "共有中のフォルダなし");
    }
    const auto folder = folderOf_.find(key);
    const QString path = folder != folderOf_.end() ? folder->second : QString();
    // The last part of the path: /mnt/drives/pc1 gives pc1.
    const QString fname = path.isEmpty() ? QString() : QDir(path).dirName();
    const QString hint =
        fname.isEmpty()
            ? t5("파일 관리자에서 이 기기를 찾지 않아도 됩니다. 위 «열기»를 쓰거나 아래 폴더를 여세요.",
                 "No need to look for the device in the file manager. Use \"Open\" above, or open the folder below.",
                 "无需在文件管理器中寻找此设备。请使用上方的“打开”，或打开下面的文件夹。",
                 "無需在檔案管理員中尋找此裝置。請使用上方的「開啟」，或開啟下面的資料夾。",
                 "ファイルマネージャーで機器を探す必要はありません。上の「開く」を使うか、下のフォルダを開いてください。")
            : i18n::tr(
                  QStringLiteral("공유 폴더는 «%1» 폴더에 있습니다. 위 «열기» 또는 파일 관리자를 쓰세요.").arg(fname),
                  QStringLiteral("The shares are in the folder \"%1\". Use \"Open\" above or your file manager.")
                      .arg(fname),
                  {QStringLiteral("共享文件夹位于“%1”文件夹中。请使用上方的“打开”或文件管理器。").arg(fname),
                   QStringLiteral("共享資料夾位於「%1」資料夾中。請使用上方的「開啟」或檔案管理員。").arg(fname),
                   QStringLiteral("共有フォルダは「%1」フォルダにあります。上の「開く」かファイルマネージャーを使"
                                  "ってください。")
                       .arg(fname)});
    const auto err = errors_.find(key);
    // Connect needs an online device with at least one share. A connected device is not dimmed
    // even when offline, since its drive can still be disconnected.
    out << QVariantMap{
        {QStringLiteral("key"), key},
        {QStringLiteral("title"), dev.deviceName.isEmpty() ? key : dev.deviceName},
        {QStringLiteral("online"), online},
        {QStringLiteral("status"), status},
        {QStringLiteral("connected"), connected},
        {QStringLiteral("busy"), busy},
        {QStringLiteral("folder"), path},
        {QStringLiteral("folderName"), fname},
        {QStringLiteral("error"), err != errors_.end() ? err->second : QString()},
        {QStringLiteral("showOpen"), connected},
        {QStringLiteral("showConnect"), !connected && online && !shares.isEmpty()},
        {QStringLiteral("dim"), shares.isEmpty() && !connected},
        {QStringLiteral("hint"), hint},
        {QStringLiteral("connectLabel"), busy ? t5("접속 중…", "Connecting…", "连接中…", "連線中…", "接続中…")
                                              : t5("접속", "Connect", "连接", "連線", "接続")},
        {QStringLiteral("openLabel"), t5("열기", "Open", "打开", "開啟", "開く")},
        {QStringLiteral("connectedLabel"),
         t5("드라이브로 연결됨", "Connected as a drive", "已连接为驱动器", "已連線為磁碟機", "ドライブとして接続済み")},
        {QStringLiteral("disconnectLabel"), t5("해제", "Disconnect", "断开", "中斷", "切断")},
        {QStringLiteral("copyLabel"), t5("복사", "Copy", "复制", "複製", "コピー")},
        {QStringLiteral("retryLabel"), t5("다시 시도", "Retry", "重试", "重試", "再試行")},
    };
  }
  return out;
}

}  // namespace torvane::app::ui
