/*
 * Reads the wall clock through one replaceable function pointer and converts between Unix seconds,
 * UTC calendar fields, job id stamps and short duration texts. Calendar work rests on two
 * day-count conversions that undo each other. The text parsers answer nullopt for malformed or
 * overflowing input, while the conversion to Unix seconds clamps to the range of uint64_t instead
 * of wrapping. The local zone's offset comes from reading local fields as if they were UTC.
 */
#include "talk/src/timeutil.h"

#include <atomic>
#include <climits>
#include <ctime>

#include "common/text_util.h"

namespace torvane::talk {

namespace {

std::atomic<WallClock> g_clock{nullptr};

constexpr uint64_t kSecsPerDay = 86400;

// Days since 1970-01-01 to (year, month, day); H. Hinnant's civil_from_days.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // 719468 days lie between 0000-03-01 and 1970-01-01. Starting years on 1 March puts the leap day
  // last, where it shifts no other month.
  z += 719468;
  // Integer division truncates toward zero, so negative days are lowered first to get the floor;
  // doe then stays within 0..146096, one 400-year cycle.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0) to February (11). For 1970-01-01 doy is 306, so mp = 1532 /
  // 153 = 10, which is January, and d = 306 - 1532 / 5 + 1 = 1.
  const uint64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// Inverse of civil_from_days. The day is not checked against the month, so 31 April gives the same
// count as 1 May.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const uint64_t yoe = static_cast<uint64_t>(y - era * 400);
  const uint64_t mp = m > 2 ? m - 3 : m + 9;
  const uint64_t doy = (153 * mp + 2) / 5 + d - 1;
  const uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void append_padded(std::string& out, uint64_t v, size_t width) {
  std::string s = std::to_string(v);
  if (s.size() < width) out.append(width - s.size(), '0');
  out += s;
}

std::optional<unsigned> parse_field(std::string_view s) {
  auto v = parse_unsigned_decimal(s);
  if (!v) return std::nullopt;
  return static_cast<unsigned>(*v);  // at most 4 digits
}

}  // namespace

std::optional<uint64_t> parse_unsigned_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Tested after the sign is dropped, so a lone "+" fails as well.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

void set_wall_clock(WallClock clock) { g_clock.store(clock); }

std::chrono::system_clock::time_point wall_clock_now() {
  // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
  // call.
  WallClock c = g_clock.load();
  return c ? c() : std::chrono::system_clock::now();
}

std::optional<uint64_t> wall_clock_nanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_clock_now().time_since_epoch()).count();
  // Must come before the cast, which would turn a time before 1970 into one far in the future.
  if (ns < 0) return std::nullopt;
  return static_cast<uint64_t>(ns);
}

uint64_t now_unix_secs() {
  auto ns = wall_clock_nanos();
  if (!ns) throw ClockError();
  return *ns / 1000000000u;
}

CivilTime civil_from_unix(uint64_t secs) {
  CivilTime t;
  civil_from_days(static_cast<int64_t>(secs / kSecsPerDay), t.year, t.month, t.day);
  uint64_t sod = secs % kSecsPerDay;
  t.hour = static_cast<unsigned>(sod / 3600);
  t.minute = static_cast<unsigned>((sod % 3600) / 60);
  t.second = static_cast<unsigned>(sod % 60);
  return t;
}

uint64_t unix_from_civil(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
  if (month < 1 || month > 12) return 0;
  // Keeps the arithmetic inside 64 bits; such years are far past any clock.
  constexpr int64_t kYearLimit = 500000000000LL;
  if (year > kYearLimit) return UINT64_MAX;
  if (year < -kYearLimit) return 0;
  // At the year limit the seconds come to about 1.6e19, more than int64_t holds, so the sum is
  // done in 128 bits and clamped afterwards.
  __int128 days = days_from_civil(year, month, day);
  __int128 v = days * 86400 + static_cast<__int128>(hour) * 3600 + static_cast<__int128>(minute) * 60 + second;
  if (v < 0) return 0;
  if (v > static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

std::string format_job_id(uint64_t secs, uint16_t suffix) {
  CivilTime t = civil_from_unix(secs);
  std::string id;
  append_padded(id, static_cast<uint64_t>(t.year), 4);
  append_padded(id, t.month, 2);
  append_padded(id, t.day, 2);
  id += '-';
  append_padded(id, t.hour, 2);
  append_padded(id, t.minute, 2);
  id += '_';
  static const char kHex[] = "0123456789abcdef";
  for (int shift = 12; shift >= 0; shift -= 4) id += kHex[(suffix >> shift) & 0xf];
  return id;
}

std::string make_job_id(uint64_t secs) {
  auto ns = wall_clock_nanos();
  // A clock before 1970 gives suffix 0000 instead of an error. The suffix makes ids of the same
  // minute likely to differ, but does not guarantee it.
  uint16_t suffix = ns ? static_cast<uint16_t>((*ns % 1000000000u) & 0xffff) : 0;
  return format_job_id(secs, suffix);
}

std::optional<uint64_t> parse_job_stamp(std::string_view text) {
  // The stamp takes 13 characters; whatever follows, such as the "_xxxx" suffix, is ignored.
  if (text.size() < 13 || text[8] != '-') return std::nullopt;
  auto year = parse_field(text.substr(0, 4));
  auto month = parse_field(text.substr(4, 2));
  auto day = parse_field(text.substr(6, 2));
  auto hour = parse_field(text.substr(9, 2));
  auto minute = parse_field(text.substr(11, 2));
  if (!year || !month || !day || !hour || !minute) return std::nullopt;
  // The day is only held to 31, so "20240231-0000" passes and unix_from_civil carries it over to 2
  // March.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59) return std::nullopt;
  return unix_from_civil(*year, *month, *day, *hour, *minute, 0);
}

std::optional<uint64_t> parse_duration(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  if (s.empty()) return std::nullopt;
  uint64_t number = 0, total = 0;
  bool digits = false, unit_seen = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (__builtin_mul_overflow(number, 10u, &number) ||
          __builtin_add_overflow(number, static_cast<uint64_t>(c - '0'), &number))
        return std::nullopt;
      digits = true;
      continue;
    }
    uint64_t mult = c == 'h' ? 3600 : c == 'm' ? 60 : c == 's' ? 1 : 0;
    // A unit needs digits before it, and any other character, an inner space included, fails the
    // whole text.
    if (mult == 0 || !digits) return std::nullopt;
    uint64_t part;
    if (__builtin_mul_overflow(number, mult, &part) || __builtin_add_overflow(total, part, &total)) return std::nullopt;
    // Starts the next number while total keeps the sum: "1h30m" is 3600 + 1800 = 5400, and a
    // repeated unit simply adds up.
    number = 0;
    digits = false;
    unit_seen = true;
  }
  // Digits left without a unit are refused, so "90" and "1h30" both give nullopt.
  if (!unit_seen || digits) return std::nullopt;
  return total;
}

std::string format_duration(uint64_t secs) {
  uint64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  std::string out;
  if (secs >= 3600) out += std::to_string(h) + "h";
  if (m > 0) out += std::to_string(m) + "m";
  // With s at 0, out is empty only for zero seconds, which must still print as "0s".
  if (s > 0 || out.empty()) out += std::to_string(s) + "s";
  return out;
}

int64_t local_utc_offset(uint64_t secs) {
  if (secs > static_cast<uint64_t>(LLONG_MAX)) return 0;
  time_t t = static_cast<time_t>(secs);
  struct tm local {};
  // localtime_r need not read TZ itself, so this call makes a changed zone take effect.
  tzset();
  if (!localtime_r(&t, &local)) return 0;
  uint64_t local_secs = unix_from_civil(static_cast<int64_t>(local.tm_year) + 1900,
                                        static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                                        static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                                        static_cast<unsigned>(local.tm_sec));
  // If it is 09:00 on the same day locally at 00:00 UTC, the difference is 32400; zones behind UTC
  // give a negative one.
  return static_cast<int64_t>(local_secs) - static_cast<int64_t>(secs);
}

}  // namespace torvane::talk
