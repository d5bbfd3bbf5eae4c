#pragma once
// The sidebar's rules: its width preference (sidebar_width_prefs.json), the New project flow,
// and the new-room dialog's form.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace torvane::app {
class AppShell;
namespace chat {
class ChatService;
}  // namespace chat
}  // namespace torvane::app

namespace torvane::app::ui {

// One per app, made by the composition; QML's singleton is the engine's (its parts').
class SidebarWidthPrefs : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double width READ width NOTIFY widthChanged)
 public:
  static constexpr double kDefault = 240.0, kMin = 180.0, kMax = 480.0;
  static SidebarWidthPrefs* create(QQmlEngine*, QJSEngine*);
  // No default constructor: QML would make its own instance with it instead of calling create().
  explicit SidebarWidthPrefs(QObject* parent) : QObject(parent) {}
  double width() const { return width_; }
  static double clamp(double w);
  // The first call of a run reads the file; a missing or bad file leaves the width.
  Q_INVOKABLE void load();
  Q_INVOKABLE void save();
  Q_INVOKABLE void setWidth(double w);
  // A double tap on the handle.
  Q_INVOKABLE void resetWidth();
  // Back to a run's start (tests).
  void reset();

 signals:
  void widthChanged();

 private:
  double width_ = kDefault;
  bool loaded_ = false;
};

// Where a borrowed-engine device keeps its rooms on the host; unset: the chat's member folder.
using HostMemberDir = std::function<QCoro::Task<std::optional<QString>>()>;
void setHostMemberDirProvider(HostMemberDir provider);
// The folder picker: given the confirm text, the picked folder or none.
using FolderPicker = std::function<std::optional<QString>(const QString& confirm)>;
void setFolderPicker(FolderPicker picker);

// Made by QML: the chat and the shell are the engine's Torvane.Core ones (classBegin).
class SidebarController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString pickRoomHint READ pickRoomHint NOTIFY pickRoomHintChanged)
 public:
  explicit SidebarController(QObject* parent = nullptr) : QObject(parent) {}
  // Made in C++: the chat and the shell it works with.
  SidebarController(chat::ChatService& chat, AppShell& shell, QObject* parent = nullptr);
  void classBegin() override;
  void componentComplete() override {}
  QString pickRoomHint() const;
  // New project: finds the base folder, then asks for the dialog.
  Q_INVOKABLE void createRoom();
  // The dialog's answer.
  Q_INVOKABLE void createWith(const QString& folder, const QString& name);
  Q_INVOKABLE void newChat();
  QCoro::Task<void> createRoomTask();
  QCoro::Task<void> createWithTask(QString folder, QString name);

 signals:
  void newRoomDialogRequested(QString baseFolder);
  void selectRequested(int section);
  void pickRoomHintChanged();

 private:
  chat::ChatService* chat_ = nullptr;
  AppShell* shell_ = nullptr;
};

// Made by QML: the chat is the engine's Torvane.Core one (classBegin).
class NewRoomForm : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString baseFolder READ baseFolder WRITE setBaseFolder NOTIFY baseFolderChanged)
  Q_PROPERTY(QString parentId READ parentId WRITE setParentId NOTIFY parentChanged)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QString pickedFolder READ pickedFolder NOTIFY pickedFolderChanged)
  Q_PROPERTY(bool folderOpen READ folderOpen WRITE setFolderOpen NOTIFY folderOpenChanged)
  Q_PROPERTY(QString title READ title NOTIFY parentChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY nameCheckChanged)
  Q_PROPERTY(QString note READ note NOTIFY previewChanged)
  Q_PROPERTY(QString preview READ preview NOTIFY previewChanged)
  Q_PROPERTY(QString sanitizedNote READ sanitizedNote NOTIFY previewChanged)
  Q_PROPERTY(bool folderToggle READ folderToggle NOTIFY parentChanged)
  Q_PROPERTY(bool canCreate READ canCreate NOTIFY nameCheckChanged)
 public:
  explicit NewRoomForm(QObject* parent = nullptr) : QObject(parent) {}
  // Made in C++: the chat whose rooms it checks against.
  explicit NewRoomForm(chat::ChatService& chat, QObject* parent = nullptr) : QObject(parent), chat_(&chat) {}
  void classBegin() override;
  void componentComplete() override {}
  QString baseFolder() const { return base_; }
  void setBaseFolder(const QString& f);
  QString parentId() const { return parent_; }
  void setParentId(const QString& id);
  QString name() const { return name_; }
  void setName(const QString& n);
  QString pickedFolder() const { return picked_; }
  bool folderOpen() const { return folderOpen_; }
  void setFolderOpen(bool v);
  QString title() const;
  QString errorText() const;
  QString note() const;
  QString preview() const;
  QString sanitizedNote() const;
  bool folderToggle() const;
  bool canCreate() const { return !duplicate(); }
  Q_INVOKABLE void pickFolder();

 signals:
  void baseFolderChanged();
  // The parent room, and with it the title and whether the folder can be opened.
  void parentChanged();
  void nameChanged();
  void pickedFolderChanged();
  void folderOpenChanged();
  // Whether the name is taken among its siblings.
  void nameCheckChanged();
  // The folder the room will get and the notes about it.
  void previewChanged();

 private:
  std::optional<QString> duplicate() const;
  std::optional<QString> parentOpt() const;
  QString shownFolder() const { return picked_.isEmpty() ? base_ : picked_; }
  QString folderName() const;
  QString conflictLabel(const QString& name) const;

  chat::ChatService* chat_ = nullptr;
  QString base_, parent_, name_, picked_;
  bool folderOpen_ = false;
  QStringList siblings_;
  bool siblingsTaken_ = false;
};

}  // namespace torvane::app::ui
