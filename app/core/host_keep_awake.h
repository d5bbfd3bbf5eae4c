#pragma once
// Keeps the computer from sleeping while this device serves as a chat host on mains power: a
// logind sleep inhibitor (its descriptor held over D-Bus) taken and released as hosting and
// power change.
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace torvane::app {

struct KeepAwakeEnv {
  // The power-supply tree (type, online and status files per supply).
  QString powerSupplyRoot = QStringLiteral("/sys/class/power_supply");
  // The bus logind listens on.
  std::function<QDBusConnection()> bus = [] { return QDBusConnection::systemBus(); };
  std::function<void(const QString&)> log;
};

class HostKeepAwake : public QObject {
  Q_OBJECT

 public:
  explicit HostKeepAwake(KeepAwakeEnv env = {}, QObject* parent = nullptr);

  // Holds the inhibitor when hosting on mains power, releases it otherwise.
  void update(bool hosting);
  // Whether the computer runs on mains power; unknown counts as mains.
  bool _onAcPower() const;
  static bool onAcPowerIn(const QString& root);
  // The last state applied (none before the first update).
  std::optional<bool> applied() const { return applied_; }
  bool holding() const { return fd_.isValid(); }
  int calls() const { return calls_; }

 signals:
  void holdingChanged();

 private:
  void release();

  KeepAwakeEnv env_;
  std::optional<bool> applied_;
  bool asking_ = false;
  bool wanted_ = false;
  int calls_ = 0;
  QDBusUnixFileDescriptor fd_;
};

}  // namespace torvane::app
