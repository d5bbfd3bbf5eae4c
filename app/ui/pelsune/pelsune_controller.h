#pragma once
// The project rooms section's state and actions: the header of the current room (folder or host
// strip, participants, live AI pills) with its one-second ticker, the folder choice with its
// move prompt, the presence of foreign bot devices, the manage sheet (people and bots in the
// three viewpoints) and the invite sheet. The QML only lays out what the properties hold.
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/chat/store/chat_records.h"
#include "app/chat/rooms/room_invites.h"
#include "app/core/coordinator_client.h"
#include "app/ui/kit/qo_row_list.h"

namespace torvane::app {
class AppState;
class OnceWakeup;
namespace chat {
class ChatService;
}
}  // namespace torvane::app

namespace torvane::app::ui {

// What the section reaches outside itself; an empty member takes the app's own (the chat and
// the state: those of the engine that made the controller).
struct PelsuneEnv {
  chat::ChatService* chat = nullptr;
  AppState* state = nullptr;  // its changes rebuild the section
  std::function<QString()> email;
  std::function<std::optional<uint64_t>()> virtualId;
  std::function<std::optional<int64_t>()> accountId;
  std::function<QString()> deviceName;
  std::function<std::vector<RemoteDevice>()> devices;
  std::function<qint64()> nowMs;
  // The folder picker at a start folder with its confirm text; none when nothing was chosen.
  std::function<QCoro::Task<std::optional<QString>>(QString start, QString confirm)> pickFolder;
  std::function<void(QString)> copy;  // the clipboard
  // Opens an address outside the app; false when the system could not. May throw.
  std::function<bool(QUrl)> openUrl;
  std::function<QCoro::Task<std::map<uint64_t, QString>>(int64_t account, QString roomId, std::vector<uint64_t> vids)>
      fetchPresence;
  // An AI query or order collection waits in the room.
  std::function<bool(const QString& roomId)> aiQueryPendingIn;
  // A guest room's host missed its polls, and the time of its last good poll (epoch ms, 0: none).
  std::function<bool(const chat::ChatThread&)> hostDown;
  std::function<qint64(const chat::ChatThread&)> hostOkMs;
  // This device borrows another device's AI and could not mount that host's member folder.
  std::function<bool()> hostMemberDirUnreachable;
  // This device as a bot of a guest room, through the room's host.
  std::function<QCoro::Task<void>(QString roomId)> attachGuestBot;
  std::function<QCoro::Task<void>(QString roomId)> detachGuestBot;
  // The room's system notice of a bot added or removed (room id, person, added, device label).
  std::function<void(QString, QString, bool, QString)> noteBotChange;
  QString webDomain;  // of the join links; empty: the app's web settings
  int tickMs = 1000;
  std::function<void(QString)> log;
};
// What a controller made by QML starts from; tests replace it before a section is made.
PelsuneEnv& pelsuneEnv();

class PelsuneInvites;

class PelsuneController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(bool inlineTitle READ inlineTitle WRITE setInlineTitle NOTIFY headerChanged)
  // The header: mode ("none", "folder", "guest") and the strips' values.
  Q_PROPERTY(QVariantMap header READ header NOTIFY headerChanged)
  // The clock the live pills read (epoch seconds).
  Q_PROPERTY(double nowSecs READ nowSecsValue NOTIFY clockChanged)
  // The participants strip: {avatars, counts, pills, more, chipBox, manage}.
  Q_PROPERTY(QVariantMap participants READ participantsValue NOTIFY headerChanged)
  // How many times the section was rebuilt (changes and live ticks).
  Q_PROPERTY(int rebuilds READ rebuilds NOTIFY rebuildsChanged)
  Q_PROPERTY(bool sheetOpen READ sheetOpen NOTIFY sheetChanged)
  Q_PROPERTY(QVariantMap sheet READ sheet NOTIFY sheetChanged)
  // The member removal being confirmed ({title, lines}); empty while none is.
  Q_PROPERTY(QVariantMap removePrompt READ removePrompt NOTIFY removePromptChanged)
  // The number of files the move dialog offers to move; 0 while it is closed.
  Q_PROPERTY(int movePrompt READ movePrompt NOTIFY movePromptChanged)
  Q_PROPERTY(torvane::app::ui::PelsuneInvites* invites READ invites NOTIFY invitesChanged)

 public:
  // Made by QML: pelsuneEnv(), its empty parts from the engine's Torvane.Core in classBegin.
  explicit PelsuneController(QObject* parent = nullptr);
  ~PelsuneController() override;
  void classBegin() override;
  void componentComplete() override {}

  bool inlineTitle() const { return inlineTitle_; }
  void setInlineTitle(bool v);
  QVariantMap header() const { return header_; }
  qint64 nowSecs() const { return nowSecs_; }
  double nowSecsValue() const { return static_cast<double>(nowSecs_); }
  QVariantMap participantsValue() const { return header_.value(QStringLiteral("participants")).toMap(); }
  int rebuilds() const { return rebuilds_; }
  bool sheetOpen() const { return sheetOpen_; }
  QVariantMap sheet() const { return sheet_; }
  QVariantMap removePrompt() const { return removePrompt_; }
  int movePrompt() const { return movePrompt_; }
  PelsuneInvites* invites() const { return invites_; }

  // The running time of a pill that started at `since`.
  Q_INVOKABLE QString elapsed(qint64 since) const;
  // The first user-perceived character of a name ("?" for none).
  Q_INVOKABLE static QString avatarLetter(const QString& name);

  // One tick of the ticker: rebuilds only while the current room has live AI work.
  Q_INVOKABLE void tick();
  Q_INVOKABLE void stopRoom();
  Q_INVOKABLE void stripTapped();
  Q_INVOKABLE void openDocs();
  Q_INVOKABLE void changeFolder() { pickFolderNow(); }
  Q_INVOKABLE void answerMove(int choice);  // 0 none, 1 just set, 2 move and set

  Q_INVOKABLE void openManage();
  Q_INVOKABLE void closeManage();
  Q_INVOKABLE void askRemoveMember(const QString& email);
  Q_INVOKABLE void answerRemove(int choice);  // 0 none, 1 cancel, 2 remove
  Q_INVOKABLE void botTapped(int index);
  Q_INVOKABLE void addDevice(qint64 vid);
  Q_INVOKABLE void guestToggle();
  Q_INVOKABLE void invitePeople();
  Q_INVOKABLE void closeInvites();

  // The actions themselves, awaited by tests.
  QCoro::Task<void> pickFolder(QString roomId);
  QCoro::Task<void> removeMember(QString roomId, QString email);
  QCoro::Task<void> removeBot(QString roomId, chat::RoomBot bot, bool holdsRoom, bool guestRoom);
  QCoro::Task<void> guestAddOtherDevice(QString roomId, RemoteDevice device);
  QCoro::Task<void> toggleGuestBot(QString roomId);
  QCoro::Task<void> refreshPresence(QString roomId);
  Q_INVOKABLE void rebuildSheet();

  const PelsuneEnv& env() const { return env_; }
  const std::map<int64_t, QString>& presence() const { return presence_; }

 signals:
  void headerChanged();
  void clockChanged();
  void rebuildsChanged();
  void sheetChanged();
  void removePromptChanged();
  void movePromptChanged();
  void invitesChanged();
  // A snack bar, on the danger colour when `error`.
  void snack(QString text, bool error);

 private:
  const chat::ChatThread* currentRoom() const;
  std::vector<chat::AiLiveMark> liveMarks(const QString& roomId) const;
  bool isRoomHost(const chat::ChatThread& room) const;
  void rebuild();
  QVariantMap buildHeader(const chat::ChatThread* room, const std::vector<chat::AiLiveMark>& marks) const;
  QVariantMap folderStrip(const chat::ChatThread& room) const;
  QVariantMap guestStrip(const chat::ChatThread& room) const;
  QVariantMap participants(const chat::ChatThread& room, const std::vector<chat::AiLiveMark>& marks) const;
  QVariantMap botRow(const chat::RoomBot& bot, const QString& ownEmail, const std::optional<int64_t>& mainAi,
                     const std::vector<RemoteDevice>& devices) const;
  QVariantMap addRow(const RemoteDevice& dev, const std::optional<int64_t>& mainAi) const;
  QString ownEmail() const;
  void pickFolderNow();
  void openRoomShare(const QString& address);
  void show(const QString& text, bool error = false);
  void log(const QString& line) const;
  template <class T>
  void run(QCoro::Task<T> task, const char* caller);
  // A question of a dialog, answered by answer() or by the section going away (choice 0).
  struct Question {
    OnceWakeup* wake = nullptr;
    int choice = 0;
  };
  QCoro::Task<int> ask(Question& q, std::function<void(bool open)> shown);
  void answer(Question& q, int choice);
  QCoro::Task<int> askMove(int count);
  QCoro::Task<int> askRemove(QVariantMap prompt);

  void start();
  PelsuneEnv env_;
  bool inlineTitle_ = true;
  QVariantMap header_;
  qint64 nowSecs_ = 0;
  int rebuilds_ = 0;
  QTimer ticker_;
  std::map<int64_t, QString> presence_;
  qint64 presenceFetchedAt_ = 0;
  bool presenceBusy_ = false;
  bool sheetOpen_ = false;
  bool holdsRoom_ = false;
  QString sheetFor_;
  QVariantMap sheet_;
  std::vector<chat::RoomBot> sheetBots_;
  bool ownBotPending_ = false;
  QVariantMap removePrompt_;
  int movePrompt_ = 0;
  Question move_, remove_;
  PelsuneInvites* invites_ = nullptr;
  std::vector<QMetaObject::Connection> listeners_;
};

// A room's active invites, in the order received.
class PelsuneInviteRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by PelsuneInvites")
 public:
  enum Role { CodeRole = Qt::UserRole + 1, LinkRole, ExpiryRole, CentralRole, ErrorRole };
  Q_ENUM(Role)
  explicit PelsuneInviteRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "code", parent) {}
};

// The invite sheet of one room: its active invites, the invite made in it and whether one is
// being made; made by the section when the sheet opens and gone when it closes.
class PelsuneInvites : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by PelsuneController")
  Q_PROPERTY(torvane::app::ui::PelsuneInviteRows* list READ list CONSTANT)
  // The invite made in this sheet ({code, link, expiry, central}); empty when none.
  Q_PROPERTY(QVariantMap created READ created NOTIFY createdChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  PelsuneInvites(PelsuneController& section, QString roomId, QObject* parent = nullptr);

  PelsuneInviteRows* list() { return &rows_; }
  QVariantMap created() const;
  bool busy() const { return busy_; }
  const QString& roomId() const { return roomId_; }

  Q_INVOKABLE void create();
  Q_INVOKABLE void revoke(const QString& code);
  Q_INVOKABLE void copy(const QString& text, bool link);

  QCoro::Task<void> reload();
  QCoro::Task<void> runCreate();
  QCoro::Task<void> runRevoke(QString code);

 signals:
  void createdChanged();
  void busyChanged();
  void snack(QString text, bool error);

 private:
  QVariantMap entry(const chat::RoomInvite& inv) const;
  PelsuneController& section_;
  QString roomId_;
  std::vector<chat::RoomInvite> invites_;
  std::optional<chat::RoomInvite> created_;
  std::map<QString, QString> errors_;  // code -> why its revocation failed
  bool busy_ = false;
  PelsuneInviteRows rows_;
};

}  // namespace torvane::app::ui
