#pragma once
// Small preference files in the support folder: one JSON object each, read leniently (a
// missing or broken file reads as nothing) and written whole and atomically.
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace torvane::app {

// The file's top-level object; none when the path is empty, the file is unreadable or it
// does not hold a JSON object.
std::optional<nlohmann::json> readPrefsObject(const QString& path);
// Writes `j` in its compact form through a temporary file; errors leave the old file.
void writePrefsFile(const QString& path, const nlohmann::ordered_json& j);

}  // namespace torvane::app
