/*
 * Makes inputs for the sync tests: files with chosen times, frames as raw bytes, a stream that
 * plays fixed input, and a loopback listener. file_frame wraps its payload with frame_bytes, and
 * such bytes can serve as a ScriptStream's input. Failures while writing a file or setting up the
 * listener throw, so a test does not run on with half its setup.
 */
#include "talk/tests/support/talk_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/fs_util.h"

namespace torvane::talk::testing_util {

void put_file(const std::string& path, std::string_view contents, int64_t mtime) {
  if (auto st = make_dirs(dir_name(path)); !st) throw std::runtime_error(st.error());
  if (auto st = write_file_atomic(path, contents); !st) throw std::runtime_error(st.error());
  if (mtime != 0) {
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) throw std::runtime_error("utimensat failed");
  }
}

// The marker tells an unreadable file from an empty one.
std::string slurp(const std::string& path) { return read_file(path).value_or("<missing>"); }

// Highest byte first: 258 in 2 bytes gives 01 02.
static void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string frame_bytes(uint8_t tag, std::string_view payload) {
  std::string f(1, static_cast<char>(tag));
  put_be(f, payload.size(), 4);
  f += payload;
  return f;
}

// The contents carry no length of their own; they fill the rest of the payload. Path "a/b" with
// "hi" gives 2 + 3 + 8 + 2 = 15 payload bytes, 20 with tag and length.
std::string file_frame(std::string_view path, uint64_t mtime, std::string_view contents) {
  std::string p;
  put_be(p, path.size(), 2);
  p += path;
  put_be(p, mtime, 8);
  p += contents;
  return frame_bytes(2, p);
}

IoResult<size_t> ScriptStream::read_some(char* buf, size_t n) {
  // Gives 0 once the input is used up, which stands for end of stream.
  size_t k = std::min(n, in_.size() - pos_);
  std::memcpy(buf, in_.data() + pos_, k);
  pos_ += k;
  return k;
}

IoStatus ScriptStream::write_all(const char* data, size_t n) {
  out_.append(data, n);
  return {};
}

LoopbackListener::LoopbackListener() {
  fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // getsockname overwrites `a` with the port the system chose.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("listener setup failed");
  port = ntohs(a.sin_port);
}

UniqueFd LoopbackListener::accept_one() const { return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

}  // namespace torvane::talk::testing_util
