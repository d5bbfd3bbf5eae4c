#pragma once
// JSON that another device sent: bounded in depth and density before anything walks it, and
// parsed off the event loop when it is large.
#include <QByteArray>
#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QString>
#include <QThreadPool>
#include <exception>
#include <memory>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace torvane::app::chat {

// Real replies and requests nest a handful of levels.
constexpr int kMaxPeerJsonDepth = 64;
// What a whole JSON reply of a chat host may hold once inflated (a thread of tens of thousands
// of messages fits).
constexpr qint64 kMaxPeerJsonBytes = 48ll * 1024 * 1024;
// The most messages a thread snapshot may carry.
constexpr size_t kMaxSnapshotMessages = 200000;
// Bodies from this size on are parsed on a pool thread.
constexpr qint64 kPeerJsonOffLoopBytes = 256 * 1024;

// Why the text is refused before parsing: nested deeper than kMaxPeerJsonDepth, longer than
// `maxBytes`, or with more values than its size allows for (a flood of tiny values costs many
// times its bytes once parsed); none when it may be parsed.
std::optional<QString> peerJsonRefusal(std::string_view text, qint64 maxBytes = kMaxPeerJsonBytes);

// The text as a JSON object; throws std::runtime_error when refused, malformed or another value.
nlohmann::json parsePeerObject(const QByteArray& text);
// The same, on that thread for a large text (the loop goes on meanwhile).
QCoro::Task<nlohmann::json> parsePeerObjectOffLoop(QByteArray text);

// Frees a large document on that thread (tearing down a big tree takes the loop long).
void releaseOffLoop(nlohmann::json&& doc);

// The app's one thread for peers' large data, beside the loop: it reads replies, writes
// replicas and frees large documents, each in the order it was handed them, so replies read
// off the loop keep the order they came in.
QThreadPool* peerReadPool();

// Runs `work` on a thread of `pool` and resumes the caller on the loop with its result (or its
// error).
template <class R>
QCoro::Task<R> offLoop(std::function<R()> work, QThreadPool* pool = peerReadPool()) {
  struct Outcome {
    std::optional<R> value;
    std::exception_ptr error;
  };
  // Held by pointer: awaiting a future hands its result over by copy.
  auto promise = std::make_shared<QPromise<std::shared_ptr<Outcome>>>();
  QFuture<std::shared_ptr<Outcome>> future = promise->future();
  promise->start();
  pool->start([promise, work = std::move(work)] {
    auto o = std::make_shared<Outcome>();
    try {
      o->value.emplace(work());
    } catch (...) {
      o->error = std::current_exception();
    }
    promise->addResult(std::move(o));
    promise->finish();
  });
  std::shared_ptr<Outcome> o = co_await future;
  if (o->error) std::rethrow_exception(o->error);
  co_return std::move(*o->value);
}

}  // namespace torvane::app::chat
