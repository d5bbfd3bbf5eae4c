/*
 * Checks JSON text from another device and turns it into an object. A linear scan of the raw bytes
 * comes first and refuses text that is too long, too deep or too dense, so the parser builds no
 * tree for it. Large bodies take the same path on the one-thread pool, where big documents are
 * also handed for release.
 */
#include "app/chat/host/peer_json.h"

#include <stdexcept>

namespace torvane::app::chat {

std::optional<QString> peerJsonRefusal(std::string_view text, qint64 maxBytes) {
  if (static_cast<qint64>(text.size()) > maxBytes) return QStringLiteral("larger than %1 bytes").arg(maxBytes);
  int depth = 0;
  qint64 values = 0;  // containers and separators: about one per value
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      // Brackets and commas inside a string are skipped, so message text full of them adds no
      // depth and no values.
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        ++values;
        if (++depth > kMaxPeerJsonDepth) return QStringLiteral("nested deeper than %1").arg(kMaxPeerJsonDepth);
        break;
      case ']':
      // Mismatched brackets pass this scan; the parser is what rejects them.
      case '}': --depth; break;
      case ',': ++values; break;
      default: break;
    }
  }
  // Real texts spend well over eight bytes on each value (keys, ids, texts).
  if (values > static_cast<qint64>(text.size()) / 8 + 4096) return QStringLiteral("too many values for its size");
  // A text of 80000 bytes gets here with at most 10000 + 4096 = 14096 counted values.
  return std::nullopt;
}

nlohmann::json parsePeerObject(const QByteArray& text) {
  const std::string_view view(text.constData(), static_cast<size_t>(text.size()));
  if (const auto why = peerJsonRefusal(view)) throw std::runtime_error("host reply refused: " + why->toStdString());
  // With exceptions off, malformed text comes back as a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(view, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("host reply is not JSON");
  if (!j.is_object()) throw std::runtime_error("host reply is not a JSON object");
  return j;
}

QThreadPool* peerReadPool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;  // lives to the end of the process, like the global pool
    p->setMaxThreadCount(1);
    return p;
  }();
  return pool;
}

void releaseOffLoop(nlohmann::json&& doc) {
  if (!doc.is_structured()) return;
  auto owned = std::make_shared<nlohmann::json>(std::move(doc));
  peerReadPool()->start([owned]() mutable { owned.reset(); });
}

QCoro::Task<nlohmann::json> parsePeerObjectOffLoop(QByteArray text) {
  // Both branches throw the same errors, since offLoop rethrows in the caller.
  if (text.size() < kPeerJsonOffLoopBytes) co_return parsePeerObject(text);
  // Named, not a temporary: GCC 12 mishandles temporaries inside co_await.
  std::function<nlohmann::json()> work = [text = std::move(text)] { return parsePeerObject(text); };
  co_return co_await offLoop<nlohmann::json>(std::move(work));
}

}  // namespace torvane::app::chat
