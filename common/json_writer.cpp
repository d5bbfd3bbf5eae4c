/*
 * Builds compact JSON by appending to one string. Values and keys first pass through comma(),
 * which picks the separator from a stack with one flag per open container. Begin and end calls
 * must pair up, and inside an object each value must follow a key. Text that is not valid UTF-8
 * clears ok_ and adds nothing, yet writing goes on, so the result is then broken JSON.
 */
#include "common/json_writer.h"

#include <charconv>

#include "common/text_util.h"

namespace torvane::json {

namespace {

// The whole text is checked first, so a refusal leaves `out` unchanged. Bytes needing no escape,
// multibyte UTF-8 included, are copied in runs.
bool append_escaped(std::string& out, std::string_view s, bool escape_del) {
  if (!torvane::utf8_valid(s)) return false;
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && !(escape_del && c == 0x7F)) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

}  // namespace

bool append_string(std::string& out, std::string_view s) { return append_escaped(out, s, false); }
bool append_stored_string(std::string& out, std::string_view s) { return append_escaped(out, s, true); }

// A value right after its key takes no comma: the key already wrote any separator and cleared the
// container's flag.
void Writer::comma() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::begin_object() {
  comma();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  comma();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  comma();
  if (!append_string(out_, k)) ok_ = false;
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  comma();
  if (!append_string(out_, s)) ok_ = false;
  return *this;
}

Writer& Writer::boolean(bool b) {
  comma();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  comma();
  // 64-bit values need at most 20 characters, sign included, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::i64(int64_t v) {
  comma();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::null() {
  comma();
  out_ += "null";
  return *this;
}

}  // namespace torvane::json
