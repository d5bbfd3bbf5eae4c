#include "app/core/desktop_open.h"

#include <QCoroTimer>
#include <QProcess>
#include <chrono>
#include <memory>
#include <optional>

namespace torvane::app {

QCoro::Task<bool> openWithDesktop(QString path) {
  using namespace std::chrono_literals;
  // A handler xdg-open runs in the foreground keeps it alive: the process is left to end on its
  // own and deletes itself then.
  struct Outcome {
    std::optional<int> exit;
    bool failedToStart = false;
  };
  auto outcome = std::make_shared<Outcome>();
  auto* proc = new QProcess;
  QObject::connect(proc, &QProcess::finished, proc, [proc, outcome](int code, QProcess::ExitStatus status) {
    outcome->exit = status == QProcess::NormalExit ? code : -1;
    proc->deleteLater();
  });
  QObject::connect(proc, &QProcess::errorOccurred, proc, [proc, outcome](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    outcome->failedToStart = true;
    proc->deleteLater();
  });
  proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  proc->setStandardInputFile(QProcess::nullDevice());
  proc->setStandardOutputFile(QProcess::nullDevice());
  proc->start(QStringLiteral("xdg-open"), QStringList{path});
  // A moment for xdg-open to find a handler or give up.
  for (auto waited = 0ms; waited < 3000ms && !outcome->exit && !outcome->failedToStart; waited += 50ms)
    co_await QCoro::sleepFor(50ms);
  if (outcome->failedToStart) co_return false;
  co_return !outcome->exit || *outcome->exit == 0;
}

}  // namespace torvane::app
