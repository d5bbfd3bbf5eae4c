/*
 * Backs the settings section by passing on the state of app-wide objects and running the user's
 * actions against them. Both ways of construction end in start(), which fills the remaining
 * defaults, forwards change signals and begins loading the preferences. Changing the projects
 * folder, recreating guide chats and logging out are coroutines handed to the chat service's
 * detach. The controller can be destroyed while one is suspended, so they hold a QPointer to it or
 * work on local copies.
 */
#include "app/core/parked_shares.h"
#include "app/ui/settings/settings_controller.h"

#include <QClipboard>
#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>

#include "app/chat/rooms/chat_room_folders.h"
#include "app/composition/qml/core_parts.h"
#include "app/chat/chat_service.h"
#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/folder_dialog.h"
#include "app/core/ffi/quenlet_isolate.h"
#include "app/core/locale_controller.h"
#include "app/core/session.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/chat_font_prefs.h"
#include "app/ui/kit/theme_prefs.h"
#include "app/ui/settings/settings_texts.h"
#include "app/ui/shell/shell_texts.h"

namespace torvane::app::ui {
namespace {

QString tx(const char* key) { return settingsText(QString::fromLatin1(key)); }

// AppError carries its own message; other exceptions give their what() text, read as UTF-8.
QString errorOf(const std::exception& e) {
  if (const auto* a = dynamic_cast<const AppError*>(&e)) return a->message();
  return QString::fromUtf8(e.what());
}

// An unknown number ends at the light palette, so paletteOf has colours to return for any input.
const QoPalette& paletteFor(int choice) {
  switch (static_cast<QoThemeChoice>(choice)) {
    case QoThemeChoice::dark: return QoPalette::darkPalette();
    case QoThemeChoice::midnight: return QoPalette::midnight();
    case QoThemeChoice::light: break;
  }
  return QoPalette::light();
}

// Guards the casts to QoThemeChoice for numbers that come from QML. A further theme stays
// unreachable until this range is widened.
bool validChoice(int choice) { return choice >= 0 && choice <= 2; }

}  // namespace

// Built on the first call and handed out by reference. The QML constructor copies it, so a later
// change reaches new controllers but not existing ones.
SettingsEnv& settingsEnv() {
  static SettingsEnv env;
  return env;
}

// start() has to wait for classBegin here, because the engine's parts are looked up through the
// finished object.
SettingsController::SettingsController(QObject* parent) : QObject(parent), env_(settingsEnv()) {}

// Starts at once without consulting an engine, so env must already carry the state, chat, theme
// and font objects.
SettingsController::SettingsController(SettingsEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {
  start();
}

void SettingsController::classBegin() {
  const qml::CoreParts& core = qml::coreParts(this);
  // Filling null members alone lets a part preset in settingsEnv() win over the engine's.
  if (!env_.state) env_.state = core.state;
  if (!env_.chat) env_.chat = core.chat;
  if (!env_.shell) env_.shell = core.shell;
  if (!env_.theme) env_.theme = core.theme;
  if (!env_.font) env_.font = core.chatFont;
  start();
}

void SettingsController::start() {
  Q_ASSERT(env_.theme && env_.font);
  if (!env_.locale) env_.locale = &LocaleController::instance();
  if (!env_.pickFolder) env_.pickFolder = pickFolderDialog;
  if (!env_.reseedGuides) {
    // Captures the service pointer rather than this, so the default does not reach back into the
    // controller.
    chat::ChatService* svc = env_.chat;
    env_.reseedGuides = [svc] { return svc->reseedGuides(); };
  }
  if (!env_.copy)
    env_.copy = [](QString text) {
      if (QClipboard* c = QGuiApplication::clipboard()) c->setText(text);
    };
  if (!env_.supportDir) env_.supportDir = [] { return supportDir(); };
  if (!env_.log) env_.log = [](QString line) { logToAppLog(line); };

  connect(env_.state, &AppState::accountChanged, this, &SettingsController::accountChanged);
  // The default projects folder lies under the account, so a change of account can change the
  // folder shown as well.
  connect(env_.state, &AppState::accountChanged, this, &SettingsController::projectsFolderChanged);
  connect(env_.theme, &ThemePrefs::choiceChanged, this, &SettingsController::themeChoiceChanged);
  connect(env_.locale, &LocaleController::localeChanged, this, &SettingsController::localeValueChanged);
  connect(&env_.chat->store(), &chat::ChatStore::settingsChanged, this, &SettingsController::projectsShownChanged);
  connect(&env_.chat->folders(), &chat::RoomFolders::projectRootChanged, this,
          &SettingsController::projectsFolderChanged);
  // The three loads start with the section and are not waited for.
  env_.font->load();
  env_.theme->load();
  env_.chat->folders().rootPrefs().load();
}

SettingsController::~SettingsController() {
  // A move question still open answers no, so its coroutine ends before the controller goes.
  if (moveWake_) std::exchange(moveWake_, nullptr)->wake();
}

QString SettingsController::accountText() const {
  // A missing and an empty e-mail are treated alike: the signed-in text stands in, and
  // accountInitial takes its letter from that.
  const auto& e = env_.state->email();
  return e && !e->isEmpty() ? *e : shellText(QStringLiteral("signedIn"));
}

QString SettingsController::accountInitial() const {
  const QString t = accountText();
  return t.isEmpty() ? QStringLiteral("?") : t.left(1).toUpper();
}

QString SettingsController::hostName() const { return env_.state->hostName(); }

int SettingsController::themeChoice() const { return static_cast<int>(env_.theme->choice()); }

void SettingsController::setFontExpanded(bool v) {
  // Returning on an equal value keeps a QML binding from being notified without a change.
  if (v == fontExpanded_) return;
  fontExpanded_ = v;
  emit fontExpandedChanged();
}

// No chosen locale becomes the empty string, the same value chooseLocale reads as "follow the
// system" and languages() gives its first entry.
QString SettingsController::localeValue() const {
  const auto& l = env_.locale->locale();
  return l ? LocaleController::encode(*l) : QString();
}

QVariantList SettingsController::languages() {
  QVariantList out;
  out << QVariantMap{{QStringLiteral("value"), QString()}, {QStringLiteral("name"), tx("systemDefault")}};
  for (const AppLocale& l : LocaleController::available()) {
    const QString v = LocaleController::encode(l);
    out << QVariantMap{{QStringLiteral("value"), v}, {QStringLiteral("name"), languageName(v)}};
  }
  return out;
}

bool SettingsController::projectsShown() const { return !env_.chat->store().isClient(); }

QString SettingsController::projectsFolder() const {
  // The default root (under the signed-in account) is the one in force when none is chosen.
  return env_.chat->folders().projectRoot();
}

void SettingsController::setShown(bool v) {
  if (v == shown_) return;
  shown_ = v;
  emit shownChanged();
}

void SettingsController::setBusy(bool v) {
  if (v == busy_) return;
  busy_ = v;
  emit busyChanged();
}

void SettingsController::showToast(const QString& text, bool error) {
  // A toast raised while the section is off screen is dropped, not kept for later.
  if (shown_) emit toast(text, error);
}

void SettingsController::log(const QString& line) const { env_.log(QStringLiteral("settings: ") + line); }

QString SettingsController::themeLabel(int choice) {
  return validChoice(choice) ? qoThemeLabel(static_cast<QoThemeChoice>(choice)) : QString();
}

QString SettingsController::themeDescription(int choice) {
  return validChoice(choice) ? qoThemeDescription(static_cast<QoThemeChoice>(choice)) : QString();
}

QVariantMap SettingsController::paletteOf(int choice) {
  const QoPalette& p = paletteFor(choice);
  // Wraps the number as a QColor, alpha included, so QML receives a colour and not a plain
  // integer.
  auto c = [](QRgb v) { return QVariant::fromValue(QColor::fromRgba(v)); };
  return {{QStringLiteral("background"), c(p.background)}, {QStringLiteral("panel"), c(p.panel)},
          {QStringLiteral("panelAlt"), c(p.panelAlt)},     {QStringLiteral("cardBorder"), c(p.cardBorder)},
          {QStringLiteral("line2"), c(p.line2)},           {QStringLiteral("accent"), c(p.accent)},
          {QStringLiteral("textMuted"), c(p.textMuted)},   {QStringLiteral("floatBg"), c(p.floatBg)}};
}

void SettingsController::chooseTheme(int choice) {
  if (validChoice(choice)) env_.theme->set(static_cast<QoThemeChoice>(choice));
}

void SettingsController::chooseLocale(const QString& value) {
  if (value.isEmpty()) {
    env_.locale->set(std::nullopt);
    return;
  }
  // Text that does not parse leaves the current locale as it is.
  if (const auto l = LocaleController::parse(value)) env_.locale->set(*l);
}

void SettingsController::changeProjectsFolder() {
  // A QCoro task starts running when it is called, so the part up to the first suspension has run
  // before detach receives it.
  env_.chat->detach(runChangeProjectsFolder(), QStringLiteral("settings: projects folder"));
}

void SettingsController::recreateGuides() {
  env_.chat->detach(runRecreateGuides(), QStringLiteral("settings: guide chats"));
}

void SettingsController::logOut() { env_.chat->detach(runLogOut(), QStringLiteral("settings: log out")); }

void SettingsController::copyBuildInfo() {
  env_.copy(buildInfoText());
  showToast(tx("copied"));
}

// Opens the move question and suspends until it is answered. The wake-up lives in this coroutine's
// frame and moveWake_ points to it while the question is open. moveYes_ starts out false, so a
// wait that ends without answerMove counts as no.
QCoro::Task<bool> SettingsController::askMove(int count) {
  OnceWakeup wake{std::chrono::hours(24)};
  // Set before the signal goes out, so an answer given straight from the dialog's opening finds
  // something to wake.
  moveWake_ = &wake;
  moveYes_ = false;
  movePrompt_ = count;
  emit movePromptChanged();
  QPointer<SettingsController> self(this);
  co_await wake.wait();
  if (!self) co_return false;
  // When the wait ends by itself the pointer is still set; it must be cleared before wake goes out
  // of scope.
  moveWake_ = nullptr;
  movePrompt_ = 0;
  emit movePromptChanged();
  co_return moveYes_;
}

void SettingsController::answerMove(bool yes) {
  if (!moveWake_) return;
  // The answer is stored before the wake-up because askMove reads it on resuming. The pointer is
  // cleared first too, so a second click finds no open question and is ignored.
  moveYes_ = yes;
  std::exchange(moveWake_, nullptr)->wake();
}

// Picks a folder, switches the root, then offers to move the rooms of the old one. A cancelled or
// failed picker, a blank path or the folder already chosen leaves the root unchanged.
QCoro::Task<void> SettingsController::runChangeProjectsFolder() {
  QPointer<SettingsController> self(this);
  chat::ChatService& chat = *env_.chat;
  chat::RoomFolders& folders = chat.folders();
  // Held by value, so the old root is still known after setProjectRoot replaces it.
  const std::optional<QString> current = folders.rootPrefs().current();
  emit projectsFolderChanged();  // the default, now in force, shows from here on
  std::optional<QString> picked;
  try {
    const QString start = current.value_or(QDir::homePath());
    const QString confirm = tx("pickConfirm");
    picked = co_await env_.pickFolder(start, confirm);
  } catch (const std::exception& e) {
    log(QStringLiteral("folder picker failed: ") + errorOf(e));
    picked.reset();
  }
  if (!self) co_return;
  const QString chosen = picked.value_or(QString()).trimmed();
  if (chosen.isEmpty() || (current && chat::samePath(chosen, *current))) co_return;

  const QString oldRoot = current.value_or(QString());
  // Counted before the switch, while the old root is in force. With no earlier chosen root the
  // count is 0 and no question is asked.
  const int movable = oldRoot.isEmpty() ? 0 : static_cast<int>(folders.roomsMovableToNewRoot(oldRoot).size());
  // The new root takes effect before the question, so a no concerns the existing rooms and does
  // not undo the change.
  folders.setProjectRoot(chosen);
  emit projectsFolderChanged();
  if (movable == 0) {
    showToast(tx("folderChanged"));
  } else if (co_await askMove(movable)) {
    if (!self) co_return;
    const auto [moved, failed] = co_await folders.moveRoomsToNewRoot(oldRoot, chosen);
    if (!self) co_return;
    // With 3 moved and 1 failed the English text reads "Moved 3 room(s); 1 failed and stayed where
    // they were".
    if (failed > 0)
      showToast(tx("movedHead") + QString::number(moved) + tx("movedSome") + QString::number(failed) + tx("failedTail"),
                true);
    else
      showToast(tx("movedHead") + QString::number(moved) + tx("movedTail"));
  } else {
    // askMove also returns false when the controller has gone, so a real no must be told apart
    // before a toast is shown.
    if (!self) co_return;
    showToast(tx("folderChangedKept"));
  }
  chat.detach(folders.attachPendingRoomFolders(), QStringLiteral("settings: attachPendingRoomFolders"));
}

QCoro::Task<void> SettingsController::runRecreateGuides() {
  QPointer<SettingsController> self(this);
  const int made = co_await env_.reseedGuides();
  if (!self) co_return;
  // Zero means no guide was missing, which gets its own text instead of a count.
  showToast(made > 0 ? tx("createdHead") + QString::number(made) + tx("createdTail") : tx("allExist"));
}

// Every step runs even when an earlier one fails, and the log-out always ends at the sign-in
// screen; what kept a step from finishing is shown there.
QCoro::Task<QString> SettingsController::runLogOut() {
  QPointer<SettingsController> self(this);
  AppState* st = env_.state;
  chat::ChatService* chat = env_.chat;
  AppShell* shell = env_.shell;
  // Copied along with the pointers above before the first suspension, so the remaining steps do
  // not read env_ from a controller that may be gone. The busy flag is the one thing that still
  // needs self.
  const auto supportDirFn = env_.supportDir;
  const auto logFn = env_.log;
  auto note = [logFn](const QString& line) { logFn(QStringLiteral("settings: log out: ") + line); };
  if (self) setBusy(true);
  QStringList problems;
  try {
    co_await st->setShareAsExitNode(false);
  } catch (const std::exception& e) {
    // Logged but not added to problems, so it does not appear in the returned text.
    note(QStringLiteral("exit sharing off failed: ") + errorOf(e));
  }
  try {
    co_await st->disconnect();
    // disconnect() can return without throwing while the service has yet to confirm; that is
    // reported and the log-out goes on.
    if (st->disconnectPending()) problems << tx("disconnectPending");
  } catch (const std::exception& e) {
    problems << errorOf(e);
  }
  // Runs before setLoggedIn(false), while accountId() is read for the account being left. A
  // missing folder skips the step here and is reported further down.
  if (const auto dir = supportDirFn()) co_await parkAppShares(*st, st->accountId(), *dir, logFn);
  try {
    co_await chat->clearForLogout();
  } catch (const std::exception& e) {
    problems << errorOf(e);
  }
  const auto dir = supportDirFn();
  if (!dir) {
    problems << QStringLiteral("no support folder");
  } else if (const auto why = session::removeSession(*dir)) {
    problems << *why;
  }
  st->setLoggedIn(false);
  shell->showLoginScreen();
  QString problem = problems.join(QStringLiteral("; "));
  if (!problem.isEmpty()) {
    note(problem);
    // Shown after the switch to the sign-in screen, so that the message appears there.
    shell->showMessage(tx("logOutFailed") + problem, AppShell::failure);
  }
  if (self) setBusy(false);
  co_return problem;
}

}  // namespace torvane::app::ui
