/*
 * Holds the wording of the devices section and the connection controls in one compile-time table
 * and hands out one text per key. A row is a key followed by its Korean, English, simplified
 * Chinese, traditional Chinese and Japanese text, so a new row must keep that order. QML calls
 * DevicesTexts::t, which goes straight to devicesText, and that looks the key up in a table object
 * built from the rows. Some rows are whole sentences, others are pieces to be joined around a
 * name, a count or an address.
 */
#include "app/ui/devices/devices_texts.h"

#include "app/core/keyed_texts.h"

namespace torvane::app::ui {
namespace {

// clang-format off
constexpr KeyedText kRows[] = {
  {"vpnGate", "VPN 게이트", "VPN Gate", "VPN 网关", "VPN 閘道", "VPN ゲート"},
  {"connected", "연결됨", "Connected", "已连接", "已連線", "接続済み"},
  {"disconnected", "연결 끊김", "Disconnected", "已断开", "已中斷", "切断"},
  {"connecting", "연결 중…", "Connecting…", "连接中…", "連線中…", "接続中…"},
  {"disconnecting", "해제 중…", "Disconnecting…", "断开中…", "中斷中…", "切断中…"},
  {"tapToConnect", "로고를 탭하여 연결하세요", "Tap the logo to connect", "点击标志进行连接", "點擊標誌進行連線", "ロゴをタップして接続してください"},
  {"tapToDisconnect", "로고를 탭하면 연결이 끊깁니다", "Tap the logo to disconnect", "点击标志即可断开连接", "點擊標誌即可中斷連線", "ロゴをタップすると切断します"},
  {"connect", "연결", "Connect", "连接", "連線", "接続"},
  {"disconnect", "연결 해제", "Disconnect", "断开连接", "中斷連線", "切断"},
  {"register", "이 기기 등록", "Register", "注册此设备", "註冊此裝置", "このデバイスを登録"},
  {"connection", "연결 상태", "Connection", "连接状态", "連線狀態", "接続状態"},
  {"notConnected", "연결 안 됨", "Not connected", "未连接", "未連線", "未接続"},
  {"notRegistered", "등록 전", "Not registered", "未注册", "未註冊", "未登録"},
  {"thisDevice", "이 기기 주소", "This device", "本设备地址", "本裝置位址", "この機器のアドレス"},
  {"accountDevices", "계정 기기", "Account devices", "账户设备", "帳戶裝置", "アカウント機器"},
  {"vpnMode", "VPN 모드", "VPN mode", "VPN 模式", "VPN 模式", "VPN モード"},
  {"on", "켜짐", "On", "开启", "開啟", "オン"},
  {"off", "꺼짐", "Off", "关闭", "關閉", "オフ"},
  {"offDirect", "끄기 (직접 연결)", "Off (direct)", "关闭（直接连接）", "關閉（直接連線）", "オフ（直接接続）"},
  {"addressForOthers", "다른 사람에게 알려줄 주소", "Address to give to others", "告知他人的地址", "告知他人的位址", "他の人に伝えるアドレス"},
  {"networkAdapter", "네트워크 어댑터", "Network adapter", "网络适配器", "網路介面卡", "ネットワークアダプター"},
  {"sharedWithMe", "공유받은 기기", "Shared with me", "共享给我的设备", "共享給我的裝置", "共有された機器"},
  {"projectAi", "프로젝트·AI", "Project/AI", "项目·AI", "專案·AI", "プロジェクト·AI"},
  {"remoteAccess", "원격 접속", "Remote access", "远程访问", "遠端存取", "リモートアクセス"},
  {"shared", "공유받음", "Shared", "已共享", "已共享", "共有"},
  {"remoteDesktop", "원격 데스크톱", "Remote desktop", "远程桌面", "遠端桌面", "リモートデスクトップ"},
  {"copyAddress", "주소 복사", "Copy address", "复制地址", "複製位址", "アドレスをコピー"},
  {"copy", "복사", "Copy", "复制", "複製", "コピー"},
  {"dismiss", "확인", "Dismiss", "知道了", "知道了", "確認"},
  {"retry", "다시 시도", "Retry", "重试", "重試", "再試行"},
  {"viaVpn", "· VPN 경유", "· via VPN", "· 经由 VPN", "· 經由 VPN", "· VPN 経由"},
  {"direct", "· 직접", "· direct", "· 直连", "· 直連", "· 直接"},
  {"connectedCount", " 연결됨", " connected", " 已连接", " 已連線", " 接続済み"},
  {"noOtherDevices", "아직 다른 기기가 없습니다.", "No other devices yet.", "还没有其他设备。", "還沒有其他裝置。", "まだ他の機器がありません。"},
  {"exitingVia", "이 기기로 나가는 중", "Exiting via this device", "正在经由此设备出口", "正在經由此裝置出口", "この機器経由で接続中"},
  {"exitViaThis", "이 기기로 나가기", "Exit via this device", "经由此设备出口", "經由此裝置出口", "この機器経由で接続"},
  {"sharedBy", "공유한 사람 ", "shared by ", "共享者 ", "共享者 ", "共有元 "},
  {"someone", "누군가", "Someone", "有人", "有人", "誰か"},
  {"sharedRemoteTo", "님이 원격 접속을 공유했습니다: ", " shared remote access to ", " 共享了远程访问：", " 共享了遠端存取：", " さんがリモートアクセスを共有しました: "},
  {"sharedA", "님이 ", " shared ", " 共享了 ", " 共享了 ", " さんが "},
  {"sharedB", "을(를) 공유했습니다", " with you", "", "", " を共有しました"},
  {"addressSame", "주소 (어디서나 같음)", "Address (same everywhere)", "地址（各处相同）", "位址（各處相同）", "アドレス（どこでも同じ）"},
  {"openRemoteDesktop", "원격 데스크톱 열기", "Open remote desktop", "打开远程桌面", "開啟遠端桌面", "リモートデスクトップを開く"},
  {"connectingVia", "연결 중: ", "Connecting via ", "正在连接：", "正在連線：", "接続中: "},
  {"exitVia", "나가기: ", "Exit via ", "出口：", "出口：", "経由: "},
  {"noVpnGate", "사용할 수 있는 VPN 게이트가 없습니다", "No VPN gate available", "没有可用的 VPN 网关", "沒有可用的 VPN 閘道", "使える VPN ゲートがありません"},
  {"useAsGate", "이 기기를 VPN 게이트로 사용", "Use this device as a VPN gate", "将此设备用作 VPN 网关", "將此裝置用作 VPN 閘道", "この機器を VPN ゲートにする"},
  {"isGateNote", "이 기기는 VPN 게이트입니다 — 다른 기기가 이 기기를 통해 나갑니다.", "This device is a VPN gate — other devices exit through it.",
   "此设备是 VPN 网关 — 其他设备经由它出口。", "此裝置是 VPN 閘道 — 其他裝置經由它出口。", "この機器は VPN ゲートです — 他の機器はここを通って接続します。"},
  {"addressNote", "원격 접속을 공유한 사람은 이 주소로 접속합니다(원격 데스크톱 클라이언트에 [대괄호]로 입력). 아래 IPv4는 내 계정 안에서만 유효합니다.",
   "People you shared remote access with connect to this address (enter it in [brackets] in a remote desktop client). The IPv4 below is only valid inside your own account.",
   "与您共享远程访问的人通过此地址连接（在远程桌面客户端中用 [方括号] 输入）。下面的 IPv4 仅在您自己的账户内有效。",
   "與您共享遠端存取的人透過此位址連線（在遠端桌面用戶端中以 [方括號] 輸入）。下面的 IPv4 僅在您自己的帳戶內有效。",
   "リモートアクセスを共有した相手はこのアドレスに接続します（リモートデスクトップクライアントに [角括弧] 付きで入力）。下の IPv4 は自分のアカウント内でのみ有効です。"},
  {"addressCopied", "주소를 복사했습니다", "Address copied", "地址已复制", "位址已複製", "アドレスをコピーしました"},
  {"rdpFailed", "원격 데스크톱 클라이언트를 열 수 없습니다. 주소를 복사했으니 직접 입력하세요: [", "Could not open the remote desktop client. The address was copied — enter it manually: [",
   "无法打开远程桌面客户端。地址已复制 — 请手动输入：[", "無法開啟遠端桌面用戶端。位址已複製 — 請手動輸入：[", "リモートデスクトップクライアントを開けませんでした。アドレスをコピーしました — 手動で入力してください: ["},
  {"conflictTitle", "주소 충돌 — 이 기기를 공유한 사람들이 접속할 수 없습니다", "Address conflict — people you shared this device with cannot reach it",
   "地址冲突 — 与您共享此设备的人无法访问它", "位址衝突 — 與您共享此裝置的人無法存取它", "アドレスの衝突 — この機器を共有した相手が接続できません"},
  {"conflictA", "공유 메시에서 이 기기에 배정된 주소 ", "The address ", "在共享网格中分配给此设备的地址 ", "在共享網格中分配給此裝置的位址 ", "共有メッシュでこの機器に割り当てられたアドレス "},
  {"conflictB", "이(가) 내 목록의 다른 기기에서 이미 쓰이고 있습니다. 그 주소로 가는 트래픽이 여기로 오지 않고 터널로 나가므로 상대방에게는 시간 초과로만 보입니다. 서버가 주소를 다시 배정하면 저절로 해결됩니다. 계속되면 알려 주세요.",
   " assigned to this device in a shared mesh is already used by another device in your own list. Traffic to it leaves through the tunnel instead of arriving here, so the other side only sees a timeout. It clears itself once the server re-assigns the address.",
   " 已被您自己列表中的另一台设备使用。发往它的流量会经隧道离开而不是到达这里，因此对方只会看到超时。服务器重新分配地址后会自行解决。如果持续出现，请告诉我们。",
   " 已被您自己清單中的另一台裝置使用。傳往它的流量會經通道離開而不是到達這裡，因此對方只會看到逾時。伺服器重新分配位址後會自行解決。如果持續出現，請告訴我們。",
   " は自分のリストの別の機器ですでに使われています。そのアドレスへの通信はここに届かずトンネルから出ていくため、相手にはタイムアウトとしか見えません。サーバーがアドレスを再割り当てすると自然に解消します。続く場合はお知らせください。"},
  {"installTitle", "VPN 게이트 기능을 켤까요?", "Enable VPN gate capability?", "启用 VPN 网关功能？", "啟用 VPN 閘道功能？", "VPN ゲート機能を有効にしますか?"},
  {"installBody", "이 기기를 VPN 게이트로 쓰려면 시스템의 NAT 기능이 필요합니다. 지금 설치할까요? 1분쯤 걸릴 수 있고 재시작이 필요할 수 있습니다.",
   "To use this device as a VPN gate, the system needs its NAT feature enabled. Install it now? This may take a minute and could require a restart.",
   "要将此设备用作 VPN 网关，系统需要启用 NAT 功能。现在安装吗？这可能需要一分钟，并可能需要重启。",
   "要將此裝置用作 VPN 閘道，系統需要啟用 NAT 功能。現在安裝嗎？這可能需要一分鐘，並可能需要重新啟動。",
   "この機器を VPN ゲートとして使うには、システムの NAT 機能が必要です。今すぐインストールしますか? 1 分ほどかかり、再起動が必要な場合があります。"},
  {"notNow", "나중에", "Not now", "以后再说", "以後再說", "後で"},
  {"install", "설치", "Install", "安装", "安裝", "インストール"},
  {"ok", "확인", "OK", "确定", "確定", "OK"},
};
// clang-format on

}  // namespace

// The spaces at the ends of the pieces belong to the text, since joining adds none: "Someone" + "
// shared " + "NAS" + " with you" reads "Someone shared NAS with you", and 3 + " connected" reads
// "3 connected". The conflictA and conflictB rows enclose an address in the same way, and
// rdpFailed ends in an open bracket that has to be closed after the address. Trimming a row, or
// changing the order in which its pieces are joined, breaks the sentence in several languages at
// once.
QString devicesText(const QString& key) {
  // Built on the first call and kept until the program ends, so later lookups reuse it; C++ makes
  // this first construction happen once even if two threads arrive together. The rows it is built
  // from are constexpr data at namespace scope and outlive every call. Rows that look alike in one
  // language are still separate entries: dismiss and ok share one Korean word but differ in
  // English, and disconnect and disconnected share one Japanese word, so merging them would lose a
  // distinction elsewhere.
  static const KeyedTexts table(kRows);
  // Only the key is passed on; the caller has no say in the language. The result is a plain string
  // and not a live binding, so a text already on screen keeps its old language until it is asked
  // for again, which is why the pages have to be rebuilt after a change. A misspelt key raises no
  // error here: it comes back as it is and shows up in the interface, so renaming a key means
  // changing its row and its QML uses together.
  return table.text(key);
}

}  // namespace torvane::app::ui
