// The background-job watch: every tick scans the store's job folders, posts a start note into
// the job's thread, keeps the job's live mark in rooms, posts the result when the job ends or
// its process vanished, and runs a follow-up turn in which the AI looks at the output and
// carries on; a room order waiting for the thread gets the follow-up's answer.
#include <QFile>
#include <QPointer>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"

namespace torvane::app::chat {

namespace {

const QString kBgJobsState = QStringLiteral("bg_jobs_state.json");

}  // namespace

json ChatAi::_readWatchState(const QString& name) {
  const auto dir = svc_.store().dir();
  if (!dir) return json::object();
  QFile f(*dir + QLatin1Char('/') + name);
  if (!f.open(QIODevice::ReadOnly)) return json::object();
  json j = json::parse(f.readAll().toStdString(), nullptr, false);
  return j.is_object() ? j : json::object();
}

void ChatAi::_writeWatchState(const QString& name, const std::string& text) {
  const auto dir = svc_.store().dir();
  if (!dir) return;
  QSaveFile f(*dir + QLatin1Char('/') + name);
  const QByteArray bytes = QByteArray::fromStdString(text);
  if (f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size()) f.commit();
}

void ChatAi::_loadBgJobs() {
  bgLoaded_ = true;
  const json j = _readWatchState(kBgJobsState);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it->is_object()) continue;
    auto flag = [&](const char* k) {
      auto v = it->find(k);
      return v != it->end() && v->is_boolean() && v->get<bool>();
    };
    bgWatch_[QString::fromStdString(it.key())] = BgJobWatch{flag("start"), flag("done"), flag("follow")};
  }
}

void ChatAi::_saveBgJobs() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [id, w] : bgWatch_) {
    j[id.toStdString()] = {{"start", w.start}, {"done", w.done}, {"follow", w.follow}};
  }
  _writeWatchState(kBgJobsState, j.dump());
}

std::optional<QString> ChatAi::_bgJobBlock(const QString& threadId) {
  const auto dir = svc_.store().dir();
  if (!dir) return std::nullopt;
  return BgJobStore::promptBlock(*dir, threadId);
}

void ChatAi::_startBgJobWatch() {
  if (bgTimer_) return;
  if (const auto dir = svc_.store().dir()) BgJobStore::installLaunchers(*dir);
  bgTimer_ = std::make_unique<QTimer>();
  bgTimer_->setInterval(env_.jobTickMs);
  connect(bgTimer_.get(), &QTimer::timeout, this, [this] { svc_.detach(_bgJobTick(), QStringLiteral("bgJobTick")); });
  bgTimer_->start();
}

void ChatAi::_postBgNote(ChatThread& t, const QString& text) {
  _postBotMessage(t, text);
  svc_.store().persist(t);
}

QCoro::Task<void> ChatAi::_bgJobTick() {
  ChatStore& store = svc_.store();
  if (store.isClient() || bgTicking_) co_return;
  bgTicking_ = true;
  QPointer<ChatAi> self(this);
  try {
    if (!bgLoaded_) _loadBgJobs();
    const auto dir = store.dir();
    if (!dir) throw std::runtime_error("no chat store folder");
    const int64_t at = now();
    const std::vector<BgJob> jobs = co_await bgStore_.scan(*dir, at);
    if (!self) co_return;
    bool posted = false;
    const QString email = svc_.selfEmail().value_or(QString()).trimmed();
    for (const BgJob& job : jobs) {
      ChatThread* t = store.find(job.thread);
      if (job.thread.isEmpty() || !t) continue;
      BgJobWatch& w = bgWatch_[job.id];
      if (t->isRoom && !email.isEmpty()) {
        if (!store.isGuestRoom(t->id)) {
          live_.note(t->id, email, job.running(), svc_.selfVid(), job.label, svc_.selfDeviceName(), std::nullopt,
                     job.id, true);
        } else {
          svc_.detach(_sendJobBeat(t->id, job.id, job.label, job.running()), QStringLiteral("bgJobTick"));
        }
      }
      if (!w.start) {
        w.start = true;
        _postBgNote(*t, QStringLiteral("⏳ 백그라운드 작업 시작 — ") + job.label + QStringLiteral("  (job ") + job.id +
                            QStringLiteral(")\n호스트가 추적 중입니다. 끝나면 결과가 이 대화에 자동으로 올라옵니다."));
        posted = true;
      }
      if (job.running()) continue;
      if (!w.done) {
        w.done = true;
        _postBgNote(*t, bgDoneText(job, at));
        _saveBgJobs();
        posted = true;
      }
      if (w.follow || turnLedger_.contains(t->id)) continue;
      w.follow = true;
      _saveBgJobs();
      co_await _bgFollowUpTurn(t->id, job);
      if (!self) co_return;
    }
    if (posted) _saveBgJobs();
    bgStore_.sweep(*dir, at);
  } catch (const std::exception&) {
    if (self) failures_.failed(QStringLiteral("bgJobTick"), std::current_exception());
  }
  if (self) bgTicking_ = false;
}

QCoro::Task<void> ChatAi::_bgFollowUpTurn(QString threadId, BgJob job) {
  QPointer<ChatAi> self(this);
  ChatStore& store = svc_.store();
  const QString outcome = job.vanished ? QStringLiteral("프로세스가 종료 기록 없이 사라졌습니다(비정상 종료 의심)")
                                       : QStringLiteral("exit ") +
                                             (job.exitCode ? QString::number(*job.exitCode) : QStringLiteral("?")) +
                                             QStringLiteral("로 끝났습니다");
  const QString text =
      QStringLiteral("[pelsune 자동] 백그라운드 작업 \"") + job.label + QStringLiteral("\"(job ") + job.id +
      QStringLiteral(")이 ") + outcome + QStringLiteral(". 로그: ") + job.outLog + QStringLiteral(", ") + job.errLog +
      QStringLiteral(
          ". 산출물을 직접 확인하고(있다고 가정하지 말 것) 하던 작업을 이어서 진행한 뒤 사용자에게 보고하세요. 이어갈 "
          "작업이 없으면 결과만 짧게 보고하세요.");
  const ChatThread* t = store.find(threadId);
  if (!t) co_return;
  const int64_t firstIndex = static_cast<int64_t>(t->messages.size());
  const int64_t since = now();
  const int64_t ticket = turnLedger_.enter(threadId);
  store.notifyThreads();
  try {
    TurnOptions o;
    co_await _runTurn(threadId, text, {}, o);
  } catch (const std::exception& e) {
    if (self) log(QStringLiteral("bgJob follow-up turn FAILED: ") + QString::fromUtf8(e.what()));
  }
  if (!self) co_return;
  turnLedger_.leave(threadId, ticket);
  _finishTurn(threadId);
  store.notifyThreads();
  if (!env_.pendingRoomOrderFor || !env_.postRoomOrderReply) co_return;
  const std::optional<QString> order = env_.pendingRoomOrderFor(threadId);
  if (!order) co_return;
  t = store.find(threadId);
  if (!t) co_return;
  const QString answer = _lastPlainAssistantText(*t, firstIndex);
  const bool more = co_await _hasLiveBgJob(threadId, since);
  if (!self) co_return;
  QCoro::Task<void> posted = env_.postRoomOrderReply(*order, threadId, answer, !more);
  co_await std::move(posted);
}

QCoro::Task<bool> ChatAi::_hasLiveBgJob(QString threadId, int64_t since) {
  QPointer<ChatAi> self(this);
  try {
    const auto dir = svc_.store().dir();
    if (!dir) co_return false;
    const std::vector<BgJob> jobs = co_await bgStore_.scan(*dir, now());
    for (const BgJob& j : jobs) {
      if (j.thread == threadId && j.running() && j.startedAt >= since - 5) co_return true;
    }
  } catch (const std::exception&) {
    if (self) failures_.failed(QStringLiteral("bgJob scan"), std::current_exception());
  }
  co_return false;
}

}  // namespace torvane::app::chat
