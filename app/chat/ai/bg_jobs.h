#pragma once
// Background jobs: commands an AI turn starts detached through the sh launcher in the chat store
// folder. Each job is a folder under bg_jobs (inner.sh, run.sh, out.log, err.log, label.txt,
// job.json, done.json); the store scans them, tells running from ended or vanished jobs, and
// sweeps old folders. The jobs are processes of their own session that outlive the app.
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <map>
#include <vector>

#include "app/chat/ai/turn_support.h"

namespace torvane::app::chat {

class BgJobStore {
 public:
  static QString jobsDir(const QString& storeDir);
  static QString launcherPath(const QString& storeDir);
  // The launcher's text, a constant of the app.
  static const QString& launcherText();
  // Creates bg_jobs and writes the launcher when it is missing or differs; never fails.
  static void installLaunchers(const QString& storeDir);
  // What the AI is told about long commands (the launcher's command line for this thread).
  static QString promptBlock(const QString& storeDir, const QString& threadId);
  // The jobs, oldest start first; yields to the event loop between batches of folders.
  QCoro::Task<std::vector<BgJob>> scan(QString storeDir, int64_t now);
  // Deletes job folders unchanged for more than 7 days, unless the job's process still runs.
  void sweep(const QString& storeDir, int64_t now) const;
  // Labels of the thread's jobs without done.json (no liveness check).
  static QStringList runningLabels(const QString& storeDir, const QString& threadId);
  // The process runs and is the one started at `startedAt` (its start time in /proc agrees).
  static bool processAlive(int64_t pid, int64_t startedAt);

  // Job id -> the second its process was first found missing.
  std::map<QString, int64_t> missingSince;
  // Liveness as the scan and sweep ask it (tests replace it).
  std::function<bool(int64_t pid, int64_t startedAt)> alive = processAlive;
};

}  // namespace torvane::app::chat
