#pragma once
// A PulseAudio server of the test's own: its runtime folder in a temporary folder, a pipe source
// "mic" (16 kHz mono s16le) as the default input, stopped by its process id. start() points this
// process's sound clients at it (PULSE_SERVER) before Qt Multimedia first connects; without a
// server (noServer()) the clients find none and never start one.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <thread>

namespace torvane::testing {

class PulseServer {
 public:
  ~PulseServer() { stop(); }

  static void noServer(const QString& dir) {
    writeClientConf(dir);
    qputenv("PULSE_SERVER", (QStringLiteral("unix:") + dir + QStringLiteral("/none")).toUtf8());
  }

  bool start() {
    const QString d = dir_.path();
    QDir().mkpath(d + QStringLiteral("/run"));
    QFile pa(d + QStringLiteral("/default.pa"));
    if (!pa.open(QIODevice::WriteOnly)) return false;
    pa.write(QStringLiteral("load-module module-native-protocol-unix socket=%1/native auth-anonymous=1\n"
                            "load-module module-pipe-source file=%1/mic source_name=mic format=s16le rate=16000 "
                            "channels=1\n"
                            "load-module module-null-sink sink_name=out\n"
                            "set-default-source mic\n")
                 .arg(d)
                 .toUtf8());
    pa.close();
    writeClientConf(d);
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), d);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), d + QStringLiteral("/run"));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), d + QStringLiteral("/run/pulse"));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), d + QStringLiteral("/state"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    server_.setProcessEnvironment(env);
    server_.setProcessChannelMode(QProcess::MergedChannels);
    server_.setStandardOutputFile(d + QStringLiteral("/server.log"));
    server_.start(QStringLiteral("pulseaudio"),
                  {QStringLiteral("-n"), QStringLiteral("-F"), d + QStringLiteral("/default.pa"),
                   QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                   QStringLiteral("--disable-shm=yes"), QStringLiteral("--use-pid-file=no"),
                   QStringLiteral("--log-target=stderr")});
    if (!server_.waitForStarted(10000)) return false;
    for (int i = 0; i < 1000; ++i) {
      if (QFileInfo::exists(d + QStringLiteral("/native")) && QFileInfo::exists(d + QStringLiteral("/mic"))) {
        qputenv("PULSE_SERVER", (QStringLiteral("unix:") + d + QStringLiteral("/native")).toUtf8());
        return true;
      }
      if (server_.state() == QProcess::NotRunning) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Writes 16 kHz mono s16le into the source, paced by the server's reading, from a child.
  bool feed(const QByteArray& pcm) {
    const QString file = dir_.path() + QStringLiteral("/feed%1.raw").arg(++feeds_);
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly) || f.write(pcm) != pcm.size()) return false;
    f.close();
    writer_ = std::make_unique<QProcess>();
    writer_->setStandardOutputFile(dir_.path() + QStringLiteral("/mic"), QIODevice::Append);
    writer_->start(QStringLiteral("cat"), {file});
    return writer_->waitForStarted(10000);
  }
  // The last feed was read whole.
  bool fed() const { return !writer_ || writer_->state() == QProcess::NotRunning; }
  QString log() const {
    QFile f(dir_.path() + QStringLiteral("/server.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  void stop() {
    for (QProcess* p : {writer_.get(), &server_}) {
      if (!p || p->state() == QProcess::NotRunning) continue;
      p->terminate();  // by its pid
      if (!p->waitForFinished(5000)) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }

 private:
  static void writeClientConf(const QString& dir) {
    QFile c(dir + QStringLiteral("/client.conf"));
    if (c.open(QIODevice::WriteOnly)) c.write("autospawn = no\n");
    qputenv("PULSE_CLIENTCONFIG", (dir + QStringLiteral("/client.conf")).toUtf8());
  }

  QTemporaryDir dir_;
  QProcess server_;
  std::unique_ptr<QProcess> writer_;
  int feeds_ = 0;
};

// Spoken English made by espeak-ng and sox as 16 kHz mono s16le, followed by `silenceMs` of
// silence.
inline QByteArray spokenPcm(const QString& words, int silenceMs = 0) {
  QTemporaryDir d;
  QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), d.path() + QStringLiteral("/s.wav"), words});
  QProcess::execute(QStringLiteral("sox"),
                    {d.path() + QStringLiteral("/s.wav"), QStringLiteral("-r"), QStringLiteral("16000"),
                     QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"),
                     QStringLiteral("-e"), QStringLiteral("signed-integer"), QStringLiteral("-t"),
                     QStringLiteral("raw"), d.path() + QStringLiteral("/s.raw")});
  QFile f(d.path() + QStringLiteral("/s.raw"));
  QByteArray pcm = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  if (!pcm.isEmpty()) pcm += QByteArray(static_cast<qsizetype>(silenceMs) * 32, '\0');
  return pcm;
}

}  // namespace torvane::testing
