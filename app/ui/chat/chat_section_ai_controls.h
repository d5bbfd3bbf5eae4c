#pragma once
// The composer's AI controls and prompts of one chat section: the model sheet, the room's AI
// switch, the attach sheet with its pickers, the upload approval dialog of a room host, the two
// bars that replace the composer in a guest room with the delete question, the query prompt
// (one for the whole app, whichever sections exist) and the proposal card. ChatSection.qml
// shows them through ModelSheet, AiSwitch, AttachSheet, UploadApprovalDialog, GuestRoomBar,
// ChatPromptDialog and AiProposalCard.
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "app/chat/chat_ai_hooks.h"
#include "app/ui/chat/core/ai_control_rules.h"
#include "app/ui/kit/qo_row_list.h"
#include "app/ui/kit/shown_values.h"

namespace torvane::app::chat {
class AttachGate;
class ChatService;
struct ChatThread;
}  // namespace torvane::app::chat

namespace torvane::app::ui {

class ChatSectionController;
struct ChatScreenEnvs;
struct ChatSectionEnv;
struct ChatVoiceEnv;

// An AI query or order from another device that waits for this user's yes or no.
struct AiQueryAsk {
  QString id;
  QString roomId;
  QString sender;
  QString text;
  bool isOrder = false;
  bool operator==(const AiQueryAsk& o) const { return id == o.id; }
};

// What the controls read and call beyond the chat store; every piece can be replaced. Owned by
// the engine's ChatScreenEnvs (the app's composition's, a test's TestCore's).
struct ChatAiControlsEnv {
  // The engine whose choices the sheet offers.
  std::function<AiEngineKind()> modelEngineKind;
  std::function<QCoro::Task<void>(QString threadId, QString model, QString why)> setThreadModel;
  std::function<QCoro::Task<void>(QString threadId, QString model, QString why)> switchModelNow;
  std::function<bool(const chat::ChatThread&)> aiAssistFor;
  std::function<QCoro::Task<void>(QString roomId, bool on)> setAiAssist;
  // An AI turn failed for want of set-up (the set-up banner shows).
  std::function<bool()> setupPending;
  // The open-files dialog: the chosen files in its order, empty when cancelled; `media` filters
  // to pictures and videos. Throws the failure's text.
  std::function<QCoro::Task<QStringList>(bool media)> openFiles;
  // The meeting recorder records, and starts recording (none: no Record tile).
  std::function<bool()> recording;
  std::function<void()> startRecording;
  std::function<chat::AttachGate*()> attachGate;
  std::function<QCoro::Task<void>(QString roomId)> retryGuestRoomNow;
  std::function<QCoro::Task<void>(QString threadId)> deleteThread;
  // The asks waiting for an answer, oldest first, and the answer of one.
  std::function<std::vector<AiQueryAsk>()> aiQueryAsks;
  std::function<QCoro::Task<void>(AiQueryAsk ask, bool yes)> respondAiQueryAsk;
  std::function<std::optional<chat::AiProposal>(const QString& threadId)> aiProposalFor;
  std::function<QCoro::Task<void>(chat::AiProposal proposal, bool yes)> respondAiProposal;
  // Objects whose changed() signals mean the asks, proposals or set-up state may have changed.
  std::function<std::vector<QObject*>()> notifiers;
  // The app's own, on the chat of `section` and the recorder of `voice`.
  static ChatAiControlsEnv appDefaults(const ChatSectionEnv& section, const ChatVoiceEnv& voice);
};

class ChatAiControls;

// The app's one query prompt over the chat service's ask list: one ask at a time, each
// answered once, shown by one of the mounted sections (the first one shown on screen).
class AiQueryPrompter : public QObject {
  Q_OBJECT
 public:
  // The prompter of `svc`, made on the asks of `env` (which outlive it) at the first call.
  static AiQueryPrompter& of(chat::ChatService& svc, const ChatAiControlsEnv& env);
  AiQueryPrompter(chat::ChatService& svc, const ChatAiControlsEnv& env);
  void enlist(ChatAiControls* c);
  void leave(ChatAiControls* c);
  ChatAiControls* presenter() const;
  const std::optional<AiQueryAsk>& open() const { return open_; }
  void maybeShow();
  void answer(bool yes);
  void presentersChanged() { emit changed(); }

 signals:
  void changed();

 private:
  chat::ChatService& svc_;
  const ChatAiControlsEnv& env_;
  std::vector<QPointer<ChatAiControls>> sections_;
  std::optional<AiQueryAsk> open_;
  std::set<QString> answered_;
};

// The open attach sheet's tiles; none while it is closed.
class AttachTileRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ChatAiControls")
 public:
  enum Role { TileIdRole = Qt::UserRole + 1, IconRole, LabelRole, RecordRole };
  Q_ENUM(Role)
  explicit AttachTileRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "tileId", parent) {}
};

// The upload approval dialog's cards, one per pending request while it is open.
class GateCardRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ChatAiControls")
 public:
  enum Role { RequestIdRole = Qt::UserRole + 1, NameRole, DetailRole, ReasonsRole };
  Q_ENUM(Role)
  explicit GateCardRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "requestId", parent) {}
};

class ChatAiControls : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(torvane::app::ui::ChatSectionController* section READ section WRITE setSection NOTIFY sectionChanged)
  // The section is on screen (the app's query prompt prefers one that is).
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY askChanged)
  // Where notices go: an object with show(text, error, ms); none: notices are skipped.
  Q_PROPERTY(QObject* snackHost READ snackHost WRITE setSnackHost NOTIFY sectionChanged)
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY textsChanged)

  Q_PROPERTY(bool modelPickerAvailable READ modelPickerAvailable NOTIFY modelPickerChanged)
  // The open model sheet: {header, footnote, rows: [{label, note, chosen, ink}]}; empty: closed.
  Q_PROPERTY(QVariantMap modelSheet READ modelSheet NOTIFY modelSheetChanged)

  // The room's AI switch: {shown, on, off, tip}.
  Q_PROPERTY(QVariantMap aiSwitch READ aiSwitch NOTIFY aiSwitchChanged)
  Q_PROPERTY(bool aiEngineOff READ aiEngineOff NOTIFY aiSwitchChanged)

  Q_PROPERTY(torvane::app::ui::AttachTileRows* attachTiles READ attachTiles CONSTANT)

  // The upload approval dialog: open, its title and one card per pending request.
  Q_PROPERTY(bool gateDialogOpen READ gateDialogOpen NOTIFY gateChanged)
  Q_PROPERTY(QString gateTitle READ gateTitle NOTIFY gateChanged)
  Q_PROPERTY(torvane::app::ui::GateCardRows* gateCards READ gateCards CONSTANT)

  // "" | "hostDown" | "removed": the bar in the composer's place.
  Q_PROPERTY(QString guestBar READ guestBar NOTIFY guestBarChanged)
  // The delete question: {title, body}; empty: closed.
  Q_PROPERTY(QVariantMap deleteQuestion READ deleteQuestion NOTIFY deleteChanged)

  // The query prompt shown by this section: {title, body, note}; empty: none here.
  Q_PROPERTY(QVariantMap ask READ ask NOTIFY askChanged)

  // The proposal card of the current room: {heading, order, text, targets}; empty: none.
  Q_PROPERTY(QVariantMap proposal READ proposal NOTIFY proposalChanged)

 public:
  explicit ChatAiControls(QObject* parent = nullptr);
  ~ChatAiControls() override;
  void classBegin() override;
  void componentComplete() override;

  ChatSectionController* section() const { return section_; }
  void setSection(ChatSectionController* s);
  bool shown() const { return shown_; }
  void setShown(bool v);
  QObject* snackHost() const { return snackHost_; }
  void setSnackHost(QObject* h);
  QVariantMap texts() const;

  bool modelPickerAvailable() const;
  QVariantMap modelSheet() const;
  QVariantMap aiSwitch() const;
  bool aiEngineOff() const;
  AttachTileRows* attachTiles() { return &attachTiles_; }
  bool gateDialogOpen() const { return gateDialogOpen_; }
  QString gateTitle() const;
  GateCardRows* gateCards() { return &gateCards_; }
  QString guestBar() const;
  QVariantMap deleteQuestion() const { return deleteQuestion_; }
  QVariantMap ask() const;
  QVariantMap proposal() const;

  Q_INVOKABLE static bool looksLikeImage(const QString& name);

  Q_INVOKABLE void openModelSheet(bool running = false);
  Q_INVOKABLE void closeModelSheet();
  Q_INVOKABLE void pickModel(int row);
  Q_INVOKABLE void toggleAi();
  Q_INVOKABLE void openAttachSheet();
  Q_INVOKABLE void closeAttachSheet();
  // A tile of the attach sheet: the sheet closes, then its action runs.
  Q_INVOKABLE void attachOption(const QString& id);
  Q_INVOKABLE void decide(const QString& requestId, bool yes);
  Q_INVOKABLE void decideAll(bool yes);
  Q_INVOKABLE void retryGuestRoom();
  Q_INVOKABLE void confirmDeleteRemoved();
  Q_INVOKABLE void answerDelete(bool yes);
  Q_INVOKABLE void answerAsk(bool yes);
  Q_INVOKABLE void respondProposal(bool yes);

  QCoro::Task<void> attachFiles(bool media);
  void toastErr(const QString& text);
  void snackNotice(const QString& text, int ms = 3000);
  void onAttachGate();
  // The delete question's answer, for the removed bar's run.
  QCoro::Task<void> confirmDeleteRemovedAsync(QString threadId);

 signals:
  void sectionChanged();
  void textsChanged();
  void modelPickerChanged();
  // The room's AI switch and whether the engine is set up.
  void aiSwitchChanged();
  void guestBarChanged();
  void proposalChanged();
  void modelSheetChanged();
  // The upload approval dialog opened or closed, or its requests changed.
  void gateChanged();
  void deleteChanged();
  void askChanged();
  void deleteAnswered(bool yes);
  // The keyboard focus leaves the section (the attach sheet opens).
  void unfocus();

 private slots:
  void onNotified();

 private:
  chat::ChatService& svc() const;
  AiQueryPrompter& prompter() const;
  const chat::ChatThread* current() const;
  void onStoreChanged();
  // Announces each concern whose values differ from the last ones.
  void refresh();
  QVariantList gateCardRows() const;

  ChatScreenEnvs* envs_ = nullptr;  // the engine's
  ChatAiControlsEnv env_;
  QPointer<ChatSectionController> section_;
  QPointer<QObject> snackHost_;
  bool mounted_ = false;
  bool shown_ = true;
  std::optional<aictl::ModelSheet> sheet_;
  AttachTileRows attachTiles_;
  GateCardRows gateCards_;
  bool gateDialogOpen_ = false;
  QVariantMap deleteQuestion_;
  // The proposal the card shows, answered as shown.
  mutable std::optional<chat::AiProposal> shownProposal_;
  std::vector<QMetaObject::Connection> links_;
  ShownValues<ChatAiControls, 5> lastShown_;
};

}  // namespace torvane::app::ui
