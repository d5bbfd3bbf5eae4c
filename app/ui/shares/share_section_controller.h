#pragma once
// The shares section's state and actions for its QML: the four tiles, this device's folder cards
// with their figures and access rows, the folder access dialog, the received backups, the
// add-share form with its NAS credentials dialog, Stop and the ghost room-share sweep. The QML
// only lays these out; every text comes from here in the current language.
#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/share/folder_acl.h"
#include "app/share/net_drive.h"
#include "app/share/share_access.h"
#include "app/ui/shares/core/received_backups.h"
#include "app/ui/shares/core/share_add_logic.h"
#include "app/ui/shares/core/share_section_logic.h"
#include "app/ui/shares/core/share_stats.h"
#include "app/ui/kit/qo_row_list.h"

namespace torvane::app {
class AppState;
class OnceWakeup;
namespace chat {
class ChatService;
}  // namespace chat
}  // namespace torvane::app

namespace torvane::app::ui {

// What the section reaches outside itself; an empty hook takes the app's own.
struct ShareScreenEnv {
  AppState* state = nullptr;                   // null (made by QML): the engine's
  chat::ChatService* chat = nullptr;           // null (made by QML): the engine's
  FolderAclStore* acl = nullptr;               // null: the app's, through its chat
  std::function<RoomFolderSet()> roomFolders;  // empty: the chat's room folders
  std::function<void(QUrl)> open;              // empty: QDesktopServices
  std::function<void(QString)> copy;           // empty: the clipboard
  // The folder picker with its confirm label; none when cancelled. Empty: the platform's dialog.
  std::function<QCoro::Task<std::optional<QString>>(QString confirmLabel)> pickFolder;
  std::function<std::vector<MountEntry>()> mounts;              // empty: /proc/self/mountinfo
  std::function<QDateTime()> now;                               // empty: the local clock
  std::function<void(QString)> log;                             // empty: the app log
  QString consoleHost = QStringLiteral("console.torvane.app");  // the web console's host
  int rescanMs = 60000;                                         // the received-backups rescan
};

// The local folder or the smb:// address that Open hands to the opener.
QUrl folderOpenUrl(const QString& path);
// A NAS path (\\server\share or //server/share): the service attaches it, the app cannot count it.
bool isServerPath(const QString& path);

// The summary tiles: folders, devices, received backups, this device's address.
class ShareTiles : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ShareSectionController")
 public:
  enum Role { IconRole = Qt::UserRole + 1, LabelRole, ValueRole, UnitRole, SizeRole, MonoRole, CopyRole, TooltipRole };
  Q_ENUM(Role)
  explicit ShareTiles(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "icon", parent) {}
};

// The folders this device shares, one card each.
class ShareCards : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ShareSectionController")
 public:
  enum Role {
    PathRole = Qt::UserRole + 1,
    NameRole,
    CountsRole,
    OnlineRole,
    StateTextRole,
    LockedRole,
    LatestRole,
    OwnDevicesRole,
    PillsRole  // [{account, label}]
  };
  Q_ENUM(Role)
  explicit ShareCards(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "path", parent) {}
};

// The backups phones sent, one row per device.
class ReceivedBackupRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ShareSectionController")
 public:
  enum Role { DeviceRole = Qt::UserRole + 1, LineRole, PathRole, ChipsRole };
  Q_ENUM(Role)
  explicit ReceivedBackupRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "path", parent) {}
};

// The folder access dialog's accounts.
class FolderAccessRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ShareSectionController")
 public:
  enum Role { AccountRole = Qt::UserRole + 1, TitleRole, CheckedRole, SubtitleRole };
  Q_ENUM(Role)
  explicit FolderAccessRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "account", parent) {}
};

class ShareSectionController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY textsChanged)
  Q_PROPERTY(int wideFrom READ wideFrom CONSTANT)
  Q_PROPERTY(torvane::app::ui::ShareTiles* tiles READ tiles CONSTANT)
  Q_PROPERTY(torvane::app::ui::ShareCards* cards READ cards CONSTANT)
  Q_PROPERTY(QString foldersHeading READ foldersHeading NOTIFY cardsChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool showAdd READ showAdd WRITE setShowAdd NOTIFY showAddChanged)
  Q_PROPERTY(QString addPath READ addPath WRITE setAddPath NOTIFY addPathChanged)
  Q_PROPERTY(bool receivedLoaded READ receivedLoaded NOTIFY receivedChanged)
  Q_PROPERTY(torvane::app::ui::ReceivedBackupRows* received READ received CONSTANT)
  Q_PROPERTY(int receivedCount READ receivedCount NOTIFY tilesChanged)
  // The folder access dialog: open while accessShare is not empty.
  Q_PROPERTY(QString accessShare READ accessShare NOTIFY accessChanged)
  Q_PROPERTY(QString accessTitle READ accessTitle NOTIFY accessChanged)
  Q_PROPERTY(torvane::app::ui::FolderAccessRows* accessRows READ accessRows CONSTANT)
  Q_PROPERTY(QString accessEmptyNote READ accessEmptyNote NOTIFY accessChanged)
  // The NAS credentials dialog: open while credentialsPath is not empty.
  Q_PROPERTY(QString credentialsPath READ credentialsPath NOTIFY credentialsChanged)
  // The snack bar: the last message, shown for a few seconds.
  // Tasks this object started that have not ended (tests wait for 0).
  Q_PROPERTY(int running READ running NOTIFY runningChanged)
  Q_PROPERTY(QString toastText READ toastText NOTIFY toastChanged)
  Q_PROPERTY(bool toastError READ toastError NOTIFY toastChanged)
  Q_PROPERTY(bool toastShown READ toastShown NOTIFY toastChanged)

 public:
  // Made by QML: the default env, its empty parts from the engine's Torvane.Core in classBegin.
  explicit ShareSectionController(QObject* parent = nullptr);
  ShareSectionController(ShareScreenEnv env, QObject* parent);
  void classBegin() override;
  void componentComplete() override {}
  ~ShareSectionController() override;
  // What controllers made by QML get (the program and the screen tests set it).
  static void setDefaultEnv(ShareScreenEnv env);

  QVariantMap texts() const;
  int wideFrom() const { return 900; }
  ShareTiles* tiles() const { return const_cast<ShareTiles*>(&tiles_); }
  ShareCards* cards() const { return const_cast<ShareCards*>(&cards_); }
  // The lists as maps of their roles, as they are now.
  QVariantList tileMaps() const;
  QVariantList cardMaps() const;
  QString foldersHeading() const;
  bool busy() const { return busy_; }
  bool showAdd() const { return showAdd_; }
  void setShowAdd(bool v);
  QString addPath() const { return addPath_; }
  void setAddPath(const QString& p);
  bool receivedLoaded() const { return receivedLoaded_; }
  ReceivedBackupRows* received() const { return const_cast<ReceivedBackupRows*>(&receivedRows_); }
  QVariantList receivedMaps() const;
  int receivedCount() const { return receivedCount_; }
  QString accessShare() const { return accessShare_; }
  QString accessTitle() const;
  FolderAccessRows* accessRows() const { return const_cast<FolderAccessRows*>(&accessRows_); }
  QVariantList accessRowMaps() const;
  QString accessEmptyNote() const;
  QString credentialsPath() const { return credentialsPath_; }
  QString toastText() const { return toastText_; }
  bool toastError() const { return toastError_; }
  bool toastShown() const { return toastTimer_.isActive(); }
  // Shows a message in the snack bar (the add form's and the mount list's toast too).
  Q_INVOKABLE void showToast(const QString& text, bool error);

  Q_INVOKABLE void copyAddress();
  Q_INVOKABLE void openFolder(const QString& path);
  Q_INVOKABLE void stop(const QString& path);
  Q_INVOKABLE void pick();
  Q_INVOKABLE void add();
  Q_INVOKABLE void submitCredentials(const QString& user, const QString& pass);
  Q_INVOKABLE void cancelCredentials();
  Q_INVOKABLE void removeAccess(const QString& share, qint64 account);
  Q_INVOKABLE void openAccess(const QString& share);
  Q_INVOKABLE void toggleAccess(qint64 account);
  Q_INVOKABLE void applyAccess();
  Q_INVOKABLE void cancelAccess();
  // A scan of the received backups now (dropped while one runs).
  Q_INVOKABLE void rescan();

  // Ended when every task this object started has ended (tests wait on it).
  int running() const { return running_; }
  const std::vector<DeviceBackup>& receivedBackups() const { return received_; }
  std::map<int64_t, QString> consoleSharers() const;

 signals:
  void textsChanged();
  void tilesChanged();
  void cardsChanged();
  void busyChanged();
  void showAddChanged();
  void addPathChanged();
  void receivedChanged();
  void accessChanged();
  void credentialsChanged();
  void toast(const QString& text, bool error);
  void toastChanged();
  void runningChanged();

 private:
  struct Stats {
    int64_t files = -1;  // the service's count the figures were taken at
    std::optional<DirStats> stats;
  };
  AppState& state() const { return *env_.state; }
  ShareSectionController(ShareScreenEnv env, QObject* parent, int);  // made, not started
  void startUp();
  FolderAclStore& acl() const;
  RoomFolderSet rooms() const;
  std::vector<ShareFolder> mine() const;
  void log(const QString& line) const;
  void setBusy(bool b);
  void onShares();
  void start(QCoro::Task<void> t, const QString& caller);
  QCoro::Task<void> tracked(QCoro::Task<void> t);
  QCoro::Task<void> doStop(ShareFolder share);
  QCoro::Task<void> refreshStats(QString path, int64_t files);
  QCoro::Task<void> scan();
  QCoro::Task<void> doAdd(QString input);
  QCoro::Task<void> doPick();
  QCoro::Task<void> doRemoveAccess(QString share, int64_t account);
  QCoro::Task<void> doApplyAccess();
  QCoro::Task<std::optional<NasCredentials>> askCredentials(QString path);
  QVariantMap cardOf(const ShareFolder& s) const;
  // Each list follows its own change signal.
  void followLists();

  ShareScreenEnv env_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ShareSectionLogic logic_;
  bool busy_ = false;
  bool showAdd_ = false;
  QString addPath_;
  std::map<QString, Stats> stats_;
  std::vector<DeviceBackup> received_;
  bool receivedLoaded_ = false;
  bool scanning_ = false;
  int receivedCount_ = 0;
  QString scannedPaths_;
  QTimer rescanTimer_;
  QString accessShare_;
  std::vector<AccessChoice> choices_;
  std::map<int64_t, QString> accessSharers_;
  QString credentialsPath_;
  OnceWakeup* credentialsWake_ = nullptr;
  std::optional<NasCredentials> credentials_;
  int running_ = 0;
  QString toastText_;
  bool toastError_ = false;
  QTimer toastTimer_;
  ShareTiles tiles_;
  ShareCards cards_;
  ReceivedBackupRows receivedRows_;
  FolderAccessRows accessRows_;
};

}  // namespace torvane::app::ui
