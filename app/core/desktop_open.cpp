#include "app/core/desktop_open.h"

#include <QCoroProcess>
#include <QPointer>
#include <QProcess>
#include <memory>
#include <optional>

namespace torvane::app {

QCoro::Task<bool> openWithDesktop(QString path) {
  // A handler xdg-open runs in the foreground keeps it alive; the process is left to end on its own.
  auto* proc = new QProcess;
  auto exit = std::make_shared<std::optional<int>>();
  QObject::connect(proc, &QProcess::finished, proc, [proc, exit](int code, QProcess::ExitStatus status) {
    *exit = status == QProcess::NormalExit ? code : -1;
    proc->deleteLater();
  });
  proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  proc->setStandardInputFile(QProcess::nullDevice());
  proc->setStandardOutputFile(QProcess::nullDevice());
  QPointer<QProcess> guard(proc);
  const QStringList args{path};
  const bool started = co_await qCoro(*proc).start(QStringLiteral("xdg-open"), args);
  if (!started) {
    if (guard) guard->deleteLater();
    co_return false;
  }
  if (!exit->has_value() && guard) {
    const bool ended = co_await qCoro(*guard).waitForFinished(std::chrono::milliseconds(3000));
    if (!ended && !exit->has_value()) co_return true;
  }
  co_return exit->has_value() && **exit == 0;
}

}  // namespace torvane::app
