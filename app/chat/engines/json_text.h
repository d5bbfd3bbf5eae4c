// Reading the engines' JSON lines: objects keep their key order, values are read by their
// text form, and a value of the wrong kind counts as missing.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace torvane::app {

using Json = nlohmann::ordered_json;

// The line as a JSON object; none for a blank line, bad JSON or any other value.
std::optional<Json> parseJsonObjectLine(std::string_view line);

// The text form of a value: strings as they are, integers in decimal, true/false/null as
// words, lists as "[a, b]", objects as "{k: v, k: v}" (keys and strings unquoted).
QString jsonText(const Json& value);

// The member, or nullptr when the key is absent or its value is null.
const Json* member(const Json& object, const char* key);

// The text form of the member, or the fallback when it is missing.
QString textOr(const Json& object, const char* key, const QString& fallback = QString());
std::optional<QString> textOf(const Json& object, const char* key);

// A number member truncated to an integer; none when missing or of another kind.
std::optional<qint64> integerOf(const Json& object, const char* key);

// The member when it is an object, else nullptr.
const Json* objectOf(const Json& object, const char* key);

}  // namespace torvane::app
