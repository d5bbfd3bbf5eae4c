/*
 * Turns one line of engine output into a JSON object and reads its members as text, integers or
 * nested objects. A line goes through parseJsonObjectLine first; the readers then share member(),
 * so an absent key, a null and a parent that is no object all look the same to them. Values other
 * than plain strings get their text from appendText, which builds UTF-8 that jsonText turns into a
 * QString.
 */
#include "app/chat/engines/json_text.h"

#include <cmath>
#include <limits>

namespace torvane::app {
namespace {

// Deeper values are shown as an ellipsis so that a hostile line cannot exhaust the stack.
constexpr int kMaxTextDepth = 64;

// The outermost value has depth 0 and each list or object adds one, so a value at depth 65 becomes
// the ellipsis. An object with key a and the list 1, true is written as {a: [1, true]}.
void appendText(const Json& v, std::string& out, int depth) {
  if (depth > kMaxTextDepth) {
    out += "\xE2\x80\xA6";
    return;
  }
  switch (v.type()) {
    case Json::value_t::string: out += v.get_ref<const std::string&>(); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: out += v.dump(); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        appendText(e, out, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += k;
        out += ": ";
        appendText(e, out, depth + 1);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary: out += "[]"; return;
  }
}

}  // namespace

std::optional<Json> parseJsonObjectLine(std::string_view line) {
  size_t b = 0, e = line.size();
  while (b < e && static_cast<unsigned char>(line[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(line[e - 1]) <= ' ') --e;
  // Blank lines and plain log text leave here without a parse. Exceptions are off below, so bad
  // JSON gives a discarded value, which the is_object() test turns away.
  if (b == e || line[b] != '{') return std::nullopt;
  Json v = Json::parse(line.begin() + b, line.begin() + e, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  return v;
}

QString jsonText(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get_ref<const std::string&>());
  std::string out;
  appendText(value, out, 0);
  return QString::fromStdString(out);
}

// The pointer leads into the given object, so it must not outlive that object or a change to it.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

QString textOr(const Json& object, const char* key, const QString& fallback) {
  const Json* v = member(object, key);
  return v ? jsonText(*v) : fallback;
}

std::optional<QString> textOf(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  return jsonText(*v);
}

std::optional<qint64> integerOf(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) return v->get<qint64>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                              : static_cast<qint64>(u);
  }
  const double d = std::trunc(v->get<double>());
  if (!std::isfinite(d)) return std::nullopt;
  // 9.2e18 lies just below the qint64 limit of about 9.223e18, so a double that passes both tests
  // fits the cast. The fraction is already cut towards zero: -2.7 gives -2.
  if (d >= 9.2e18) return std::numeric_limits<qint64>::max();
  if (d <= -9.2e18) return std::numeric_limits<qint64>::min();
  return static_cast<qint64>(d);
}

const Json* objectOf(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_object() ? v : nullptr;
}

}  // namespace torvane::app
