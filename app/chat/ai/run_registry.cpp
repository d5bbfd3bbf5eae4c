/*
 * Tracks engine runs by key and carries out stops on them. A run moves from preparing_ to
 * processes_ through started and leaves through ended or release, while remote calls sit in
 * remotes_. A stopped process leaves two marks: its key in stopped_, which takeStop reads, and its
 * pointer in killed_, which ended reads, so a newer run under the same key is not mistaken for the
 * cut one.
 */
#include "app/chat/ai/run_registry.h"

#include <algorithm>

#include "app/chat/engines/cli_launch.h"

namespace torvane::app::chat {

namespace {

// With base "t1" and form "#gt#", the key "t1#gt#5" matches but "t12#gt#5" does not.
bool underAny(const QString& key, const QString& base, std::initializer_list<const char*> forms) {
  return std::any_of(forms.begin(), forms.end(),
                     [&](const char* form) { return key.startsWith(base + QLatin1String(form)); });
}

}  // namespace

bool RunRegistry::started(const QString& key, CliProcess* proc) {
  processes_[key] = proc;
  const bool stoppedEarly = preparing_[key];
  preparing_.erase(key);
  if (stoppedEarly) {
    stopped_.insert(key);
    killed_.insert(proc);
    proc->stop();
  }
  return stoppedEarly;
}

bool RunRegistry::ended(const QString& key, const CliProcess* proc) {
  if (auto it = processes_.find(key); it != processes_.end() && it->second == proc) processes_.erase(it);
  const bool cut = killed_.erase(proc) > 0;
  // When a newer process holds the key, the mark stays, as it may be that run's own stop.
  if (cut && !processes_.count(key)) stopped_.erase(key);
  return cut;
}

void RunRegistry::release(const QString& key, const CliProcess* proc) {
  if (auto it = processes_.find(key); it != processes_.end() && it->second == proc) processes_.erase(it);
  killed_.erase(proc);
}

int RunRegistry::stop(const QString& key) {
  // The function is copied before the call because closing may erase its map entry while it still
  // runs.
  if (auto it = remotes_.find(key); it != remotes_.end()) {
    stopped_.insert(key);
    // The run removes its own entry when it ends.
    if (const std::function<void()> close = it->second) close();
    return 1;
  }
  if (auto it = processes_.find(key); it != processes_.end()) {
    stopped_.insert(key);
    killed_.insert(it->second);
    it->second->stop();  // SIGKILL to the whole group, not waited for
    return 1;
  }
  if (auto it = preparing_.find(key); it != preparing_.end()) {
    // A run still setting up: its process is ended the moment it starts.
    it->second = true;
    return 1;
  }
  return 0;
}

int RunRegistry::cutRemotes(const QString& key, std::initializer_list<const char*> forms) {
  // A list taken before the map changes: closing a client may end its run.
  std::vector<QString> cut;
  for (const auto& [k, close] : remotes_) {
    if (underAny(k, key, forms)) cut.push_back(k);
  }
  int count = 0;
  for (const QString& k : cut) {
    // Looked up again, since closing an earlier call may have removed this one; such a key is not
    // counted.
    auto it = remotes_.find(k);
    if (it == remotes_.end()) continue;
    stopped_.insert(k);
    const std::function<void()> close = std::move(it->second);
    remotes_.erase(it);
    if (close) close();
    ++count;
  }
  return count;
}

int RunRegistry::stopProcesses(const QString& key, std::initializer_list<const char*> forms) {
  int count = 0;
  for (const auto& [k, proc] : processes_) {
    if (!underAny(k, key, forms)) continue;
    stopped_.insert(k);
    killed_.insert(proc);
    proc->stop();
    ++count;
  }
  return count;
}

// A key with both a remote call and a process appears twice; runs still preparing are left out.
std::vector<QString> RunRegistry::keys() const {
  std::vector<QString> out;
  for (const auto& [key, close] : remotes_) out.push_back(key);
  for (const auto& [key, proc] : processes_) out.push_back(key);
  return out;
}

}  // namespace torvane::app::chat
