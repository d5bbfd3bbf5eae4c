#pragma once
// Time helpers of the talk host: the Unix clock, UTC calendar fields, job ids and their
// stamps, durations as short text ("1h30m") and the local zone's offset.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace torvane::talk {

// Raised by every operation that needs "now" while the clock reads before 1970.
class ClockError : public std::runtime_error {
 public:
  ClockError() : std::runtime_error("system clock before 1970") {}
};

// Where the talk code reads the wall clock. Tests replace it; nullptr restores the system clock.
using WallClock = std::chrono::system_clock::time_point (*)();
void set_wall_clock(WallClock clock);
std::chrono::system_clock::time_point wall_clock_now();

// Nanoseconds since 1970 by the wall clock; nullopt before 1970.
std::optional<uint64_t> wall_clock_nanos();

// Current Unix seconds; throws ClockError before 1970.
uint64_t now_unix_secs();

struct CivilTime {
  int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// UTC calendar fields of Unix seconds (proleptic Gregorian).
CivilTime civil_from_unix(uint64_t secs);

// Unix seconds of UTC calendar fields; 0 for anything before 1970. Days past the month's end
// run into the next month. `month` must be 1..12 (otherwise 0).
uint64_t unix_from_civil(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second);

// "YYYYMMDD-HHMM_xxxx": UTC minute of `secs`, then the clock's nanoseconds mod 65536 in hex.
std::string make_job_id(uint64_t secs);
// As make_job_id with the 16-bit suffix given.
std::string format_job_id(uint64_t secs, uint16_t suffix);

// Unix seconds of the "YYYYMMDD-HHMM" stamp that starts a job id.
std::optional<uint64_t> parse_job_stamp(std::string_view text);

// "1h30m", "90s", "2h" (units h/m/s, lower case, any order) to seconds.
std::optional<uint64_t> parse_duration(std::string_view text);
// 0 -> "0s", 3605 -> "1h5s", 90061 -> "25h1m1s".
std::string format_duration(uint64_t secs);

// Unsigned decimal number with one optional leading "+"; nullopt on anything else or overflow.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

// How far the local zone (TZ, else /etc/localtime) is ahead of UTC at `secs`; 0 on failure.
int64_t local_utc_offset(uint64_t secs);

}  // namespace torvane::talk
