// The rule audit log: what rule enforcement refused, asked and was answered, and when it was
// switched on or off; a JSON-lines file with one rotation step, read back newest last.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace torvane::app {

enum class RuleAuditKind { ask, answer, deny, enforce, enforceOff };

struct RuleAuditEvent {
  RuleAuditKind kind = RuleAuditKind::enforceOff;
  int64_t at = 0;
  QString tool, subject, rule, title, detected, outcome, note;
  nlohmann::ordered_json toJson() const;
  static RuleAuditEvent fromJson(const nlohmann::json& j);
  // The one-line summary the rule log shows.
  QString headline() const;
  bool operator==(const RuleAuditEvent&) const = default;
};

// How a host enforces the rules: ask before deletions and outbound sends, or pass everything.
enum class RuleEnforceMode { ask, passAll };
// passAll for the exact text "passAll", ask for anything else.
RuleEnforceMode ruleEnforceModeOf(const QString& text);
QString toString(RuleEnforceMode mode);
// The note of the enforce-off event that passing everything writes.
extern const char* const kPassAllNote;
// The note of the enforce event that asking again writes.
extern const char* const kAskNote;
// The mode a client shows: from the newest enforce or enforce-off event of the host's log.
RuleEnforceMode ruleEnforceModeFromAudit(const std::vector<RuleAuditEvent>& events);

// A JSON-lines audit file that rotates to "<path>.1" past its limit. Appends run in call order.
class RuleAudit {
 public:
  static constexpr int64_t kMaxBytes = 524288;
  explicit RuleAudit(QString path, int64_t maxBytes = kMaxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}
  // Never fails: an append that cannot be made is dropped.
  void add(const RuleAuditEvent& e);
  // Up to n of the newest events, oldest first; damaged lines (bad JSON, bytes that are not
  // UTF-8, values that are not objects) are passed over.
  std::vector<RuleAuditEvent> recent(int n) const;
  const QString& path() const { return path_; }

 private:
  QString path_;
  int64_t maxBytes_;
};

}  // namespace torvane::app
