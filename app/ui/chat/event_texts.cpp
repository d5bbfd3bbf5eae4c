/*
 * Rebuilds a message's text in the current language from its stored kind and positional arguments.
 * The kind picks one text builder; a kind that matches no branch, or a branch whose argument count
 * does not fit, yields none.
 */
#include "app/ui/chat/event_texts.h"

#include "app/chat/ai/setup_texts.h"
#include "app/chat/chat_service.h"
#include "app/chat/host/chat_host_server.h"
#include "app/core/i18n.h"

namespace torvane::app::ui {

using chat::ChatMessage;

namespace {

bool is(const ChatMessage& m, const char* kind) { return m.kind && *m.kind == QLatin1String(kind); }

// A missing argument reads as an empty string, so a room_intro stored without arguments passes
// false instead of reading past the list.
QString arg(const ChatMessage& m, qsizetype i) { return i < m.kindArgs.size() ? m.kindArgs[i] : QString(); }

}  // namespace

std::optional<QString> eventText(const ChatMessage& m) {
  if (!m.kind) return std::nullopt;
  const int lang = static_cast<int>(i18n::currentLang());
  if (is(m, "chat_intro")) return chat::greetingText(lang);
  if (is(m, "room_intro")) return chat::roomIntroText(lang, arg(m, 0) == QLatin1String("named"));
  if ((is(m, "bot_added") || is(m, "bot_removed")) && m.kindArgs.size() == 2)
    return chat::botChangeText(arg(m, 0), is(m, "bot_added"), arg(m, 1));
  if (!is(m, "setup_needed")) return std::nullopt;
  const QString what = arg(m, 0);
  const QString info = QStringLiteral("ℹ️ ");
  // The count of 4 includes the reason at index 0, so three values follow it.
  if (what == QLatin1String("engine_missing") && m.kindArgs.size() == 4)
    return info + chat::engineMissingText(arg(m, 1), arg(m, 2), arg(m, 3) == QLatin1String("claude"));
  if (what == QLatin1String("custom_empty")) return info + chat::customCommandMissingText();
  if (what == QLatin1String("engine_killed") && m.kindArgs.size() == 4)
    return info + chat::engineKilledText(arg(m, 1), arg(m, 2).toInt(), arg(m, 3) == QLatin1String("arch"));
  return std::nullopt;
}

}  // namespace torvane::app::ui
