// A headless app core for system tests: one AppState, no window. It signs in as the account
// named on the command line (as the browser sign-in would), connects (registration, tunnel,
// periodic sync) and runs until it is sent SIGTERM. Everything else comes from the usual
// settings: TORVANE_SUPPORT_DIR, TORVANE_COORD_URL, TORVANE_COORD_CA, TORVANE_QUENLET_LIB.
//
//   app_core_headless --account N [--sync-ms MS] [--liveness-ms MS]
//   app_core_headless --talk-jobs   runs the talk jobs pending for this device, then ends
#include <csignal>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <sys/socket.h>
#include <unistd.h>

#include "app/core/app_log.h"
#include "app/core/app_state.h"

using namespace torvane::app;

namespace {

int sigFds[2];

void onSignal(int) {
  const char b = 1;
  (void)!::write(sigFds[0], &b, 1);
}

QCoro::Task<void> run(AppState& st) { co_await st.connect(); }

// Every pending job, one after the other as the sync tick would run them.
QCoro::Task<void> runTalkJobs(AppState& st, ServiceClient& service) {
  try {
    for (int n = 0; n < 100 && co_await service.talkPending(); ++n) co_await st.runPendingTalkJob();
    QCoreApplication::exit(0);
  } catch (const std::exception& e) {
    AppLog::write(QStringLiteral("headless: talk jobs failed: ") + QString::fromUtf8(e.what()));
    QCoreApplication::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Torvane"));
  const QStringList args = app.arguments();
  auto value = [&](const char* name, const QString& def) {
    const int i = args.indexOf(QLatin1String(name));
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : def;
  };
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sigFds);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  QSocketNotifier stop(sigFds[1], QSocketNotifier::Read);
  QObject::connect(&stop, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });

  auto* service = new ServiceClient;
  auto* coord = new CoordinatorClient(CoordinatorSettings::fromEnvironment());
  AppLog::instance().setClient(service);
  AppStateEnv env;
  env.syncPeriodMs = value("--sync-ms", QStringLiteral("10000")).toInt();
  env.livenessPeriodMs = value("--liveness-ms", QStringLiteral("5000")).toInt();
  // The service is started by the test; there is nothing to install here.
  env.runServiceInstaller = []() -> QCoro::Task<void> { co_return; };
  auto* st = new AppState(*service, *coord, std::move(env));
  st->setAccountId(value("--account", QStringLiteral("0")).toLongLong());
  st->setLoggedIn(true);
  AppLog::write(QStringLiteral("headless: start"));
  if (args.contains(QStringLiteral("--talk-jobs"))) {
    auto jobs = runTalkJobs(*st, *service);
    return app.exec();
  }
  auto t = run(*st);
  return app.exec();
}
