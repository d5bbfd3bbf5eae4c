#include "app/ui/shell/shell_texts.h"

#include <QHash>

#include "app/core/app_state.h"
#include "app/core/keyed_texts.h"
#include "app/ui/shell/shell_text.h"

namespace torvane::app::ui {
namespace {

using Row = KeyedText;

// clang-format off
constexpr Row kRows[] = {
  // Shared labels.
  {"talkMenu", "마이 프로젝트", "My Projects", "我的项目", "我的專案", "マイプロジェクト"},
  {"chatMenu", "마이 AI", "My AI", "我的 AI", "我的 AI", "マイ AI"},
  {"cloud", "마이 클라우드", "My Cloud", "我的云", "我的雲端", "マイクラウド"},
  {"peopleTalk", "톡", "Talk", "聊天", "聊天", "トーク"},
  {"member", "멤버", "Member", "成员", "成員", "メンバー"},
  {"webConsole", "웹 관리자", "Web Console", "网页控制台", "網頁主控台", "ウェブコンソール"},
  {"soon", "예정", "Soon", "即将", "即將", "近日"},
  {"vpnGate", "VPN 게이트", "VPN Gate", "VPN 网关", "VPN 閘道", "VPN ゲート"},
  // Rail and drawer.
  {"connectItem", "연결", "Connect", "连接", "連線", "接続"},
  {"devicesItem", "기기 · 네트워크", "Devices · Network", "设备 · 网络", "裝置 · 網路", "機器・ネットワーク"},
  {"settingsItem", "설정", "Settings", "设置", "設定", "設定"},
  {"backupItem", "백업", "Backup", "备份", "備份", "バックアップ"},
  {"openWebConsole", "웹 관리자 열기", "Open web console", "打开网页控制台", "開啟網頁主控台", "ウェブコンソールを開く"},
  {"collapse", "접기", "Collapse", "收起", "收合", "折りたたむ"},
  {"connected", "연결됨", "Connected", "已连接", "已連線", "接続済み"},
  {"disconnected", "연결 끊김", "Disconnected", "已断开", "已中斷", "切断"},
  {"signedIn", "로그인됨", "Signed in", "已登录", "已登入", "ログイン済み"},
  {"menu", "메뉴", "Menu", "菜单", "選單", "メニュー"},
  {"copyright", "© Torvane. All rights reserved.\n모든 기기를 하나의 네트워크로.", "© Torvane. All rights reserved.\nAll your devices, one network.",
   "© Torvane. 保留所有权利。\n所有设备，一个网络。", "© Torvane. 保留所有權利。\n所有裝置，一個網路。", "© Torvane. All rights reserved.\nすべての機器をひとつのネットワークに。"},
  // Blank pane.
  {"pickChat", "대화를 고르세요", "Pick a chat", "选择一个对话", "選擇一個對話", "チャットを選んでください"},
  {"pickProject", "프로젝트를 고르세요", "Pick a project", "选择一个项目", "選擇一個專案", "プロジェクトを選んでください"},
  {"pickChatBody", "왼쪽 목록에서 대화를 탭하면 여기에서 열립니다.", "Tap a chat in the list on the left to open it here.",
   "点按左侧列表中的对话即可在此打开。", "點按左側清單中的對話即可在此開啟。", "左のリストのチャットをタップするとここに開きます。"},
  {"pickChatNew", "새 대화는 목록 위의 ＋로 시작하세요.", "Use ＋ above the list to start a new one.",
   "使用列表上方的 ＋ 开始新对话。", "使用清單上方的 ＋ 開始新對話。", "新しいチャットはリスト上の ＋ で始めます。"},
  {"pickProjectBody", "왼쪽 목록에서 프로젝트를 탭하면 여기에서 열립니다.", "Tap a project in the list on the left to open it here.",
   "点按左侧列表中的项目即可在此打开。", "點按左側清單中的專案即可在此開啟。", "左のリストのプロジェクトをタップするとここに開きます。"},
  {"pickProjectNew", "새 프로젝트는 목록 위의 ＋로 만드세요.", "Use ＋ above the list to create one.",
   "使用列表上方的 ＋ 创建项目。", "使用清單上方的 ＋ 建立專案。", "新しいプロジェクトはリスト上の ＋ で作ります。"},
  {"chooseFromList", "왼쪽 목록에서 고르세요", "Choose from the list on the left", "从左侧列表中选择", "從左側清單中選擇", "左のリストから選んでください"},
  {"newChat", "새 대화", "New chat", "新对话", "新對話", "新しいチャット"},
  {"newProject", "새 프로젝트", "New project", "新建项目", "新增專案", "新しいプロジェクト"},
  {"chatsCount", "개 대화", " chats", " 个对话", " 個對話", " 件のチャット"},
  {"projectsCount", "개 프로젝트", " projects", " 个项目", " 個專案", " 件のプロジェクト"},
  {"lastChat", "마지막 대화", "Last chat", "上次对话", "上次對話", "前回のチャット"},
  {"lastProject", "마지막 프로젝트", "Last project", "上次项目", "上次專案", "前回のプロジェクト"},
  {"tapProject", "프로젝트를 탭하여 들어가세요 · ", "Tap a project to enter · ", "点按项目进入 · ", "點按專案進入 · ", "プロジェクトをタップして入る · "},
  // Sidebar.
  {"talkWithAi", "AI와 나누는 대화", "Talk with AI", "与 AI 的对话", "與 AI 的對話", "AI との対話"},
  {"coworkByHistory", "기록을 통한 프로젝트 협업", "Cowork by history", "以记录进行的项目协作", "以記錄進行的專案協作", "記録で進めるプロジェクト協働"},
  {"joinByCode", "코드로 참여", "Join by code", "用代码加入", "用代碼加入", "コードで参加"},
  {"noFolderSnack", "작업 폴더 없이 방을 만들었습니다. 호스트 PC의 마이 프로젝트에서 이 방을 열고 \"작업 폴더 지정\"을 사용하세요 — 그러면 파일과 결과물이 그곳에 쌓이고 기존 내용도 옮겨집니다.",
   "Created the room without a working folder. On the host PC, open this room in My Projects and use \"Set a working folder\" — files and outputs then accumulate there, and existing content is moved over.",
   "已创建没有工作文件夹的房间。请在主机电脑的我的项目中打开此房间并使用“设置工作文件夹” — 之后文件和成果会保存在那里，现有内容也会移过去。",
   "已建立沒有工作資料夾的房間。請在主機電腦的我的專案中開啟此房間並使用「設定工作資料夾」 — 之後檔案和成果會保存在那裡，現有內容也會移過去。",
   "作業フォルダなしでルームを作成しました。ホスト PC のマイプロジェクトでこのルームを開き「作業フォルダを設定」を使ってください — ファイルと成果物がそこに蓄積され、既存の内容も移されます。"},
  // New-room dialog.
  {"newSubRoom", "새 하위 방", "New sub-room", "新建子房间", "新增子房間", "新しいサブルーム"},
  {"name", "이름", "Name", "名称", "名稱", "名前"},
  {"nameHint", "비워 두면 나중에 AI와 정할 수 있습니다", "Leave blank to settle it with the AI later", "留空以后再与 AI 决定", "留空以後再與 AI 決定", "空欄のままにすると後で AI と決められます"},
  {"duplicate", "같은 이름의 방이 이미 있습니다 — ", "A room with this name already exists — ", "已有同名房间 — ", "已有同名房間 — ", "同じ名前のルームがすでにあります — "},
  {"noRootNote", "프로젝트 폴더가 아직 지정되지 않아 작업 폴더 없이 만들어집니다. 나중에 방에서 연결할 수 있습니다.",
   "The projects folder isn't set yet, so it is created without a working folder. You can attach one later from the room.",
   "尚未设置项目文件夹，因此将在没有工作文件夹的情况下创建。之后可以在房间中连接一个。",
   "尚未設定專案資料夾，因此將在沒有工作資料夾的情況下建立。之後可以在房間中連接一個。",
   "プロジェクトフォルダがまだ設定されていないため、作業フォルダなしで作成されます。後でルームから接続できます。"},
  {"subRoomNote", "하위 방 폴더는 이 이름으로 상위 방 폴더 아래에 만들어집니다.", "The sub-room folder is created under the parent room folder with this name.",
   "子房间文件夹将以此名称创建在父房间文件夹下。", "子房間資料夾將以此名稱建立在父房間資料夾下。", "サブルームのフォルダはこの名前で親ルームのフォルダの下に作られます。"},
  {"roomNote", "방 폴더는 이 이름으로 프로젝트 폴더 아래에 만들어집니다.", "The room folder is created under your projects folder with this name.",
   "房间文件夹将以此名称创建在您的项目文件夹下。", "房間資料夾將以此名稱建立在您的專案資料夾下。", "ルームのフォルダはこの名前でプロジェクトフォルダの下に作られます。"},
  {"noName", "(이름 없이 만들기)", "(create without a name)", "（不命名创建）", "（不命名建立）", "（名前なしで作成）"},
  {"sanitizedA", "폴더 이름에 쓸 수 없는 문자와 공백은 «_»가 됩니다. 방 이름은 «", "Characters and spaces a folder name can't take become «_». The room name stays «",
   "文件夹名称不能使用的字符和空格会变成 «_»。房间名称仍为 «", "資料夾名稱不能使用的字元和空格會變成 «_»。房間名稱仍為 «", "フォルダ名に使えない文字と空白は «_» になります。ルーム名は «"},
  {"sanitizedB", "»로 유지됩니다.", "».", "»。", "»。", "» のままです。"},
  {"chooseFolder", "직접 폴더 고르기", "Choose a folder myself", "自己选择文件夹", "自己選擇資料夾", "フォルダを自分で選ぶ"},
  {"chooseFolderNote", "고른 폴더 아래에 방 이름의 하위 폴더가 만들어지고, 방 문서와 공유 폴더가 그 안에 놓입니다. 이렇게 만든 방은 프로젝트 폴더에 속하지 않습니다 — 나중에 그 폴더를 바꿔도 옮겨지지 않습니다.",
   "A new subfolder named after the room is created under the folder you pick, and the room document and share folder live inside it. A room made this way doesn't belong to the projects folder — changing that folder later won't move it.",
   "将在您选择的文件夹下创建以房间命名的子文件夹，房间文档和共享文件夹位于其中。这样创建的房间不属于项目文件夹 — 以后更改该文件夹不会移动它。",
   "將在您選擇的資料夾下建立以房間命名的子資料夾，房間文件和共享資料夾位於其中。這樣建立的房間不屬於專案資料夾 — 以後變更該資料夾不會移動它。",
   "選んだフォルダの下にルーム名のサブフォルダが作られ、ルームの文書と共有フォルダはその中に置かれます。この方法で作ったルームはプロジェクトフォルダに属しません — 後でそのフォルダを変えても移動しません。"},
  {"pickFolder", "폴더 고르기", "Pick a folder", "选择文件夹", "選擇資料夾", "フォルダを選ぶ"},
  {"pickFolderConfirm", "이 폴더 아래에 프로젝트 만들기", "Create a project under this folder", "在此文件夹下创建项目", "在此資料夾下建立專案", "このフォルダの下にプロジェクトを作る"},
  {"cancel", "취소", "Cancel", "取消", "取消", "キャンセル"},
  {"create", "만들기", "Create", "创建", "建立", "作成"},
  // Landing.
  {"connecting", "연결 중…", "Connecting…", "连接中…", "連線中…", "接続中…"},
  {"disconnecting", "해제 중…", "Disconnecting…", "断开中…", "中斷中…", "切断中…"},
  {"tapToConnect", "로고를 탭하여 연결하세요", "Tap the logo to connect", "点击标志进行连接", "點擊標誌進行連線", "ロゴをタップして接続してください"},
  {"tapToDisconnect", "로고를 탭하면 연결이 끊깁니다", "Tap the logo to disconnect", "点击标志即可断开连接", "點擊標誌即可中斷連線", "ロゴをタップすると切断します"},
  {"connect", "연결", "Connect", "连接", "連線", "接続"},
  {"disconnect", "연결 해제", "Disconnect", "断开连接", "中斷連線", "切断"},
  {"register", "이 기기 등록", "Register", "注册此设备", "註冊此裝置", "このデバイスを登録"},
  // Devices section.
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

constexpr Row kTitles[] = {
  {"0", "기기 · 네트워크", "Devices · Network", "设备 · 网络", "裝置 · 網路", "機器・ネットワーク"},
  {"1", "마이 프로젝트", "My Projects", "我的项目", "我的專案", "マイプロジェクト"},
  {"2", "마이 클라우드", "My Cloud", "我的云", "我的雲端", "マイクラウド"},
  {"3", "설정", "Settings", "设置", "設定", "設定"},
  {"4", "마이 AI", "My AI", "我的 AI", "我的 AI", "マイ AI"},
  {"5", "백업", "Backup", "备份", "備份", "バックアップ"},
};

constexpr Row kSubtitles[] = {
  {"0", "이 기기의 연결 상태와 VPN 모드", "This device's connection status and VPN mode", "此设备的连接状态和 VPN 模式", "此裝置的連線狀態和 VPN 模式", "この機器の接続状態と VPN モード"},
  {"1", "", "", "", "", ""},
  {"2", "개인 클라우드 — 공유 폴더를 네트워크 드라이브로, 복사 없이", "Personal cloud — shared folders as network drives, no copying",
   "个人云 — 共享文件夹即网络驱动器，无需复制", "個人雲 — 共享資料夾即網路磁碟機，無需複製", "パーソナルクラウド — 共有フォルダをネットワークドライブに、コピーなしで"},
  {"3", "계정과 앱 설정", "Account and app settings", "账户和应用设置", "帳戶和應用程式設定", "アカウントとアプリ設定"},
  {"4", "이 컴퓨터의 AI와 대화합니다 — 내 정액제 구독 그대로", "Chat with this computer's AI — on your existing subscription",
   "与这台电脑的 AI 对话 — 使用您现有的订阅", "與這台電腦的 AI 對話 — 使用您現有的訂閱", "このコンピュータの AI と対話 — 今の定額プランのままで"},
  {"5", "내 파일을 다른 기기로 자동 보관합니다", "Automatically keeps your files on another device", "将您的文件自动保存到其他设备",
   "將您的檔案自動保存到其他裝置", "ファイルを他の機器へ自動保管します"},
};
// clang-format on

QString pick(const Row& r) { return r.text(); }

template <size_t N>
QStringList column(const Row (&rows)[N]) {
  QStringList out;
  for (const Row& r : rows) out << pick(r);
  return out;
}

}  // namespace

QString shellText(const QString& key) {
  static const KeyedTexts table(kRows);
  return table.text(key);
}

QStringList sectionTitles() { return column(kTitles); }
QStringList sectionSubtitles() { return column(kSubtitles); }

QString accountEmail() {
  const auto& email = AppState::instance().email();
  if (email && !email->isEmpty()) return *email;
  return shellText(QStringLiteral("signedIn"));
}

QString cleanText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    const bool control = u <= 0x08 || u == 0x0B || u == 0x0C || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
    if (!control) out += c;
  }
  return out;
}

}  // namespace torvane::app::ui
