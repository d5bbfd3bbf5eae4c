/*
 * Builds the model sheet as plain data, turns a picked row into a call with its notice, and words
 * the AI switch, the query prompt and the proposal card. buildModelSheet works out which model is
 * answering, then gives each row a status while a turn runs or a hint while none does. pickModel
 * decides from that same sheet, so the pick follows the statuses the sheet was built with, even if
 * the turn has since ended. Nothing here carries out the call or keeps state between calls.
 */
#include "app/ui/chat/core/ai_control_rules.h"

#include "app/core/i18n.h"

namespace torvane::app::ui::aictl {

using i18n::t5;
using i18n::tr;

namespace {

const QString kAuto = QStringLiteral("auto");

// The lists run from the lowest tier up, so the index doubles as the tier and comparing two
// results compares two models. An unknown id gives -1, which sorts below every listed choice.
qsizetype indexIn(const QList<ModelChoice>& choices, const QString& id) {
  for (qsizetype i = 0; i < choices.size(); ++i)
    if (choices[i].id == id) return i;
  return -1;
}

QString autoLabel() { return tr(QStringLiteral("자동"), kAuto); }

// An id the list does not hold is shown as it stands, so its row or header is never left without a
// name.
QString entryLabel(const QList<ModelChoice>& choices, const QString& id) {
  if (id == kAuto) return autoLabel();
  const qsizetype i = indexIn(choices, id);
  return i >= 0 ? choices[i].label : id;
}

}  // namespace

QString defaultAnswering(AiEngineKind kind) {
  switch (kind) {
    case AiEngineKind::codex: return QStringLiteral("medium");
    case AiEngineKind::antigravity: return QStringLiteral("gemini-3.8-flash-medium");
    // Also reached by the kinds that ladderFor gives no choices. Their sheet holds just the auto
    // row, so this id matches no entry there.
    default: return QStringLiteral("sonnet");
  }
}

QString modelHint(AiEngineKind kind, const QString& entry) {
  if (entry == kAuto) {
    if (kind == AiEngineKind::claude)
      return tr(QStringLiteral("자동: sonnet으로 시작해 필요하면 opus까지 올라갑니다"),
                QStringLiteral("auto: starts on sonnet, raised up to opus when needed"));
    if (kind == AiEngineKind::codex)
      return tr(QStringLiteral("자동: CLI 기본 추론 깊이"), QStringLiteral("auto: the CLI default reasoning effort"));
    return tr(QStringLiteral("자동: CLI 기본 모델"), QStringLiteral("auto: the CLI default model"));
  }
  if (kind == AiEngineKind::claude) {
    if (entry == QLatin1String("fable"))
      return tr(QStringLiteral("fable 고정: 가장 큰 모델"), QStringLiteral("fable pinned: the largest model"));
    if (entry == QLatin1String("opus"))
      return tr(QStringLiteral("opus 고정: 자동 배정의 천장"), QStringLiteral("opus pinned: the auto ceiling"));
    if (entry == QLatin1String("sonnet"))
      return tr(QStringLiteral("sonnet 고정: 올리지 않습니다"), QStringLiteral("sonnet pinned: never raised"));
    // Reached by every Claude id not tested above, so a new choice in that list needs its own
    // branch before this line.
    return tr(QStringLiteral("haiku 고정: 올리지 않습니다"), QStringLiteral("haiku pinned: never raised"));
  }
  // A codex entry is a reasoning effort and not a model, which is why the hint adds that the model
  // stays as it is.
  if (kind == AiEngineKind::codex)
    return tr(QStringLiteral("추론 깊이 ") + entry + QStringLiteral(" 고정 (모델은 CLI 기본)"),
              QStringLiteral("reasoning effort ") + entry + QStringLiteral(" (model stays the CLI default)"));
  return entry;
}

bubble::Ink modelTierInk(const QList<ModelChoice>& choices, const QString& id) { return bubble::tierInk(choices, id); }

QString statusText(EntryStatus s) {
  switch (s) {
    case EntryStatus::nextTurn: return tr(QStringLiteral("다음 턴부터"), QStringLiteral("next turn"));
    case EntryStatus::rerunNow: return tr(QStringLiteral("지금 바꿔 다시 받기"), QStringLiteral("re-run now"));
    case EntryStatus::answeringNow: return tr(QStringLiteral("지금 답하는 중"), QStringLiteral("answering now"));
    case EntryStatus::none: break;
  }
  // EntryStatus::none has no words; the empty string leaves the row's note blank.
  return QString();
}

ModelSheet buildModelSheet(const QString& threadId, AiEngineKind kind, const QString& setting, const QString& autoModel,
                           bool running) {
  const QList<ModelChoice>& choices = bubble::ladderFor(kind);
  ModelSheet s;
  s.threadId = threadId;
  s.kind = kind;
  s.setting = setting;
  s.running = running;
  const bool isAuto = setting == kAuto;
  QString answering = setting;
  // An automatic record counts only if the list holds it; with codex and an unlisted record the
  // answering entry becomes "medium". A pinned setting is taken as it is, listed or not.
  if (isAuto) answering = indexIn(choices, autoModel) >= 0 ? autoModel : defaultAnswering(kind);
  const qsizetype answeringIndex = indexIn(choices, answering);
  if (running) {
    s.header = tr(QStringLiteral("지금 답하는 모델 · 방 설정: ") +
                      (isAuto ? autoLabel() : entryLabel(choices, setting)),
                  QStringLiteral("Answering now · room setting: ") + (isAuto ? kAuto : entryLabel(choices, setting)));
    s.footnote = tr(QStringLiteral("고른 급은 이 방에 고정됩니다. 자동으로 되돌리려면 「자동」."),
                    QStringLiteral("Your pick is pinned to this room. Choose \"auto\" to go back."));
  } else {
    s.header = tr(QStringLiteral("다음 턴의 모델"), QStringLiteral("Model for the next turn"));
  }
  QStringList entries;
  // The index is signed, so an empty list starts at -1, the loop is skipped and auto is the
  // sheet's one row.
  for (qsizetype i = choices.size() - 1; i >= 0; --i) entries << choices[i].id;
  entries << kAuto;
  for (const QString& id : entries) {
    SheetRow r;
    r.id = id;
    r.label = entryLabel(choices, id);
    r.chosen = id == setting;
    // The chosen row gives up its tier colour for the primary look. Auto has no tier, so it gets
    // the secondary ink instead of going through modelTierInk.
    r.ink = r.chosen ? bubble::Ink::none : id == kAuto ? bubble::Ink::textSecondary : modelTierInk(choices, id);
    if (running) {
      const qsizetype pos = indexIn(choices, id);
      // With four choices and index 1 answering, row 0 and auto read nextTurn while rows 2 and 3
      // read rerunNow. Row 1 reads answeringNow if it is pinned, but rerunNow under auto, where
      // picking it still changes the room from auto to a pin. Without the auto test first, auto's
      // own index of -1 would have to carry its case.
      if (id == kAuto || pos < answeringIndex)
        r.status = EntryStatus::nextTurn;
      else if (pos > answeringIndex || isAuto)
        r.status = EntryStatus::rerunNow;
      else
        r.status = EntryStatus::answeringNow;
      r.note = statusText(r.status);
    } else {
      r.note = modelHint(kind, id);
    }
    s.rows.push_back(std::move(r));
  }
  return s;
}

ModelPick pickModel(const ModelSheet& sheet, int row) {
  ModelPick p;
  // An index outside the rows returns the default pick, whose call is none and whose notice is
  // empty.
  if (row < 0 || row >= static_cast<int>(sheet.rows.size())) return p;
  const SheetRow& r = sheet.rows[static_cast<size_t>(row)];
  const QString& label = r.label;
  // Tested before the comparison with the current setting, because this pick both stops the
  // running answer and pins the room. Only rows marked rerunNow come here; lower tiers fall
  // through to setModel and let the answer finish.
  if (sheet.running && r.id != kAuto && r.status == EntryStatus::rerunNow) {
    p.call = ModelPick::switchNow;
    p.reason = QStringLiteral("typing-icon");
    p.notice = tr(QStringLiteral("지금 답을 끊고 ") + label + QStringLiteral("로 다시 받습니다 · 이 방 모델을 ") +
                      label + QStringLiteral("로 고정"),
                  QStringLiteral("Stopping this answer and re-running on ") + label +
                      QStringLiteral(" · room pinned to ") + label);
    p.noticeMs = 3000;
    return p;
  }
  // Picking the entry already set leaves call at none, so there is no notice either.
  if (r.id == sheet.setting) return p;
  p.call = ModelPick::setModel;
  // The reason records where the sheet was opened, judged by whether a turn was running when it
  // was built.
  p.reason = sheet.running ? QStringLiteral("typing-icon") : QStringLiteral("composer");
  // The other branch is left for a lower tier picked during a running answer, so its text adds
  // that this answer continues. Auto gets the plain wording even then.
  if (!sheet.running || r.id == kAuto)
    p.notice = tr(QStringLiteral("다음 턴부터: ") + label, QStringLiteral("From the next turn: ") + label);
  else
    p.notice = tr(label + QStringLiteral("는 다음 턴부터 적용합니다 (지금 답은 계속)"),
                  label + QStringLiteral(" applies from the next turn (this answer continues)"));
  p.noticeMs = 2000;
  return p;
}

QString aiSwitchTip(bool engineOff, bool on) {
  // Tested before the switch state, so a disabled engine shows its own tip whether the switch is
  // on or off.
  if (engineOff)
    return t5("내 AI 엔진이 꺼져 있습니다 — 설정에서 AI 호스트를 지정하세요",
              "Your AI engine is off — set an AI host in settings", "您的 AI 引擎已关闭 — 请在设置中指定 AI 主机",
              "您的 AI 引擎已關閉 — 請在設定中指定 AI 主機", "AIエンジンがオフです — 設定でAIホストを指定してください");
  if (on)
    return t5("내 AI 켜짐 — 보내는 메시지마다 내 AI가 답합니다 (끄면 사람끼리 대화)",
              "My AI is on — it replies to every message you send (turn off for people-only)",
              "我的 AI 已开启 — 您发送的每条消息都会由 AI 回复（关闭后仅与人对话）",
              "我的 AI 已開啟 — 您傳送的每則訊息都會由 AI 回覆（關閉後僅與人對話）",
              "自分のAIがオン — 送信するたびにAIが応答します（オフで人同士の会話）");
  return t5("사람끼리 대화 중 — 누르면 내 AI가 답합니다", "People-only — tap to have your AI reply",
            "仅与人对话中 — 点按让我的 AI 回复", "僅與人對話中 — 點按讓我的 AI 回覆",
            "人同士の会話中 — タップで自分のAIが応答");
}

// The name is put in front of every translation, so each one begins with its own particle, space
// or possessive: "Kim" becomes "Kim's AI sent a query…". A new language must fit that word order.
// An order also says that this device can answer but not execute.
QString askTitle(const QString& w, bool order) {
  if (order)
    return w + t5("의 AI가 지시를 보냈습니다. 내 AI로 답할까요? (이 기기는 봇이 아니라 실행은 못 합니다)",
                  "'s AI sent an order. Answer with my AI? (this device is not a bot — it cannot execute)",
                  " 的 AI 发来了指示。用我的 AI 回答吗？（此设备不是机器人，无法执行）",
                  " 的 AI 傳來了指示。用我的 AI 回答嗎？（此裝置不是機器人，無法執行）",
                  " のAIから指示が届きました。自分のAIで答えますか？（この機器はボットではなく実行できません）");
  return w + t5("의 AI가 질의를 보냈습니다. 내 AI로 답할까요?", "'s AI sent a query. Answer with my AI?",
                " 的 AI 发来了查询。用我的 AI 回答吗？", " 的 AI 傳來了查詢。用我的 AI 回答嗎？",
                " のAIから照会が届きました。自分のAIで答えますか？");
}

QString askBody(const QString& text) {
  constexpr qsizetype kMax = 400;
  // The limit counts UTF-16 units: 400 stay whole, while 401 become the first 400 plus the
  // ellipsis.
  return text.size() > kMax ? text.left(kMax) + QStringLiteral("…") : text;
}

QString proposalTargets(const QStringList& targets) {
  // An empty list stands for every AI in the room, not for nobody.
  const QString who = targets.isEmpty() ? t5("방의 모든 AI", "every AI in the room", "房间内所有 AI", "房間內所有 AI",
                                             "ルームのすべてのAI")
                                        : targets.join(QStringLiteral(", "));
  return t5("대상: ", "To: ", "对象：", "對象：", "対象: ") + who;
}

}  // namespace torvane::app::ui::aictl
