/*
 * Builds the set of hooks the chat list calls for its outside needs. appDefaults fills in the
 * clock, folder opening, logging and guest-room texts, and leaves service, email and message
 * empty. forQml copies the engine's environment and fills whichever of those three are still empty
 * from the engine's core parts, so a hook set beforehand wins.
 */
#include "app/ui/chats/chat_list_env.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QUrl>

#include "app/chat/chat_service.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_log.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/detached.h"
#include "app/chat/rooms/guest_rooms.h"

namespace torvane::app::ui {

ChatListEnv ChatListEnv::appDefaults() {
  ChatListEnv e;
  e.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  e.openFolder = [](const QString& dir) { return QDesktopServices::openUrl(QUrl::fromLocalFile(dir)); };
  e.log = [](const QString& line) { detach(AppLog::write(line), QStringLiteral("chat list log"), {}); };
  e.hostDownSinceText = chat::hostDownSinceText;
  e.removalHostLabel = chat::removalHostLabel;
  e.removalOtherRoomTitle = [](bool blankPane, const std::set<QString>& removedIds,
                               const std::optional<QString>& currentId, bool currentIsRoom,
                               const QString& currentTitle) {
    // The hook takes a std::set while the chat function takes a QSet, so the ids are copied over
    // on each call.
    const QSet<QString> removed(removedIds.begin(), removedIds.end());
    return chat::removalOtherRoomTitle(blankPane, removed, currentId, currentIsRoom, currentTitle);
  };
  return e;
}

ChatListEnv ChatListEnv::forQml(const QObject* qmlObject) {
  const qml::CoreParts& core = qml::coreParts(qmlObject);
  // qFatal ends the process, so the dereference below needs no further check.
  if (!core.chatList)
    qFatal("%s: the engine was handed no chat list environment", qmlObject->metaObject()->className());
  ChatListEnv e = *core.chatList;
  if (e.service && e.email && e.message) return e;
  // The explicit reference return type hands out the service itself rather than a copy.
  if (!e.service) e.service = [chat = core.chat]() -> chat::ChatService& { return *chat; };
  if (!e.email) e.email = [st = core.state] { return st->email(); };
  if (!e.message)
    e.message = [shell = core.shell](const QString& text, int tone) {
      shell->showMessage(text, static_cast<AppShell::MessageTone>(tone));
    };
  return e;
}

}  // namespace torvane::app::ui
