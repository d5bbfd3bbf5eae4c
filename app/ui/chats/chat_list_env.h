#pragma once
// What the chat list, its dialogs and the removal notice need of the world around them; every
// hook defaults to the app's own (tests replace them). The guest-room texts are seams of the
// chat service's functions of the same names and signatures. Owned by whoever makes an engine's
// parts (the app's composition, a test's TestCore) and handed to QML with them
// (qml::CoreParts::chatList).
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

class QObject;

namespace torvane::app::chat {
class ChatService;
}

namespace torvane::app::ui {

struct ChatListEnv {
  std::function<chat::ChatService&()> service;
  std::function<std::optional<QString>()> email;  // the signed-in e-mail
  std::function<int64_t()> nowMs;                 // epoch milliseconds
  // Opens a folder with the system's handler for a file address; false when that failed.
  std::function<bool(const QString& dir)> openFolder;
  std::function<void(const QString& text, int tone)> message;  // AppShell::MessageTone
  std::function<void(const QString&)> log;

  std::function<QString(int64_t sinceMs, int64_t nowMs)> hostDownSinceText;
  std::function<QString(const QString& hostName, const QString& deviceWord, const QString& owner)> removalHostLabel;
  std::function<std::optional<QString>(bool blankPane, const std::set<QString>& removedIds,
                                       const std::optional<QString>& currentId, bool currentIsRoom,
                                       const QString& currentTitle)>
      removalOtherRoomTitle;

  // The app's own hooks, which leave the chat, the e-mail and the message bar empty.
  static ChatListEnv appDefaults();
  // The engine's environment with its empty parts taken from the engine's Torvane.Core (the
  // chat, AppState's e-mail, AppShell's message bar): for an object QML is making, from its
  // classBegin on.
  static ChatListEnv forQml(const QObject* qmlObject);
  int64_t nowSecs() const { return nowMs() / 1000; }
};

}  // namespace torvane::app::ui
