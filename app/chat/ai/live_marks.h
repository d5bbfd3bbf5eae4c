#pragma once
// Live marks of AI work in rooms: one per working AI (owner, device, tag), kept by the room's
// host, refreshed by beats, dropped after 90 s without one, folded away by a stop (all but
// background jobs); mirrors take them from the thread snapshots.
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

class ChatStore;

// "<name>의 AI" in the UI's language: the label of a person's AI in a room.
QString humanAiLabel(const QString& email);

class LiveMarks {
 public:
  // `now`: epoch seconds; `pruneMs`: the pruning tick while marks are held (read at its start).
  LiveMarks(ChatStore& store, std::function<int64_t()> now, std::function<int()> pruneMs);

  // A beat (or the end) of AI work in a room. `gen`: the stop generation the work began in; a
  // beat of an older one is dropped. The room's watchers hear of a change.
  void note(const QString& threadId, const QString& email, bool live, int64_t vid, const QString& label = {},
            const QString& device = {}, std::optional<int64_t> gen = std::nullopt, const QString& tag = {},
            bool bg = false);
  // The room's marks, oldest first (stale ones dropped).
  std::vector<AiLiveMark> in(const std::optional<QString>& threadId);
  int64_t genOf(const QString& threadId) const;
  // A stop: the generation advances and every mark but background jobs' goes.
  void foldOnStop(const QString& threadId);
  // A mirror's marks as the host's snapshot of the thread has them.
  void applySnapshot(const QString& threadId, const json& thread);
  void clear() { marks_.clear(); }
  bool timerRunning() const { return timer_ != nullptr; }

 private:
  bool prune(const QString& threadId);
  void startTimer();
  // A new revision of the thread in memory: its watchers and listeners hear of it.
  void announce(const QString& threadId);

  ChatStore& store_;
  std::function<int64_t()> now_;
  std::function<int()> pruneMs_;
  std::map<QString, std::map<QString, AiLiveMark>> marks_;
  std::map<QString, int64_t> gens_;
  std::unique_ptr<QTimer> timer_;
};

}  // namespace torvane::app::chat
