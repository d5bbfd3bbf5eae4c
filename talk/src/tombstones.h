#pragma once
// Tombstones: files in jobs/.tombstones named after a job, "deleted_at: {secs}\nwhy: {text}\n".
// They travel with the sync; every sweep deletes the jobs they name and, after 90 days, the
// tombstones themselves. Only the central device writes them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "talk/src/config.h"
#include "talk/src/talk_io.h"

namespace torvane::talk {

constexpr uint64_t kTombstoneMaxAge = 7776000;  // 90 days

std::string tombstone_dir(const std::string& jobs);

// True when a new tombstone was written; false when one existed or the id is not a job id.
IoResult<bool> write_tombstone(const std::string& jobs, std::string_view id, std::string_view why);
bool is_tombstoned(const std::string& jobs, std::string_view name);
// Ids of the jobs whose order.md names the thread (front matter `thread`, a text), sorted.
std::vector<std::string> jobs_of_room(const std::string& jobs, std::string_view thread);
// Central only: tombstones for the room's jobs; the ids newly tombstoned.
std::vector<std::string> publish_room_tombstones(const TalkConfig& config, std::string_view thread);
// Tombstone names, sorted.
std::vector<std::string> list_tombstones(const std::string& jobs);
// Deletes the job entries that have a tombstone; the names deleted.
std::vector<std::string> apply_tombstones(const std::string& jobs);
// Deletes tombstones at least `max_age` seconds old; their number.
uint64_t expire_tombstones(const std::string& jobs, uint64_t now, uint64_t max_age);
// The sync filter: true to leave a path (relative to jobs) alone. Besides tombstoned jobs (and
// on the central device archived ones), paths outside job folders and .tombstones, and
// tombstones not named as job ids, are left alone.
bool is_reserved_talk_entry(const std::string& jobs, const std::string& archive, bool central, std::string_view path);

}  // namespace torvane::talk
