/*
 * Uploads one file at a time to an HTTP target that understands MKCOL. For each file, put builds
 * the destination path, creates the folders above it from the top down, opens the source without
 * following links below its root, and streams it with a curl PUT. Folder requests go over a plain
 * non-blocking socket, with waits that end at a deadline or an abort; the PUT gets the same two
 * limits from curl's options and progress callback. An Uploader reuses its curl handle and its set
 * of known folders between files, so one object must not run two uploads at once.
 */
#include "service/src/backup/uploader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/fs_util.h"
#include "common/unique_fd.h"
#include "common/text_util.h"
#include "service/src/backup/name_filter.h"
#include "talk/src/unicode_text.h"

namespace torvane::service {

namespace {

using Kind = UploadOutcome::Kind;

UploadOutcome outcome(Kind k, std::string text = {}, uint16_t status = 0) { return {k, std::move(text), status}; }

using Clock = std::chrono::steady_clock;
// The longest single poll, and so roughly how long an abort can go unnoticed while waiting on a
// socket.
constexpr int kAbortCheckMs = 100;

// Waits for `events` on fd until `deadline`, asking `abort` between slices: 1 ready, 0 the
// deadline passed, -1 with errno set (ECANCELED when aborted).
int wait_fd(int fd, short events, Clock::time_point deadline, const Uploader& up) {
  for (;;) {
    if (up.aborted()) {
      errno = ECANCELED;
      return -1;
    }
    // Worked out again in each round, so an interrupted poll does not extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kAbortCheckMs)));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

// Connects to the first address within `ms`, leaving the socket non-blocking; the error text
// on failure.
Status connect_within(int fd, const addrinfo* a, int ms, const Uploader& up) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The socket is non-blocking, so EINPROGRESS is the normal answer here and the wait below sets
  // the time limit.
  if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(errno_text(errno));
    int r = wait_fd(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(ms), up);
    if (r == 0) return fail(errno_text(ETIMEDOUT));
    if (r < 0) return fail(errno_text(errno));
    // A writable socket only shows that the attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return fail(errno_text(err));
  }
  return {};
}

// Writes all of `data` before `deadline`.
bool send_before(int fd, std::string_view data, Clock::time_point deadline, const Uploader& up) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    int r = wait_fd(fd, POLLOUT, deadline, up);
    // wait_fd returns 0 without setting errno, and the caller builds its error text from errno.
    // ECANCELED from an abort is left in place so that the caller can tell it apart.
    if (r == 0) errno = ETIMEDOUT;
    if (r <= 0) return false;
  }
  return true;
}

// curl's progress callback: non-zero ends the transfer.
int abort_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Uploader*>(user)->aborted() ? 1 : 0;
}

// curl treats a smaller return value as a write error, so the full size is reported although
// nothing is kept.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// Returning 0 at the end of the file tells curl that the body is complete.
size_t read_body(char* buf, size_t size, size_t n, void* user) {
  int fd = *static_cast<int*>(user);
  for (;;) {
    ssize_t r = ::read(fd, buf, size * n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

// curl rewinds the body through this when it has to send it again, for instance after a reused
// connection turns out to be closed.
int seek_body(void* user, curl_off_t offset, int origin) {
  int fd = *static_cast<int*>(user);
  return ::lseek(fd, offset, origin) < 0 ? CURL_SEEKFUNC_CANTSEEK : CURL_SEEKFUNC_OK;
}

}  // namespace

// Dots and spaces are trimmed after the escaping, so the result is neither "." nor "..", and an
// empty remainder becomes "backup". The path component is therefore never empty.
std::string safe_folder_name(std::string_view name) {
  while (!name.empty() && (name.back() == '\\' || name.back() == '/')) name.remove_suffix(1);
  std::string s;
  escape_quoted_chars(name, s);
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '.' || s[b] == ' ')) ++b;
  while (e > b && (s[e - 1] == '.' || s[e - 1] == ' ')) --e;
  s = s.substr(b, e - b);
  return s.empty() ? "backup" : s;
}

// Encodes byte by byte and keeps "/", so a whole path can be passed: "a b/é" in composed UTF-8
// becomes "a%20b/%C3%A9". A literal "%" becomes "%25", so text that is already encoded must not be
// passed in.
std::string url_encode_path(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // strchr also finds the terminating NUL of its string, so a zero byte has to be ruled out
    // first.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c && std::strchr("()-./_~", c))) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Returns a descriptor the caller must close, or -1 with errno set. For root "/data/docs" and file
// "/data/docs/a/b.txt" it opens the root, then "a" relative to the root, then "b.txt" relative to
// "a". Since each step starts from an open folder, replacing a folder with a link during the walk
// cannot redirect it. Links in the root's own path are followed.
int open_below_root(const PendingFile& file) {
  auto root = path_components(file.root_dir);
  auto all = path_components(file.abs_path);
  // The file needs at least one component more than the root; the loop below then requires the
  // leading components to be equal.
  if (all.size() <= root.size()) {
    errno = ENOENT;
    return -1;
  }
  for (size_t i = 0; i < root.size(); ++i)
    if (root[i] != all[i]) {
      errno = ENOENT;
      return -1;
    }
  UniqueFd dir(::open(long_path(file.root_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -1;
  for (size_t i = root.size(); i + 1 < all.size(); ++i) {
    UniqueFd next(::openat(dir.get(), std::string(all[i]).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // On Linux, a link opened with both O_DIRECTORY and O_NOFOLLOW gives ENOTDIR. It is reported
      // as ELOOP, the error the final open gives for a link.
      errno = errno == ENOTDIR ? ELOOP : errno;
      return -1;
    }
    dir = std::move(next);
  }
  // O_NONBLOCK so that a pipe put in the file's place cannot hold the worker.
  UniqueFd fd(::openat(dir.get(), std::string(all.back()).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return -1;
  struct stat st {};
  // Checked on the open descriptor, so the answer holds for the very file that will be read. put
  // relies on EINVAL to mean that this is not a regular file.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.release();
}

Uploader::Uploader(UploadTarget target, UploadLimits limits) : target_(std::move(target)), limits_(limits) {
  static std::once_flag once;
  // curl's global setup has to come before any handle is created, and once per process is enough
  // for all uploaders.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // A null handle is not reported here; put checks for it before use.
  curl_ = curl_easy_init();
}

Uploader::~Uploader() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 8080
// gives "[::1]:8080". A host that already has brackets is used as it is.
std::string Uploader::address_text() const {
  const std::string& h = target_.host;
  std::string port = std::to_string(target_.port);
  if (h.find(':') != std::string::npos && !h.starts_with("[")) return "[" + h + "]:" + port;
  return h + ":" + port;
}

std::string Uploader::destination(std::string_view root_name, std::string_view rel_path) const {
  std::string d = target_.share + "/" + safe_folder_name(target_.device) + "/" + safe_folder_name(root_name) + "/" +
                  std::string(rel_path);
  // Normalises the joined path, so a name stored decomposed and the same name stored composed lead
  // to one destination.
  return talk::nfc(d);
}

// Creates a single folder level with one MKCOL request. The parent must exist already, which put
// ensures by going from the top down. Failed means that no connection was made; TransferFailed
// means that the exchange broke off or the answer was unreadable. Uploaded here means that the
// folder exists.
UploadOutcome Uploader::make_folder(const std::string& prefix) {
  std::string addr = address_text();
  std::string host = target_.host;
  // getaddrinfo takes an IPv6 address without brackets, while the Host header keeps them.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(target_.port).c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return outcome(Kind::Failed, "주소를 풀지 못함: " + addr);
    return outcome(Kind::Failed, gai_strerror(rc));
  }
  if (!res) return outcome(Kind::Failed, "주소를 풀지 못함: " + addr);
  UniqueFd s(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol));
  if (!s) {
    ::freeaddrinfo(res);
    return outcome(Kind::Failed, errno_text(errno));
  }
  auto connected = connect_within(s.get(), res, limits_.folder_timeout_ms, *this);
  ::freeaddrinfo(res);
  // Asked before looking at the connect result, which carries only a text and could not tell an
  // abort from a real failure.
  if (aborted()) return outcome(Kind::Cancelled, errno_text(ECANCELED));
  if (!connected) return outcome(Kind::Failed, connected.error());
  // One deadline for the whole exchange: a target that answers a byte at a time cannot hold
  // the worker past it.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits_.folder_timeout_ms);
  // CR LF line ends: servers are free to refuse bare LF, and Apache does.
  std::string req = "MKCOL /" + url_encode_path(prefix) + " HTTP/1.1\r\nHost: " + addr +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  if (!send_before(s.get(), req, deadline, *this))
    return outcome(errno == ECANCELED ? Kind::Cancelled : Kind::TransferFailed, errno_text(errno));
  std::string line;
  char buf[8192];
  // Stops at the first LF or at 8192 bytes. Each read is limited to what is left of that, so after
  // 8000 bytes at most 192 more are taken.
  while (line.find('\n') == std::string::npos && line.size() < sizeof buf) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf - line.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      int r = wait_fd(s.get(), POLLIN, deadline, *this);
      if (r == 0) return outcome(Kind::TransferFailed, errno_text(ETIMEDOUT));
      if (r < 0) return outcome(errno == ECANCELED ? Kind::Cancelled : Kind::TransferFailed, errno_text(errno));
      continue;
    }
    if (n < 0) return outcome(Kind::TransferFailed, errno_text(errno));
    // The target closed the connection before sending an LF; whatever arrived is still parsed as
    // the status line.
    if (n == 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // Drops headers that came in the same read, so only the status line is checked and shown in an
  // error text.
  if (size_t lf = line.find('\n'); lf != std::string::npos) line.resize(lf + 1);
  if (!utf8_valid(line)) return outcome(Kind::TransferFailed, "stream did not contain valid UTF-8");
  std::string_view trimmed = trim_unicode_space(line);
  // The second white-space separated piece is the status code.
  size_t a = trimmed.find_first_of(" \t");
  // For "HTTP/1.1 201 Created" this becomes "201".
  std::string_view code;
  if (a != std::string_view::npos) {
    size_t b = trimmed.find_first_not_of(" \t", a);
    if (b != std::string_view::npos) {
      size_t e = trimmed.find_first_of(" \t", b);
      code = trimmed.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    }
  }
  uint16_t status = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // The whole piece must be a number that fits in 16 bits, so "201x" and "70000" are both refused.
  if (code.empty() || ec != std::errc() || p != code.data() + code.size())
    return outcome(Kind::TransferFailed, "응답을 읽지 못함: " + std::string(trimmed));
  // WebDAV servers answer 405 to MKCOL when the path already exists, so it counts as success.
  // Remembering the prefix spares later files the same request.
  if (status == 200 || status == 201 || status == 405) {
    created_.insert(prefix);
    return outcome(Kind::Uploaded);
  }
  return outcome(Kind::HttpStatus, {}, status);
}

UploadOutcome Uploader::put(std::string_view root_name, const PendingFile& file) {
  std::string dest = destination(root_name, file.rel_path);
  std::string prefix;
  size_t pos = 0;
  // For "share/pc/docs/b.txt" the prefixes are "share", "share/pc" and "share/pc/docs"; the file
  // name has no slash after it and ends the loop. The first folder that fails ends the whole
  // upload.
  for (;;) {
    size_t slash = dest.find('/', pos);
    if (slash == std::string::npos) break;
    std::string_view comp(dest.data() + pos, slash - pos);
    pos = slash + 1;
    // A leading or doubled slash gives an empty component, which must not become a folder request.
    if (comp.empty()) continue;
    if (!prefix.empty()) prefix += '/';
    prefix += comp;
    if (created_.count(prefix)) continue;
    UploadOutcome o = make_folder(prefix);
    if (o.kind != Kind::Uploaded) return o;
  }
  int raw = open_below_root(file);
  if (raw < 0) {
    int err = errno;
    // Missing rights get their own kind, so the caller can tell them from a file that has vanished
    // or is not regular.
    if (err == EACCES || err == EPERM) return outcome(Kind::PermissionDenied, errno_text(err));
    if (err == EINVAL) return outcome(Kind::FileError, "일반 파일이 아님");
    return outcome(Kind::FileError, errno_text(err));
  }
  UniqueFd fd(raw);
  int body_fd = fd.get();  // curl's read and seek callbacks take its address
  struct stat st {};
  if (::fstat(body_fd, &st) != 0) return outcome(Kind::FileError, errno_text(errno));
  // The size found earlier is also the length announced to the target, so a file that has grown or
  // shrunk since is not sent.
  if (static_cast<uint64_t>(st.st_size) != file.size)
    return outcome(Kind::FileError, "전송 직전에 크기가 바뀜(쓰는 중)");

  CURL* c = static_cast<CURL*>(curl_);
  if (!c) return outcome(Kind::Failed, "curl_easy_init failed");
  std::string url = "http://" + address_text() + "/" + url_encode_path(dest);
  // Clears the options of the previous file but keeps open connections, so the next PUT to the
  // same target can reuse one.
  curl_easy_reset(c);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  // An empty value removes the Expect header that curl adds to larger uploads, and with it the
  // wait for a 100 Continue answer.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps curl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file.size));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(c, CURLOPT_READDATA, &body_fd);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, seek_body);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, &body_fd);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout_ms));
  // Together with the next option, this ends a transfer that stays below one byte per second for
  // stall_seconds.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall_seconds));
  // At least 1, because the rate is a divisor below.
  uint64_t rate = std::max<uint64_t>(limits_.put_min_rate, 1);
  // The base time plus the time the file needs at the lowest accepted rate. With a base of 30 s, a
  // rate of 1000 and 2500 bytes, this is 30000 + 2000 + 500 = 32500 ms. Dividing first and
  // handling the remainder separately avoids overflowing size * 1000 for huge files.
  uint64_t whole_ms = static_cast<uint64_t>(limits_.put_base_seconds) * 1000 + file.size / rate * 1000 +
                      file.size % rate * 1000 / rate;
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<uint64_t>(whole_ms, LONG_MAX)));
  // Despite its name, this has to be 0 for curl to call abort_check at all.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abort_check);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  CURLcode rc = curl_easy_perform(c);
  // curl does not copy the list, so it may be freed only after the transfer has ended.
  curl_slist_free_all(headers);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return outcome(Kind::Cancelled, curl_easy_strerror(rc));
  if (rc != CURLE_OK) {
    long sent = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
    // Nothing sent: the target was not reached at all.
    return outcome(sent > 0 ? Kind::TransferFailed : Kind::Failed, curl_easy_strerror(rc));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // Servers may answer 201 for a new file and 200 or 204 for one that was replaced.
  if (code == 200 || code == 201 || code == 204) return outcome(Kind::Uploaded);
  // Rules out a missing status and any value that the 16-bit field of the outcome would cut off.
  if (code <= 0 || code > 65535) return outcome(Kind::TransferFailed, "응답을 읽지 못함");
  return outcome(Kind::HttpStatus, {}, static_cast<uint16_t>(code));
}

std::unique_ptr<Uploader> new_uploader(UploadTarget target, UploadLimits limits) {
  return std::make_unique<Uploader>(std::move(target), limits);
}

UploadOutcome upload_file_put(Uploader& uploader, std::string_view root_name, const PendingFile& file) {
  return uploader.put(root_name, file);
}

}  // namespace torvane::service
