#pragma once
// The state of one chat section: the composer with its send path, per-thread drafts shared with
// another section, the input-method-safe text listener and caret repair, the key table, pasting
// files and images, mentions, quotes, find and the list's scroll rules. ChatSection.qml is its
// view: it reports the composer's text, caret, selection, composition, focus and keys and the
// message list's geometry as plain values, applies the text, caret and scroll requests, keeps the
// find field's text in `findQuery` and shows the properties; the list's rows come from `rows`.
#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <vector>

#include "app/chat/engines/ai_engine.h"
#include "app/ui/chat/chat_section_voice.h"
#include "app/ui/chat/core/composer_rules.h"
#include "app/ui/chat/core/pane_rules.h"
#include "app/ui/kit/qo_row_list.h"

class QMimeData;

namespace torvane::app::chat {
class ChatService;
class ChatStore;
struct ChatThread;
}  // namespace torvane::app::chat

namespace torvane::app::ui {

class ChatTextEnv;

// What the section reads beyond the chat store; each piece can be replaced (tests, later parts).
// Owned by the engine's ChatScreenEnvs (the app's composition's, a test's TestCore's).
struct ChatSectionEnv {
  std::function<chat::ChatService&()> service;
  std::function<QString()> email;
  std::function<int64_t()> virtualId;
  std::function<std::optional<int64_t>()> accountId;
  std::function<QString()> overlayIp;
  std::function<std::vector<composer::MentionTarget>(const chat::ChatThread&)> roster;
  // An AI query or order collection waits in the room.
  std::function<bool(const QString& roomId)> aiQueryPendingIn;
  // The thread's attachment transfers in the order they were added, each {id, name, upload,
  // total, done, state, error}; none: the count alone.
  std::function<QVariantList(const QString& threadId)> transfers;
  std::function<std::optional<QString>()> lowMemoryNotice;
  std::function<const QMimeData*()> clipboard;
  // The folder pasted images go to (created owner-only), none without one.
  std::function<std::optional<QString>()> pasteDir;
  std::function<qint64()> nowMs;
  // Starts the store for a section (bind, load, server, mirror); none skips it.
  bool startStore = true;
  static ChatSectionEnv appDefaults();
};

struct ChatScreenEnvs;

// The engine whose models the thread chooses from: the host's for a client when it named one,
// else this device's.
const AiEngineSpec& modelEngineOf(const chat::ChatService& svc);

// What a message row offers beyond the message: the pane's turn controls.
struct RowContext {
  bool busy = false;
  bool guestRoom = false;
  // The model engine's choices; empty: no model control.
  QList<ModelChoice> choices;
  bool modelPicker = false;
};

// The composer's quote chips, in the order quoted.
class QuoteChipRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ChatSectionController")
 public:
  enum Role { LabelRole = Qt::UserRole + 1, AiRole };
  Q_ENUM(Role)
  explicit QuoteChipRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "label", parent) {}
};

// The composer's attachment chips, in the order attached.
class AttachmentChipRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ChatSectionController")
 public:
  enum Role { LabelRole = Qt::UserRole + 1, ImageRole };
  Q_ENUM(Role)
  explicit AttachmentChipRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "label", parent) {}
};

// The message list's rows, newest first: the transfers (the last added at the bottom), the
// typing row while a turn runs, then the messages. Appends and changes keep the other rows.
class ChatMessageRows : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ChatSectionController")
 public:
  enum RowKind { MessageRow, TransferRow, TypingRow };
  Q_ENUM(RowKind)
  enum Role {
    // The row's RowKind, and its name ("message", "transfer", "typing").
    KindRole = Qt::UserRole + 1,
    KindNameRole,
    // The message itself (a chat::ChatMessage, `pending` set while it is queued).
    MessageRole,
    MessageIndexRole,
    HitRole,
    CurrentHitRole,
    TermsRole,
    ThreadIdRole,
    DateChipRole,
    RegenerateRole,
    ModelControlRole,
    JudgeControlRole,
    TransferRole
  };
  explicit ChatMessageRows(QObject* parent) : QAbstractListModel(parent) {}
  // The store the rows read, set before the first sync.
  void setStore(chat::ChatStore& store) { store_ = &store; }
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  struct Row {
    RowKind kind = MessageRow;
    int index = 0;
    size_t sig = 0;
    int flags = 0;  // regenerate 1, model control 2, judge control 4, date chip 8
    bool operator==(const Row& o) const { return kind == o.kind && index == o.index; }
  };
  // Brings the rows to `thread` (none: empty); `reset` when the thread changed.
  void sync(const chat::ChatThread* thread, const QVariantList& transfers, bool typing, const RowContext& ctx = {});
  void setHits(const std::vector<int>& hits, int currentHit, const QStringList& terms);
  // The clock the date chips read (epoch milliseconds).
  void setClock(std::function<qint64()> nowMs) { nowMs_ = std::move(nowMs); }
  // The row of message `index`, -1 when it has none.
  int rowOfMessage(int index) const;

 private:
  // Looked up at each read: a thread may go away between two syncs.
  const chat::ChatThread* thread() const;
  chat::ChatStore* store_ = nullptr;
  QString threadId_;
  std::vector<Row> rows_;
  QVariantList transfers_;
  std::function<qint64()> nowMs_;
  std::vector<int> hits_;
  int currentHit_ = -1;
  QStringList terms_;
};

class ChatSectionController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(torvane::app::ui::ChatMessageRows* rows READ rows CONSTANT)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

  Q_PROPERTY(bool hasThread READ hasThread NOTIFY threadChanged)
  Q_PROPERTY(QString threadId READ threadId NOTIFY threadChanged)
  Q_PROPERTY(bool isRoom READ isRoom NOTIFY threadChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY threadChanged)
  Q_PROPERTY(bool showList READ showList NOTIFY threadChanged)
  Q_PROPERTY(bool aiOn READ aiOn NOTIFY threadChanged)
  Q_PROPERTY(QString lowMemoryNotice READ lowMemoryNotice NOTIFY threadChanged)
  Q_PROPERTY(int itemCount READ itemCount NOTIFY threadChanged)

  Q_PROPERTY(torvane::app::ui::QuoteChipRows* quoteChips READ quoteChips CONSTANT)
  Q_PROPERTY(torvane::app::ui::AttachmentChipRows* attachmentChips READ attachmentChips CONSTANT)
  Q_PROPERTY(QStringList attachments READ attachments NOTIFY composerChanged)
  Q_PROPERTY(bool sendMode READ sendMode NOTIFY composerChanged)
  Q_PROPERTY(bool draftOwner READ draftOwner NOTIFY composerChanged)

  Q_PROPERTY(QVariantList mentionItems READ mentionItems NOTIFY mentionChanged)
  Q_PROPERTY(int mentionIndex READ mentionIndex NOTIFY mentionChanged)

  Q_PROPERTY(bool unseenBelow READ unseenBelow NOTIFY pillChanged)

  Q_PROPERTY(bool findOpen READ findOpen NOTIFY findChanged)
  Q_PROPERTY(QVariantList findHits READ findHitList NOTIFY findChanged)
  Q_PROPERTY(int findIndex READ findIndex NOTIFY findChanged)
  Q_PROPERTY(QStringList findTerms READ findTerms NOTIFY findChanged)
  Q_PROPERTY(int cacheBuffer READ cacheBuffer NOTIFY findChanged)
  // The find field's text, as the view's field holds it.
  Q_PROPERTY(QString findQuery READ findQuery WRITE setFindQuery NOTIFY findQueryChanged)
  // A search waits for the typing to pause.
  Q_PROPERTY(bool findPending READ findPending NOTIFY findChanged)
  // Voice input and meeting recording.
  Q_PROPERTY(torvane::app::ui::ChatSectionVoice* voice READ voice CONSTANT)
  // The row of the current find hit, which the list measures in its reports; -1 without one.
  Q_PROPERTY(int hitRow READ hitRow NOTIFY findChanged)
  // The view has a window whose frames it reports (ListFrame) while `framePending`; without one,
  // steps that wait for a frame go at the next turn of the event loop.
  Q_PROPERTY(bool framed READ framed WRITE setFramed NOTIFY framedChanged)
  Q_PROPERTY(bool framePending READ framePending NOTIFY framePendingChanged)

 public:
  // Made by QML: its environments come from the engine in classBegin.
  explicit ChatSectionController(QObject* parent = nullptr);
  // Made in C++ on `envs`, which outlive it.
  explicit ChatSectionController(ChatScreenEnvs& envs, QObject* parent = nullptr);
  ~ChatSectionController() override;
  void classBegin() override;
  void componentComplete() override;

  // What the list reports with its geometry.
  enum ListChange {
    ListMoved,      // contentY
    ListResized,    // height
    ListMeasured,   // origin, content height, count
    ListFrame,      // a frame went out
    NewestSettled,  // the animation to the newest end finished
    HitSettled      // the animation to the current hit finished
  };
  Q_ENUM(ListChange)

  QString findQuery() const { return findQuery_; }
  void setFindQuery(const QString& q) {
    if (q == findQuery_) return;
    findQuery_ = q;
    emit findQueryChanged();
  }
  ChatMessageRows* rows() { return &rows_; }
  QVariantMap texts() const;

  bool hasThread() const;
  QString threadId() const;
  bool isRoom() const;
  bool busy() const;
  bool showList() const;
  bool aiOn() const;
  QString lowMemoryNotice() const;
  int itemCount() const { return rows_.rowCount(); }
  QuoteChipRows* quoteChips() { return &quoteChips_; }
  AttachmentChipRows* attachmentChips() { return &attachmentChips_; }
  QStringList attachments() const { return attachments_; }
  bool sendMode() const;
  bool draftOwner() const;
  QVariantList mentionItems() const;
  int mentionIndex() const { return mentionIndex_; }
  bool unseenBelow() const { return unseenBelow_; }
  bool findOpen() const { return findOpen_; }
  QVariantList findHitList() const;
  int findIndex() const { return findIndex_; }
  QStringList findTerms() const { return findTerms_; }
  int cacheBuffer() const;
  bool findPending() const { return findDebounce_.isActive(); }
  int hitRow() const { return hitRow_; }
  bool framed() const { return framed_; }
  void setFramed(bool f) {
    if (f == framed_) return;
    framed_ = f;
    emit framedChanged();
  }
  bool framePending() const { return !frameWaiters_.empty(); }

  Q_INVOKABLE void send();
  Q_INVOKABLE void newThread();
  Q_INVOKABLE void pickMention(int position);
  Q_INVOKABLE void removeQuote(int index);
  Q_INVOKABLE void removeAttachment(int index);
  // Files dropped on the pane or picked (each a local path).
  Q_INVOKABLE void attach(const QStringList& paths);
  Q_INVOKABLE void openFind();
  Q_INVOKABLE void closeFind();
  Q_INVOKABLE void findTextChanged();
  Q_INVOKABLE void findStep(int delta);
  Q_INVOKABLE void scrollToBottom();
  // The list's geometry as it changed (a ListChange): row 0's lower edge and the measured hit
  // row's y and height are NaN while those rows are not built.
  Q_INVOKABLE void listChanged(int change, double contentY, double originY, double contentHeight, double height,
                               double topMargin, double bottomMargin, double newestBottom, double hitY,
                               double hitHeight);
  // The composer's state after any change of its text, caret, selection or composition.
  Q_INVOKABLE void composerInput(const QString& text, int cursorPosition, int selectionStart, int selectionEnd,
                                 bool preediting);
  Q_INVOKABLE void composerFocused(bool focused);
  // A key pressed in the composer (Qt::Key, Qt::KeyboardModifiers); true when the section took it.
  Q_INVOKABLE bool composerKey(int key, int modifiers, bool autoRepeat);
  // Attaches clipboard files or an image; true when it attached something.
  Q_INVOKABLE bool pasteNonText();
  // The list's distance from its newest end, and its scroll extent.
  Q_INVOKABLE double listOffset() const;
  Q_INVOKABLE double listMaxExtent() const;
  ChatSectionVoice* voice() const { return voice_; }
  // The attach sheet's Record.
  Q_INVOKABLE void startMeetingRecording() { voice_->startMeetingRecording(); }

  // Hands the store's current content to the view (tests of the rules use it directly).
  bool composing() const;
  void onChanged();
  bool writeComposer(const QString& text, bool force = false);
  // A search run now, as the find field's timer does.
  void runFind();

 signals:
  void threadChanged();
  void composerChanged();
  void mentionChanged();
  void pillChanged();
  void findChanged();
  // The list animates its contentY to `y`, its newest end (180 ms, ease-out), and reports
  // NewestSettled when it gets there.
  void animateToNewest(double y);
  // The list animates its contentY to `y`, the current hit (220 ms, ease-out), and reports
  // HitSettled when it gets there.
  void animateToHit(double y);
  // The list shows row `row` (ListView.PositionMode); row -1: its newest end (its beginning).
  void positionRequested(int row, int mode);
  void contentYRequested(double y);
  // The composer's text becomes `text` with the caret at `cursor`.
  void composerTextRequested(const QString& text, int cursor);
  // The composer's text from `from` to `to` becomes `text`, the caret then at `cursor`.
  void composerEditRequested(int from, int to, const QString& text, int cursor);
  void composerCursorRequested(int cursor);
  // The list reports its geometry now (ListMeasured): row 0 and the hit's row change their
  // place without a signal of the list.
  void measureWanted();
  // Steps wait for a frame: the view's window should draw one.
  void frameWanted();
  void framedChanged();
  void framePendingChanged();
  void focusEditor();
  void focusFind();
  void findQueryChanged();

 private:
  friend class ChatSectionVoice;
  friend struct VoiceSteps;
  friend struct RecordingSteps;
  chat::ChatService& svc() const;
  const chat::ChatThread* current() const;
  QString text() const;
  int cursor() const;
  std::pair<int, int> selection() const;
  bool preediting() const;
  bool editorFocused() const;
  void onInputText();
  void claimDraft();
  void persistDraft();
  void syncDraftToThread();
  void mirrorDraftIfNotOwner();
  void rebuildUnlessComposing();
  void rebuild();
  int transferCount(const QString& threadId) const;
  void refreshMentionPicker();
  void closeMentionPicker();
  void refreshFind();
  void closeFindState();
  void scrollToHit(int attempt = 0);
  // The current hit's place, when the list measured its row in its last report.
  std::optional<double> hitTarget(int messageIndex) const;
  void updateHitRow();
  void repairTailCaret(const QString& expected);
  void jumpToBottomSoon(int attempt = 0);
  void afterFrame(std::function<void()> fn);
  void animateList();
  void measure() { emit measureWanted(); }
  double offsetNow() const;
  void scrolled();
  void listResized();
  // Runs the steps that waited for this frame.
  void frameSwapped();
  void insertLineBreak();
  void setAttachments(QStringList paths);
  // The chips as the composer's quotes and attachments stand (at every composerChanged).
  void fillChips();
  void setUnseen(bool v);
  bool aiEffectiveOn(const chat::ChatThread& t) const;
  void init();
  void useEnvs(ChatScreenEnvs& envs);

  ChatSectionEnv env_;
  ChatTextEnv* textEnv_ = nullptr;  // the engine's message text environment
  ChatMessageRows rows_;
  QString findQuery_;
  // The composer as the view last reported it.
  QString text_;
  int cursor_ = 0;
  int selStart_ = 0, selEnd_ = 0;
  bool preediting_ = false;
  bool focused_ = false;
  // The list as the view last reported it, with the row it measured as the hit.
  pane::ListGeometry geo_;
  bool listReported_ = false;
  int measuredHitRow_ = -1;
  std::optional<std::pair<double, double>> measuredHit_;
  int hitRow_ = -1;
  bool framed_ = false;
  std::vector<std::function<void()>> frameWaiters_;
  bool mounted_ = false;
  QStringList attachments_;
  QuoteChipRows quoteChips_;
  AttachmentChipRows attachmentChips_;
  std::optional<QString> draftThreadId_;
  bool writingComposer_ = false;
  bool repairingCaret_ = false;
  bool caretRepairScheduled_ = false;
  composer::CaretTrack caret_;
  bool unseenBelow_ = false;
  bool jumpPending_ = false;  // a jump to the newest end is on its way (a thread was opened)
  double keptOffset_ = 0;
  bool resizing_ = false;
  double lastMaxExtent_ = 0;
  std::optional<QString> lastThreadId_;
  bool hasText_ = false;
  bool rebuildDeferred_ = false;
  bool persistScheduled_ = false;
  std::vector<composer::MentionTarget> mentionItems_;
  int mentionIndex_ = 0;
  int mentionAt_ = -1;
  bool findOpen_ = false;
  QStringList findTerms_;
  std::vector<int> findHits_;
  int findIndex_ = -1;
  QTimer findDebounce_;
  std::vector<QMetaObject::Connection> storeLinks_;
  ChatSectionVoice* voice_ = nullptr;
};

}  // namespace torvane::app::ui
