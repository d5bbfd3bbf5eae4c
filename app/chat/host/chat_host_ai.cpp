// The host server's AI routes: streamed turns for other devices (/compute, /dispatch) with the
// stop of a turn whose caller went away, /stop, and the routes of the AI side's operations.
#include "app/chat/host/chat_host_ai.h"

#include <QDir>
#include <QObject>
#include <QPointer>

#include <map>

#include "app/chat/host/chat_host.h"
#include "app/chat/chat_service.h"
#include "app/core/json_read.h"

namespace torvane::app::chat {

namespace {

std::string u8(const QString& s) { return s.toStdString(); }

// dump() without an indent escapes line breaks inside strings, so each object stays on one line
// and the appended newline alone marks its end.
QByteArray ndjsonLine(const ordered_json& j) { return QByteArray::fromStdString(j.dump()) + '\n'; }

ordered_json actionsJson(const std::vector<AiAction>& actions) {
  ordered_json a = ordered_json::array();
  for (const AiAction& x : actions) a.push_back(x.toJson());
  return a;
}

// A number that tells the requests in progress apart.
uint64_t nextRequestNumber() {
  static uint64_t counter = 0;
  return ++counter;
}

// Yields no value for a missing key or a non-number such as "7". Numbers pass through double, so
// 7.9 becomes 7.
std::optional<int64_t> numberAt(const json& b, const char* key) {
  auto it = b.find(key);
  if (it == b.end() || !it->is_number()) return std::nullopt;
  return static_cast<int64_t>(it->get<double>());
}

// Stops the turn of `jobKey` when the reply completes or fails before the route disarms it.
std::function<bool()> killWhenClosed(HostStream& stream, ChatHost& svc, const QString& jobKey) {
  // The flag is shared between the signal handler and the returned function, so calling that
  // function turns the handler into a no-op without disconnecting it.
  auto disarmed = std::make_shared<bool>(false);
  // The stream can finish after the host object is gone; the QPointer then reads null and the
  // handler returns.
  QPointer<ChatHost> host(&svc);
  QObject::connect(&stream, &HostStream::finished, &stream, [disarmed, host, jobKey](std::optional<QString> error) {
    if (*disarmed || !host) return;
    QString line = QStringLiteral("§6bm.3 요청 소켓이 닫혀 실행을 중단한다: ") + jobKey;
    if (error) line += QStringLiteral(" (") + *error + QLatin1Char(')');
    host->service().log(line);
    if (ChatAiHooks* ai = host->service().ai()) ai->stopRuns(jobKey);
  });
  return [disarmed] {
    *disarmed = true;
    return true;
  };
}

// Streamed turns each caller of another account has open; past the share the route answers 429.
constexpr int kTurnsPerCaller = 4;

// Counts by caller number as text. Entries exist only while a caller has turns open, since the
// release erases a count that reaches zero.
std::map<QString, int>& openTurns() {
  static std::map<QString, int> turns;
  return turns;
}

// Gives back one counted turn when the coroutine holding it ends, by whichever exit. An empty
// `who` means nothing was counted, which is the case for the account's own devices and for a
// refused turn.
struct TurnShare {
  QString who;
  ~TurnShare() {
    if (who.isEmpty()) return;
    auto it = openTurns().find(who);
    if (it != openTurns().end() && --it->second <= 0) openTurns().erase(it);
  }
};

// Runs one streamed turn: the head, a line per progress, the last line; the kill-on-close
// watch is armed from the head to the last line. Progress lines carry the whole reply so far,
// so while the peer has a write window's worth unread only the newest waits for it.
QCoro::Task<HostReply> streamTurn(HostRequest& req, ChatHost& svc, HostTurn turn, std::optional<QString> cwdLine,
                                  const RouteCaller& caller) {
  // Holds its own reference so that the stream outlives the suspension while the turn runs.
  std::shared_ptr<HostStream> stream = req.stream;
  ChatAiHooks* ai = svc.service().ai();
  if (!stream || !ai) co_return HostReply::notFound();
  TurnShare share;
  if (!caller.own) {
    const QString who = caller.vid ? QString::number(*caller.vid) : QStringLiteral("?");
    // With four turns open the fifth request sees 4 >= 4 and is refused before the head is sent,
    // while a plain 429 is still possible. Callers without a number share the "?" count.
    if (openTurns()[who] >= kTurnsPerCaller) {
      co_return HostReply::text(429,
                                QStringLiteral("AI 호스트가 바쁩니다 — 진행 중인 요청이 끝난 뒤 다시 보내 주세요"));
    }
    ++openTurns()[who];
    // Set only after the increment, so the destructor never takes back a turn that was not
    // counted.
    share.who = who;
  }
  // From here the status is fixed at 200, so later failures can only be reported as an "error" in
  // the last line.
  stream->begin(200, {{"Content-Type", "application/x-ndjson"}});
  const QString key = turn.jobKey;
  const auto disarm = killWhenClosed(*stream, svc, key);
  QPointer<ChatHost> host(&svc);
  turn.own = caller.own;
  turn.callerGone = [stream] { return !stream->open(); };
  // A slot for at most one unsent progress line, shared by the progress callback that fills it and
  // the drained handler that sends it.
  auto waiting = std::make_shared<std::optional<QByteArray>>();
  QObject::connect(stream.get(), &HostStream::drained, stream.get(), [stream, waiting] {
    // Does nothing when no line waits, or when the window has filled again; in the latter case the
    // line stays for the next drain.
    if (!*waiting || stream->windowFull()) return;
    const QByteArray line = std::move(**waiting);
    // The slot is emptied before the write, so a drain signalled during that write cannot send the
    // same line twice.
    waiting->reset();
    stream->write(line);
  });
  turn.onProgress = [stream, host, key, waiting](const QString& reply, const std::vector<AiAction>& actions) {
    ordered_json j;
    j["reply"] = u8(reply);
    j["actions"] = actionsJson(actions);
    // A full window replaces the waiting line instead of queueing another: if progress 5, 6 and 7
    // arrive while it is full, only 7 is kept. A closed stream skips this branch on purpose, so
    // that the write below fails and stops the run.
    if (stream->open() && stream->windowFull()) {
      *waiting = ndjsonLine(j);
      return;
    }
    // This line is newer than anything waiting; a leftover sent on a later drain would make the
    // reply appear to go backwards.
    waiting->reset();
    if (stream->write(ndjsonLine(j))) return;
    // A failed write is treated as a caller who has gone, so the run is stopped by its job key
    // rather than working on for nobody.
    if (host && host->service().ai()) host->service().ai()->stopRuns(key);
  };
  ordered_json last;
  try {
    const HostTurnResult r = co_await ai->runHostTurn(turn);
    last["reply"] = u8(r.reply);
    last["actions"] = actionsJson(r.actions);
    if (cwdLine) last["cwd"] = u8(*cwdLine);
    last["done"] = true;
  } catch (const RemoteColdRequired&) {
    // A fixed code in place of the exception's text, so the caller can tell this case from an
    // ordinary failure. "done" is set here too, because every outcome must end with a line that
    // carries it.
    last = ordered_json{{"error", "cold_required"}, {"done", true}};
  } catch (const std::exception& e) {
    last = ordered_json{{"error", e.what()}, {"done", true}};
  }
  // The last line holds the final result, and a stale progress line must not follow it on a later
  // drain.
  waiting->reset();
  stream->write(ndjsonLine(last));
  // Must come before end(): finishing the reply normally would otherwise look like a closed caller
  // and stop whatever runs under this key.
  disarm();
  stream->end();
  co_return HostReply::streamedReply();
}

QCoro::Task<HostReply> computeRoute(HostRequest& req, ChatHost& svc, const RouteCaller& caller) {
  const json b = hostBodyObject(req, false);
  HostTurn turn;
  turn.prompt = jr::textOr(b, "prompt");
  const QString key = jr::textOr(b, "key");
  turn.warm = jr::boolOr(b, "warm", false);
  // A fresh number per request, so stopping one compute turn by its key leaves the others alone.
  turn.jobKey = QStringLiteral("compute-%1").arg(nextRequestNumber());
  // Without a key the turn is chat only. With one it gets a resident key that includes the
  // caller's number: caller 7 with key "a" becomes "guest:7:a", so two callers using the same key
  // stay apart.
  if (key.isEmpty()) {
    turn.chatOnly = true;
  } else {
    turn.guestAccount = svc.guestAccountForVid(caller.vid);
    turn.residentKey = QStringLiteral("guest:") + (caller.vid ? QString::number(*caller.vid) : QStringLiteral("?")) +
                       QLatin1Char(':') + key;
  }
  co_return co_await streamTurn(req, svc, std::move(turn), std::nullopt, caller);
}

QCoro::Task<HostReply> dispatchRoute(HostRequest& req, ChatHost& svc, const RouteCaller& caller) {
  const json b = hostBodyObject(req, false);
  HostTurn turn;
  turn.prompt = jr::textOr(b, "prompt");
  const QString thread = jr::textOr(b, "thread");
  const std::optional<int64_t> roomHost = numberAt(b, "room_host");
  // Absent or not an array stays unset, which the room check treats differently from a list.
  // Entries that aren't numbers are skipped: [5, "x", 9] gives 5 and 9.
  std::optional<std::vector<int64_t>> roomBots;
  if (auto it = b.find("room_bots"); it != b.end() && it->is_array()) {
    roomBots.emplace();
    for (const json& v : *it) {
      if (v.is_number()) roomBots->push_back(static_cast<int64_t>(v.get<double>()));
    }
  }
  const std::optional<QString> folder = jr::optText(b, "folder");
  // Checked before any folder is resolved or created, so a refused request leaves nothing behind
  // on disk.
  if (!dispatchAllowedForRoom(svc, thread, caller.vid, roomBots, roomHost)) {
    co_return HostReply::text(403, QStringLiteral("이 기기는 그 방(") +
                                       (thread.isEmpty() ? QStringLiteral("?") : thread) +
                                       QStringLiteral(")의 참여기기가 아닙니다"));
  }
  ChatService& owner = svc.service();
  // Another account's device names no folder of this host: its turn works in the room's own.
  std::optional<QString> named = folder;
  if (!caller.own) {
    const ChatThread* t = svc.find(thread);
    named = t ? t->folder : std::nullopt;
  }
  std::optional<QString> cwd = owner.folders().localRoomFolder(named, thread);
  // Fallback for a guest room with no folder resolved. If the directory cannot be created, cwd
  // stays unset. The slashes are changed only for mkpath; the turn gets the path as the folder
  // service wrote it.
  if (!cwd && !thread.isEmpty() && svc.isGuestRoom(thread)) {
    const QString dir = owner.folders().defaultGuestBotFolder(thread);
    if (QDir().mkpath(QString(dir).replace(QLatin1Char('\\'), QLatin1Char('/')))) cwd = dir;
  }
  turn.cwd = cwd;
  // stopReply builds the same "dispatch-" plus thread key, so the two must change together or
  // /stop no longer reaches dispatched runs.
  turn.jobKey = QStringLiteral("dispatch-") + (thread.isEmpty() ? QString::number(nextRequestNumber()) : thread);
  // The folder is told to the account's own devices only.
  // Named, not a temporary: GCC 12 mishandles a conditional's temporaries inside co_await.
  const QString cwdLine = caller.own ? cwd.value_or(QString()) : QString();
  co_return co_await streamTurn(req, svc, std::move(turn), cwdLine, caller);
}

bool mayAnswerApprovals(ChatService& svc, const RouteCaller& caller) {
  if (caller.own) return true;
  // A guest must present an account, and it has to equal the one the store currently serves;
  // outside guest mode only own devices pass.
  return svc.guestMode() && caller.guestAccount && caller.guestAccount == svc.store().accountId();
}

// Unhandled is tested first, so an error text matters only for an operation that was taken up.
HostReply opReply(const AiOpResult& r) {
  if (!r.handled) return HostReply::notFound();
  if (r.error) return HostReply::jsonError(400, *r.error);
  return HostReply::json(R"({"ok":true})");
}

}  // namespace

bool dispatchAllowedForRoom(ChatHost& svc, const QString& threadId, std::optional<uint64_t> callerVid,
                            const std::optional<std::vector<int64_t>>& roomBots, std::optional<int64_t> roomHost) {
  // Without a number of its own this host cannot be matched against any member list, so it
  // refuses.
  const int64_t self = svc.service().selfVid();
  if (self == 0 || threadId.isEmpty()) return false;
  // Accepts a room this host may not have yet, on the word of the caller that hosts it. Caller 9
  // sending room_host 9 and room_bots [5, 9] passes on host 5 if 9 belongs to the own account.
  // When any condition fails, the local records below decide.
  if (callerVid && roomHost && *roomHost != 0 && *roomHost == static_cast<int64_t>(*callerVid) && roomBots &&
      std::find(roomBots->begin(), roomBots->end(), self) != roomBots->end() && svc.isOwnAccountVid(*callerVid)) {
    return true;
  }
  const ChatThread* t = svc.find(threadId);
  // The saved list counts only for threads not found here; a thread that is present is judged by
  // its own members.
  if (!t) return svc.service().store().settings().roomBotRooms.count(threadId) > 0;
  return t->isRoom && t->hasBot(self);
}

namespace {

// /stop: the thread's runs end, and the runs dispatched for it.
HostReply stopReply(ChatHost& svc, ChatAiHooks* ai, const QString& id) {
  // No value means not found, while zero is a success: a thread with nothing running answers ok
  // with "stopped" 0. Because a missing `ai` also returns here, the next call can use it
  // unchecked.
  const std::optional<int> a = ai ? ai->stopRuns(id) : std::nullopt;
  if (!a) return HostReply::notFound();
  const int n = *a + ai->stopRuns(QStringLiteral("dispatch-") + id).value_or(0);
  svc.service().log(QStringLiteral("§6bm.3 /stop(%1) — 끊은 실행 %2개").arg(id).arg(n));
  ordered_json r;
  r["ok"] = true;
  r["stopped"] = n;
  return HostReply::json(r.dump());
}

// The caller and id are taken by value, so the coroutine keeps its own copies across the wait.
QCoro::Task<HostReply> regenRoute(ChatHost& svc, ChatAiHooks* ai, RouteCaller caller, QString id) {
  if (!ai) co_return HostReply::notFound();
  const AiOpResult r = co_await ai->regenerateInThread(id, caller);
  if (!r.handled) co_return HostReply::notFound();
  if (r.error) co_return HostReply::jsonError(400, *r.error);
  // Read after the wait so that the reply shows the regenerated thread; it may also be gone by
  // then, hence the check.
  auto t = svc.threadWireBytes(id);
  if (!t) co_return HostReply::notFound();
  co_return HostReply::json(std::move(t));
}

QCoro::Task<HostReply> threadModelRoute(const HostRequest* req, ChatAiHooks* ai, RouteCaller caller, QString id) {
  // Refused before the body is read.
  if (!caller.own) co_return HostReply::text(403, QStringLiteral("model control is owner-only"));
  const json b = hostBodyObject(*req, false);
  const QString op = jr::textOr(b, "op", QStringLiteral("set"));
  static const QStringList kOps = {"set", "up", "down", "switch", "task"};
  // Tested against the fixed list before `ai` is looked at, so a wrong op answers 400 even where
  // there is no AI side.
  if (!kOps.contains(op)) co_return HostReply::text(400, QStringLiteral("unknown op"));
  if (!ai) co_return HostReply::notFound();
  const QString model = jr::textOr(b, "model");
  const std::optional<QString> why = jr::optText(b, "why");
  const AiOpResult r = co_await ai->threadModel(id, op, model, why);
  co_return opReply(r);
}

QCoro::Task<HostReply> auditRoute(const HostRequest* req, ChatAiHooks* ai) {
  bool ok = false;
  int64_t n = req->query.queryItemValue(QStringLiteral("n")).toLongLong(&ok);
  // A missing or unreadable count becomes 200; others are clamped, so 0 gives 1 and 5000 gives
  // 1000.
  if (!ok) n = 200;
  n = std::clamp<int64_t>(n, 1, 1000);
  if (!ai) co_return HostReply::notFound();
  const std::optional<ordered_json> events = co_await ai->ruleAuditJson(static_cast<int>(n));
  if (!events) co_return HostReply::notFound();
  ordered_json r;
  r["events"] = *events;
  co_return HostReply::json(r.dump());
}

AiResponseIn readAiResponse(const json& b, const QString& roomId) {
  AiResponseIn in;
  in.roomId = roomId;
  in.qid = jr::textOr(b, "qid");
  in.email = jr::textOr(b, "email");
  in.vid = numberAt(b, "vid").value_or(0);
  in.text = jr::textOr(b, "text");
  in.declined = jr::boolOr(b, "declined", false);
  in.kind = jr::textOr(b, "kind", QStringLiteral("ai_query"));
  // A body without the flag counts as a complete answer; only an explicit false marks a partial
  // one.
  in.final = jr::boolOr(b, "final", true);
  return in;
}

// A live beat when the body has "live", else the reply of a member device's turn.
BotReplyIn readBotReply(const json& b, const QString& roomId) {
  BotReplyIn in;
  in.roomId = roomId;
  // Decided by the key's presence, not its value: {"live": false} is still a beat, one that
  // carries live as false. Text and actions are then not read.
  in.heartbeat = b.contains("live");
  in.cid = jr::textOr(b, "cid");
  in.email = jr::textOr(b, "email");
  in.vid = numberAt(b, "vid").value_or(0);
  in.lvid = numberAt(b, "lvid").value_or(0);
  if (in.heartbeat) {
    in.dev = jr::textOr(b, "dev");
    in.job = jr::textOr(b, "job");
    in.jobLabel = jr::textOr(b, "jobLabel");
    in.order = jr::textOr(b, "order");
    in.live = jr::boolOr(b, "live", true);
  } else {
    in.text = jr::textOr(b, "text");
    if (auto it = b.find("actions"); it != b.end() && it->is_array()) {
      for (const json& a : *it) in.actions.push_back(AiAction::fromJson(a));
    }
  }
  return in;
}

}  // namespace

// An empty result means no route here matched, which includes a known path that needs an id but
// came without one. The child routes hold references to the request and this frame's caller, so
// they must be awaited here, not left running.
QCoro::Task<std::optional<HostReply>> hostAiRoute(HostRequest& req, ChatHost& svc, RouteCaller caller,
                                                  std::optional<QString> id) {
  const QString& path = req.path;
  const bool post = req.method == QLatin1String("POST");
  const bool get = req.method == QLatin1String("GET");
  ChatAiHooks* ai = svc.service().ai();

  if (post && path == QLatin1String("/compute")) co_return co_await computeRoute(req, svc, caller);
  if (post && path == QLatin1String("/dispatch")) co_return co_await dispatchRoute(req, svc, caller);
  if (post && path == QLatin1String("/stop") && id) co_return stopReply(svc, ai, *id);
  if (post && path == QLatin1String("/regen") && id) co_return co_await regenRoute(svc, ai, caller, *id);
  if (post && path == QLatin1String("/thread/model") && id) co_return co_await threadModelRoute(&req, ai, caller, *id);

  // Held calls are answered, and the log is read, only by the account the store serves.
  const bool rulesRoute = (post && path == QLatin1String("/approve")) || (get && path == QLatin1String("/audit"));
  // Runs before either handler, so a refused caller's approval body is never parsed.
  if (rulesRoute && !mayAnswerApprovals(svc.service(), caller)) {
    co_return HostReply::text(403, QStringLiteral("approvals belong to the account's own devices"));
  }
  if (post && path == QLatin1String("/approve")) {
    const json b = hostBodyObject(req, false);
    if (!ai) co_return HostReply::notFound();
    co_return opReply(ai->resolveApprovalLocal(jr::textOr(b, "id"), jr::boolOr(b, "ok", false)));
  }
  if (get && path == QLatin1String("/audit")) co_return co_await auditRoute(&req, ai);

  if (post && path == QLatin1String("/airesponse") && id) {
    AiResponseIn in = readAiResponse(hostBodyObject(req, true), *id);
    if (!ai) co_return HostReply::notFound();
    const AiOpResult r = co_await ai->acceptAiResponse(std::move(in), caller);
    co_return opReply(r);
  }
  if (post && path == QLatin1String("/botreply") && id) {
    BotReplyIn in = readBotReply(hostBodyObject(req, true), *id);
    if (!ai) co_return HostReply::notFound();
    const AiOpResult r = co_await ai->acceptBotReply(std::move(in), caller);
    co_return opReply(r);
  }
  co_return std::nullopt;
}

}  // namespace torvane::app::chat
