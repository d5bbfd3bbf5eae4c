/*
 * Finds guest rooms marked as removed, shows one notice for them and deletes them once it is
 * acknowledged. Store and app state signals lead to maybeAnnounce(), which sets announcing_ and
 * queues show(); show() copies the ids and titles and raises showing_. acknowledge() lowers
 * showing_ and detaches the task that deletes the rooms. announcing_ stays set until that task
 * ends, so changes in the meantime, including those from the deletions, start no second notice.
 */
#include "app/ui/chats/removal_notice.h"

#include <QPointer>
#include <QTimer>
#include <set>

#include "app/chat/store/thread_titles.h"
#include "app/chat/chat_service.h"
#include "app/core/app_shell.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_state.h"
#include "app/ui/chats/chat_list_env.h"
#include "app/ui/chats/chat_list_rules.h"
#include "app/ui/chats/chats_texts.h"
#include "app/ui/shell/shell_nav.h"

namespace torvane::app::ui {
namespace {
QString t(const char* key) { return chatsText(QString::fromLatin1(key)); }
}  // namespace

void RemovalNotice::classBegin() {
  env_ = ChatListEnv::forQml(this);
  nav_ = qml::coreParts(this).nav;
  chat::ChatStore* store = &env_.service().store();
  for (auto sig : {&chat::ChatStore::threadsChanged, &chat::ChatStore::currentChanged,
                   &chat::ChatStore::settingsChanged, &chat::ChatStore::accountChanged})
    connect(store, sig, this, &RemovalNotice::maybeAnnounce);
  AppState* st = qml::coreParts(this).state;
  for (auto sig :
       {&AppState::registrationChanged, &AppState::accountChanged, &AppState::tunnelChanged, &AppState::devicesChanged})
    connect(st, sig, this, &RemovalNotice::maybeAnnounce);
  // Rooms already marked before the connections were made send no signal, so one check is queued
  // for the next turn of the event loop.
  QTimer::singleShot(0, this, &RemovalNotice::maybeAnnounce);
}

void RemovalNotice::maybeAnnounce() {
  if (announcing_) return;
  const chat::ChatStore& store = env_.service().store();
  bool any = false;
  for (const chat::ChatThread* th : store.threads()) any = any || (chatlist::isGuestRoom(*th) && th->guestRemoved);
  if (!any) return;
  announcing_ = true;
  emit announcingChanged();
  // After the next frame: the rooms as they stand then.
  QTimer::singleShot(0, this, &RemovalNotice::show);
}

void RemovalNotice::show() {
  const ChatListEnv& env = env_;
  const chat::ChatStore& store = env.service().store();
  // Rebuilt from the store, because the rooms may have changed since this call was queued. ids_
  // and titles_ are filled together and share their indexes.
  ids_.clear();
  titles_.clear();
  QVariantList rooms;
  std::set<QString> removed;
  const int64_t nowMs = env.nowMs();
  for (const chat::ChatThread* th : store.threads()) {
    if (!chatlist::isGuestRoom(*th) || !th->guestRemoved) continue;
    ids_ << th->id;
    titles_ << chat::shownTitle(th->title);
    removed.insert(th->id);
    rooms << QVariantMap{{QStringLiteral("roomId"), th->id},
                         {QStringLiteral("title"), chat::shownTitle(th->title)},
                         {QStringLiteral("host"), env.removalHostLabel(th->guestHostName, t("device"), th->owner)},
                         {QStringLiteral("time"), env.hostDownSinceText(th->guestRemovedAt, nowMs)}};
  }
  // The removed rooms may be gone by now. Without this reset, announcing_ would block later
  // notices.
  if (ids_.isEmpty()) {
    announcing_ = false;
    emit announcingChanged();
    return;
  }
  // The final count is known only after the loop above. toMap() returns a copy, so the changed map
  // is written back.
  for (QVariant& room : rooms) {
    QVariantMap m = room.toMap();
    m[QStringLiteral("many")] = ids_.size() > 1;
    room = m;
  }
  rooms_.renew(rooms);
  const chat::ChatThread* cur = store.current();
  other_ = env.removalOtherRoomTitle(nav_->blankPane(), removed, store.currentId(), cur && cur->isRoom,
                                     cur ? cur->title : QString());
  showing_ = true;
  emit roomsChanged();
  emit showingChanged();
}

QString RemovalNotice::title() const {
  if (ids_.isEmpty()) return {};
  return many() ? t("removedFromMany").arg(ids_.size()) : t("removedFromOne").arg(titles_.value(0));
}

QString RemovalNotice::explanation() const { return t(many() ? "removalExplainMany" : "removalExplainOne"); }

QString RemovalNotice::note() const {
  QString n = many() ? t("removalOkMany").arg(ids_.size()) : t("removalOkOne");
  if (other_) n += QLatin1Char(' ') + t("removalOther").arg(*other_);
  return n;
}

void RemovalNotice::acknowledge() {
  // showing_ drops before the task starts, so a second OK does not delete the same rooms again.
  if (!showing_) return;
  showing_ = false;
  emit showingChanged();
  env_.service().detach(acknowledgeTask(), QStringLiteral("removal notice"));
}

QCoro::Task<void> RemovalNotice::acknowledgeTask() {
  // The notice can be destroyed during any co_await below, so the loop uses local copies instead
  // of members, and the QPointer turns null if that happens.
  QPointer<RemovalNotice> self(this);
  const QStringList ids = ids_, titles = titles_;
  const ChatListEnv env = env_;  // the notice may go while the rooms are deleted
  for (qsizetype i = 0; i < ids.size(); ++i) {
    co_await env.service().store().deleteThread(ids[i]);
    env.log(QStringLiteral("§6bz-84 removed room ") + ids[i] + QStringLiteral(" 「") + titles[i] +
            QStringLiteral("」 — notice acknowledged, room dropped"));
  }
  // The deletions are complete either way; the flag, its signal and the snack bar are left out
  // when the notice is gone.
  if (!self) co_return;
  announcing_ = false;
  emit announcingChanged();
  env.message(ids.size() == 1 ? t("removedOneSnack").arg(titles.value(0)) : t("removedManySnack").arg(ids.size()),
              AppShell::normal);
}

}  // namespace torvane::app::ui
