/*
 * Finds the shell's visible texts by key and puts together the few that are built from pieces.
 * shellText searches kRows first and passes other keys on to the devices section's texts;
 * shellCount and accountEmail build on it. The title and subtitle tables work differently: they
 * are read whole, and a row's position is its section number. Some rows are fragments whose edge
 * spaces and marks matter, such as sanitizedA, which ends with an open « for the room name, and
 * sanitizedB, which closes it. cleanText stands apart and works on text that comes from elsewhere,
 * such as thread titles.
 */
#include "app/ui/shell/shell_texts.h"

#include <QHash>

#include "app/core/app_state.h"
#include "app/core/keyed_texts.h"
#include "app/ui/devices/devices_texts.h"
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
  // Rail and drawer.
  {"connectItem", "연결", "Connect", "连接", "連線", "接続"},
  {"devicesItem", "기기 · 네트워크", "Devices · Network", "设备 · 网络", "裝置 · 網路", "機器・ネットワーク"},
  {"settingsItem", "설정", "Settings", "设置", "設定", "設定"},
  {"backupItem", "백업", "Backup", "备份", "備份", "バックアップ"},
  {"openWebConsole", "웹 관리자 열기", "Open web console", "打开网页控制台", "開啟網頁主控台", "ウェブコンソールを開く"},
  {"collapse", "접기", "Collapse", "收起", "收合", "折りたたむ"},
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
  {"chatCount", "개 대화", " chat", " 个对话", " 個對話", " 件のチャット"},
  {"projectsCount", "개 프로젝트", " projects", " 个项目", " 個專案", " 件のプロジェクト"},
  {"projectCount", "개 프로젝트", " project", " 个项目", " 個專案", " 件のプロジェクト"},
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
};

// Row position is what counts: column copies the rows in order and never looks at the keys, so the
// row at index 4 titles section 4 whatever its key says. Keep the rows in order from 0 with no
// gaps. The wording repeats kRows entries (devicesItem, talkMenu, cloud, settingsItem, chatMenu,
// backupItem), so renaming a section means changing both tables.
constexpr Row kTitles[] = {
  {"0", "기기 · 네트워크", "Devices · Network", "设备 · 网络", "裝置 · 網路", "機器・ネットワーク"},
  {"1", "마이 프로젝트", "My Projects", "我的项目", "我的專案", "マイプロジェクト"},
  {"2", "마이 클라우드", "My Cloud", "我的云", "我的雲端", "マイクラウド"},
  {"3", "설정", "Settings", "设置", "設定", "設定"},
  {"4", "마이 AI", "My AI", "我的 AI", "我的 AI", "マイ AI"},
  {"5", "백업", "Backup", "备份", "備份", "バックアップ"},
};

// Indexed by position like kTitles, and needs the same number of rows. Section 1 has no subtitle,
// but its empty row must stay: without it the cloud text would move to index 1 and each later
// subtitle would sit one section too low.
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

// N comes from the array's own type, so an added row is picked up with no count to update. The
// result is a plain list of texts already chosen, which doesn't follow a later language change.
template <size_t N>
QStringList column(const Row (&rows)[N]) {
  QStringList out;
  for (const Row& r : rows) out << pick(r);
  return out;
}

}  // namespace

// Only exactly 1 takes the singular key, so English gives "0 chats", "1 chat" and "2 projects".
// The other four languages have the same text in both rows, but both keys must exist for each
// kind.
QString shellCount(qsizetype n, bool rooms) {
  const char* key = rooms ? (n == 1 ? "projectCount" : "projectsCount") : (n == 1 ? "chatCount" : "chatsCount");
  // The number always comes first and nothing is put between: the row's text brings its own
  // leading space where the language wants one, as in " chats", while the Korean text has none.
  // Trimming those rows would give "3chats".
  return QString::number(n) + shellText(QString::fromLatin1(key));
}

// A key present in both tables takes its text from kRows, so a new row here can hide a devices
// text with the same key.
QString shellText(const QString& key) {
  // Built on the first call and kept for the run, while the text itself is looked up on each call.
  static const KeyedTexts table(kRows);
  // The connection's and the devices section's texts are the devices section's.
  return table.has(key) ? table.text(key) : devicesText(key);
}

// Six entries, so a valid section number can be used directly as the index.
QStringList sectionTitles() { return column(kTitles); }
QStringList sectionSubtitles() { return column(kSubtitles); }

// Falls back to the "Signed in" wording when no address is known, so the label is never blank for
// an empty email. A non-empty value is returned as it is, without trimming.
QString accountEmail(const QString& email) {
  if (!email.isEmpty()) return email;
  return shellText(QStringLiteral("signedIn"));
}

// Drops control characters without putting anything in their place, so "a", 0x07, "b" becomes
// "ab". Text made only of such characters comes back empty.
QString cleanText(const QString& text) {
  QString out;
  // The result can't be longer than the input, so one reservation is enough for the whole loop.
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // Covers 0x00 to 0x1F and 0x7F, except tab (0x09), line feed (0x0A) and carriage return
    // (0x0D), which stay, so a title can still hold line breaks. Testing single UTF-16 units is
    // enough: both halves of a surrogate pair lie far above these ranges, so an emoji is never
    // split.
    const bool control = u <= 0x08 || u == 0x0B || u == 0x0C || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
    if (!control) out += c;
  }
  return out;
}

}  // namespace torvane::app::ui
