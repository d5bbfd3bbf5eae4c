/*
 * Keeps a record of finished uploads as a map in memory, backed by a text file with one JSON
 * object per line. Loading replays the lines in order, so the last one for a root and path wins;
 * appending updates the map and then the file; compaction writes the map back once replaced lines
 * pile up. The line writer and the field readers must agree on keys, spacing and escaping, since
 * no JSON parser stands between them.
 */
#include "service/src/backup/upload_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/fs_util.h"
#include "common/text_util.h"
#include "common/unique_fd.h"

namespace torvane::service {

std::string index_row_key(const IndexRow& row) {
  return row.root + "|" + row.path + "|" + std::to_string(row.size) + "|" + std::to_string(row.mtime);
}

// The NUL keeps ("ab", "c") and ("a", "bc") apart. A POSIX path cannot contain one, so the last
// NUL in the key is the separator.
std::string index_slot_key(std::string_view root, std::string_view path) {
  std::string k;
  k.reserve(root.size() + path.size() + 1);
  k.append(root).push_back('\0');
  k.append(path);
  return k;
}

// A raw LF would split the row in two at the next load, and a raw quote would end the field early
// in index_text_field. Other control characters pass through unchanged.
std::string escape_index_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// Works in one pass from left to right, so an escaped backslash followed by the letter n comes
// back as those two characters, not as a line feed.
std::string unescape_index_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A lone backslash at the end has nothing to escape and is dropped.
    if (++i == text.size()) break;
    char n = text[i];
    out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
  }
  return out;
}

// The readers look for these exact keys and expect the value directly after the colon, so a space
// added here would make the rows unreadable.
std::string index_row_line(const IndexRow& row) {
  std::string l = "{\"r\":\"";
  l += escape_index_text(row.root);
  l += "\",\"p\":\"";
  l += escape_index_text(row.path);
  l += "\",\"s\":" + std::to_string(row.size);
  l += ",\"m\":" + std::to_string(row.mtime);
  l += ",\"u\":" + std::to_string(row.uploaded_ms);
  l += ",\"d\":\"";
  l += escape_index_text(row.dest);
  l += "\"}";
  return l;
}

// The key cannot match inside a value that index_row_line wrote: a quote in a path is stored with
// a backslash before it, which breaks up the sequence quote, colon.
std::optional<std::string> index_text_field(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + key.size();
  if (i >= line.size() || line[i] != '"' || i + 1 == line.size()) return std::nullopt;
  std::string out;
  for (++i; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return out;
    if (c == '\\') {
      // Copies the backslash and the character after it as a pair, so an escaped quote does not
      // end the text.
      out += c;
      if (++i == line.size()) return std::nullopt;
      c = line[i];
    }
    out += c;
  }
  return std::nullopt;
}

std::optional<int64_t> index_int_field(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  size_t b = at + key.size(), e = b;
  while (e < line.size() && ((line[e] >= '0' && line[e] <= '9') || line[e] == '-')) ++e;
  if (e == b) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(line.data() + b, line.data() + e, v);
  // Refuses a number outside int64_t and a run such as "12-3", where parsing stops before the end
  // of the run.
  if (ec != std::errc() || p != line.data() + e) return std::nullopt;
  return v;
}

namespace {

bool blank(std::string_view l) {
  for (char c : l)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  return true;
}

// Counts a line that is not blank even when it is refused, so damaged lines also bring the next
// compaction closer. The "d" field may be missing; the other five are required.
void read_line(UploadIndex& idx, std::string_view line) {
  if (blank(line)) return;
  ++idx.lines;
  auto root = index_text_field(line, "\"r\":");
  auto path = index_text_field(line, "\"p\":");
  auto size = index_int_field(line, "\"s\":");
  auto mtime = index_int_field(line, "\"m\":");
  auto up = index_int_field(line, "\"u\":");
  if (!root || !path || !size || !mtime || !up || *size < 0) {
    ++idx.unreadable;
    return;
  }
  IndexRow row{unescape_index_text(*root), unescape_index_text(*path), static_cast<uint64_t>(*size), *mtime, *up, ""};
  if (auto d = index_text_field(line, "\"d\":")) row.dest = unescape_index_text(*d);
  // The key is built before the row is moved from. A later line for the same slot replaces the
  // earlier one.
  std::string k = index_slot_key(row.root, row.path);
  idx.rows.insert_or_assign(std::move(k), std::move(row));
}

}  // namespace

UploadIndex load_backup_index(const std::string& file) {
  UploadIndex idx;
  idx.file = file;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return idx;
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      // The last line may lack its LF; it is still read if it is valid UTF-8.
      if (!pending.empty() && utf8_valid(pending)) read_line(idx, pending);
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0, lf;
    bool stop = false;
    while ((lf = pending.find('\n', start)) != std::string::npos) {
      std::string_view line(pending.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = lf + 1;
      // The check runs on whole lines, because a read may cut a multi-byte character at the
      // buffer's end. A bad line ends the load, and the rows before it are kept.
      if (!utf8_valid(line)) {
        stop = true;
        break;
      }
      read_line(idx, line);
    }
    if (stop) break;
    // Keeps only the unfinished line, which the next read completes.
    pending.erase(0, start);
  }
  return idx;
}

bool index_contains(const UploadIndex& index, std::string_view root, std::string_view path, uint64_t size,
                    int64_t mtime) {
  auto it = index.rows.find(index_slot_key(root, path));
  return it != index.rows.end() && it->second.size == size && it->second.mtime == mtime;
}

// The line and the key are taken from the row before it is moved into the map.
Status append_index_row(UploadIndex& index, IndexRow row) {
  std::string line = index_row_line(row) + "\n";
  std::string k = index_slot_key(row.root, row.path);
  index.rows.insert_or_assign(std::move(k), std::move(row));
  ++index.lines;
  if (auto st = make_dirs(dir_name(index.file)); !st) return st;
  UniqueFd fd(::open(index.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return fail(errno_text(errno));
  bool ok = write_all(fd.get(), line.data(), line.size());
  int err = errno;
  // A failed close counts as a failed write, but an earlier write error keeps its own errno.
  if (fd.close() != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return fail(errno_text(err));
  return {};
}

Result<bool> compact_backup_index(UploadIndex& index) {
  // With 2 rows, 6 lines are still accepted and the 7th triggers the rewrite.
  if (index.lines <= 3 * static_cast<uint64_t>(index.rows.size())) return false;
  std::string tmp = index.file;
  if (tmp.size() >= 5 && tmp.compare(tmp.size() - 5, 5, "jsonl") == 0)
    tmp += ".tmp";
  else
    tmp += ".jsonl.tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return fail(errno_text(errno));
  std::string buf;
  for (const auto& [k, row] : index.rows) {
    buf += index_row_line(row);
    buf += '\n';
    if (buf.size() >= (1u << 16)) {
      if (!write_all(fd.get(), buf.data(), buf.size())) {
        // Saved first, since closing and unlinking may overwrite errno.
        int err = errno;
        fd.reset();
        ::unlink(tmp.c_str());
        return fail(errno_text(err));
      }
      buf.clear();
    }
  }
  // The data must be on disk before the rename; otherwise a crash could leave the index name
  // pointing at an incomplete file.
  if (!write_all(fd.get(), buf.data(), buf.size()) || ::fsync(fd.get()) != 0) {
    int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  if (fd.close() != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  if (::rename(tmp.c_str(), index.file.c_str()) != 0) return fail(errno_text(errno));
  // The counters change only after the rename, when the file holds exactly one line per row.
  index.lines = index.rows.size();
  index.unreadable = 0;
  return true;
}

}  // namespace torvane::service
