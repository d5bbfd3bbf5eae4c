#pragma once
// One tap that connects, disconnects or registers this device, for the connection landing, the
// drawer's button and the devices section's header; on the landing also the running wait time,
// the title, figure and hint it shows for the tunnel's state.
#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace torvane::app {
class AppShell;
class AppState;
namespace ui {

class ConnectToggle : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(int kind READ kind WRITE setKind NOTIFY kindChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool active READ active NOTIFY stateChanged)
  Q_PROPERTY(int figure READ figure NOTIFY stateChanged)
  Q_PROPERTY(QString title READ title NOTIFY stateChanged)
  Q_PROPERTY(QString hint READ hint NOTIFY stateChanged)
  Q_PROPERTY(QString hostLine READ hostLine NOTIFY stateChanged)
  Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY stateChanged)
  Q_PROPERTY(bool showWait READ showWait NOTIFY waitChanged)
  Q_PROPERTY(QString waitText READ waitText NOTIFY waitChanged)
 public:
  enum Kind { Landing, Drawer, Devices };
  Q_ENUM(Kind)
  // What the landing draws: the connecting mark, the failed mark, the live mark, the idle mark.
  enum Figure { Connecting, Failed, Live, Idle };
  Q_ENUM(Figure)

  // Made by QML: the state and the shell are the engine's Torvane.Core ones (classBegin).
  explicit ConnectToggle(QObject* parent = nullptr) : QObject(parent) {}
  ConnectToggle(AppState& state, AppShell& shell, QObject* parent);
  void classBegin() override;
  void componentComplete() override {}

  // The clock of every toggle (tests set one and give it back with an empty function).
  static void setClock(std::function<QDateTime()> clock);
  // How long the final wait time stays after connecting.
  static void setHideDelayMs(int ms);

  int kind() const { return kind_; }
  void setKind(int k);
  bool busy() const { return busy_; }
  bool active() const;
  int figure() const;
  QString title() const;
  QString hint() const;
  QString hostLine() const;
  QString buttonLabel() const;
  bool showWait() const { return showWait_; }
  QString waitText() const;

  Q_INVOKABLE void toggle();
  QCoro::Task<void> run();

 signals:
  void kindChanged();
  void busyChanged();
  void stateChanged();
  void waitChanged();

 private:
  void syncWait();
  static QDateTime now();
  bool waiting() const;

  void start();

  AppState* state_ = nullptr;
  AppShell* shell_ = nullptr;
  int kind_ = Landing;
  bool busy_ = false;
  bool wasConnected_ = false;
  std::optional<QDateTime> waitStart_;
  std::optional<qint64> lastWaitMs_;
  bool showWait_ = false;
  QTimer ticker_;
  QTimer hideTimer_;
};

}  // namespace ui
}  // namespace torvane::app
