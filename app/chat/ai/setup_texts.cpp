/*
 * Builds the messages shown when a chat engine cannot run, plus the notice for a new room
 * document. Most texts hand t5 their five versions in the order Korean, English, Simplified
 * Chinese, Traditional Chinese, Japanese; engineMissingText instead switches on the current
 * language for its longer sentences. The messages take the button names from engineHelpLabel and
 * aiSettingsLabel, so a changed label reaches them too.
 */
#include "app/chat/ai/setup_texts.h"

#include "app/core/i18n.h"

namespace torvane::app::chat {

using i18n::t5;

QString engineHelpLabel() {
  return t5("설치·연결 방법 보기", "How to install & connect", "查看安装·连接方法", "查看安裝·連線方法",
            "インストール・接続方法を見る");
}

QString aiSettingsLabel() {
  return t5("대화 AI 설정", "AI settings", "对话 AI 设置", "對話 AI 設定", "チャット AI 設定");
}

// The claude flag chooses the install hint: fixed npm steps when true, otherwise a general
// sentence that starts with exe. The opening sentence names label and executable in both cases.
QString engineMissingText(const QString& label, const QString& executable, bool claude) {
  const QString exe = QLatin1Char('`') + executable + QLatin1Char('`');
  // The Korean and English hints end in a space because the next sentence is appended directly;
  // the Chinese and Japanese ones end in a full-width stop and need none.
  const QString hint =
      claude
          ? t5("설치: `npm install -g @anthropic-ai/claude-code` 후 `claude` 로그인(구독 인증)까지 마치세요. ",
               "Install: `npm install -g @anthropic-ai/claude-code`, then sign in with `claude` (subscription). ",
               "安装: `npm install -g @anthropic-ai/claude-code`，然后用 `claude` 登录 (订阅认证)。",
               "安裝: `npm install -g @anthropic-ai/claude-code`，然後用 `claude` 登入 (訂閱驗證)。",
               "インストール: `npm install -g @anthropic-ai/claude-code` のあと `claude` でログイン (サブスクリプション認証) まで済ませてください。")
          : exe + t5(" CLI를 로그인 셸 PATH에 설치하고 인증하세요. ",
                     " — install this CLI on the login shell's PATH and sign in. ",
                     " — 请把此 CLI 安装到登录 shell 的 PATH 中并完成认证。",
                     " — 請把此 CLI 安裝到登入 shell 的 PATH 中並完成驗證。",
                     " — この CLI をログインシェルの PATH にインストールし、認証してください。");
  const QString help = QLatin1Char('"') + engineHelpLabel() + QLatin1Char('"');
  const QString settings = QLatin1Char('"') + aiSettingsLabel() + QLatin1Char('"');
  switch (i18n::currentLang()) {
    case AppLang::ko:
      // The arg call binds tighter than +, so it fills only the literal it follows, with help as
      // %1 and settings as %2; label, exe and hint are joined on unscanned.
      return QStringLiteral("이 컴퓨터에 ") + label + QStringLiteral(" CLI(") + exe +
             QStringLiteral(")가 없어 대화를 실행할 수 없습니다. ") + hint +
             QStringLiteral("설치·연결 방법은 아래 %1를 누르세요. 또는 %2에서 다른 엔진을 고르거나, ")
                 .arg(help, settings) +
             label + QStringLiteral("가 설치된 다른 기기를 원격 AI 호스트로 지정할 수 있습니다.");
    case AppLang::zhHans:
      // Each literal numbers its own markers: %1 is label in the first and help in the second,
      // where label returns as %3. Passing the values to one arg call fills them in a single pass,
      // so a marker inside a value is left alone.
      return QStringLiteral("这台电脑上没有 %1 CLI (%2)，无法进行对话。").arg(label, exe) + hint +
             QStringLiteral(
                 "安装和连接方法请点下方的 %1。也可以在 %2 中选择其他引擎，或把装有 %3 的另一台设备设为远程 AI 主机。")
                 .arg(help, settings, label);
    case AppLang::zhHant:
      return QStringLiteral("這台電腦上沒有 %1 CLI (%2)，無法進行對話。").arg(label, exe) + hint +
             QStringLiteral(
                 "安裝和連線方法請點下方的 %1。也可以在 %2 中選擇其他引擎，或把裝有 %3 的另一台裝置設為遠端 AI 主機。")
                 .arg(help, settings, label);
    case AppLang::ja:
      return QStringLiteral("このコンピュータに %1 CLI (%2) がないため、対話を実行できません。").arg(label, exe) +
             hint +
             QStringLiteral(
                 "インストールと接続の方法は下の %1 を押してください。または %2 でほかのエンジンを選ぶか、%3 "
                 "が入っているほかの機器をリモート AI ホストに指定できます。")
                 .arg(help, settings, label);
    // English leaves the switch for the return below it, which also serves a value without a case.
    case AppLang::en: break;
  }
  return QStringLiteral("%1 CLI (%2) is not installed on this computer, so the chat cannot run. ").arg(label, exe) +
         hint +
         QStringLiteral(
             "To install and connect it, press %1 below. Or choose another engine in %2, or make another "
             "device with %3 installed your remote AI host.")
             .arg(help, settings, label);
}

QString customCommandMissingText() {
  const QString settings = QLatin1Char('"') + aiSettingsLabel() + QLatin1Char('"');
  return t5("사용자 정의 AI 명령이 비어 있습니다 — %1에서 명령을 입력하세요.",
            "The custom AI command is empty — enter a command in %1.", "自定义 AI 命令为空 — 请在 %1 中输入命令。",
            "自訂 AI 命令為空 — 請在 %1 中輸入命令。",
            "カスタム AI コマンドが空です — %1 でコマンドを入力してください。")
      .arg(settings);
}

QString engineKilledText(const QString& label, int signal, bool wrongArch) {
  // Each arg call fills the lowest marker left, so label takes %1 and signal %2: label "X" with
  // signal 9 gives "X ended abnormally (signal 9)." The label must hold no %1 or %2 of its own, or
  // the signal number would land there.
  QString text = t5("%1가 비정상 종료했습니다(신호 %2).", "%1 ended abnormally (signal %2).", "%1 异常退出 (信号 %2)。",
                    "%1 異常結束 (訊號 %2)。", "%1 が異常終了しました (シグナル %2)。")
                     .arg(label)
                     .arg(signal);
  // The caller decides whether the hint applies; nothing here checks the architecture.
  if (wrongArch) {
    text +=
        t5(" CPU 아키텍처 불일치일 수 있습니다 — Apple Silicon 맥에 x86(Intel)용 Node/CLI가 설치된 경우입니다. "
           "`node -p process.arch`가 `arm64`인지 확인하고, x64면 arm64 Node로 바꾼 뒤 재설치하세요.",
           " This may be a processor architecture mismatch — an x86 (Intel) Node/CLI on an Apple Silicon Mac. "
           "Check that `node -p process.arch` says `arm64`; if it says x64, switch to an arm64 Node and reinstall.",
           " 可能是 CPU 架构不匹配 — Apple Silicon Mac 上装了 x86 (Intel) 版 Node/CLI。"
           "请确认 `node -p process.arch` 为 `arm64`，若为 x64，请换成 arm64 版 Node 后重新安装。",
           " 可能是 CPU 架構不符 — Apple Silicon Mac 上裝了 x86 (Intel) 版 Node/CLI。"
           "請確認 `node -p process.arch` 為 `arm64`，若為 x64，請換成 arm64 版 Node 後重新安裝。",
           " CPU アーキテクチャの不一致かもしれません — Apple Silicon の Mac に x86 (Intel) 用の Node/CLI "
           "が入っている場合です。`node -p process.arch` が `arm64` か確かめ、x64 なら arm64 の Node "
           "に替えて入れ直してください。");
  }
  const QString help = QLatin1Char('"') + engineHelpLabel() + QLatin1Char('"');
  // Only the new sentence goes through arg, so the text gathered so far, label included, is not
  // scanned for markers again.
  return text + t5(" 자세한 방법은 아래 %1를 참고하세요.", " For details see %1 below.", " 详细方法请见下方的 %1。",
                   " 詳細方法請見下方的 %1。", " 詳しくは下の %1 をご覧ください。")
                    .arg(help);
}

QString canonCreatedText() {
  return t5("📘 방 문서 생성: main.md (이 방의 기획서 — 결정·할 일·미해결이 대화에서 여기에 쌓입니다)",
            "📘 Room document created: main.md (this room's plan — decisions, to-dos and open questions from the "
            "conversation gather here)",
            "📘 已创建房间文档: main.md (本房间的企划书 — 对话中的决定、待办和未决事项都汇集在这里)",
            "📘 已建立房間文件: main.md (本房間的企劃書 — 對話中的決定、待辦和未決事項都匯集在這裡)",
            "📘 部屋の文書を作成: main.md (この部屋の企画書 — 会話の決定・やること・未解決がここに積み上がります)");
}

}  // namespace torvane::app::chat
