/*
 * Carries talk jobs found in the rooms' folders over into the rooms' chat threads. A timer starts
 * tick, which walks the job folders, lets adopt claim unknown jobs and postResults pick up new
 * result files, and gathers the messages in a Pass that these coroutines share. When the walk
 * ends, the messages go to the store and then the record of what was posted is written. File reads
 * are spread over the event loop, so the object can be gone after a co_await; a weak pointer to
 * life_ tells the coroutines when to stop touching members.
 */
#include "app/chat/ai/talk_job_watch.h"

#include <QDir>
#include <QFileInfo>

#include <QCoroTimer>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/chat/ai/bg_job_watch.h"
#include "app/chat/ai/turn_support.h"
#include "app/chat/rooms/room_folder.h"
#include "app/chat/store/chat_store.h"
#include "app/core/display_name.h"

namespace torvane::app::chat {

namespace {

constexpr int kTalkBatch = 64;
const QString kTalkJobsState = QStringLiteral("talk_room_jobs.json");

}  // namespace

// One pass of the watch: the messages it posts, by room, are written once at its end.
struct TalkJobWatch::Pass {
  bool changed = false;
  int reads = 0;
  std::map<QString, std::vector<ChatMessage>> posts;
  // The room has an assistant message of `text`, posted before or in this pass.
  bool hasReply(const ChatThread& room, const QString& text) const {
    auto same = [&](const ChatMessage& m) { return m.role == ChatRole::assistant && m.text == text; };
    if (std::any_of(room.messages.begin(), room.messages.end(), same)) return true;
    const auto it = posts.find(room.id);
    return it != posts.end() && std::any_of(it->second.begin(), it->second.end(), same);
  }
};

TalkJobWatch::TalkJobWatch(Deps deps) : deps_(std::move(deps)) {}

TalkJobWatch::~TalkJobWatch() = default;

void TalkJobWatch::load() {
  loaded_ = true;
  const json j = readWatchState(deps_.store, kTalkJobsState);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_object()) continue;
    Job w;
    auto text = [&](const char* k) {
      auto v = it->find(k);
      return v != it->end() && v->is_string() ? QString::fromStdString(v->get<std::string>()) : QString();
    };
    w.thread = text("thread");
    w.to = text("to");
    if (auto p = it->find("posted"); p != it->end() && p->is_boolean()) w.queryPosted = p->get<bool>();
    if (auto s = it->find("seen"); s != it->end() && s->is_array()) {
      for (const json& k : *s)
        if (k.is_string()) w.seen.insert(QString::fromStdString(k.get<std::string>()));
    }
    jobs_[QString::fromStdString(it.key())] = std::move(w);
  }
}

void TalkJobWatch::save() {
  // ordered_json keeps insertion order and jobs_ is a sorted map, so the same state gives the same
  // text.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [id, w] : jobs_) {
    nlohmann::ordered_json seen = nlohmann::ordered_json::array();
    QStringList keys(w.seen.begin(), w.seen.end());
    keys.sort();
    for (const QString& k : keys) seen.push_back(k.toStdString());
    j[id.toStdString()] = {{"thread", w.thread.toStdString()},
                           {"to", w.to.toStdString()},
                           {"posted", w.queryPosted},
                           {"seen", seen}};
  }
  writeWatchState(deps_.store, kTalkJobsState, j.dump());
}

void TalkJobWatch::start() {
  if (timer_) return;
  timer_ = std::make_unique<QTimer>();
  timer_->setInterval(deps_.side.jobTickMs());
  // The timer is also the connection's context and is owned by this object, so the lambda cannot
  // fire with a dead this. The first pass comes one interval after start, not at once.
  QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(),
                   [this] { deps_.side.detach(tick(), QStringLiteral("talkJobTick")); });
  timer_->start();
}

QCoro::Task<bool> TalkJobWatch::pause() {
  // The weak pointer is a local of the coroutine, so it can be read after the sleep even when this
  // object is gone; no member may be used before that check.
  const std::weak_ptr<int> alive = life_;
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  co_return !alive.expired();
}

QCoro::Task<bool> TalkJobWatch::breathe(std::shared_ptr<Pass> pass) {
  // The counter lives in the pass, so it runs on across jobs: reads 64, 128 and so on yield to the
  // event loop, the others go straight on.
  if (++pass->reads % kTalkBatch == 0) co_return co_await pause();
  co_return true;
}

QStringList TalkJobWatch::roomFolders() const {
  const ChatStore& store = deps_.store;
  QStringList folders;
  for (const ChatThread* t : store.threads()) {
    if (!t->isRoom || store.isGuestRoom(t->id) || !t->folder || t->folder->isEmpty()) continue;
    // Rooms can share a folder. It is walked once, because each job's order names the thread it
    // belongs to.
    if (!folders.contains(*t->folder)) folders << *t->folder;
  }
  return folders;
}

// A job seen for the first time: its order names a room of this store, whose thread gets the
// query as this device's bot message; jobs of no room are skipped from now on.
QCoro::Task<TalkJobWatch::Step> TalkJobWatch::adopt(std::shared_ptr<Pass> pass, QString id, QString jobDir) {
  const auto order = readUtf8File(jobDir + QStringLiteral("/order.md"));
  if (!co_await breathe(pass)) co_return Step::gone;
  const auto split = order ? splitFrontmatter(*order) : std::nullopt;
  // Unlike a job of no room, this one is not put into skip_, so a job folder whose order file is
  // still being written is tried again on the next tick.
  if (!split) co_return Step::skip;
  const auto& [keys, body] = *split;
  const auto threadIt = keys.find(QStringLiteral("thread"));
  const QString threadId = threadIt == keys.end() ? QString() : threadIt->second;
  const ChatThread* room = threadId.isEmpty() ? nullptr : deps_.store.find(threadId);
  if (!room || !room->isRoom) {
    skip_.insert(id);
    co_return Step::skip;
  }
  Job w;
  w.thread = threadId;
  if (auto to = keys.find(QStringLiteral("to")); to != keys.end()) {
    w.to = to->second;
    // Drops every bracket, so a list such as "[pc-a, pc-b]" is shown as "pc-a, pc-b".
    w.to.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
  }
  // A body of 700 UTF-16 units stays whole; one of 701 becomes its first 700 and an ellipsis.
  const QString query = body.size() > 700 ? body.left(700) + QStringLiteral("…") : body;
  ChatMessage m(ChatRole::assistant,
                QStringLiteral("→ ") + w.to + QStringLiteral(" 질의 (talk ") + id + QStringLiteral(")\n\n") + query,
                deps_.side.now());
  const auto [label, badge] = deps_.side.roomBotOf(*room);
  m.botLabel = label;
  m.botBadge = badge;
  pass->posts[room->id].push_back(std::move(m));
  w.queryPosted = true;
  // From now on tick finds the id in jobs_ and goes straight to the results. In this pass the
  // query is already queued, so it stands ahead of them.
  jobs_[id] = std::move(w);
  pass->changed = true;
  co_return Step::next;
}

// Each new result file of a job goes into its room once, as the answering device's bot message.
QCoro::Task<bool> TalkJobWatch::postResults(std::shared_ptr<Pass> pass, QString id, QString jobDir) {
  const QString threadId = jobs_[id].thread;
  const QDir results(jobDir + QStringLiteral("/results"));
  if (!results.exists()) co_return true;
  QStringList files;
  for (const QString& dev : results.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    for (const QFileInfo& fi : QDir(results.filePath(dev)).entryInfoList(QDir::Files)) {
      if (fi.fileName().endsWith(QLatin1String(".md"))) files << fi.filePath();
    }
  }
  // Full paths are sorted, so the posting order follows device and then file name, whatever order
  // the file system lists them in.
  files.sort();
  for (const QString& file : files) {
    const QFileInfo fi(file);
    const QString dev = fi.dir().dirName();
    const QString key = dev + QLatin1Char('/') + fi.fileName();
    if (jobs_[id].seen.count(key)) continue;
    const auto text = readUtf8File(file);
    if (!co_await breathe(pass)) co_return false;
    const auto split = text ? splitFrontmatter(*text) : std::nullopt;
    // Not marked as seen, so a file that is still empty or incomplete is read again on the next
    // tick.
    if (!split || split->second.isEmpty()) continue;
    // Looked up again for each file, because a pause in breathe lets other code change the store
    // and an older pointer could dangle.
    const ChatThread* room = deps_.store.find(threadId);
    if (!room || !room->isRoom) break;
    const QString& result = split->second;
    // The text is checked as well as the key, so results already in the room are not doubled when
    // the saved state lacks them.
    if (!pass->hasReply(*room, result)) {
      const RoomBot* bot = nullptr;
      for (const RoomBot& b : room->bots) {
        if (b.device == dev) {
          bot = &b;
          break;
        }
      }
      // A device that is no bot of this room, or whose bot has no owner, is labelled with this
      // account's own email.
      const QString owner = bot && !bot->owner.isEmpty() ? bot->owner : deps_.side.ownEmail().value_or(QString());
      ChatMessage m(ChatRole::assistant, result, deps_.side.now());
      m.botLabel = display_name::shortDisplayName(owner) + QLatin1Char('(') + dev + QLatin1Char(')');
      m.botBadge = display_name::aiSourceBadge(bot ? bot->ai : QStringLiteral("borrow"), dev);
      pass->posts[room->id].push_back(std::move(m));
    }
    // Also marked when the text was already there, otherwise the file would be read again on every
    // tick.
    jobs_[id].seen.insert(key);
    pass->changed = true;
  }
  co_return true;
}

QCoro::Task<void> TalkJobWatch::tick() {
  ChatStore& store = deps_.store;
  // A pass can be suspended when the timer fires again; the second tick returns here, so passes
  // never overlap.
  if (store.isClient() || ticking_) co_return;
  ticking_ = true;
  const std::weak_ptr<int> alive = life_;
  auto pass = std::make_shared<Pass>();
  try {
    if (!loaded_) load();
    for (const QString& folder : roomFolders()) {
      // Jobs are keyed by folder name alone, so one that moves from jobs to archive keeps its
      // record and is not posted anew.
      for (const char* sub : {".talk/jobs", ".talk/archive"}) {
        const QDir jobsDir(joinPath(folder, QString::fromLatin1(sub)));
        if (!jobsDir.exists()) continue;
        for (const QString& id : jobsDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
          if (skip_.count(id)) continue;
          const QString jobDir = jobsDir.filePath(id);
          if (!jobs_.count(id)) {
            const Step step = co_await adopt(pass, id, jobDir);
            // ticking_ is not reset here: gone means that this object and its members no longer
            // exist.
            if (step == Step::gone) co_return;
            if (step == Step::skip) continue;
          }
          const bool more = co_await postResults(pass, id, jobDir);
          if (!more) co_return;
        }
      }
    }
  } catch (const std::exception&) {
    // An exception ends the walk, not the pass. What was gathered before it is still posted and
    // saved below, as jobs_ already counts it as posted.
    if (!alive.expired()) deps_.failures.failed(QStringLiteral("talkJobTick"), std::current_exception());
  }
  if (alive.expired()) co_return;
  // A pass can post hundreds of messages into a room: the store's writer thread writes the
  // rooms, and the state file is written in a slice of the loop of its own.
  for (auto& [id, posts] : pass->posts) {
    store.appendMessages(id, std::move(posts), ThreadWrite{.bump = true, .save = true, .offLoop = true});
  }
  if (!pass->posts.empty()) {
    const bool more = co_await pause();
    if (!more) co_return;
  }
  // A pass that found nothing new leaves the state file alone.
  if (pass->changed) save();
  ticking_ = false;
}

}  // namespace torvane::app::chat
