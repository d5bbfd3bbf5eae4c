/*
 * Runs the connect, disconnect or register action behind one tap and derives the texts shown
 * around it from the app state. Changes reach it through the state's signals, which are passed on
 * as stateChanged so that bound properties are read again. On the landing, syncWait also keeps a
 * wait time that starts, freezes and hides with the tunnel's progress. start must run once, after
 * state_ and shell_ are set, whether the object comes from C++ or from QML.
 */
#include "app/ui/devices/connect_toggle.h"

#include <QPointer>

#include "app/composition/qml/core_parts.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/detached.h"
#include "app/ui/devices/conn_states.h"
#include "app/ui/devices/devices_texts.h"

namespace torvane::app::ui {
namespace {
// An empty function stands for the system clock. The static lives inside the function and is
// shared by all toggles, so a clock set for one applies to the others.
std::function<QDateTime()>& clockFn() {
  static std::function<QDateTime()> f;
  return f;
}
int& hideDelay() {
  static int ms = 5000;
  return ms;
}
QString addressOf(const AppState& st) {
  if (!st.myOverlayIp().isEmpty()) return st.myOverlayIp();
  return st.tunnelAddress().value_or(QString());
}
}  // namespace

void ConnectToggle::setClock(std::function<QDateTime()> clock) { clockFn() = std::move(clock); }
void ConnectToggle::setHideDelayMs(int ms) { hideDelay() = ms; }
QDateTime ConnectToggle::now() { return clockFn() ? clockFn()() : QDateTime::currentDateTime(); }

ConnectToggle::ConnectToggle(AppState& state, AppShell& shell, QObject* parent)
    : QObject(parent), state_(&state), shell_(&shell) {
  start();
}

// The QML constructor leaves state_ and shell_ null. QML calls this before it assigns properties,
// so setKind can already rely on both.
void ConnectToggle::classBegin() {
  const qml::CoreParts& core = qml::coreParts(this);
  state_ = core.state;
  shell_ = core.shell;
  start();
}

void ConnectToggle::start() {
  // waitText is computed on reading, so the ticker has nothing to store; it just asks for a new
  // read ten times a second.
  ticker_.setInterval(100);
  QObject::connect(&ticker_, &QTimer::timeout, this, &ConnectToggle::waitChanged);
  hideTimer_.setSingleShot(true);
  QObject::connect(&hideTimer_, &QTimer::timeout, this, [this] {
    showWait_ = false;
    emit waitChanged();
  });
  auto onCore = [this] {
    if (kind_ == Landing) syncWait();
    emit stateChanged();
  };
  for (auto sig : {&AppState::tunnelChanged, &AppState::registrationChanged, &AppState::overlayChanged})
    QObject::connect(state_, sig, this, onCore);
  // Picks up a connection that was already starting before this object existed and so sends no
  // signal for it.
  syncWait();
}

void ConnectToggle::setKind(int k) {
  if (k == kind_) return;
  kind_ = k;
  // Away from the landing syncWait returns at once, so a running wait has to be stopped here or
  // the ticker would go on.
  if (kind_ != Landing) {
    waitStart_.reset();
    ticker_.stop();
    hideTimer_.stop();
    showWait_ = false;
  } else {
    syncWait();
  }
  emit kindChanged();
  emit waitChanged();
}

bool ConnectToggle::active() const { return state_->tunnelState() == TunnelState::active; }

// Work in progress hides an older error, so a retry shows Connecting rather than Failed. A refused
// registration counts as Failed only while the tunnel is not up.
int ConnectToggle::figure() const {
  const bool isBusy = busy_ || state_->tunnelState() == TunnelState::starting;
  if (isBusy) return Connecting;
  if (state_->tunnelState() == TunnelState::error) return Failed;
  if (state_->deviceRefused() && state_->registration() == RegistrationState::error && !active()) return Failed;
  return active() ? Live : Idle;
}

QString ConnectToggle::title() const {
  switch (figure()) {
    case Connecting:
      // wasConnected_ holds the state at the tap, because the tunnel may already have left active
      // while the disconnect is still running.
      return devicesText(busy_ && wasConnected_ ? QStringLiteral("disconnecting") : QStringLiteral("connecting"));
    case Failed: return tunnelErrorTitle(state_->tunnelError());
    case Live: return devicesText(QStringLiteral("connected"));
    default: return devicesText(QStringLiteral("disconnected"));
  }
}

QString ConnectToggle::hint() const {
  // Failed has two sources: a tunnel error gets its own hint, otherwise the device was refused and
  // the refusal text is shown.
  if (figure() == Failed)
    return state_->tunnelState() == TunnelState::error ? tunnelErrorHint(state_->tunnelError()) : state_->refusedText();
  return devicesText(active() ? QStringLiteral("tapToDisconnect") : QStringLiteral("tapToConnect"));
}

QString ConnectToggle::hostLine() const {
  const QString addr = addressOf(*state_);
  if (active() && !addr.isEmpty()) return state_->hostName() + QStringLiteral("  ·  ") + addr;
  return state_->hostName();
}

QString ConnectToggle::buttonLabel() const {
  if (active()) return devicesText(QStringLiteral("disconnect"));
  return devicesText(state_->registered() ? QStringLiteral("connect") : QStringLiteral("register"));
}

// An active tunnel is never waiting, so the tap that disconnects does not itself begin a wait.
bool ConnectToggle::waiting() const { return (busy_ || state_->tunnelState() == TunnelState::starting) && !active(); }

// waitStart_ marks a running wait, so repeated calls are harmless: a change is made only when
// waiting() and that mark disagree.
void ConnectToggle::syncWait() {
  if (kind_ != Landing) return;
  if (waiting()) {
    if (waitStart_) return;
    hideTimer_.stop();
    // The state's own start time is preferred, so a toggle created three seconds into a connection
    // shows 3.0s and not zero.
    waitStart_ = state_->connectStartedAt().value_or(now());
    // waitText prefers the frozen time, so the one from the last connection must go before a new
    // count can show.
    lastWaitMs_.reset();
    showWait_ = true;
    ticker_.start();
    emit waitChanged();
    return;
  }
  if (!waitStart_) return;
  // The final time is taken before the start is cleared. After success it stays visible for the
  // hide delay; otherwise it disappears at once.
  lastWaitMs_ = waitStart_->msecsTo(now());
  waitStart_.reset();
  ticker_.stop();
  if (active()) {
    hideTimer_.start(hideDelay());
  } else {
    showWait_ = false;
  }
  emit waitChanged();
}

QString ConnectToggle::waitText() const {
  if (lastWaitMs_) return waitLabel(*lastWaitMs_);
  if (waitStart_) return waitLabel(waitStart_->msecsTo(now()));
  return waitLabel(0);
}

void ConnectToggle::toggle() { detach(run(), QStringLiteral("connect toggle")); }

QCoro::Task<void> ConnectToggle::run() {
  // busy_ is set before the first co_await, so a second tap during the work ends here.
  if (busy_) co_return;
  const bool wasActive = active();
  // Indexed by kind_, so the order must match the Kind enum and kind_ must be one of its values.
  static const char* const kHeads[] = {"connect screen: logo tapped (connected=", "drawer button: tapped (connected=",
                                       "devices section: connect button tapped (connected="};
  logToAppLog(QString::fromLatin1(kHeads[kind_]) + (wasActive ? QStringLiteral("true") : QStringLiteral("false")) +
              QStringLiteral(" state=") + stateText(state_->tunnelState()) + QStringLiteral(")"));
  // The object may be destroyed while the coroutine is suspended; members are touched after a
  // co_await only once self has been checked.
  QPointer<ConnectToggle> self(this);
  AppState* st = state_;
  busy_ = true;
  if (kind_ == Landing) wasConnected_ = wasActive;
  emit busyChanged();
  emit stateChanged();
  syncWait();
  try {
    if (st->tunnelState() == TunnelState::active) {
      co_await st->disconnect();
    } else if (st->registered() || st->virtualId()) {
      co_await st->connect();
    } else {
      co_await st->registerDevice();
    }
  } catch (const std::exception& e) {
    if (self) self->shell_->showMessage(QString::fromUtf8(e.what()), AppShell::failure);
  }
  if (!self) co_return;
  // busy_ is cleared first, since waiting() reads it and syncWait would otherwise keep the wait
  // running after a failed attempt.
  busy_ = false;
  emit busyChanged();
  emit stateChanged();
  syncWait();
}

}  // namespace torvane::app::ui
