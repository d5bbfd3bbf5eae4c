/*
 * Moves detached jobs through their chat steps, driven by a timer. start() launches tick() at an
 * interval, tick() takes a scan from jobs_, and marks_ records which steps a job has passed, so a
 * restart that reloads them does not post the same notes again. ticking_ keeps ticks from
 * overlapping, since one may wait through a whole follow-up turn. Coroutines here hold a weak
 * reference to life_ and test it after a wait before touching members.
 */
#include "app/chat/ai/bg_job_watch.h"

#include <QFile>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include "app/chat/store/chat_store.h"

namespace torvane::app::chat {

namespace {

const QString kBgJobsState = QStringLiteral("bg_jobs_state.json");

}  // namespace

json readWatchState(ChatStore& store, const QString& name) {
  const auto dir = store.dir();
  if (!dir) return json::object();
  QFile f(*dir + QLatin1Char('/') + name);
  if (!f.open(QIODevice::ReadOnly)) return json::object();
  // With exceptions off, damaged text parses to a discarded value, which is no object and so ends
  // as the empty object below.
  json j = json::parse(f.readAll().toStdString(), nullptr, false);
  return j.is_object() ? j : json::object();
}

void writeWatchState(ChatStore& store, const QString& name, const std::string& text) {
  const auto dir = store.dir();
  if (!dir) return;
  QSaveFile f(*dir + QLatin1Char('/') + name);
  const QByteArray bytes = QByteArray::fromStdString(text);
  // QSaveFile replaces the target at commit(), so a failed open or a short write leaves the
  // previous state file in place.
  if (f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size()) f.commit();
}

BgJobWatch::BgJobWatch(Deps deps) : deps_(std::move(deps)) {}

BgJobWatch::~BgJobWatch() = default;

void BgJobWatch::load() {
  loaded_ = true;
  const json j = readWatchState(deps_.store, kBgJobsState);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_object()) continue;
    auto flag = [&](const char* k) {
      auto v = it->find(k);
      return v != it->end() && v->is_boolean() && v->get<bool>();
    };
    marks_[QString::fromStdString(it.key())] = Marks{flag("start"), flag("done"), flag("follow")};
  }
}

void BgJobWatch::save() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [id, w] : marks_) {
    j[id.toStdString()] = {{"start", w.start}, {"done", w.done}, {"follow", w.follow}};
  }
  writeWatchState(deps_.store, kBgJobsState, j.dump());
}

std::optional<QString> BgJobWatch::promptBlock(const QString& threadId) {
  const auto dir = deps_.store.dir();
  if (!dir) return std::nullopt;
  return BgJobStore::promptBlock(*dir, threadId);
}

void BgJobWatch::start() {
  if (timer_) return;
  if (const auto dir = deps_.store.dir()) BgJobStore::installLaunchers(*dir);
  timer_ = std::make_unique<QTimer>();
  timer_->setInterval(deps_.side.jobTickMs());
  // The timer is also the context object, so the connection ends with it.
  QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(),
                   [this] { deps_.side.detach(tick(), QStringLiteral("bgJobTick")); });
  timer_->start();
}

QCoro::Task<void> BgJobWatch::tick() {
  ChatStore& store = deps_.store;
  if (store.isClient() || ticking_) co_return;
  ticking_ = true;
  const std::weak_ptr<int> alive = life_;
  try {
    if (!loaded_) load();
    const auto dir = store.dir();
    if (!dir) throw std::runtime_error("no chat store folder");
    const int64_t at = deps_.side.now();
    const std::vector<BgJob> jobs = co_await jobs_.scan(*dir, at);
    if (alive.expired()) co_return;
    bool posted = false;
    for (const BgJob& job : jobs) {
      const ChatThread* t = store.find(job.thread);
      if (job.thread.isEmpty() || !t) continue;
      // A std::map reference stays valid while other ids are inserted, so w can be held through
      // the loop.
      Marks& w = marks_[job.id];
      deps_.side.showJobLive(*t, job);
      if (!w.start) {
        w.start = true;
        deps_.side.postJobNote(job.thread,
                               QStringLiteral("⏳ 백그라운드 작업 시작 — ") + job.label + QStringLiteral("  (job ") +
                                   job.id +
                                   QStringLiteral(")\n호스트가 추적 중입니다. 끝나면 결과가 이 대화에 자동으로 "
                                                  "올라옵니다."));
        posted = true;
      }
      if (job.running()) continue;
      if (!w.done) {
        w.done = true;
        deps_.side.postJobNote(job.thread, bgDoneText(job, at));
        // Saved at once rather than at the end of the loop, because the follow-up below may
        // suspend this tick for long.
        save();
        posted = true;
      }
      // A busy thread keeps follow false, so a later tick tries again.
      if (w.follow || deps_.store.isThreadBusy(job.thread)) continue;
      w.follow = true;
      // The mark is stored before the turn is awaited, so quitting during the turn does not start
      // it a second time.
      save();
      co_await deps_.side.followUpJob(job.thread, job);
      if (alive.expired()) co_return;
    }
    if (posted) save();
    jobs_.sweep(*dir, at);
  } catch (const std::exception&) {
    if (!alive.expired()) deps_.failures.failed(QStringLiteral("bgJobTick"), std::current_exception());
  }
  if (!alive.expired()) ticking_ = false;
}

QCoro::Task<bool> BgJobWatch::hasLiveJob(QString threadId, int64_t since) {
  const std::weak_ptr<int> alive = life_;
  try {
    const auto dir = deps_.store.dir();
    if (!dir) co_return false;
    const std::vector<BgJob> jobs = co_await jobs_.scan(*dir, deps_.side.now());
    for (const BgJob& j : jobs) {
      // With since = 100, a job started at 95 still counts and one started at 94 does not.
      if (j.thread == threadId && j.running() && j.startedAt >= since - 5) co_return true;
    }
  } catch (const std::exception&) {
    if (!alive.expired()) deps_.failures.failed(QStringLiteral("bgJob scan"), std::current_exception());
  }
  co_return false;
}

}  // namespace torvane::app::chat
