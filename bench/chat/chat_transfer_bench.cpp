// One large attachment through the chat host beside the share server, over the real tunnel
// (needs root: namespaces). Two devices of one account with the real torvane_service; this
// program is device A's chat host (in A's namespace); curl in B's namespace uploads the file to
// A's /upload and downloads it from /file, then PUTs and GETs the same file on A's share server.
// Prints "upload <host MB/s> <share MB/s> <ratio> <host RSS growth MiB>" and the same for
// "download". Size in MiB as the first argument (default 1024).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "app/chat/host/chat_host_server.h"
#include "app/chat/chat_service.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"
#include "app/tests/support/overlay_pair.h"

using namespace torvane::app;
using namespace torvane::app::chat;
using torvane::app::chat::testing::FakeChatEnv;
using torvane::testing::EnterNetns;
using torvane::testing::OverlayPair;
using torvane::testing::runTask;
using namespace std::chrono_literals;

namespace {

double vmKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key)));
  }
  return 0;
}

// CLOCK_MONOTONIC, as perf's -k monotonic stamps its samples: marks for `perf report --time`.
double monoSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The peak RSS counts from here on.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// curl in B's namespace; the seconds it took, or a negative number when it failed.
double curlIn(const std::string& ns, const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("ip"),
          QStringList{QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(ns),
                      QStringLiteral("curl"), QStringLiteral("-s"), QStringLiteral("-g"), QStringLiteral("-o"),
                      QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{http_code}")} +
              args);
  QElapsedTimer t;
  t.start();
  std::fprintf(stderr, "mark start %.3f %s\n", monoSeconds(), args.last().toUtf8().constData());
  // The host runs on a loop that sleeps in poll until a socket is ready, as in the app (a loop
  // that polls and naps between passes answers each socket late). A slow transfer on a busy
  // machine is still a result: the bound only ends one that hangs.
  bool ended = p.state() == QProcess::NotRunning;
  if (!ended) {
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, [&] {
      ended = true;
      loop.quit();
    });
    QObject::connect(&p, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
      if (e != QProcess::FailedToStart) return;
      ended = true;
      loop.quit();
    });
    QTimer::singleShot(3600s, &loop, &QEventLoop::quit);
    loop.exec();
  }
  const double secs = static_cast<double>(t.elapsed()) / 1000.0;
  std::fprintf(stderr, "mark end %.3f\n", monoSeconds());
  const QByteArray code = p.readAllStandardOutput().trimmed();
  if (!ended) {
    std::fprintf(stderr, "curl %s did not end within an hour\n", args.join(QLatin1Char(' ')).toUtf8().constData());
    p.kill();
    p.waitForFinished();
  }
  if (code != "200" && code != "201" && code != "204") {
    std::fprintf(stderr, "curl %s -> %s %s\n", args.join(QLatin1Char(' ')).toUtf8().constData(), code.constData(),
                 p.readAllStandardError().constData());
    return -1;
  }
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const qint64 mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  OverlayPair pair;
  if (!pair.ok()) {
    std::fprintf(stderr, "overlay pair: %s\n", pair.why().c_str());
    return 1;
  }
  const uint64_t va = pair.a.vid(), vb = pair.b.vid();
  const QString aUla = ulaForVid(va), bUla = ulaForVid(vb);
  if (!pair.b.pings(aUla.toStdString(), true)) {
    std::fprintf(stderr, "no tunnel from B to A\n");
    return 1;
  }
  // The file, and A's share of its own.
  const QString root = QString::fromStdString(pair.a.dir.path()) + QStringLiteral("/bench");
  const QString share = root + QStringLiteral("/sharebench");
  const QString landing = root + QStringLiteral("/landing");
  QDir().mkpath(share);
  QDir().mkpath(landing);
  const QString file = QString::fromStdString(pair.b.dir.path()) + QStringLiteral("/big.bin");
  {
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, '\0');
    for (qint64 k = 0; k < mib; ++k) {
      for (int j = 0; j < block.size(); j += 64) block[j] = static_cast<char>(k + j);
      f.write(block);
    }
  }
  const auto reg = pair.a.call(R"({"cmd":"share_register","path":")" + share.toStdString() + R"(","origin":"app"})");
  if (!reg.value("ok", false)) {
    std::fprintf(stderr, "share_register: %s\n", reg.dump().c_str());
    return 1;
  }

  // A's chat host, in A's namespace, knowing B as a device of its account.
  EnterNetns in(*pair.a.ns);
  FakeChatEnv e;
  const QString support = root + QStringLiteral("/support");
  e.files->supportDir = [support] { return std::optional<QString>(support); };
  e.account->email = [] { return std::optional<QString>(QStringLiteral("bench@example.com")); };
  e.account->virtualId = [va] { return std::optional<int64_t>(static_cast<int64_t>(va)); };
  e.account->accountId = [] { return std::optional<int64_t>(OverlayPair::kAccount); };
  e.account->devices = [vb] {
    RemoteDevice b;
    b.virtualId = vb;
    b.deviceName = QStringLiteral("b");
    return std::vector<RemoteDevice>{b};
  };
  e.service->shareFolders = [landing] {
    ShareFolder f;
    f.path = landing;
    return std::vector<ShareFolder>{f};
  };
  ChatService svc(e);
  runTask(svc.bindAccount(OverlayPair::kAccount));
  runTask(svc.host().ensureServerForOverlay(QString()));
  if (!svc.host().serving()) {
    std::fprintf(stderr, "chat host did not start\n");
    return 1;
  }
  const QString id = runTask(svc.host().createThreadReturningId({}, 0, {}, std::nullopt, false,
                                                                QStringLiteral("bench")));
  const std::string bns = pair.b.ns->name();
  const QString host = QStringLiteral("http://[%1]:9820").arg(aUla);
  const QString shareUrl = QStringLiteral("http://[%1]:9800/sharebench/big.bin").arg(aUla);
  const double bytes = static_cast<double>(mib) * 1024 * 1024;
  auto mbps = [&](double secs) { return secs > 0 ? bytes / secs / 1e6 : 0.0; };
  const QStringList from = {QStringLiteral("--interface"), bUla};

  // Each direction's growth: its peak RSS over the RSS it started with.
  resetPeak();
  const double rss0 = vmKiB("VmRSS:");
  const double upHost = curlIn(bns,
                               from + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-T"),
                                                  file, host + QStringLiteral("/upload?name=big.bin")});
  const double hwmUp = vmKiB("VmHWM:");
  const double upShare = curlIn(bns, from + QStringList{QStringLiteral("-T"), file, shareUrl});
  const QString landed = landing + QStringLiteral("/big.bin");
  runTask(svc.host().storeIncomingMessage(id, QStringLiteral("file"), {landed}, std::nullopt, 0, std::nullopt, true));
  resetPeak();
  const double rssDown0 = vmKiB("VmRSS:");
  const double downHost = curlIn(bns, from + QStringList{host + QStringLiteral("/file?path=") +
                                                         QString::fromLatin1(QUrl::toPercentEncoding(landed))});
  const double hwmDown = vmKiB("VmHWM:");
  const double downShare = curlIn(bns, from + QStringList{shareUrl});
  if (upHost < 0 || upShare < 0 || downHost < 0 || downShare < 0) return 1;
  std::printf("upload %.1f %.1f %.2f %.1f\n", mbps(upHost), mbps(upShare), mbps(upHost) / mbps(upShare),
              (hwmUp - rss0) / 1024.0);
  std::printf("download %.1f %.1f %.2f %.1f\n", mbps(downHost), mbps(downShare), mbps(downHost) / mbps(downShare),
              (hwmDown - rssDown0) / 1024.0);
  runTask(svc.host().stopServer());
  return 0;
}
