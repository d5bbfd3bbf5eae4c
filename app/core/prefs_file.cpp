/*
 * Reads and writes small JSON preference files, turning failures into an empty result or an
 * unchanged file.
 */
#include "app/core/prefs_file.h"

#include <QFile>
#include <QSaveFile>

namespace torvane::app {

std::optional<nlohmann::json> readPrefsObject(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = f.readAll();
  // With exceptions switched off, broken JSON gives a discarded value, tested below.
  auto j = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

void writePrefsFile(const QString& path, const nlohmann::ordered_json& j) {
  if (path.isEmpty()) return;
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return;
  const std::string text = j.dump();
  f.write(text.data(), static_cast<qint64>(text.size()));
  // Replaces the old file only here; an earlier write error makes commit() discard the new text.
  f.commit();
}

}  // namespace torvane::app
