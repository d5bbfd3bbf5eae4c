#pragma once
// The app's typed JSON reader, for replies, request bodies and stored records alike: a listed key
// must have its type or be absent/null (defaults then apply); any other value throws
// ReplyFormatError naming the key.
#include <QString>
#include <QStringList>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace torvane::app::jr {

using json = nlohmann::json;

// The value of `key`, or null when absent or null. Throws when `o` is not an object.
const json* find(const json& o, const char* key);
[[noreturn]] void typeError(const char* key, const char* expected);

bool boolOr(const json& o, const char* key, bool def);
int64_t intOr(const json& o, const char* key, int64_t def);
std::optional<int64_t> optInt(const json& o, const char* key);
QString textOr(const json& o, const char* key, const QString& def = {});
std::optional<QString> optText(const json& o, const char* key);
QStringList texts(const json& o, const char* key);
// The list of `key` (absent/null: none); any other value throws.
const json* list(const json& o, const char* key);
// The object of `key` (absent/null: none); any other value throws.
const json* object(const json& o, const char* key);
// A list (absent/null: empty) whose elements must be objects.
std::vector<const json*> objects(const json& o, const char* key);
// Any number truncated to an integer.
std::optional<int64_t> optNumber(const json& o, const char* key);
int64_t numberOr(const json& o, const char* key, int64_t def);
// One value (an element, a map entry) read as an exact integer / as any number truncated;
// `key` names it in the error.
int64_t intValue(const json& v, const char* key);
int64_t numberValue(const json& v, const char* key);
// True only for the JSON literal true (any other value, of any type, is false).
bool isTrue(const json& o, const char* key);
// Lenient look-ups for replies of other devices whose keys may carry anything: a value of
// another type (or `o` not being an object) counts as absent.
std::optional<QString> textIf(const json& o, const char* key);
std::optional<int64_t> numberIf(const json& o, const char* key);
std::optional<bool> boolIf(const json& o, const char* key);
// Type checks for keys that are accepted but not used.
void acceptBool(const json& o, const char* key);
void acceptInt(const json& o, const char* key);
void acceptText(const json& o, const char* key);
void acceptTexts(const json& o, const char* key);

QString qs(const std::string& s);

}  // namespace torvane::app::jr
