/*
 * Supplies the settings section's wording in five languages, along with a few strings put together
 * from it. Lookups by key go through settingsText, which reads one table built from the rows
 * below. The font step name, build info and footer join table entries with constants or shell
 * texts at each call, so they follow the language in force at that moment. Language names are kept
 * apart from the table because they do not change with the app's language.
 */
#include "app/ui/settings/settings_texts.h"

#include <QHash>

#include "app/core/i18n.h"
#include "app/core/keyed_texts.h"
#include "app/ui/shell/shell_texts.h"

namespace torvane::app::ui {
namespace {

// clang-format off
constexpr KeyedText kRows[] = {
  {"display", "화면", "Display", "显示", "顯示", "画面"},
  {"theme", "테마", "Theme", "主题", "主題", "テーマ"},
  {"themeHint", "앱 전체의 색입니다. 이 기기에만 적용되며 바로 바뀝니다.",
   "The colors of the whole app. Applies to this device only and changes immediately.",
   "整个应用的颜色。仅适用于此设备，立即生效。", "整個應用程式的顏色。僅套用於此裝置，立即生效。",
   "アプリ全体の色です。この機器だけに適用され、すぐに変わります。"},
  {"fontSize", "글자 크기", "Font size", "字体大小", "字體大小", "文字サイズ"},
  {"fontHint", "채팅의 글자 크기입니다. 기기·네트워크와 마이 클라우드 화면은 그대로입니다.",
   "Font size for the chat. The devices/network and My Cloud screens are left unchanged.",
   "聊天的字体大小。设备/网络和我的云页面保持不变。", "聊天的字體大小。裝置/網路與我的雲端畫面維持不變。",
   "チャットの文字サイズです。機器・ネットワークとマイクラウドの画面は変わりません。"},
  {"adjust", "조절", "Adjust", "调整", "調整", "調整"},
  {"collapse", "접기", "Collapse", "收起", "收合", "折りたたむ"},
  {"language", "언어", "Language", "语言", "語言", "言語"},
  {"languageHint", "앱 언어를 고르세요. \"시스템 기본\"은 기기 설정을 따릅니다.",
   "Choose the app language. \"System default\" follows your device.",
   "选择应用语言。\"系统默认\"跟随你的设备。", "選擇應用程式語言。\"系統預設\"跟隨你的裝置。",
   "アプリの言語を選んでください。\"システム既定\"は機器の設定に従います。"},
  {"systemDefault", "시스템 기본", "System default", "系统默认", "系統預設", "システム既定"},
  {"projectsCard", "프로젝트 · 대화", "Projects · Chats", "项目 · 对话", "專案 · 對話", "プロジェクト・チャット"},
  {"projectsFolder", "프로젝트 폴더", "Projects folder", "项目文件夹", "專案資料夾", "プロジェクトフォルダ"},
  {"projectsHint",
   "새 프로젝트마다 이 폴더 아래에 방 이름으로 폴더가 생깁니다. 정하지 않으면 «torvane/<내 이메일>»을 씁니다.",
   "Each new project gets its own folder under this one, named after the room. If you don't set it, «torvane/<your email>» is used.",
   "每个新项目都会在此文件夹下获得一个以房间命名的文件夹。不设置时使用 «torvane/<你的邮箱>»。",
   "每個新專案都會在此資料夾下取得一個以房間命名的資料夾。未設定時使用 «torvane/<你的電子郵件>»。",
   "新しいプロジェクトごとに、このフォルダの下にルーム名のフォルダができます。設定しない場合は «torvane/<あなたのメール>» を使います。"},
  {"noFolder", "(로그인하면 기본값 «torvane/<내 이메일>»을 씁니다)",
   "(after you sign in, the default «torvane/<your email>» is used)",
   "(登录后使用默认的 «torvane/<你的邮箱>»)", "(登入後使用預設的 «torvane/<你的電子郵件>»)",
   "(ログイン後は既定の «torvane/<あなたのメール>» を使います)"},
  {"change", "변경", "Change", "更改", "變更", "変更"},
  {"guideChats", "안내 대화", "Guide chats", "引导对话", "引導對話", "案内チャット"},
  {"guideHint", "«대화» 목록의 기능 안내 대화 9개를 다시 만듭니다. 있는 것은 두고 없는 것만 더합니다.",
   "Recreates the 9 feature guide chats in the «Chat» list. Existing ones are kept; only missing ones are added.",
   "在«对话»列表中重新创建 9 个功能引导对话。保留已有的，只添加缺少的。",
   "在«對話»清單中重新建立 9 個功能引導對話。保留現有的，只新增缺少的。",
   "«チャット» リストの機能案内チャット 9 件を作り直します。既存のものは残し、足りないものだけを追加します。"},
  {"recreate", "안내 대화 다시 만들기", "Recreate guide chats", "重新创建引导对话", "重新建立引導對話", "案内チャットを作り直す"},
  {"appInfo", "앱 정보", "App info", "应用信息", "應用資訊", "アプリ情報"},
  {"appBuild", "앱 빌드", "App build", "应用版本", "應用版本", "アプリビルド"},
  {"copy", "복사", "Copy", "复制", "複製", "コピー"},
  {"version", "버전", "Version", "版本", "版本", "バージョン"},
  {"logOut", "로그아웃", "Log out", "退出登录", "登出", "ログアウト"},
  {"build", "빌드", "build", "版本", "版本", "ビルド"},
  {"pickConfirm", "이 폴더를 프로젝트 폴더로 사용", "Use this as the projects folder", "将此用作项目文件夹",
   "將此作為專案資料夾", "これをプロジェクトフォルダにする"},
  {"folderChanged", "프로젝트 폴더를 바꿨습니다", "Changed the projects folder", "已更改项目文件夹",
   "已變更專案資料夾", "プロジェクトフォルダを変更しました"},
  {"folderChangedKept", "프로젝트 폴더를 바꿨습니다 (기존 방은 그대로)",
   "Changed the projects folder (existing rooms left as-is)", "已更改项目文件夹（现有房间保持不变）",
   "已變更專案資料夾（現有房間維持不變）", "プロジェクトフォルダを変更しました（既存のルームはそのまま）"},
  {"moveTitle", "기존 방도 옮길까요?", "Move existing rooms too?", "也移动现有房间吗？", "也要移動現有房間嗎？",
   "既存のルームも移動しますか？"},
  {"moveBodyHead", "프로젝트 폴더 아래의 방 ", "You can move ", "你可以将项目文件夹下的 ", "你可以將專案資料夾下的 ",
   "プロジェクトフォルダの下のルーム "},
  {"moveBodyTail",
   "개를 새 폴더로 옮길 수 있습니다. 옮기지 않으면 그 방들은 지금 폴더에 남고, 새 폴더는 앞으로 만드는 방에만 쓰입니다. (직접 고른 폴더의 방은 옮기지 않습니다.)",
   " room(s) under the projects folder to the new one. If you don't, those rooms keep their current folders and the new one applies only to rooms you create from now on. (Rooms with a manually chosen folder are never moved.)",
   " 个房间移到新文件夹。不移动时，这些房间保留当前文件夹，新文件夹只用于之后创建的房间。（手动选择文件夹的房间不会移动。）",
   " 個房間移到新資料夾。不移動時，這些房間保留目前的資料夾，新資料夾只用於之後建立的房間。（手動選擇資料夾的房間不會移動。）",
   " 件を新しいフォルダに移動できます。移動しない場合、それらのルームは今のフォルダに残り、新しいフォルダはこれから作るルームにだけ使われます。（手動で選んだフォルダのルームは移動しません。）"},
  {"dontMove", "옮기지 않기", "Don't move", "不移动", "不移動", "移動しない"},
  {"move", "옮기기", "Move", "移动", "移動", "移動"},
  {"movedHead", "방 ", "Moved ", "已移动 ", "已移動 ", "ルーム "},
  {"movedTail", "개를 새 폴더로 옮겼습니다", " room(s) to the new folder", " 个房间到新文件夹", " 個房間到新資料夾",
   " 件を新しいフォルダに移動しました"},
  {"movedSome", "개 옮김; ", " room(s); ", " 个房间；", " 個房間；", " 件を移動、"},
  {"failedTail", "개는 실패해 제자리에 남았습니다", " failed and stayed where they were", " 个失败并留在原处",
   " 個失敗並留在原處", " 件は失敗して元の場所に残りました"},
  {"createdHead", "안내 대화 ", "Created ", "已创建 ", "已建立 ", "案内チャットを "},
  {"createdTail", "개를 만들었습니다", " guide chat(s)", " 个引导对话", " 個引導對話", " 件作りました"},
  {"allExist", "안내 대화가 모두 있습니다", "All guide chats already exist", "所有引导对话都已存在",
   "所有引導對話都已存在", "案内チャットはすべてあります"},
  {"copied", "빌드 정보를 복사했습니다", "Copied build info", "已复制版本信息", "已複製版本資訊", "ビルド情報をコピーしました"},
  {"preview", "이 크기에서 채팅은 이렇게 보입니다", "Chat looks like this at this size", "此大小下聊天显示如下",
   "此大小下聊天顯示如下", "このサイズではチャットはこう見えます"},
  {"previewTime", "오후 8:20", "8:20 PM", "下午 8:20", "下午 8:20", "午後 8:20"},
  {"fontNote",
   "시스템 디스플레이 설정의 글자 크기 위에 곱해집니다. 둘 다 키워도 글자가 화면을 넘지 않도록 상한이 있습니다.",
   "Multiplied on top of the text size in the system's own display settings. There is a cap so text never overflows the screen even if you enlarge both.",
   "在系统显示设置的文字大小之上再相乘。即使两者都放大，也有上限，文字不会超出屏幕。",
   "在系統顯示設定的文字大小之上再相乘。即使兩者都放大，也有上限，文字不會超出螢幕。",
   "システムの表示設定の文字サイズに掛け合わされます。両方を大きくしても文字が画面からはみ出さないよう上限があります。"},
  {"logOutFailed", "로그아웃이 다 끝나지 않았습니다: ", "Log out did not finish: ", "退出登录未完成：",
   "登出未完成：", "ログアウトが完了しませんでした: "},
  {"disconnectPending", "서비스가 연결 끊기를 확인하지 않았습니다. 계속 다시 시도합니다",
   "the service did not confirm the disconnect; it keeps being retried", "服务未确认断开连接；将继续重试",
   "服務未確認中斷連線；將繼續重試", "サービスが切断を確認していません。再試行を続けます"},
  {"fontWord", "글자 ", "Font ", "字体 ", "字體 ", "文字 "},
  {"small", "작게", "Small", "小", "小", "小"},
  {"large", "크게", "Large", "大", "大", "大"},
};
// clang-format on

}  // namespace

// Returns a row's text for the current language. A row holds the key, then Korean, English,
// Simplified Chinese, Traditional Chinese and Japanese, and a new row must keep that order. Some
// entries are pieces of a sentence with a number between them: "movedHead", 3 and "movedTail" give
// "Moved 3 room(s) to the new folder". The blanks at their edges are therefore part of the text,
// and trimming them would run words and numbers together.
QString settingsText(const QString& key) {
  // Built once, on the first call, and reused afterwards. kRows has static storage, so it stays
  // valid for as long as the table does.
  static const KeyedTexts table(kRows);
  return table.text(key);
}

// Gives each language in its own script, so users can find theirs even when the app is set to one
// they cannot read. The settings controller passes in encoded locales, and the keys here must
// match that form exactly: "zh_Hant" is found, while "zh-Hant" would not be.
QString languageName(const QString& encoded) {
  static const QHash<QString, QString> names = {{QStringLiteral("ko"), QStringLiteral("한국어")},
                                                {QStringLiteral("en"), QStringLiteral("English")},
                                                {QStringLiteral("zh"), QStringLiteral("中文(简体)")},
                                                {QStringLiteral("zh_Hant"), QStringLiteral("中文(繁體)")},
                                                {QStringLiteral("ja"), QStringLiteral("日本語")}};
  // The second argument is the fallback: a code without an entry, such as "fr", is returned
  // unchanged, so a newly offered locale still gets a visible label.
  return names.value(encoded, encoded);
}

// Joins the word for font with the word for the direction of the step. In English true gives "Font
// Large" and false gives "Font Small"; the blank between the two comes from the end of the
// "fontWord" entry, not from this code.
QString fontStepName(bool larger) {
  return settingsText(QStringLiteral("fontWord")) +
         settingsText(larger ? QStringLiteral("large") : QStringLiteral("small"));
}

// A sample letter for the font steps, with the languages in the same order as the table rows.
// Korean and Japanese show a letter of their own script; English and both Chinese variants share
// "A".
QString fontStepGlyph() { return i18n::t5("가", "A", "A", "A", "あ"); }

// One line of the form "Linux · torvane <version> · build <label>", which the settings controller
// puts on the clipboard. The word for build is translated, so the copied text differs between
// languages while the version and label stay the same.
QString buildInfoText() {
  return QStringLiteral("Linux · torvane ") + QString::fromLatin1(kAppVersion) + QStringLiteral(" · ") +
         settingsText(QStringLiteral("build")) + QLatin1Char(' ') + QString::fromLatin1(kAppBuildLabel);
}

QString settingsFooter() {
  return shellText(QStringLiteral("copyright")).section(QLatin1Char('\n'), 0, 0) + QStringLiteral(" · ") +
         settingsText(QStringLiteral("build")) + QLatin1Char(' ') + QString::fromLatin1(kAppBuildLabel);
}

}  // namespace torvane::app::ui
