#pragma once
// The engine runs under their cancel keys: the processes running, the remote calls open, the runs
// still setting up, and the keys a stop cut (until their run takes the stop). A stop ends a
// process group at once (not waited for) and closes a remote call.
#include <QString>

#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <vector>

namespace torvane::app {
class CliProcess;
}

namespace torvane::app::chat {

class RunRegistry {
 public:
  // ---- a run's own steps ----
  // A run sets up: a stop meanwhile is remembered until `started` (or `setUp` ends it).
  void settingUp(const QString& key) { preparing_[key] = false; }
  void setUp(const QString& key) { preparing_.erase(key); }
  // The run's process exists; true when a stop came while it set up (the process is stopped).
  bool started(const QString& key, CliProcess* proc);
  // A process held under the key while a turn runs on it (a resident engine).
  void hold(const QString& key, CliProcess* proc) {
    if (proc) processes_[key] = proc;
  }
  // The run of `proc` ended: only its own entry and stop go (a newer run may hold the key);
  // true when a stop cut it.
  bool ended(const QString& key, const CliProcess* proc);
  // A turn on a held process ended: the process is let go, a stop's mark stays for the turn.
  void release(const QString& key, const CliProcess* proc);
  // A remote call registers how to close it at once, and forgets it when it ends.
  void openRemote(const QString& key, std::function<void()> close) { remotes_[key] = std::move(close); }
  void closedRemote(const QString& key) { remotes_.erase(key); }
  // A stop of the key came: true once, and the mark is gone.
  bool takeStop(const QString& key) { return stopped_.erase(key) > 0; }

  // ---- stopping ----
  // Stops the run of the key itself (remote call, process, or one setting up); 1 or 0.
  int stop(const QString& key);
  // Closes the remote calls under key + one of the forms; their number.
  int cutRemotes(const QString& key, std::initializer_list<const char*> forms);
  // Stops the processes whose keys start with key + one of the forms; their number.
  int stopProcesses(const QString& key, std::initializer_list<const char*> forms);
  // Ends the thread's turn that runs for a room guest: its remote calls and its processes.
  void stopGuestTurn(const QString& threadId) {
    cutRemotes(threadId, {"#gt#"});
    stopProcesses(threadId, {"#gt#"});
  }
  // Every key with a process or a remote call.
  std::vector<QString> keys() const;

  bool hasProcess(const QString& key) const { return processes_.count(key) > 0; }
  bool isStopped(const QString& key) const { return stopped_.count(key) > 0; }

 private:
  std::map<QString, CliProcess*> processes_;
  std::map<QString, bool> preparing_;  // runs not started yet: stopped meanwhile
  std::map<QString, std::function<void()>> remotes_;
  std::set<QString> stopped_;
  std::set<const CliProcess*> killed_;  // the runs a stop cut, until each ends
};

}  // namespace torvane::app::chat
