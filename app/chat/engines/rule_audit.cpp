/*
 * Stores rule events as one JSON object per line and reads the newest ones back, also across the
 * rotated file. RuleAudit::add writes what toJson gives; recent() walks the files backwards,
 * rebuilds events with fromJson and returns them oldest first. ruleEnforceModeFromAudit depends on
 * that order, since it looks for the newest switch event from the end of the list. The notes
 * kPassAllNote and kAskNote are part of the stored data, not just display text.
 */
#include "app/chat/engines/rule_audit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "app/chat/engines/owner_only.h"

namespace torvane::app {

namespace {

using json = nlohmann::json;

const char* kindKey(RuleAuditKind k) {
  switch (k) {
    case RuleAuditKind::ask: return "ask";
    case RuleAuditKind::answer: return "answer";
    case RuleAuditKind::deny: return "deny";
    case RuleAuditKind::enforce: return "enforce";
    case RuleAuditKind::enforceOff: return "enforce-off";
  }
  return "enforce-off";
}

QString textOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(it->dump());
}

// The lines of a file from the last to the first, each decoded on its own.
std::vector<QByteArray> linesNewestFirst(const QByteArray& bytes) {
  // Index -1 acts as a line break before the first byte, so the first line is emitted too.
  // "a\nb\n" gives an empty piece, then "b", then "a"; recent() drops the empty ones.
  std::vector<QByteArray> out;
  qsizetype end = bytes.size();
  for (qsizetype i = bytes.size() - 1; i >= -1; --i) {
    if (i >= 0 && bytes[i] != '\n' && bytes[i] != '\r') continue;
    out.push_back(bytes.mid(i + 1, end - i - 1));
    end = i;
  }
  return out;
}

}  // namespace

nlohmann::ordered_json RuleAuditEvent::toJson() const {
  nlohmann::ordered_json j;
  j["k"] = kindKey(kind);
  j["at"] = at;
  const std::pair<const char*, const QString*> fields[] = {{"tool", &tool},         {"subject", &subject},
                                                           {"rule", &rule},         {"title", &title},
                                                           {"detected", &detected}, {"outcome", &outcome},
                                                           {"note", &note}};
  for (const auto& [k, v] : fields) {
    // An empty text is left out of the line and comes back from fromJson as an empty text.
    if (!v->isEmpty()) j[k] = v->toStdString();
  }
  return j;
}

RuleAuditEvent RuleAuditEvent::fromJson(const json& j) {
  RuleAuditEvent e;
  const QString k = textOf(j, "k");
  // A missing or unknown kind falls to enforceOff, which ruleEnforceModeFromAudit reads as ask
  // unless the note is kPassAllNote.
  e.kind = k == QLatin1String("ask")       ? RuleAuditKind::ask
           : k == QLatin1String("answer")  ? RuleAuditKind::answer
           : k == QLatin1String("deny")    ? RuleAuditKind::deny
           : k == QLatin1String("enforce") ? RuleAuditKind::enforce
                                           : RuleAuditKind::enforceOff;
  // Taken through double so that a time written with a fraction or exponent is accepted; the
  // fraction is dropped.
  if (auto it = j.find("at"); it != j.end() && it->is_number()) e.at = static_cast<int64_t>(it->get<double>());
  e.tool = textOf(j, "tool");
  e.subject = textOf(j, "subject");
  e.rule = textOf(j, "rule");
  e.title = textOf(j, "title");
  e.detected = textOf(j, "detected");
  e.outcome = textOf(j, "outcome");
  e.note = textOf(j, "note");
  return e;
}

QString RuleAuditEvent::headline() const {
  const QString what = title + QStringLiteral(" (") + detected + QLatin1Char(')');
  switch (kind) {
    case RuleAuditKind::enforce: return QStringLiteral("강제 켜짐 — ") + note;
    case RuleAuditKind::enforceOff: return QStringLiteral("강제 없음(부탁만) — ") + note;
    case RuleAuditKind::deny: return QStringLiteral("코드가 막음 — ") + what;
    case RuleAuditKind::ask: return QStringLiteral("승인 요청 — ") + what;
    case RuleAuditKind::answer:
      if (outcome == QLatin1String("approved")) return QStringLiteral("사용자 승인 — ") + detected;
      if (outcome == QLatin1String("denied")) return QStringLiteral("사용자 거부 — ") + detected;
      // Any outcome other than the two above, an empty one too, is shown as a refusal by timeout.
      return QStringLiteral("시간 초과로 거부 — ") + detected;
  }
  return {};
}

// This text is compared with notes already in the log: if it changes, older enforce-off entries no
// longer match and read as ask.
const char* const kPassAllNote = "사용자 설정: 정지 없이 모두 통과";
const char* const kAskNote = "사용자 설정: 삭제·외부 전송은 허락 받기 — 다음 턴부터 훅 설치";

RuleEnforceMode ruleEnforceModeOf(const QString& text) {
  return text == QLatin1String("passAll") ? RuleEnforceMode::passAll : RuleEnforceMode::ask;
}

QString toString(RuleEnforceMode mode) {
  return mode == RuleEnforceMode::passAll ? QStringLiteral("passAll") : QStringLiteral("ask");
}

RuleEnforceMode ruleEnforceModeFromAudit(const std::vector<RuleAuditEvent>& events) {
  // Events come oldest first, so the search runs from the back and stops at the first switch
  // event; the other kinds say nothing about the mode.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind == RuleAuditKind::enforce) return RuleEnforceMode::ask;
    if (it->kind == RuleAuditKind::enforceOff) {
      return it->note == QString::fromUtf8(kPassAllNote) ? RuleEnforceMode::passAll : RuleEnforceMode::ask;
    }
  }
  return RuleEnforceMode::ask;
}

void RuleAudit::add(const RuleAuditEvent& e) {
  QDir().mkpath(QFileInfo(path_).absolutePath());
  // The size is tested before the append, so a file may pass the limit by its last event and
  // rotates on the next add. The older file is removed first because QFile::rename does not
  // overwrite, so one earlier generation is kept.
  if (QFileInfo fi(path_); fi.exists() && fi.size() > maxBytes_) {
    const QString older = path_ + QStringLiteral(".1");
    QFile::remove(older);
    QFile::rename(path_, older);
  }
  // dump() without an indent escapes line breaks inside strings, so an event takes exactly one
  // line, as recent() expects.
  appendOwnerOnly(path_, QByteArray::fromStdString(e.toJson().dump()) + '\n');
}

std::vector<RuleAuditEvent> RuleAudit::recent(int n) const {
  std::vector<RuleAuditEvent> newestFirst;
  if (n <= 0) return newestFirst;
  // The current file is newer than the rotated one, so it is read first and the other only if
  // events are still wanted.
  for (const QString& p : {path_, path_ + QStringLiteral(".1")}) {
    if (static_cast<int>(newestFirst.size()) >= n) break;
    QFile f(p);
    if (!f.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& raw : linesNewestFirst(f.readAll())) {
      if (static_cast<int>(newestFirst.size()) >= n) break;
      // A fresh decoder per line keeps a bad byte in one line from marking the next as damaged.
      // hasError() is asked only after the QString is built, because decoding happens then.
      QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      const QString line = QString(utf8.decode(raw)).trimmed();
      if (utf8.hasError() || line.isEmpty()) continue;
      const json j = json::parse(line.toStdString(), nullptr, false);
      if (!j.is_object()) continue;
      newestFirst.push_back(RuleAuditEvent::fromJson(j));
    }
  }
  return {newestFirst.rbegin(), newestFirst.rend()};
}

}  // namespace torvane::app
