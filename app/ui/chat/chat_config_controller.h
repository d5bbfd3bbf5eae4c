#pragma once
// The "Where the AI runs" dialog: this device with one of the engines (probed one after another),
// another device of the account, or a shared host of another account; on this device also the
// account's default AI host with its claim, the shared-host switches and the members' folder.
// Tab, selection, engine and command wait for Apply; the switches, the folder and the claim act
// at once. The view is ChatConfigDialog.qml.
#include <QCoroTask>
#include <QObject>
#include <QProcessEnvironment>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <map>
#include <optional>

#include "app/core/coordinator_client.h"

namespace torvane::app::chat {
class ChatService;
}

namespace torvane::app::ui {

// The store operations and outside pieces the dialog uses; every one can be replaced.
struct ChatConfigEnv {
  // The environment the engines are looked up in.
  std::function<QProcessEnvironment()> engineEnv;
  std::function<QCoro::Task<void>(QString engineId, QString command)> setEngine;
  // Back to this device's own AI (nothing when no remote host is set).
  std::function<QCoro::Task<void>()> clearRemoteHost;
  std::function<QCoro::Task<void>(int64_t vid, QString name, QString address, bool borrowed)> setRemoteHostDevice;
  // The one-shot notice of conversations moved to the new host, cleared as it is read.
  std::function<std::optional<QString>()> takeMigrationNotice;
  std::function<QCoro::Task<bool>()> claimAccountAiHost;
  std::function<QCoro::Task<void>(bool)> setPublicHost;
  std::function<QCoro::Task<void>(bool)> setPublicHostAllowExec;
  // The shared host's turn gate: "동시 실행 r/l[ · 대기 w]"; none while it is not known.
  std::function<std::optional<QString>()> hostLoadLine;
  std::function<QCoro::Task<QString>()> publicHostRoot;
  std::function<void(QString)> savePublicHostRoot;
  // The system folder picker with a confirm label; none when cancelled.
  std::function<QCoro::Task<std::optional<QString>>(QString confirmLabel)> pickFolder;
  static ChatConfigEnv& current();
  static ChatConfigEnv appDefaults();
};

class ChatConfigController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
  Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY changed)
  Q_PROPERTY(QVariant selectedVid READ selectedVid NOTIFY changed)
  Q_PROPERTY(QString engineId READ engineId WRITE setEngineId NOTIFY changed)
  Q_PROPERTY(QString command READ command WRITE setCommand NOTIFY changed)
  // {id, label, installed}
  Q_PROPERTY(QVariantList engines READ engines NOTIFY changed)
  Q_PROPERTY(bool customChosen READ customChosen NOTIFY changed)
  Q_PROPERTY(bool noLiveAudit READ noLiveAudit NOTIFY changed)
  Q_PROPERTY(QString accountHostText READ accountHostText NOTIFY changed)
  Q_PROPERTY(bool offerClaim READ offerClaim NOTIFY changed)
  Q_PROPERTY(bool claiming READ claiming NOTIFY changed)
  // The tab's devices: {vid, name, online, address, isDefault, shared}
  Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(QString description READ description NOTIFY changed)
  Q_PROPERTY(bool publicHost READ publicHost NOTIFY changed)
  Q_PROPERTY(bool allowExec READ allowExec NOTIFY changed)
  Q_PROPERTY(QString publicHostSubtitle READ publicHostSubtitle NOTIFY changed)
  Q_PROPERTY(QString folderSubtitle READ folderSubtitle NOTIFY changed)
  Q_PROPERTY(bool applyEnabled READ applyEnabled NOTIFY changed)
  Q_PROPERTY(bool open READ isOpen NOTIFY changed)

 public:
  explicit ChatConfigController(QObject* parent = nullptr);
  ~ChatConfigController() override;
  void classBegin() override {}
  void componentComplete() override;

  QVariantMap texts() const;
  int tab() const { return tab_; }
  void setTab(int t);
  QVariant selectedVid() const { return selected_ ? QVariant(static_cast<qulonglong>(*selected_)) : QVariant(); }
  QString engineId() const { return engineId_; }
  void setEngineId(const QString& id);
  QString command() const { return command_; }
  void setCommand(const QString& c);
  QVariantList engines() const;
  bool customChosen() const;
  bool noLiveAudit() const;
  QString accountHostText() const;
  bool offerClaim() const;
  bool claiming() const { return claiming_; }
  QVariantList devices() const;
  QString emptyText() const;
  QString description() const;
  bool publicHost() const;
  bool allowExec() const;
  QString publicHostSubtitle() const;
  QString folderSubtitle() const;
  bool applyEnabled() const;
  bool isOpen() const { return open_; }

  Q_INVOKABLE void selectDevice(qulonglong vid);
  Q_INVOKABLE void togglePublicHost(bool on);
  Q_INVOKABLE void toggleAllowExec(bool on);
  // Change: the folder picker, then its answer; a blank or cancelled choice changes nothing.
  Q_INVOKABLE void changeFolder();
  Q_INVOKABLE void folderPicked(const QString& path);
  Q_INVOKABLE void claim();
  Q_INVOKABLE void apply();
  // Cancel or a dismissal: nothing applied.
  Q_INVOKABLE void cancel();
  // The help's example goes into the command field.
  Q_INVOKABLE QString example() const { return QStringLiteral("codex exec --skip-git-repo-check -"); }
  QCoro::Task<void> applyAsync();
  QCoro::Task<void> claimAsync();

 signals:
  void changed();
  void snack(const QString& text, bool error, int ms);
  void closed();

 private:
  chat::ChatService& svc() const;
  std::vector<RemoteDevice> deviceList() const;
  uint64_t selfVid() const;
  QCoro::Task<void> probe();
  QCoro::Task<void> readRoot();
  // Runs a switch's store call and rebuilds the dialog when it is still open.
  void runThenRebuild(QCoro::Task<void> task, const QString& caller);
  void close();

  ChatConfigEnv env_;
  int tab_ = 0;
  std::optional<uint64_t> selected_;
  QString engineId_;
  QString command_;
  std::map<QString, bool> installed_;
  bool claiming_ = false;
  bool open_ = false;
  std::optional<QString> root_;
};

}  // namespace torvane::app::ui
