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
#include "app/ui/kit/qo_row_list.h"

namespace torvane::app::chat {
class ChatService;
}

namespace torvane::app::ui {

struct ChatScreenEnvs;
struct ChatSectionEnv;

// The store operations and outside pieces the dialog uses; every one can be replaced. Owned by
// the engine's ChatScreenEnvs (the app's composition's, a test's TestCore's).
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
  // Empty: the engine's public-host root.
  std::function<QCoro::Task<QString>()> publicHostRoot;
  std::function<void(QString)> savePublicHostRoot;
  // The system folder picker with a confirm label; none when cancelled.
  std::function<QCoro::Task<std::optional<QString>>(QString confirmLabel)> pickFolder;
  // The app's own, on the chat of `section`.
  static ChatConfigEnv appDefaults(const ChatSectionEnv& section);
};

// The engines of "This device", one row per offered engine.
class ConfigEngineRows : public torvane::app::ui::QoRowList {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ChatConfigController")
 public:
  enum Role { EngineIdRole = Qt::UserRole + 1, LabelRole, InstalledRole };
  Q_ENUM(Role)
  struct Row {
    QString engineId;
    // With the "not installed" mark when the probe did not find it.
    QString label;
    bool installed = true;
    bool operator==(const Row&) const = default;
  };
  using QoRowList::QoRowList;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override { return roleNamesOf(QMetaEnum::fromType<Role>()); }
  void set(std::vector<Row> rows);

 private:
  std::vector<Row> rows_;
};

// The devices of a remote tab.
class ConfigDeviceRows : public torvane::app::ui::QoRowList {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ChatConfigController")
 public:
  enum Role { VidRole = Qt::UserRole + 1, NameRole, OnlineRole, AddressRole, IsDefaultRole, SharedRole, SelectedRole };
  Q_ENUM(Role)
  struct Row {
    qulonglong vid = 0;
    QString name;
    bool online = false;
    QString address;
    // The account's default AI host.
    bool isDefault = false;
    // Shared from another account.
    bool shared = false;
    bool selected = false;
    bool operator==(const Row&) const = default;
  };
  using QoRowList::QoRowList;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override { return roleNamesOf(QMetaEnum::fromType<Role>()); }
  void set(std::vector<Row> rows);

 private:
  std::vector<Row> rows_;
};

class ChatConfigController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
  Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY tabChanged)
  Q_PROPERTY(QVariant selectedVid READ selectedVid NOTIFY selectionChanged)
  Q_PROPERTY(QString engineId READ engineId WRITE setEngineId NOTIFY engineChanged)
  Q_PROPERTY(QString command READ command WRITE setCommand NOTIFY commandChanged)
  Q_PROPERTY(torvane::app::ui::ConfigEngineRows* engines READ engines CONSTANT)
  Q_PROPERTY(bool customChosen READ customChosen NOTIFY engineChanged)
  Q_PROPERTY(bool noLiveAudit READ noLiveAudit NOTIFY engineChanged)
  Q_PROPERTY(QString accountHostText READ accountHostText NOTIFY accountHostChanged)
  Q_PROPERTY(bool offerClaim READ offerClaim NOTIFY accountHostChanged)
  Q_PROPERTY(bool claiming READ claiming NOTIFY claimingChanged)
  // The tab's devices (none on this device's tab).
  Q_PROPERTY(torvane::app::ui::ConfigDeviceRows* devices READ devices CONSTANT)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY tabChanged)
  Q_PROPERTY(QString description READ description NOTIFY tabChanged)
  Q_PROPERTY(bool publicHost READ publicHost NOTIFY publicHostChanged)
  Q_PROPERTY(bool allowExec READ allowExec NOTIFY publicHostChanged)
  Q_PROPERTY(QString publicHostSubtitle READ publicHostSubtitle NOTIFY publicHostChanged)
  Q_PROPERTY(QString folderSubtitle READ folderSubtitle NOTIFY folderChanged)
  Q_PROPERTY(bool applyEnabled READ applyEnabled NOTIFY selectionChanged)
  Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)

 public:
  explicit ChatConfigController(QObject* parent = nullptr);
  ~ChatConfigController() override;
  void classBegin() override;
  void componentComplete() override;

  QVariantMap texts() const;
  int tab() const { return tab_; }
  void setTab(int t);
  QVariant selectedVid() const { return selected_ ? QVariant(static_cast<qulonglong>(*selected_)) : QVariant(); }
  QString engineId() const { return engineId_; }
  void setEngineId(const QString& id);
  QString command() const { return command_; }
  void setCommand(const QString& c);
  ConfigEngineRows* engines() { return &engineRows_; }
  bool customChosen() const;
  bool noLiveAudit() const;
  QString accountHostText() const;
  bool offerClaim() const;
  bool claiming() const { return claiming_; }
  ConfigDeviceRows* devices() { return &deviceRows_; }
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
  void tabChanged();
  // The chosen device and with it whether Apply can run.
  void selectionChanged();
  void engineChanged();
  void commandChanged();
  // The account's default AI host and whether this device can claim it.
  void accountHostChanged();
  void claimingChanged();
  // The shared-host switches as stored.
  void publicHostChanged();
  void folderChanged();
  void openChanged();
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
  // Everything read from the store and the device list again.
  void refreshAll();
  void fillEngines();
  void fillDevices();

  ChatScreenEnvs* envs_ = nullptr;  // the engine's: its section's chat and its pane's devices
  ChatConfigEnv env_;
  int tab_ = 0;
  std::optional<uint64_t> selected_;
  QString engineId_;
  QString command_;
  std::map<QString, bool> installed_;
  bool claiming_ = false;
  bool open_ = false;
  std::optional<QString> root_;
  ConfigEngineRows engineRows_;
  ConfigDeviceRows deviceRows_;
};

}  // namespace torvane::app::ui
