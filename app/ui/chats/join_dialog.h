#pragma once
// The join-by-code dialog's state and its run: the code, the five stages with their times,
// retry notes and the failed stage, the 200 ms ticker while a join runs, and the end of a join
// (My Projects and the snack bar). A run outlives its dialog: once the dialog is closed (Hide,
// Cancel, Close or gone) nothing changes its state any more.
#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/chat/rooms/chat_rooms.h"
#include "app/ui/chats/chat_list_env.h"
#include "app/ui/kit/qo_row_list.h"

namespace torvane::app::ui {

class ShellNav;
// The join's five stages; a state of 0 pending, 1 active, 2 done, 3 failed.
class JoinStageRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by JoinDialog")
 public:
  enum Role { LabelRole = Qt::UserRole + 1, StageStateRole, SubRole, TimeRole };
  Q_ENUM(Role)
  explicit JoinStageRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "label", parent) {}
};

class JoinDialog : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString title READ title NOTIFY runChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY runChanged)
  Q_PROPERTY(bool entry READ entry NOTIFY runChanged)
  Q_PROPERTY(QString error READ error NOTIFY runChanged)
  Q_PROPERTY(bool slow READ slow NOTIFY slowChanged)
  // The rows change at every tick of the running stage's clock.
  Q_PROPERTY(torvane::app::ui::JoinStageRows* stages READ stages CONSTANT)
  Q_PROPERTY(QStringList actions READ actions NOTIFY runChanged)
  Q_PROPERTY(bool closed READ closed NOTIFY closedChanged)
 public:
  // Made by QML: ChatListEnv::forQml and the engine's ShellNav in classBegin.
  explicit JoinDialog(QObject* parent = nullptr);
  // Made in C++: on `env`'s parts, ending a join on `nav`.
  JoinDialog(ChatListEnv env, ShellNav& nav, QObject* parent = nullptr) : JoinDialog(parent) {
    st_->env = std::move(env);
    st_->nav = &nav;
  }
  ~JoinDialog() override;
  void classBegin() override;
  void componentComplete() override {}

  QString title() const;
  bool busy() const { return st_->busy; }
  bool entry() const { return !st_->busy && !st_->error; }
  QString error() const { return st_->error.value_or(QString()); }
  bool slow() const;
  JoinStageRows* stages() { return &stages_; }
  QStringList actions() const;
  bool closed() const { return st_->closed; }

  // Join / Try again with the field's text; a blank code does nothing.
  Q_INVOKABLE void run(const QString& code);
  // Hide (the join goes on), Cancel and Close.
  Q_INVOKABLE void close();
  // The last action of the row, or the first.
  Q_INVOKABLE void act(int index, const QString& code);

  static QString secondsText(double secs);

 signals:
  // The run's state: busy, failed or waiting for a code, with the title and the actions.
  void runChanged();
  void slowChanged();
  void closedChanged();
  void closeRequested();

 private:
  struct State {
    std::set<chat::JoinStage> done;
    std::map<chat::JoinStage, QString> details;
    std::map<chat::JoinStage, double> times;  // seconds
    std::optional<chat::JoinStage> active;
    std::optional<QString> retry;
    std::optional<QString> error;
    std::optional<chat::JoinStage> failed;
    bool busy = false;
    bool closed = false;
    std::optional<int64_t> stageStart, runStart;  // epoch ms
    std::function<void()> changed;
    std::function<void()> stopTicker;
    ChatListEnv env;
    ShellNav* nav = nullptr;  // where a finished join selects My Projects
    int64_t now() const { return env.nowMs(); }
  };
  QVariantList stageRows() const;
  static void bump(const std::shared_ptr<State>& st, const std::function<void(State&)>& change);
  static QCoro::Task<void> runTask(std::shared_ptr<State> st, QString code);

  std::shared_ptr<State> st_ = std::make_shared<State>();
  QTimer ticker_;
  JoinStageRows stages_;
};

}  // namespace torvane::app::ui
