#pragma once
// Waiting on the event loop for a condition, and small file helpers of the onboarding tests.
#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>

namespace torvane::app::testing {

// Runs the event loop until `done` holds, at most `ms`; whether it held.
bool waitUntil(const std::function<bool()>& done, int ms = 60000);
void writeFile(const QString& path, const QByteArray& bytes, bool exec = false);
QByteArray readFile(const QString& path);
// Runs a program to its end (at most two minutes); its exit code, -1 when it crashed.
int run(const QString& program, const QStringList& args, const QString& cwd = {},
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(), QByteArray* out = nullptr);

}  // namespace torvane::app::testing
