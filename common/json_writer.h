#pragma once
// Compact JSON writing with the system's escaping rule: a quotation mark and a backslash are
// preceded by a backslash; the controls 8, 9, 10, 12 and 13 become \b \t \n \f \r; every
// other character below 32 becomes \u00XX (lower-case hex); everything else, the slash and
// non-ASCII text included, is written unchanged as UTF-8. No white space anywhere.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::json {

// Appends `s` as a JSON string. Returns false, appending nothing, when `s` is not UTF-8.
bool append_string(std::string& out, std::string_view s);
// The same for stored files: DEL (127) is written as \u007f as well, so every control
// character of a name stays visible and the file reads back with any JSON reader.
bool append_stored_string(std::string& out, std::string_view s);

// Writes one JSON value into a text, placing the commas. A text that is not UTF-8 makes the
// writer fail (ok() false); what it wrote is then to be thrown away.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& u64(uint64_t v);
  Writer& i64(int64_t v);
  Writer& null();

  // Shorthands for one member.
  Writer& field(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& field(std::string_view k, const char* s) { return key(k).string(s); }
  Writer& field(std::string_view k, const std::string& s) { return key(k).string(s); }
  Writer& field(std::string_view k, bool b) { return key(k).boolean(b); }
  Writer& field_u64(std::string_view k, uint64_t v) { return key(k).u64(v); }
  Writer& field_i64(std::string_view k, int64_t v) { return key(k).i64(v); }

  // A value the caller writes straight into the text with `write(out)`, which returns false
  // when it could not (the writer fails). For large runs of plain rows.
  template <class F>
  Writer& raw(F&& write) {
    comma();
    if (!write(out_)) ok_ = false;
    return *this;
  }

  bool ok() const { return ok_; }

 private:
  void comma();

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
  bool ok_ = true;
};

}  // namespace torvane::json
