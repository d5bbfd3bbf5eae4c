#include "app/ui/chats/chat_list_env.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QUrl>

#include "app/chat/chat_service.h"
#include "app/core/app_log.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/detached.h"
#include "app/ui/chat/core/pane_rules.h"

namespace torvane::app::ui {
namespace {

QString hostLabel(const QString& hostName, const QString& deviceWord, const QString& owner) {
  QString who = owner.trimmed();
  if (const qsizetype at = who.indexOf(QLatin1Char('@')); at > 0) who = who.left(at);
  const QString host = hostName.trimmed();
  if (who.isEmpty()) return host;
  if (host.isEmpty() || who.compare(host, Qt::CaseInsensitive) == 0) return who;
  return who + QStringLiteral(" · ") + deviceWord + host;
}

std::optional<QString> otherRoomTitle(bool blankPane, const std::set<QString>& removedIds,
                                      const std::optional<QString>& currentId, bool currentIsRoom,
                                      const QString& currentTitle) {
  const QString title = currentTitle.trimmed();
  if (!currentId || blankPane || !currentIsRoom || removedIds.count(*currentId) || title.isEmpty()) return std::nullopt;
  return title;
}

ChatListEnv appEnv() {
  ChatListEnv e;
  e.service = []() -> chat::ChatService& { return chat::ChatService::instance(); };
  e.email = [] { return AppState::instance().email(); };
  e.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
  e.openFolder = [](const QString& dir) { return QDesktopServices::openUrl(QUrl::fromLocalFile(dir)); };
  e.message = [](const QString& text, int tone) {
    AppShell::instance().showMessage(text, static_cast<AppShell::MessageTone>(tone));
  };
  e.log = [](const QString& line) { detach(AppLog::write(line), QStringLiteral("chat list log"), {}); };
  e.hostDownSinceText = [](int64_t since, int64_t now) { return pane::hostDownSinceText(since, now); };
  e.removalHostLabel = hostLabel;
  e.removalOtherRoomTitle = otherRoomTitle;
  return e;
}

}  // namespace

ChatListEnv& ChatListEnv::current() {
  static ChatListEnv env = appEnv();
  return env;
}

void ChatListEnv::reset() { current() = appEnv(); }

}  // namespace torvane::app::ui
