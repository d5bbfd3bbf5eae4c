/*
 * Runs the dialog that chooses where the chat's AI runs. The tab, device, engine and command are
 * drafts that reach the settings only through apply, while the shared host switches, the folder
 * and the account host claim act at once. That work goes through a table of functions, by default
 * built on the section's chat service, which the controller copies in classBegin.
 * componentComplete must follow it, since it opens the dialog, seeds the drafts and starts the
 * engine probe and the folder read. The controller's own coroutines check after a wait that it
 * still exists before they touch it.
 */
#include "app/ui/chat/chat_config_controller.h"

#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QPointer>

#include "app/chat/chat_ai_hooks.h"
#include "app/chat/host/chat_account_host.h"
#include "app/chat/store/chat_replicas.h"
#include "app/chat/chat_service.h"
#include "app/chat/host/public_host.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_state.h"
#include "app/core/i18n.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/chat_pane_controller.h"
#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/chat/core/pane_rules.h"

namespace torvane::app::ui {

using i18n::t5;
using pane::HostTab;

namespace {

// Applies a change and writes the configuration only when the settings really differ. The earlier
// settings are held by value, so the comparison still sees them after the change; turning on a
// switch that is already on writes nothing.
void saveSettings(chat::ChatService& svc, const std::function<void(chat::ChatSettings&)>& change) {
  chat::ChatStore& store = svc.store();
  const chat::ChatSettings before = store.settings();
  store.changeSettings(change);
  if (!(store.settings() == before)) store.saveConfig();
}

}  // namespace

// ---- the environment ----

ChatConfigEnv ChatConfigEnv::appDefaults(const ChatSectionEnv& section) {
  ChatConfigEnv e;
  // Read at each call: the section's chat may be handed over after these are made.
  auto service = [sec = &section]() -> chat::ChatService& { return sec->service(); };
  e.engineEnv = [] { return QProcessEnvironment::systemEnvironment(); };
  // The AI service is asked first, and its true answer ends the work. With no service, or on
  // false, the choice is written to the settings here. The id and command are taken by value
  // because the coroutine still needs them after its wait.
  e.setEngine = [service](QString id, QString command) -> QCoro::Task<void> {
    if (auto* ai = service().ai()) {
      if (co_await ai->setEngine(id, command)) co_return;
    }
    saveSettings(service(), [&](chat::ChatSettings& c) {
      // The id of the looked-up spec is stored, not the one passed in, so the settings hold an id
      // that the engine table itself gives.
      c.aiEngine = AiEngineSpec::byId(id).id;
      c.customAiCommand = command.trimmed();
    });
  };
  // With no remote host configured this ends early, so choosing this device again neither saves
  // nor touches the client's reachability.
  e.clearRemoteHost = [service]() -> QCoro::Task<void> {
    if (!pane::remoteHostConfigured(service().store().settings())) co_return;
    saveSettings(service(), pane::forgetRemoteHost);
    // The last reachability reading was about the host just forgotten, so it is reset to no value
    // instead of to true or false.
    service().client().setHostReachable(std::nullopt);
    co_return;
  };
  e.setRemoteHostDevice = [service](int64_t vid, QString name, QString address, bool borrowed) -> QCoro::Task<void> {
    return service().hostChoice().setRemoteHostDevice(vid, std::move(name), std::move(address), borrowed);
  };
  // Hands the notice out once: it is copied, then cleared in the replicas, so a second call gives
  // nullopt until a new notice is set.
  e.takeMigrationNotice = [service]() -> std::optional<QString> {
    chat::ChatReplicas& r = service().replicas();
    const QString notice = r.migrationNotice();
    if (notice.isEmpty()) return std::nullopt;
    r.clearMigrationNotice();
    return notice;
  };
  e.claimAccountAiHost = [service]() { return chat::AccountAiHost::of(service()).claimAccountAiHost(); };
  // Nothing is awaited here; the co_return only makes this a coroutine, so that it fits the task
  // type callers wait on.
  e.setPublicHost = [service](bool on) -> QCoro::Task<void> {
    saveSettings(service(), [on](chat::ChatSettings& c) { c.publicHost = on; });
    co_return;
  };
  e.setPublicHostAllowExec = [service](bool on) -> QCoro::Task<void> {
    saveSettings(service(), [on](chat::ChatSettings& c) { c.publicHostAllowExec = on; });
    co_return;
  };
  // Without an AI service there is no load to report, and publicHostSubtitle then leaves that part
  // of its line out.
  e.hostLoadLine = [service]() -> std::optional<QString> {
    auto* ai = service().ai();
    return ai ? ai->hostLoadLine() : std::nullopt;
  };
  // The dialog is modal and runs its own event loop inside exec, so other events are handled
  // before this returns. That is why changeFolder checks the controller again afterwards.
  // Cancelling and an empty selection both give nullopt.
  e.pickFolder = [](QString confirm) -> QCoro::Task<std::optional<QString>> {
    QFileDialog dlg;
    dlg.setFileMode(QFileDialog::Directory);
    dlg.setOption(QFileDialog::ShowDirsOnly);
    dlg.setLabelText(QFileDialog::Accept, confirm);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) co_return std::nullopt;
    co_return dlg.selectedFiles().first();
  };
  return e;
}

// ---- the lists ----

int ConfigEngineRows::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is one of its rows, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ConfigEngineRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& r = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case EngineIdRole: return r.engineId;
    case LabelRole: return r.label;
    case InstalledRole: return r.installed;
    default: return {};
  }
}

void ConfigEngineRows::set(std::vector<Row> rows) {
  // Rows are keyed by engine id and not by label, because the label gains a suffix once the probe
  // finds the engine missing.
  replace(rows_, std::move(rows), [](const Row& r) { return r.engineId; });
}

int ConfigDeviceRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ConfigDeviceRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& r = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case VidRole: return r.vid;
    case NameRole: return r.name;
    case OnlineRole: return r.online;
    case AddressRole: return r.address;
    case IsDefaultRole: return r.isDefault;
    case SharedRole: return r.shared;
    case SelectedRole: return r.selected;
    default: return {};
  }
}

void ConfigDeviceRows::set(std::vector<Row> rows) {
  // The virtual id is the key, since a name, an address or the online state can change while the
  // device stays the same.
  replace(rows_, std::move(rows), [](const Row& r) { return r.vid; });
}

// ---- the dialog ----

ChatConfigController::ChatConfigController(QObject* parent) : QObject(parent) {}

// QML calls this before it sets the object's properties, so the environment is in place for every
// setter and for componentComplete. The table is copied; envs_ stays a pointer to the engine's own
// set, which must outlive the controller.
void ChatConfigController::classBegin() {
  envs_ = &chatScreensOf(this);
  env_ = envs_->config;
  chat::PublicHostRootPrefs* root = qml::coreParts(this).publicHostRoot;
  // appDefaults leaves both folder functions empty, and they are filled here from the app's stored
  // preference. A function already given is kept, so an injected one wins. The captured pointer
  // must stay valid for as long as the functions are called.
  if (!env_.publicHostRoot) env_.publicHostRoot = [root]() -> QCoro::Task<QString> { co_return root->current(); };
  if (!env_.savePublicHostRoot) env_.savePublicHostRoot = [root](QString path) { root->save(path); };
}

// QPointers to this object are cleared only later, in QObject's destructor, so the open flag is
// lowered first.
ChatConfigController::~ChatConfigController() { open_ = false; }

chat::ChatService& ChatConfigController::svc() const { return envs_->section.service(); }

// With no device source given the list is empty, which callers treat like an account without other
// devices.
std::vector<RemoteDevice> ChatConfigController::deviceList() const {
  const auto& f = envs_->pane.devices;
  return f ? f() : std::vector<RemoteDevice>();
}

uint64_t ChatConfigController::selfVid() const { return static_cast<uint64_t>(svc().selfVid()); }

// The open flag is raised first because probe and readRoot drop their results while it is down.
// The drafts are written straight to the fields, without their setters, so refreshAll then
// announces them all together. The device is seeded before the rows are filled, as each row
// carries its selected mark.
void ChatConfigController::componentComplete() {
  open_ = true;
  const chat::ChatSettings& s = svc().store().settings();
  if (s.remoteHostVid) selected_ = static_cast<uint64_t>(*s.remoteHostVid);
  tab_ = static_cast<int>(pane::initialTab(s, deviceList()));
  engineId_ = s.aiEngine;
  command_ = s.customAiCommand;
  refreshAll();
  svc().detach(probe(), QStringLiteral("ChatConfigDialog._probeInstalled"));
  svc().detach(readRoot(), QStringLiteral("PublicHostRootPrefs.current"));
}

// Checks the offered engines one after another and refills the rows after each new answer, so a
// slow check does not hold back the engines already tested. After each wait it stops if the dialog
// is gone or closed.
QCoro::Task<void> ChatConfigController::probe() {
  QPointer<ChatConfigController> self(this);
  const QProcessEnvironment pe = env_.engineEnv ? env_.engineEnv() : QProcessEnvironment::systemEnvironment();
  for (const auto& offer : pane::offeredEngines()) {
    const bool found = co_await AiEngineSpec::byId(offer.id).isInstalled(pe);
    if (!self || !open_) co_return;
    // The count comes first because operator[] would insert a false entry for an engine not yet
    // tested, which fillEngines would then read as not installed.
    if (installed_.count(offer.id) && installed_[offer.id] == found) continue;
    installed_[offer.id] = found;
    fillEngines();
  }
}

// Runs at opening and again after a folder is saved. root_ is an optional with no value until the
// first read, so that first result is always announced, even an empty path; later reads signal
// only when the path differs.
QCoro::Task<void> ChatConfigController::readRoot() {
  if (!env_.publicHostRoot) co_return;
  QPointer<ChatConfigController> self(this);
  const QString root = co_await env_.publicHostRoot();
  if (!self || !open_) co_return;
  if (root_ == root) co_return;
  root_ = root;
  emit folderChanged();
}

// The dialog's fixed wording by key, built anew in the current language on each read. Each t5 call
// takes Korean, English, Simplified Chinese, Traditional Chinese and Japanese, in that order. The
// keys are a contract with their readers: changeFolder, for one, looks up pickConfirm here.
QVariantMap ChatConfigController::texts() const {
  return {
      {QStringLiteral("title"), t5("대화 AI 위치", "Where the AI runs", "AI 运行位置", "AI 執行位置", "AI の実行場所")},
      {QStringLiteral("tabThis"), t5("이 기기", "This device", "本机", "本機", "この機器")},
      {QStringLiteral("tabMine"), t5("내 AI 기기", "My AI devices", "我的 AI 设备", "我的 AI 裝置", "自分の AI 機器")},
      {QStringLiteral("tabShared"), t5("공용 호스트", "Shared host", "公用主机", "公用主機", "共用ホスト")},
      {QStringLiteral("engineLabel"), t5("AI 엔진", "AI engine", "AI 引擎", "AI 引擎", "AI エンジン")},
      {QStringLiteral("commandLabel"),
       t5("실행 명령 (프롬프트는 표준입력으로 전달)", "Command to run (prompt is piped to stdin)",
          "运行命令（提示通过标准输入传递）", "執行命令（提示透過標準輸入傳遞）",
          "実行コマンド（プロンプトは標準入力で渡されます）")},
      {QStringLiteral("helpTip"), t5("사용법·예시", "Usage and examples", "用法与示例", "用法與範例", "使い方と例")},
      {QStringLiteral("noLiveAudit"),
       t5("이 엔진은 실시간 \"AI가 한 일\" 감사 로그를 지원하지 않아 최종 응답만 표시됩니다.",
          "This engine has no live tool-audit stream — only the final reply is shown.",
          "此引擎不支持实时“AI 执行操作”审计日志，仅显示最终回复。",
          "此引擎不支援即時「AI 執行操作」稽核日誌，僅顯示最終回覆。",
          "このエンジンはリアルタイムの「AI が行った操作」監査ログに対応しておらず、最終応答のみ表示されます。")},
      {QStringLiteral("defaultChip"), t5("계정 기본", "default", "默认", "預設", "既定")},
      {QStringLiteral("sharedChip"), t5("공유받음", "shared", "共享", "共享", "共有")},
      {QStringLiteral("offline"), t5("  · 오프라인", "  · offline", "  · offline", "  · offline", "  · offline")},
      {QStringLiteral("cancel"), t5("취소", "Cancel", "取消", "取消", "キャンセル")},
      {QStringLiteral("apply"), t5("적용", "Apply", "应用", "套用", "適用")},
      {QStringLiteral("folder"),
       t5("공용 호스트 폴더", "Shared host folder", "公用主机文件夹", "公用主機資料夾", "共用ホストフォルダー")},
      {QStringLiteral("change"), t5("변경", "Change", "更改", "變更", "変更")},
      {QStringLiteral("pickConfirm"),
       t5("이 폴더 선택", "Select this folder", "选择此文件夹", "選擇此資料夾", "このフォルダを選択")},
      {QStringLiteral("allowExec"),
       t5("멤버가 이 기기에서 명령을 실행하도록 허용", "Let members run commands on this device",
          "允许成员在本机执行命令", "允許成員在本機執行命令", "メンバーがこの機器でコマンドを実行できるようにする")},
      {QStringLiteral("allowExecOn"),
       t5("멤버의 AI가 이 기기에서 셸 명령을 돌립니다 — 폴더 격리가 깨질 수 있습니다.",
          "Members' AI can run shell commands here — folder isolation can be bypassed.",
          "成员的 AI 可在本机执行 shell 命令——文件夹隔离可能被绕过。",
          "成員的 AI 可在本機執行 shell 指令——資料夾隔離可能被繞過。",
          "メンバーの AI がこの機器でシェルを実行します — フォルダー分離が破られる恐れがあります。")},
      {QStringLiteral("allowExecOff"),
       t5("기본값(끔) — 파일 작성·수정·삭제는 되고 실행만 막습니다. 빌드·실행은 각자 PC에서 하세요.",
          "Default (off) — creating, editing and deleting files works; only running is blocked. Build and run on "
          "your own PC.",
          "默认（关）——可创建、修改、删除文件，仅禁止执行。请在各自电脑上构建运行。",
          "預設（關）——可建立、修改、刪除檔案，僅禁止執行。請在各自電腦上建置執行。",
          "既定（オフ）— 作成・編集・削除は可能で、実行のみ禁止します。ビルドや実行は各自の PC で。")},
      {QStringLiteral("publicHost"),
       t5("이 기기를 공용 AI 호스트로", "Use this device as a shared AI host", "将本机作为公用 AI 主机",
          "將本機作為公用 AI 主機", "この機器を共用 AI ホストにする")},
      {QStringLiteral("useThis"), t5("이 기기로", "Use this device", "使用本设备", "使用本裝置", "この機器を使う")},
      {QStringLiteral("helpTitle"), t5("실행 명령 쓰는 법", "How to write the command", "如何填写运行命令",
                                       "如何填寫執行命令", "実行コマンドの書き方")},
      {QStringLiteral("helpSubtitle"),
       t5("예시 — 누르면 입력칸에 채워집니다", "Examples — tap to fill the field", "示例——点击即可填入输入框",
          "範例——點擊即可填入輸入框", "例 — タップすると入力欄に入ります")},
      {QStringLiteral("helpClose"), t5("닫기", "Close", "关闭", "關閉", "閉じる")},
      {QStringLiteral("helpLines"),
       QStringList{
           t5("프롬프트(대화 이력 포함)는 이 명령의 표준입력으로 들어갑니다.",
              "The prompt (with conversation history) is piped to this command's stdin.",
              "提示（含对话记录）通过该命令的标准输入传入。", "提示（含對話紀錄）透過該命令的標準輸入傳入。",
              "プロンプト（会話履歴を含む）はこのコマンドの標準入力に渡されます。"),
           t5("{prompt} 같은 치환 토큰은 없습니다. 적은 줄이 통째로 실행됩니다(파이프·따옴표 그대로).",
              "There are no substitution tokens like {prompt}; the line runs as-is (pipes and quotes included).",
              "没有 {prompt} 之类的替换标记，整行原样执行（管道、引号照旧）。",
              "沒有 {prompt} 之類的替換標記，整行原樣執行（管線、引號照舊）。",
              "{prompt} のような置換トークンはありません。入力した行がそのまま実行されます（パイプ・引用符も含む）。"),
           t5("답변은 표준출력 전체입니다. 전체화면 TUI(그냥 claude, 그냥 codex)는 넣지 마세요 — 죽습니다.",
              "The reply is the whole stdout. Don't use full-screen TUIs (bare `claude`, bare `codex`) — they die "
              "without a TTY.",
              "回复取自全部标准输出。请勿填写全屏 TUI（裸 claude、裸 codex）——没有 TTY 会崩溃。",
              "回覆取自全部標準輸出。請勿填寫全螢幕 TUI（裸 claude、裸 codex）——沒有 TTY 會當掉。",
              "応答は標準出力全体です。フルスクリーン TUI（素の claude / codex）は TTY がなく落ちるため不可。"),
       }},
      {QStringLiteral("helpWarnings"),
       QStringList{
           t5("사용자 정의 엔진에는 폴더 규칙 훅이 걸리지 않습니다 — 경로 가드 없는 맨 명령입니다.",
              "Folder-rule hooks are not applied to custom engines — this is a raw command with no path guard.",
              "自定义引擎不套用文件夹规则钩子——这是没有路径防护的裸命令。",
              "自訂引擎不套用資料夾規則掛鉤——這是沒有路徑防護的裸命令。",
              "カスタムエンジンにはフォルダ規則フックが適用されません（パスガードなしの生コマンドです）。"),
           t5("실패해도 설치 안내가 뜨지 않고 \"AI 실행 실패 (사용자 정의): exit N\" 만 표시됩니다.",
              "On failure you get only \"AI failed (custom): exit N\" — no install guidance.",
              "失败时只显示“AI 执行失败（自定义）：exit N”，没有安装提示。",
              "失敗時只顯示「AI 執行失敗（自訂）：exit N」，沒有安裝提示。",
              "失敗しても案内は出ず「AI 実行失敗（カスタム）: exit N」とだけ表示されます。"),
       }},
  };
}

void ChatConfigController::setTab(int t) {
  // The numbers are HostTab values, so anything outside 0 to 2 is ignored before the casts below
  // can meet it.
  if (t < 0 || t > 2 || t == tab_) return;
  tab_ = t;
  if (selected_) {
    // A selection survives the switch only if the new tab lists that device too. If device 7 is
    // picked under one tab and the next does not list it, the selection is dropped; otherwise
    // applyEnabled would stay true for a device the user cannot see.
    const auto list = pane::tabDevices(static_cast<HostTab>(tab_), deviceList(), selfVid());
    const bool kept = std::any_of(list.begin(), list.end(),
                                  [&](const RemoteDevice& x) { return x.virtualId == *selected_; });
    if (!kept) selected_.reset();
  }
  emit tabChanged();
  // Sent even when the selection was kept, since applyEnabled depends on the tab as well.
  emit selectionChanged();
  fillDevices();
}

// Changes the draft only; the settings keep the old engine until applyAsync passes this one to
// setEngine.
void ChatConfigController::setEngineId(const QString& id) {
  if (id == engineId_) return;
  engineId_ = id;
  emit engineChanged();
}

void ChatConfigController::setCommand(const QString& c) {
  if (c == command_) return;
  command_ = c;
  emit commandChanged();
}

// Builds the rows from the offered engines and the probe's answers so far, in the offer's order.
void ChatConfigController::fillEngines() {
  std::vector<ConfigEngineRows::Row> rows;
  const QString suffix = t5(" (미설치)", " (not installed)", "（未安装）", "（未安裝）", "（未インストール）");
  for (const auto& offer : pane::offeredEngines()) {
    const auto it = installed_.find(offer.id);
    // An engine not yet tested counts as installed, so the list does not open with every engine
    // marked missing. No entry or true gives the plain label; false gives the label with the
    // suffix and installed set to false.
    const bool installed = it == installed_.end() || it->second;
    rows.push_back({offer.id, installed ? offer.label : offer.label + suffix, installed});
  }
  engineRows_.set(std::move(rows));
}

bool ChatConfigController::customChosen() const { return AiEngineSpec::byId(engineId_).kind == AiEngineKind::custom; }
bool ChatConfigController::noLiveAudit() const { return pane::noLiveAudit(engineId_); }

// Works out the account's host from this device and the device list, then names it. With no label
// the text says there is none.
QString ChatConfigController::accountHostText() const {
  const auto& selfDevice = envs_->pane.selfDevice;
  const auto self = selfDevice ? selfDevice() : std::nullopt;
  const auto list = deviceList();
  const auto label = pane::accountAiHostLabel(pane::accountAiHostVid(self, list), selfVid(), list);
  if (!label)
    return t5("계정 기본 AI 호스트: 없음 (폰·새 기기는 자동 선택)", "Account default AI host: none (phones auto-pick)",
              "账户默认 AI 主机：无（手机·新设备自动选择）", "帳戶預設 AI 主機：無（手機·新裝置自動選擇）",
              "アカウント既定の AI ホスト：なし（スマホ・新規機器は自動選択）");
  // The placeholder is filled after the language is chosen, so all five texts must keep {label}
  // exactly as written.
  return t5("계정 기본 AI 호스트: {label}", "Account default AI host: {label}", "账户默认 AI 主机：{label}",
            "帳戶預設 AI 主機：{label}", "アカウント既定の AI ホスト：{label}")
      .replace(QStringLiteral("{label}"), *label);
}

// Claiming is offered unless this device already is the account's host. With host 5 and own id 5
// it is false; with no host it is true. An own id of 0 never counts as a match, so the offer stays
// even if the host's id were 0 as well.
bool ChatConfigController::offerClaim() const {
  const auto& selfDevice = envs_->pane.selfDevice;
  const auto self = selfDevice ? selfDevice() : std::nullopt;
  const auto vid = pane::accountAiHostVid(self, deviceList());
  return !(vid && *vid == selfVid() && selfVid() != 0);
}

// Rebuilds the current tab's rows. The values are given by position and must follow the order of
// Row's fields. The selected mark is stored in the row, so a new selection needs a new fill and
// not just a signal.
void ChatConfigController::fillDevices() {
  std::vector<ConfigDeviceRows::Row> rows;
  for (const RemoteDevice& x : pane::tabDevices(static_cast<HostTab>(tab_), deviceList(), selfVid())) {
    rows.push_back({static_cast<qulonglong>(x.virtualId), pane::deviceName(x), pane::deviceOnline(x),
                    pane::deviceRowAddress(x), x.aiHost, x.sharedFromAccount.has_value(),
                    selected_ && *selected_ == x.virtualId});
  }
  deviceRows_.set(std::move(rows));
}

// The shared host tab explains that an invitation is needed; the other tabs share the text about
// signing in on another computer.
QString ChatConfigController::emptyText() const {
  if (tab_ == static_cast<int>(HostTab::publicHost))
    return t5("아직 열린 공용 호스트가 없습니다. 관리자가 초대해 승인하면 여기 나타납니다.",
              "No shared host yet. It appears here once an administrator invites you and approves.",
              "暂无可用的公用主机。管理员邀请并批准后将显示在此处。",
              "暫無可用的公用主機。管理員邀請並核准後將顯示在此處。",
              "利用できる共用ホストはまだありません。管理者が招待して承認するとここに表示されます。");
  return t5("연결된 다른 기기가 없습니다. 다른 컴퓨터에서 로그인하면 여기 나타납니다.",
            "No other devices yet. Sign in on another computer and it will appear here.",
            "暂无其他已连接设备。在其他电脑上登录后将显示在此处。",
            "暫無其他已連線裝置。在其他電腦上登入後將顯示在此處。",
            "接続済みの他の機器はまだありません。他のパソコンでログインするとここに表示されます。");
}

// The switch covers the three tabs without a default; the empty string after it serves only a
// value outside them, which setTab does not let in.
QString ChatConfigController::description() const {
  switch (static_cast<HostTab>(tab_)) {
    case HostTab::thisDevice:
      return t5("내 정액제 구독으로 이 컴퓨터에서 AI가 실행됩니다.",
                "The AI runs on this computer, on your own subscription.", "AI 使用您自己的订阅在这台电脑上运行。",
                "AI 使用您自己的訂閱在這台電腦上執行。",
                "AI はご自身のサブスクリプションでこのパソコン上で動作します。");
    case HostTab::myDevices:
      return t5("내 AI 기기 중 AI 호스트를 고르세요. 그 컴퓨터의 AI·대화를 불러옵니다.",
                "Pick one of your own devices as the AI host; its AI & conversation load here.",
                "从您自己的设备中选择一个作为 AI 主机，将加载该电脑的 AI 与对话。",
                "從您自己的裝置中選擇一個作為 AI 主機，將載入該電腦的 AI 與對話。",
                "ご自身の機器の中から AI ホストを選んでください。そのパソコンの AI と会話が読み込まれます。");
    case HostTab::publicHost:
      return t5(
          "회사·가족이 함께 쓰는 공용 호스트입니다. 대화 원본이 그 컴퓨터에 저장되고, 도구 사용 범위가 내 기기와 다를 수 "
          "있습니다.",
          "A shared host used by your company or family. Your conversations are stored on that computer, and "
          "tool access may differ from your own device.",
          "这是公司或家庭共用的主机。您的对话原件保存在那台电脑上，工具使用范围可能与自己的设备不同。",
          "這是公司或家庭共用的主機。您的對話原件保存在那台電腦上，工具使用範圍可能與自己的裝置不同。",
          "会社や家族で共用するホストです。会話の原本はそのパソコンに保存され、ツールの利用範囲は自分の機器と異なる場合が"
          "あります。");
  }
  return QString();
}

// Read from the store on each call and not kept as a draft, so the switch shows what was saved,
// and cancelling the dialog does not undo it.
bool ChatConfigController::publicHost() const { return svc().store().settings().publicHost; }
bool ChatConfigController::allowExec() const { return svc().store().settings().publicHostAllowExec; }

QString ChatConfigController::publicHostSubtitle() const {
  if (!publicHost())
    return t5("꺼져 있어도 AI를 공유받은 사람이 공용 호스트로 붙으면 자기 대화와 이메일 폴더를 갖습니다.",
              "Even when off, people you shared AI with get their own chats and email folder once they connect to "
              "this shared host.",
              "即使关闭，被共享 AI 的人连接为公用主机后也会拥有自己的对话与邮箱文件夹。",
              "即使關閉，被共享 AI 的人連線為公用主機後也會擁有自己的對話與郵件資料夾。",
              "オフでも、AI を共有された人が共用ホストとして接続すると、自分の会話とメールフォルダーを持ちます。");
  QString line = t5("멤버마다 자기 대화와 이메일 폴더를 갖습니다",
                    "Each member gets their own conversations and email folder", "每位成员拥有自己的对话与邮箱文件夹",
                    "每位成員擁有自己的對話與郵件資料夾", "メンバーごとに自分の会話とメールフォルダーを持ちます");
  // The load is added after a separator only when there is one; a missing function and a nullopt
  // answer both leave the line as it is.
  if (const auto load = env_.hostLoadLine ? env_.hostLoadLine() : std::nullopt) line += QStringLiteral(" · ") + *load;
  return line;
}

QString ChatConfigController::folderSubtitle() const {
  // An ellipsis stands for the folder until readRoot has its first answer; the explanation follows
  // on a second line.
  return root_.value_or(QStringLiteral("…")) + QLatin1Char('\n') +
         t5("AI를 공유받은 사람이 처음 붙으면 이 아래에 그 사람 이메일 폴더가 생깁니다.",
            "When someone you shared AI with first connects, their email folder is created here.",
            "被共享 AI 的人首次连接时，会在此处创建其邮箱文件夹。",
            "被共享 AI 的人首次連線時，會在此處建立其郵件資料夾。",
            "AI を共有した人が初めて接続すると、ここにその人のメールフォルダーが作られます。");
}

// This device needs no selection; the other tabs do. The optional is tested for having a value,
// not for being non-zero.
bool ChatConfigController::applyEnabled() const { return tab_ == static_cast<int>(HostTab::thisDevice) || selected_; }

// An empty selection never equals an id, so the first pick always goes through. The rows are
// filled again because the mark lives in them.
void ChatConfigController::selectDevice(qulonglong vid) {
  if (selected_ == vid) return;
  selected_ = vid;
  emit selectionChanged();
  fillDevices();
}

// Calling the function already starts the change, as QCoro tasks run eagerly; runThenRebuild only
// waits for its end. With no function given, the switch does nothing.
void ChatConfigController::togglePublicHost(bool on) {
  if (env_.setPublicHost) runThenRebuild(env_.setPublicHost(on), QStringLiteral("ChatService.setPublicHost"));
}

void ChatConfigController::toggleAllowExec(bool on) {
  if (env_.setPublicHostAllowExec)
    runThenRebuild(env_.setPublicHostAllowExec(on), QStringLiteral("ChatService.setPublicHostAllowExec"));
}

// Waits for the task, then refreshes everything, so the view shows the stored state and not just
// the position of the switch.
void ChatConfigController::runThenRebuild(QCoro::Task<void> task, const QString& caller) {
  // The lambda captures nothing on purpose. A coroutine keeps its parameters in its own frame,
  // while captures stay in the lambda object, which is gone once this method returns and the task
  // may still be waiting.
  auto run = [](QPointer<ChatConfigController> m, QCoro::Task<void> t) -> QCoro::Task<void> {
    co_await std::move(t);
    if (m && m->open_) m->refreshAll();
  };
  svc().detach(run(QPointer<ChatConfigController>(this), std::move(task)), caller);
}

void ChatConfigController::changeFolder() {
  if (!env_.pickFolder) return;
  QPointer<ChatConfigController> self(this);
  // The environment is passed by value, so the picker function stays alive even if the controller
  // is destroyed while the folder dialog is open. The pointer is checked before the result is
  // used.
  auto run = [](QPointer<ChatConfigController> m, ChatConfigEnv env, QString confirm) -> QCoro::Task<void> {
    const auto chosen = co_await env.pickFolder(confirm);
    if (m && m->open_ && chosen) m->folderPicked(*chosen);
  };
  svc().detach(run(self, env_, texts().value(QStringLiteral("pickConfirm")).toString()),
               QStringLiteral("ChatConfigDialog.changeFolder"));
}

// A path of only spaces is ignored, and others are saved trimmed. The folder is then read back
// through readRoot instead of being set here, so the dialog shows what the preference returns.
void ChatConfigController::folderPicked(const QString& path) {
  if (path.trimmed().isEmpty() || !env_.savePublicHostRoot) return;
  env_.savePublicHostRoot(path.trimmed());
  svc().detach(readRoot(), QStringLiteral("PublicHostRootPrefs.current"));
}

void ChatConfigController::claim() { svc().detach(claimAsync(), QStringLiteral("ChatService.claimAccountAiHost")); }

// The claiming flag is raised before the wait, so a second press during a running claim ends at
// once.
QCoro::Task<void> ChatConfigController::claimAsync() {
  if (claiming_ || !env_.claimAccountAiHost) co_return;
  QPointer<ChatConfigController> self(this);
  claiming_ = true;
  emit claimingChanged();
  const bool ok = co_await env_.claimAccountAiHost();
  if (!self || !open_) co_return;
  claiming_ = false;
  emit claimingChanged();
  // The host text and the rows are refreshed whether or not the claim succeeded; the rows matter
  // because their default mark comes from the device list's aiHost.
  emit accountHostChanged();
  fillDevices();
  emit snack(ok ? t5("이 기기를 계정 기본 AI 호스트로 지정했습니다. 폰은 다음 동기화(≤1분)에 따라옵니다.",
                     "This device is now the account default AI host; phones follow within a minute.",
                     "已将本设备指定为账户默认 AI 主机。手机将在下次同步（≤1 分钟）时跟随。",
                     "已將本裝置指定為帳戶預設 AI 主機。手機將在下次同步（≤1 分鐘）時跟隨。",
                     "この機器をアカウント既定の AI ホストに指定しました。スマホは次回の同期（≤1 分）で追従します。")
                : t5("지정 실패 — 서버에 닿지 않거나 거부됐습니다.", "Failed — server unreachable or refused.",
                     "指定失败 — 无法连接服务器或被拒绝。", "指定失敗 — 無法連線伺服器或被拒絕。",
                     "指定に失敗 — サーバーに到達できないか拒否されました。"),
             !ok, 4000);
}

void ChatConfigController::apply() { svc().detach(applyAsync(), QStringLiteral("ChatConfigDialog._apply")); }

// Carries out the drafts for the current tab, then closes. For this device it sets the engine and
// forgets the remote host; for the other tabs it sets the chosen device as host and leaves the
// engine drafts unsaved.
QCoro::Task<void> ChatConfigController::applyAsync() {
  QPointer<ChatConfigController> self(this);
  // The copy lives in the coroutine's frame. The functions in the table may be coroutines that
  // read their captures after a wait, so they must not vanish with the controller.
  const ChatConfigEnv env = env_;
  if (tab_ == static_cast<int>(HostTab::thisDevice)) {
    if (env.setEngine) co_await env.setEngine(engineId_, command_);
    // Only the object's life is checked here, not the open flag: cancelling during the wait does
    // not stop the second step, so the engine and the host choice still change together.
    if (!self) co_return;
    if (env.clearRemoteHost) co_await env.clearRemoteHost();
  } else {
    if (!selected_) co_return;
    // The list is read anew at the press, so the device's name and address are current and a
    // device that has left is noticed.
    const auto list = pane::tabDevices(static_cast<HostTab>(tab_), deviceList(), selfVid());
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const RemoteDevice& x) { return x.virtualId == *selected_; });
    // The device left the list meanwhile: the dialog stays open.
    if (it == list.end()) co_return;
    const RemoteDevice host = *it;
    // A device shared from another account is passed as borrowed; the others are passed as the
    // user's own.
    if (env.setRemoteHostDevice)
      co_await env.setRemoteHostDevice(static_cast<int64_t>(host.virtualId), pane::deviceName(host),
                                       host.overlayAddress(), host.sharedFromAccount.has_value());
    if (!self) co_return;
    // Asked for only after the host was set, and announced before the dialog closes below.
    if (const auto notice = env.takeMigrationNotice ? env.takeMigrationNotice() : std::nullopt; notice && open_)
      emit snack(*notice, false, 5000);
  }
  // The user may have cancelled during a wait; testing the flag keeps closed from being sent a
  // second time.
  if (self && open_) close();
}

void ChatConfigController::cancel() {
  if (open_) close();
}

// The flag goes down before the signals, so a handler already finds the dialog closed, and a
// coroutine still waiting drops its result when it resumes.
void ChatConfigController::close() {
  open_ = false;
  emit openChanged();
  emit closed();
}

// Announces everything without comparing, since its callers have changed state that sent no
// signals: the seeded fields in componentComplete and the store's settings behind the two
// switches.
void ChatConfigController::refreshAll() {
  emit tabChanged();
  emit selectionChanged();
  emit engineChanged();
  emit commandChanged();
  fillEngines();
  fillDevices();
  emit accountHostChanged();
  emit claimingChanged();
  emit publicHostChanged();
  emit folderChanged();
  emit openChanged();
}

}  // namespace torvane::app::ui
