/*
 * Holds a logind sleep lock while hosting and mains power both last. Each update() works out the
 * wanted state, then either drops the descriptor at once or sends an asynchronous Inhibit call
 * whose reply handler stores it. wanted_ carries the newest wish to that handler, asking_ keeps a
 * second call from starting, and applied_ is what later updates compare against.
 */
#include "app/core/host_keep_awake.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>

namespace torvane::app {

namespace {

QString readTrimmed(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll()).trimmed();
}

}  // namespace

HostKeepAwake::HostKeepAwake(KeepAwakeEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {}

// A Mains supply with online 0 and no other supply online gives false; a lone battery reporting
// Full gives true. An offline USB supply decides nothing.
bool HostKeepAwake::onAcPowerIn(const QString& root) {
  const QDir dir(root);
  if (!dir.exists()) return true;
  bool mainsSeen = false;
  bool discharging = false;
  for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
    const QString base = root + QLatin1Char('/') + name + QLatin1Char('/');
    const QString type = readTrimmed(base + QStringLiteral("type"));
    if (type == QLatin1String("Mains") || type == QLatin1String("USB")) {
      mainsSeen = mainsSeen || type == QLatin1String("Mains");
      if (readTrimmed(base + QStringLiteral("online")) == QLatin1String("1")) return true;
    } else if (type == QLatin1String("Battery")) {
      discharging = discharging || readTrimmed(base + QStringLiteral("status")) == QLatin1String("Discharging");
    }
  }
  // A mains adapter that is off, or a battery that runs the machine.
  return !mainsSeen && !discharging;
}

bool HostKeepAwake::_onAcPower() const { return onAcPowerIn(env_.powerSupplyRoot); }

void HostKeepAwake::release() {
  if (!fd_.isValid()) return;
  // Dropping the last copy of the descriptor closes it, and logind ends the lock when it is
  // closed.
  fd_ = QDBusUnixFileDescriptor();
  emit holdingChanged();
}

void HostKeepAwake::update(bool hosting) {
  const bool wanted = hosting && _onAcPower();
  // Stored before the early returns: when hosting stops during a call, applied_ may already be
  // false, and only wanted_ tells the reply handler.
  wanted_ = wanted;
  if (applied_ == wanted) return;
  if (!wanted) {
    release();
    applied_ = false;
    return;
  }
  if (asking_) return;
  asking_ = true;
  ++calls_;
  QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                     QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep") << QStringLiteral("Torvane") << QStringLiteral("serving chats and AI turns")
       << QStringLiteral("block");
  QDBusConnection bus = env_.bus();
  auto* watch = new QDBusPendingCallWatcher(bus.asyncCall(call, 10000), this);
  connect(watch, &QDBusPendingCallWatcher::finished, this, [this, watch] {
    watch->deleteLater();
    // Cleared before the outcome is looked at, so a failed call does not block later ones.
    asking_ = false;
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watch;
    if (reply.isError()) {
      // Left as it was: the next update asks again.
      if (env_.log) env_.log(QStringLiteral("keep-awake: Inhibit failed: ") + reply.error().message());
      return;
    }
    // The descriptor is not stored, so it closes with the reply and no lock stays behind.
    if (!wanted_) {
      // Hosting ended while the call ran.
      applied_ = false;
      return;
    }
    fd_ = reply.value();
    applied_ = true;
    emit holdingChanged();
  });
}

}  // namespace torvane::app
