#pragma once
// The public host: member folders under the public-host root (one per member account, named
// after its e-mail, shared with that account only), the guest stores kept in them, the guard
// roots of a guest store's AI, the owner's own user folder, and the moves of older layouts.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace torvane::app::chat {

class ChatService;
class ChatEnv;

// Names and paths of member folders.
struct MemberFolder {
  // The e-mail as a folder name: control characters and \ / : * ? " < > | become "_",
  // trailing blanks and dots go, at most 120 characters.
  static QString dirNameForEmail(const QString& email);
  // The name has the shape of an e-mail address.
  static bool isMemberDirName(const QString& name);
  // root/<name of the e-mail>, when that name is a member folder name and the root is set.
  static std::optional<QString> pathFor(const QString& root, const QString& email);
  static QString privateDirFor(const QString& member);     // member/.torvane
  static QString chatDirFor(const QString& member);        // member/.torvane/chat
  static QString myAiDirFor(const QString& member);        // member/My AI
  static QString myAiAttachDirFor(const QString& member);  // member/My AI/첨부
  static QString legacyAttachDirFor(const QString& member);
  static QString legacyCloudDirFor(const QString& member);
};

// The volumes a default public-host root may go on: mounted block devices the user can write
// (their mount points), and the one holding the home folder.
struct HostDrives {
  std::function<QStringList()> fixedDrives;
  std::function<QString()> systemDrive;
  std::function<QString()> home;
  static HostDrives system();
};
// Mount points of block-device volumes in a mountinfo text that `writable` accepts.
QStringList fixedDrivesFromMountinfo(const QString& mountinfo, const std::function<bool(const QString&)>& writable);
// The mount point holding `path` among `mountPoints` (the longest that contains it).
QString driveHolding(const QString& path, const QStringList& mountPoints);

// The root of member folders (public_host_root.json in the support folder).
class PublicHostRootPrefs {
 public:
  PublicHostRootPrefs(std::function<std::optional<QString>()> supportDir, HostDrives drives);
  // The app's, on the support folder in force and this machine's volumes; a run on a support
  // folder of its own (a test, a second profile) keeps its default root in that folder too.
  static PublicHostRootPrefs onSupportFolder();
  void load();
  void save(const QString& root);
  // The stored root, else the default.
  QString current();
  // A second volume before the home volume; on the home volume the folder "torvane" in home.
  QString defaultRoot();
  const std::optional<QString>& root() const { return root_; }

 private:
  QString pickDefault() const;
  std::function<std::optional<QString>()> supportDir_;
  HostDrives drives_;
  std::optional<QString> root_;
  bool loaded_ = false;
  std::optional<QString> defaultRootCache_;
};

// The public-host side of one chat store. On the owning store: the member folders, the
// owner's folder and the guest stores; on a guest store: its member folder and guard roots.
class PublicHost : public QObject {
  Q_OBJECT

 public:
  explicit PublicHost(ChatService& owner);
  ~PublicHost() override;

  // The public-host root in force (none without one).
  std::optional<QString> root() const;

  // ---- the owning store ----
  // The member's folder, made and shared with exactly the member's account (the owner's own
  // devices withdrawn); none on a client, for account 0 or when it cannot be had.
  QCoro::Task<std::optional<QString>> ensureMemberFolder(int64_t accountId, QString email);
  QCoro::Task<std::optional<QString>> ensureOwnerUserFolder();
  // The "My AI" folder of the owner's folder once that is made and shared (made again when it
  // went); until then none, and the owner's folder is asked for.
  std::optional<QString> ownerMyAiDir();
  // The guest store of the account in `memberDir`, opened and loaded.
  QCoro::Task<ChatService*> guestStore(int64_t accountId, bool allowExec, QString email, QString memberDir);
  // The guest store that holds the room, opened when needed; none for an id with a path in it.
  QCoro::Task<ChatService*> guestStoreHoldingRoom(QString roomId);
  // (share name, path) of the member's folder for /memberdir; none when it cannot be had.
  QCoro::Task<std::optional<std::pair<QString, QString>>> memberDirShare(int64_t accountId, QString email);
  const std::map<int64_t, std::unique_ptr<ChatService>>& guestStores() const { return guestStores_; }
  QCoro::Task<void> setPublicHostAllowExec(bool value);

  // ---- a guest store ----
  // Recomputes the folders its guest's AI may use: shares open to the account, the member
  // folder, and the room folders that lie inside the member folder.
  QStringList refreshGuardRoots();
  const QStringList& guardRoots() const { return guardRoots_; }
  const std::optional<QString>& guestMyAiDir() const { return guestMyAiDir_; }

  // ---- folders ----
  QCoro::Task<void> ensureUserFolders(QString memberDir, std::optional<int64_t> guestAcct);
  QCoro::Task<void> shareUserFolder(QString folder, std::set<int64_t> accounts, QString origin = QStringLiteral("app"));
  QCoro::Task<void> migrateLegacyAttachDir(QString memberDir, std::optional<int64_t> guestAcct);
  QCoro::Task<void> removeLegacyCloud(QString memberDir);
  // Copies an older guest store folder to `to` and renames the old one "<name>.moved".
  void migrateGuestChat(const QString& from, const QString& to);

 private:
  void log(const QString& line) const;
  bool owning() const;

  ChatService& svc_;
  const ChatEnv& env_;
  std::map<int64_t, std::unique_ptr<ChatService>> guestStores_;
  std::map<int64_t, QString> memberDirs_;
  std::optional<QString> ownerUserFolder_;
  bool ownerEnsuring_ = false;
  QStringList guardRoots_;
  bool guardRootsSaid_ = false;
  std::optional<QString> guestMyAiDir_;
};

}  // namespace torvane::app::chat
