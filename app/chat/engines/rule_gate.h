// The rule gate: whether one tool call of an AI engine may run, must wait for the user's
// approval, or is refused; the public-host guards of a guest's turn and the signature checks of
// destructive and outbound-publishing commands.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/chat/engines/rule_pack.h"

namespace torvane::app {

enum class GateDecision { allow, ask, deny };

struct GateVerdict {
  GateDecision decision = GateDecision::allow;
  QString ruleId;
  QString ruleTitle;
  QString detected;
  QString subject;
  bool operator==(const GateVerdict&) const = default;
};

// Everything one judgement looks at.
struct GateInput {
  QStringList allowedRoots;
  bool commandsForbidden = false;
  QString cwd;
  QStringList protectedRoots;
  bool pathGuard = false;
  nlohmann::json toolInput = nlohmann::json::object();
  QList<RuleItem> rules;
  QString toolName;
  // Whether a guest's turn may fetch this address (http or https to a public address); none:
  // fetches are not judged.
  std::function<bool(const QString& url)> fetchAllowed;
};

namespace RuleGate {
extern const GateVerdict kAllow;
GateVerdict judge(const GateInput& in);
QString commandOf(const nlohmann::json& toolInput);
QStringList pathsOf(const nlohmann::json& toolInput);
bool isMutatingTool(const QString& toolName, const nlohmann::json& toolInput);
// The comparable form of a path: slashes, "." and ".." resolved without climbing above the
// root, relative paths under `cwd` when one is given. Letter case is kept.
QString normalizePath(const QString& path, const QString& cwd = {});
bool isUnder(const QString& path, const QString& root);
// Where a path leads on this system: each existing piece with its links resolved, ".." taken
// after the link before it, missing pieces appended as written. None when a relative path has
// no `cwd`, a link leads nowhere (dangling, a loop) or a piece cannot be looked at.
std::optional<QString> realPath(const QString& path, const QString& cwd = {});
// Whether `name` is a folder or file an AI engine reads its settings, hooks, commands or
// servers from inside its working folder.
bool isEngineSettingsName(const QString& name);
QString clip(const QString& text);
// The label of the first signature of the destructive (or outbound) table found in `command`.
std::optional<QString> destructiveMatch(const QString& command);
std::optional<QString> outboundMatch(const QString& command);
}  // namespace RuleGate

}  // namespace torvane::app
