#include "app/chat/store/thread_titles.h"

#include "app/chat/store/chat_records.h"
#include "app/core/i18n.h"

namespace torvane::app::chat {

QString shownTitle(const QString& title) {
  const QString t = title.trimmed();
  if (t == kUntitledThreadTitle) return i18n::t5("새 대화", "New chat", "新对话", "新對話", "新しいチャット");
  if (t == QStringLiteral("새 프로젝트"))
    return i18n::t5("새 프로젝트", "New project", "新建项目", "新增專案", "新しいプロジェクト");
  if (t == QStringLiteral("새 펠수네방"))
    return i18n::t5("새 펠수네방", "New project", "新建项目", "新增專案", "新しいプロジェクト");
  return title;
}

}  // namespace torvane::app::chat
