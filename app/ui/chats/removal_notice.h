#pragma once
// The notice for the joined rooms whose host removed this account: one notice for all of them
// after the next frame of a change, OK deletes them in list order with a log line each and a
// snack bar. One per home shell; it follows the changes the shell follows.
#include <QCoroTask>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

#include "app/ui/chats/chat_list_env.h"
#include "app/ui/kit/qo_row_list.h"

namespace torvane::app::ui {

class ShellNav;
// The notice's rooms, one box each; `many` when it names more than one.
class RemovedRoomRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by RemovalNotice")
 public:
  enum Role { RoomIdRole = Qt::UserRole + 1, TitleRole, HostRole, TimeRole, ManyRole };
  Q_ENUM(Role)
  explicit RemovedRoomRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "roomId", parent) {}
};

class RemovalNotice : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(bool showing READ showing NOTIFY showingChanged)
  Q_PROPERTY(bool many READ many NOTIFY roomsChanged)
  Q_PROPERTY(QString title READ title NOTIFY roomsChanged)
  Q_PROPERTY(torvane::app::ui::RemovedRoomRows* rooms READ rooms CONSTANT)
  Q_PROPERTY(QString explanation READ explanation NOTIFY roomsChanged)
  Q_PROPERTY(QString note READ note NOTIFY roomsChanged)
  Q_PROPERTY(bool announcing READ announcing NOTIFY announcingChanged)
 public:
  // Made by QML: ChatListEnv::forQml and the engine's ShellNav in classBegin.
  explicit RemovalNotice(QObject* parent = nullptr) : QObject(parent) {}
  void classBegin() override;
  void componentComplete() override {}

  bool showing() const { return showing_; }
  bool many() const { return ids_.size() > 1; }
  QString title() const;
  RemovedRoomRows* rooms() { return &rooms_; }
  QString explanation() const;
  QString note() const;
  bool announcing() const { return announcing_; }

  // Looks for removed rooms and schedules the notice (nothing while one is pending or showing).
  Q_INVOKABLE void maybeAnnounce();
  // OK: the rooms go.
  Q_INVOKABLE void acknowledge();
  QCoro::Task<void> acknowledgeTask();

 signals:
  void showingChanged();
  // The notice's texts, for the removed rooms it names.
  void roomsChanged();
  void announcingChanged();

 private:
  void show();

  ChatListEnv env_;
  ShellNav* nav_ = nullptr;

  bool announcing_ = false;
  bool showing_ = false;
  QStringList ids_, titles_;
  RemovedRoomRows rooms_;
  std::optional<QString> other_;
};

}  // namespace torvane::app::ui
