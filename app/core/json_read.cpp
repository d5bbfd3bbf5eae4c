/*
 * Reads typed values out of parsed JSON in two ways. The strict readers go through find(), which
 * treats a null like an absent key, and throw by way of typeError() on a wrong type. The lenient
 * ones, ending in "If", go through lenientFind() and give no value instead of throwing. Readers
 * that return pointers point into the caller's JSON, so it must outlive them unchanged.
 */
#include "app/core/json_read.h"

#include <cmath>

#include "app/core/app_error.h"

namespace torvane::app::jr {

const json* find(const json& o, const char* key) {
  if (!o.is_object()) throw ReplyFormatError(QStringLiteral("expected a JSON object"));
  auto it = o.find(key);
  // Folding null into "absent" here is what makes the defaults of all strict readers cover both
  // cases.
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// Never returns, so callers go on to use the value straight after their check without a branch of
// their own.
void typeError(const char* key, const char* expected) {
  throw ReplyFormatError(QStringLiteral("type error: '%1' is not %2").arg(QLatin1String(key), QLatin1String(expected)));
}

bool boolOr(const json& o, const char* key, bool def) {
  const json* v = find(o, key);
  if (!v) return def;
  if (!v->is_boolean()) typeError(key, "a bool");
  return v->get<bool>();
}

// A number written as 3.0 is stored as a float and is refused here; numberValue takes it.
int64_t intValue(const json& v, const char* key) {
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (!v.is_number_integer()) typeError(key, "an integer");
  return v.get<int64_t>();
}

std::optional<int64_t> optInt(const json& o, const char* key) {
  const json* v = find(o, key);
  if (!v) return std::nullopt;
  return intValue(*v, key);
}

// The default covers only an absent or null key; a wrong type still throws from optInt.
int64_t intOr(const json& o, const char* key, int64_t def) { return optInt(o, key).value_or(def); }

std::optional<QString> optText(const json& o, const char* key) {
  const json* v = find(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) typeError(key, "a text");
  return qs(v->get_ref<const std::string&>());
}

QString textOr(const json& o, const char* key, const QString& def) { return optText(o, key).value_or(def); }

QStringList texts(const json& o, const char* key) {
  QStringList out;
  const json* v = find(o, key);
  if (!v) return out;
  if (!v->is_array()) typeError(key, "a list");
  for (const json& e : *v) {
    // One bad element, null included, fails the whole list rather than being dropped.
    if (!e.is_string()) typeError(key, "a list of texts");
    out << qs(e.get_ref<const std::string&>());
  }
  return out;
}

// Checks only that the value is a list; its elements are left to the caller, unlike in objects().
const json* list(const json& o, const char* key) {
  const json* v = find(o, key);
  if (v && !v->is_array()) typeError(key, "a list");
  return v;
}

const json* object(const json& o, const char* key) {
  const json* v = find(o, key);
  if (v && !v->is_object()) typeError(key, "an object");
  return v;
}

std::vector<const json*> objects(const json& o, const char* key) {
  std::vector<const json*> out;
  const json* v = find(o, key);
  if (!v) return out;
  if (!v->is_array()) typeError(key, "a list");
  for (const json& e : *v) {
    if (!e.is_object()) typeError(key, "a list of objects");
    out.push_back(&e);
  }
  return out;
}

int64_t numberValue(const json& v, const char* key) {
  // Integers are read before the float path, since a double would round large ones:
  // 9007199254740993 would lose its last digit.
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) typeError(key, "a number");
  // Cuts towards zero: 2.9 gives 2 and -2.9 gives -2.
  const double d = std::trunc(v.get<double>());
  // Converting a double outside the int64_t range is undefined, so the limits sit just inside it
  // (about 9.22e18); NaN and infinities are refused as well.
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) typeError(key, "a number in range");
  return static_cast<int64_t>(d);
}

std::optional<int64_t> optNumber(const json& o, const char* key) {
  const json* v = find(o, key);
  if (!v) return std::nullopt;
  return numberValue(*v, key);
}

int64_t numberOr(const json& o, const char* key, int64_t def) { return optNumber(o, key).value_or(def); }

// Lenient about the value but not about the container: find() still throws when `o` is not an
// object.
bool isTrue(const json& o, const char* key) {
  const json* v = find(o, key);
  return v && v->is_boolean() && v->get<bool>();
}

namespace {
const json* lenientFind(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  // A null value is returned as it is; the type checks in the callers turn it into "absent".
  return it == o.end() ? nullptr : &*it;
}
}  // namespace

std::optional<QString> textIf(const json& o, const char* key) {
  const json* v = lenientFind(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return qs(v->get_ref<const std::string&>());
}

std::optional<int64_t> numberIf(const json& o, const char* key) {
  const json* v = lenientFind(o, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_integer()) return v->get<int64_t>();
  const double d = std::trunc(v->get<double>());
  // Same limits as numberValue, but an out-of-range number counts as absent.
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<bool> boolIf(const json& o, const char* key) {
  const json* v = lenientFind(o, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// These run the strict reader only for its exception and drop the result, so a wrong type is
// reported even for an unused key.
void acceptBool(const json& o, const char* key) { (void)boolOr(o, key, false); }
void acceptInt(const json& o, const char* key) { (void)optInt(o, key); }
void acceptText(const json& o, const char* key) { (void)optText(o, key); }
void acceptTexts(const json& o, const char* key) { (void)texts(o, key); }

// Passes the length along, so a text with an embedded NUL is not cut short.
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace torvane::app::jr
