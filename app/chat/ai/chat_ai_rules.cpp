// Rule enforcement in the chat: the hook of a turn and the gate's inputs, pending approvals
// mirrored into their threads and answered, the host's enforcement mode and the audit reads.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>

#include "app/chat/host/address_guard.h"
#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"
#include "app/core/i18n.h"

namespace torvane::app::chat {

namespace {

// Judges the tool calls of a turn against the rules of its thread and carries the approvals that
// judging raises. A turn enters through _installRuleHook, which settles the working folder, starts
// the approval host and returns the engine arguments that load the hook. The approval host then
// calls back into _gateCall for verdicts and into _syncApprovals when its pending list changes,
// and _endRuleHook clears what the turn left. Working folders and rules are kept per thread, with
// one shared value as the fallback. The enforcement mode is read from a file beside the chat store
// and reloaded when the store changes.
const QString kAskNote = QStringLiteral("사용자 설정: 삭제·외부 전송은 허락 받기 — 다음 턴부터 훅 설치");

// The member-folder test: the last non-empty segment has the shape of an e-mail address.
bool isMemberFolder(const QString& root) {
  // Needs one @ with a dot somewhere after it, so a folder named team@site does not match.
  static const QRegularExpression email(QStringLiteral(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"));
  const QStringList segs =
      QString(root).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  return !segs.isEmpty() && email.match(segs.back().trimmed()).hasMatch();
}

// Keeps at least one character, so a bare "/" survives while "/data//" becomes "/data".
QString withoutTrailingSeparators(QString p) {
  while (p.size() > 1 && (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\')))) p.chop(1);
  return p;
}

}  // namespace

// Records the folder twice: as the latest turn's value and under its thread. The copy into
// turnCwd_ has to come first, because the second line moves from cwd.
void ChatAi::_setTurnCwd(const QString& threadId, std::optional<QString> cwd) {
  turnCwd_ = cwd;
  turnCwds_[threadId] = std::move(cwd);
}

// An empty result has two meanings: no entry for the thread, or an entry that holds no folder.
// Callers that must tell them apart check turnCwds_.count first.
std::optional<QString> ChatAi::_turnCwdOf(const QString& threadId) const {
  if (auto it = turnCwds_.find(threadId); it != turnCwds_.end()) return it->second;
  return std::nullopt;
}

// Outside guest mode the folder passes unchanged. A guest's folder is kept only when it lies under
// a guard root; otherwise the member's own AI folder is used, then the first root, then nothing.
// With the single root /srv/a, a request for /srv/b ends in the AI folder, or in /srv/a if there
// is none.
std::optional<QString> ChatAi::_clampCwd(const std::optional<QString>& folder) const {
  if (!svc_.guestMode()) return folder;
  const QStringList roots = env_.guardRoots ? env_.guardRoots() : QStringList{};
  if (folder && !folder->trimmed().isEmpty()) {
    // Both sides are normalized before the comparison, but the folder is returned as it was given.
    const QString n = RuleGate::normalizePath(*folder);
    for (const QString& r : roots) {
      if (RuleGate::isUnder(n, RuleGate::normalizePath(r))) return folder;
    }
  }
  if (const std::optional<QString> mine = _myAiFolder()) return mine;
  if (!roots.isEmpty()) return roots.front();
  return std::nullopt;
}

// Returns the text to show when a turn must not run, and nullopt when it may. It can refuse only
// in guest mode with command execution switched off.
std::optional<QString> ChatAi::guestNoExecRefusal(const AiEngineSpec& row, bool resident) const {
  if (!svc_.guestMode() || svc_.store().settings().publicHostAllowExec) return std::nullopt;
  // Only Claude Code can be kept from running commands (its tool list and the hook); a
  // resident of another engine runs with full access.
  if (row.kind == AiEngineKind::claude) return std::nullopt;
  // A one-shot run passes if its engine has chat-only arguments; a resident does not get this
  // exception.
  if (!resident && row.chatOnlyArgv) return std::nullopt;
  return QStringLiteral("이 공용 호스트는 손님의 명령 실행을 허락하지 않는데, ") + row.label +
         QStringLiteral(
             "는 명령 실행을 막을 수 없어 이 턴을 실행하지 않았습니다. 호스트 주인에게 Claude Code로 "
             "바꾸거나 명령 실행을 허락해 달라고 하세요.");
}

// A thread without rules of its own falls back to enforcedRules_. The result is a reference into
// members, so it must not be held across a change of either.
const QList<RuleItem>& ChatAi::_rulesFor(const QString& threadId) const {
  const auto it = rulesByThread_.find(threadId);
  return it != rulesByThread_.end() ? it->second : enforcedRules_;
}

// Builds the gate's input afresh for each call, so a changed setting or guard root counts from the
// next tool call on, even in the middle of a turn.
GateVerdict ChatAi::_gateCall(const QString& threadId, const QString& tool, const json& input) const {
  GateInput in;
  in.allowedRoots = env_.guardRoots ? env_.guardRoots() : QStringList{};
  for (const QString& r : in.allowedRoots) {
    // Adds the .torvane folder inside a member folder to the protected roots, though the member
    // folder itself is an allowed root. Trailing separators are cut first so the joined path has a
    // single slash.
    if (isMemberFolder(r)) in.protectedRoots << withoutTrailingSeparators(r) + QStringLiteral("/.torvane");
  }
  const bool guest = svc_.guestMode();
  in.commandsForbidden = guest && !svc_.store().settings().publicHostAllowExec;
  std::optional<QString> cwd = _turnCwdOf(threadId);
  // Falls back to the latest turn's folder only when the thread has no entry. An entry without a
  // folder stands and gives an empty cwd.
  if (!turnCwds_.count(threadId)) cwd = turnCwd_;
  in.cwd = cwd.value_or(QString());
  in.pathGuard = guest;
  if (guest) in.fetchAllowed = [](const QString& url) { return publicWebAddress(url); };
  in.toolInput = input;
  in.rules = _rulesFor(threadId);
  in.toolName = tool;
  return RuleGate::judge(in);
}

// Returns the extra engine arguments, or an empty list when no hook is in place: nothing to
// enforce, an engine without hooks, or a failed install. Exceptions from the install steps are
// caught here and become an audit entry and a note in the thread.
QCoro::Task<QStringList> ChatAi::_installRuleHook(AiEngineSpec row, QString threadId, QString fileKey) {
  QList<RuleItem> enforced;
  for (const RuleItem& r : _rulesFor(threadId)) {
    // Prompt-level rules are only asked of the model, so they do not call for a hook.
    if (r.enforce != RuleEnforce::prompt) enforced << r;
  }
  const bool guest = svc_.guestMode();
  if (!guest) {
    // The pass-all mode is looked at only outside guest mode; a guest turn goes on to the hook
    // even with no enforced rules.
    const bool passAll = ruleEnforceMode() == RuleEnforceMode::passAll;
    if (passAll && !enforced.isEmpty()) _auditEnforceState(false, QString::fromUtf8(kPassAllNote));
    if (passAll || enforced.isEmpty()) co_return QStringList{};
  } else {
    const std::optional<QString> base = turnCwds_.count(threadId) ? _turnCwdOf(threadId) : turnCwd_;
    // Stores the clamped folder before the hook exists, so _gateCall judges relative to it from
    // the first tool call.
    _setTurnCwd(threadId, _clampCwd(base));
  }
  if (row.kind != AiEngineKind::claude) {
    log(QStringLiteral("rule gate: ") + row.id + QStringLiteral("는 훅 미지원 — 이번 턴은 부탁만 적용"));
    _auditEnforceState(false, row.id + QStringLiteral("는 훅 미지원 — 부탁(prompt)만 적용"));
    co_return QStringList{};
  }
  QPointer<ChatAi> self(this);
  std::optional<QString> failure;
  QStringList args;
  try {
    // Created once and reused by later turns. The callbacks capture this, which holds because the
    // host is a member and goes away with the object.
    if (!approvalHost_) {
      RuleApprovalHost::Callbacks cb;
      cb.judge = [this](const QString& thread, const QString& tool, const json& input) {
        return _gateCall(thread, tool, input);
      };
      cb.onChanged = [this] { _syncApprovals(); };
      cb.threadOf = [this] { return ruleThreadId_; };
      cb.log = [this](const QString& l) { log(l); };
      cb.audit = [this](const RuleAuditEvent& e) { _auditAdd(e); };
      cb.hookFolder = [this]() -> std::optional<QString> {
        const std::optional<QString> store = svc_.store().dir();
        if (!store) return std::nullopt;
        return ClaudeHookAdapter::folderOf(*store);
      };
      approvalHost_ = std::make_unique<RuleApprovalHost>(std::move(cb));
    }
    co_await approvalHost_->ensureStarted();
    // The object may have been destroyed during the await, so no member may be touched before this
    // check; the same goes for the check after install.
    if (!self) co_return QStringList{};
    // Read back by the host's threadOf callback, so it names the thread of the latest installed
    // turn.
    ruleThreadId_ = threadId;
    const std::optional<QString> dir = svc_.store().dir();
    if (!dir) throw std::runtime_error("no chat store folder");
    if (!hookAdapter_) {
      auto claude = std::make_unique<ClaudeHookAdapter>();
      claude->curl = env_.hookCurl;
      hookAdapter_ = std::move(claude);
    }
    // Without its socket the hook could post its token to whoever holds the port later.
    if (approvalHost_->socketPath().isEmpty()) throw std::runtime_error("the approval host has no hook socket");
    RuleHookInstall in{*dir,    approvalHost_->endpointFor(threadId), approvalHost_->token(), threadId, guest,
                       fileKey, approvalHost_->socketPath()};
    args = co_await hookAdapter_->install(std::move(in));
    if (!self) co_return QStringList{};
    QStringList ids;
    for (const RuleItem& r : enforced) ids << r.id;
    // These two names are not rules. They show in the log and audit which guest limits the hook
    // also carries.
    if (guest && !svc_.store().settings().publicHostAllowExec) ids << QStringLiteral("public-host-no-exec");
    if (guest) ids << QStringLiteral("public-host-path-guard");
    log(QStringLiteral("rule gate: 강제 ") + ids.join(QLatin1Char(',')) + QStringLiteral(" → ") + row.id +
        QStringLiteral(" 훅 설치 (") + args.join(QLatin1Char(' ')) + QLatin1Char(')'));
    _auditEnforceState(true, ids.join(QStringLiteral(", ")) + QStringLiteral(" · ") + row.id + QStringLiteral(" 훅"));
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!failure) co_return args;
  log(QStringLiteral("rule gate: 훅 설치 실패 — ") + *failure);
  _auditEnforceState(false, QStringLiteral("훅 설치 실패 — ") + *failure);
  // The thread can have been deleted during the awaits, so it is looked up again here.
  if (ChatThread* t = svc_.store().find(threadId)) {
    t->messages.emplace_back(
        ChatRole::system,
        QStringLiteral(
            "⚠️ 규칙 강제를 걸지 못했습니다 — 이번 턴은 부탁(prompt)만 적용됩니다: ") +
            *failure,
        now());
    svc_.store().bump(*t);
    svc_.store().persist(*t);
  }
  co_return QStringList{};
}

// Counterpart of _installRuleHook: forgets the thread's folder and cancels approvals still waiting
// for it, since the turn that asked is over.
void ChatAi::_endRuleHook(const QString& threadId) {
  turnCwds_.erase(threadId);
  if (approvalHost_) approvalHost_->cancelAll(threadId);
}

// Makes each thread's approvals mirror the pending list and returns only the threads that changed.
// A thread with nothing pending has its old approvals cleared, and requests without a thread id
// are skipped.
std::vector<ChatThread*> ChatAi::applyApprovalsToThreads(const std::vector<ChatThread*>& threads,
                                                         const std::vector<ApprovalRequest>& pending) {
  // Holds pointers into pending, which must stay unmodified until the function returns.
  std::map<QString, std::vector<const ApprovalRequest*>> byThread;
  for (const ApprovalRequest& r : pending) {
    if (!r.threadId.isEmpty()) byThread[r.threadId].push_back(&r);
  }
  std::vector<ChatThread*> changed;
  for (ChatThread* t : threads) {
    const auto it = byThread.find(t->id);
    const std::vector<const ApprovalRequest*> none;
    const auto& wanted = it == byThread.end() ? none : it->second;
    bool same = wanted.size() == t->approvals.size();
    for (size_t i = 0; same && i < wanted.size(); ++i) {
      const json& have = t->approvals[i];
      // Compares ids position by position, so pending a, b against stored b, a counts as a change,
      // while a request altered under the same id does not.
      same = have.is_object() && have.value("id", std::string()) == wanted[i]->id.toStdString();
    }
    if (same) continue;
    t->approvals.clear();
    for (const ApprovalRequest* r : wanted) t->approvals.push_back(json::parse(r->toJson().dump()));
    changed.push_back(t);
  }
  return changed;
}

void ChatAi::_syncApprovals() {
  const std::vector<ApprovalRequest> pending = approvalHost_ ? approvalHost_->pending()
                                                             : std::vector<ApprovalRequest>{};
  // Only changed threads get a new revision, but listeners are notified either way.
  for (ChatThread* t : applyApprovalsToThreads(svc_.store().threads(), pending)) svc_.store().bump(*t);
  svc_.store().notifyThreads();
}

AiOpResult ChatAi::resolveApprovalLocal(const QString& id, bool ok) {
  if (approvalHost_) approvalHost_->resolve(id, ok);
  return AiOpResult{true, std::nullopt};
}

std::optional<QString> ChatAi::_ruleEnforceFile() {
  const std::optional<QString> dir = svc_.store().dir();
  if (!dir) return std::nullopt;
  return *dir + QStringLiteral("/rule_enforce.json");
}

void ChatAi::_loadRuleEnforceMode() {
  // Marked before the file is read, so a missing or unreadable file is not tried again on every
  // query; the mode then stays at ask.
  modeLoadedFor_ = svc_.store().storePath().value_or(QString());
  ruleEnforceMode_ = RuleEnforceMode::ask;
  const std::optional<QString> path = _ruleEnforceFile();
  if (!path) return;
  QFile f(*path);
  if (!f.open(QIODevice::ReadOnly)) return;
  // Parsing with exceptions off turns broken text into a discarded value, which fails the
  // is_object test below.
  const json j = json::parse(f.readAll().toStdString(), nullptr, false);
  if (!j.is_object()) return;
  const auto it = j.find("mode");
  ruleEnforceMode_ = ruleEnforceModeOf(it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                                        : QString());
}

RuleEnforceMode ChatAi::ruleEnforceMode() {
  // Read once per bound store: another account starts from its own file (or ask).
  if (modeLoadedFor_ != svc_.store().storePath().value_or(QString())) _loadRuleEnforceMode();
  return ruleEnforceMode_;
}

// Throws on a device that uses a remote host, because the mode belongs to the host.
QCoro::Task<void> ChatAi::setRuleEnforceMode(RuleEnforceMode mode) {
  const ChatSettings& s = svc_.store().settings();
  if (s.remoteHost || s.remoteHostVid) {
    throw std::runtime_error(i18n::useKorean() ? "강제 모드는 호스트에서만 바꿀 수 있습니다"
                                               : "Enforcement mode can only be changed on the host");
  }
  // Besides skipping a repeat, this call loads the mode of the current store first, so a later
  // read does not overwrite the value set below.
  if (mode == ruleEnforceMode()) co_return;
  ruleEnforceMode_ = mode;
  if (const std::optional<QString> path = _ruleEnforceFile()) {
    ordered_json j;
    j["mode"] = toString(mode).toStdString();
    // QSaveFile replaces the old file only on commit, so a failed write leaves the previous mode
    // on disk.
    QSaveFile f(*path);
    const QByteArray bytes = QByteArray::fromStdString(j.dump());
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
      log(QStringLiteral("rule gate: 강제 모드 저장 실패 — ") + f.errorString());
      co_return;
    }
  }
  if (mode == RuleEnforceMode::ask) {
    _auditEnforceState(true, kAskNote);
  } else {
    _auditEnforceState(false, QString::fromUtf8(kPassAllNote));
  }
  log(QStringLiteral("rule gate: 강제 모드 → ") + toString(mode));
  emit changed();
}

// Reads the local log on a host and asks the host over its /audit route otherwise. A reply that is
// not an object throws; one without an events array gives an empty list, and entries that are not
// objects are skipped.
QCoro::Task<std::vector<RuleAuditEvent>> ChatAi::ruleAuditRecent() {
  const ChatSettings& s = svc_.store().settings();
  if (!s.remoteHost && !s.remoteHostVid) co_return _auditLog().recent(300);
  const json r = co_await svc_.client().remoteCall(QStringLiteral("GET"), QStringLiteral("/audit?n=300"), std::nullopt,
                                                   15);
  std::vector<RuleAuditEvent> out;
  if (!r.is_object()) throw std::runtime_error("bad /audit reply");
  if (auto it = r.find("events"); it != r.end() && it->is_array()) {
    for (const json& e : *it) {
      if (e.is_object()) out.push_back(RuleAuditEvent::fromJson(e));
    }
  }
  co_return out;
}

}  // namespace torvane::app::chat
