/*
 * Builds the rule text for an AI turn and enforces those rules while the turn runs. The rule
 * layers are merged and rendered for the prompt, and the merged items are kept for the gate.
 * Installing the hook starts the approval host, whose callbacks send tool calls back to the gate
 * and copy pending approvals into the chat store. The working folder recorded for a thread feeds
 * the gate until the turn's hook ends. Enforcement mode and audit log belong to the bound store
 * and are looked up again when another store is bound.
 */
#include "app/chat/ai/turn_rules.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>

#include "app/chat/host/address_guard.h"
#include "app/chat/engines/rule_gate.h"
#include "app/chat/store/chat_store.h"
#include "app/core/i18n.h"

namespace torvane::app::chat {

namespace {

// The member-folder test: the last non-empty segment has the shape of an e-mail address.
bool isMemberFolder(const QString& root) {
  static const QRegularExpression email(QStringLiteral(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"));
  // Empty segments are skipped so that a trailing or doubled separator does not hide the last
  // folder name.
  const QStringList segs =
      QString(root).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  return !segs.isEmpty() && email.match(segs.back().trimmed()).hasMatch();
}

// Stops at one character so that a lone "/" stays a path; "/srv/a//" becomes "/srv/a".
QString withoutTrailingSeparators(QString p) {
  while (p.size() > 1 && (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\')))) p.chop(1);
  return p;
}

}  // namespace

TurnRules::TurnRules(Deps deps) : deps_(std::move(deps)) {}

TurnRules::~TurnRules() = default;

// ---- rule packs --------------------------------------------------------------------------------

QList<RuleItem> TurnRules::fileRules(const QString& path, const QString& label) const {
  QFile f(path);
  // A missing or unreadable rules file is an ordinary case and yields an empty layer.
  if (!QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) return {};
  return RulePack::parse(QString::fromUtf8(f.readAll()), label);
}

// Parsed at the first call and kept in basePack_, so the returned reference points at the member
// and not at a temporary.
const QList<RuleItem>& TurnRules::baseRules() {
  if (!basePack_) {
    bool ok = false;
    basePack_ = RulePack::parse(deps_.loadAsset(QStringLiteral("rules/l0_base.md"), &ok),
                                QStringLiteral("torvane 기본"));
  }
  return *basePack_;
}

// The layers go to the merge from general to specific: base pack, the user's own rules, the main
// room's folder, then this folder. The dev and simple flags shape only the rendered text; the
// rules kept for the gate are the same either way.
QString TurnRules::mergedRules(bool dev, const std::optional<QString>& folder,
                               const std::optional<QString>& parentFolder, bool simple) {
  QList<QList<RuleItem>> layers{baseRules()};
  if (const auto d = deps_.store.dir()) {
    layers << fileRules(*d + QStringLiteral("/rules_l2.md"), QStringLiteral("내 규칙"));
  }
  if (parentFolder && !parentFolder->isEmpty()) {
    layers << fileRules(*parentFolder + QStringLiteral("/.qo/ai_rules.md"), QStringLiteral("메인방 폴더"));
  }
  if (folder && !folder->isEmpty()) {
    layers << fileRules(*folder + QStringLiteral("/.qo/ai_rules.md"), QStringLiteral("이 폴더"));
  }
  const RuleMergeResult merged = RulePack::merge(layers);
  if (!merged.ignored.isEmpty()) {
    QStringList texts;
    for (const auto& i : merged.ignored) texts << i.toString();
    log(QStringLiteral("rules: 오버레이 무시 — ") + texts.join(QStringLiteral(", ")));
  }
  const RuleEnforceResult enforced = RulePack::applyEnforcers(merged.items);
  if (!enforced.demoted.isEmpty()) {
    QStringList texts;
    for (const auto& d : enforced.demoted) texts << d.toString();
    log(QStringLiteral("rules: 강제기 미등록 격하 — ") + texts.join(QStringLiteral(", ")));
  }
  // rulesFor falls back to this list, so the rules of a turn must be merged before its hook is
  // installed.
  enforcedRules_ = enforced.items;
  return RulePack::render(enforced.items, dev, simple);
}


void TurnRules::setTurnCwd(const QString& threadId, std::optional<QString> cwd) {
  // The copy has to come before the move in the next line, which leaves the parameter without a
  // dependable value.
  turnCwd_ = cwd;
  turnCwds_[threadId] = std::move(cwd);
}

// None can mean two things, no entry or an entry without a folder; callers that must tell them
// apart ask turnCwds_ as well.
std::optional<QString> TurnRules::turnCwdOf(const QString& threadId) const {
  if (auto it = turnCwds_.find(threadId); it != turnCwds_.end()) return it->second;
  return std::nullopt;
}

// Keeps a guest's folder only when it lies under a guard root. Otherwise it falls back to the
// host's AI folder, then the first root, then none. Outside guest mode the folder passes
// unchanged.
std::optional<QString> TurnRules::clampCwd(const std::optional<QString>& folder) const {
  if (!deps_.guestMode()) return folder;
  const QStringList roots = deps_.guardRoots();
  if (folder && !folder->trimmed().isEmpty()) {
    // Both sides are normalized for the comparison, but the folder is returned as it was spelled.
    const QString n = RuleGate::normalizePath(*folder);
    for (const QString& r : roots) {
      if (RuleGate::isUnder(n, RuleGate::normalizePath(r))) return folder;
    }
  }
  if (const std::optional<QString> mine = deps_.myAiFolder()) return mine;
  if (!roots.isEmpty()) return roots.front();
  return std::nullopt;
}

// Returns the text to show when the turn must not run, and none when it may.
std::optional<QString> TurnRules::guestNoExecRefusal(const AiEngineSpec& row, bool resident) const {
  if (!deps_.guestMode() || deps_.store.settings().publicHostAllowExec) return std::nullopt;
  // Only Claude Code can be kept from running commands (its tool list and the hook); a
  // resident of another engine runs with full access.
  if (row.kind == AiEngineKind::claude) return std::nullopt;
  // A one-off turn can use the engine's chat-only arguments if the row has them; a resident cannot
  // take this way out.
  if (!resident && row.chatOnlyArgv) return std::nullopt;
  return QStringLiteral("이 공용 호스트는 손님의 명령 실행을 허락하지 않는데, ") + row.label +
         QStringLiteral(
             "는 명령 실행을 막을 수 없어 이 턴을 실행하지 않았습니다. 호스트 주인에게 Claude Code로 "
             "바꾸거나 명령 실행을 허락해 달라고 하세요.");
}

// The reference points into member storage, and merging rules again replaces the fallback list, so
// code that suspends should copy what it needs.
const QList<RuleItem>& TurnRules::rulesFor(const QString& threadId) const {
  const auto it = rulesByThread_.find(threadId);
  return it != rulesByThread_.end() ? it->second : enforcedRules_;
}

// Gathers what is known about the thread into one input and leaves the verdict to RuleGate. The
// approval host calls it for a tool call through its judge callback.
GateVerdict TurnRules::gate(const QString& threadId, const QString& tool, const json& input) const {
  GateInput in;
  in.allowedRoots = deps_.guardRoots();
  for (const QString& r : in.allowedRoots) {
    // A root that is a member's folder gets its ".torvane" sub-folder protected; the cut
    // separators avoid a double slash in the joined path.
    if (isMemberFolder(r)) in.protectedRoots << withoutTrailingSeparators(r) + QStringLiteral("/.torvane");
  }
  const bool guest = deps_.guestMode();
  in.commandsForbidden = guest && !deps_.store.settings().publicHostAllowExec;
  std::optional<QString> cwd = turnCwdOf(threadId);
  // The latest folder stands in only when the thread has no entry. An entry without a folder is
  // kept as it is and becomes an empty string below.
  if (!turnCwds_.count(threadId)) cwd = turnCwd_;
  in.cwd = cwd.value_or(QString());
  in.pathGuard = guest;
  // Left unset for turns outside guest mode, where fetches get no address check from here.
  if (guest) in.fetchAllowed = [](const QString& url) { return publicWebAddress(url); };
  in.toolInput = input;
  in.rules = rulesFor(threadId);
  in.toolName = tool;
  return RuleGate::judge(in);
}

// Returns the extra engine arguments that attach the hook; an empty list means the turn runs
// without one. The parameters are taken by value because the coroutine suspends, and references to
// the caller's objects could dangle by then.
QCoro::Task<QStringList> TurnRules::installHook(AiEngineSpec row, QString threadId, QString fileKey) {
  // Copied before the first await, since another turn may replace the rule lists while this one
  // waits.
  QList<RuleItem> enforced;
  for (const RuleItem& r : rulesFor(threadId)) {
    if (r.enforce != RuleEnforce::prompt) enforced << r;
  }
  const bool guest = deps_.guestMode();
  // The host's own turns need a hook only if some rule is more than a prompt and the mode is not
  // passAll. Guest turns skip this shortcut, because the path guard applies even with no enforced
  // rule.
  if (!guest) {
    const bool passAll = mode() == RuleEnforceMode::passAll;
    if (passAll && !enforced.isEmpty()) auditEnforceState(false, QString::fromUtf8(kPassAllNote));
    if (passAll || enforced.isEmpty()) co_return QStringList{};
  } else {
    const std::optional<QString> base = turnCwds_.count(threadId) ? turnCwdOf(threadId) : turnCwd_;
    // Recorded before the hook exists, so that the gate sees the clamped folder from the first
    // tool call on.
    setTurnCwd(threadId, clampCwd(base));
  }
  // Hooks are installed for Claude only; with another engine the rules act through the prompt
  // alone, and the audit records that.
  if (row.kind != AiEngineKind::claude) {
    log(QStringLiteral("rule gate: ") + row.id + QStringLiteral("는 훅 미지원 — 이번 턴은 부탁만 적용"));
    auditEnforceState(false, row.id + QStringLiteral("는 훅 미지원 — 부탁(prompt)만 적용"));
    co_return QStringList{};
  }
  // Lets the code after an await notice that this object was destroyed in the meantime and return
  // before it uses a member.
  const std::weak_ptr<int> alive = life_;
  std::optional<QString> failure;
  QStringList args;
  try {
    // Created once and shared by the threads. The callbacks capture this, so the host has to stay
    // owned by this object and must not outlive it.
    if (!approvalHost_) {
      RuleApprovalHost::Callbacks cb;
      cb.judge = [this](const QString& thread, const QString& tool, const json& input) {
        return gate(thread, tool, input);
      };
      cb.onChanged = [this] { syncApprovals(); };
      cb.threadOf = [this] { return ruleThreadId_; };
      cb.log = [this](const QString& l) { log(l); };
      cb.audit = [this](const RuleAuditEvent& e) { auditAdd(e); };
      cb.hookFolder = [this]() -> std::optional<QString> {
        const std::optional<QString> store = deps_.store.dir();
        if (!store) return std::nullopt;
        return ClaudeHookAdapter::folderOf(*store);
      };
      approvalHost_ = std::make_unique<RuleApprovalHost>(std::move(cb));
    }
    co_await approvalHost_->ensureStarted();
    if (alive.expired()) co_return QStringList{};
    // The threadOf callback reads this value, so it names the thread whose hook was set up last.
    ruleThreadId_ = threadId;
    const std::optional<QString> dir = deps_.store.dir();
    // Thrown so that a missing store folder takes the same path as a failed install.
    if (!dir) throw std::runtime_error("no chat store folder");
    if (!hookAdapter_) {
      auto claude = std::make_unique<ClaudeHookAdapter>();
      claude->curl = deps_.hookCurl();
      hookAdapter_ = std::move(claude);
    }
    // Without its socket the hook could post its token to whoever holds the port later.
    if (approvalHost_->socketPath().isEmpty()) throw std::runtime_error("the approval host has no hook socket");
    RuleHookInstall in{*dir,    approvalHost_->endpointFor(threadId), approvalHost_->token(), threadId, guest,
                       fileKey, approvalHost_->socketPath()};
    args = co_await hookAdapter_->install(std::move(in));
    if (alive.expired()) co_return QStringList{};
    QStringList ids;
    for (const RuleItem& r : enforced) ids << r.id;
    // The guest restrictions are no rule items, so they get ids of their own here; otherwise a
    // guest turn without enforced rules would be logged with an empty list.
    if (guest && !deps_.store.settings().publicHostAllowExec) ids << QStringLiteral("public-host-no-exec");
    if (guest) ids << QStringLiteral("public-host-path-guard");
    log(QStringLiteral("rule gate: 강제 ") + ids.join(QLatin1Char(',')) + QStringLiteral(" → ") + row.id +
        QStringLiteral(" 훅 설치 (") + args.join(QLatin1Char(' ')) + QLatin1Char(')'));
    auditEnforceState(true, ids.join(QStringLiteral(", ")) + QStringLiteral(" · ") + row.id + QStringLiteral(" 훅"));
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!failure) co_return args;
  log(QStringLiteral("rule gate: 훅 설치 실패 — ") + *failure);
  auditEnforceState(false, QStringLiteral("훅 설치 실패 — ") + *failure);
  // The caller gets the same empty list as for a turn that needs no hook, so this note in the
  // thread is what tells the user about the difference.
  const QString note =
      QStringLiteral(
          "⚠️ 규칙 강제를 걸지 못했습니다 — 이번 턴은 부탁(prompt)만 적용됩니다: ") +
      *failure;
  deps_.store.postNote(threadId, note, deps_.now());

  co_return QStringList{};
}

void TurnRules::endHook(const QString& threadId) {
  // From here on the gate falls back to the latest folder for this thread. Its open approvals are
  // cancelled too, as the turn that asked for them is over.
  turnCwds_.erase(threadId);
  if (approvalHost_) approvalHost_->cancelAll(threadId);
}

namespace {

using ApprovalsByThread = std::map<QString, std::vector<const ApprovalRequest*>>;

// The map holds pointers into pending, so that vector must outlive the map and must not change
// meanwhile. Requests without a thread id are left out, having no thread to show them.
ApprovalsByThread approvalsByThread(const std::vector<ApprovalRequest>& pending) {
  ApprovalsByThread byThread;
  for (const ApprovalRequest& r : pending) {
    if (!r.threadId.isEmpty()) byThread[r.threadId].push_back(&r);
  }
  return byThread;
}

// The approvals the thread should show, none when it shows those already (compared by id).
std::optional<std::vector<json>> approvalsToShow(const ChatThread& t, const ApprovalsByThread& byThread) {
  const auto it = byThread.find(t.id);
  const std::vector<const ApprovalRequest*> none;
  const auto& wanted = it == byThread.end() ? none : it->second;
  // Count, ids and order must all agree. With a and b shown and only a pending the sizes differ,
  // and the result is the list with a. With nothing pending the result is an empty list, which
  // clears the thread, and not none.
  bool same = wanted.size() == t.approvals.size();
  for (size_t i = 0; same && i < wanted.size(); ++i) {
    const json& have = t.approvals[i];
    same = have.is_object() && have.value("id", std::string()) == wanted[i]->id.toStdString();
  }
  if (same) return std::nullopt;
  std::vector<json> shown;
  for (const ApprovalRequest* r : wanted) shown.push_back(json::parse(r->toJson().dump()));
  return shown;
}

}  // namespace

// Changes the given threads in place and returns those that were touched, so the caller need not
// handle the rest.
std::vector<ChatThread*> TurnRules::applyApprovalsToThreads(const std::vector<ChatThread*>& threads,
                                                            const std::vector<ApprovalRequest>& pending) {
  const ApprovalsByThread byThread = approvalsByThread(pending);
  std::vector<ChatThread*> changed;
  for (ChatThread* t : threads) {
    std::optional<std::vector<json>> shown = approvalsToShow(*t, byThread);
    if (!shown) continue;
    t->approvals = std::move(*shown);
    changed.push_back(t);
  }
  return changed;
}

void TurnRules::syncApprovals() {
  // Without an approval host nothing can be pending, and approvals still shown in threads are
  // cleared.
  const std::vector<ApprovalRequest> pending = approvalHost_ ? approvalHost_->pending()
                                                             : std::vector<ApprovalRequest>{};
  const ApprovalsByThread byThread = approvalsByThread(pending);
  // Changes are collected first and written afterwards, so the store is not modified while its
  // thread list is being walked.
  std::vector<std::pair<QString, std::vector<json>>> changed;
  for (const ChatThread* t : deps_.store.threads()) {
    if (std::optional<std::vector<json>> shown = approvalsToShow(*t, byThread)) changed.emplace_back(t->id, *shown);
  }
  for (auto& [id, shown] : changed) deps_.store.setApprovals(id, std::move(shown));
}


void TurnRules::resolveApproval(const QString& id, bool ok) {
  if (approvalHost_) approvalHost_->resolve(id, ok);
}

// Unlike endHook this keeps the thread's working folder, so the turn can go on.
void TurnRules::cancelApprovals(const QString& threadId) {
  if (approvalHost_) approvalHost_->cancelAll(threadId);
}

// Endpoint and token joined by a bar, or an empty string while no approval host exists.
QString TurnRules::approvalHookPart(const QString& threadId) const {
  return approvalHost_ ? approvalHost_->endpointFor(threadId) + QLatin1Char('|') + approvalHost_->token() : QString();
}

std::optional<QString> TurnRules::modeFile() {
  const std::optional<QString> dir = deps_.store.dir();
  if (!dir) return std::nullopt;
  return *dir + QStringLiteral("/rule_enforce.json");
}

void TurnRules::loadMode() {
  // Noted before the file is read, so a missing or broken file is not tried again at each call to
  // mode().
  modeLoadedFor_ = deps_.store.storePath().value_or(QString());
  mode_ = RuleEnforceMode::ask;
  const std::optional<QString> path = modeFile();
  if (!path) return;
  QFile f(*path);
  if (!f.open(QIODevice::ReadOnly)) return;
  // Parsing without exceptions gives a discarded value on bad input; that is no object, so the
  // mode stays ask.
  const json j = json::parse(f.readAll().toStdString(), nullptr, false);
  if (!j.is_object()) return;
  const auto it = j.find("mode");
  mode_ = ruleEnforceModeOf(it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                             : QString());
}

RuleEnforceMode TurnRules::mode() {
  // Read once per bound store: another account starts from its own file (or ask).
  if (modeLoadedFor_ != deps_.store.storePath().value_or(QString())) loadMode();
  return mode_;
}

QCoro::Task<void> TurnRules::setMode(RuleEnforceMode wanted) {
  const ChatSettings& s = deps_.store.settings();
  // A client of a remote host must not switch the mode. Inside a coroutine the exception reaches
  // the caller when it awaits the task.
  if (s.remoteHost || s.remoteHostVid) {
    throw std::runtime_error(i18n::useKorean() ? "강제 모드는 호스트에서만 바꿀 수 있습니다"
                                               : "Enforcement mode can only be changed on the host");
  }
  // The call to mode() also loads the file of the current store if that has not happened yet.
  // Without it a later call would reload and overwrite the value set below.
  if (wanted == mode()) co_return;
  mode_ = wanted;
  if (const std::optional<QString> path = modeFile()) {
    ordered_json j;
    j["mode"] = toString(wanted).toStdString();
    // QSaveFile replaces the target only at commit, so a failed write leaves the previous mode
    // file intact.
    QSaveFile f(*path);
    const QByteArray bytes = QByteArray::fromStdString(j.dump());
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
      log(QStringLiteral("rule gate: 강제 모드 저장 실패 — ") + f.errorString());
      co_return;
    }
  }
  if (wanted == RuleEnforceMode::ask) {
    auditEnforceState(true, QString::fromUtf8(kAskNote));
  } else {
    auditEnforceState(false, QString::fromUtf8(kPassAllNote));
  }
  log(QStringLiteral("rule gate: 강제 모드 → ") + toString(wanted));
  if (deps_.modeChanged) deps_.modeChanged();
}

// ---- the audit ---------------------------------------------------------------------------------

RuleAudit& TurnRules::audit() {
  const std::optional<QString> dir = deps_.store.dir();
  if (!dir) throw std::runtime_error("no chat store folder");
  // Another bound account writes to its own store's log.
  const QString path = *dir + QStringLiteral("/rule_audit.jsonl");
  // Reopened when the path differs, which happens after another store has been bound.
  if (!audit_ || audit_->path() != path) audit_ = std::make_unique<RuleAudit>(path);
  return *audit_;
}

// Catches what audit() throws without a store folder, so that a failing log does not stop the turn
// or approval being recorded.
void TurnRules::auditAdd(const RuleAuditEvent& e) {
  try {
    audit().add(e);
  } catch (const std::exception& ex) {
    log(QStringLiteral("rule gate: 감사 기록 실패 — ") + QString::fromUtf8(ex.what()));
  }
}

void TurnRules::auditEnforceState(bool enforcing, const QString& note) {
  // Repeats of the last state are dropped, since this runs for each turn. Only neighbours are
  // compared: the states A, A, B, A give three entries.
  const QString key = (enforcing ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char('|') + note;
  if (key == lastEnforceState_) return;
  lastEnforceState_ = key;
  RuleAuditEvent e;
  e.kind = enforcing ? RuleAuditKind::enforce : RuleAuditKind::enforceOff;
  e.at = deps_.now();
  e.note = note;
  auditAdd(e);
}

}  // namespace torvane::app::chat
