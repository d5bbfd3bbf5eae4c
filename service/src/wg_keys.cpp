/*
 * Loads the device's WireGuard private key and UDP port from a folder, creating each on first use.
 * Both loaders take the same path: make the folder, lock g_create_mu, read the file if it is
 * there, otherwise generate a value and store it. They differ in what an existing file means: a
 * key file is never replaced, while a port file whose text does not parse is overwritten with a
 * new port. Failures come back as text in the result's error field. The calls without a folder
 * argument run the same code on the product data folder with the service log.
 */
#include "service/src/wg_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "common/fs_util.h"
#include "common/text_util.h"
#include "common/unique_fd.h"
#include "quenlet/src/wireguard/crypto.h"
#include "service/src/data_dirs.h"
#include "service/src/log.h"

namespace torvane::service {

namespace {

// Serialises the first creation of either file.
std::mutex g_create_mu;

std::string io_error(int e) { return errno_text(e) + " (os error " + std::to_string(e) + ")"; }

// The folder, made with mode 0700 when missing (missing parents 0755).
Status ensure_folder(const std::string& folder) {
  struct stat st {};
  // stat follows links, so a link to a directory passes. An existing folder keeps the mode it has.
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status() : fail(io_error(ENOTDIR));
  if (auto made = make_dirs(dir_name(folder), 0755); !made) return made;
  // EEXIST counts as success because another process can make the folder between the stat and this
  // call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error(errno));
  return {};
}

// Writes `data` to a new temporary file (O_EXCL, `mode`), fsyncs it and gives it the name
// `path` only if that name is free (link), so an existing file is never replaced. Returns 0,
// EEXIST when `path` exists, or another errno.
int create_file_once(const std::string& path, const uint8_t* data, size_t n, mode_t mode) {
  std::string tmp = temp_path_for(path);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return errno;
  int err = 0;
  // open applies the umask to `mode`, so fchmod sets the exact bits. The fsync comes before the
  // link, so `path` never names data that is not yet on disk.
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), data, n) || ::fsync(fd.get()) != 0)
    err = errno ? errno : EIO;
  if (fd.close() != 0 && !err) err = errno;
  // The unlink below removes just the temporary name; after a successful link the file lives on
  // under `path`.
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (!err) {
    // Syncing the folder makes the new name itself durable. A failure here is ignored, since the
    // complete file is already in place.
    UniqueFd dfd(::open(dir_name(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) ::fsync(dfd.get());
  }
  return err;
}

// Reads at most `max` bytes of a file into *out; 0 or the errno.
int read_up_to(const std::string& path, size_t max, std::string* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  char buf[4096];
  while (out->size() < max) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max - out->size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return 0;
}

// The first 32 bytes of the key file.
WgKeyResult read_key(const std::string& path) {
  WgKeyResult r;
  std::string bytes;
  if (int e = read_up_to(path, 32, &bytes)) {
    r.error = io_error(e);
  } else if (bytes.size() < 32) {
    // A short file is an error and stays as it is; wg_keys_in passes the error on and does not
    // generate a new key.
    r.error = "failed to fill whole buffer";
  } else {
    r.key.emplace();
    std::copy(bytes.begin(), bytes.end(), r.key->begin());
  }
  // Runs on every branch, so a partly read key is cleared from the string too.
  quenlet::wg::wipe(bytes.data(), bytes.size());
  return r;
}

}  // namespace

WgKeyResult wg_keys_in(const std::string& folder, const LogSink& log) {
  WgKeyResult r;
  if (auto made = ensure_folder(folder); !made) {
    r.error = made.error();
    return r;
  }
  std::string path = join_path(folder, "wg_private.key");
  // Held from the stat through the creation, so a second thread waits and then finds the first
  // one's file.
  std::lock_guard<std::mutex> lock(g_create_mu);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return read_key(path);

  quenlet::wg::SecretKey key;
  key.b = quenlet::generate_wg_private_key();
  int e = create_file_once(path, key.data(), key.size(), 0600);
  if (e == EEXIST) return read_key(path);  // made by another process meanwhile
  if (e) {
    r.error = io_error(e);
    return r;
  }
  if (log) log("wg_keys: generated a new WireGuard keypair");
  r.key = key.b;
  return r;
}

std::optional<uint16_t> parse_wg_port(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v cannot overflow: it is at most 65535 * 10 + 9 = 655359 here.
    // "65536" reaches 6553, then 65536, and is refused.
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<uint16_t>(v);
}

WgPortResult load_or_assign_wg_port_in(const std::string& folder, const LogSink& log) {
  WgPortResult r;
  if (auto made = ensure_folder(folder); !made) {
    r.error = made.error();
    return r;
  }
  std::string path = join_path(folder, "wg_port");
  std::lock_guard<std::mutex> lock(g_create_mu);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::string text;
    if (int e = read_up_to(path, SIZE_MAX, &text)) {
      r.error = io_error(e);
      return r;
    }
    if (!utf8_valid(text)) {
      r.error = "stream did not contain valid UTF-8";
      return r;
    }
    // Text that is no valid port falls through to a new assignment, whereas a read error or bad
    // UTF-8 returns above and leaves the file alone.
    if (auto p = parse_wg_port(text)) {
      r.port = *p;
      return r;
    }
  }
  uint16_t port = quenlet::random_high_port();
  if (auto saved = write_file_atomic(path, std::to_string(port), 0644); !saved) {
    r.error = saved.error();
    return r;
  }
  if (log) log("wg_keys: assigned per-device UDP port " + std::to_string(port));
  r.port = port;
  return r;
}

WgKeyResult wg_keys() {
  return wg_keys_in(product_data_dir(), [](std::string_view s) { log_line(s); });
}

WgPortResult load_or_assign_wg_port() {
  return load_or_assign_wg_port_in(product_data_dir(), [](std::string_view s) { log_line(s); });
}

uint16_t wg_port_or_fallback() {
  auto r = load_or_assign_wg_port();
  return r.port ? *r.port : kFallbackWgPort;
}

}  // namespace torvane::service
