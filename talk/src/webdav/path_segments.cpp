/*
 * Converts URL path segments to names and back, and finds the stored spelling of a name that was
 * requested in another Unicode form. match_path_segments splits the sub-path, decodes one segment
 * at a time and walks down from the share folder, keeping the decoded names in a cursor. At each
 * step the folder is opened again from the share's descriptor, and the kernel keeps that lookup
 * beneath it. The folder is listed only when the name is missing as written and could have another
 * spelling. Nothing is cached, so each call sees the disk as it is then.
 */
#include "talk/src/webdav/path_segments.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "common/text_util.h"
#include "talk/src/unicode_text.h"

namespace torvane::talk {

namespace {

// Gives -1 for a character that is not a hex digit, which the decoder takes as "leave the percent
// sign alone".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty pieces so that joining with "/" restores the input exactly: "/a//b" gives "", "a",
// "", "b". An empty input gives one empty piece. The views point into `s`.
std::vector<std::string_view> split_keep_empty(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('/', start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Folder fd of `comps` beneath `root_fd`, or -1.
int open_beneath(int root_fd, const std::vector<std::string>& comps) {
  std::string rel;
  for (const auto& c : comps) {
    if (!rel.empty()) rel += '/';
    rel += c;
  }
  open_how how{};
  // O_PATH is enough for a descriptor that only serves as a starting point for further lookups.
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // RESOLVE_BENEATH makes the kernel fail the open when "..", an absolute link or any other link
  // would leave root_fd, so no separate check of the path can go stale in between.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, root_fd, rel.empty() ? "." : rel.c_str(), &how, sizeof(how)));
}

// Closes its descriptor on leaving the scope; copying is deleted because two owners would close
// the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// First entry of the folder whose name in NFC equals `want_nfc`.
std::optional<std::string> find_nfc_entry(int dir_fd, const std::string& want_nfc) {
  // Opened anew because a descriptor made with O_PATH cannot be used to read the folder's entries.
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // On success the stream owns fd and closedir closes it; only the failure path closes it
  // directly.
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // An ASCII name is its own NFC form.
    bool ascii = true;
    for (unsigned char c : name) ascii = ascii && c < 0x80;
    if (ascii) {
      if (name == want_nfc) {
        found = std::string(name);
        break;
      }
      continue;
    }
    if (nfc(torvane::utf8_lossy(name)) == want_nfc) {
      // Returns the raw bytes of the entry, not the converted text used for the comparison, so
      // that the name can be opened.
      found = std::string(name);
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

std::string percent_decode_segment(std::string_view segment) {
  std::string bytes;
  bytes.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    // Needs two more characters after "%". An incomplete or non-hex escape such as "%4" or "%zz"
    // is kept literally. "%C3" gives 12 * 16 + 3 = 195.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int hi = hex_value(segment[i + 1]), lo = hex_value(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(segment[i]);
  }
  // Converted only after the whole segment is decoded, because one character can span several
  // escapes, as "%C3%A9" does.
  return torvane::utf8_lossy(bytes);
}

std::string percent_encode_segment(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  // Unsigned, so that the shift and mask below give indexes from 0 to 15 for bytes above 127 too.
  for (unsigned char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool segment_is_unsafe(std::string_view decoded) {
  return decoded == ".." || decoded.find('/') != std::string_view::npos || decoded.find('\0') != std::string_view::npos;
}

std::optional<std::string> match_path_segments(const std::string& share_folder, std::string_view sub_path) {
  std::vector<std::string_view> pieces = split_keep_empty(sub_path);
  // Starts as the segments as received; only a segment with another stored spelling is replaced,
  // so the rest keeps its original encoding.
  std::vector<std::string> out(pieces.begin(), pieces.end());
  Fd root(open(share_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return std::nullopt;

  std::vector<std::string> cursor;  // entries below the share folder
  bool changed = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    std::string name = percent_decode_segment(pieces[i]);
    if (name == ".") continue;
    if (name == "..") {
      // At the share folder itself the cursor is empty and ".." has no effect.
      if (!cursor.empty()) cursor.pop_back();
      continue;
    }
    // A name that no folder can hold: nothing after it can be matched either.
    if (segment_is_unsafe(name)) break;
    Fd dir(open_beneath(root.fd, cursor));
    if (dir.fd < 0) {
      // The name is kept even though its parent cannot be opened, so that a later ".." removes the
      // right entry.
      cursor.push_back(name);
      continue;
    }
    struct stat st;
    // The entry exists as written. A symbolic link counts as the entry itself here; whether it may
    // be followed is decided when the next segment opens the folder.
    if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      cursor.push_back(name);
      continue;
    }
    // Only three characters have an ASCII NFC form (U+037E ";", U+1FEF "`", U+212A "K"), so an
    // ASCII name without these letters has no other spelling on disk: no listing is needed.
    bool ascii = true;
    for (unsigned char c : name) ascii = ascii && c < 0x80;
    if (ascii && name.find_first_of(";`K") == std::string::npos) {
      cursor.push_back(name);
      continue;
    }
    std::optional<std::string> stored = find_nfc_entry(dir.fd, nfc(name));
    if (stored) {
      // A request for "Cafe%CC%81" with a precomposed name on disk becomes "Caf%C3%A9". The cursor
      // takes the stored name as well, or the folders below it could not be opened.
      out[i] = percent_encode_segment(*stored);
      changed = true;
      cursor.push_back(*stored);
    } else {
      cursor.push_back(name);
    }
  }
  if (!changed) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) joined += '/';
    joined += out[i];
  }
  return joined;
}

}  // namespace torvane::talk
