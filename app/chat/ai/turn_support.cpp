/*
 * Turns strings, records and log files into the small values a chat turn needs, keeping no state
 * between calls. The text functions cut and match by fixed prefixes and separators, and the file
 * readers report failure by an empty or missing result. bgDoneText builds its message from
 * durationText and bgLogTail, and parseTomlPeerList passes each piece through normalizeTalkPeer.
 */
#include "app/chat/ai/turn_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace torvane::app::chat {

std::vector<AiAction> toChatActions(const QList<torvane::app::AiAction>& in) {
  std::vector<AiAction> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const auto& a : in) out.push_back(AiAction{a.tool, a.detail});
  return out;
}

// "dispatch-t1#2" gives "t1". Only an empty key gives none; a key with nothing before its "#"
// gives an empty string.
std::optional<QString> threadOfCancelKey(const QString& key) {
  if (key.isEmpty()) return std::nullopt;
  QString k = key;
  if (k.startsWith(QLatin1String("dispatch-"))) k = k.mid(9);
  const qsizetype hash = k.indexOf(QLatin1Char('#'));
  return hash < 0 ? k : k.left(hash);
}

QString ladderBase(const ChatThread& t, const ChatMessage* answer, const QList<ModelChoice>& choices,
                   AiEngineKind kind) {
  QString id;
  // The model that wrote the answer wins over the thread's present choice, which may have changed
  // since.
  if (answer && answer->model) {
    id = *answer->model;
  } else {
    id = t.modelChoice == QLatin1String("auto") ? t.autoModel : t.modelChoice;
  }
  // An id without an entry in `choices` falls through to a fixed default per engine kind; those
  // defaults are not checked against the list.
  if (modelChoiceOf(choices, id)) return id;
  switch (kind) {
    case AiEngineKind::claude: return QStringLiteral("sonnet");
    case AiEngineKind::codex: return QStringLiteral("medium");
    case AiEngineKind::antigravity: return QStringLiteral("gemini-3.8-flash-medium");
    default: return choices.isEmpty() ? QString() : choices.first().id;
  }
}

bool hidesReclassMarker(const QString& text) {
  static const QString kMarker = QStringLiteral("@@reclass:");
  qsizetype i = 0;
  while (i < text.size() && text[i].isSpace()) ++i;
  const QString rest = text.mid(i);
  // Needed because every string starts with the empty one: without it the last test would hide a
  // blank reply.
  if (rest.isEmpty()) return false;
  // The second test catches a marker still arriving: "@@re" is hidden, while "@@rex" can no longer
  // become the marker and is shown.
  return rest.startsWith(kMarker) || kMarker.startsWith(rest);
}

QString BgJob::durationText(int64_t now) const {
  // A job without an end time is measured up to `now`, and a clock that ran backwards gives 0. 125
  // seconds read "2분 5초", 120 read "2분", and minutes are not folded into hours.
  const int64_t secs = std::max<int64_t>(0, endedAt.value_or(now) - startedAt);
  if (secs < 60) return QStringLiteral("%1초").arg(secs);
  QString t = QStringLiteral("%1분").arg(secs / 60);
  if (secs % 60 != 0) t += QStringLiteral(" %1초").arg(secs % 60);
  return t;
}

QString bgLogTail(const QString& file, qint64 n) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const qint64 size = f.size();
  if (size <= 0) return {};
  const bool cut = size > n;
  // Seeks by bytes, so the cut can land inside a multi-byte character; fromUtf8 then puts
  // replacement characters there instead of failing.
  if (cut && !f.seek(size - n)) return {};
  const QByteArray bytes = f.read(std::min(size, n));
  const QString text = QString::fromUtf8(bytes).trimmed();
  if (text.isEmpty()) return {};
  return cut ? QStringLiteral("…") + text : text;
}

QString bgDoneText(const BgJob& job, int64_t now) {
  // A missing exit code is not equal to 0, so such a job counts as failed, shows "?" as its code
  // and gets the longer output tail.
  const bool ok = job.exitCode == 0;
  QString text;
  if (job.vanished) {
    text = QStringLiteral("⚠️ 백그라운드 작업 비정상 종료 — ") + job.label +
           QStringLiteral("  (프로세스가 사라짐, 종료 코드 미상)");
  } else {
    text = (ok ? QStringLiteral("✅") : QStringLiteral("⚠️")) + QStringLiteral(" 백그라운드 작업 ") +
           (ok ? QStringLiteral("완료") : QStringLiteral("실패")) + QStringLiteral(" — ") + job.label +
           QStringLiteral("  (exit ") + (job.exitCode ? QString::number(*job.exitCode) : QStringLiteral("?")) +
           QStringLiteral(", ") + job.durationText(now) + QLatin1Char(')');
  }
  const QString err = bgLogTail(job.errLog, 600);
  const QString out = bgLogTail(job.outLog, ok ? 500 : 900);
  if (!out.isEmpty()) text += QStringLiteral("\n\n[출력 끝부분]\n") + out;
  if (!err.isEmpty()) text += QStringLiteral("\n\n[오류 출력]\n") + err;
  text += QStringLiteral("\n\n로그: ") + job.outLog + QStringLiteral(" / ") + job.errLog;
  return text;
}

std::optional<std::pair<std::map<QString, QString>, QString>> splitFrontmatter(QString text) {
  // Comes first, since the searches and offsets below count on bare "\n" line ends.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  if (!text.startsWith(QLatin1String("---\n"))) return std::make_pair(std::map<QString, QString>{}, text.trimmed());
  const qsizetype end = text.indexOf(QLatin1String("\n---"), 4);
  if (end < 0) return std::nullopt;
  std::map<QString, QString> keys;
  for (const QString& line : text.mid(4, end - 4).split(QLatin1Char('\n'))) {
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    // Skips lines with no colon or nothing before it. Only the first colon splits, so a value may
    // hold more, and a repeated key keeps its last value.
    if (colon < 1) continue;
    keys[line.left(colon).trimmed()] = line.mid(colon + 1).trimmed();
  }
  // Starts past the newline that opens the closing line, so the rest of that line is dropped.
  // "---\nto: bob\n---\nhi" gives to = "bob" and the body "hi".
  const qsizetype nl = text.indexOf(QLatin1Char('\n'), end + 1);
  return std::make_pair(std::move(keys), nl < 0 ? QString() : text.mid(nl + 1).trimmed());
}

QString dateStr(const QDate& today) { return today.toString(QStringLiteral("yyyy-MM-dd")); }

QString normalizeTalkPeer(const QString& text) {
  QString t = text.trimmed();
  t.remove(QLatin1Char('"'));
  t.remove(QLatin1Char('\''));
  t = t.trimmed();
  if (t.isEmpty()) return {};
  // Text already in brackets, or with fewer than two colons such as "host:9000", needs no
  // brackets.
  if (t.startsWith(QLatin1Char('[')) || t.count(QLatin1Char(':')) < 2) return t;
  const qsizetype last = t.lastIndexOf(QLatin1Char(':'));
  const QString before = t.left(last);
  const QString after = t.mid(last + 1);
  bool isPort = false;
  after.toLongLong(&isPort);
  if (isPort && before.contains(QLatin1Char(':'))) return QLatin1Char('[') + before + QStringLiteral("]:") + after;
  return QLatin1Char('[') + t + QLatin1Char(']');
}

QStringList parseTomlPeerList(const QString& text) {
  QString t = text.trimmed();
  // Brackets around a lone item such as "[fe80::ab]" belong to the address, so they are taken for
  // a list's only when a comma or quote is inside.
  if (t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']')) &&
      (t.contains(QLatin1Char(',')) || t.contains(QLatin1Char('"')))) {
    t = t.mid(1, t.size() - 2);
  }
  QStringList out;
  for (const QString& piece : t.split(QLatin1Char(','))) {
    const QString p = normalizeTalkPeer(piece);
    if (!p.isEmpty()) out << p;
  }
  return out;
}

// An empty file gives an empty string, not none.
std::optional<QString> readUtf8File(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return QString::fromUtf8(f.readAll());
}

}  // namespace torvane::app::chat
