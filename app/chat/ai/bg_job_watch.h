#pragma once
// The background-job watch: every tick scans the store's job folders, posts a start note into
// the job's thread, shows the job's live mark in rooms, posts the result when the job ends or
// its process vanished, and hands the ended job to a follow-up turn. What it has posted is kept
// in bg_jobs_state.json in the store folder.
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/chat/ai/bg_jobs.h"
#include "app/chat/ai/job_watch_side.h"
#include "app/chat/store/chat_records.h"
#include "app/core/failure_log.h"

namespace torvane::app::chat {

class ChatStore;

// A state file of the watches in the store folder: its JSON object (empty when it is missing
// or damaged), and the whole file written; failures are swallowed.
json readWatchState(ChatStore& store, const QString& name);
void writeWatchState(ChatStore& store, const QString& name, const std::string& text);

class BgJobWatch {
 public:
  // What was done for one job.
  struct Marks {
    bool start = false;
    bool done = false;
    bool follow = false;
  };
  // What the watch asks of the AI side it is part of.
  class Side : public JobWatchSide {
   public:
    // A job seen in a thread: its live mark (rooms), then its notes by this device's bot.
    virtual void showJobLive(const ChatThread& t, const BgJob& job) = 0;
    virtual void postJobNote(const QString& threadId, const QString& text) = 0;
    // The follow-up turn of an ended job.
    virtual QCoro::Task<void> followUpJob(QString threadId, BgJob job) = 0;
  };
  struct Deps {
    ChatStore& store;
    FailureLog& failures;
    Side& side;
  };
  explicit BgJobWatch(Deps deps);
  ~BgJobWatch();

  // Installs the launchers and starts the tick (once).
  void start();
  QCoro::Task<void> tick();
  // A job of the thread started since `since` (less 5 s) still runs.
  QCoro::Task<bool> hasLiveJob(QString threadId, int64_t since);
  // What a turn's prompt says about long commands in the thread.
  std::optional<QString> promptBlock(const QString& threadId);
  BgJobStore& jobs() { return jobs_; }
  const std::map<QString, Marks>& marks() const { return marks_; }

 private:
  void load();
  void save();

  Deps deps_;
  BgJobStore jobs_;
  std::map<QString, Marks> marks_;
  std::unique_ptr<QTimer> timer_;
  bool loaded_ = false;
  bool ticking_ = false;
  // Held while this lives: a tick that resumes after it stops.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace torvane::app::chat
