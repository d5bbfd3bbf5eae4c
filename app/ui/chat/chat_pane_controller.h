#pragma once
// The strips around the chat pane's message list: the mode bar (where the AI runs, the live
// pill with its stop, the rule log), the host banner with the guest room's retry, the
// approval, set-up and low-memory banners, the typing bubble's model, Regenerate and the judge
// control, and the app-state reaction that re-opens the "Where the AI runs" dialog after a
// borrowed host was withdrawn. The view is ChatSection.qml.
#include <QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/coordinator_client.h"
#include "app/ui/kit/qo_row_list.h"
#include "app/ui/kit/shown_values.h"
#include "app/ui/chat/chat_section_controller.h"

namespace torvane::app::ui {

// What the pane reads and calls beyond the chat service; every piece can be replaced. Owned by
// the engine's ChatScreenEnvs (the app's composition's, a test's TestCore's).
struct ChatPaneEnv {
  std::function<std::vector<RemoteDevice>()> devices;
  std::function<std::optional<RemoteDevice>()> selfDevice;
  // The product site's base address, under which the set-up help page lives.
  std::function<QString()> siteBase;
  // Opens an address in the browser; false when no browser could be started.
  std::function<bool(const QUrl&)> openUrl;
  // The rule gate passes everything (enforcement off).
  std::function<bool()> rulePassAll;
  // A borrowed AI host was withdrawn: the chat is switched back to this device and the notice
  // is left; true then (started at every app-state change).
  std::function<QCoro::Task<bool>()> reconcileHostAvailability;
  // The host-revoked notice, cleared as it is read.
  std::function<std::optional<QString>()> takeHostRevokedNotice;
  // Forgets the guest room's failed polls and polls the guest rooms at once.
  std::function<QCoro::Task<void>(QString roomId)> retryGuestRoomNow;
  // The store's transfer operations; none: the cards offer no cancel or retry.
  std::function<void(QString transferId)> cancelTransfer;
  std::function<void(QString transferId)> retryTransfer;
  // The app's central state, whose changes the pane follows; none: no app state.
  std::function<QObject*()> appState;
  // The app's own, on the chat of `section`.
  static ChatPaneEnv appDefaults(const ChatSectionEnv& section);
};

// The typing phrase's words, the "…" on the last, each with its size.
class TypingWordRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by TypingPhrases")
 public:
  enum Role { WordRole = Qt::UserRole + 1, SizeRole };
  Q_ENUM(Role)
  explicit TypingWordRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "word", parent) {}
};

// The typing bubble's phrase: drawn at start, changed every 4 s to another one of the current
// language's list, cut into words with their sizes.
class TypingPhrases : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int index READ index NOTIFY phraseChanged)
  Q_PROPERTY(torvane::app::ui::TypingWordRows* words READ words CONSTANT)
  Q_PROPERTY(QString phrase READ phrase NOTIFY phraseChanged)

 public:
  explicit TypingPhrases(QObject* parent = nullptr);
  // The random source: a whole number from 0 to bound - 1 (tests seed their own).
  static void setRandom(std::function<int(int bound)> f);
  int index() const { return index_; }
  TypingWordRows* words() { return &words_; }
  QString phrase() const;
  // One tick of the 4 s timer.
  Q_INVOKABLE void advance();

 signals:
  void phraseChanged();

 private:
  void fillWords();

  int index_ = 0;
  QTimer timer_;
  TypingWordRows words_{this};
};

// The banners of the thread's rule-held tool calls.
class ApprovalRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by ChatPaneController")
 public:
  enum Role { ApprovalIdRole = Qt::UserRole + 1, TitleRole, DetailRole };
  Q_ENUM(Role)
  explicit ApprovalRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "approvalId", parent) {}
};

class ChatPaneController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY textsChanged)
  Q_PROPERTY(bool hasThread READ hasThread NOTIFY modeBarChanged)
  Q_PROPERTY(QString roleIcon READ roleIcon NOTIFY modeBarChanged)
  Q_PROPERTY(QString roleText READ roleText NOTIFY modeBarChanged)
  Q_PROPERTY(bool liveShown READ liveShown NOTIFY modeBarChanged)
  Q_PROPERTY(bool rulePassAll READ rulePassAll NOTIFY modeBarChanged)
  // {kind: "" | notice | hostDown | aiHost, icon, title, body, hint, queued}
  Q_PROPERTY(QVariantMap hostBanner READ hostBanner NOTIFY hostBannerChanged)
  Q_PROPERTY(torvane::app::ui::ApprovalRows* approvals READ approvals CONSTANT)
  Q_PROPERTY(QString setupHint READ setupHint NOTIFY setupHintChanged)
  Q_PROPERTY(QString lowMemory READ lowMemory NOTIFY lowMemoryChanged)
  // The typing bubble's model: {picker, text, glyph, tooltip, glyphSize, ink}.
  Q_PROPERTY(QVariantMap typingModel READ typingModel NOTIFY typingModelChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool canCancelTransfers READ canCancelTransfers CONSTANT)
  Q_PROPERTY(bool canRetryTransfers READ canRetryTransfers CONSTANT)

 public:
  explicit ChatPaneController(QObject* parent = nullptr);
  ~ChatPaneController() override;
  void classBegin() override;
  void componentComplete() override;

  QVariantMap texts() const;
  bool hasThread() const;
  QString roleIcon() const;
  QString roleText() const;
  bool liveShown() const;
  bool rulePassAll() const;
  QVariantMap hostBanner() const;
  ApprovalRows* approvals() { return &approvals_; }
  QString setupHint() const;
  QString lowMemory() const;
  QVariantMap typingModel() const;
  bool busy() const;
  bool canCancelTransfers() const { return static_cast<bool>(env_.cancelTransfer); }
  bool canRetryTransfers() const { return static_cast<bool>(env_.retryTransfer); }
  // A transfer {id, name, upload, index, count, total, done, state, error, rate} as its card
  // shows it: {title, status, icon, ink, fraction (-1 indeterminate), failed}.
  Q_INVOKABLE QVariantMap transferCard(const QVariantMap& transfer) const;
  Q_INVOKABLE void cancelTransfer(const QString& id);
  // The rule log dialog over the window, for the section's chat service.
  Q_INVOKABLE void openRuleLogInWindow();
  Q_INVOKABLE void retryTransfer(const QString& id);

  // The live pill's stop: the plain thread that is current and busy at the press.
  Q_INVOKABLE void stopLive();
  Q_INVOKABLE void retryGuestRoom();
  // Allow or deny a held tool call: the local approval host, or POST /approve on the AI host.
  Q_INVOKABLE void resolveApproval(const QString& id, bool ok);
  Q_INVOKABLE void openSetupHelp();
  Q_INVOKABLE void clearSetupHint();
  Q_INVOKABLE void regenerate();
  Q_INVOKABLE void reclassAsTask();
  // The app state changed: the chat server follows the overlay address and a withdrawn
  // borrowed host brings the notice and the dialog.
  Q_INVOKABLE void appChanged();
  QCoro::Task<void> resolveApprovalAsync(QString id, bool ok);

 signals:
  // The texts follow the language.
  void textsChanged();
  // The mode bar: thread, role, live pill, rule gate.
  void modeBarChanged();
  void hostBannerChanged();
  void setupHintChanged();
  void lowMemoryChanged();
  void typingModelChanged();
  void busyChanged();
  void snack(const QString& text, bool error, int ms);
  // The view opens the "Where the AI runs" dialog.
  void configRequested();
  void ruleLogRequested();
  // Regenerate ran: the list goes to its newest end.
  void scrollToBottomRequested();

 private:
  chat::ChatService& svc() const;
  const chat::ChatThread* current() const;
  QObject* aiObject() const;
  QCoro::Task<void> reconcile();
  // Something the strips show from may have changed: each concern whose values differ from
  // the last ones is announced, the approvals change in their list.
  Q_SLOT void refresh();
  QVariantList approvalRows() const;

  ChatSectionEnv section_;
  ChatPaneEnv env_;
  bool mounted_ = false;
  std::vector<QMetaObject::Connection> links_;
  ShownValues<ChatPaneController, 7> lastShown_;
  ApprovalRows approvals_{this};
};

}  // namespace torvane::app::ui
