#pragma once
// Fixture files for the shares section's tests.
#include <QDateTime>
#include <QString>

namespace torvane::app::ui::testing {

// Writes `bytes` bytes to `file` (its folders made) and sets its modification time.
void putFile(const QString& file, int bytes, const QDateTime& when);

}  // namespace torvane::app::ui::testing
