// Shared helpers of the engine tests: an event loop for coroutines, files in temporary trees.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <QCoroTask>

#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace torvane::app::testing_util {

// The one application object of a test program (made on first use).
QCoreApplication& testApp();

// Runs a coroutine to its end on the event loop.
template <typename T>
T await(QCoro::Task<T>&& task) {
  testApp();
  return QCoro::waitFor(std::move(task));
}

// Writes a file, creating its folders; mode 0755 when executable.
void writeFile(const QString& path, const QByteArray& bytes, bool executable = false);

// standins/fake_engine/fake_engine.py in the source tree.
QString fakeEnginePath();

}  // namespace torvane::app::testing_util
