/*
 * Takes a folder typed or picked by the user through trimming, resolving, the room check and
 * registration, and reports each outcome by toast. shareAdd drives the steps, and registerOnce
 * makes one attempt at the service. A refusal that asks for credentials on the first attempt comes
 * back to shareAdd as an exception, which opens the dialog and allows one further attempt. The
 * remaining failures become translated text through shareErrorText or otherFailure.
 */
#include "app/ui/shares/core/share_add_logic.h"

#include "app/chat/rooms/room_folder.h"
#include "app/core/i18n.h"
#include "app/core/keyed_texts.h"
#include "app/core/service_client.h"

namespace torvane::app::ui {

namespace {

QString sharedText() {
  return i18n::tr(QStringLiteral("폴더 공유 시작됨 · 내 모든 기기에서 접속 가능"),
                  QStringLiteral("Folder sharing started · reachable from all my devices"),
                  {QStringLiteral("已开始共享文件夹 · 我的所有设备均可访问"),
                   QStringLiteral("已開始共享資料夾 · 我的所有裝置均可存取"),
                   QStringLiteral("フォルダ共有を開始 · すべての自分の機器から接続可能")});
}

// The service's reasons for refusing a folder, in the window's language; others as they stand.
QString reasonText(const QString& error) {
  // Keyed by the reason's head as the service writes it.
  static const KeyedText reasons[] = {
      {"not a folder: ", "폴더가 아닙니다: ", "Not a folder: ", "不是文件夹: ", "不是資料夾: ",
       "フォルダではありません: "},
      {"shared folder path is not absolute: ", "전체 경로가 아닙니다: ", "Not a full path: ", "不是完整路径: ",
       "不是完整路徑: ", "フルパスではありません: "},
      {"shared folder path is empty", "폴더 경로가 비어 있습니다", "The folder path is empty", "文件夹路径为空",
       "資料夾路徑為空", "フォルダのパスが空です"},
  };
  // Only the head is translated and the rest is kept, so "not a folder: /data/x" becomes "Not a
  // folder: /data/x" in English. An error that starts with none of the heads is returned
  // unchanged.
  for (const KeyedText& r : reasons) {
    const QString head = QString::fromUtf8(r.key);
    if (error.startsWith(head)) return r.text() + error.mid(head.size());
  }
  return error;
}

QString otherFailure(const QString& error) {
  const QString e = reasonText(error);
  return i18n::tr(QStringLiteral("공유 실패: %1").arg(e), QStringLiteral("Share failed: %1").arg(e),
                  {QStringLiteral("共享失败: %1").arg(e), QStringLiteral("共享失敗: %1").arg(e),
                   QStringLiteral("共有に失敗: %1").arg(e)});
}

// Registers once; true on success. A need for credentials is passed up, other failures toasted.
QCoro::Task<bool> registerOnce(const ShareAddEnv& env, const QString& path, const QString& user, const QString& pass,
                               bool passNeedUp) {
  // env and path are held by reference across the await, so they must live until the task ends.
  // shareAdd ensures this by awaiting it directly.
  try {
    co_await env.registerShare(path, user, pass);
    env.toast(sharedText(), false);
    co_return true;
  } catch (const ShareRegisterException& e) {
    // The rethrow leaves the whole try block; the std::exception handler below does not see it. On
    // the second attempt passNeedUp is false, so another refusal ends in a toast instead of a new
    // dialog.
    if (passNeedUp && e.needsCredentials()) throw;
    env.toast(shareErrorText(e.error(), path), true);
  } catch (const std::exception& e) {
    env.toast(otherFailure(QString::fromUtf8(e.what())), true);
  }
  co_return false;
}

}  // namespace

// Judged by name alone, without touching the disk and with case respected: "/w/Alpha/Alpha-share"
// matches, "/w/Beta/Alpha-share" does not. A path without a parent never matches.
bool isRoomSharePath(const QString& path) {
  const QString parent = chat::parentDir(path);
  if (parent.isEmpty()) return false;
  return chat::baseName(path) == chat::baseName(parent) + QStringLiteral("-share");
}

// An empty result means that the folder may be registered. The output folder is tested by its
// name, the room folder by the given lists and then the disk.
std::optional<QString> unsharableReason(const QString& path, const std::vector<ShareFolder>& shares,
                                        const RoomFolderSet& rooms) {
  if (!isRoomSharePath(path) && !isRoomFolderPath(path, shares, rooms)) return std::nullopt;
  return i18n::tr(
      QStringLiteral(
          "프로젝트 방의 폴더입니다. 방 폴더와 방 산출물 공유는 그 방 안에서만 보이고 마이 클라우드 목록에는 넣지 "
          "않습니다."),
      QStringLiteral("This belongs to a project room. Room folders and room output shares appear only inside that "
                     "room, not in the My Cloud list."),
      {QStringLiteral("这是项目房间的文件夹。房间文件夹和房间产出共享只在该房间内可见，不会进入「我的云」列表。"),
       QStringLiteral("這是專案房間的資料夾。房間資料夾和房間產出共享只在該房間內可見，不會進入「我的雲端」清單。"),
       QStringLiteral(
           "プロジェクトルームのフォルダです。ルームフォルダとルーム成果物の共有はそのルーム内にのみ表示され、"
           "マイクラウドの一覧には入りません。")});
}

// The exception is built here only to classify the text and is not thrown. The tests run in order
// and the first match wins, with otherFailure for what none of them recognises.
QString shareErrorText(const QString& error, const QString& path) {
  const ShareRegisterException e(error);
  if (e.needsCredentials())
    return i18n::tr(QStringLiteral("NAS가 접속을 거부했습니다 — 계정/암호를 확인하세요."),
                    QStringLiteral("The NAS refused the connection — check the account/password."),
                    {QStringLiteral("NAS 拒绝了连接 — 请检查账户/密码。"),
                     QStringLiteral("NAS 拒絕了連線 — 請檢查帳戶/密碼。"),
                     QStringLiteral("NAS が接続を拒否しました — アカウント/パスワードを確認してください。")});
  if (e.driveLetterNotVisible())
    return i18n::tr(
        QStringLiteral(
            "네트워크 드라이브(%1)를 확인할 수 없습니다. 탐색기에서 연결된 상태인지 보고, 서버 경로(\\서버\\공유이름)로 "
            "직접 입력해 보세요.")
            .arg(path),
        QStringLiteral("Can't verify the network drive (%1). Check in File Explorer that it is connected, or enter the "
                       "server path (\\server\\sharename) directly.")
            .arg(path),
        {QStringLiteral(
             "无法确认网络驱动器 (%1)。请在文件资源管理器中查看是否已连接，或直接输入服务器路径 (\\服务器\\共享名)。")
             .arg(path),
         QStringLiteral(
             "無法確認網路磁碟機 (%1)。請在檔案總管中查看是否已連線，或直接輸入伺服器路徑 (\\伺服器\\共享名)。")
             .arg(path),
         QStringLiteral(
             "ネットワークドライブ (%1) を確認できません。エクスプローラーで接続状態を確認するか、サーバーパス "
             "(\\サーバー\\共有名) を直接入力してください。")
             .arg(path)});
  if (e.unreachable())
    return i18n::tr(
        QStringLiteral("서버에 연결할 수 없습니다 — NAS가 켜져 있고 같은 네트워크인지 확인하세요. (%1)").arg(error),
        QStringLiteral("Can't connect to the server — check that the NAS is on and on the same network. (%1)")
            .arg(error),
        {QStringLiteral("无法连接服务器 — 请确认 NAS 已开机且在同一网络。 (%1)").arg(error),
         QStringLiteral("無法連線伺服器 — 請確認 NAS 已開機且在同一網路。 (%1)").arg(error),
         QStringLiteral("サーバーに接続できません — NAS がオンで同じネットワークにあるか確認してください。 (%1)")
             .arg(error)});
  return otherFailure(error);
}

// The result is true only after a successful registration; refusal, cancelling and failure all
// give false. env is kept by reference, so the caller must keep it alive until the task finishes.
QCoro::Task<bool> shareAdd(const ShareAddEnv& env, QString input) {
  const QString trimmed = input.trimmed();
  if (trimmed.isEmpty()) {
    env.toast(i18n::tr(QStringLiteral("폴더를 선택하세요"), QStringLiteral("Select a folder"),
                       {QStringLiteral("请选择文件夹"), QStringLiteral("請選擇資料夾"),
                        QStringLiteral("フォルダを選択してください")}),
              true);
    co_return false;
  }
  // From here on the resolved path is used, so the room check, the dialog and the service all
  // judge the same folder.
  const QString path = env.resolve(trimmed);
  if (const auto reason = unsharableReason(path, env.shares(), env.roomFolders())) {
    env.toast(*reason, true);
    co_return false;
  }
  // Reached with a difference only when resolving changed the input, since the comparison is with
  // the trimmed text and not the raw one.
  if (path != trimmed)
    env.toast(i18n::tr(QStringLiteral("네트워크 드라이브를 서버 경로로 등록합니다: %1").arg(path),
                       QStringLiteral("Registers the network drive as a server path: %1").arg(path),
                       {QStringLiteral("将网络驱动器注册为服务器路径: %1").arg(path),
                        QStringLiteral("將網路磁碟機註冊為伺服器路徑: %1").arg(path),
                        QStringLiteral("ネットワークドライブをサーバーパスとして登録します: %1").arg(path)}),
              false);
  // Set after the early returns above, which therefore have nothing to reset.
  env.onBusy(true);
  bool done = false;
  bool needsCredentials = false;
  try {
    done = co_await registerOnce(env, path, {}, {}, true);
  } catch (const ShareRegisterException&) {
    // Only a flag is set, because C++ does not allow co_await inside a catch handler. The dialog
    // has to be awaited after the handler ends.
    needsCredentials = true;
  }
  if (needsCredentials) {
    try {
      const std::optional<NasCredentials> c = co_await env.askCredentials(path);
      // Spaces around the user name are dropped, but the password is passed exactly as entered,
      // since spaces may belong to it. When the dialog gives nothing, done stays false and no
      // toast is shown.
      if (c) done = co_await registerOnce(env, path, c->user.trimmed(), c->pass, false);
    } catch (const std::exception& e) {
      // Covers a failure of the dialog itself; registerOnce already turns its own standard
      // exceptions into toasts.
      env.toast(otherFailure(QString::fromUtf8(e.what())), true);
    }
  }
  env.onBusy(false);
  co_return done;
}

}  // namespace torvane::app::ui
