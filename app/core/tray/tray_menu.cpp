/*
 * Turns the app's state into what the tray shows, in two steps. TrayInputs::from() takes a plain
 * snapshot, and the functions in `tray` derive icon, tooltip, menu and signature from it, adding
 * only the translation language. The item keys written here are the ones the tray controller's
 * runItem() compares, so a key has to change in both places. Each translated text gives Korean,
 * English, then a list with Simplified Chinese, Traditional Chinese and Japanese, in that order.
 */
#include "app/core/tray/tray_menu.h"

#include <QStringList>

#include "app/core/app_state.h"
#include "app/core/i18n.h"
#include "app/core/locale_controller.h"
#include "app/core/overlay_address.h"

namespace torvane::app {

using i18n::tr;
using Kind = TrayItem::Kind;

namespace {

TrayItem item(QString key, QString label, bool enabled = true) {
  return TrayItem{Kind::item, std::move(key), std::move(label), enabled, false, {}};
}

// Takes `checked` before `enabled`, while TrayItem's fields stand the other way round; both are
// bool, so the compiler would not notice a swap.
TrayItem check(QString key, QString label, bool checked, bool enabled = true) {
  return TrayItem{Kind::check, std::move(key), std::move(label), enabled, checked, {}};
}

// Gives a missing value a text of its own, so the signature can tell none from an empty text.
QString orNull(const std::optional<QString>& v) { return v ? *v : QStringLiteral("null"); }

QString statusText(const TrayInputs& in) {
  if (in.tunnelActive)
    return tr(QStringLiteral("torvane - 연결됨"), QStringLiteral("torvane - Connected"),
              {QStringLiteral("torvane - 已连接"), QStringLiteral("torvane - 已連線"),
               QStringLiteral("torvane - 接続済み")});
  if (in.busy)
    return tr(QStringLiteral("torvane - 연결 중..."), QStringLiteral("torvane - Connecting..."),
              {QStringLiteral("torvane - 连接中..."), QStringLiteral("torvane - 連線中..."),
               QStringLiteral("torvane - 接続中...")});
  return tr(QStringLiteral("torvane - 연결 끊김"), QStringLiteral("torvane - Disconnected"),
            {QStringLiteral("torvane - 已断开"), QStringLiteral("torvane - 已中斷"), QStringLiteral("torvane - 切断")});
}

// Going out through a gate is tested before being one, so with both set the label names the gate
// in use. The tunnel's state plays no part: the label can say ON while the tunnel is down.
QString vpnModeLabel(const TrayInputs& in) {
  const QString l = in.shownExitLabel();
  if (in.vpnConsumeVid)
    return tr(QStringLiteral("VPN 모드: 켜짐 (경유: ") + l + QLatin1Char(')'),
              QStringLiteral("VPN mode: ON (via ") + l + QLatin1Char(')'),
              {QStringLiteral("VPN 模式: 开启（经由: ") + l + QStringLiteral("）"),
               QStringLiteral("VPN 模式: 開啟（經由: ") + l + QStringLiteral("）"),
               QStringLiteral("VPN モード: オン（経由: ") + l + QStringLiteral("）")});
  if (in.shareAsExitNode)
    return tr(QStringLiteral("VPN 모드: VPN 게이트 (이 기기)"), QStringLiteral("VPN mode: VPN gate (this device)"),
              {QStringLiteral("VPN 模式: VPN 网关（此设备）"), QStringLiteral("VPN 模式: VPN 閘道（此裝置）"),
               QStringLiteral("VPN モード: VPN ゲート（この機器）")});
  return tr(QStringLiteral("VPN 모드: 꺼짐"), QStringLiteral("VPN mode: OFF"),
            {QStringLiteral("VPN 模式: 关闭"), QStringLiteral("VPN 模式: 關閉"), QStringLiteral("VPN モード: オフ")});
}

// The entries for Off and the gates act like radio buttons, with vpnConsumeVid deciding which one
// is checked; the sharing switch below them is independent.
TrayItem vpnSubmenu(const TrayInputs& in) {
  TrayItem sub{Kind::submenu, QStringLiteral("vpn_mode"), vpnModeLabel(in), true, false, {}};
  auto& c = sub.children;
  c.push_back(check(QStringLiteral("vpn_off"),
                    tr(QStringLiteral("끄기 (직접 연결)"), QStringLiteral("Off (direct)"),
                       {QStringLiteral("关闭（直接连接）"), QStringLiteral("關閉（直接連線）"),
                        QStringLiteral("オフ（直接接続）")}),
                    !in.vpnConsumeVid));
  c.push_back(TrayItem::separator());
  for (const TrayExitCandidate& e : in.exitCandidates) {
    const QString& l = e.label;
    // The id goes into the key in decimal, as runItem() parses it: id 255 gives vpn_exit_255. An
    // empty vpnConsumeVid equals no id, and a chosen gate that is not among the candidates leaves
    // all these entries unchecked, Off included.
    c.push_back(check(QStringLiteral("vpn_exit_") + QString::number(e.virtualId),
                      tr(l + QStringLiteral("(으)로 나가기"), QStringLiteral("Exit via ") + l,
                         {QStringLiteral("经由 ") + l + QStringLiteral(" 出口"),
                          QStringLiteral("經由 ") + l + QStringLiteral(" 出口"), l + QStringLiteral(" 経由で出る")}),
                      in.vpnConsumeVid == e.virtualId));
  }
  // A disabled note keeps the space between the two separators from being empty; its key has no
  // action.
  if (in.exitCandidates.empty())
    c.push_back(item(QStringLiteral("vpn_no_candidates"),
                     tr(QStringLiteral("사용 가능한 VPN 게이트가 없습니다"), QStringLiteral("No VPN gates available"),
                        {QStringLiteral("没有可用的 VPN 网关"), QStringLiteral("沒有可用的 VPN 閘道"),
                         QStringLiteral("利用可能な VPN ゲートがありません")}),
                     false));
  c.push_back(TrayItem::separator());
  c.push_back(check(QStringLiteral("share_as_exit"),
                    tr(QStringLiteral("이 기기를 VPN 게이트로 사용"), QStringLiteral("Use this device as a VPN gate"),
                       {QStringLiteral("将此设备用作 VPN 网关"), QStringLiteral("將此裝置用作 VPN 閘道"),
                        QStringLiteral("この機器を VPN ゲートとして使う")}),
                    in.shareAsExitNode));
  if (in.shareAsExitNode)
    c.push_back(item(QStringLiteral("serving_note"),
                     tr(QStringLiteral("이 기기는 VPN 게이트입니다 — 다른 기기가 이 기기로 나갑니다"),
                        QStringLiteral("This device is a VPN gate — others exit through it"),
                        {QStringLiteral("此设备是 VPN 网关 — 其他设备经由此设备上网"),
                         QStringLiteral("此裝置是 VPN 閘道 — 其他裝置經由此裝置上網"),
                         QStringLiteral("この機器は VPN ゲートです — 他の機器がこの機器から出ます")}),
                     false));
  return sub;
}

TrayItem languagesSubmenu(const TrayInputs& in) {
  TrayItem sub{Kind::submenu,
               QStringLiteral("languages"),
               tr(QStringLiteral("언어 (Language)"), QStringLiteral("Language"),
                  {QStringLiteral("语言 (Language)"), QStringLiteral("語言 (Language)"),
                   QStringLiteral("言語 (Language)")}),
               true,
               false,
               {}};
  // `locale` is none when no language was picked; only then is this entry checked, whatever
  // language the system setting leads to.
  sub.children.push_back(check(QStringLiteral("lang_system"),
                               tr(QStringLiteral("시스템 기본"), QStringLiteral("System default"),
                                  {QStringLiteral("系统默认"), QStringLiteral("系統預設"),
                                   QStringLiteral("システム既定")}),
                               !in.locale));
  sub.children.push_back(TrayItem::separator());
  // The key carries the encoded form, so zh_Hant becomes lang_zh_Hant and runItem() parses what
  // follows the prefix. A picked locale outside the offered list leaves nothing checked.
  for (const QString& form : in.offeredLocales)
    sub.children.push_back(check(QStringLiteral("lang_") + form, tray::localeLabel(form), in.locale == form));
  return sub;
}

QString quitText() {
  return tr(QStringLiteral("종료"), QStringLiteral("Quit"),
            {QStringLiteral("退出"), QStringLiteral("結束"), QStringLiteral("終了")});
}

}  // namespace

// Copies what is needed by value, so the snapshot stays the same while the state changes. Some
// labels are translated here already, which means a language change needs a new snapshot.
TrayInputs TrayInputs::from(const AppState& s, const LocaleController& locale) {
  TrayInputs in;
  in.langName = appLangName(i18n::currentLang());
  if (locale.locale()) in.locale = LocaleController::encode(*locale.locale());
  in.loggedIn = s.loggedIn();
  in.email = s.email().value_or(QString());
  in.tunnelActive = s.tunnelState() == TunnelState::active;
  // Busy excludes an active tunnel, so registering again over a running tunnel leaves the
  // connection entries enabled.
  in.busy = !in.tunnelActive &&
            (s.registration() == RegistrationState::registering || s.tunnelState() == TunnelState::starting);
  // The tunnel's own address wins; without it the address is computed from the virtual id, and
  // without either it stays none.
  if (s.tunnelAddress())
    in.overlayAddress = s.tunnelAddress();
  else if (s.virtualId())
    in.overlayAddress = overlayAddressFor(*s.virtualId());
  in.hostName = s.hostName();
  in.vpnConsumeVid = s.vpnConsumeVid();
  in.shareAsExitNode = s.exitGatewayActive();
  // Stays none when the state gives no device for the exit; shownExitLabel() then falls back to
  // the id.
  if (const auto exit = s.vpnExitDevice()) in.exitLabel = tray::deviceLabel(exit->deviceName, exit->virtualId);
  int jobs = 0, pending = 0;
  if (s.talkProject()) {
    jobs = static_cast<int>(s.talkProject()->jobs.size());
    // Counts waiting entries, not jobs: two jobs with 3 and 1 pending give jobs 2 and pending 4.
    // Without a project both stay 0.
    for (const TalkJob& j : s.talkProject()->jobs) pending += static_cast<int>(j.pending.size());
  }
  in.pelsuneLabel = tray::pelsuneLabel(s.talkRoot().has_value(), s.talkProject().has_value(), jobs, pending);
  for (const RemoteDevice& d : s.exitCandidates())
    in.exitCandidates.push_back({d.virtualId, tray::deviceLabel(d.deviceName, d.virtualId)});
  for (const AppLocale& l : LocaleController::available()) in.offeredLocales.push_back(LocaleController::encode(l));
  return in;
}

// A chosen gate with id 255 and no label gives the decimal "255"; with neither label nor gate the
// text is empty.
QString TrayInputs::shownExitLabel() const {
  if (exitLabel) return *exitLabel;
  return vpnConsumeVid ? QString::number(*vpnConsumeVid) : QString();
}

namespace tray {

// An unnamed device gets its id in hexadecimal: 255 becomes "device ff" in English.
QString deviceLabel(const QString& deviceName, uint64_t virtualId) {
  if (!deviceName.isEmpty()) return deviceName;
  return tr(QStringLiteral("기기 "), QStringLiteral("device "),
            {QStringLiteral("设备 "), QStringLiteral("裝置 "), QStringLiteral("機器 ")}) +
         QString::number(virtualId, 16);
}

// In English, 3 jobs with 2 pending put "(3 active · 2 pending)" after the heading, 3 with none
// "(3 active)", and 0 jobs "(no active jobs)". A missing root or project replaces the counts with
// the request to register a folder.
QString pelsuneLabel(bool hasRoot, bool hasProject, int jobs, int pending) {
  const QString head = QStringLiteral("🧩 ") +
                       tr(QStringLiteral("나의 프로젝트"), QStringLiteral("My Projects"),
                          {QStringLiteral("我的项目"), QStringLiteral("我的專案"), QStringLiteral("マイプロジェクト")});
  if (!hasRoot || !hasProject)
    return head + tr(QStringLiteral(" — 폴더 등록…"), QStringLiteral(" — register a folder…"),
                     {QStringLiteral(" — 注册文件夹…"), QStringLiteral(" — 註冊資料夾…"),
                      QStringLiteral(" — フォルダを登録…")});
  QString summary;
  if (jobs == 0) {
    summary = tr(QStringLiteral("활성 job 없음"), QStringLiteral("no active jobs"),
                 {QStringLiteral("无进行中的作业"), QStringLiteral("無進行中的工作"),
                  QStringLiteral("実行中のジョブなし")});
  } else {
    const QString n = QString::number(jobs), m = QString::number(pending);
    // The number is joined inside each alternative because its place differs between languages.
    summary = tr(QStringLiteral("활성 ") + n, n + QStringLiteral(" active"),
                 {QStringLiteral("进行中 ") + n, QStringLiteral("進行中 ") + n, QStringLiteral("実行中 ") + n});
    if (pending >= 1)
      summary += tr(QStringLiteral(" · 대기 ") + m, QStringLiteral(" · ") + m + QStringLiteral(" pending"),
                    {QStringLiteral(" · 等待 ") + m, QStringLiteral(" · 等待 ") + m, QStringLiteral(" · 待機 ") + m});
  }
  return head + QStringLiteral("  (") + summary + QLatin1Char(')');
}

// Names each language in its own script, whatever the current language, so users can find theirs
// in a menu they cannot read. An encoding without a name here is shown as it is.
QString localeLabel(const QString& encoded) {
  if (encoded == QLatin1String("ko")) return QStringLiteral("한국어");
  if (encoded == QLatin1String("en")) return QStringLiteral("English");
  if (encoded == QLatin1String("zh")) return QStringLiteral("中文(简体)");
  if (encoded == QLatin1String("zh_Hant")) return QStringLiteral("中文(繁體)");
  if (encoded == QLatin1String("ja")) return QStringLiteral("日本語");
  return encoded;
}

// Serving as a gate outranks using one, the reverse of toolTip(); both outrank the plain connected
// icon and hold without an active tunnel.
QString iconFile(const TrayInputs& in) {
  if (in.shareAsExitNode) return QStringLiteral(":/torvane/tray/tray-icon-server.svg");
  if (in.vpnConsumeVid) return QStringLiteral(":/torvane/tray/tray-icon-active-v.svg");
  if (in.tunnelActive) return QStringLiteral(":/torvane/tray/tray-icon-active.svg");
  return QStringLiteral(":/torvane/tray/tray-icon-dark.svg");
}

// Uses the same order as vpnModeLabel() and has no busy text: while connecting with no gate chosen
// or served, it still says Disconnected.
QString toolTip(const TrayInputs& in) {
  const QString l = in.shownExitLabel();
  if (in.vpnConsumeVid)
    return tr(QStringLiteral("torvane — VPN 모드 (경유: ") + l + QLatin1Char(')'),
              QStringLiteral("torvane — VPN mode (via ") + l + QLatin1Char(')'),
              {QStringLiteral("torvane — VPN 模式（经由: ") + l + QStringLiteral("）"),
               QStringLiteral("torvane — VPN 模式（經由: ") + l + QStringLiteral("）"),
               QStringLiteral("torvane — VPN モード（経由: ") + l + QStringLiteral("）")});
  if (in.shareAsExitNode)
    return tr(QStringLiteral("torvane — VPN 게이트 (이 기기)"), QStringLiteral("torvane — VPN gate (this device)"),
              {QStringLiteral("torvane — VPN 网关（此设备）"), QStringLiteral("torvane — VPN 閘道（此裝置）"),
               QStringLiteral("torvane — VPN ゲート（この機器）")});
  if (in.tunnelActive)
    return tr(QStringLiteral("torvane — 연결됨"), QStringLiteral("torvane — Connected"),
              {QStringLiteral("torvane — 已连接"), QStringLiteral("torvane — 已連線"),
               QStringLiteral("torvane — 接続済み")});
  return tr(QStringLiteral("torvane — 연결 끊김"), QStringLiteral("torvane — Disconnected"),
            {QStringLiteral("torvane — 已断开"), QStringLiteral("torvane — 已中斷"), QStringLiteral("torvane — 切断")});
}

// Joins the inputs into one text that the controller compares with the last one. An input shown in
// the tray has to be part of it, or a change of that input alone leaves the old menu in place.
QString signature(const TrayInputs& in) {
  QStringList candidates;
  // Id, label and order all count: renaming gate 255 from a to b turns 255:a into 255:b and so
  // causes a rebuild.
  for (const TrayExitCandidate& e : in.exitCandidates)
    candidates << QString::number(e.virtualId) + QLatin1Char(':') + e.label;
  const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
  return QStringList{in.langName,
                     orNull(in.locale),
                     flag(in.loggedIn),
                     in.email,
                     flag(in.tunnelActive),
                     flag(in.busy),
                     orNull(in.overlayAddress),
                     in.hostName,
                     in.vpnConsumeVid ? QString::number(*in.vpnConsumeVid) : QStringLiteral("null"),
                     flag(in.shareAsExitNode),
                     orNull(in.exitLabel),
                     in.pelsuneLabel,
                     candidates.join(QLatin1Char(','))}
      .join(QLatin1Char('|'));
}

TrayMenu buildMenu(const TrayInputs& in) {
  TrayMenu m;
  // Signed out, the menu offers just the sign-in, the languages and quit; the entries that act on
  // the account or the tunnel are left out.
  if (!in.loggedIn) {
    m.push_back(item(QStringLiteral("login"),
                     tr(QStringLiteral("로그인"), QStringLiteral("Log in"),
                        {QStringLiteral("登录"), QStringLiteral("登入"), QStringLiteral("ログイン")})));
    m.push_back(TrayItem::separator());
    m.push_back(languagesSubmenu(in));
    m.push_back(item(QStringLiteral("quit"), quitText()));
    return m;
  }
  QString device = in.hostName;
  // The address can be known while the tunnel is down, as it may be computed from the virtual id,
  // so it is shown only when active.
  if (in.tunnelActive && in.overlayAddress) device += QStringLiteral("  |  ") + *in.overlayAddress;
  // Both connection entries toggle the tunnel, so both are disabled while busy to keep a second
  // click from starting another attempt.
  m.push_back(check(QStringLiteral("conn_status"), statusText(in), in.tunnelActive, !in.busy));
  m.push_back(item(QStringLiteral("conn_device"), device, !in.busy));
  m.push_back(TrayItem::separator());
  m.push_back(item(QStringLiteral("account_email"),
                   !in.email.isEmpty()
                       ? in.email
                       : tr(QStringLiteral("로그인됨"), QStringLiteral("Signed in"),
                            {QStringLiteral("已登录"), QStringLiteral("已登入"), QStringLiteral("ログイン済み")})));
  m.push_back(item(QStringLiteral("admin_console"),
                   tr(QStringLiteral("웹 관리자..."), QStringLiteral("Web Console..."),
                      {QStringLiteral("网页控制台..."), QStringLiteral("網頁主控台..."),
                       QStringLiteral("ウェブコンソール...")})));
  m.push_back(item(QStringLiteral("log_out"),
                   tr(QStringLiteral("로그아웃"), QStringLiteral("Log out"),
                      {QStringLiteral("退出登录"), QStringLiteral("登出"), QStringLiteral("ログアウト")})));
  m.push_back(TrayItem::separator());
  m.push_back(item(QStringLiteral("sec_devices"),
                   tr(QStringLiteral("🖥 기기 · 네트워크"), QStringLiteral("🖥 Devices · network"),
                      {QStringLiteral("🖥 设备 · 网络"), QStringLiteral("🖥 裝置 · 網路"),
                       QStringLiteral("🖥 機器 · ネットワーク")})));
  m.push_back(item(QStringLiteral("sec_pelsune"), in.pelsuneLabel));
  m.push_back(item(QStringLiteral("sec_share"),
                   QStringLiteral("☁ ") +
                       tr(QStringLiteral("나의 클라우드"), QStringLiteral("My Cloud"),
                          {QStringLiteral("我的云"), QStringLiteral("我的雲端"), QStringLiteral("マイクラウド")})));
  m.push_back(TrayItem::separator());
  m.push_back(vpnSubmenu(in));
  m.push_back(TrayItem::separator());
  m.push_back(languagesSubmenu(in));
  m.push_back(item(QStringLiteral("quit"), quitText()));
  return m;
}

}  // namespace tray
}  // namespace torvane::app
