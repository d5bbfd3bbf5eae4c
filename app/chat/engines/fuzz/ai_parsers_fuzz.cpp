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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parser = newParser();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  qsizetype steps = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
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
