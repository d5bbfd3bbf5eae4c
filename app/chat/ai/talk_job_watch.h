#pragma once
// The talk-job watch: every tick reads the rooms' .talk/jobs and .talk/archive and posts each
// job's query and every device's result into its room once; what it has posted is kept in
// talk_room_jobs.json in the store folder.
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "app/chat/ai/job_watch_side.h"
#include "app/chat/store/chat_records.h"
#include "app/core/failure_log.h"

namespace torvane::app::chat {

class ChatStore;

class TalkJobWatch {
 public:
  // What was posted for one job.
  struct Job {
    QString thread;
    QString to;
    bool queryPosted = false;
    std::set<QString> seen;  // "<device>/<result file>"
  };
  // What the watch asks of the AI side it is part of.
  class Side : public JobWatchSide {
   public:
    // The label and badge of this device's bot in a room.
    virtual std::pair<std::optional<QString>, std::optional<QString>> roomBotOf(const ChatThread& room) const = 0;
    virtual std::optional<QString> ownEmail() const = 0;
  };
  struct Deps {
    ChatStore& store;
    FailureLog& failures;
    Side& side;
  };
  explicit TalkJobWatch(Deps deps);
  ~TalkJobWatch();

  // Starts the tick (once).
  void start();
  QCoro::Task<void> tick();
  const std::map<QString, Job>& jobs() const { return jobs_; }

 private:
  struct Pass;
  enum class Step { gone, skip, next };
  void load();
  void save();
  // A turn of the event loop; false when this watch went away meanwhile.
  QCoro::Task<bool> pause();
  // A pause after every batch of file reads.
  QCoro::Task<bool> breathe(std::shared_ptr<Pass> pass);
  QStringList roomFolders() const;
  QCoro::Task<Step> adopt(std::shared_ptr<Pass> pass, QString id, QString jobDir);
  QCoro::Task<bool> postResults(std::shared_ptr<Pass> pass, QString id, QString jobDir);

  Deps deps_;
  std::map<QString, Job> jobs_;
  std::set<QString> skip_;
  std::unique_ptr<QTimer> timer_;
  bool loaded_ = false;
  bool ticking_ = false;
  // Held while this lives: a tick that resumes after it stops.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace torvane::app::chat
