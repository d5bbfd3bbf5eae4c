#pragma once
// The rules of AI turns: the merged rule packs a prompt carries, the gate that judges a turn's
// tool calls by its thread's rules, the hook that puts a turn under the gate, the approvals it
// waits for (mirrored into their threads), the host's enforcement mode and the audit log.
#include <QList>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/chat/ai/rule_approval.h"
#include "app/chat/ai/rule_hook_claude.h"
#include "app/chat/engines/ai_engine.h"
#include "app/chat/engines/rule_pack.h"
#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

class ChatStore;

class TurnRules {
 public:
  // What the rules read of their surroundings.
  struct Deps {
    ChatStore& store;
    std::function<bool()> guestMode;
    // A guest store's guard roots (refreshed at each call; empty outside a guest store).
    std::function<QStringList()> guardRoots;
    std::function<std::optional<QString>()> myAiFolder;
    std::function<QString(const QString& rel, bool* ok)> loadAsset;
    // The curl the rule hook runs; empty: the one on PATH.
    std::function<QString()> hookCurl;
    std::function<int64_t()> now;  // epoch seconds
    std::function<void(const QString&)> log;
    // The enforcement mode changed.
    std::function<void()> modeChanged;
  };
  explicit TurnRules(Deps deps);
  ~TurnRules();

  // ---- rule packs ----
  // The rules a prompt carries: the base pack, the user's, the parent room's and the folder's.
  QString mergedRules(bool dev, const std::optional<QString>& folder, const std::optional<QString>& parentFolder,
                      bool simple);
  // The latest merge's rules; `keepFor` keeps them as the thread's (its tool calls are judged
  // by them, not by another turn built later).
  const QList<RuleItem>& enforcedRules() const { return enforcedRules_; }
  void keepFor(const QString& threadId) { rulesByThread_[threadId] = enforcedRules_; }
  // The rules the thread's last prompt was built with (the latest built when it has none yet).
  const QList<RuleItem>& rulesFor(const QString& threadId) const;

  // ---- a turn's working folder ----
  // The working folder of the turn being prepared for a thread (clamped by the hook in a guest store).
  void setTurnCwd(const QString& threadId, std::optional<QString> cwd);
  std::optional<QString> turnCwdOf(const QString& threadId) const;
  // The folder of the turn prepared last.
  const std::optional<QString>& lastTurnCwd() const { return turnCwd_; }
  void setLastTurnCwd(std::optional<QString> cwd) { turnCwd_ = std::move(cwd); }
  // A guest store's working folder: inside a guard root, else the guest's My AI folder, else
  // the first root, else none.
  std::optional<QString> clampCwd(const std::optional<QString>& folder) const;
  // Why a guest turn without exec permission cannot run on an engine that cannot be kept from
  // running commands; none where no-exec holds.
  std::optional<QString> guestNoExecRefusal(const AiEngineSpec& row, bool resident) const;

  // ---- the gate and its hook ----
  GateVerdict gate(const QString& threadId, const QString& tool, const json& input) const;
  // The engine arguments that put a turn under the rule hook (empty: rules in the prompt only);
  // after the turn, `endHook`. `fileKey` names the hook's files (default: by the thread).
  QCoro::Task<QStringList> installHook(AiEngineSpec row, QString threadId, QString fileKey = QString());
  // Answers no to what the turn of a thread still holds, and forgets its working folder.
  void endHook(const QString& threadId);
  // The hook adapter of Claude turns (tests replace it).
  void setHookAdapter(std::unique_ptr<RuleHookAdapter> a) { hookAdapter_ = std::move(a); }

  // ---- approvals ----
  RuleApprovalHost* approvalHost() const { return approvalHost_.get(); }
  void resolveApproval(const QString& id, bool ok);
  // Answers no to what a resident turn of the thread still holds.
  void cancelApprovals(const QString& threadId);
  // The approval host's endpoint for the thread, "|" and its token, for a resident's fingerprint.
  QString approvalHookPart(const QString& threadId) const;
  // The threads whose approval list changed, after changing them.
  static std::vector<ChatThread*> applyApprovalsToThreads(const std::vector<ChatThread*>& threads,
                                                          const std::vector<ApprovalRequest>& pending);

  // ---- the enforcement mode and the audit ----
  RuleEnforceMode mode();
  // Throws on a client (the mode is the host's).
  QCoro::Task<void> setMode(RuleEnforceMode wanted);
  // The bound store's audit log; throws without a store folder.
  RuleAudit& audit();
  void auditAdd(const RuleAuditEvent& e);
  // An enforcement state, recorded when it differs from the last.
  void auditEnforceState(bool enforcing, const QString& note);

 private:
  QList<RuleItem> fileRules(const QString& path, const QString& label) const;
  const QList<RuleItem>& baseRules();
  void syncApprovals();
  void loadMode();
  std::optional<QString> modeFile();
  void log(const QString& line) const { deps_.log(line); }

  Deps deps_;
  std::unique_ptr<RuleAudit> audit_;
  std::unique_ptr<RuleApprovalHost> approvalHost_;
  std::unique_ptr<RuleHookAdapter> hookAdapter_;
  std::optional<QString> ruleThreadId_;
  RuleEnforceMode mode_ = RuleEnforceMode::ask;
  std::optional<QString> modeLoadedFor_;  // the store folder the mode was read from
  std::map<QString, std::optional<QString>> turnCwds_;
  std::optional<QString> turnCwd_;
  QString lastEnforceState_;
  std::optional<QList<RuleItem>> basePack_;
  QList<RuleItem> enforcedRules_;
  std::map<QString, QList<RuleItem>> rulesByThread_;
  // Held while this lives: a hook install that resumes after it stops.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace torvane::app::chat
