// libFuzzer entry point over feed of one engine output parser (TORVANE_FUZZ_PARSER: claude,
// codex, app_server, antigravity, plain). The input is split into lines as an engine's
// output would be; a parser must never throw, never lose a tool step and keep its reply
// readable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "app/chat/engines/ai_stream_parser.h"
#include "app/chat/engines/json_text.h"
#include "app/chat/engines/text_delta_line.h"

using namespace torvane::app;

namespace {

std::unique_ptr<AiStreamParser> newParser() {
  const char* kind = std::getenv("TORVANE_FUZZ_PARSER");
  const std::string_view k = kind ? kind : "claude";
  if (k == "codex") return std::make_unique<CodexStreamParser>();
  if (k == "app_server") return std::make_unique<CodexAppServerParser>();
  if (k == "antigravity") return std::make_unique<AntigravityStreamParser>();
  if (k == "plain") return std::make_unique<PlainTextParser>();
  return std::make_unique<ClaudeStreamParser>();
}

// The one-pass text delta reader answers only where the full parser reads the same text.
void checkTextDelta(std::string_view line) {
  const auto fast = claudeTextDelta(line);
  if (!fast) return;
  const auto j = parseJsonObjectLine(line);
  if (!j) __builtin_trap();
  const Json* ev = member(*j, "event");
  const Json* d = ev && ev->is_object() ? member(*ev, "delta") : nullptr;
  const Json* t = d && d->is_object() ? member(*d, "text") : nullptr;
  if (!t || !t->is_string() || t->get_ref<const std::string&>() != *fast) __builtin_trap();
  if (textOr(*j, "type") != QLatin1String("stream_event") ||
      textOr(*ev, "type") != QLatin1String("content_block_delta") || textOr(*d, "type") != QLatin1String("text_delta"))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parser = newParser();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  qsizetype steps = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    checkTextDelta(line);
    const bool changed = parser->feed(line);
    if (parser->actions().size() < steps) __builtin_trap();
    if (changed) (void)parser->replySoFar().size();
    steps = parser->actions().size();
  }
  for (const AiAction& a : parser->actions()) {
    auto back = AiAction::fromJson(a.toJson());
    if (!back || !(*back == a)) __builtin_trap();
  }
  (void)parser->replySoFar();
  return 0;
}
