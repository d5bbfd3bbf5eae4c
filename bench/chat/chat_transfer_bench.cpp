// One large attachment through the chat host beside the share server, over the real tunnel
// (needs root: namespaces). Two devices of one account with the real torvane_service; this
// program is device A's chat host (in A's namespace); curl in B's namespace uploads the file to
// A's /upload and downloads it from /file, and PUTs and GETs the same file on A's share server,
// twice each. Prints "upload <host MB/s> <share MB/s> <ratio> <host RSS growth MiB>" and the same
// for "download"; stderr marks each transfer (CLOCK_MONOTONIC, for `perf report --time`) with
// this thread's context switches and CPU time. Size in MiB as the first argument (default 1024).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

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

// This thread's context switches and CPU seconds (the host runs on it).
struct ThreadUse {
  double switches = 0, cpu = 0;
};
ThreadUse threadUse() {
  ThreadUse u;
  std::ifstream f("/proc/thread-self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      u.switches += std::stod(line.substr(line.find(':') + 1));
  }
  std::ifstream st("/proc/thread-self/stat");
  std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  u.cpu = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  return u;
}

// The peak RSS counts from here on.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// curl in B's namespace; the seconds it took, or a negative number when it failed.
double curlIn(const std::string& ns, const QStringList& args) {
  // What an earlier transfer left to write back is on disk first: no transfer pays for another's.
  ::sync();
  QProcess p;
  p.start(QStringLiteral("ip"),
          QStringList{QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(ns),
                      QStringLiteral("curl"), QStringLiteral("-s"), QStringLiteral("-g"), QStringLiteral("-o"),
                      QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{http_code}")} +
              args);
  QElapsedTimer t;
  t.start();
  std::fprintf(stderr, "mark start %.3f %s\n", monoSeconds(), args.last().toUtf8().constData());
  const ThreadUse use0 = threadUse();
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
  const ThreadUse use1 = threadUse();
  std::fprintf(stderr, "mark end %.3f switches %.0f cpu %.2f s\n", monoSeconds(), use1.switches - use0.switches,
               use1.cpu - use0.cpu);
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
  // Two transfers per server: its rate over both.
  auto mbps = [&](double secs) { return secs > 0 ? 2 * bytes / secs / 1e6 : 0.0; };
  const QStringList from = {QStringLiteral("--interface"), bUla};
  const QStringList upHostArgs = from + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("-T"),
                                                    file, host + QStringLiteral("/upload?name=big.bin")};
  const QStringList upShareArgs = from + QStringList{QStringLiteral("-T"), file, shareUrl};
  const QString landed = landing + QStringLiteral("/big.bin");
  const QStringList downHostArgs = from + QStringList{host + QStringLiteral("/file?path=") +
                                                      QString::fromLatin1(QUrl::toPercentEncoding(landed))};
  const QStringList downShareArgs = from + QStringList{shareUrl};

  bool ok = true;
  auto add = [&](double& total, double secs) {
    if (secs < 0) ok = false;
    total += secs;
  };
  // The host's transfers also give its growth: the peak RSS over the RSS each started with.
  auto hostRun = [&](const QStringList& args, double& total, double& growthMiB) {
    resetPeak();
    const double rss = vmKiB("VmRSS:");
    add(total, curlIn(bns, args));
    growthMiB = std::max(growthMiB, (vmKiB("VmHWM:") - rss) / 1024.0);
  };
  // Host, share, share, host in each direction: what changes over a run (the tunnel and the
  // disk warm up; the first send of a run was the slowest) falls on both servers alike.
  double upHost = 0, upShare = 0, upGrowth = 0;
  hostRun(upHostArgs, upHost, upGrowth);
  add(upShare, curlIn(bns, upShareArgs));
  add(upShare, curlIn(bns, upShareArgs));
  hostRun(upHostArgs, upHost, upGrowth);
  runTask(svc.host().storeIncomingMessage(id, QStringLiteral("file"), {landed}, std::nullopt, 0, std::nullopt, true));
  double downHost = 0, downShare = 0, downGrowth = 0;
  hostRun(downHostArgs, downHost, downGrowth);
  add(downShare, curlIn(bns, downShareArgs));
  add(downShare, curlIn(bns, downShareArgs));
  hostRun(downHostArgs, downHost, downGrowth);
  if (!ok) return 1;
  std::printf("upload %.1f %.1f %.2f %.1f\n", mbps(upHost), mbps(upShare), mbps(upHost) / mbps(upShare), upGrowth);
  std::printf("download %.1f %.1f %.2f %.1f\n", mbps(downHost), mbps(downShare), mbps(downHost) / mbps(downShare),
              downGrowth);
  runTask(svc.host().stopServer());
  return 0;
}
