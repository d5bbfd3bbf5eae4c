/*
 * Decides how one chat message is drawn and what its parts say, handing back lists, enums, texts
 * and inks. drawingFor settles whether the message is a bubble at all; for a bubble, flagsFor
 * feeds the border, the background and contentsFor, and the chip and line functions fill the
 * blocks that contentsFor lists. The sorting rests on the role, the kind string and fixed Korean
 * prefixes in the stored text, so those prefixes stay Korean whatever language is shown. Beyond
 * constant tables no state is kept, and labels are worded anew at each call.
 */
#include "app/ui/chat/core/bubble_rules.h"

#include <QDateTime>
#include <QHash>

#include "app/core/display_name.h"
#include "app/core/i18n.h"
#include "app/ui/chat/core/message_text.h"

namespace torvane::app::ui::bubble {

namespace {

using i18n::tr;
using chat::json;

// Strips the front only, so the prefix tests below tolerate leading blank lines or spaces while
// the rest of the text stays as stored.
QString leftTrimmed(const QString& t) {
  qsizetype i = 0;
  while (i < t.size() && t[i].isSpace()) ++i;
  return t.mid(i);
}

bool isKind(const ChatMessage& m, const char* k) { return m.kind && *m.kind == QLatin1String(k); }
bool hasText(const std::optional<QString>& v) { return v && !v->isEmpty(); }

// The result points into the message's own JSON, so it must not outlive the message or a change to
// its marks. Null means no marks, marks that are not an object, or no such key; a key that holds
// JSON null still gives a pointer, so callers test the type as well.
const json* markAt(const ChatMessage& m, const char* key) {
  if (!m.marks || !m.marks->is_object()) return nullptr;
  const auto it = m.marks->find(key);
  return it == m.marks->end() ? nullptr : &*it;
}

// A missing or non-numeric value counts as 0, which marksLine turns into no chip. A fraction is
// cut, so 2.7 counts as 2.
qint64 markCount(const ChatMessage& m, const char* key) {
  const json* v = markAt(m, key);
  return v && v->is_number() ? v->get<qint64>() : 0;
}

// Entries that are not strings are skipped one by one, so a bad entry does not cost the others
// their chips. Order and duplicates are kept.
QStringList markTexts(const ChatMessage& m, const char* key) {
  QStringList out;
  const json* v = markAt(m, key);
  if (!v || !v->is_array()) return out;
  for (const json& e : *v)
    if (e.is_string()) out << QString::fromStdString(e.get<std::string>());
  return out;
}

// A missing or empty sender becomes "?", which keeps the order and query lines readable.
QString senderShort(const ChatMessage& m) {
  return display_name::shortDisplayName(hasText(m.sender) ? *m.sender : QStringLiteral("?"));
}

}  // namespace

QString cleanText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // Tab (0x09), line feed (0x0A) and carriage return (0x0D) fall between these ranges and stay,
    // because the text's layout needs them. Surrogate units lie far above the ranges, so emoji
    // pass through whole.
    const bool control = (u <= 0x08) || u == 0x0B || u == 0x0C || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
    if (!control) out += c;
  }
  return out;
}

bool isFailureNotice(const QString& text) {
  const QString t = leftTrimmed(text);
  // The signs are matched as prefixes, so the warning sign counts with or without the variation
  // selector that may follow it.
  for (const char16_t* p : {u"⚠", u"❌", u"❗", u"🛑"})
    if (t.startsWith(QString::fromUtf16(p))) return true;
  return false;
}

bool isCannedIntro(const ChatMessage& m) { return isKind(m, "chat_intro") || isKind(m, "room_intro"); }

bool isAutoSystemMsg(const ChatMessage& m) {
  return m.role == ChatRole::user && leftTrimmed(m.text).startsWith(QStringLiteral("[pelsune 자동]"));
}

bool isBgNoticeMsg(const ChatMessage& m) {
  if (m.role != ChatRole::assistant) return false;
  const QString t = leftTrimmed(m.text);
  // Here the warning sign must carry its variation selector, since more text follows it in the
  // prefix; the bare sign followed by a space does not match.
  for (const char16_t* p : {u"⏳ 백그라운드 작업", u"✅ 백그라운드 작업", u"\u26A0\uFE0F 백그라운드 작업"})
    if (t.startsWith(QString::fromUtf16(p))) return true;
  return false;
}

bool isProcessMsg(const ChatMessage& m) { return isAutoSystemMsg(m) || isBgNoticeMsg(m); }

QString processSummary(const ChatMessage& m) {
  QString t = leftTrimmed(m.text);
  if (isAutoSystemMsg(m)) {
    const qsizetype at = t.indexOf(QStringLiteral("로그:"));
    // The text begins with the automatic prefix, so a found log label sits past index 0. "[pelsune
    // 자동] done 로그: /tmp/x" is cut to "[pelsune 자동] done", the trailing space going in the final
    // trim.
    if (at > 0) t = t.left(at);
  }
  const qsizetype nl = t.indexOf(QLatin1Char('\n'));
  // Runs after the log cut, so the summary is one line whether the log label stood on the first
  // line or further down.
  if (nl >= 0) t = t.left(nl);
  return t.trimmed();
}

// Judges by the wording, in order. A leading warning sign means failure. Without "exit 0", any
// "exit " does, so "exit 1" fails and a text with no exit code passes. With "exit 0", one of the
// error markers must also appear, so "exit 0" followed by "Error:" still fails.
bool processFailed(const ChatMessage& m) {
  const QString& t = m.text;
  if (isFailureNotice(t)) return true;
  if (!t.contains(QStringLiteral("exit 0"))) return t.contains(QStringLiteral("exit "));
  return t.contains(QStringLiteral("error - ")) || t.contains(QStringLiteral("Error:")) ||
         t.contains(QStringLiteral("[오류 출력]"));
}

QString processLine(const ChatMessage& m) {
  return isAutoSystemMsg(m) ? QStringLiteral("시스템 · ") + processSummary(m) : processSummary(m);
}

Drawing drawingFor(const ChatMessage& m) {
  if (m.role == ChatRole::system) return Drawing::notice;
  // Has to come before the bubble default, because process messages carry the ordinary user or
  // assistant role and only their text sets them apart.
  if (isProcessMsg(m)) return Drawing::process;
  if (m.role == ChatRole::user && (isKind(m, "model_redo") || isKind(m, "judge_redo"))) return Drawing::nothing;
  // An assistant message without text still gets a bubble when it has actions, since the action
  // log needs one to sit in.
  if (m.role == ChatRole::assistant && m.text.isEmpty() && m.actions.empty()) return Drawing::nothing;
  return Drawing::bubble;
}

Flags flagsFor(const ChatMessage& m, const QString& userEmail) {
  Flags f;
  const bool user = m.role == ChatRole::user;
  // A user message with no sender counts as the user's own, so otherPerson is set only when a
  // different sender is known. The address must match exactly, including case.
  f.own = user && (!hasText(m.sender) || *m.sender == userEmail);
  f.otherPerson = user && !f.own;
  // Besides the two kinds, a text that begins with one of the two Korean summary headings counts
  // as an exchange. Replies are ruled out before that test, so a reply that opens with such a
  // heading keeps the normal look. The headings are matched without trimming.
  f.aiExchange = !user &&
                 (isKind(m, "ai_query") || isKind(m, "ai_order") ||
                  (!isKind(m, "ai_reply") && !isKind(m, "ai_order_reply") &&
                   (m.text.startsWith(QStringLiteral("질의 종합")) || m.text.startsWith(QStringLiteral("지시 종합")))));
  return f;
}

Border borderFor(const Flags& f, bool currentHit) {
  // Tested first so that the hit also shows on the user's own bubbles, which otherwise have no
  // border.
  if (currentHit) return {Ink::orange, 1.6};
  if (f.own) return {Ink::none, 0};
  if (f.aiExchange) return {Ink::aiBorder, 1};
  return {Ink::cardBorder, 1};
}

// Own needs the user role and aiExchange needs any other, so the two are never set together and
// the order of these tests does not affect the colour.
Ink backgroundFor(const Flags& f) {
  if (f.own) return Ink::myBubble;
  if (f.aiExchange) return Ink::amberWash;
  return Ink::panel;
}

// Chips come out in a fixed order: basis or its absence, decisions, conflicts, to-dos, open
// points. contentsFor calls this too and leaves the block out when the list is empty.
std::vector<Chip> marksLine(const ChatMessage& m) {
  std::vector<Chip> out;
  const json* basis = markAt(m, "basis");
  // A basis that is not a string reads as empty, which lets the noBasis mark below have its say.
  const QString b = basis && basis->is_string() ? QString::fromStdString(basis->get<std::string>()) : QString();
  if (!b.isEmpty()) {
    // The first character is the grade and the rest the reference. "a 3.2" shows as "Basis 3.2"
    // and a bare "a" as "Basis a"; a bare "b" shows as "Basis unclear", the trim removing the
    // joining space. Any other first character means not in the plan.
    const QChar kind = b[0];
    const QString ref = b.mid(1).trimmed();
    if (kind == QLatin1Char('a')) {
      const QString word = tr(QStringLiteral("근거"), QStringLiteral("Basis"),
                              {QStringLiteral("依据"), QStringLiteral("依據"), QStringLiteral("根拠")});
      out.push_back({(word + QLatin1Char(' ') + (ref.isEmpty() ? QStringLiteral("a") : ref)).trimmed(), Ink::successInk,
                     Ink::successInk});
    } else if (kind == QLatin1Char('b')) {
      const QString word = tr(QStringLiteral("근거 애매"), QStringLiteral("Basis unclear"),
                              {QStringLiteral("依据不明"), QStringLiteral("依據不明"), QStringLiteral("根拠あいまい")});
      out.push_back({(word + QLatin1Char(' ') + ref).trimmed(), Ink::noticeInk, Ink::noticeInk});
    } else {
      out.push_back({tr(QStringLiteral("기획서에 없음"), QStringLiteral("Not in the plan"),
                        {QStringLiteral("计划中没有"), QStringLiteral("計畫中沒有"), QStringLiteral("計画書に無し")}),
                     Ink::noticeInk, Ink::noticeInk});
    }
  } else if (const json* nb = markAt(m, "noBasis"); nb && nb->is_boolean() && nb->get<bool>()) {
    // Reached only without a usable basis, and only for a real JSON true; a 1 or the string "true"
    // adds no chip.
    out.push_back({tr(QStringLiteral("근거 없음"), QStringLiteral("No basis"),
                      {QStringLiteral("无依据"), QStringLiteral("無依據"), QStringLiteral("根拠なし")}),
                   Ink::textMuted, Ink::textMuted, 0.15});
  }
  // One chip for each id. The placeholder is filled after the language is chosen, so each
  // translation can put the id where its grammar wants it.
  for (const QString& id : markTexts(m, "decisions"))
    out.push_back({tr(QStringLiteral("결정 {id} 기록"), QStringLiteral("Decision {id} recorded"),
                      {QStringLiteral("已记录决定 {id}"), QStringLiteral("已記錄決定 {id}"),
                       QStringLiteral("決定 {id} を記録")})
                       .replace(QStringLiteral("{id}"), id),
                   Ink::accent, Ink::accent});
  for (const QString& id : markTexts(m, "conflicts"))
    out.push_back({tr(QStringLiteral("결정 충돌 → 미해결 ({id})"), QStringLiteral("Conflicts with {id} → open"),
                      {QStringLiteral("与 {id} 冲突 → 未解决"), QStringLiteral("與 {id} 衝突 → 未解決"),
                       QStringLiteral("{id} と衝突 → 未解決")})
                       .replace(QStringLiteral("{id}"), id),
                   Ink::danger, Ink::danger});
  // Zero and negative counts add no chip, and neither does a value that is not a number.
  if (const qint64 n = markCount(m, "todos"); n > 0)
    out.push_back({tr(QStringLiteral("할 일 +{n}"), QStringLiteral("To-do +{n}"),
                      {QStringLiteral("待办 +{n}"), QStringLiteral("待辦 +{n}"), QStringLiteral("やること +{n}")})
                       .replace(QStringLiteral("{n}"), QString::number(n)),
                   Ink::accent, Ink::accent});
  if (const qint64 n = markCount(m, "opens"); n > 0)
    out.push_back({tr(QStringLiteral("미해결 +{n}"), QStringLiteral("Open +{n}"),
                      {QStringLiteral("未解决 +{n}"), QStringLiteral("未解決 +{n}"), QStringLiteral("未解決 +{n}")})
                       .replace(QStringLiteral("{n}"), QString::number(n)),
                   Ink::amberInk, Ink::amberWash, 1.0});
  return out;
}

std::vector<Chip> botAuthorChips(const ChatMessage& m) {
  std::vector<Chip> out;
  const QString label = m.botLabel.value_or(QString());
  // The badge is worked out together with the label, so a message without a label passes an empty
  // one; the chip is left out when no badge comes back or it is empty.
  if (const auto badge = display_name::displayBotBadge(m.botBadge, label); badge && !badge->isEmpty())
    out.push_back({*badge, Ink::accent, Ink::accent});
  if (isKind(m, "ai_order_reply")) {
    // The partial flag matters only here: an order reply reads "In progress" while it is set and
    // "Order result" once it is not. A query reply has a single wording.
    out.push_back({m.partial
                       ? tr(QStringLiteral("진행 중"), QStringLiteral("In progress"),
                            {QStringLiteral("进行中"), QStringLiteral("進行中"), QStringLiteral("進行中")})
                       : tr(QStringLiteral("지시 결과"), QStringLiteral("Order result"),
                            {QStringLiteral("指示结果"), QStringLiteral("指示結果"), QStringLiteral("指示の結果")}),
                   Ink::amberInk, Ink::amberWash, 1.0});
  } else if (isKind(m, "ai_reply")) {
    out.push_back({tr(QStringLiteral("질의 답"), QStringLiteral("Query reply"),
                      {QStringLiteral("查询回复"), QStringLiteral("查詢回覆"), QStringLiteral("照会への回答")}),
                   Ink::amberInk, Ink::amberWash, 1.0});
  }
  return out;
}

QString orderChipText() {
  return tr(QStringLiteral("AI 지시"), QStringLiteral("AI order"),
            {QStringLiteral("AI 指示"), QStringLiteral("AI 指示"), QStringLiteral("AI 指示")});
}

QString queryChipText() {
  return tr(QStringLiteral("AI 질의"), QStringLiteral("AI query"),
            {QStringLiteral("AI 查询"), QStringLiteral("AI 查詢"), QStringLiteral("AI 照会")});
}

QString aiOrderLine(const ChatMessage& m) {
  // No targets means that the order went to every bot in the room, so the line says that instead
  // of leaving a gap.
  const QString targets = m.targets.isEmpty()
                              ? tr(QStringLiteral("방의 모든 봇"), QStringLiteral("all bots in the room"),
                                   {QStringLiteral("房间所有机器人"), QStringLiteral("房間所有機器人"),
                                    QStringLiteral("ルームの全ボット")})
                              : m.targets.join(QStringLiteral(", "));
  return tr(QStringLiteral("{sender}의 AI가 {targets}에게"), QStringLiteral("{sender}'s AI to {targets}"),
            {QStringLiteral("{sender} 的 AI 指示 {targets}"), QStringLiteral("{sender} 的 AI 指示 {targets}"),
             QStringLiteral("{sender} のAIが {targets} へ")})
      .replace(QStringLiteral("{sender}"), senderShort(m))
      .replace(QStringLiteral("{targets}"), targets);
}

QString aiQueryLine(const ChatMessage& m) {
  return tr(QStringLiteral("{sender}의 AI가 방의 다른 AI들에게"),
            QStringLiteral("{sender}'s AI asks the room's other AIs"),
            {QStringLiteral("{sender} 的 AI 向房间其他 AI 提问"), QStringLiteral("{sender} 的 AI 向房間其他 AI 提問"),
             QStringLiteral("{sender} のAIがルームの他のAIに照会")})
      .replace(QStringLiteral("{sender}"), senderShort(m));
}

QString rerunTag(const QString& modelLabel) {
  return tr(QStringLiteral("{label}로 다시 받음"), QStringLiteral("re-run on {label}"),
            {QStringLiteral("re-run on {label}"), QStringLiteral("re-run on {label}"),
             QStringLiteral("re-run on {label}")})
      .replace(QStringLiteral("{label}"), modelLabel);
}

// Lists the blocks a bubble needs, in a fixed order. A bot's message with a label, text holding a
// link and a time gives botAuthor, text, linkPreview, time. The chip and line functions supply the
// words, so a block's condition here has to agree with what its function returns.
std::vector<Content> contentsFor(const ChatMessage& m, const Flags& f) {
  std::vector<Content> out;
  const bool user = m.role == ChatRole::user;
  // The chain yields at most one header, so a query that also has a bot label shows the query
  // header and no author. An order gets its header in any role, while the other two are withheld
  // from user messages.
  if (!user && isKind(m, "ai_query"))
    out.push_back(Content::queryHeader);
  else if (isKind(m, "ai_order"))
    out.push_back(Content::orderHeader);
  else if (!user && hasText(m.botLabel))
    out.push_back(Content::botAuthor);
  if (!user && hasText(m.modelRedo)) out.push_back(Content::rerunTag);
  // Building the chips just to test for emptiness keeps this block in step with marksLine: it
  // exists exactly when there is a chip to show.
  if (!user && !marksLine(m).empty()) out.push_back(Content::marks);
  if (f.otherPerson) out.push_back(Content::senderName);
  if (!m.attachments.isEmpty()) out.push_back(Content::attachments);
  // Cleaned before the tests, so a message of control characters alone gets neither a text block
  // nor a link preview.
  const QString text = cleanText(m.text);
  if (!text.isEmpty()) out.push_back(Content::text);
  if (!extractUrls(text).isEmpty()) out.push_back(Content::linkPreview);
  // A known model or judgment is enough to show the log, even when the AI took no action.
  if (!user && (!m.actions.empty() || hasText(m.model) || hasText(m.judgment))) out.push_back(Content::actionLog);
  if (!user && hasText(m.guideAction)) out.push_back(Content::guideButton);
  // A time of zero or below counts as unknown and leaves the time out.
  if (m.ts > 0) out.push_back(Content::time);
  return out;
}

// Expects text already passed through cleanText, so its link count matches the one contentsFor
// works from. Empty text gives an empty menu.
std::vector<MenuItem> menuItems(const QString& cleanedText) {
  std::vector<MenuItem> out;
  const QStringList urls = extractUrls(cleanedText);
  if (!cleanedText.isEmpty())
    out.push_back({QStringLiteral("copy"),
                   tr(QStringLiteral("메시지 복사"), QStringLiteral("Copy message"),
                      {QStringLiteral("复制消息"), QStringLiteral("複製訊息"), QStringLiteral("メッセージをコピー")})});
  // One link and several share the id "links" and differ only in the label, so whatever handles
  // that id must cope with both. Three links give "Copy all 3 links".
  if (urls.size() == 1)
    out.push_back({QStringLiteral("links"), tr(QStringLiteral("링크 주소 복사"), QStringLiteral("Copy link address"),
                                               {QStringLiteral("复制链接地址"), QStringLiteral("複製連結網址"),
                                                QStringLiteral("リンクアドレスをコピー")})});
  else if (urls.size() > 1)
    out.push_back({QStringLiteral("links"),
                   tr(QStringLiteral("링크 주소 모두 복사 ({n}개)"), QStringLiteral("Copy all {n} links"),
                      {QStringLiteral("复制全部 {n} 个链接"), QStringLiteral("複製全部 {n} 個連結"),
                       QStringLiteral("リンク {n} 件をすべてコピー")})
                       .replace(QStringLiteral("{n}"), QString::number(urls.size()))});
  return out;
}

QString copiedText() {
  return tr(QStringLiteral("복사했습니다"), QStringLiteral("Copied"),
            {QStringLiteral("已复制"), QStringLiteral("已複製"), QStringLiteral("コピーしました")});
}

QString actionLogTitle(qsizetype steps) {
  // Zero steps is a normal case, because contentsFor also shows the log for a model or judgment
  // alone.
  if (steps <= 0)
    return tr(QStringLiteral("AI가 한 일 · 없음"), QStringLiteral("What the AI did · none"),
              {QStringLiteral("AI 执行的操作 · 无"), QStringLiteral("AI 執行的操作 · 無"),
               QStringLiteral("AI が行った操作 · なし")});
  const QString n = QString::number(steps);
  return tr(QStringLiteral("AI가 한 일 · %1개").arg(n), QStringLiteral("What the AI did · %1").arg(n),
            {QStringLiteral("AI 执行的操作 · %1 项").arg(n), QStringLiteral("AI 執行的操作 · %1 項").arg(n),
             QStringLiteral("AI が行った操作 · %1 件").arg(n)});
}

// Shows the device's local time zone on the 24-hour clock; the date is left out.
QString fmtBubbleTime(qint64 epochSeconds) {
  return QDateTime::fromSecsSinceEpoch(epochSeconds).toLocalTime().toString(QStringLiteral("HH:mm"));
}

QString toolIcon(const QString& tool) {
  static const QHash<QString, QString> icons{
      {QStringLiteral("Read"), QStringLiteral("document")},  {QStringLiteral("Write"), QStringLiteral("edit")},
      {QStringLiteral("Edit"), QStringLiteral("edit")},      {QStringLiteral("NotebookEdit"), QStringLiteral("edit")},
      {QStringLiteral("Bash"), QStringLiteral("terminal")},  {QStringLiteral("PowerShell"), QStringLiteral("terminal")},
      {QStringLiteral("Grep"), QStringLiteral("search")},    {QStringLiteral("Glob"), QStringLiteral("search")},
      {QStringLiteral("WebFetch"), QStringLiteral("globe")}, {QStringLiteral("WebSearch"), QStringLiteral("globe")}};
  // Names must match exactly, including case; any tool not in the table gets the wrench.
  return icons.value(tool, QStringLiteral("wrench"));
}

// Returns a reference that buildModelSheet holds on to, so each branch must name a list that
// outlives the call. That is why kinds without choices share a static empty list rather than
// getting a temporary one.
const QList<ModelChoice>& ladderFor(AiEngineKind kind) {
  static const QList<ModelChoice> none;
  switch (kind) {
    case AiEngineKind::claude: return kClaudeModelChoices;
    case AiEngineKind::codex: return kCodexEffortChoices;
    case AiEngineKind::antigravity: return kAntigravityModelChoices;
    case AiEngineKind::gemini:
    case AiEngineKind::custom: break;
  }
  return none;
}

Ink tierInk(const QList<ModelChoice>& ladder, const QString& model) {
  const qsizetype n = ladder.size();
  // With fewer than two rungs there is nothing to rank, and the check also keeps the n - 2 index
  // below from going negative.
  if (n < 2) return Ink::accentInk;
  // Colour goes by position from the top: on a ladder a, b, c the model c gets noticeInk, b gets
  // successInk and a gets accentInk. An id not on the ladder gets accentInk too.
  if (ladder[n - 1].id == model) return Ink::noticeInk;
  if (ladder[n - 2].id == model) return Ink::successInk;
  return Ink::accentInk;
}

// With an action the tip invites a choice and the border is accented; without one the tip repeats
// the label and the border is the plain card's.
LogChip modelChip(const QList<ModelChoice>& ladder, const QString& model, bool hasAction) {
  const QString label = modelLabelOf(ladder, model);
  const QString tip = hasAction ? tr(QStringLiteral("모델 선택"), QStringLiteral("Choose model")) : label;
  return {label, tip, tierInk(ladder, model), hasAction ? Ink::accent : Ink::cardBorder, true};
}

QString shownJudgment(const QString& judgment) {
  // Judgments are stored in Korean, so Korean readers get the stored text untouched.
  if (i18n::useKorean()) return judgment;
  struct Word {
    const char* stored;
    const char* en;
    const char* zh;
    const char* zhHant;
    const char* ja;
  };
  // The stored words of a judgment, longest first.
  static const Word kWords[] = {
      {" → 작업(AI 재분류)", " → task (AI reclassified)", " → 任务 (AI 重新分类)", " → 任務 (AI 重新分類)",
       " → 作業 (AI が再分類)"},
      {"간단질문", "Quick question", "简单问题", "簡單問題", "簡単な質問"},
      {"작업지시", "Task", "任务指示", "任務指示", "作業指示"},
      {"산출물", "Deliverable", "产出物", "產出物", "成果物"},
      {"변경요청", "Change request", "变更请求", "變更請求", "変更依頼"},
      {"사용자 ", "User ", "用户 ", "使用者 ", "ユーザー "},
  };
  QString out = judgment;
  // Known fragments are swapped in place and anything else stays as stored. In English "간단질문 →
  // 작업(AI 재분류)" first has its ending replaced and then its start, giving "Quick question → task
  // (AI reclassified)". A new stored word needs a row here, or it appears in Korean in every
  // language.
  for (const Word& w : kWords) {
    const QString stored = QString::fromUtf8(w.stored);
    if (out.contains(stored)) out.replace(stored, i18n::t5(w.stored, w.en, w.zh, w.zhHant, w.ja));
  }
  return out;
}

// The judgment is translated before the action's words are added, so the table only ever sees the
// stored text. In English "간단질문" becomes "Quick question · as task ↻" with an action and plain
// "Quick question" without.
LogChip judgeChip(const QString& stored, bool hasAction) {
  const QString judgment = shownJudgment(stored);
  if (hasAction)
    return {judgment + QStringLiteral(" · ") + tr(QStringLiteral("작업으로"), QStringLiteral("as task")) +
                QStringLiteral(" ↻"),
            tr(QStringLiteral("확인 단계를 붙여 작업으로 다시 받기"), QStringLiteral("Redo as a task (with checks)")),
            Ink::accentInk, Ink::accent, false};
  return {judgment, tr(QStringLiteral("이 턴의 분류"), QStringLiteral("How this turn was classified")), Ink::accentInk,
          Ink::cardBorder, false};
}

QString startModelText(const QList<ModelChoice>& ladder, const std::optional<QString>& from,
                       const std::optional<QString>& model) {
  // There is text only when both models are known and differ; a turn that stayed on its first
  // model gives an empty string. Ids are compared, not labels.
  if (!hasText(from) || !hasText(model) || *from == *model) return {};
  // The arrow is left trailing because only the starting model is named here.
  return modelLabelOf(ladder, *from) + QStringLiteral(" →");
}

ReasonLine reasonLine(const std::optional<QString>& reason, bool suggested) {
  // Without a reason the whole line is empty, even if suggested is set. Otherwise suggested picks
  // the lead-in and the ink, and the reason follows unchanged and untranslated.
  if (!hasText(reason)) return {};
  if (suggested)
    return {tr(QStringLiteral("fable 권장: "), QStringLiteral("fable suggested: ")) + *reason, Ink::noticeInk};
  return {tr(QStringLiteral("올린 이유: "), QStringLiteral("Raised because: ")) + *reason, Ink::textMuted};
}

}  // namespace torvane::app::ui::bubble
