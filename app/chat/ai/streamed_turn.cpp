/*
 * Rebuilds a streamed reply from body pieces cut at arbitrary places: bytes collect in a buffer,
 * each newline releases one line, and a parsed line replaces the reply gathered so far. After the
 * body's end, finish handles a last line that came without a newline.
 */
#include "app/chat/ai/streamed_turn.h"

#include <nlohmann/json.hpp>

#include "app/chat/host/peer_json.h"

namespace torvane::app::chat {

bool StreamedTurn::takeLine(const QByteArray& raw) {
  const QByteArray line = raw.trimmed();
  if (line.isEmpty()) return false;
  const std::string_view text(line.constData(), static_cast<size_t>(line.size()));
  if (peerJsonRefusal(text)) return false;
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  if (auto d = j.find("done"); d != j.end() && d->is_boolean() && d->get<bool>()) done = true;
  // An error line returns before reply and actions are touched, so the text streamed so far stays.
  // done is read first, so one line can set both.
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    error = e->is_string() ? QString::fromStdString(e->get<std::string>()) : QString::fromStdString(e->dump());
    return false;
  }
  if (auto r = j.find("reply"); r != j.end() && r->is_string()) reply = QString::fromStdString(r->get<std::string>());
  actions.clear();
  if (auto a = j.find("actions"); a != j.end() && a->is_array()) {
    for (const json& x : *a) actions.push_back(AiAction::fromJson(x));
  }
  return true;
}

void StreamedTurn::take(const QByteArray& piece, const std::function<void()>& changed) {
  // status has to be set before the first piece, since its initial 0 drops everything.
  if (status != 200) return;
  pending_ += piece;
  qsizetype nl;
  while ((nl = pending_.indexOf('\n')) >= 0) {
    const QByteArray line = pending_.left(nl);
    pending_.remove(0, nl + 1);
    if (takeLine(line) && changed) changed();
  }
}

void StreamedTurn::finish(const std::function<void()>& changed) {
  if (pending_.isEmpty()) return;
  if (takeLine(std::exchange(pending_, {})) && changed) changed();
}

}  // namespace torvane::app::chat
