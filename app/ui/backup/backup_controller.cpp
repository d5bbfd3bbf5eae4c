/*
 * Keeps a backup settings screen in step with the backup service: it polls the status, turns it
 * into wording and list data, and sends changed configurations back whole. A status read gets a
 * number in startRead, runs in callStatus and ends in settle, either with the answer or with the
 * error of its deadline; one overtaken by a settings change is dropped. Changes go through apply,
 * which raises epoch_ on both sides of the call, reads the status again and holds busy_ until that
 * read is over. The dialogs keep their open question in members, and their answers lead to
 * chooseTarget, addRootTo or removeRoot.
 */
#include "app/ui/backup/backup_controller.h"

#include "app/core/folder_dialog.h"

#include <QDateTime>
#include <QPointer>
#include <QSysInfo>
#include <QCoroSignal>

#include <QFileDialog>

#include "app/composition/qml/core_parts.h"
#include "app/core/app_error.h"
#include "app/core/app_state.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/share/backup_engine.h"
#include "app/share/backup_folder_rules.h"
#include "app/ui/backup/backup_reply.h"

namespace torvane::app {

using nlohmann::json;

namespace {

QString num(int64_t n) { return QString::number(n); }

int64_t deniedIn(const BackupStatus& s) {
  int64_t n = 0;
  for (const BackupRootState& r : s.rootStates) n += r.state == QLatin1String("denied") ? 1 : 0;
  return n;
}

// Needs a pointer that holds an exception, so callers pass std::current_exception() from inside a
// catch block. AppError is tried first so that its own message() is used.
QString failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const AppError& a) {
    return a.message();
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace

// The order of the tests is the order of importance: what the user must still set up comes before
// what the service is doing. backupPhaseShort has a different order, so the two can name different
// things: with no target and one denied folder, this line asks for a device while the short one
// says that permission is needed.
QString backupPhaseLine(const BackupStatus& s) {
  const BackupConfig& c = s.config;
  if (!c.enabled)
    return i18n::tr(QStringLiteral("폴더를 지정하고 켜면 그 안의 내용이 자동으로 보관됩니다"),
                    QStringLiteral("Set a folder and turn it on, and its contents are kept automatically"),
                    {QStringLiteral("指定文件夹并开启后，其中的内容会自动保存"),
                     QStringLiteral("指定資料夾並開啟後，其中的內容會自動保存"),
                     QStringLiteral("フォルダを指定してオンにすると、その中の内容が自動的に保管されます")});
  if (c.targetHost.isEmpty())
    return i18n::tr(QStringLiteral("백업을 받을 기기를 골라 주세요"), QStringLiteral("Choose a device to back up to"),
                    {QStringLiteral("请选择接收备份的设备"), QStringLiteral("請選擇接收備份的裝置"),
                     QStringLiteral("バックアップ先の機器を選んでください")});
  if (c.roots.empty())
    return i18n::tr(QStringLiteral("백업할 폴더를 추가해 주세요"), QStringLiteral("Add a folder to back up"),
                    {QStringLiteral("请添加要备份的文件夹"), QStringLiteral("請新增要備份的資料夾"),
                     QStringLiteral("バックアップするフォルダを追加してください")});
  // Comes before the phases, so one blocked folder is shown even while the others are being sent.
  if (const int64_t d = deniedIn(s); d >= 1)
    return i18n::tr(QStringLiteral("폴더 ") + num(d) +
                        QStringLiteral("곳이 권한 때문에 막혀 있습니다 — 아래에서 [권한 열기]"),
                    num(d) + QStringLiteral(" folder(s) blocked by permissions — [Open permissions] below"),
                    {num(d) + QStringLiteral(" 个文件夹因权限被阻止 — 下方 [打开权限]"),
                     num(d) + QStringLiteral(" 個資料夾因權限被阻擋 — 下方 [開啟權限]"),
                     num(d) + QStringLiteral(" 個のフォルダが権限のため妨げられています — 下の [権限を開く]")});
  if (s.phase == QLatin1String("scanning"))
    return i18n::tr(QStringLiteral("폴더를 훑는 중…"), QStringLiteral("Scanning folders…"),
                    {QStringLiteral("正在扫描文件夹…"), QStringLiteral("正在掃描資料夾…"),
                     QStringLiteral("フォルダをスキャン中…")});
  const QString p = num(s.pending);
  if (s.phase == QLatin1String("uploading"))
    return i18n::tr(QStringLiteral("보내는 중 — 남은 ") + p + QStringLiteral("개"),
                    QStringLiteral("Sending — ") + p + QStringLiteral(" left"),
                    {QStringLiteral("发送中 — 剩余 ") + p + QStringLiteral(" 个"),
                     QStringLiteral("傳送中 — 剩餘 ") + p + QStringLiteral(" 個"),
                     QStringLiteral("送信中 — 残り ") + p + QStringLiteral(" 件")});
  if (s.phase == QLatin1String("waiting_target")) {
    const QString& l = c.targetLabel;
    return i18n::tr(l + QStringLiteral("에 닿지 못해 기다리는 중 — 그 기기가 켜지면 이어서 보냅니다"),
                    QStringLiteral("Waiting — can't reach ") + l + QStringLiteral("; will resume when it comes online"),
                    {QStringLiteral("无法连接 ") + l + QStringLiteral("，等待中 — 该设备开机后将继续发送"),
                     QStringLiteral("無法連接 ") + l + QStringLiteral("，等待中 — 該裝置開機後將繼續傳送"),
                     l + QStringLiteral(" に到達できず待機中 — その機器がオンになると続けて送信します")});
  }
  // A phase with no wording of its own reads as preparing; past this point the phase is
  // "watching".
  if (s.phase != QLatin1String("watching"))
    return i18n::tr(QStringLiteral("준비 중…"), QStringLiteral("Preparing…"),
                    {QStringLiteral("准备中…"), QStringLiteral("準備中…"), QStringLiteral("準備中…")});
  const QString l = !c.targetLabel.isEmpty() ? c.targetLabel
                                             : i18n::tr(QStringLiteral("대상 기기"), QStringLiteral("Target device"),
                                                        {QStringLiteral("目标设备"), QStringLiteral("目標裝置"),
                                                         QStringLiteral("対象機器")});
  // Added when fewer folders are watched than there are, for example 2 of 3.
  const QString suffix = s.watching < s.roots ? i18n::tr(QStringLiteral(" (일부 폴더는 주기 확인)"),
                                                         QStringLiteral(" (some folders checked periodically)"),
                                                         {QStringLiteral("（部分文件夹定期检查）"),
                                                          QStringLiteral("（部分資料夾定期檢查）"),
                                                          QStringLiteral("（一部フォルダは定期確認）")})
                                              : QString();
  return i18n::tr(QStringLiteral("감시 중 · ") + l + QStringLiteral("로 보냅니다") + suffix,
                  QStringLiteral("Watching · sending to ") + l + suffix,
                  {QStringLiteral("监视中 · 发送到 ") + l + suffix, QStringLiteral("監視中 · 傳送到 ") + l + suffix,
                   QStringLiteral("監視中 · ") + l + QStringLiteral(" へ送信") + suffix});
}

QString backupPhaseShort(const BackupStatus& s) {
  const BackupConfig& c = s.config;
  if (!c.enabled)
    return i18n::tr(QStringLiteral("꺼짐"), QStringLiteral("Off"),
                    {QStringLiteral("已关闭"), QStringLiteral("已關閉"), QStringLiteral("オフ")});
  // Tested before the target and the folders, unlike in backupPhaseLine.
  if (deniedIn(s) >= 1)
    return i18n::tr(QStringLiteral("권한 필요"), QStringLiteral("Permission needed"),
                    {QStringLiteral("需要权限"), QStringLiteral("需要權限"), QStringLiteral("権限が必要")});
  if (c.targetHost.isEmpty())
    return i18n::tr(QStringLiteral("대상 없음"), QStringLiteral("No target"),
                    {QStringLiteral("无目标"), QStringLiteral("無目標"), QStringLiteral("対象なし")});
  if (c.roots.empty())
    return i18n::tr(QStringLiteral("폴더 없음"), QStringLiteral("No folders"),
                    {QStringLiteral("无文件夹"), QStringLiteral("無資料夾"), QStringLiteral("フォルダなし")});
  if (s.phase == QLatin1String("scanning"))
    return i18n::tr(QStringLiteral("훑는 중"), QStringLiteral("Scanning"),
                    {QStringLiteral("扫描中"), QStringLiteral("掃描中"), QStringLiteral("スキャン中")});
  if (s.phase == QLatin1String("uploading"))
    return i18n::tr(QStringLiteral("보내는 중"), QStringLiteral("Sending"),
                    {QStringLiteral("发送中"), QStringLiteral("傳送中"), QStringLiteral("送信中")});
  if (s.phase == QLatin1String("waiting_target"))
    return i18n::tr(QStringLiteral("기다리는 중"), QStringLiteral("Waiting"),
                    {QStringLiteral("等待中"), QStringLiteral("等待中"), QStringLiteral("待機中")});
  if (s.phase == QLatin1String("watching"))
    return i18n::tr(QStringLiteral("감시 중"), QStringLiteral("Watching"),
                    {QStringLiteral("监视中"), QStringLiteral("監視中"), QStringLiteral("監視中")});
  return i18n::tr(QStringLiteral("준비 중"), QStringLiteral("Preparing"),
                  {QStringLiteral("准备中"), QStringLiteral("準備中"), QStringLiteral("準備中")});
}

// Numbers a name that is in use: with "Docs" taken the result is "Docs2", and with that taken too
// "Docs3", up to 99. When all of these are taken, base comes back unchanged. Names are compared
// exactly, upper and lower case apart.
QString backupUniqueName(const BackupConfig& cfg, const QString& base) {
  auto taken = [&](const QString& n) {
    for (const BackupRoot& r : cfg.roots)
      if (r.name == n) return true;
    return false;
  };
  if (!taken(base)) return base;
  for (int i = 2; i <= 99; ++i)
    if (!taken(base + QString::number(i))) return base + QString::number(i);
  return base;
}

// Polls every 2 s and gives a read 5 s to answer. As the deadline is longer than the interval,
// ticks can fall while a read is open, and refresh skips those.
BackupController::BackupController(QObject* parent) : BackupController(IpcEndpoint{}, 2000, 5000, parent) {}

// Called by QML when it creates the object. It replaces the constructor's stand-alone sources with
// those of the app state. The lambdas ask at the time of use, so they see the current devices, and
// they hold a bare pointer, so the state must outlive this controller.
void BackupController::classBegin() {
  AppState* st = qml::coreParts(this).state;
  devices_ = [st] { return st->devices(); };
  myVid_ = [st] { return st->virtualId(); };
  hostName_ = [st] { return st->hostName(); };
}

BackupController::BackupController(IpcEndpoint endpoint, int intervalMs, int deadlineMs, QObject* parent)
    : QObject(parent), ep_(std::move(endpoint)), deadlineMs_(deadlineMs) {
  // These members are the controller's ways to the outside, with defaults that need no app state:
  // no devices, no id and the machine's own host name.
  drives_ = [] { return listDrives(); };
  nowMs_ = [] { return QDateTime::currentMSecsSinceEpoch(); };
  picker_ = [] { return pickFolderDialog(); };
  devices_ = [] { return std::vector<RemoteDevice>{}; };
  myVid_ = [] { return std::optional<uint64_t>(); };
  lister_ = [](QString host) { return BackupEngine::listShares(std::move(host)); };
  hostName_ = [] { return QSysInfo::machineHostName(); };
  // Made with no candidates and after lister_, which it is given; from here on there is a scan
  // object for replaceScan to retire.
  scan_ = new BackupTargetScan({}, lister_, this);
  // The list model is rebuilt from each accepted status; a failed read leaves it as it was.
  connect(this, &BackupController::statusChanged, this, [this] { roots_.set(rootMaps()); });
  timer_.setInterval(intervalMs);
  connect(&timer_, &QTimer::timeout, this, &BackupController::refresh);
  timer_.start();
  // The first read comes as soon as the event loop runs, not one interval later.
  QTimer::singleShot(0, this, &BackupController::refresh);
}

int BackupController::deniedCount() const { return status_ ? static_cast<int>(deniedIn(*status_)) : 0; }

QVariantList BackupController::rootMaps() const {
  QVariantList out;
  if (!status_) return out;
  for (const BackupRoot& r : status_->config.roots) {
    // A folder may have no state in the status; its row then shows with an empty state and detail.
    const std::optional<BackupRootState> st = status_->stateFor(r);
    out.push_back(QVariantMap{{QStringLiteral("rootId"), r.id},
                              {QStringLiteral("name"), shownRootName(r.name)},
                              {QStringLiteral("path"), r.path},
                              {QStringLiteral("volume"), isVolumeRoot(r.path)},
                              {QStringLiteral("rootState"), st ? st->state : QString()},
                              {QStringLiteral("detail"), st ? st->detail : QString()}});
  }
  return out;
}

void BackupController::refresh() {
  // One timer read at a time: with a slow service the ticks are skipped and no calls pile up.
  if (timerReadOpen_) return;
  startRead(true);
}

// Numbers the read and enters it in unsettled_, from which the first one to settle it removes it.
// The timer flag concerns polling only: apply passes false and gets its read even while a timer
// read is open.
quint64 BackupController::startRead(bool timerRead) {
  const quint64 seq = ++seq_;
  unsettled_.insert(seq);
  if (timerRead) timerReadOpen_ = true;
  // Runs for each read; when the answer came first, settle finds the number gone and does nothing.
  // With `this` as context, the timer is dropped if the controller is destroyed.
  QTimer::singleShot(deadlineMs_, this, [this, seq] {
    settle(seq, nullptr,
           i18n::tr(QStringLiteral("백업 서비스가 제때 답하지 않았습니다"),
                    QStringLiteral("The backup service did not answer in time"),
                    {QStringLiteral("备份服务未及时响应"), QStringLiteral("備份服務未及時回應"),
                     QStringLiteral("バックアップサービスが時間内に応答しませんでした")}));
  });
  // The coroutine starts running inside this call, so the read may be settled before startRead
  // returns. The epoch is passed by value to fix the one the read began in.
  detach(callStatus(seq, epoch_, timerRead), QStringLiteral("backup status read"));
  return seq;
}

QCoro::Task<void> BackupController::callStatus(quint64 seq, quint64 epoch, bool timerRead) {
  // The controller may be destroyed during the await, so members are touched only after the check
  // of self below. The client lives in the coroutine's own frame and does not depend on it.
  QPointer<BackupController> self(this);
  const ServiceClient client(ep_);
  std::optional<json> reply;
  QString error;
  try {
    reply = co_await client.getBackupStatus();
  } catch (...) {
    error = failureText(std::current_exception());
  }
  if (!self) co_return;
  // Cleared when the call itself ends, not at the deadline, so a call that outlasts its deadline
  // still holds back the next timer read.
  if (timerRead) timerReadOpen_ = false;
  // With epoch_ at 4, apply raises it to 5 before sending and to 6 after. Reads begun in 4 or 5
  // are dropped here, and only one begun in 6 may set the status.
  if (epoch != epoch_) {
    // Begun before a settings change ended: what it read may predate the change.
    unsettled_.erase(seq);
    // The status is dropped, but a coroutine waiting for this read must still be woken.
    finishRead(seq);
    co_return;
  }
  settle(seq, reply ? &*reply : nullptr, error);
}

// Ends a read once: the answer and the deadline both come here, and the later one finds the number
// erased. A null reply means that the call failed and `error` says why.
void BackupController::settle(quint64 seq, const json* reply, const QString& error) {
  if (!unsettled_.erase(seq)) return;
  QString failure = error;
  if (reply) {
    // A reply can itself be a refusal; empty text here means that it is not, and only then is it
    // parsed.
    failure = backupRefusal(*reply, "get_backup_status");
    if (failure.isEmpty()) {
      try {
        // If parsing throws, the assignment does not happen and the last good status stays on show
        // beside the error.
        status_ = BackupStatus::fromJson(*reply);
        setLoadError(QString());
        emit statusChanged();
      } catch (...) {
        failure = failureText(std::current_exception());
      }
    }
  }
  if (!failure.isEmpty()) setLoadError(failure);
  finishRead(seq);
}

// Announces the end of a read, then resumes the coroutine waiting for that number, if there is
// one.
void BackupController::finishRead(quint64 seq) {
  emit readSettled(seq);
  if (const auto w = readWaiters_.find(seq); w != readWaiters_.end()) {
    // The handle is taken out and the entry erased before resuming, because the coroutine runs
    // inside resume() and what it sets off may change the map.
    const std::coroutine_handle<> h = w->second;
    readWaiters_.erase(w);
    h.resume();
  }
}

void BackupController::setBusy(bool b) {
  if (busy_ == b) return;
  busy_ = b;
  emit busyChanged();
}

void BackupController::setLoadError(const QString& e) {
  if (loadError_ == e) return;
  loadError_ = e;
  emit loadErrorChanged();
}

// Sends a whole configuration and waits until the screen shows what the service made of it. busy_
// is set before the first suspension, so the guards in the other methods turn down a second change
// from then on.
QCoro::Task<void> BackupController::apply(BackupConfig config) {
  QPointer<BackupController> self(this);
  setBusy(true);
  // Marks the reads already under way as stale, so an old status cannot undo the change on screen.
  ++epoch_;
  const ServiceClient client(ep_);
  try {
    co_await client.setBackupConfig(config.toJson());
  } catch (...) {
    const QString text = failureText(std::current_exception());
    // After a failure the method still goes on to read the status, so the screen returns to what
    // the service really holds.
    if (self) emit toast(text, true);
  }
  if (!self) co_return;
  // Raised again for the reads that began while the change was on its way.
  ++epoch_;
  const quint64 seq = startRead(false);
  // The read may have ended inside startRead already, and a wait for it would then never be woken.
  // Otherwise the wait is bounded, since the deadline settles the read too.
  if (unsettled_.count(seq)) co_await ReadDone{this, seq};
  setBusy(false);
}

void BackupController::setAutoBackup(bool on) {
  // The same guard stands before the other changes. A configuration is sent whole, so it needs a
  // status to start from, and two changes built on the same status would have the later one undo
  // the earlier.
  if (!status_ || busy_) return;
  detach(apply(cfg().copyWith(on)), QStringLiteral("backup switch"));
}

void BackupController::checkNow() {
  if (!status_ || busy_ || !runnable()) return;
  QPointer<BackupController> self(this);
  const IpcEndpoint ep = ep_;
  // The lambda captures nothing and takes its values as parameters: these are copied into the
  // coroutine's frame, while captures would be gone with the temporary lambda at the first
  // suspension.
  detach(
      [](QPointer<BackupController> guard, IpcEndpoint where) -> QCoro::Task<void> {
        const ServiceClient client(where);
        try {
          co_await client.backupNow();
        } catch (...) {
          // A failure goes to the log only, and no toast is shown.
          logToAppLog(QStringLiteral("backup: check now failed: ") + errorText(std::current_exception()));
          co_return;
        }
        if (guard)
          emit guard->toast(i18n::tr(QStringLiteral("지금 한 번 확인합니다"), QStringLiteral("Check once now"),
                                     {QStringLiteral("立即检查一次"), QStringLiteral("立即檢查一次"),
                                      QStringLiteral("今すぐ一度確認します")}),
                            false);
      }(self, ep),
      QStringLiteral("backup check"));
}

void BackupController::chooseTarget(const QString& host, const QString& share, const QString& label,
                                    const QString& localHostName) {
  if (!status_ || busy_) return;
  // The name given for this computer goes along with the target; an empty one is replaced by a
  // general wording.
  const QString me = !localHostName.isEmpty() ? localHostName
                                              : i18n::tr(QStringLiteral("이 컴퓨터"), QStringLiteral("This computer"),
                                                         {QStringLiteral("这台电脑"), QStringLiteral("這台電腦"),
                                                          QStringLiteral("このパソコン")});
  detach(apply(cfg().copyWith({}, host, share, label, me)), QStringLiteral("backup target"));
}

// Says how a chosen path may be used. A path equal to one already in the list gives "duplicate"
// and its toast here, so the caller has nothing more to say; otherwise the kind, title and body
// come from judgeFolder.
QVariantMap BackupController::judgeRoot(const QString& path) {
  const BackupConfig c = cfg();
  for (const BackupRoot& r : c.roots)
    if (r.path == path) {
      emit toast(i18n::tr(QStringLiteral("이미 백업 중인 폴더입니다"),
                          QStringLiteral("This folder is already being backed up"),
                          {QStringLiteral("该文件夹已在备份中"), QStringLiteral("該資料夾已在備份中"),
                           QStringLiteral("このフォルダは既にバックアップ中です")}),
                 true);
      return {{QStringLiteral("kind"), QStringLiteral("duplicate")}};
    }
  const FolderVerdict v = judgeFolder(path);
  return {{QStringLiteral("kind"), v.kind}, {QStringLiteral("title"), v.title}, {QStringLiteral("body"), v.body}};
}

void BackupController::addRoot(const QString& path) { addRootTo(cfg(), path); }

// Takes the configuration as an argument so that answerVerdict can pass the one its question was
// asked about. The checks are made again here because addRoot can be called without offerRoot.
void BackupController::addRootTo(const BackupConfig& c, const QString& path) {
  if (!status_ || busy_) return;
  for (const BackupRoot& r : c.roots)
    if (r.path == path) return;
  // A system root is refused whatever the user answered.
  if (judgeFolder(path).kind == QLatin1String("systemRoot")) return;
  BackupRoot root;
  // The id is the clock in milliseconds behind an "r": 1700000000000 gives "r1700000000000". busy_
  // keeps a second add out until the first is finished.
  root.id = QStringLiteral("r") + QString::number(nowMs_());
  root.name = backupUniqueName(c, defaultRootName(path));
  root.path = path;
  std::vector<BackupRoot> roots = c.roots;
  roots.push_back(root);
  detach(apply(c.copyWith({}, {}, {}, {}, {}, roots)), QStringLiteral("backup folder add"));
}

void BackupController::removeRoot(const QString& id) {
  if (!status_ || busy_) return;
  const BackupConfig c = cfg();
  std::vector<BackupRoot> roots;
  // An id that is not in the list removes nothing, but the unchanged list is still sent.
  for (const BackupRoot& r : c.roots)
    if (r.id != id) roots.push_back(r);
  detach(apply(c.copyWith({}, {}, {}, {}, {}, roots)), QStringLiteral("backup folder remove"));
}

QVariantList BackupController::drives() {
  QVariantList out;
  for (const QString& p : drives_())
    out.push_back(QVariantMap{{QStringLiteral("path"), p}, {QStringLiteral("name"), driveDisplayName(p)}});
  // The toast is raised here, so addDrive only has to pass the list on, and with an empty one
  // there is nothing to choose from.
  if (out.isEmpty())
    emit toast(i18n::tr(QStringLiteral("붙어 있는 드라이브를 찾지 못했습니다"),
                        QStringLiteral("No attached drives found"),
                        {QStringLiteral("未找到已连接的驱动器"), QStringLiteral("未找到已連接的磁碟機"),
                         QStringLiteral("接続されているドライブが見つかりません")}),
               true);
  return out;
}

void BackupController::explainPermissions() {
  emit toast(
      i18n::tr(QStringLiteral("이 폴더를 읽을 수 있는 권한이 필요합니다 — 폴더 속성에서 접근 권한을 확인해 주세요"),
               QStringLiteral("Permission to read this folder is required — check access in the folder's properties"),
               {QStringLiteral("需要读取此文件夹的权限 — 请在文件夹属性中检查访问权限"),
                QStringLiteral("需要讀取此資料夾的權限 — 請在資料夾內容中檢查存取權限"),
                QStringLiteral(
                    "このフォルダを読み取る権限が必要です — フォルダのプロパティでアクセス権を確認してください")}),
      true);
}

// Emits no signal itself: both callers set targetOpen_ first and then emit targetScanChanged once.
void BackupController::replaceScan(std::vector<RemoteDevice> candidates) {
  // A closed dialog's probes finish on the old scan, which nobody reads.
  scan_->deleteLater();
  scan_ = new BackupTargetScan(std::move(candidates), lister_, this);
}

void BackupController::pickTarget() {
  if (!status_ || busy_ || targetOpen_) return;
  replaceScan(backupTargetCandidates(devices_(), myVid_()));
  targetOpen_ = true;
  emit targetScanChanged();
  // Started last, so that whoever follows targetScanChanged already holds the new scan when its
  // results come in.
  scan_->scan();
}

void BackupController::closeTarget() {
  if (!targetOpen_) return;
  // An empty scan takes the place of the old one, so scan_ keeps pointing at an object while the
  // dialog is closed.
  replaceScan({});
  targetOpen_ = false;
  emit targetScanChanged();
}

void BackupController::chooseTargetShare(int shareIndex) {
  if (!targetOpen_) return;
  // The answer is copied out before closeTarget retires the scan it comes from. An empty answer
  // leaves the dialog open.
  const QVariantMap a = scan_->answer(shareIndex);
  if (a.isEmpty()) return;
  closeTarget();
  chooseTarget(a[QStringLiteral("host")].toString(), a[QStringLiteral("share")].toString(),
               a[QStringLiteral("label")].toString(), hostName_());
}

void BackupController::addFolder() {
  if (!status_ || busy_) return;
  detach(pickFolder(), QStringLiteral("backup folder picker"));
}

QCoro::Task<void> BackupController::pickFolder() {
  QPointer<BackupController> self(this);
  const std::optional<QString> path = co_await picker_();
  logToAppLog(path ? QStringLiteral("backup: folder chosen: ") + *path
                   : QStringLiteral("backup: folder dialog closed without a folder"));
  // No path means that the dialog was cancelled. Time has passed since addFolder's checks, and
  // offerRoot makes them again.
  if (self && path) self->offerRoot(*path);
}

void BackupController::addDrive() {
  if (!status_ || busy_) return;
  driveChoices_.set(drives());
}

void BackupController::chooseDrive(const QString& path) {
  // The drive list is closed first, so it is gone before a verdict question can appear.
  closeDrives();
  offerRoot(path);
}

void BackupController::closeDrives() { driveChoices_.set({}); }

// The common way in for a picked folder or drive: "ok" is added at once, "duplicate" has had its
// toast, and any other kind is kept in verdict_ as a question until answerVerdict.
void BackupController::offerRoot(const QString& path) {
  if (!status_ || busy_) return;
  const QVariantMap v = judgeRoot(path);
  const QString kind = v[QStringLiteral("kind")].toString();
  if (kind == QLatin1String("duplicate")) return;
  if (kind == QLatin1String("ok")) {
    addRoot(path);
    return;
  }
  verdictPath_ = path;
  // Taken together with the path, so the answer acts on the configuration that was judged.
  verdictBase_ = cfg();
  verdict_ = v;
  emit verdictChanged();
}

void BackupController::answerVerdict(bool yes) {
  if (verdict_.isEmpty()) return;
  // Read before verdict_ is cleared. For a system root the dialog only informs, and a yes adds
  // nothing.
  const bool refused = verdict_[QStringLiteral("kind")].toString() == QLatin1String("systemRoot");
  // Cleared and announced before the add, so a second answer finds nothing open and returns.
  verdict_.clear();
  emit verdictChanged();
  if (yes && !refused) addRootTo(verdictBase_, verdictPath_);
}

// Opens the question only for an id in the current list; an unknown one is ignored.
void BackupController::askRemove(const QString& id) {
  if (!status_ || busy_) return;
  for (const BackupRoot& r : cfg().roots)
    if (r.id == id) {
      removal_ = {{QStringLiteral("id"), r.id}, {QStringLiteral("name"), shownRootName(r.name)}};
      emit removalChanged();
      return;
    }
}

void BackupController::answerRemove(bool yes) {
  if (removal_.isEmpty()) return;
  // Copied out because the next line empties the map. Only the id is kept, so removeRoot works on
  // the configuration current at the time of the answer.
  const QString id = removal_[QStringLiteral("id")].toString();
  removal_.clear();
  emit removalChanged();
  if (yes) removeRoot(id);
}

}  // namespace torvane::app
