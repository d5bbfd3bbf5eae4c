/*
 * Brings two folder trees closer together over one byte stream: the sides swap manifests, then
 * each sends the files that the other lacks or holds in an older version of another size, and
 * closes its batch with an END frame. sync_dial and serve_sync_exchange wrap a connected socket in
 * a SocketStream and call sync_exchange in opposite roles, so that one side reads while the other
 * writes. Each received file passes the path check, the filter and a fresh look at the local file
 * before atomic_write_at stores it. Manifest memory is charged to a budget that several exchanges
 * may share.
 */
#include "talk/src/sync_protocol.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/fs_util.h"
#include "common/text_util.h"
#include "talk/src/talk_log.h"

namespace torvane::talk {

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr size_t kManifestPiece = 64 * 1024;
constexpr int kConnectTimeoutMs = 10000;
// Waits are cut into slices of this length, so a stop request is noticed within about 200 ms even
// on a silent connection.
constexpr auto kStopSlice = std::chrono::milliseconds(200);
// Beyond its path's bytes, what one kept manifest entry takes (map node, entry, counts).
constexpr uint64_t kEntryCost = 96;
// Beyond the path, the most a manifest line of a path can hold: two 20-digit numbers, two
// blanks and a carriage return.
constexpr size_t kLineOverhead = 43;

IoError invalid_data(std::string msg) { return io_error(IoErrorKind::InvalidData, std::move(msg)); }

// Most significant byte first: 258 in 2 bytes is written as 1, 2.
void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t get_be(const char* p, int bytes) {
  uint64_t v = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
  // sign-extended and set all the higher bits.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Empty pieces are kept, so "a//b" gives "a", "" and "b"; is_unsafe_sync_path relies on that to
// refuse doubled slashes. Even empty text yields one piece, so the result has a last element.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t i = s.find(sep, pos);
    out.push_back(s.substr(pos, i == std::string_view::npos ? std::string_view::npos : i - pos));
    if (i == std::string_view::npos) return out;
    pos = i + 1;
  }
}

// Reads and discards the rest of a refused frame; without this the next header would be read from
// the middle of file contents.
IoStatus drain(SyncStream& s, uint64_t n) {
  std::vector<char> buf(std::min<uint64_t>(n, 65536));
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    if (auto e = read_exact(s, buf.data(), k); !e) return e;
    n -= k;
  }
  return {};
}

bool is_symlink_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// What the receiver finds at a path before writing it.
struct LocalProbe {
  // Missing also covers a folder that could not be opened for some reason other than a link;
  // open_parent_creating then meets the same obstacle and reports it.
  enum { Missing, Present, Unsafe } state = Missing;
  uint64_t size = 0, mtime = 0;
};

// Looks the path up below the root without following any symbolic link.
LocalProbe probe_local(const std::string& root, const std::vector<std::string>& comps) {
  LocalProbe p;
  UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return p;
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    // Each step opens one component relative to the folder already held, so replacing an earlier
    // folder with a link meanwhile cannot redirect the lookup.
    int f = ::openat(cur.get(), comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) {
      // The link is looked for directly because the errno of a refused open does not tell a link
      // from a plain file reliably.
      if (is_symlink_at(cur.get(), comps[i])) p.state = LocalProbe::Unsafe;
      return p;
    }
    cur.reset(f);
  }
  struct stat st {};
  if (::fstatat(cur.get(), comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return p;
  if (S_ISLNK(st.st_mode)) {
    p.state = LocalProbe::Unsafe;
    return p;
  }
  p.state = LocalProbe::Present;
  p.size = static_cast<uint64_t>(st.st_size);
  p.mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
  return p;
}

// Opens (creating as needed) the folder that holds the path's last component. An invalid
// descriptor without error means a symbolic link stands in the way.
IoResult<UniqueFd> open_parent_creating(const std::string& root, const std::vector<std::string>& comps) {
  if (auto st = make_dirs(root); !st) return io_error(IoErrorKind::Other, st.error());
  UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) return os_error(errno);
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    const char* c = comps[i].c_str();
    int f = ::openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0 && errno == ENOENT) {
      // EEXIST is fine here: another exchange may have created the folder since the first openat.
      // The second openat still refuses a link at that name.
      if (::mkdirat(cur.get(), c, 0777) != 0 && errno != EEXIST) return os_error(errno);
      f = ::openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (f < 0) {
      // Saved first, since the fstatat inside is_symlink_at may overwrite errno.
      int err = errno;
      if (is_symlink_at(cur.get(), comps[i])) return UniqueFd();
      return os_error(err);
    }
    cur.reset(f);
  }
  return cur;
}

IoStatus send_file(SyncStream& s, const std::string& root, const std::string& path, uint64_t mtime) {
  std::string full = root + "/" + path;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG check then
  // turns such a file away.
  UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return invalid_data(full + ": not a regular file");
  uint64_t len = static_cast<uint64_t>(st.st_size);
  // A FILE payload is a 2-byte path length, the path, an 8-byte mtime and the contents, hence the
  // 10 extra bytes. A file that does not fit is logged and skipped with success, so the remaining
  // files still go out.
  if (path.size() > 0xffff || len > MAX_FRAME - 10 - path.size()) {
    talk_log("sync: not sending " + path + " (" + std::to_string(len) + " bytes): too large for one frame");
    return {};
  }
  std::string head;
  head += static_cast<char>(FrameTag::FILE);
  // For the path "a/b" and 5 bytes of contents the length field holds 10 + 3 + 5 = 18.
  put_be(head, 10 + path.size() + len, 4);
  put_be(head, path.size(), 2);
  head += path;
  put_be(head, mtime, 8);
  if (auto e = s.write_all(head.data(), head.size()); !e) return e;
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(len, kChunk)));
  // The header has already promised len bytes. A file that grew since is cut at that length; one
  // that shrank ends the exchange with an error, because the frame can no longer be completed.
  uint64_t left = len;
  while (left > 0) {
    ssize_t r = ::read(fd.get(), buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (r == 0) return io_error(IoErrorKind::UnexpectedEof, "file shrank while sending: " + path);
    if (auto e = s.write_all(buf.data(), static_cast<size_t>(r)); !e) return e;
    left -= static_cast<uint64_t>(r);
  }
  return {};
}

IoStatus send_files(SyncStream& s, const std::string& root, const SyncManifest& own, const SyncManifest& peer,
                    const SyncFilter& filter) {
  for (const auto& [path, e] : own) {
    if (filter && filter(path)) continue;
    auto it = peer.find(path);
    if (it != peer.end()) {
      const ManifestEntry& p = it->second;
      // Equal sizes count as the same file, whatever the mtimes say.
      if (e.size == p.size) continue;
      // The later mtime wins, and on a tie the larger size: at equal mtimes, own 120 bytes against
      // the peer's 100 is sent, own 80 is not.
      bool newer = e.mtime > p.mtime || (e.mtime == p.mtime && e.size > p.size);
      if (!newer) continue;
    }
    if (auto err = send_file(s, root, path, e.mtime); !err) return err;
  }
  // Sent even when no file was, because receive_files on the other side returns its count on this
  // frame alone.
  return write_frame(s, static_cast<uint8_t>(FrameTag::END), {});
}

// Receives one FILE frame whose header has been read; true when the file was written.
IoResult<bool> receive_file(SyncStream& s, const std::string& root, uint32_t length, const SyncFilter& filter) {
  if (length < 2) return invalid_data("malformed FILE frame");
  char nbuf[2];
  if (auto e = read_exact(s, nbuf, 2); !e) return e.error();
  uint64_t n = get_be(nbuf, 2);
  // Together with the check for 2 above, this keeps the subtraction for len from wrapping: length
  // 18 with a 3-byte path leaves 5 bytes of contents, and length 12 with that path is refused.
  if (length < 10 + n) return invalid_data("malformed FILE frame");
  std::string raw(n, '\0');
  if (auto e = read_exact(s, raw.data(), n); !e) return e.error();
  char mbuf[8];
  if (auto e = read_exact(s, mbuf, 8); !e) return e.error();
  uint64_t remote_mtime = get_be(mbuf, 8);
  uint64_t len = length - 10 - n;

  // The check, the filter and the later opening all use this converted text, so what was checked
  // is what gets written.
  std::string path = utf8_lossy(raw);
  if (is_unsafe_sync_path(path) || (filter && filter(path))) {
    if (auto e = drain(s, len); !e) return e.error();
    return false;
  }
  std::vector<std::string> comps;
  for (std::string_view c : split(path, '/')) comps.emplace_back(c);

  // The receiver applies the size and mtime rule again to the file as it is now, since it may have
  // changed after the manifests were swapped.
  LocalProbe local = probe_local(root, comps);
  bool skip = local.state == LocalProbe::Unsafe ||
              (local.state == LocalProbe::Present &&
               (len == local.size || local.mtime > remote_mtime || (local.mtime == remote_mtime && local.size >= len)));
  if (skip) {
    if (auto e = drain(s, len); !e) return e.error();
    return false;
  }
  auto dir = open_parent_creating(root, comps);
  if (!dir) return dir.error();
  if (!dir->valid()) {  // a link appeared on the way
    if (auto e = drain(s, len); !e) return e.error();
    return false;
  }
  // The contents go straight from the connection into the temporary file.
  IoStatus st = atomic_write_at(dir->get(), comps.back(), [&](int fd) -> IoStatus {
    std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(len, kChunk)));
    uint64_t left = len;
    while (left > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      // An error here travels back through atomic_write_at, which removes the temporary file, so a
      // connection lost halfway leaves the old file in place.
      if (auto e = read_exact(s, buf.data(), k); !e) return e;
      if (auto e = write_fd_all(fd, buf.data(), k); !e) return e;
      left -= k;
    }
    return {};
  });
  if (!st) return st.error();
  return true;
}

// Counts the files written; refused and skipped ones are read past without being counted. Frames
// other than FILE and END end the exchange with an error.
IoResult<uint64_t> receive_files(SyncStream& s, const std::string& root, const SyncFilter& filter) {
  uint64_t count = 0;
  for (;;) {
    auto h = read_frame_header(s);
    if (!h) return h.error();
    if (h->tag == static_cast<uint8_t>(FrameTag::END)) {
      if (auto e = drain(s, h->length); !e) return e.error();
      return count;
    }
    if (h->tag != static_cast<uint8_t>(FrameTag::FILE))
      return invalid_data("unexpected frame " + std::to_string(h->tag));
    auto r = receive_file(s, root, h->length, filter);
    if (!r) return r.error();
    if (*r) ++count;
  }
}

// The bytes one exchange holds of a budget, given back at its end.
class BudgetHold {
 public:
  // A null budget means no limit: take then succeeds for any amount.
  explicit BudgetHold(SyncBudget* budget) : budget_(budget) {}
  ~BudgetHold() {
    if (budget_) budget_->give(held_);
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  // A refused amount is not added to held_, so the destructor gives back exactly what was granted.
  bool take(uint64_t n) {
    if (budget_ && !budget_->take(n)) return false;
    held_ += n;
    return true;
  }

 private:
  SyncBudget* budget_;
  uint64_t held_ = 0;
};

IoError past_budget() { return io_error(IoErrorKind::Other, "running exchanges hold their memory limit of manifests"); }

// Reads the peer's MANIFEST frame as it arrives, keeping only the entries of paths `own`
// lists: a line longer than any of those is skipped unread into memory.
IoResult<SyncManifest> read_peer_manifest(SyncStream& s, const SyncManifest& own, BudgetHold& hold) {
  auto h = read_frame_header(s);
  if (!h) return h.error();
  if (h->tag != static_cast<uint8_t>(FrameTag::MANIFEST))
    return invalid_data("expected frame 1, got " + std::to_string(h->tag));
  size_t longest = 0;
  for (const auto& [path, e] : own) longest = std::max(longest, path.size());
  // A longer line is not worth storing, as it would not name a path of `own`: with a longest path
  // of 10 bytes the cap is 53.
  const size_t line_cap = longest + kLineOverhead;
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(h->length, kManifestPiece)));
  // The working memory is charged up front: the read buffer plus the longest line that may be
  // pieced together.
  if (!hold.take(buf.size() + line_cap)) return past_budget();
  SyncManifest peer;
  // False when the kept entries would pass the budget.
  auto keep = [&](std::string_view raw, bool line_end) {
    std::string text = utf8_lossy(raw);
    std::string_view line = text;
    if (line_end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto e = parse_manifest_line(line);
    // Malformed lines and paths that `own` lacks are dropped with success; send_files looks up own
    // paths and no others, so nothing is lost.
    if (!e || !own.contains(e->first)) return true;
    auto [it, fresh] = peer.insert_or_assign(std::move(e->first), e->second);
    // A repeated path replaces its entry and is charged once.
    return !fresh || hold.take(it->first.size() + kEntryCost);
  };
  std::string line;
  bool too_long = false;
  for (uint64_t left = h->length; left > 0;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (auto e = read_exact(s, buf.data(), k); !e) return e.error();
    left -= k;
    std::string_view piece(buf.data(), k);
    for (;;) {
      size_t nl = piece.find('\n');
      std::string_view part = piece.substr(0, nl);
      // A line may span several pieces. Once it passes the cap its start is thrown away and
      // too_long skips the rest up to the next newline, where collecting starts afresh.
      if (!too_long && line.size() + part.size() > line_cap) {
        too_long = true;
        line.clear();
      }
      if (!too_long) line.append(part);
      if (nl == std::string_view::npos) break;
      if (!too_long && !keep(line, true)) return past_budget();
      line.clear();
      too_long = false;
      piece.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its newline; it is then kept with any trailing carriage return, as in
  // parse_manifest.
  if (!too_long && !line.empty() && !keep(line, false)) return past_budget();
  return peer;
}

}  // namespace

bool SyncBudget::take(uint64_t n) {
  uint64_t cur = held_.load();
  do {
    // Testing n first keeps limit_ - n from wrapping. With a limit of 100 and 70 held, 30 is
    // granted and 31 refused.
    if (n > limit_ || cur > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n));
  return true;
}

// The deadline is fixed here and spans the whole exchange, while io_timeout_ starts anew with each
// wait; a peer that trickles bytes can satisfy the second but not the first.
SocketStream::SocketStream(int fd, const ExchangeLimits& limits)
    : fd_(fd),
      io_timeout_(limits.io_timeout),
      deadline_(std::chrono::steady_clock::now() + limits.deadline),
      stop_(limits.stop) {}

IoStatus SocketStream::wait_ready(short events) const {
  using Clock = std::chrono::steady_clock;
  const auto io_end = Clock::now() + io_timeout_;
  for (;;) {
    if (stop_.stop_requested()) return io_error(IoErrorKind::Other, "stopped");
    const auto now = Clock::now();
    if (now >= deadline_) return io_error(IoErrorKind::TimedOut, "exchange deadline passed");
    if (now >= io_end) return io_error(IoErrorKind::TimedOut, "timed out");
    auto wait = std::min<Clock::duration>({deadline_ - now, io_end - now, kStopSlice});
    // Rounded up, because a remainder below 1 ms would become a poll timeout of 0 and the loop
    // would spin.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    struct pollfd p {
      fd_, events, 0
    };
    int rc = ::poll(&p, 1, static_cast<int>(ms));
    // poll also returns above 0 for a hang-up or socket error; the recv or send that follows
    // reports it.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return os_error(errno);
  }
}

IoResult<size_t> SocketStream::read_some(char* buf, size_t n) {
  for (;;) {
    if (auto w = wait_ready(POLLIN); !w) return w.error();
    // Readiness may be gone by the time of the call, so MSG_DONTWAIT sends the loop back to
    // wait_ready, where the time limits and the stop flag apply. A result of 0 means the peer
    // closed its side.
    ssize_t r = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return os_error(errno);
  }
}

IoStatus SocketStream::write_all(const char* p, size_t n) {
  while (n > 0) {
    if (auto w = wait_ready(POLLOUT); !w) return w;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // could end the process.
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return os_error(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

IoStatus read_exact(SyncStream& s, char* buf, size_t n) {
  while (n > 0) {
    auto r = s.read_some(buf, n);
    if (!r) return r.error();
    // read_some returns 0 at the end of the stream; without this check the loop would not end.
    if (*r == 0) return io_error(IoErrorKind::UnexpectedEof, "unexpected end of stream");
    buf += *r;
    n -= *r;
  }
  return {};
}

IoResult<FrameHeader> read_frame_header(SyncStream& s) {
  char h[5];
  if (auto e = read_exact(s, h, 5); !e) return e.error();
  FrameHeader fh{static_cast<uint8_t>(h[0]), static_cast<uint32_t>(get_be(h + 1, 4))};
  // Checked here so that callers can size buffers and loops by a bounded length.
  if (fh.length > MAX_FRAME) return invalid_data("frame exceeds MAX_FRAME");
  return fh;
}

IoResult<Frame> read_frame(SyncStream& s) {
  auto h = read_frame_header(s);
  if (!h) return h.error();
  Frame f{h->tag, {}};
  size_t left = h->length;
  while (left > 0) {
    size_t k = std::min(left, kChunk);
    size_t old = f.payload.size();
    // The payload grows by at most 1 MiB at a time, so memory follows the bytes that arrive and
    // not the length the header claims.
    f.payload.resize(old + k);
    if (auto e = read_exact(s, f.payload.data() + old, k); !e) return e.error();
    left -= k;
  }
  return f;
}

IoStatus write_frame(SyncStream& s, uint8_t tag, std::string_view payload) {
  std::string head;
  head += static_cast<char>(tag);
  put_be(head, payload.size(), 4);
  if (auto e = s.write_all(head.data(), head.size()); !e) return e;
  return s.write_all(payload.data(), payload.size());
}

bool is_unsafe_sync_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return true;
  // A zero byte would cut the path short in the system calls, so that a different file than the
  // one checked would be opened.
  if (path.find(':') != std::string_view::npos || path.find('\0') != std::string_view::npos) return true;
  // Both slash kinds separate here, though receive_file splits at "/" alone: "a\..\b" is refused
  // like "a/../b", and so is "a/" for its empty last piece.
  for (std::string_view part : split(path, '/'))
    for (std::string_view c : split(part, '\\'))
      if (c.empty() || c == "." || c == "..") return true;
  return false;
}

IoResult<uint64_t> sync_exchange(SyncStream& s, const std::string& root, bool dialer, const SyncFilter& send_filter,
                                 const SyncFilter& refuse_received, SyncBudget* budget) {
  SyncFilter receive_filter = send_filter;
  if (refuse_received)
    receive_filter = [&](std::string_view p) { return (send_filter && send_filter(p)) || refuse_received(p); };
  SyncManifest own;
  // Exact names, because send_file opens the listed paths again. The listing is taken once, before
  // any transfer, so files received in this exchange are not sent back.
  collect_manifest(root, root, own, ManifestNames::Exact);
  std::string own_text = manifest_to_text(own);
  BudgetHold hold(budget);
  // Charged before the first frame is written, so an exchange over the budget ends without having
  // sent anything.
  if (!hold.take(own_text.size() + own.size() * kEntryCost)) return past_budget();
  if (dialer) {
    if (auto e = write_frame(s, static_cast<uint8_t>(FrameTag::MANIFEST), own_text); !e) return e.error();
    auto peer = read_peer_manifest(s, own, hold);
    if (!peer) return peer.error();
    if (auto e = send_files(s, root, own, *peer, send_filter); !e) return e.error();
    return receive_files(s, root, receive_filter);
  }
  // The mirror image of the dialer's order: read, write, receive, send. If both sides sent first,
  // each could fill the socket buffers and wait for the other to read.
  auto peer = read_peer_manifest(s, own, hold);
  if (!peer) return peer.error();
  if (auto e = write_frame(s, static_cast<uint8_t>(FrameTag::MANIFEST), own_text); !e) return e.error();
  auto got = receive_files(s, root, receive_filter);
  if (!got) return got;
  if (auto e = send_files(s, root, own, *peer, send_filter); !e) return e.error();
  return got;
}

IoResult<std::vector<sockaddr_storage>> resolve_socket_addresses(const std::string& text) {
  std::string host, port_text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find("]:");
    if (close == std::string::npos) return io_error(IoErrorKind::InvalidInput, "invalid socket address");
    // For "[::1]:80" close is 4, so the host is the 3 characters "::1" and the port text "80".
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return io_error(IoErrorKind::InvalidInput, "invalid socket address");
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned long port = 0;
  // At most 5 digits, so stoul can neither throw nor overflow; 65536 to 99999 still get through
  // and are caught by the range check.
  bool port_ok = !port_text.empty() && port_text.size() <= 5 &&
                 std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (port_ok) port = std::stoul(port_text);
  if (!port_ok || port > 65535) return io_error(IoErrorKind::InvalidInput, "invalid port value");

  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  // No service is passed, so the results carry port 0 and the parsed port is filled in below.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0)
    return io_error(IoErrorKind::Other, std::string("failed to lookup address information: ") + gai_strerror(rc));
  std::vector<sockaddr_storage> out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    if (ss.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
    else
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
    out.push_back(ss);
  }
  ::freeaddrinfo(res);
  return out;
}

IoResult<uint64_t> sync_dial(const std::string& peer, const std::string& root, const SyncFilter& filter,
                             const SyncFilter& refuse_received, const ExchangeLimits& limits) {
  auto addrs = resolve_socket_addresses(peer);
  if (!addrs) return addrs.error();
  if (addrs->empty()) return io_error(IoErrorKind::InvalidInput, "peer resolves to no address");
  // The first address is the one tried; the others are not a fallback.
  const sockaddr_storage& addr = addrs->front();
  socklen_t alen = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // Non-blocking, so that connect returns at once and the poll below can bound the wait to 10
  // seconds.
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return os_error(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), alen) != 0) {
    if (errno != EINPROGRESS) return os_error(errno);
    struct pollfd p {
      fd.get(), POLLOUT, 0
    };
    int rc;
    do {
      rc = ::poll(&p, 1, kConnectTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return os_error(errno);
    if (rc == 0) return os_error(ETIMEDOUT);
    // The socket turns writable when the attempt ends, whether it succeeded or not; SO_ERROR tells
    // which.
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return os_error(err);
  }
  // The stream works on the bare descriptor, so fd must outlive it; being declared earlier, fd is
  // destroyed later.
  SocketStream s(fd.get(), limits);
  return sync_exchange(s, root, true, filter, refuse_received, limits.budget.get());
}

// Takes the connection over: conn closes it on return, whatever the outcome.
IoResult<uint64_t> serve_sync_exchange(UniqueFd conn, const std::string& root, const SyncFilter& filter,
                                       const SyncFilter& refuse_received, const ExchangeLimits& limits) {
  SocketStream s(conn.get(), limits);
  return sync_exchange(s, root, false, filter, refuse_received, limits.budget.get());
}

}  // namespace torvane::talk
