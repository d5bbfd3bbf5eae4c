/*
 * Supplies the backup section's wording in Korean, English, Simplified and Traditional Chinese and
 * Japanese, and leaves the choice between them to i18n::tr on each call. Fixed texts sit in a
 * table indexed by BackupTexts::Key, so a key and its row must be added, moved or removed
 * together. Texts that carry a number, a name or an error message are put together by functions of
 * their own, one whole phrase per language, because word order differs. Nothing is cached here, so
 * a text already handed out stays in its old language until the caller asks again.
 */
#include "app/ui/backup/backup_texts.h"

#include "app/core/i18n.h"

namespace torvane::app {

namespace {

// One text in five languages, filled by position. Swapping two strings of a row still compiles,
// and the two Chinese columns are the easiest to mix up: Simplified comes before Traditional. A
// row that stops short also compiles and leaves a null pointer, which pick() turns into an empty
// string.
struct Row {
  const char16_t* ko;
  const char16_t* en;
  const char16_t* zh;
  const char16_t* zhHant;
  const char16_t* ja;
};

// In the order of BackupTexts::Key.
const Row kRows[] = {
    {u"백업 상태를 읽는 중…", u"Reading backup status…", u"正在读取备份状态…", u"正在讀取備份狀態…",
     u"バックアップ状態を読み込み中…"},                                                       // ReadingStatus
    {u"지금 확인", u"Check now", u"立即检查", u"立即檢查", u"今すぐ確認"},                    // CheckNow
    {u"폴더 추가", u"Add folder", u"添加文件夹", u"新增資料夾", u"フォルダを追加"},           // AddFolder
    {u"자동 백업", u"Auto-backup", u"自动备份", u"自動備份", u"自動バックアップ"},            // AutoBackup
    {u"켜짐", u"On", u"开启", u"開啟", u"オン"},                                              // On
    {u"꺼짐", u"Off", u"关闭", u"關閉", u"オフ"},                                             // Off
    {u"백업한 파일", u"Files backed up", u"已备份文件", u"已備份檔案", u"バックアップ済み"},  // FilesBackedUp
    {u"대상 기기", u"Target device", u"目标设备", u"目標裝置", u"対象機器"},                  // TargetDevice
    {u"아직 고르지 않음", u"Not chosen yet", u"尚未选择", u"尚未選擇", u"未選択"},            // NotChosen
    {u"지금 상태", u"Right now", u"当前状态", u"目前狀態", u"現在の状態"},                    // RightNow
    {u"어디로 보내나", u"Where to", u"备份到哪里", u"備份到哪裡", u"どこへ"},                 // WhereTo
    {u"백업 조회", u"Browse backups", u"查看备份", u"檢視備份", u"バックアップを閲覧"},       // BrowseBackups
    {u"무엇을 백업했는지 이 컴퓨터에서 바로 확인합니다 — 대상 기기가 꺼져 있어도 보입니다.",
     u"See what was backed up right from this computer — visible even if the target device is off.",
     u"直接在这台电脑上查看备份了什么 — 即使目标设备关机也能看到。",
     u"直接在這台電腦上查看備份了什麼 — 即使目標裝置關機也能看到。",
     u"何をバックアップしたかをこのパソコンからすぐ確認できます — 対象機器がオフでも表示されます。"},  // BrowseHint
    {u"내 계정의 다른 기기가 공유 중인 폴더로 보냅니다", u"Sends to a folder shared by another device on my account",
     u"发送到我账户中其他设备共享的文件夹", u"傳送到我帳戶中其他裝置共享的資料夾",
     u"自分のアカウントの他の機器が共有しているフォルダへ送ります"},  // TargetNone
    {u"고르기", u"Choose", u"选择", u"選擇", u"選ぶ"},                // Choose
    {u"변경", u"Change", u"更改", u"變更", u"変更"},                  // Change
    {u"어디로 백업할까요", u"Where to back up", u"备份到哪里", u"備份到哪裡",
     u"どこにバックアップしますか"},  // DialogTitle
    {u"보낼 수 있는 기기를 찾는 중…", u"Looking for devices you can back up to…", u"正在查找可备份的设备…",
     u"正在尋找可備份的裝置…", u"バックアップ先の機器を探しています…"},                              // Searching
    {u"내 기기", u"My devices", u"我的设备", u"我的裝置", u"自分の機器"},                            // MyDevices
    {u"공유받은 기기", u"Shared with me", u"共享给我的设备", u"共享給我的裝置", u"共有された機器"},  // SharedWithMe
    {u"지금 백업을 받을 수 있는 기기가 없습니다", u"No device can receive backups right now",
     u"目前没有可接收备份的设备", u"目前沒有可接收備份的裝置",
     u"今バックアップを受け取れる機器がありません"},  // NothingFound
    // The section is named as the rail names it (My Cloud).
    {u"받을 기기를 켜고, 그 기기의 「마이 클라우드」에서 폴더 하나를 공유해 주세요.\n다른 사람 기기라면 그 사람이 폴더를 나에게 허용해야 합니다.",
     u"Turn on the receiving device and share a folder from its My Cloud.\nIf it is someone else's device, they must allow that folder for you.",
     u"请打开接收设备，并在其「我的云」中共享一个文件夹。\n如果是别人的设备，需要对方向你开放该文件夹。",
     u"請開啟接收裝置，並在其「我的雲端」中共享一個資料夾。\n如果是別人的裝置，需要對方向你開放該資料夾。",
     u"受信側の機器をオンにし、その機器の「マイクラウド」でフォルダを1つ共有してください。\n他の人の機器なら、その人があなたにフォルダを許可する必要があります。"},  // NothingFoundHint
    {u"뒤로", u"Back", u"返回", u"返回", u"戻る"},                         // Back
    {u"취소", u"Cancel", u"取消", u"取消", u"キャンセル"},                 // Cancel
    {u"닫기", u"Close", u"关闭", u"關閉", u"閉じる"},                      // Close
    {u"다시 찾기", u"Search again", u"重新查找", u"重新尋找", u"再検索"},  // SearchAgain
    {u"파일 이름으로 찾기…", u"Search by file name…", u"按文件名搜索…", u"依檔名搜尋…",
     u"ファイル名で検索…"},  // SearchHint
    {u"지운 파일은 백업본에서 따라 지우지 않습니다 — 백업은 동기화가 아니라 보관입니다.",
     u"Deleted files aren't removed from the backup — backup is retention, not sync.",
     u"删除的文件不会从备份中一同删除 — 备份是保管而非同步。", u"刪除的檔案不會從備份中一同刪除 — 備份是保管而非同步。",
     u"削除したファイルはバックアップから削除されません — バックアップは同期ではなく保管です。"},  // DeletedNote
    {u"조건에 맞는 파일이 없습니다.", u"No files match.", u"没有符合条件的文件。", u"沒有符合條件的檔案。",
     u"条件に一致するファイルがありません。"},  // NoMatch
    {u"아직 백업한 파일이 없습니다.", u"No files backed up yet.", u"还没有备份的文件。", u"還沒有備份的檔案。",
     u"バックアップしたファイルがまだありません。"},                              // NothingBackedUp
    {u"보관됨", u"Kept", u"已保管", u"已保管", u"保管済み"},                      // Kept
    {u"원본 없음", u"Original gone", u"原件已删除", u"原檔已刪除", u"原本なし"},  // OriginalGone
    {u"백업할 폴더", u"Folders to back up", u"要备份的文件夹", u"要備份的資料夾",
     u"バックアップするフォルダ"},                                                       // FoldersLabel
    {u"드라이브 전체", u"Entire drive", u"整个驱动器", u"整個磁碟機", u"ドライブ全体"},  // EntireDrive
    {u"아직 백업할 폴더가 없습니다.", u"No folders to back up yet.", u"还没有要备份的文件夹。",
     u"還沒有要備份的資料夾。", u"バックアップするフォルダがまだありません。"},  // NoFolders
    {u"폴더를 지정해 두면 그 안의 내용이 모두 자동으로 올라갑니다. 이후에는 폴더 안에서 파일이 바뀔 때마다 그 파일만 보냅니다.",
     u"Set a folder and everything inside it uploads automatically. After that, only changed files are sent as they change.",
     u"指定文件夹后，其中的内容会全部自动上传。 之后，文件夹内文件每次变化时只发送该文件。",
     u"指定資料夾後，其中的內容會全部自動上傳。 之後，資料夾內檔案每次變更時只傳送該檔案。",
     u"フォルダを指定すると、その中の内容がすべて自動的にアップロードされます。 以降は、フォルダ内でファイルが変わるたびにそのファイルだけを送ります。"},  // NoFoldersHint
    {u"권한 필요", u"Permission needed", u"需要权限", u"需要權限", u"権限が必要"},     // BadgeDenied
    {u"일부 건너뜀", u"Some skipped", u"部分已跳过", u"部分已跳過", u"一部スキップ"},  // BadgePartial
    {u"폴더 없음", u"No folder", u"无文件夹", u"無資料夾", u"フォルダなし"},           // BadgeMissing
    {u"제외", u"Exclude", u"排除", u"排除", u"除外"},                                  // Exclude
    {u"권한 열기", u"Open permissions", u"打开权限", u"開啟權限", u"権限を開く"},      // OpenPermissions
    {u"허용한 뒤에는 \"지금 확인\"을 누르면 바로 이어서 올립니다.",
     u"After allowing, tap \"Check now\" to resume right away.", u"允许后，点击“立即检查”即可马上继续上传。",
     u"允許後，點擊「立即檢查」即可馬上繼續上傳。",
     u"許可した後は「今すぐ確認」を押すとすぐに続けてアップロードします。"},  // PermissionsHint
    {u"백업에서 제외", u"Exclude from backup", u"从备份中排除", u"從備份中排除",
     u"バックアップから除外"},  // RemoveTitle
    {u"드라이브 전체 백업", u"Back up entire drive", u"备份整个驱动器", u"備份整個磁碟機",
     u"ドライブ全体をバックアップ"},  // DriveTitle
    {u"고른 드라이브 안의 모든 폴더가 백업 대상이 됩니다.", u"All folders on the selected drive become backup targets.",
     u"所选驱动器中的所有文件夹都将成为备份对象。", u"所選磁碟機中的所有資料夾都將成為備份對象。",
     u"選択したドライブ内のすべてのフォルダがバックアップ対象になります。"},     // DriveText
    {u"이대로 추가", u"Add anyway", u"仍然添加", u"仍然新增", u"このまま追加"},  // AddAnyway
};

// Converts all five columns to QString before tr chooses one, so each call pays for five
// conversions. Korean and English are separate arguments; the braces hold the rest in the order
// Simplified Chinese, Traditional Chinese, Japanese, the same order the functions below use.
QString pick(const Row& r) {
  return i18n::tr(QString::fromUtf16(r.ko), QString::fromUtf16(r.en),
                  {QString::fromUtf16(r.zh), QString::fromUtf16(r.zhHant), QString::fromUtf16(r.ja)});
}

}  // namespace

// AddAnyway is the last key, number 45, so the table must have 46 rows. This stops a build with a
// missing or surplus row, but it can't see two rows in the wrong order. A key appended after
// AddAnyway has to take its place here; otherwise leaving out its row would go unnoticed and
// text() would return an empty string for it.
static_assert(std::size(kRows) == BackupTexts::AddAnyway + 1);

// QML can pass a number that is no key, so the range is checked before the table is indexed.
// Anything below 0 or above 45 gives an empty string instead of a read outside the table.
QString BackupTexts::text(Key key) {
  return key >= 0 && static_cast<size_t>(key) < std::size(kRows) ? pick(kRows[key]) : QString();
}

// Only the heading is translated. The error follows the line break exactly as it was passed in, so
// it may be in another language than the heading; an empty error leaves the heading with its
// trailing line break.
QString BackupTexts::unreachable(const QString& e) {
  return i18n::tr(QStringLiteral("백업 서비스에 닿지 못했습니다.\n"),
                  QStringLiteral("Couldn't reach the backup service.\n"),
                  {QStringLiteral("无法连接备份服务。\n"), QStringLiteral("無法連接備份服務。\n"),
                   QStringLiteral("バックアップサービスに到達できませんでした。\n")}) +
         e;
}

// Only English changes with the number: 1 gives "· 1 folder", while 0 and 3 give "· 0 folders" and
// "· 3 folders". The leading dot is part of the text in all five languages, so a caller must not
// add its own.
QString BackupTexts::folderCount(int n) {
  // QString::number ignores the locale, so 12000 is written without a thousands separator.
  const QString c = QString::number(n);
  return i18n::tr(QStringLiteral("· 폴더 ") + c + QStringLiteral("개"),
                  QStringLiteral("· ") + c + (n == 1 ? QStringLiteral(" folder") : QStringLiteral(" folders")),
                  {QStringLiteral("· ") + c + QStringLiteral(" 个文件夹"),
                   QStringLiteral("· ") + c + QStringLiteral(" 個資料夾"),
                   QStringLiteral("· フォルダ ") + c + QStringLiteral(" 個")});
}

// Returns the unit without the number, which the caller has to show itself. In English 1 gives
// "file" and any other number, 0 included, gives "files".
QString BackupTexts::fileUnit(int n) {
  return i18n::tr(QStringLiteral("개"), n == 1 ? QStringLiteral("file") : QStringLiteral("files"),
                  {QStringLiteral("个"), QStringLiteral("個"), QStringLiteral("件")});
}

// The number stands in the middle in Korean, first in English and last in the other three, so 42
// gives "42 left" in English. That is why a translated word can't simply be put before or after a
// shared number.
QString BackupTexts::left(int n) {
  const QString c = QString::number(n);
  return i18n::tr(QStringLiteral("남은 ") + c + QStringLiteral("개"), c + QStringLiteral(" left"),
                  {QStringLiteral("剩余 ") + c, QStringLiteral("剩餘 ") + c, QStringLiteral("残り ") + c});
}

// Host and share come first in all five languages, so they are joined once and only the last word
// is translated. For "NAS" and "Backup" the English line is "NAS · Backup folder". Neither part is
// checked, so an empty host leaves a line that starts with the separator.
QString BackupTexts::targetLine(const QString& host, const QString& share) {
  const QString hs = host + QStringLiteral(" · ") + share;
  return i18n::tr(hs + QStringLiteral(" 폴더"), hs + QStringLiteral(" folder"),
                  {hs + QStringLiteral(" 文件夹"), hs + QStringLiteral(" 資料夾"), hs + QStringLiteral(" フォルダ")});
}

// The folder name opens the sentence in Korean, English and Japanese but follows the verb phrase
// in Chinese. It is joined with + rather than put in with arg(), so a folder whose name contains
// "%1" appears unchanged. The spaces next to the name belong to the literals and have to survive a
// rewording.
QString BackupTexts::removeText(const QString& n) {
  return i18n::tr(
      n + QStringLiteral(
              " 폴더를 백업 대상에서 뺍니다.\n\n이미 보낸 백업본은 그대로 남습니다 — 대상 기기에서 지워지지 않습니다."),
      n + QStringLiteral(
              " will be removed from the backup targets.\n\nBackups already sent remain — they are not deleted "
              "from the target device."),
      {QStringLiteral("将从备份对象中移除 ") + n +
           QStringLiteral(" 文件夹。\n\n已发送的备份仍然保留 — 不会从目标设备中删除。"),
       QStringLiteral("將從備份對象中移除 ") + n +
           QStringLiteral(" 資料夾。\n\n已傳送的備份仍然保留 — 不會從目標裝置中刪除。"),
       n + QStringLiteral(" フォルダをバックアップ対象から外します。\n\n既に送信したバックアップはそのまま残ります — "
                          "対象機器から削除されません。")});
}

}  // namespace torvane::app
