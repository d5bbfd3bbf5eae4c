/*
 * Drives a join by code and turns its progress into the rows, texts and buttons the dialog shows.
 * run() resets a State held by shared_ptr and detaches runTask(), whose step callback edits that
 * State through bump(). The State's changed hook then emits the dialog's signals and rebuilds the
 * stage rows, while the ticker refreshes the running clock in between. The task works on the State
 * and not on the dialog, so the join can finish after the dialog is destroyed.
 */
#include "app/ui/chats/join_dialog.h"

#include <cmath>

#include "app/chat/chat_service.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_shell.h"
#include "app/ui/chats/chat_list_env.h"
#include "app/ui/chats/chats_texts.h"
#include "app/ui/shell/shell_nav.h"

namespace torvane::app::ui {
namespace {

using chat::JoinStage;
constexpr JoinStage kStages[] = {JoinStage::code, JoinStage::host, JoinStage::connect, JoinStage::thread,
                                 JoinStage::bot};
QString t(const char* key) { return chatsText(QString::fromLatin1(key)); }
QString labelOf(JoinStage s) {
  switch (s) {
    case JoinStage::code: return t("stageCode");
    case JoinStage::host: return t("stageHost");
    case JoinStage::connect: return t("stageConnect");
    case JoinStage::thread: return t("stageThread");
    case JoinStage::bot: return t("stageBot");
  }
  return {};
}

}  // namespace

JoinDialog::JoinDialog(QObject* parent) : QObject(parent) {
  ticker_.setInterval(200);
  // Elapsed time and slow() depend on the clock, so they need refreshing even when no step
  // arrives.
  connect(&ticker_, &QTimer::timeout, this, [this] {
    stages_.set(stageRows());
    emit slowChanged();
  });
  st_->changed = [this] {
    emit runChanged();
    stages_.set(stageRows());
    emit slowChanged();
    emit closedChanged();
  };
  st_->stopTicker = [this] { ticker_.stop(); };
  stages_.set(stageRows());
}

void JoinDialog::classBegin() {
  // The default constructor leaves env and nav unset, and run() needs both; QML calls classBegin
  // before it assigns properties.
  st_->env = ChatListEnv::forQml(this);
  st_->nav = qml::coreParts(this).nav;
}

JoinDialog::~JoinDialog() {
  // The run may go on; this view and its ticker go.
  st_->closed = true;
  // Both hooks capture this, and a running task may keep the State alive longer, so they are
  // emptied before the dialog goes.
  st_->changed = {};
  st_->stopTicker = {};
}

QString JoinDialog::secondsText(double secs) {
  // Rounds half up to one decimal: 1.25 becomes floor(13.0) / 10, shown as 1.3.
  return t("seconds").arg(QString::number(std::floor(secs * 10 + 0.5) / 10, 'f', 1));
}

QString JoinDialog::title() const { return t(st_->busy ? "joiningTitle" : "joinTitle"); }

bool JoinDialog::slow() const { return st_->busy && st_->runStart && st_->now() - *st_->runStart >= 5000; }

QVariantList JoinDialog::stageRows() const {
  QVariantList out;
  const State& s = *st_;
  for (JoinStage g : kStages) {
    int state = 0;
    // The order decides when a stage is in more than one set: failed wins over done, and done over
    // active.
    if (s.failed == g)
      state = 3;
    else if (s.done.count(g))
      state = 2;
    else if (s.active == g)
      state = 1;
    QString sub;
    // While the active stage is retrying, its retry note takes the place of any stored detail.
    if (s.active == g && s.retry)
      sub = g == JoinStage::host ? t("waitPropagate").arg(*s.retry) : t("openingPath").arg(*s.retry);
    else if (auto it = s.details.find(g); it != s.details.end())
      sub = it->second;
    QString time;
    if (auto it = s.times.find(g); it != s.times.end())
      time = secondsText(it->second);
    else if (s.active == g && s.stageStart)
      time = secondsText(double(s.now() - *s.stageStart) / 1000.0);
    out << QVariantMap{{QStringLiteral("label"), labelOf(g)},
                       {QStringLiteral("stageState"), state},
                       {QStringLiteral("sub"), sub},
                       {QStringLiteral("time"), time}};
  }
  return out;
}

// The order matters to act(), which takes index 0 as closing and any other index as running the
// code.
QStringList JoinDialog::actions() const {
  if (st_->busy) return {t("hide")};
  if (st_->error) return {t("close"), t("tryAgain")};
  return {t("cancel"), t("join")};
}

void JoinDialog::bump(const std::shared_ptr<State>& st, const std::function<void(State&)>& change) {
  if (st->closed) return;
  change(*st);
  if (st->changed) st->changed();
}

void JoinDialog::close() {
  st_->closed = true;
  ticker_.stop();
  emit closedChanged();
  emit closeRequested();
}

void JoinDialog::act(int index, const QString& code) {
  if (st_->busy || index == 0)
    close();
  else
    run(code);
}

void JoinDialog::run(const QString& code) {
  const QString c = code.trimmed();
  if (c.isEmpty() || st_->busy || st_->closed) return;
  bump(st_, [](State& s) {
    s.busy = true;
    s.error.reset();
    s.failed.reset();
    s.done.clear();
    s.details.clear();
    s.times.clear();
    s.active.reset();
    s.retry.reset();
    s.runStart = s.now();
  });
  if (!ticker_.isActive()) ticker_.start();
  st_->env.service().detach(runTask(st_, c), QStringLiteral("joinByCode"));
}

QCoro::Task<void> JoinDialog::runTask(std::shared_ptr<State> st, QString code) {
  chat::ChatService& svc = st->env.service();
  auto onStep = [st](const chat::JoinStep& step) {
    bump(st, [&](State& s) {
      if (step.done) {
        s.done.insert(step.stage);
        if (!step.detail.isEmpty()) s.details[step.stage] = step.detail;
        // A done step for a stage that is not active is marked done but gets no time, and the
        // active stage keeps its clock.
        if (s.active == step.stage) {
          if (s.stageStart) s.times[step.stage] = double(s.now() - *s.stageStart) / 1000.0;
          s.active.reset();
          s.retry.reset();
        }
      } else if (step.retry) {
        // stageStart stays as it was, so the stage's time includes its retries.
        s.retry = *step.retry;
      } else {
        s.active = step.stage;
        s.stageStart = s.now();
        s.retry.reset();
      }
    });
  };
  std::optional<QString> title;
  QString failure;
  bool ok = true;
  try {
    title = co_await svc.rooms().redeemInvite(code, onStep);
  } catch (const chat::JoinError& e) {
    ok = false;
    failure = e.text();
  } catch (const std::exception& e) {
    ok = false;
    failure = QString::fromUtf8(e.what());
  }
  // The hook is empty once the dialog has been destroyed, hence the check.
  if (st->stopTicker) st->stopTicker();
  if (!ok) {
    bump(st, [&](State& s) {
      s.busy = false;
      // Has to be copied before active is reset. If the join fails between stages, active is empty
      // and no row is marked, leaving just the error text.
      s.failed = s.active;
      s.active.reset();
      s.retry.reset();
      s.error = failure;
    });
    co_return;
  }
  const std::optional<double> elapsed = st->runStart ? std::optional<double>(double(st->now() - *st->runStart) / 1000.0)
                                                     : std::nullopt;
  const std::optional<QString> warning = svc.rooms().takeJoinMemberWarning();
  // Read before closed is set: an open dialog is told that it is now closed, while one already
  // hidden gets no more signals. The navigation and the message below happen in both cases.
  const bool shown = !st->closed;
  st->busy = false;
  st->closed = true;
  if (shown && st->changed) st->changed();
  st->nav->setListTab(ShellNav::Pelsune);
  st->nav->requestSelect(1);
  const ChatListEnv& env = st->env;
  // A warning replaces the joined message instead of being added to it.
  if (warning) {
    env.message(*warning, AppShell::warning);
    co_return;
  }
  const QString name = title && !title->trimmed().isEmpty() ? *title : t("joinedRoomWord");
  QString text = t("joined").arg(name);
  if (elapsed) text += QStringLiteral(" · ") + secondsText(*elapsed);
  env.message(text, AppShell::normal);
}

}  // namespace torvane::app::ui
