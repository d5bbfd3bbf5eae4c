/*
 * Turns what this device knows about another device and about its own tunnel into state, text and
 * colour for the screen. connState sorts a device by presence, own tunnel and peer liveness, and
 * its result feeds connLabel and connColor. The tunnel error functions work on plain error text:
 * one looks for an OS error number, one for adapter wording, and title and hint are built from
 * both. No state is kept between calls apart from a compiled pattern, and texts are looked up in
 * the current language on every call.
 */
#include "app/ui/devices/conn_states.h"

#include <QRegularExpression>

#include "app/ui/kit/qo_theme.h"
#include "app/core/i18n.h"

namespace torvane::app::ui {

using i18n::t5;

// The order of the checks decides the answer: presence first, then this device's own tunnel, then
// peer liveness. A device last seen 50 seconds ago is offline even if its liveness entry says
// otherwise.
ConnState connState(const AppState& st, const RemoteDevice& d) {
  // A device with no last-seen value counts as offline. The limit itself still passes: 45 seconds
  // goes on to the next checks, 46 is offline.
  if (!d.lastSeenAgoSecs || *d.lastSeenAgoSecs > kOnlineWithinSecs) return ConnState::offline;
  // Without this device's own tunnel no path to the device is up, however fresh its presence.
  if (st.tunnelState() != TunnelState::active) return ConnState::notConnected;
  const auto it = st.peerLiveness().find(d.virtualId);
  // A peer without a liveness entry counts as connected, as does one whose state is neither
  // "dropped" nor "stale".
  if (it == st.peerLiveness().end()) return ConnState::connected;
  if (it->second.state == QLatin1String("dropped")) return ConnState::dropped;
  if (it->second.state == QLatin1String("stale")) return ConnState::checking;
  return ConnState::connected;
}

QString connLabel(ConnState s) {
  switch (s) {
    case ConnState::connected: return t5("연결됨", "Connected", "已连接", "已連線", "接続済み");
    case ConnState::checking: return t5("확인 중", "Checking", "检查中", "檢查中", "確認中");
    case ConnState::dropped: return t5("연결 끊김", "Disconnected", "已断开", "已中斷", "切断");
    case ConnState::offline: return t5("오프라인", "Offline", "离线", "離線", "オフライン");
    case ConnState::notConnected: return t5("연결 안 됨", "Not connected", "未连接", "未連線", "未接続");
  }
  return {};
}

QColor connColor(ConnState s) {
  switch (s) {
    case ConnState::connected: return QColor::fromRgba(kBrandOrange);
    case ConnState::checking: return QoColors::warning();
    case ConnState::dropped: return QoColors::danger();
    case ConnState::offline:
    case ConnState::notConnected: return QoColors::textMuted();
  }
  return QoColors::textMuted();
}

QString deviceLabel(const RemoteDevice& d) {
  if (!d.deviceName.isEmpty()) return d.deviceName;
  return t5("기기 ", "Device ", "设备 ", "裝置 ", "機器 ") + QString::number(d.virtualId, 16);
}

// Empty when there is no error, when the pattern is not found, or when the digits do not fit an
// int. "os error 13" gives 13.
std::optional<int> tunnelOsErrorCode(const std::optional<QString>& error) {
  if (!error) return std::nullopt;
  static const QRegularExpression re(QStringLiteral("os error (\\d+)"));
  const auto m = re.match(*error);
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  const int code = m.captured(1).toInt(&ok);
  if (!ok) return std::nullopt;
  return code;
}

// The match is case-sensitive on two fixed phrases, so a change in the wording of the tunnel's
// errors must be followed here, or title and hint fall back to the general ones.
bool isAdapterCreateFailure(const std::optional<QString>& error) {
  return error && (error->contains(QLatin1String("Failed to create adapter")) ||
                   error->contains(QLatin1String("adapter error")));
}

// An adapter failure whose text holds "os error 16" gives "Network adapter creation failed (16)"
// in English; without a number the brackets are left out.
QString tunnelErrorTitle(const std::optional<QString>& error) {
  QString title = isAdapterCreateFailure(error)
                      ? t5("네트워크 어댑터 생성 실패", "Network adapter creation failed", "网络适配器创建失败",
                           "網路介面卡建立失敗", "ネットワークアダプターの作成に失敗")
                      : t5("연결 실패", "Connection failed", "连接失败", "連線失敗", "接続に失敗");
  if (const auto code = tunnelOsErrorCode(error)) title += QStringLiteral(" (%1)").arg(*code);
  return title;
}

QString tunnelErrorHint(const std::optional<QString>& error) {
  // Advice is written for adapter failures alone; other errors are shown as their own text,
  // untranslated.
  if (!isAdapterCreateFailure(error)) {
    if (error) return *error;
    return t5("원인을 알 수 없습니다", "The cause is unknown", "原因不明", "原因不明", "原因は不明です");
  }
  // With no number in the text, -1 matches no case and leads to the general advice under default.
  switch (tunnelOsErrorCode(error).value_or(-1)) {
    case 1260:
      return t5(
          "보안 프로그램 또는 정책이 드라이버 설치를 막았습니다. 보안 프로그램에서 torvane를 허용한 뒤 다시 시도하세요.",
          "A security program or policy blocked the driver installation. Allow torvane in your security "
          "software, then try again.",
          "安全软件或策略阻止了驱动安装。请在安全软件中允许 torvane 后重试。",
          "安全軟體或原則阻擋了驅動程式安裝。請在安全軟體中允許 torvane 後重試。",
          "セキュリティソフトまたはポリシーがドライバーのインストールを妨げました。torvane "
          "を許可してから再試行してください。");
    case 1:   // EPERM
    case 13:  // EACCES
      return t5("관리자 권한이 필요합니다. torvane 서비스가 설치되어 있는지 확인하세요.",
                "Administrator rights are required. Check that the torvane service is installed.",
                "需要管理员权限。请确认 torvane 服务已安装。", "需要系統管理員權限。請確認 torvane 服務已安裝。",
                "管理者権限が必要です。torvane サービスがインストールされているか確認してください。");
    case 16:  // EBUSY
    case 17:  // EEXIST
      return t5("이전 네트워크 어댑터가 남아 있습니다. ip link 로 torvane 어댑터를 제거한 뒤 다시 시도하세요.",
                "A previous network adapter is still present. Remove the torvane adapter with ip link, then try "
                "again.",
                "存在残留的网络适配器。请用 ip link 删除 torvane 适配器后重试。",
                "存在殘留的網路介面卡。請用 ip link 移除 torvane 介面卡後重試。",
                "以前のネットワークアダプターが残っています。ip link で torvane "
                "アダプターを削除してから再試行してください。");
    default:
      return t5("가상 네트워크 어댑터를 만들지 못했습니다. 보안 프로그램에서 torvane를 허용한 뒤 다시 시도하세요.",
                "Could not create the virtual network adapter. Allow torvane in your security software, then try "
                "again.",
                "无法创建虚拟网卡。请在安全软件中允许 torvane 后重试。",
                "無法建立虛擬網路介面卡。請在安全軟體中允許 torvane 後重試。",
                "仮想ネットワークアダプターを作成できませんでした。セキュリティソフトで torvane "
                "を許可してから再試行してください。");
  }
}

QString waitLabel(qint64 ms) {
  // A start time later than the current clock gives a negative wait, which is shown as zero.
  if (ms < 0) ms = 0;
  const QString unit = t5("초", "s", "秒", "秒", "秒");
  // Integer division drops the rest: 12700 ms reads 12s, while 3400 ms takes the line below and
  // reads 3.4s.
  if (ms > 9999) return QString::number(ms / 1000) + unit;
  return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1) + unit;
}

}  // namespace torvane::app::ui
