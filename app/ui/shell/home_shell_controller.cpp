/*
 * Brings store changes, outside section requests, guide actions and taps together into one current
 * section and one narrow-layout view. State and store signals all end in onChanged, which retries
 * the first-section restore, lowers a blank pane whose thread is no longer current and has QML
 * read the store properties again. Taps and guide actions go mainly through select, goHome and
 * openConnect. The object's own moves write section_ before AppShell's section, so the change
 * signal that comes back finds nothing to switch. The env pointers must be filled before start
 * runs, and start before anything else here.
 */
#include "app/ui/shell/home_shell_controller.h"

#include <QQuickWindow>
#include <QTimer>

#include "app/chat/store/thread_titles.h"
#include "app/chat/guide_actions.h"
#include "app/chat/chat_service.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/detached.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/ui/chat/bubble_controller.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/shell/shell_texts.h"

namespace torvane::app::ui {

namespace {
const QString kMark = QStringLiteral("§6bz-115 ");
QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }
}  // namespace

// The handler is set on the class, not on one bubble, and keeps a bare pointer to guide, so guide
// must live as long as bubbles can call it.
void wireGuideButtons(chat::GuideActions& guide) {
  BubbleController::setGuideHandler([g = &guide](const QString& action) { g->requestGuideAction(action); });
}

HomeShellController::HomeShellController(HomeShellEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {
  start();
}

// QML calls this before it sets any property, so start runs with drawerExists, sidebarExists and
// window still at their defaults. guide and log stay unset here: start takes the guide from the
// chat, and log falls back by itself.
void HomeShellController::classBegin() {
  const qml::CoreParts& core = qml::coreParts(this);
  env_.state = core.state;
  env_.chat = core.chat;
  env_.shell = core.shell;
  env_.nav = core.nav;
  start();
}

void HomeShellController::start() {
  Q_ASSERT(env_.nav);
  if (!env_.guide) env_.guide = &env_.chat->guideActions();

  log(kMark + QStringLiteral("HomeShell initState state=") + hash());
  AppState* st = env_.state;
  // The braced list works because these signals share one member-pointer type; a signal with
  // another signature needs its own connect.
  for (auto sig :
       {&AppState::registrationChanged, &AppState::accountChanged, &AppState::tunnelChanged, &AppState::overlayChanged,
        &AppState::devicesChanged, &AppState::exitNodeChanged, &AppState::vpnModeChanged, &AppState::livenessChanged})
    QObject::connect(st, sig, this, &HomeShellController::onChanged);
  chat::ChatStore* store = &env_.chat->store();
  for (auto sig : {&chat::ChatStore::threadsChanged, &chat::ChatStore::currentChanged,
                   &chat::ChatStore::settingsChanged, &chat::ChatStore::accountChanged})
    QObject::connect(store, sig, this, &HomeShellController::onChanged);
  // Written straight to the field, with no change signals; the restore below may still replace it.
  section_ = env_.shell->section();
  restoreSectionForCurrent();
  // The carried view is taken even when the restore has settled the section, so it can't turn up
  // in a later shell. It is applied only when the restore left the view alone.
  if (const auto kept = env_.nav->takeCarriedView(); kept && !sectionSettled_) setMobile(*kept);
  // Connected after the restore, so the section the restore has just written to AppShell doesn't
  // come back as the user's pick.
  QObject::connect(env_.shell, &AppShell::sectionChanged, this, &HomeShellController::onSectionRequest);
  QObject::connect(env_.nav, &ShellNav::blankPaneChanged, this, &HomeShellController::blankChanged);
  QObject::connect(env_.nav, &ShellNav::selectRequested, this, [this](int s) { select(s); });
  QObject::connect(env_.guide, &chat::GuideActions::guideActionTickChanged, this, &HomeShellController::onGuideAction);
}

HomeShellController::~HomeShellController() { log(kMark + QStringLiteral("HomeShell dispose state=") + hash()); }

bool HomeShellController::blank() const { return env_.nav->blankPane() && (section_ == 1 || section_ == 4); }
// The property is CONSTANT, so a new language reaches the titles only through a newly built shell.
QStringList HomeShellController::titles() const { return sectionTitles(); }
QStringList HomeShellController::subtitles() const { return sectionSubtitles(); }

QString HomeShellController::roomTitle() const {
  const chat::ChatThread* room = env_.chat->store().currentRoom();
  return room ? cleanText(chat::shownTitle(room->title)) : QString();
}

bool HomeShellController::projectRoom() const {
  const chat::ChatThread* room = env_.chat->store().currentRoom();
  return room && room->isProjectRoom();
}

// The larger of the listed members and membersN, never below 0: 3 listed with membersN 5 gives 5.
int HomeShellController::roomMembers() const {
  const chat::ChatThread* room = env_.chat->store().currentRoom();
  if (!room) return 0;
  return std::max<int>({0, static_cast<int>(room->members.size()), static_cast<int>(room->membersN)});
}

// Section 1 counts rooms, any other section counts chats. The current thread is named only if it
// is of the counted kind: in English, 3 chats with a chat shown as Trip give "3 chats · Last chat
// 「Trip」".
QString HomeShellController::blankFoot() const {
  const auto& store = env_.chat->store();
  const bool rooms = section_ == 1;
  QString foot = shellCount(rooms ? store.roomThreads().size() : store.chatThreads().size(), rooms);
  const chat::ChatThread* cur = store.current();
  if (cur && cur->isRoom == rooms)
    foot += QStringLiteral(" · ") + shellText(rooms ? QStringLiteral("lastProject") : QStringLiteral("lastChat")) +
            QStringLiteral(" 「") + cleanText(chat::shownTitle(cur->title)) + QStringLiteral("」");
  return foot;
}

QString HomeShellController::pickRoomHint() const {
  return shellText(QStringLiteral("tapProject")) + shellCount(env_.chat->store().roomThreads().size(), true);
}

void HomeShellController::setDrawerExists(bool v) {
  if (v == drawerExists_) return;
  drawerExists_ = v;
  emit drawerExistsChanged();
}

void HomeShellController::setSidebarExists(bool v) {
  if (v == sidebarExists_) return;
  sidebarExists_ = v;
  emit sidebarExistsChanged();
}

void HomeShellController::setWindow(QQuickWindow* w) {
  if (w == window_) return;
  window_ = w;
  emit windowChanged();
}

void HomeShellController::setSection(int s) {
  const bool wasBlank = blank();
  if (s != section_) {
    section_ = s;
    emit sectionChanged();
    emit storeChanged();  // the blank pane's foot counts the section's kind
  }
  // blank() depends on the section too, which ShellNav can't announce. With the pane raised, going
  // from 1 to 2 turns it off and signals; going from 1 to 4 leaves it on and stays silent.
  if (wasBlank != blank()) emit blankChanged();
}

void HomeShellController::setMobile(int v) {
  if (v == mobile_) return;
  mobile_ = v;
  env_.nav->noteView(v);
  emit mobileChanged();
}

// Picks the first section at most once per shell, and not at all after a user's pick, which
// ShellNav remembers across shells. With no guide launch and no current id it returns unsettled,
// so the next onChanged tries again.
void HomeShellController::restoreSectionForCurrent() {
  ShellNav& nav = *env_.nav;
  if (sectionSettled_ || nav.userPickedSection()) return;
  chat::ChatStore& store = env_.chat->store();
  if (env_.guide->consumeFirstGuideLaunch()) {
    sectionSettled_ = true;
    setSection(4);
    env_.shell->setSection(4);
    nav.setListTab(ShellNav::Chats);
    setMobile(SectionView);
    return;
  }
  if (!store.currentId()) return;
  sectionSettled_ = true;
  const chat::ChatThread* cur = store.current();
  const bool guideChat = cur && cur->guide && !cur->isRoom;
  // A guide chat gives 4, a current room gives 1, and an id without a current room gives 4.
  const int s = guideChat || !store.currentRoom() ? 4 : 1;
  setSection(s);
  env_.shell->setSection(s);
  nav.setListTab(s == 4 ? ShellNav::Chats : ShellNav::Pelsune);
  setMobile(SectionView);
  // A guide chat opens at once; any other thread waits behind the blank pane. This comes last
  // because onSectionRequest, which AppShell's change can trigger, lowers the pane.
  if (!guideChat) raiseBlank();
}

// The restore goes first: if it raises the pane it also records the current id, so the comparison
// below matches and the pane stays. A pane raised over thread A falls when B becomes current, but
// stays when only settings change or when the current id goes away.
void HomeShellController::onChanged() {
  restoreSectionForCurrent();
  const std::optional<QString> id = env_.chat->store().currentId();
  if (id != blankFor_) {
    blankFor_ = id;
    if (env_.nav->blankPane() && id) env_.nav->setBlankPane(false);
  }
  emit storeChanged();
}

void HomeShellController::onSectionRequest() {
  env_.nav->setUserPickedSection();
  setSection(env_.shell->section());
  env_.nav->setBlankPane(false);
}

// Settles the section, so a later store change can't move the user elsewhere. withBlank counts
// only for 1 and 4; for another section the pane is lowered. The pane is raised after AppShell's
// section is written, since onSectionRequest would lower it again.
void HomeShellController::select(int s, bool withBlank) {
  sectionSettled_ = true;
  env_.nav->setUserPickedSection();
  setSection(s);
  setMobile(SectionView);
  env_.shell->setSection(s);
  if (withBlank && (s == 4 || s == 1)) {
    raiseBlank();
    return;
  }
  env_.nav->setBlankPane(false);
}

void HomeShellController::openConnect() {
  emit focusClearRequested();
  setMobile(ConnectView);
}

void HomeShellController::goHome() {
  emit focusClearRequested();
  setMobile(ChatsView);
}

// Only the section view has somewhere to go back to; in the other two views the request does
// nothing.
void HomeShellController::back() {
  if (mobile_ == SectionView) goHome();
}

// The id is recorded so that the next store change doesn't take the thread already current for a
// newly opened one and lower the pane.
void HomeShellController::raiseBlank() {
  blankFor_ = env_.chat->store().currentId();
  env_.nav->setBlankPane(true);
}

void HomeShellController::startNewThread() {
  env_.chat->detach(env_.chat->store().newThread(), QStringLiteral("home shell newThread"));
}

// A room needs the sidebar to answer the request, so without one nothing happens. A chat starts at
// once, and select lowers the pane to show it.
void HomeShellController::newFromBlank() {
  if (section_ == 1) {
    if (sidebarExists_) emit createRoomRequested();
    return;
  }
  startNewThread();
  select(4);
}

void HomeShellController::railMyAi() {
  env_.nav->setListTab(ShellNav::Chats);
  select(4, true);
}

void HomeShellController::railProjects() {
  env_.nav->setListTab(ShellNav::Pelsune);
  select(1, true);
}

void HomeShellController::closeDrawer() {
  if (drawerExists_) emit drawerCloseRequested();
}

QString HomeShellController::mobileText(int view) {
  switch (view) {
    case ConnectView: return QStringLiteral("_MobileView.connect");
    case ChatsView: return QStringLiteral("_MobileView.chats");
    default: return QStringLiteral("_MobileView.section");
  }
}

// The low 24 bits of the address, in hex, tie log lines to one shell: 0x7f12a4c0 gives "12a4c0". A
// later shell at the same address gets the same text.
QString HomeShellController::hash() const { return QString::number(reinterpret_cast<quintptr>(this) & 0xffffffu, 16); }

void HomeShellController::drawerTap(const QString& item) {
  struct Item {
    const char* name;
    const char* label;
    ShellNav::DrawerSelection sel;
    int section;  // -1: not a section item
  };
  static constexpr Item kItems[] = {{"connect", "connect", ShellNav::Connect, -1},
                                    {"projects", "rooms", ShellNav::Projects, -1},
                                    {"myAi", "chats", ShellNav::MyAi, -1},
                                    {"cloud", "section 2", ShellNav::Cloud, 2},
                                    {"backup", "section 5", ShellNav::Backup, 5},
                                    {"devices", "section 0", ShellNav::Devices, 0},
                                    {"settings", "section 3", ShellNav::Settings, 3}};
  const Item* found = nullptr;
  for (const Item& i : kItems)
    if (item == QLatin1String(i.name)) found = &i;
  if (!found) return;
  const QString label = QString::fromLatin1(found->label);
  const QString head = kMark + QStringLiteral("drawer tap ") + label;
  log(head + QStringLiteral(" connected=") + boolText(env_.state->tunnelState() == TunnelState::active) +
      QStringLiteral(" scaffold=") + boolText(drawerExists_) + QStringLiteral(" mobile=") + mobileText(mobile_) +
      QStringLiteral(" state=") + hash() + QStringLiteral(" mounted=true"));
  try {
    ShellNav& nav = *env_.nav;
    nav.setDrawerSelection(found->sel);
    closeDrawer();
    if (found->sel == ShellNav::Connect) {
      openConnect();
    } else if (found->section < 0) {
      // Projects and My AI lead to the list, not to a section: section_ keeps its value, and the
      // raised pane shows only if that is 1 or 4.
      nav.setListTab(found->sel == ShellNav::Projects ? ShellNav::Pelsune : ShellNav::Chats);
      goHome();
      raiseBlank();
    } else {
      select(found->section);
    }
  } catch (const std::exception& e) {
    // Logged under the same head as the tap and thrown on, so the caller still sees the failure.
    log(head + QStringLiteral(" ERROR ") + QString::fromUtf8(e.what()) + QStringLiteral("\n"));
    throw;
  }
  log(head + QStringLiteral(" done mobile=") + mobileText(mobile_) + QStringLiteral(" section=") +
      QString::number(section_));
  QPointer<HomeShellController> self(this);
  // Reads the view and section when the callback runs, so the line can differ from the "done" line
  // if something moved in between.
  afterNextFrame([self, head] {
    if (!self) return;
    self->log(head + QStringLiteral(" after-frame state=") + self->hash() + QStringLiteral(" mounted=true mobile=") +
              mobileText(self->mobile_) + QStringLiteral(" section=") + QString::number(self->section_));
  });
}

void HomeShellController::afterNextFrame(std::function<void()> f) {
  if (window_ && window_->isVisible()) {
    auto conn = std::make_shared<QMetaObject::Connection>();
    *conn = QObject::connect(window_, &QQuickWindow::frameSwapped, this, [conn, f] {
      QObject::disconnect(*conn);
      f();
    });
    // An idle window may draw nothing for a long time; asking for a frame makes sure a swap
    // follows.
    window_->update();
    return;
  }
  // Without a visible window there is no swap to wait for, so the call runs from the event loop
  // instead, after the current handler returns.
  QTimer::singleShot(0, this, std::move(f));
}

void HomeShellController::onGuideAction() {
  const std::optional<QString> action = env_.guide->takePendingGuideAction();
  if (!action) return;
  const QString& a = *action;
  if (a == QLatin1String("chat-new")) {
    startNewThread();
    select(4);
  } else if (a == QLatin1String("ai-setup")) {
    chat::ChatStore& store = env_.chat->store();
    // Section 4 opens even when this thread isn't in the store; the current thread then stays as
    // it was.
    if (store.find(QStringLiteral("guide_2_ai_setup"))) store.selectThread(QStringLiteral("guide_2_ai_setup"));
    select(4);
  } else if (a == QLatin1String("pelsune")) {
    select(1);
  } else if (a == QLatin1String("vezivodu")) {
    select(2);
  } else if (a == QLatin1String("backup")) {
    select(5);
  } else if (a == QLatin1String("network")) {
    select(0);
  } else if (a == QLatin1String("settings")) {
    select(3);
  }
}

void HomeShellController::log(const QString& line) const {
  if (env_.log) {
    env_.log(line);
  } else {
    logToAppLog(line);
  }
}

}  // namespace torvane::app::ui
