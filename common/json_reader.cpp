/*
 * Parses JSON text into a tree of Values and then converts those Values to plain C++ types. Reader
 * walks the text with one index, `i_`: parse() calls parse_value, which recurses into arrays and
 * objects while enter() and leave() count the depth, and expect_end() then refuses leftover text.
 * The first error ends the parse, since each step passes a failed Status straight up. Errors met
 * in the text carry a line and column; the read_value functions work on finished Values and report
 * no position.
 */
#include "common/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace torvane::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Puts six bits in each continuation byte and the rest in the lead byte: U+20AC becomes E2 82 AC.
// Surrogates are not checked here, so parse_escape has to pair them first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence whose lead byte (>= 0x80) is p[0]: 0 when it is
// not well formed, -1 when the text ends inside a sequence that could still be well formed.
int utf8_sequence_length(const unsigned char* p, size_t avail) {
  unsigned char c = p[0];
  int len;
  // Bounds for the second byte, narrowed for some lead bytes: E0 and F0 would otherwise admit
  // overlong forms, and F4 values above U+10FFFF. C0 and C1 could start only overlong forms, so
  // they fall to the last branch.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    // All bytes so far fit, so the caller can report an early end of text instead of a bad code
    // point.
    if (static_cast<size_t>(k) >= avail) return -1;
    unsigned char b = p[k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

// Bytes that end the fast scan inside a string: quote, backslash, controls, non-ASCII.
inline bool plain_string_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

// Tests eight bytes at once. The subtraction sets a byte's top bit when it is below the bound, and
// XOR with a repeated character turns a match into zero, so the same test finds quotes and
// backslashes. A borrow can wrongly flag a byte, but only above one that is rightly flagged, so
// the overall answer holds. Including `w` itself rejects non-ASCII bytes.
inline bool word_is_plain(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  uint64_t ctrl = (w - ones * 0x20) & ~w;  // bytes < 0x20 (or >= 0x80)
  uint64_t q = w ^ (ones * '"');
  uint64_t quote = (q - ones) & ~q;  // bytes == '"'
  uint64_t b = w ^ (ones * '\\');
  uint64_t bs = (b - ones) & ~b;  // bytes == '\\'
  return ((ctrl | quote | bs | w) & highs) == 0;
}

}  // namespace

// ---- Value ----

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  // A linear search in text order. The parser keeps repeated keys, and the first of them is the
  // one found.
  for (const Member& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

std::string float_text(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : d < 0 ? "-inf" : "inf";
  // Shortest digits that read back, then written out without an exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  // Collects the digits without the point, so 1500 arrives as "1.5e+03" and leaves "15" with
  // exponent 3.
  for (size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  if (exp >= 0) {
    // The exponent plus one is the number of digits before the point. For 1500 that is 4, so "15"
    // is padded to "1500.0"; for 12.5 it is 2, so "125" splits into "12.5".
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    // 0.00025 has digits "25" and exponent -4, so three zeros go between the point and the digits.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

std::string quoted(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Value::Kind::Signed: return "integer `" + std::to_string(v.as_signed()) + "`";
    case Value::Kind::Float: return "floating point `" + float_text(v.as_float()) + "`";
    case Value::Kind::String: return "string " + quoted(v.as_string());
    case Value::Kind::Sequence: return "sequence";
    case Value::Kind::Map: return "map";
  }
  return "value";
}

// ---- Reader ----

Failure<> Reader::error_at(size_t index, std::string_view what) const {
  index = std::min(index, n_);
  size_t line = 1 + static_cast<size_t>(std::count(p_, p_ + index, '\n'));
  size_t line_start = 0;
  for (size_t k = index; k > 0; --k) {
    if (p_[k - 1] == '\n') {
      line_start = k;
      break;
    }
  }
  std::string s(what);
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(index - line_start);
  return fail(std::move(s));
}

// Returns the next byte after whitespace without consuming it, or -1 at the end. The cast keeps
// bytes from 0x80 up positive, so 0xFF is not mistaken for the end.
int Reader::peek_ws() {
  while (i_ < n_) {
    char c = p_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
      continue;
    }
    return static_cast<unsigned char>(c);
  }
  return -1;
}

// Matches the rest of a literal whose first letter parse_value has consumed. What follows is not
// looked at, so "nullx" fails only at the next step, which expects a separator or the end.
Status Reader::ident(const char* rest) {
  for (; *rest; ++rest) {
    if (i_ >= n_) return error_at(n_, kEofValue);
    if (p_[i_++] != *rest) return error("expected ident");
  }
  return {};
}

// Counts open brackets without parsing. Brackets inside strings are ignored, and a backslash skips
// the next byte so that an escaped quote does not end the string. Bracket kinds are not matched,
// so true does not mean valid JSON. "[[1]]" passes a limit of 2 and fails a limit of 1.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Status Reader::enter() {
  // The count drops before the test, so a starting value of N allows N - 1 open levels. This
  // bounds the recursion of parse_value and with it the use of the call stack.
  if (--depth_left_ == 0) return peek_error("recursion limit exceeded");
  ++i_;
  return {};
}

// Consumes the closing bracket that array_step or object_step left unread, and gives the level
// back.
void Reader::leave() {
  ++depth_left_;
  ++i_;
}

// Moves to the next element or finds the end. The caller sets `first` to true before the first
// call and reads `more` after each; for "[1,2]" three calls stop at 1, at 2 and at the bracket.
Status Reader::array_step(bool& first, bool& more) {
  int c = peek_ws();
  if (c < 0) return peek_error("EOF while parsing a list");
  if (c == ']') {
    more = false;
    return {};
  }
  if (first) {
    first = false;
    more = true;
    return {};
  }
  if (c != ',') return peek_error("expected `,` or `]`");
  ++i_;
  int d = peek_ws();
  // A comma promises another element, so "[1,]" is refused here.
  if (d == ']') return peek_error("trailing comma");
  if (d < 0) return peek_error(kEofValue);
  more = true;
  return {};
}

// When it succeeds with `more` true, the index rests on the key's opening quote, which the caller
// must step over. The closing brace is left for leave().
Status Reader::object_step(bool& first, bool& more) {
  int c = peek_ws();
  if (c == '}') {
    more = false;
    return {};
  }
  if (c == ',' && !first) {
    ++i_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return peek_error("expected `,` or `}`");
    // A comma right after the opening brace also comes this way and fails below as a key that is
    // not a string.
    first = false;
  } else {
    return peek_error("EOF while parsing an object");
  }
  if (c == '"') {
    more = true;
    return {};
  }
  // Reached only after a comma, because a brace seen first has already returned above.
  if (c == '}') return peek_error("trailing comma");
  if (c >= 0) return peek_error("key must be a string");
  return peek_error(kEofValue);
}

Status Reader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return {};
  }
  if (c >= 0) return peek_error("expected `:`");
  return peek_error("EOF while parsing an object");
}

Status Reader::expect_end() {
  if (peek_ws() >= 0) return peek_error("trailing characters");
  return {};
}

Status Reader::hex4(uint32_t& out) {
  // Ensures that the four reads below stay inside the text.
  if (n_ - i_ < 4) {
    i_ = n_;
    return error_at(n_, kEofString);
  }
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_val(static_cast<unsigned char>(p_[i_++]));
    if (h < 0) return error("invalid escape");
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  out = v;
  return {};
}

// Starts just past the backslash and appends the decoded character to `out`.
Status Reader::parse_escape(std::string& out) {
  if (i_ >= n_) return error_at(n_, kEofString);
  char c = p_[i_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return error("invalid escape");
  }
  uint32_t n1;
  if (auto e = hex4(n1); !e) return e;
  // DC00 to DFFF is the second half of a surrogate pair and has no meaning on its own.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  if (i_ >= n_) return error_at(n_, kEofString);
  if (p_[i_++] != '\\') return error("unexpected end of hex escape");
  if (i_ >= n_) return error_at(n_, kEofString);
  if (p_[i_++] != 'u') return error("unexpected end of hex escape");
  uint32_t n2;
  if (auto e = hex4(n2); !e) return e;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
  append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Starts just past the opening quote and ends just past the closing one. Text without escapes is
// copied in runs beginning at `start`, so `start` must move on after each escape or the raw escape
// would be copied as well.
Status Reader::parse_string_body(std::string& out) {
  out.clear();
  size_t start = i_;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(p_);
  for (;;) {
    while (i_ + 8 <= n_) {
      uint64_t w;
      // memcpy reads a word from an address of any alignment. The first word with a special byte
      // ends this loop, and the byte loop below finds the exact place and handles the last few
      // bytes.
      std::memcpy(&w, p + i_, 8);
      if (!word_is_plain(w)) break;
      i_ += 8;
    }
    while (i_ < n_ && plain_string_byte(p[i_])) ++i_;
    if (i_ >= n_) return error_at(n_, kEofString);
    unsigned char c = p[i_];
    if (c == '"') {
      out.append(p_ + start, i_ - start);
      ++i_;
      return {};
    }
    if (c == '\\') {
      out.append(p_ + start, i_ - start);
      ++i_;
      if (auto e = parse_escape(out); !e) return e;
      start = i_;
      continue;
    }
    if (c < 0x20) {
      ++i_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A well-formed sequence stays in the pending run and is copied unchanged with it.
    int len = utf8_sequence_length(p + i_, n_ - i_);
    if (len < 0) return error_at(n_, kEofString);
    if (len == 0) return error_at(i_ + 1, "invalid unicode code point");
    i_ += static_cast<size_t>(len);
  }
}

// Called with the index on the first digit. Whole numbers that fit become Unsigned, or Signed when
// negative; a fraction, an exponent or too large an integer leads to a double. So 5 is Unsigned,
// -5 is Signed and 5.0 is Float.
Status Reader::parse_number(bool positive, size_t start, Value& out) {
  // `start` is the first byte of the number text (the minus sign when negative).
  if (i_ >= n_) return error_at(n_, kEofValue);
  char c = p_[i_++];
  size_t int_start = i_ - 1;
  if (c == '0') {
    // A leading zero must stand alone before the point: "0" and "0.5" pass, "01" does not.
    if (i_ < n_ && is_digit(p_[i_])) return peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  } else {
    return error("invalid number");
  }
  size_t int_end = i_;
  bool is_float = false;
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    size_t ds = i_;
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    // At least one digit must follow the point, so "1." is refused.
    if (i_ == ds) return peek_error(i_ < n_ ? "invalid number" : kEofValue);
    is_float = true;
  }
  int64_t exp_value = 0;
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    bool neg_exp = false;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) neg_exp = p_[i_++] == '-';
    if (i_ >= n_) return error_at(n_, kEofValue);
    if (!is_digit(p_[i_++])) return error("invalid number");
    exp_value = p_[i_ - 1] - '0';
    while (i_ < n_ && is_digit(p_[i_])) {
      // Growth stops at 100000 or above, so a very long exponent cannot overflow. The exact value
      // does not matter there, since it serves only to tell overflow from underflow.
      if (exp_value < 100000) exp_value = exp_value * 10 + (p_[i_] - '0');
      ++i_;
    }
    if (neg_exp) exp_value = -exp_value;
    is_float = true;
  }
  if (!is_float) {
    uint64_t mag = 0;
    bool overflow = false;
    for (size_t k = int_start; k < int_end; ++k) {
      uint64_t d = static_cast<uint64_t>(p_[k] - '0');
      // Checks before multiplying: mag * 10 + d fits only if mag is at most (UINT64_MAX - d) / 10.
      // An integer that does not fit goes on to the double conversion.
      if (mag > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      mag = mag * 10 + d;
    }
    if (!overflow) {
      if (positive) {
        out = Value(mag);
        return {};
      }
      // 2^63 is the magnitude of the smallest int64_t, and negating in unsigned arithmetic avoids
      // signed overflow there. "-0" is left to the double path, which keeps its sign as -0.0.
      if (mag != 0 && mag <= (uint64_t{1} << 63)) {
        out = Value(static_cast<int64_t>(0 - mag));
        return {};
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(p_ + start, p_ + i_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow by the magnitude's decimal exponent.
    size_t k = int_start;
    while (k < int_end && p_[k] == '0') ++k;
    // Counts the digits before the point once the exponent is applied. "1e400" gives 401 and is
    // refused as too large; "0.001e-400" gives -400, less 2 for the fraction's zeros, and becomes
    // zero.
    int64_t mag_exp = static_cast<int64_t>(int_end - k) + exp_value;
    if (k == int_end) {  // integer part zero: count the fraction's leading zeros
      size_t f = int_end + 1;
      while (f < n_ && p_[f] == '0') ++f, --mag_exp;
    }
    if (mag_exp > 0) return error("number out of range");
    d = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return error("number out of range");
  }
  out = Value(d);
  return {};
}

Status Reader::parse_value(Value& out) {
  int c = peek_ws();
  switch (c) {
    case -1: return peek_error(kEofValue);
    case 'n':
      ++i_;
      if (auto e = ident("ull"); !e) return e;
      out = Value();
      return {};
    case 't':
      ++i_;
      if (auto e = ident("rue"); !e) return e;
      out = Value(true);
      return {};
    case 'f':
      ++i_;
      if (auto e = ident("alse"); !e) return e;
      out = Value(false);
      return {};
    case '-': {
      // Remembers where the minus sign is, because the double conversion reads the text from
      // there.
      size_t start = i_++;
      return parse_number(false, start, out);
    }
    case '"': {
      ++i_;
      std::string s;
      if (auto e = parse_string_body(s); !e) return e;
      out = Value(std::move(s));
      return {};
    }
    case '[': {
      if (auto e = enter(); !e) return e;
      // Elements gather on a stack shared by all levels; the array is made once, at its size.
      const size_t mark = value_stack_.size();
      bool first = true, more = false;
      for (;;) {
        if (auto e = array_step(first, more); !e) return e;
        if (!more) break;
        Value v;
        if (auto e = parse_value(v); !e) return e;
        value_stack_.push_back(std::move(v));
      }
      leave();
      // Entries from `mark` up are this array's elements, and those below belong to enclosing
      // arrays still being read. In [1,[2,3],4] the inner array takes 2 and 3 off the stack before
      // it is pushed itself, so the outer elements stay adjacent.
      Array arr(std::make_move_iterator(value_stack_.begin() + static_cast<std::ptrdiff_t>(mark)),
                std::make_move_iterator(value_stack_.end()));
      value_stack_.resize(mark);
      out = Value(std::move(arr));
      return {};
    }
    case '{': {
      if (auto e = enter(); !e) return e;
      // Works like the array case on a stack of its own. Members keep their text order, and
      // repeated keys are not merged.
      const size_t mark = member_stack_.size();
      bool first = true, more = false;
      for (;;) {
        if (auto e = object_step(first, more); !e) return e;
        if (!more) break;
        ++i_;
        Member m;
        if (auto e = parse_string_body(m.key); !e) return e;
        if (auto e = object_colon(); !e) return e;
        if (auto e = parse_value(m.value); !e) return e;
        member_stack_.push_back(std::move(m));
      }
      leave();
      Object obj(std::make_move_iterator(member_stack_.begin() + static_cast<std::ptrdiff_t>(mark)),
                 std::make_move_iterator(member_stack_.end()));
      member_stack_.resize(mark);
      out = Value(std::move(obj));
      return {};
    }
    default:
      if (c >= '0' && c <= '9') return parse_number(true, i_, out);
      return peek_error("expected value");
  }
}

// Names the next value for a message. An array or object is known by its first byte and stays
// unread, while a scalar is parsed and so consumed. A malformed scalar returns its own syntax
// error instead.
Status Reader::describe_next(std::string& what) {
  int c = peek_ws();
  if (c == '[') {
    what = "sequence";
    return {};
  }
  if (c == '{') {
    what = "map";
    return {};
  }
  if (c < 0 || !(c == 'n' || c == 't' || c == 'f' || c == '-' || c == '"' || (c >= '0' && c <= '9')))
    return c < 0 ? peek_error(kEofValue) : peek_error("expected value");
  Value v;
  if (auto e = parse_value(v); !e) return e;
  what = describe(v);
  return {};
}

// `out` can be set even on failure: for "1 x" the value is stored before the trailing text is
// found.
Status parse(std::string_view text, Value& out) {
  Reader r(text);
  if (auto e = r.parse_value(out); !e) return e;
  return r.expect_end();
}

// ---- typed reading ----

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string elements_text(size_t k) { return k == 1 ? "1 element" : std::to_string(k) + " elements"; }
std::string in_sequence_text(size_t k) { return elements_text(k) + " in sequence"; }

Status invalid_type(const Value& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

namespace {

// Compares at 64 bits before narrowing, so 300 read as u8 is refused instead of wrapping to 44.
// The parser makes Signed values only for negative numbers, hence the value error for them; other
// kinds, 5.0 included, are type errors.
template <class U>
Status read_unsigned(Value& v, U& out, std::string_view name) {
  if (v.kind() == Value::Kind::Unsigned) {
    uint64_t u = v.as_unsigned();
    if (u > std::numeric_limits<U>::max())
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(name));
    out = static_cast<U>(u);
    return {};
  }
  if (v.kind() == Value::Kind::Signed)
    return fail("invalid value: integer `" + std::to_string(v.as_signed()) + "`, expected " + std::string(name));
  return invalid_type(v, name);
}

}  // namespace

Status read_value(Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  // Moves the text out, so the string in `v` should not be relied on afterwards.
  out = std::move(v.as_string());
  return {};
}

Status read_value(Value& v, bool& out) {
  if (v.kind() != Value::Kind::Bool) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return {};
}

Status read_value(Value& v, uint8_t& out) { return read_unsigned(v, out, "u8"); }
Status read_value(Value& v, uint16_t& out) { return read_unsigned(v, out, "u16"); }
Status read_value(Value& v, uint32_t& out) { return read_unsigned(v, out, "u32"); }
Status read_value(Value& v, uint64_t& out) { return read_unsigned(v, out, "u64"); }

// Accepts both integer kinds because the parser stores 5 as Unsigned and -5 as Signed. Only the
// Unsigned kind can exceed the range.
Status read_value(Value& v, int64_t& out) {
  if (v.kind() == Value::Kind::Signed) {
    out = v.as_signed();
    return {};
  }
  if (v.kind() == Value::Kind::Unsigned) {
    if (v.as_unsigned() > static_cast<uint64_t>(INT64_MAX))
      return fail("invalid value: integer `" + std::to_string(v.as_unsigned()) + "`, expected i64");
    out = static_cast<int64_t>(v.as_unsigned());
    return {};
  }
  return invalid_type(v, "i64");
}

}  // namespace torvane::json
