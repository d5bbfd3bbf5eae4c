#pragma once
// Strict JSON reading in one pass over UTF-8 text: numbers are classified as unsigned, signed
// or floating point (-0 and out-of-range integers are floating point), arrays and objects nest
// at most 127 levels, and every refusal names its line and column. On it sits a small typed
// API that reads records by key tables: keys match exactly, unknown keys are skipped, a repeated
// key is refused, absent keys take their default, and a record may also be written as a
// positional array.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/result.h"

namespace torvane::json {

// Success, or the refusal text.
using Status = torvane::Status;

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // members in textual order, repeats kept

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map };

  Value() = default;
  Value(bool b);
  Value(uint64_t u);
  Value(int64_t i);
  Value(double d);
  Value(std::string s);
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Sequence; }
  bool is_object() const { return kind() == Kind::Map; }

  bool as_bool() const;
  uint64_t as_unsigned() const;
  int64_t as_signed() const;
  double as_float() const;
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // First member named `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value(bool b) : v_(std::in_place_index<1>, b) {}
inline Value::Value(uint64_t u) : v_(std::in_place_index<2>, u) {}
inline Value::Value(int64_t i) : v_(std::in_place_index<3>, i) {}
inline Value::Value(double d) : v_(std::in_place_index<4>, d) {}
inline Value::Value(std::string s) : v_(std::in_place_index<5>, std::move(s)) {}
inline Value::Value(Array a) : v_(std::in_place_index<6>, std::move(a)) {}
inline Value::Value(Object o) : v_(std::in_place_index<7>, std::move(o)) {}
inline bool Value::as_bool() const { return std::get<1>(v_); }
inline uint64_t Value::as_unsigned() const { return std::get<2>(v_); }
inline int64_t Value::as_signed() const { return std::get<3>(v_); }
inline double Value::as_float() const { return std::get<4>(v_); }
inline const std::string& Value::as_string() const { return std::get<5>(v_); }
inline std::string& Value::as_string() { return std::get<5>(v_); }
inline const Array& Value::as_array() const { return std::get<6>(v_); }
inline Array& Value::as_array() { return std::get<6>(v_); }
inline const Object& Value::as_object() const { return std::get<7>(v_); }
inline Object& Value::as_object() { return std::get<7>(v_); }

// How a value is named in a type refusal: "null", "boolean `true`", "integer `-5`",
// "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
// The floating-point form used in describe: shortest digits that read back, no exponent,
// with ".0" when there is no decimal point.
std::string float_text(double d);
// A text quoted with its double quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s);

// Cursor over a JSON text. Errors carry " at line L column C"; the point is the byte index
// given (error) or the byte just behind the one looked at (peek_error).
class Reader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text) : p_(text.data()), n_(text.size()) {}

  // Next byte after white space (space, tab, line feed, carriage return), or -1 at the end.
  int peek_ws();
  void bump() { ++i_; }
  size_t index() const { return i_; }
  std::string_view text() const { return {p_, n_}; }

  // Refusals with the line and column of `index`, the cursor, or the byte after it.
  Failure<> error_at(size_t index, std::string_view what) const;
  Failure<> error(std::string_view what) const { return error_at(i_, what); }
  Failure<> peek_error(std::string_view what) const { return error_at(i_ < n_ ? i_ + 1 : n_, what); }

  // Any value, at the cursor (white space first).
  Status parse_value(Value& out);
  // A string whose opening quote was just consumed; escapes decoded, UTF-8 checked.
  Status parse_string_body(std::string& out);
  // A scalar or container at the cursor, for describing it in a type refusal: scalars are
  // consumed, an array or object is left in place and described as "sequence" or "map".
  Status describe_next(std::string& what);

  // Containers for readers that walk the text themselves. enter() takes the opening bracket
  // at the cursor and counts the nesting; leave() takes the closing one.
  Status enter();
  void leave();
  // Array step after '[': more=false when ']' is next (left in place); a comma is required
  // before every element but the first.
  Status array_step(bool& first, bool& more);
  // Object step after '{': more=true when a key string follows (its quote left in place).
  Status object_step(bool& first, bool& more);
  Status object_colon();
  // Only white space may follow.
  Status expect_end();

 private:
  Status parse_number(bool positive, size_t start, Value& out);
  Status parse_escape(std::string& out);
  Status hex4(uint32_t& out);
  Status ident(const char* rest);

  const char* p_;
  size_t n_;
  size_t i_ = 0;
  int depth_left_ = kMaxDepth + 1;
  std::vector<Value> value_stack_;    // elements of the arrays being read
  std::vector<Member> member_stack_;  // members of the objects being read
};

// The whole text as one value, with nothing but white space after it.
Status parse(std::string_view text, Value& out);

// Whether arrays and objects in `text` nest at most `limit` levels (a scan that skips strings,
// no parse): the same bound for texts another parser reads.
bool nesting_within(std::string_view text, int limit = Reader::kMaxDepth);

// ---- typed reading of values and records ----

enum class Presence : uint8_t {
  Required,   // absent: "missing field `key`"
  Defaulted,  // absent: the field keeps the value it was constructed with
  Optional,   // absent or null: none (std::optional field); positional form still needs it
};

template <class T>
struct Field {
  std::string_view key;
  Presence presence;
  Status (*read)(Value&, T&);
};

template <class T>
struct RecordFields {
  std::string_view name;  // "struct PeerConfig", "struct variant Request::Log"
  std::span<const Field<T>> fields;
};

Status invalid_type(const Value& v, std::string_view expected);

Status read_value(Value& v, std::string& out);
Status read_value(Value& v, bool& out);
Status read_value(Value& v, uint8_t& out);
Status read_value(Value& v, uint16_t& out);
Status read_value(Value& v, uint32_t& out);
Status read_value(Value& v, uint64_t& out);
Status read_value(Value& v, int64_t& out);

// A record type R makes itself readable by declaring, in its own namespace,
// `const torvane::json::RecordFields<R>& json_record_fields(const R*);`
template <class T>
concept JsonRecord = requires(const T* p) {
  json_record_fields(p);
};

template <JsonRecord T>
Status read_value(Value& v, T& out);

template <class T>
Status read_value(Value& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  Array& a = v.as_array();
  out.clear();
  out.reserve(a.size());
  for (Value& e : a) {
    out.emplace_back();
    if (auto err = read_value(e, out.back()); !err) {
      out.clear();
      return err;
    }
  }
  return {};
}

template <class T>
Status read_value(Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  out.emplace();
  return read_value(v, *out);
}

// The reader of one field, for Field::read: `json::member<&PeerConfig::virtual_id>`.
template <class C, class M>
C class_of(M C::*);
template <auto M>
Status member(Value& v, decltype(class_of(M))& obj) {
  return read_value(v, obj.*M);
}

// Reads the fields of `record` from the members of an object (keyed form).
template <class T>
Status read_fields_keyed(Object& members, T& out, const RecordFields<T>& record);
// Reads them from the elements of an array (positional form).
template <class T>
Status read_fields_positional(Array& elems, T& out, const RecordFields<T>& record);

// Refusal texts shared by the record readers.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(size_t n, std::string_view expected);
std::string elements_text(size_t k);     // "1 element" / "k elements"
std::string in_sequence_text(size_t k);  // "k elements in sequence"

template <class T>
Status read_fields_keyed(Object& members, T& out, const RecordFields<T>& record) {
  const size_t nf = record.fields.size();
  uint64_t seen = 0;  // records have fewer than 64 keys
  for (Member& m : members) {
    size_t f = 0;
    for (; f < nf; ++f)
      if (record.fields[f].key == m.key) break;
    if (f == nf) continue;  // unknown key: skipped with its value
    if (seen & (uint64_t{1} << f)) return fail(duplicate_field(record.fields[f].key));
    seen |= uint64_t{1} << f;
    if (auto err = record.fields[f].read(m.value, out); !err) return err;
  }
  for (size_t f = 0; f < nf; ++f)
    if (!(seen & (uint64_t{1} << f)) && record.fields[f].presence == Presence::Required)
      return fail(missing_field(record.fields[f].key));
  return {};
}

template <class T>
Status read_fields_positional(Array& elems, T& out, const RecordFields<T>& record) {
  const size_t nf = record.fields.size();
  for (size_t f = 0; f < nf; ++f) {
    if (f < elems.size()) {
      if (auto err = record.fields[f].read(elems[f], out); !err) return err;
    } else if (record.fields[f].presence != Presence::Defaulted) {
      return fail(invalid_length(f, std::string(record.name) + " with " + elements_text(nf)));
    }
  }
  if (elems.size() > nf) return fail(invalid_length(elems.size(), in_sequence_text(nf)));
  return {};
}

template <class T>
Status read_record(Value& v, T& out, const RecordFields<T>& record) {
  if (v.is_object()) return read_fields_keyed(v.as_object(), out, record);
  if (v.is_array()) return read_fields_positional(v.as_array(), out, record);
  return invalid_type(v, record.name);
}

template <JsonRecord T>
Status read_value(Value& v, T& out) {
  return read_record(v, out, json_record_fields(static_cast<const T*>(nullptr)));
}

// Parses a whole text and reads it as one record (for the service's own files).
template <JsonRecord T>
Status read_document(std::string_view text, T& out) {
  Value v;
  if (auto err = parse(text, v); !err) return err;
  return read_value(v, out);
}

}  // namespace torvane::json
