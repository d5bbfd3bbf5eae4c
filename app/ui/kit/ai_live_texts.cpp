/*
 * Gives the AI live chip its texts by language index and relays the locale's change signal. The
 * label methods take the index as an argument, so a QML binding that passes lang is evaluated
 * again when langChanged fires.
 */
#include "app/ui/kit/ai_live_texts.h"

#include <algorithm>

#include "app/core/i18n.h"
#include "app/core/locale_controller.h"

namespace torvane::app::ui {

namespace {

// Out-of-range indexes are clamped: -1 reads entry 0 and 7 reads entry 4.
QString pick(const char* const (&texts)[5], int lang) { return QString::fromUtf8(texts[std::clamp(lang, 0, 4)]); }

}  // namespace

AiLiveTexts::AiLiveTexts() {
  connect(&LocaleController::instance(), &LocaleController::localeChanged, this, &AiLiveTexts::langChanged);
}

AiLiveTexts* AiLiveTexts::create(QQmlEngine*, QJSEngine*) { return new AiLiveTexts; }

// The cast relies on the enum's order matching the text arrays.
int AiLiveTexts::lang() const { return static_cast<int>(i18n::currentLang()); }

QString AiLiveTexts::stopLabel(int lang) {
  static const char* const kTexts[5] = {"AI 응답 중지", "Stop AI response", "停止 AI 回复", "停止 AI 回覆",
                                        "AI の応答を停止"};
  return pick(kTexts, lang);
}

QString AiLiveTexts::respondingLabel(int lang) {
  static const char* const kTexts[5] = {"AI 응답 중", "AI is responding", "AI 正在回复", "AI 正在回覆", "AI が応答中"};
  return pick(kTexts, lang);
}

}  // namespace torvane::app::ui
