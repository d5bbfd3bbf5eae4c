// The home shell's screen tests: a probe that puts AppState where a case needs it (tunnel,
// registration, devices, errors), an injected clock for the wait line, a recording remote
// desktop launcher and web console opener.
#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QQmlEngine>

#include "app/composition/qml/core_parts.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/support_dir.h"
#include "app/tests/support/app_state_access.h"
#include "app/ui/kit/theme_prefs.h"
#include "app/ui/devices/conn_states.h"
#include "app/ui/devices/connect_toggle.h"
#include "app/ui/devices/remote_desktop.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/shell/shell_texts.h"
#include "app/ui/shell/web_console.h"
#include "app/ui/testing/quick_fixtures.h"

namespace {
using torvane::app::AppState;
using torvane::app::AppStateTestAccess;
using torvane::app::RemoteDevice;
using torvane::app::TunnelState;

// Writes AppState's fields directly through the test access, which tells nobody by itself, so the
// setters here end with notifyAll. It also takes the place of the launcher, the opener and the
// clock for as long as it lives.
class ShellProbe : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList launched READ launched NOTIFY recorded)
  Q_PROPERTY(QStringList opened READ opened NOTIFY recorded)
 public:
  ShellProbe(AppState& state, torvane::app::AppShell& shell, torvane::app::ui::ShellNav& nav,
             torvane::app::ui::ThemePrefs& theme)
      : state_(state), shell_(shell), nav_(nav), theme_(theme) {
    torvane::app::ui::setRemoteDesktopLauncher([this](const QString& program, const QStringList& args) {
      // Recorded before the answer is given, so a launch that is made to fail is listed too.
      // Program and arguments are joined with spaces: "rdp" with "a" and "b" reads "rdp a b".
      launched_ << program + QLatin1Char(' ') + args.join(QLatin1Char(' '));
      emit recorded();
      return launcherWorks_;
    });
    torvane::app::ui::WebConsole::setOpener([this](const QString& url) {
      opened_ << url;
      emit recorded();
    });
    // Reads now_ at each call, so setNow() takes effect the next time the clock is asked.
    torvane::app::ui::ConnectToggle::setClock([this] { return now_; });
  }
  // The hooks are shared by the whole process and hold `this`; left in place they would call into
  // a destroyed probe.
  ~ShellProbe() override {
    torvane::app::ui::setRemoteDesktopLauncher({});
    torvane::app::ui::WebConsole::setOpener({});
    torvane::app::ui::ConnectToggle::setClock({});
  }
  QStringList launched() const { return launched_; }
  QStringList opened() const { return opened_; }

  Q_INVOKABLE void reset() {
    // The launched and opened lists and the injected clock are not touched here, so they carry
    // over from one case to the next.
    AppState& st = state_;
    AppStateTestAccess::tunnelState(st) = TunnelState::notStarted;
    AppStateTestAccess::registration(st) = torvane::app::RegistrationState::registered;
    AppStateTestAccess::virtualId(st) = 0x1a2b3c4dULL;
    AppStateTestAccess::tunnelError(st).reset();
    AppStateTestAccess::tunnelAddress(st).reset();
    AppStateTestAccess::devices(st).clear();
    AppStateTestAccess::vpnConsumeVid(st).reset();
    AppStateTestAccess::shareAsExitNode(st) = false;
    st.setEmail(QStringLiteral("mina@example.com"));
    nav_.reset();
    shell_.setSection(1);
    launcherWorks_ = true;
    // Undoes a delay that an earlier case set through setHideDelay().
    torvane::app::ui::ConnectToggle::setHideDelayMs(5000);
    // Every case starts as a first run of the seen-shares list.
    if (const auto dir = torvane::app::supportDir())
      QFile::remove(QDir(*dir).filePath(QStringLiteral("qo_seen_shares.txt")));
    // Sent once, after all the fields are set, so listeners do not see a half-reset state.
    AppStateTestAccess::notifyAll(st);
  }
  Q_INVOKABLE void setTunnel(int state, const QString& address = {}, const QString& error = {}) {
    AppState& st = state_;
    // The number comes from QML and is cast unchecked, so it must be a value of TunnelState.
    // Address and error are replaced on every call: leaving one out clears what an earlier call
    // set.
    AppStateTestAccess::tunnelState(st) = static_cast<TunnelState>(state);
    AppStateTestAccess::tunnelAddress(st) = address.isEmpty() ? std::nullopt : std::optional<QString>(address);
    AppStateTestAccess::tunnelError(st) = error.isEmpty() ? std::nullopt : std::optional<QString>(error);
    AppStateTestAccess::notifyAll(st);
  }
  Q_INVOKABLE void setRegistered(bool registered) {
    AppState& st = state_;
    AppStateTestAccess::registration(st) = registered ? torvane::app::RegistrationState::registered
                                                      : torvane::app::RegistrationState::idle;
    // The id goes with the registration. Registering again does not bring it back; reset() does.
    if (!registered) AppStateTestAccess::virtualId(st).reset();
    AppStateTestAccess::notifyAll(st);
  }
  // One device: vid, name, seconds since seen (-1: never), shared capabilities (-1: own), origin.
  Q_INVOKABLE void addDevice(double vid, const QString& name, int seenAgo, int caps = -1, const QString& email = {},
                             const QString& origin = {}, bool exit = false) {
    RemoteDevice d;
    // QML numbers are doubles, which hold whole numbers exactly up to 2^53, so test ids must stay
    // below that.
    d.virtualId = static_cast<uint64_t>(vid);
    d.deviceName = name;
    // 0 means seen just now; a negative value leaves the field unset, for a device never seen.
    if (seenAgo >= 0) d.lastSeenAgoSecs = seenAgo;
    // 0 still makes a shared device, one with no capability set. E-mail and origin are ignored for
    // an own device.
    if (caps >= 0) {
      d.sharedFromAccount = 77;
      d.sharedCapabilities = caps;
      d.sharedFromEmail = email;
      d.sharedOrigin = origin;
    }
    d.wgPublicKey = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    if (exit) d.relayRole = 2;
    // Appended without a check for duplicates, so the same vid twice gives two entries.
    AppStateTestAccess::devices(state_).push_back(d);
    AppStateTestAccess::notifyAll(state_);
  }
  Q_INVOKABLE void setVpn(double vid) {
    // Any negative number clears the choice, since a real id is unsigned.
    AppStateTestAccess::vpnConsumeVid(state_) = vid < 0 ? std::nullopt
                                                        : std::optional<uint64_t>(static_cast<uint64_t>(vid));
    AppStateTestAccess::notifyAll(state_);
  }
  Q_INVOKABLE void setLauncherWorks(bool works) { launcherWorks_ = works; }
  Q_INVOKABLE void showLoginScreen() { shell_.showLoginScreen(); }
  // The user's theme choice through the app root, which rebuilds the page tree under a new key.
  Q_INVOKABLE void switchTheme(bool dark) {
    theme_.set(dark ? torvane::app::ui::QoThemeChoice::dark : torvane::app::ui::QoThemeChoice::light);
  }
  Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }
  Q_INVOKABLE void setHideDelay(int ms) { torvane::app::ui::ConnectToggle::setHideDelayMs(ms); }
  Q_INVOKABLE void setNow(double msSinceEpoch) { now_ = QDateTime::fromMSecsSinceEpoch(qint64(msSinceEpoch)); }
  Q_INVOKABLE QString waitLabel(double ms) const { return torvane::app::ui::waitLabel(qint64(ms)); }
  Q_INVOKABLE QString cleanText(const QString& s) const { return torvane::app::ui::cleanText(s); }
  Q_INVOKABLE QString errorTitle(const QString& e) const {
    // Only a null string stands for "no error" here; an empty but non-null one is passed on as an
    // error text. setTunnel() differs and treats both as none.
    return torvane::app::ui::tunnelErrorTitle(e.isNull() ? std::nullopt : std::optional<QString>(e));
  }
  Q_INVOKABLE QString errorHint(const QString& e) const {
    return torvane::app::ui::tunnelErrorHint(e.isNull() ? std::nullopt : std::optional<QString>(e));
  }

 signals:
  // Emitted after the list has grown, so a binding that reads it then sees the new entry.
  void recorded();

 private:
  // Borrowed from the engine's core parts, which have to outlive the probe.
  AppState& state_;
  torvane::app::AppShell& shell_;
  torvane::app::ui::ShellNav& nav_;
  torvane::app::ui::ThemePrefs& theme_;  // the engine's app root follows it
  QStringList launched_, opened_;
  bool launcherWorks_ = true;
  // 14 November 2023, 22:13:20 UTC, until a case calls setNow().
  QDateTime now_ = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
};

}  // namespace

TORVANE_QUICK_SETUP(tst_home_shell) {
  const torvane::app::qml::CoreParts& core = *torvane::app::qml::coreParts(&engine);
  fixtures.add("probe", new ShellProbe(*core.state, *core.shell, *core.nav, *core.theme));
}

#include "tst_home_shell.moc"
