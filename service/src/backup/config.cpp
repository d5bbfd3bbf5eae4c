/*
 * Decodes the backup settings in one forward pass over the JSON text, straight into the config
 * structs. walk_record handles the shape of a record, object or array, and calls back with a key's
 * index; the callback's switch reads the value into its field. Nested arrays go through
 * read_array. The first error ends the whole read and is passed up, so the output may then be
 * partly filled.
 */
#include "service/src/backup/config.h"

#include <functional>


namespace torvane::service {

namespace {

// A key's index in its table is at once its bit in `seen`, its position in the array form and its
// case in the callback's switch, so reordering a table means changing the switch too.
struct StreamKey {
  std::string_view name;
  bool required;
};

// Walks the record at the cursor, an object or a positional array, calling `read(k)` with
// the cursor at the value of key k. Unknown keys are read and dropped; a repeated key is
// refused; missing required keys are named in key order.
json::Status walk_record(json::Reader& r, std::span<const StreamKey> keys, std::string_view name,
                         const std::function<json::Status(size_t)>& read) {
  int c = r.peek_ws();
  // One bit per key, which limits a table to 64 keys.
  uint64_t seen = 0;
  if (c == '{') {
    if (auto e = r.enter(); !e) return e;
    bool first = true, more = false;
    for (;;) {
      if (auto e = r.object_step(first, more); !e) return e;
      if (!more) break;
      // parse_string_body expects the cursor just past the opening quote.
      r.bump();
      std::string key;
      if (auto e = r.parse_string_body(key); !e) return e;
      size_t k = 0;
      while (k < keys.size() && keys[k].name != key) ++k;
      // Checked before the value is read, so {"id":"a","id":"b"} fails at the second id. Unknown
      // keys set no bit and may repeat.
      if (k < keys.size() && (seen & (uint64_t{1} << k))) return r.error(json::duplicate_field(key));
      if (auto e = r.object_colon(); !e) return e;
      if (k == keys.size()) {
        // The value is still parsed, both to move the cursor past it and to refuse broken JSON
        // inside it.
        json::Value skipped;
        if (auto e = r.parse_value(skipped); !e) return e;
        continue;
      }
      seen |= uint64_t{1} << k;
      if (auto e = read(k); !e) return e;
    }
    r.leave();
    // For a root of {"name":"n"} both id and path are missing, and the error names id.
    for (size_t k = 0; k < keys.size(); ++k)
      if (keys[k].required && !(seen & (uint64_t{1} << k))) return r.error(json::missing_field(keys[k].name));
    return {};
  }
  if (c == '[') {
    if (auto e = r.enter(); !e) return e;
    bool first = true, more = false;
    size_t k = 0;
    for (;; ++k) {
      if (auto e = r.array_step(first, more); !e) return e;
      if (!more) break;
      if (k == keys.size()) {
        // Count what is left for the refusal.
        size_t n = k;
        // With four keys and six elements, n starts at 4 and counts the two extras, so the refusal
        // reports length 6.
        for (;;) {
          json::Value skipped;
          if (auto e = r.parse_value(skipped); !e) return e;
          ++n;
          if (auto e = r.array_step(first, more); !e) return e;
          if (!more) break;
        }
        r.leave();
        return r.error(json::invalid_length(n, json::in_sequence_text(keys.size())));
      }
      if (auto e = read(k); !e) return e;
    }
    r.leave();
    // Only missing required values matter: a root array of three is accepted without excludes,
    // while one of two is refused with length 2 because path is absent.
    for (size_t m = k; m < keys.size(); ++m)
      if (keys[m].required)
        return r.error(json::invalid_length(m, std::string(name) + " with " + json::elements_text(keys.size())));
    return {};
  }
  std::string what;
  if (auto e = r.describe_next(what); !e) return e;
  return r.error("invalid type: " + what + ", expected " + std::string(name));
}

json::Status read_text(json::Reader& r, std::string& out) {
  if (r.peek_ws() == '"') {
    r.bump();
    return r.parse_string_body(out);
  }
  std::string what;
  if (auto e = r.describe_next(what); !e) return e;
  return r.error("invalid type: " + what + ", expected a string");
}

// `elements` runs inside the entered array and must step to its end, since leave() follows at
// once.
template <class F>
json::Status read_array(json::Reader& r, F&& elements) {
  if (r.peek_ws() != '[') {
    std::string what;
    if (auto e = r.describe_next(what); !e) return e;
    return r.error("invalid type: " + what + ", expected a sequence");
  }
  if (auto e = r.enter(); !e) return e;
  if (auto e = elements(); !e) return e;
  r.leave();
  return {};
}

constexpr StreamKey kRootKeys[] = {{"id", true}, {"name", true}, {"path", true}, {"excludes", false}};
// Nothing is required, so {} and [] both give the default settings.
constexpr StreamKey kBackupKeys[] = {{"enabled", false},      {"target_host", false}, {"target_share", false},
                                     {"target_label", false}, {"my_device", false},   {"roots", false}};

}  // namespace

json::Status read_root_config(json::Reader& r, RootConfig& out) {
  // Clears what a reused `out` held, so an omitted excludes list can't keep old entries.
  out = RootConfig{};
  return walk_record(r, kRootKeys, "struct RootConfig", [&](size_t k) -> json::Status {
    switch (k) {
      case 0: return read_text(r, out.id);
      case 1: return read_text(r, out.name);
      case 2: return read_text(r, out.path);
      default: return read_array(r, [&] { return read_excludes_seq(r, true, out.excludes); });
    }
  });
}

json::Status parse_backup_config(std::string_view text, BackupConfig& out) {
  out = BackupConfig{};
  json::Reader r(text);
  auto e = walk_record(r, kBackupKeys, "struct BackupConfig", [&](size_t k) -> json::Status {
    switch (k) {
      case 0: {
        int c = r.peek_ws();
        // The first letter only picks the branch; parse_value still refuses a misspelling such as
        // "tru". A number or a quoted "true" gets the type error below.
        if (c == 't' || c == 'f') {
          json::Value v;
          if (auto err = r.parse_value(v); !err) return err;
          out.enabled = v.as_bool();
          return {};
        }
        std::string what;
        if (auto err = r.describe_next(what); !err) return err;
        return r.error("invalid type: " + what + ", expected a boolean");
      }
      case 1: return read_text(r, out.target_host);
      case 2: return read_text(r, out.target_share);
      case 3: return read_text(r, out.target_label);
      case 4: return read_text(r, out.my_device);
      default: return read_array(r, [&] { return read_roots_seq(r, true, out.roots); });
    }
  });
  if (!e) return e;
  // Text after the record is refused, so {} {} fails although its first object is valid. By then
  // `out` is already filled, so callers must check the status before using it.
  return r.expect_end();
}

}  // namespace torvane::service
