/*
 * Makes a file of a given size and age for tests whose results depend on both.
 */
#include "app/ui/shares/tests/support/share_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace torvane::app::ui::testing {

void putFile(const QString& file, int bytes, const QDateTime& when) {
  QDir().mkpath(QFileInfo(file).path());
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(QByteArray(bytes, 'x'));
  // Bytes still buffered would be written after the time is set and move it again.
  ASSERT_TRUE(f.flush());
  ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
}

}  // namespace torvane::app::ui::testing
