#pragma once
// The sidebar's chat list: the tab's threads as tree rows with their marks, following the
// store's notifications; folding, opening, the 1 s live tick while something is busy, room
// moves by drag and drop with their quote and question, the room menu, renaming in place and
// deleting.
#include <QAbstractListModel>
#include <QObject>
#include <QCoroTask>
#include <QColor>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <set>
#include <vector>

#include "app/chat/rooms/chat_room_folders.h"

namespace torvane::app::chat {
class ChatService;
struct ChatThread;
}  // namespace torvane::app::chat

#include "app/ui/chats/chat_list_env.h"
#include "app/ui/chats/chat_list_rules.h"

namespace torvane::app::ui {

class ShellNav;

// The rows of the list for the view; ChatListController fills them.
class ChatListRows : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ChatListController")
 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    TitleRole,
    SecondLineRole,
    WhenRole,
    DepthRole,
    HasKidsRole,
    CollapsedRole,
    IsRoomRole,
    ProjectRole,
    TileColorRole,
    TileBusyRole,
    TileDoneRole,
    ChatBusyRole,
    MentionRole,
    BadgeRole,
    ApprovalsRole,
    GuestRole,
    HostDownRole,
    RemoteTipRole,
    ChipRole,
    ChipTipRole,
    GuideRole,
    CurrentRole,
    StripRole,  // 0 none, 1 approvals (amber), 2 done plain chat (orange)
    DraggableRole,
    DragTipRole,
    KidIdsRole,
  };
  Q_ENUM(Role)
  struct Row;
  explicit ChatListRows(QObject* parent);
  ~ChatListRows() override;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  const std::vector<Row>& rows() const { return rows_; }
  // New rows: a reset when the ids changed, else a change of each run of rows that differ.
  void set(std::vector<Row> rows);

 private:
  std::vector<Row> rows_;
};

class ChatListController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY tabChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY rowsChanged)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY tabChanged)
  Q_PROPERTY(bool ticking READ ticking NOTIFY tickingChanged)
  Q_PROPERTY(QString renamingId READ renamingId NOTIFY renamingChanged)
  Q_PROPERTY(QString renameText READ renameText NOTIFY renamingChanged)
  // Rows can be dragged and dropped on (not on a client of another host).
  Q_PROPERTY(bool movesOn READ movesOn NOTIFY rowsChanged)
  Q_PROPERTY(torvane::app::ui::ChatListRows* rows READ rows CONSTANT)
 public:
  // Made by QML: ChatListEnv::forQml and the engine's ShellNav in classBegin.
  explicit ChatListController(QObject* parent = nullptr);
  ~ChatListController() override;
  void classBegin() override;
  void componentComplete() override {}

  ChatListRows* rows() { return &rows_; }
  int tab() const { return tab_; }
  void setTab(int t);
  bool empty() const { return rows_.rows().empty(); }
  QString emptyText() const;
  bool ticking() const { return tick_.isActive(); }
  QString renamingId() const { return renamingId_.value_or(QString()); }
  QString renameText() const { return renameText_; }
  bool movesOn() const;
  // The row's index by thread id, -1 when not listed.
  Q_INVOKABLE int indexOf(const QString& id) const;

  // A tap: selects the thread and asks for its section (not on the row being renamed).
  Q_INVOKABLE void open(const QString& id);
  Q_INVOKABLE void toggleFold(const QString& id);

  // ---- moves; an empty target is the top level ----
  Q_INVOKABLE bool canDrop(const QString& dragId, const QString& targetId) const;
  Q_INVOKABLE void askMove(const QString& dragId, const QString& targetId);
  // The answer to moveQuestion.
  Q_INVOKABLE void answerMove(bool yes);
  QCoro::Task<void> askMoveTask(QString dragId, std::optional<QString> target);

  // ---- the room menu: [{value, text, enabled}] ----
  Q_INVOKABLE QVariantList menuEntries(const QString& id) const;
  Q_INVOKABLE void choose(const QString& id, const QString& value);
  // The new sub-room dialog's answer.
  Q_INVOKABLE void createSubRoom(const QString& parentId, const QString& name);
  QCoro::Task<void> createSubRoomTask(QString parentId, QString name);

  // ---- rename and delete ----
  Q_INVOKABLE void startRename(const QString& id);
  Q_INVOKABLE void finishRename(bool keep, const QString& text = {});
  Q_INVOKABLE void confirmDelete(const QString& id);
  // The answer to deleteQuestion.
  Q_INVOKABLE void deleteNow(const QString& id);
  // Repaints every row's marks (the live tick does this each second).
  Q_INVOKABLE void refresh();

 signals:
  void tabChanged();
  void rowsChanged();
  void tickingChanged();
  void renamingChanged();
  void openChat();
  void openRoom();
  // The move's question: title, body (first line), paths (box lines, empty for treeOnly), context.
  void moveQuestion(const QVariantMap& question);
  void deleteQuestion(const QString& id, const QString& body);
  void newSubRoomRequested(const QString& folder, const QString& parentId);

 private:
  using Row = ChatListRows::Row;
  void rebuild();
  // What every row of one rebuild reads alike: the time, the panel colour and the drag tips.
  struct RowContext {
    int64_t nowMs = 0;
    QColor panel;
    QString dragHasKids, denyGuest;
  };
  Row rowOf(const chat::ChatThread& t, int depth, bool hasKids, bool collapsed, const QStringList& kidIds,
            const RowContext& cx) const;
  bool busy(const QString& id) const;
  bool done(const chat::ChatThread& t) const;
  void syncTick();
  chat::ChatService& svc() const { return env_.service(); }

  ChatListEnv env_;
  ShellNav* nav_ = nullptr;

  int tab_ = 0;
  ChatListRows rows_{this};
  std::set<QString> collapsed_;
  mutable chatlist::WhenLabels when_;
  std::optional<QString> renamingId_;
  QString renameText_;
  QTimer tick_;
  struct PendingMove {
    QString drag;
    std::optional<QString> target;
    chat::RoomMoveQuote quote;
  };
  std::optional<PendingMove> pending_;
};

}  // namespace torvane::app::ui
