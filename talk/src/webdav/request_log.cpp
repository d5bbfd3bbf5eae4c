/*
 * Finishes a share request: it completes the Content-Type of text files and writes a log line with
 * repeats held back. The charset step first judges the header alone and opens or reads the file's
 * start only as far as needed; whenever a test fails, the headers stay as they were. The log step
 * keeps a process-wide record of recent lines behind a mutex, so it can be called from several
 * threads.
 */
#include "talk/src/webdav/request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "common/text_util.h"
#include "talk/src/talk_log.h"
#include "talk/src/unicode_text.h"
#include "talk/src/webdav/dav_fs.h"

namespace torvane::talk {

namespace {

constexpr size_t kSniff = 8192;

// True when `tail` is the start of a UTF-8 character that needs more bytes.
bool truncated_character(std::string_view tail) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(tail[k]); };
  unsigned char lead = b(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // For four lead bytes the second byte has a narrower range. This keeps out overlong forms (E0,
    // F0), surrogates (ED) and values above U+10FFFF (F4).
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (tail.size() >= len) return false;
  for (size_t k = 1; k < tail.size(); ++k) {
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b(k) < l || b(k) > h) return false;
  }
  return true;
}

// Valid UTF-8, or (for a full window) valid up to a last character that the window cut off.
bool sniff_utf8(std::string_view bytes, bool full_window) {
  if (utf8_valid(bytes)) return true;
  // A short read is taken as the end of the file, so an incomplete last character there is an
  // error and not the work of the window.
  if (!full_window) return false;
  // A UTF-8 character has at most four bytes, so a cut can leave no more than three of them
  // behind.
  for (size_t cut = 1; cut <= 3 && cut < bytes.size(); ++cut)
    if (utf8_valid(bytes.substr(0, bytes.size() - cut)) && truncated_character(bytes.substr(bytes.size() - cut)))
      return true;
  return false;
}

}  // namespace

// Compares exactly, so the caller passes the type in lower case and without parameters. The suffix
// tests accept types such as "image/svg+xml".
bool is_text_like_media_type(std::string_view t) {
  auto ends = [&](std::string_view s) { return t.size() >= s.size() && t.substr(t.size() - s.size()) == s; };
  return t.substr(0, 5) == "text/" || ends("+json") || ends("+xml") || t == "application/json" ||
         t == "application/xml" || t == "application/javascript";
}

void amend_text_charset(HttpFields& headers, int file_fd) {
  auto it = headers.find(boost::beast::http::field::content_type);
  if (it == headers.end()) return;
  // A copy, so it stays usable after the field is erased below.
  std::string value(it->value());
  if (!is_visible_ascii(value)) return;
  std::string lower = ascii_lower(value);
  if (lower.find("charset=") != std::string::npos) return;
  // The type is what stands before the first ";", or the whole value without one: "Text/HTML; a=b"
  // is judged as "text/html".
  std::string media(trim_unicode_space(std::string_view(lower).substr(0, lower.find(';'))));
  if (!is_text_like_media_type(media)) return;
  struct stat st;
  // The kind of file is checked before the read, because reading a pipe or a device could block or
  // have effects of its own.
  if (file_fd < 0 || fstat(file_fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  char buf[kSniff];
  // pread leaves the descriptor's file position alone, so code that sends the file from the same
  // descriptor is not disturbed.
  ssize_t n = pread(file_fd, buf, sizeof buf, 0);
  if (n < 0) return;
  if (!sniff_utf8(std::string_view(buf, static_cast<size_t>(n)), static_cast<size_t>(n) == kSniff)) return;
  // Appended to the value as received, not to its lower-case copy, so its spelling and its other
  // parameters survive.
  std::string amended = value + "; charset=utf-8";
  headers.erase(boost::beast::http::field::content_type);
  headers.set(boost::beast::http::field::content_type, amended);
}

void amend_text_charset(HttpFields& headers, const std::string& file_path) {
  // O_PATH obtains a handle without opening the file for reading, so a named pipe does not block
  // here, and O_NOFOLLOW keeps a link in the last piece from being followed.
  UniqueFd path(open(file_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path.valid()) return;
  UniqueFd file(reopen_plain(path.get()));
  amend_text_charset(headers, file.get());
}

void log_request_at(const std::string& peer, const std::string& local, const std::string& method,
                    const std::string& path, unsigned status, std::chrono::steady_clock::time_point now) {
  using Clock = std::chrono::steady_clock;
  // Keys with the time of their last line, and the same entries ordered by that time, so that
  // pruning looks only at the old end.
  static std::mutex mu;
  // Both containers change together under `mu`: a key in `table` has one entry in `by_time` with
  // the same time.
  static std::map<std::string, Clock::time_point> table;
  static std::multimap<Clock::time_point, std::string> by_time;
  const std::string key = peer + "|" + local + "|" + method + "|" + path + "|" + std::to_string(status);
  constexpr auto kWindow = std::chrono::seconds(30);
  {
    std::lock_guard<std::mutex> lk(mu);
    auto it = table.find(key);
    if (it != table.end()) {
      // Threads can arrive with times slightly out of order; a `now` before the stored time counts
      // as age zero and not as a negative span.
      auto age = now > it->second ? now - it->second : Clock::duration::zero();
      // A line held back does not renew the stored time, so a steadily repeated request is still
      // logged. With calls at 0, 10, 29 and 30 seconds, those at 0 and 30 are written.
      if (age < kWindow) return;
    }
    // The oldest entry comes first, so the loop stops at the first one still inside the window.
    // This limits the record to lines from about the last 30 seconds.
    while (!by_time.empty() && now > by_time.begin()->first && now - by_time.begin()->first >= kWindow) {
      table.erase(by_time.begin()->second);
      by_time.erase(by_time.begin());
    }
    // Looked up again because the pruning may have erased the entry that `it` pointed to.
    it = table.find(key);
    if (it != table.end()) {
      auto range = by_time.equal_range(it->second);
      for (auto r = range.first; r != range.second; ++r)
        if (r->second == key) {
          by_time.erase(r);
          break;
        }
    }
    table[key] = now;
    by_time.emplace(now, key);
  }
  // Written after the lock is released, so a slow log write does not hold up other requests.
  talk_log("webdav: " + peer + " -> " + local + " " + method + " " + path + " => " + std::to_string(status));
}

void log_request(const std::string& peer, const std::string& local, const std::string& method, const std::string& path,
                 unsigned status) {
  log_request_at(peer, local, method, path, status, std::chrono::steady_clock::now());
}

}  // namespace torvane::talk
