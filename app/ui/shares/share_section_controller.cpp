/*
 * Drives the view of the folders this device shares: summary tiles, folder cards, received
 * backups, the form that adds a share and the dialog that allows other people in. Changes in the
 * app state, the language or a finished scan emit a signal such as cardsChanged, and followLists()
 * answers it by rebuilding the matching rows. User actions run as coroutines through start(), with
 * busy_ keeping adding and stopping apart. A share that needs an account pauses its coroutine in
 * askCredentials() until the user submits or cancels. The environment needs its state before
 * startUp(), and alive_ marks the controller's end for coroutines that resume later.
 */
#include "app/ui/shares/share_section_controller.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QGuiApplication>

#include "app/chat/chat_service.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_log.h"
#include "app/core/app_state.h"
#include "app/core/detached.h"
#include "app/core/ffi/quenlet_isolate.h"
#include "app/core/i18n.h"
#include "app/core/locale_controller.h"

namespace torvane::app::ui {

namespace {

ShareScreenEnv& defaultEnv() {
  static ShareScreenEnv env;
  return env;
}

using i18n::t5;

// Values common to the tiles. The copy button and the tooltip are off by default, and tileMaps()
// overrides both for the address tile.
QVariantMap tile(const QString& icon, const QString& label, const QString& value, const QString& unit, double size,
                 bool mono) {
  return {{QStringLiteral("icon"), icon},  {QStringLiteral("label"), label},      {QStringLiteral("value"), value},
          {QStringLiteral("unit"), unit},  {QStringLiteral("size"), size},        {QStringLiteral("mono"), mono},
          {QStringLiteral("copy"), false}, {QStringLiteral("tooltip"), QString()}};
}

}  // namespace

// True for a network path in either spelling, \\nas\photos or //nas/photos. The literal with four
// backslashes stands for two. Spaces around the path are ignored for the test.
bool isServerPath(const QString& path) {
  const QString p = path.trimmed();
  return p.startsWith(QLatin1String("\\\\")) || p.startsWith(QLatin1String("//"));
}

QUrl folderOpenUrl(const QString& path) {
  if (!isServerPath(path)) return QUrl::fromLocalFile(path);
  QString rest = path.trimmed().mid(2);
  rest.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return QUrl(QStringLiteral("smb://") + rest);
}

// Does not call startUp(), because the default environment may lack its state until classBegin()
// has run.
ShareSectionController::ShareSectionController(QObject* parent) : ShareSectionController(defaultEnv(), parent, 0) {}

// Here env has to be complete on arrival: state is used at once, and no engine parts are filled
// in.
ShareSectionController::ShareSectionController(ShareScreenEnv env, QObject* parent)
    : ShareSectionController(std::move(env), parent, 0) {
  startUp();
}

void ShareSectionController::classBegin() {
  const qml::CoreParts& core = qml::coreParts(this);
  if (!env_.state) env_.state = core.state;
  if (!env_.chat) env_.chat = core.chat;
  startUp();
}

// The unnamed int just tells this overload from the public one. The callbacks given to logic_
// capture this and look up state and rooms when they are called, so they may be built while
// env_.state is still null.
ShareSectionController::ShareSectionController(ShareScreenEnv env, QObject* parent, int)
    : QObject(parent),
      env_(std::move(env)),
      logic_(ShareSectionEnv{
          .removeShare = [this](QString path) { return state().removeShare(std::move(path)); },
          .refreshShares = [this] { return state().refreshShares(); },
          .roomFolders = [this] { return rooms(); },
          .log = [this](QString line) { log(line); },
          .toast = [this](QString text, bool error) { emit toast(text, error); },
      }) {}

// Ties the row lists to their signals, so other code changes its data and emits, without touching
// the rows. The first fill is done by hand because nothing has been emitted yet. It reads the
// state, which therefore has to be set already.
void ShareSectionController::followLists() {
  connect(this, &ShareSectionController::tilesChanged, this, [this] { tiles_.set(tileMaps()); });
  connect(this, &ShareSectionController::cardsChanged, this, [this] { cards_.set(cardMaps()); });
  connect(this, &ShareSectionController::receivedChanged, this, [this] { receivedRows_.set(receivedMaps()); });
  connect(this, &ShareSectionController::accessChanged, this, [this] { accessRows_.set(accessRowMaps()); });
  tiles_.set(tileMaps());
  cards_.set(cardMaps());
  receivedRows_.set(receivedMaps());
  accessRows_.set(accessRowMaps());
}

void ShareSectionController::startUp() {
  followLists();
  AppState* st = &state();
  connect(st, &AppState::sharesChanged, this, [this] { onShares(); });
  connect(st, &AppState::devicesChanged, this, [this] {
    emit tilesChanged();
    emit cardsChanged();
  });
  connect(st, &AppState::overlayChanged, this, &ShareSectionController::tilesChanged);
  // The texts inside tiles, cards and rows are made in C++ in the current language, so a language
  // change has to rebuild the lists as well as the fixed texts.
  connect(&LocaleController::instance(), &LocaleController::localeChanged, this, [this] {
    emit textsChanged();
    emit tilesChanged();
    emit cardsChanged();
    emit receivedChanged();
    emit accessChanged();
  });
  toastTimer_.setSingleShot(true);
  toastTimer_.setInterval(4000);
  // On expiry toastText_ keeps its value; the view is merely told to look again.
  connect(&toastTimer_, &QTimer::timeout, this, &ShareSectionController::toastChanged);
  connect(this, &ShareSectionController::toast, this, &ShareSectionController::showToast);
  rescanTimer_.setInterval(env_.rescanMs);
  connect(&rescanTimer_, &QTimer::timeout, this, &ShareSectionController::rescan);
  rescanTimer_.start();
  start(acl().load(), QStringLiteral("folder access load"));
  // Runs once control is back in the event loop, when construction is over. The shares already
  // known are shown first, and the refresh then brings the current ones.
  QTimer::singleShot(0, this, [this] {
    onShares();
    start(state().refreshShares(), QStringLiteral("refreshShares"));
  });
}

ShareSectionController::~ShareSectionController() {
  *alive_ = false;
  // A coroutine may still be waiting in askCredentials(). It is woken after the flag is cleared,
  // so on resuming it sees that the controller is gone and returns without credentials.
  if (credentialsWake_) credentialsWake_->wake();
}

// Affects controllers made later by QML, since the constructor copies the default.
void ShareSectionController::setDefaultEnv(ShareScreenEnv env) { defaultEnv() = std::move(env); }

// An injected store comes first, then the one held by the chat service. With neither, callers get
// a shared empty store, so they need no null check.
FolderAclStore& ShareSectionController::acl() const {
  if (env_.acl) return *env_.acl;
  // The app's store, which the chat's service side holds.
  if (FolderAclStore* store = env_.chat ? env_.chat->env().service().folderAcl() : nullptr) return *store;
  static FolderAclStore none({}, {});
  return none;
}

RoomFolderSet ShareSectionController::rooms() const {
  if (env_.roomFolders) return env_.roomFolders();
  return env_.chat ? env_.chat->folders().roomFolderPaths() : RoomFolderSet{};
}

// The one list behind the tiles, the cards, the heading, the scan and stop(), so that their
// numbers and paths agree. It is worked out anew on each call.
std::vector<ShareFolder> ShareSectionController::mine() const {
  return myShares(visibleShares(state().shares()), rooms());
}

void ShareSectionController::log(const QString& line) const {
  if (env_.log)
    env_.log(line);
  else
    logToAppLog(line);
}

// detach() is handed a callback that may be called after the controller is gone, so it carries its
// own copy of the flag and drops the line in that case.
void ShareSectionController::start(QCoro::Task<void> t, const QString& caller) {
  ++running_;
  auto alive = alive_;
  detach(tracked(std::move(t)), caller, [this, alive](QString line) {
    if (*alive) log(line);
  });
}

QCoro::Task<void> ShareSectionController::tracked(QCoro::Task<void> t) {
  struct Done {
    ShareSectionController* self;
    std::shared_ptr<bool> alive;
    // As a destructor this also runs when the awaited task throws, so running_ goes down for
    // failures too.
    ~Done() {
      if (!*alive) return;
      --self->running_;
      emit self->runningChanged();
    }
  } done{this, alive_};
  co_await std::move(t);
}

void ShareSectionController::showToast(const QString& text, bool error) {
  toastText_ = text;
  toastError_ = error;
  // Starting a running timer begins its interval anew: a toast shown 3 s after another stays until
  // 7 s after the first, not 4 s.
  toastTimer_.start();
  emit toastChanged();
}

// Adding and stopping share this one flag, and logic_ is kept in step with it. Change busy_ here
// and not directly, or the two would drift apart.
void ShareSectionController::setBusy(bool b) {
  if (b == busy_) return;
  busy_ = b;
  logic_.setBusy(b);
  emit busyChanged();
}

// Closing the form also affects work in progress: doPick() and askCredentials() read showAdd_
// after their wait and drop the result if the form was closed.
void ShareSectionController::setShowAdd(bool v) {
  if (v == showAdd_) return;
  showAdd_ = v;
  emit showAddChanged();
}

void ShareSectionController::setAddPath(const QString& p) {
  if (p == addPath_) return;
  addPath_ = p;
  emit addPathChanged();
}

// Answers a changed share list: sweeps ghost shares, measures folders whose file count changed,
// and scans for received backups when the set of paths is a different one.
void ShareSectionController::onShares() {
  const std::vector<ShareFolder> visible = visibleShares(state().shares());
  start(logic_.sweepGhostShares(visible), QStringLiteral("ghost sweep"));
  const std::vector<ShareFolder> my = myShares(visible, rooms());
  QStringList paths;
  for (const ShareFolder& s : my) {
    paths << s.path;
    Stats& st = stats_[s.path];
    // The file count serves as the sign that a folder changed, which saves walking it on each
    // signal. Network paths are not walked, so their cards show no size.
    if (st.files != s.files && !isServerPath(s.path)) {
      // Recorded before the walk starts, because refreshStats() accepts its result only if the
      // entry still holds this count.
      st.files = s.files;
      start(refreshStats(s.path, s.files), QStringLiteral("dirStats"));
    }
  }
  const QString joined = paths.join(QLatin1Char('|'));
  // The joined paths change when a share is added, removed or moved in the list. Until a first
  // scan has succeeded, each call asks again, and scan() ignores the request if one is running.
  if (joined != scannedPaths_ || !receivedLoaded_) {
    scannedPaths_ = joined;
    rescan();
  }
  emit tilesChanged();
  emit cardsChanged();
}

QCoro::Task<void> ShareSectionController::refreshStats(QString path, int64_t files) {
  auto alive = alive_;
  DirStats found = co_await dirStats(path);
  if (!*alive) co_return;
  auto it = stats_.find(path);
  // A newer count means that a later walk is on its way, so this result is out of date. If the
  // count goes from 12 to 13 during the walk for 12, that walk's figures are dropped and those for
  // 13 are kept.
  if (it == stats_.end() || it->second.files != files) co_return;
  it->second.stats = std::move(found);
  emit cardsChanged();
}

void ShareSectionController::rescan() { start(scan(), QStringLiteral("received backups scan")); }

QCoro::Task<void> ShareSectionController::scan() {
  // The timer and onShares() can both ask while a scan is running; the second request ends here
  // and is not queued.
  if (scanning_) co_return;
  scanning_ = true;
  auto alive = alive_;
  std::vector<DeviceBackup> found;
  QStringList devices;
  // Names are trimmed and blank ones left out before they are handed to the scan.
  for (const RemoteDevice& dev : state().devices())
    if (!dev.deviceName.trimmed().isEmpty()) devices << dev.deviceName.trimmed();
  try {
    found = co_await scanReceivedBackups(mine(), devices);
  } catch (...) {
    // Without this reset a failed scan would leave scanning_ set and block the later ones. The
    // exception is passed on, so it still reaches the task's caller.
    if (*alive) scanning_ = false;
    throw;
  }
  if (!*alive) co_return;
  scanning_ = false;
  received_ = std::move(found);
  receivedLoaded_ = true;
  emit receivedChanged();
  const int n = static_cast<int>(received_.size());
  // The rows are updated at once, but the tile's number follows in the next turn of the event
  // loop. n is captured by value, and the second test skips the signal if another call has set the
  // same number meanwhile.
  if (n != receivedCount_)
    QTimer::singleShot(0, this, [this, n] {
      if (n == receivedCount_) return;
      receivedCount_ = n;
      emit tilesChanged();
    });
}

// ---- texts and lists ----

QVariantMap ShareSectionController::texts() const {
  // The map is built in the current language on each call, so a reader has to fetch it again after
  // textsChanged. The keys are looked up by name, as tileMaps() does with addressHelp, and
  // renaming one means changing its readers too.
  return {
      {QStringLiteral("myCloud"), t5("내 클라우드", "My cloud", "我的云", "我的雲端", "マイクラウド")},
      {QStringLiteral("company"),
       t5("회사 (준비 중)", "Company (coming soon)", "公司（即将推出）", "公司（即將推出）", "会社（準備中）")},
      {QStringLiteral("shareFolder"), t5("폴더 공유", "Share folder", "共享文件夹", "共享資料夾", "フォルダを共有")},
      {QStringLiteral("collapse"), t5("접기", "Collapse", "收起", "收合", "折りたたむ")},
      {QStringLiteral("copy"), t5("복사", "Copy", "复制", "複製", "コピー")},
      {QStringLiteral("addressHelp"),
       t5("내 계정 기기는 torvane가 켜져 있으면 이 주소를 브라우저로 열어 공유 폴더를 볼 수 있습니다. AI가 만든 파일 "
          "링크도 이 주소 아래로 제공됩니다.",
          "Devices on your account can open this address in a browser (while torvane is on) to view the shared "
          "folder. File links made by the AI are served under this address too.",
          "当 torvane 开启时，我账户中的设备可在浏览器中打开此地址查看共享文件夹。AI 生成的文件链接也在此地址下提供。",
          "當 torvane 開啟時，我帳戶中的裝置可在瀏覽器中開啟此位址檢視共享資料夾。AI 產生的檔案連結也在此位址下提供。",
          "torvane がオンの間、自分のアカウントの機器はこのアドレスをブラウザで開いて共有フォルダを見られます。AI "
          "が作ったファイルリンクもこのアドレス配下で提供されます。")},
      {QStringLiteral("empty1"), t5("아직 공유한 폴더가 없습니다.", "No shared folders yet.", "还没有共享的文件夹。",
                                    "還沒有共享的資料夾。", "まだ共有したフォルダがありません。")},
      {QStringLiteral("empty2"),
       t5("오른쪽 위 \"＋ 폴더 공유\"로 폴더를 공유하면, 내 계정의 다른 기기가 네트워크 드라이브로 접속해 씁니다(복사 "
          "없음).",
          "Share a folder with \"＋ Share folder\" at the top right, and other devices on your account use it as a "
          "network drive (no copy).",
          "点击右上角“＋ 共享文件夹”共享后，我账户中的其他设备会以网络驱动器方式使用（无需复制）。",
          "點擊右上角「＋ 共享資料夾」共享後，我帳戶中的其他裝置會以網路磁碟機方式使用（無需複製）。",
          "右上の「＋ フォルダ共有」で共有すると、自分のアカウントの他の機器がネットワークドライブとして使います（コピ"
          "ーなし）。")},
      {QStringLiteral("receivedHeading"),
       t5("받은 백업", "Received backups", "收到的备份", "收到的備份", "受信したバックアップ")},
      {QStringLiteral("connectHeading"),
       t5("다른 기기에 접속", "Connect to another device", "连接到其他设备", "連線到其他裝置", "他の機器に接続")},
      {QStringLiteral("connectHint"),
       t5("내 기기가 공유하는 폴더에 네트워크 드라이브로 접속합니다. 파일은 열 때만 전송됩니다.",
          "Connect to folders shared by your devices as a network drive. Files transfer only when opened.",
          "以网络驱动器方式连接我的设备共享的文件夹。文件仅在打开时传输。",
          "以網路磁碟機方式連線我的裝置共享的資料夾。檔案僅在開啟時傳輸。",
          "自分の機器が共有するフォルダにネットワークドライブとして接続します。ファイルは開いたときだけ転送されます。")},
      // host folder card
      {QStringLiteral("open"), t5("열기", "Open", "打开", "開啟", "開く")},
      {QStringLiteral("stop"), t5("중지", "Stop", "停止", "停止", "停止")},
      {QStringLiteral("locked"),
       t5("해제 불가 · 앱 관리 계정 폴더", "Locked · app-managed account folder", "不可解除 · 应用管理的账户文件夹",
          "不可解除 · 應用程式管理的帳戶資料夾", "解除不可 · アプリ管理のアカウントフォルダ")},
      {QStringLiteral("access"), t5("접속 허용:", "Access:", "允许访问：", "允許存取：", "アクセス許可:")},
      {QStringLiteral("ownDevices"),
       t5("내 계정 기기", "My account devices", "我账户的设备", "我帳戶的裝置", "自分のアカウントの機器")},
      // access dialog
      {QStringLiteral("accessExplain"),
       t5("웹 콘솔에서 이 기기를 「폴더 공유」로 공유받은 사람 목록입니다. 기본은 모두 미허용 — 체크한 사람만 이 "
          "폴더에 접근합니다.",
          "People this device is shared with (Folder access) in the web console. Default is none — only checked "
          "people can access this folder.",
          "在网页控制台以「文件夹共享」共享此设备的人员列表。默认全部不允许 — 仅勾选的人可访问此文件夹。",
          "在網頁主控台以「資料夾共享」共享此裝置的人員清單。預設全部不允許 — 僅勾選的人可存取此資料夾。",
          "ウェブコンソールでこの機器を「フォルダ共有」で共有された人の一覧です。既定はすべて不許可 — "
          "チェックした人だけがこのフォルダにアクセスできます。")},
      {QStringLiteral("accessFooter"),
       t5("사람을 새로 공유하거나 끊는 것은 웹 콘솔에서 합니다 — 여기서는 폴더별 선택만.",
          "Adding or removing people happens in the web console — here you only pick per folder.",
          "新增或移除人员在网页控制台进行 — 这里只按文件夹选择。",
          "新增或移除人員在網頁主控台進行 — 這裡只按資料夾選擇。",
          "人の追加や解除はウェブコンソールで行います — ここではフォルダごとの選択のみ。")},
      {QStringLiteral("cancel"), t5("취소", "Cancel", "取消", "取消", "キャンセル")},
      {QStringLiteral("apply"), t5("적용", "Apply", "应用", "套用", "適用")},
      // received backups
      {QStringLiteral("checkingReceived"),
       t5("백업 수신 현황 확인 중…", "Checking received-backup status…", "正在检查备份接收状态…",
          "正在檢查備份接收狀態…", "バックアップ受信状況を確認中…")},
      {QStringLiteral("noReceived"), t5("아직 받은 백업이 없습니다.", "No backups received yet.", "还没有收到备份。",
                                        "還沒有收到備份。", "まだ受信したバックアップがありません。")},
      {QStringLiteral("noReceivedHint"),
       t5("폰의 torvane 앱 → 마이 클라우드 → 자동 백업에서 이 PC와 공유 폴더를 선택하면, 새 사진·녹음·동영상이 "
          "여기로 모입니다.",
          "In the phone's torvane app → My Cloud → Auto-backup, pick this PC and a shared folder, and new photos, "
          "recordings, and videos gather here.",
          "在手机 torvane 应用 → 我的云 → 自动备份 中选择此电脑和共享文件夹后，新的照片·录音·视频会汇集到这里。",
          "在手機 torvane 應用程式 → 我的雲端 → 自動備份 中選擇此電腦和共享資料夾後，新的相片·錄音·影片會匯集到這裡。",
          "スマホの torvane アプリ → マイクラウド → 自動バックアップ でこの PC と共有フォルダを選ぶと、新しい写真·"
          "録音·動画がここに集まります。")},
      {QStringLiteral("openFolder"), t5("폴더 열기", "Open folder", "打开文件夹", "開啟資料夾", "フォルダを開く")},
      // add form
      {QStringLiteral("formDescription"),
       t5("이 기기의 폴더를 네트워크에 공유합니다. 내 계정의 기기들이 드라이브로 접속해 열람하며, 파일은 열 때만 "
          "전송됩니다(복사 없음).",
          "Shares this device's folder on the network. Devices on your account connect as a drive to view it; files "
          "transfer only when opened (no copy).",
          "将此设备的文件夹共享到网络。我账户的设备以驱动器方式连接查看，文件仅在打开时传输（无需复制）。",
          "將此裝置的資料夾共享到網路。我帳戶的裝置以磁碟機方式連線檢視，檔案僅在開啟時傳輸（無需複製）。",
          "この機器のフォルダをネットワークに共有します。自分のアカウントの機器がドライブとして接続して閲覧し、ファイ"
          "ルは開いたときだけ転送されます（コピーなし）。")},
      {QStringLiteral("pathHint"),
       t5("폴더를 선택하거나 경로 입력", "Select a folder or enter a path", "选择文件夹或输入路径",
          "選擇資料夾或輸入路徑", "フォルダを選択またはパスを入力")},
      {QStringLiteral("select"), t5("선택", "Select", "选择", "選擇", "選択")},
      {QStringLiteral("scope"),
       t5("내 계정의 모든 기기가 접속할 수 있습니다 — 새로 등록하는 기기도 자동 포함됩니다.",
          "All devices on your account can connect — newly registered devices are included automatically.",
          "我账户中的所有设备均可连接 — 新注册的设备也会自动包含。",
          "我帳戶中的所有裝置均可連線 — 新註冊的裝置也會自動包含。",
          "自分のアカウントのすべての機器が接続できます — 新しく登録する機器も自動的に含まれます。")},
      {QStringLiteral("share"), t5("공유", "Share", "共享", "共享", "共有")},
      // NAS credentials
      {QStringLiteral("nasTitle"), t5("NAS 계정이 필요합니다", "A NAS account is required", "需要 NAS 账户",
                                      "需要 NAS 帳戶", "NAS アカウントが必要です")},
      {QStringLiteral("nasExplain"),
       t5("이 공유는 이 PC의 torvane 서비스가 직접 접속합니다. 로그오프해도 공유가 유지되도록, NAS 계정과 암호를 "
          "저장해 둡니다.",
          "This share is accessed directly by this PC's torvane service. To keep it working after you log off, the "
          "NAS account and password are stored.",
          "此共享由此电脑的 torvane 服务直接访问。为在注销后仍保持共享，将保存 NAS 账户和密码。",
          "此共享由此電腦的 torvane 服務直接存取。為在登出後仍保持共享，將儲存 NAS 帳戶和密碼。",
          "この共有はこの PC の torvane サービスが直接アクセスします。ログオフ後も共有を維持するため、NAS "
          "のアカウントとパスワードを保存します。")},
      {QStringLiteral("account"), t5("계정", "Account", "账户", "帳戶", "アカウント")},
      {QStringLiteral("password"), t5("암호", "Password", "密码", "密碼", "パスワード")},
      {QStringLiteral("connect"), t5("연결", "Connect", "连接", "連線", "接続")},
  };
}

QVariantList ShareSectionController::tileMaps() const {
  const std::vector<ShareFolder> my = mine();
  int peers = 0, online = 0;
  for (const RemoteDevice& dev : state().devices())
    if (isFolderPeer(dev, state().myOverlayIp())) {
      ++peers;
      if (isOnlinePeer(dev)) ++online;
    }
  const QString addr = state().myOverlayIp();
  const int n = static_cast<int>(my.size());
  QVariantMap address = tile(QStringLiteral("link"),
                             t5("내 주소", "My address", "我的地址", "我的位址", "自分のアドレス"),
                             addr.isEmpty() ? QStringLiteral("—") : addr, QString(), 15, true);
  // Without an address the tile shows a dash, and the copy button stays off so that the dash
  // cannot be copied.
  address.insert(QStringLiteral("copy"), !addr.isEmpty());
  address.insert(QStringLiteral("tooltip"), texts().value(QStringLiteral("addressHelp")));
  return {
      tile(QStringLiteral("folder"),
           t5("공유 중인 폴더", "Folders shared", "共享中的文件夹", "共享中的資料夾", "共有中のフォルダ"),
           QString::number(n), sharedFoldersUnit(n), 22, false),
      tile(QStringLiteral("devices"), t5("연결된 기기", "Devices", "设备", "裝置", "機器"), QString::number(online),
           onlineUnit(peers), 22, false),
      tile(QStringLiteral("download"),
           t5("받은 백업", "Received backups", "收到的备份", "收到的備份", "受信したバックアップ"),
           QString::number(receivedCount_), receivedDevicesUnit(receivedCount_), 22, false),
      address,
  };
}

QString ShareSectionController::foldersHeading() const {
  const QString n = QString::number(mine().size());
  return i18n::tr(QStringLiteral("내가 공유하는 폴더 (%1)").arg(n), QStringLiteral("Folders I share (%1)").arg(n),
                  {QStringLiteral("我共享的文件夹 (%1)").arg(n), QStringLiteral("我共享的資料夾 (%1)").arg(n),
                   QStringLiteral("自分が共有するフォルダ (%1)").arg(n)});
}

// Collects the people to whom this device was shared with the shareServer capability, by account
// number. Grants with account 0 are skipped. If an account has several grants, emplace() keeps the
// email of the first. Without a self device the map is empty.
std::map<int64_t, QString> ShareSectionController::consoleSharers() const {
  std::map<int64_t, QString> out;
  if (const auto& self = state().selfDevice())
    for (const DeviceShareGrant& g : self->shares)
      if ((g.capabilities & grant_caps::shareServer) != 0 && g.granteeAccountId != 0)
        out.emplace(g.granteeAccountId, g.granteeEmail);
  return out;
}

QVariantMap ShareSectionController::cardOf(const ShareFolder& s) const {
  const QString files = QString::number(s.files);
  // English needs its own singular: 1 gives "1 file", while 0 and 2 give "0 files" and "2 files".
  QString counts = i18n::tr(QStringLiteral("%1개 파일").arg(files),
                            (s.files == 1 ? QStringLiteral("%1 file") : QStringLiteral("%1 files")).arg(files),
                            {QStringLiteral("%1 个文件").arg(files), QStringLiteral("%1 個檔案").arg(files),
                             QStringLiteral("%1 件のファイル").arg(files)});
  QString latest;
  auto it = stats_.find(s.path);
  // The size and the newest change appear once the folder has been walked; until then the card
  // shows the file count alone. With stats the text reads like "12 files · 1.5 MB".
  if (it != stats_.end() && it->second.stats) {
    const DirStats& st = *it->second.stats;
    counts += QStringLiteral(" · ") + fmtBytes(st.bytes);
    if (st.newest) {
      const QString when = fmtWhen(*st.newest, env_.now ? env_.now() : QDateTime::currentDateTime());
      // Both values go into one arg() call because a file name can itself contain "%2"; with
      // chained calls the second would put the time into the name.
      latest = i18n::tr(QStringLiteral("최근 변경: %1 · %2").arg(st.newestName, when),
                        QStringLiteral("Last change: %1 · %2").arg(st.newestName, when),
                        {QStringLiteral("最近更改: %1 · %2").arg(st.newestName, when),
                         QStringLiteral("最近變更: %1 · %2").arg(st.newestName, when),
                         QStringLiteral("最近の変更: %1 · %2").arg(st.newestName, when)});
    }
  }
  const QString name = s.name();
  const AccountSet none;
  // Until the store is loaded the card is built as if nobody had been allowed. none is a named
  // local so that the reference stays valid to the end of the function.
  const AccountSet& allowed = acl().loaded() ? acl().allowed(name) : none;
  QVariantList pills;
  for (const AccessPill& p : accessPills(allowed, consoleSharers()))
    pills << QVariantMap{{QStringLiteral("account"), QVariant::fromValue<qint64>(p.account)},
                         {QStringLiteral("label"), p.label}};
  return {
      {QStringLiteral("path"), s.path},
      {QStringLiteral("name"), name},
      {QStringLiteral("counts"), counts},
      {QStringLiteral("online"), s.online},
      {QStringLiteral("stateText"),
       s.online ? t5("네트워크 공유 중", "Sharing on the network", "正在网络共享", "正在網路共享", "ネットワーク共有中")
                : t5("연결 끊김 — 재연결 시도 중", "Disconnected — reconnecting", "已断开 — 正在重新连接",
                     "已中斷 — 正在重新連線", "切断 — 再接続中")},
      {QStringLiteral("locked"), isAccountFolderPath(s.path)},
      {QStringLiteral("latest"), latest},
      {QStringLiteral("ownDevices"), accessShowsOwnDevices(allowed)},
      {QStringLiteral("pills"), pills},
  };
}

QVariantList ShareSectionController::cardMaps() const {
  QVariantList out;
  for (const ShareFolder& s : mine()) out << cardOf(s);
  return out;
}

QVariantList ShareSectionController::receivedMaps() const {
  QVariantList out;
  // Taken once, so the rows are dated against the same moment even if midnight passes while they
  // are built.
  const QDateTime now = env_.now ? env_.now() : QDateTime::currentDateTime();
  for (const DeviceBackup& b : received_) {
    const QString size = fmtBytes(b.bytes);
    QString line = i18n::tr(QStringLiteral("%1 폴더로 수신 · %2").arg(b.share, size),
                            QStringLiteral("Received into %1 · %2").arg(b.share, size),
                            {QStringLiteral("接收到 %1 文件夹 · %2").arg(b.share, size),
                             QStringLiteral("接收到 %1 資料夾 · %2").arg(b.share, size),
                             QStringLiteral("%1 フォルダに受信 · %2").arg(b.share, size)});
    // A backup without a newest date ends its line after the size.
    if (b.latest) {
      const QString when = fmtWhen(*b.latest, now);
      line += QLatin1Char(' ') +
              i18n::tr(QStringLiteral("· 마지막 수신 %1").arg(when), QStringLiteral("· last received %1").arg(when),
                       {QStringLiteral("· 上次接收 %1").arg(when), QStringLiteral("· 上次接收 %1").arg(when),
                        QStringLiteral("· 最終受信 %1").arg(when)});
    }
    QStringList chips;
    for (const auto& [label, n] : b.counts) chips << label + QLatin1Char(' ') + QString::number(n);
    out << QVariantMap{{QStringLiteral("device"), b.device},
                       {QStringLiteral("line"), line},
                       {QStringLiteral("path"), b.path},
                       {QStringLiteral("chips"), chips}};
  }
  return out;
}

// ---- actions ----

void ShareSectionController::copyAddress() {
  const QString addr = state().myOverlayIp();
  // Without an address there is nothing to copy, and no toast is shown.
  if (addr.isEmpty()) return;
  const QString link = QStringLiteral("http://") + addr + QStringLiteral(":9800/");
  if (env_.copy)
    env_.copy(link);
  else if (QGuiApplication::clipboard())
    QGuiApplication::clipboard()->setText(link);
  emit toast(t5("링크 복사됨", "Link copied", "链接已复制", "連結已複製", "リンクをコピーしました"), false);
}

void ShareSectionController::openFolder(const QString& path) {
  const QUrl url = folderOpenUrl(path);
  if (env_.open)
    env_.open(url);
  else
    QDesktopServices::openUrl(url);
}

// Looks the path up in the current list, so a click on a card whose share has just gone does
// nothing. Account folders are refused here as well, whatever the view offers.
void ShareSectionController::stop(const QString& path) {
  if (busy_) return;
  for (const ShareFolder& s : mine())
    if (s.path == path) {
      if (isAccountFolderPath(path)) return;
      // Set before the task starts, so a second click is turned away by the test at the top.
      setBusy(true);
      start(doStop(s), QStringLiteral("Stop"));
      return;
    }
}

// share is a copy held by the coroutine, since the list that stop() searched is gone once that
// call returns.
QCoro::Task<void> ShareSectionController::doStop(ShareFolder share) {
  auto alive = alive_;
  co_await logic_.remove(share);
  if (*alive) setBusy(false);
}

void ShareSectionController::pick() { start(doPick(), QStringLiteral("folder picker")); }

QCoro::Task<void> ShareSectionController::doPick() {
  const QString confirm = t5("이 폴더를 공유", "Share this folder", "共享此文件夹", "共享此資料夾",
                             "このフォルダを共有");
  auto alive = alive_;
  std::optional<QString> chosen;
  try {
    if (env_.pickFolder) {
      chosen = co_await env_.pickFolder(confirm);
    } else {
      // The Qt dialog blocks here while running its own event loop, and returns an empty string on
      // cancel. chosen then stays unset, and the path in the form is left as it was.
      const QString dir = QFileDialog::getExistingDirectory(nullptr, confirm);
      if (!dir.isEmpty()) chosen = dir;
    }
  } catch (const std::exception& e) {
    if (*alive) {
      const QString err = QString::fromUtf8(e.what());
      emit toast(i18n::tr(QStringLiteral("폴더 선택 실패: %1").arg(err),
                          QStringLiteral("Folder selection failed: %1").arg(err),
                          {QStringLiteral("选择文件夹失败: %1").arg(err), QStringLiteral("選擇資料夾失敗: %1").arg(err),
                           QStringLiteral("フォルダの選択に失敗: %1").arg(err)}),
                 true);
    }
    co_return;
  }
  // The user may have closed the form while the picker was open; the choice is then dropped.
  if (*alive && chosen && showAdd_) setAddPath(*chosen);
}

void ShareSectionController::add() {
  if (busy_) return;
  // The path is handed over by value, so editing the field during the work does not change what is
  // being shared.
  start(doAdd(addPath_), QStringLiteral("Share"));
}

QCoro::Task<void> ShareSectionController::doAdd(QString input) {
  auto alive = alive_;
  // Gives shareAdd() its way to the app state, the mounts and the dialogs. env lives in this
  // coroutine's frame and so stays valid until the awaited call has ended.
  ShareAddEnv env{
      .registerShare =
          [this](QString path, QString user, QString pass) {
            return state().registerShare(std::move(path), std::move(user), std::move(pass));
          },
      .resolve =
          [this](QString path) { return resolveNetworkDrive(path, env_.mounts ? env_.mounts() : readMountinfo()); },
      .shares = [this] { return state().shares(); },
      .roomFolders = [this] { return rooms(); },
      .askCredentials = [this](QString path) { return askCredentials(std::move(path)); },
      .onBusy =
          [this, alive](bool b) {
            // shareAdd() may report after the controller is gone, so the callback tests the flag
            // before touching members.
            if (*alive) setBusy(b);
          },
      .toast =
          [this, alive](QString text, bool error) {
            if (*alive) emit toast(text, error);
          },
  };
  const bool done = co_await shareAdd(env, input);
  // The field is emptied on success only, so after a failure the user can correct the path instead
  // of typing it again.
  if (*alive && done) setAddPath(QString());
}

// Pauses the add flow until the user answers. credentialsPath_ and the signal let the view show
// the question; submitCredentials() or cancelCredentials() then wakes this coroutine. Returns
// nullopt if nothing was submitted, the form was closed or the controller is gone.
QCoro::Task<std::optional<NasCredentials>> ShareSectionController::askCredentials(QString path) {
  auto alive = alive_;
  OnceWakeup wake{std::chrono::hours(24)};
  // wake lives in this coroutine's frame, so the pointer may be used just while the wait lasts.
  credentialsWake_ = &wake;
  credentials_.reset();
  credentialsPath_ = path;
  emit credentialsChanged();
  co_await wake.wait();
  if (!*alive) co_return std::nullopt;
  // Cleared here too, for a wait that ended without a submit or cancel having taken the pointer;
  // wake is destroyed on return.
  credentialsWake_ = nullptr;
  credentialsPath_.clear();
  emit credentialsChanged();
  if (!showAdd_) co_return std::nullopt;
  // Takes the account and password out and leaves the member empty, so they cannot answer a later
  // question.
  co_return std::exchange(credentials_, std::nullopt);
}

// Does nothing unless a question is open. The account name is trimmed, but the password is kept as
// typed, since spaces may belong to it.
void ShareSectionController::submitCredentials(const QString& user, const QString& pass) {
  if (!credentialsWake_) return;
  credentials_ = NasCredentials{user.trimmed(), pass};
  // The credentials are stored before the wake because the waiting coroutine reads them on
  // resuming. The pointer is emptied first, so a second click finds none.
  std::exchange(credentialsWake_, nullptr)->wake();
}

void ShareSectionController::cancelCredentials() {
  if (!credentialsWake_) return;
  credentials_.reset();
  // Wakes the same wait with credentials_ empty, which askCredentials() passes on as nullopt.
  std::exchange(credentialsWake_, nullptr)->wake();
}

void ShareSectionController::removeAccess(const QString& share, qint64 account) {
  start(doRemoveAccess(share, account), QStringLiteral("access remove"));
}

QCoro::Task<void> ShareSectionController::doRemoveAccess(QString share, int64_t account) {
  auto alive = alive_;
  // The store is loaded before it is changed: the new set is the stored one without this account,
  // and working from a store not yet loaded could lose the other people on it.
  co_await acl().load();
  co_await acl().setAllowed(share, accessWithout(acl().allowed(share), account));
  if (!*alive) co_return;
  start(state().pushFolderAcl(), QStringLiteral("pushFolderAcl"));
  emit cardsChanged();
}

// Opens the dialog on a snapshot of the sharers and their ticks. Toggling changes choices_ alone;
// the store stays as it is until applyAccess().
void ShareSectionController::openAccess(const QString& share) {
  accessShare_ = share;
  accessSharers_ = consoleSharers();
  choices_ = accessChoices(acl().allowed(share), accessSharers_);
  emit accessChanged();
}

QString ShareSectionController::accessTitle() const {
  const QString& s = accessShare_;
  return i18n::tr(QStringLiteral("%1 폴더 — 접근 허용").arg(s), QStringLiteral("%1 — allow access").arg(s),
                  {QStringLiteral("%1 — 允许访问").arg(s), QStringLiteral("%1 — 允許存取").arg(s),
                   QStringLiteral("%1 — アクセス許可").arg(s)});
}

QString ShareSectionController::accessEmptyNote() const {
  // An empty list means that there is nobody to choose from, and the note then sends the user to
  // the web console.
  if (!choices_.empty()) return {};
  const QString& c = env_.consoleHost;
  return i18n::tr(
      QStringLiteral("아직 이 기기를 공유받은 사람이 없습니다. 먼저 웹 콘솔(%1)에서 기기를 공유하세요.").arg(c),
      QStringLiteral("Nobody has this device shared yet. Share it first in the web console (%1).").arg(c),
      {QStringLiteral("还没有人被共享此设备。请先在网页控制台 (%1) 共享设备。").arg(c),
       QStringLiteral("還沒有人被共享此裝置。請先在網頁主控台 (%1) 共享裝置。").arg(c),
       QStringLiteral("まだこの機器を共有された人がいません。先にウェブコンソール (%1) "
                      "で機器を共有してください。")
           .arg(c)});
}

// The tick comes from the dialog's choices and the subtitle from the store, so a person just
// ticked still reads "Not allowed" until the choice has been applied.
QVariantList ShareSectionController::accessRowMaps() const {
  QVariantList out;
  const AccountSet& stored = acl().allowed(accessShare_);
  for (const AccessChoice& c : choices_)
    out << QVariantMap{
        {QStringLiteral("account"), QVariant::fromValue<qint64>(c.account)},
        {QStringLiteral("title"), c.label},
        {QStringLiteral("checked"), c.checked},
        {QStringLiteral("subtitle"), stored.contains(c.account)
                                         ? t5("허용 중", "Allowed", "允许中", "允許中", "許可中")
                                         : t5("미허용", "Not allowed", "未允许", "未允許", "不許可")},
    };
  return out;
}

void ShareSectionController::toggleAccess(qint64 account) {
  for (AccessChoice& c : choices_)
    if (c.account == account) c.checked = !c.checked;
  emit accessChanged();
}

// Also closes the dialog after a successful apply. An empty accessShare_ stands for no open
// dialog, and applyAccess() tests for that.
void ShareSectionController::cancelAccess() {
  accessShare_.clear();
  choices_.clear();
  emit accessChanged();
}

void ShareSectionController::applyAccess() {
  if (accessShare_.isEmpty()) return;
  // With nobody to choose from, applying just closes the dialog, and the store is not written.
  if (choices_.empty()) {
    cancelAccess();
    return;
  }
  start(doApplyAccess(), QStringLiteral("access apply"));
}

QCoro::Task<void> ShareSectionController::doApplyAccess() {
  auto alive = alive_;
  // Copied before the wait, since cancelling or opening another folder meanwhile would change the
  // members.
  const QString share = accessShare_;
  const std::vector<AccessChoice> choices = choices_;
  co_await acl().setAllowed(share, accessApplied(acl().allowed(share), choices));
  if (!*alive) co_return;
  // Closing waits until the set is stored. The push comes after that, so it starts with the new
  // access list in place, and the cards are then rebuilt with the new names.
  cancelAccess();
  start(state().pushFolderAcl(), QStringLiteral("pushFolderAcl"));
  emit cardsChanged();
}

}  // namespace torvane::app::ui
