// Shared helpers of the engine tests: an event loop for coroutines, files in temporary trees.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <QCoroTask>

#include <exception>
#include <optional>
#include <ostream>
#include <type_traits>

// Readable QString values in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace torvane::app::testing_util {

// The one application object of a test program (made on first use).
QCoreApplication& testApp();

// Runs a coroutine to its end on the event loop; what it throws is thrown here (QCoro's own
// waitFor would keep waiting).
template <typename T>
T await(QCoro::Task<T>&& task) {
  testApp();
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    auto run = [](QCoro::Task<T> t, std::exception_ptr* err) -> QCoro::Task<void> {
      try {
        co_await std::move(t);
      } catch (...) {
        *err = std::current_exception();
      }
    };
    QCoro::waitFor(run(std::move(task), &error));
    if (error) std::rethrow_exception(error);
  } else {
    auto run = [](QCoro::Task<T> t, std::exception_ptr* err) -> QCoro::Task<std::optional<T>> {
      try {
        co_return std::optional<T>(co_await std::move(t));
      } catch (...) {
        *err = std::current_exception();
      }
      co_return std::nullopt;
    };
    std::optional<T> result = QCoro::waitFor(run(std::move(task), &error));
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Writes a file, creating its folders; mode 0755 when executable.
void writeFile(const QString& path, const QByteArray& bytes, bool executable = false);

// standins/fake_engine/fake_engine.py in the source tree.
QString fakeEnginePath();

}  // namespace torvane::app::testing_util
