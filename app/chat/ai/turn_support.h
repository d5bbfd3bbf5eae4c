#pragma once
// The small pieces a turn leans on: cancel keys, the model ladder's base, the completion text of
// background jobs, talk orders' front matter, talk peer lists, the date stamp and the hiding of a
// re-class marker while a reply streams.
#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/chat/store/chat_records.h"
#include "app/chat/engines/ai_engine.h"
#include "app/chat/engines/rule_audit.h"

namespace torvane::app::chat {

// The host's load refused a borrowed turn.
class ResidentMemoryLow : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The engine parser's tool steps as the chat stores them.
std::vector<AiAction> toChatActions(const QList<torvane::app::AiAction>& in);

// The thread a cancel key runs for: "dispatch-" cut off, the text before the first "#".
std::optional<QString> threadOfCancelKey(const QString& key);

// The model a raise or lower starts from.
QString ladderBase(const ChatThread& t, const ChatMessage* answer, const QList<ModelChoice>& choices,
                   AiEngineKind kind);

// A streaming reply that is, or may become, the re-class marker is shown empty.
bool hidesReclassMarker(const QString& text);

struct BgJob {
  QString label;
  std::optional<int> exitCode;
  bool vanished = false;
  int64_t startedAt = 0;
  std::optional<int64_t> endedAt;
  QString outLog;
  QString errLog;
  // Where it came from: the job id (its folder's name), the folder, the thread and the
  // wrapper's process id as job.json records them.
  QString id{};
  QString dir{};
  QString thread{};
  int64_t pid = 0;
  bool running() const { return !endedAt && !vanished; }
  QString durationText(int64_t now) const;
};
// The last `n` bytes of a file, decoded leniently and trimmed, "…" in front when cut.
QString bgLogTail(const QString& file, qint64 n);
QString bgDoneText(const BgJob& job, int64_t now);
// A whole file as UTF-8 text; none when it cannot be read.
std::optional<QString> readUtf8File(const QString& path);

// (keys -> values, body) of a talk order; none when the closing line is missing.
std::optional<std::pair<std::map<QString, QString>, QString>> splitFrontmatter(QString text);

QString dateStr(const QDate& today = QDate::currentDate());
QString normalizeTalkPeer(const QString& text);
QStringList parseTomlPeerList(const QString& text);

}  // namespace torvane::app::chat
