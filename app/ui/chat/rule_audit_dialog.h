#pragma once
// The rule log dialog's state: the host's rule audit events newest first, the enforcement mode
// shown and its change (passing everything asks first), the load error, and the dialog's texts
// in the five UI languages.
#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <memory>
#include <vector>

#include "app/chat/engines/rule_audit.h"

class QQmlEngine;
class QJSEngine;

namespace torvane::app::chat {
class ChatService;
}

namespace torvane::app::ui {

class RuleAuditEvents : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the rule log dialog's rows")

 public:
  enum Role { HeadlineRole = Qt::UserRole + 1, ToneRole, TimeRole, DetailRole };
  Q_ENUM(Role)
  // How a row is drawn: its icon and colour.
  enum Tone { AskTone, DenyTone, ApprovedTone, RefusedTone, EnforceTone, EnforceOffTone };
  Q_ENUM(Tone)
  explicit RuleAuditEvents(QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void reset(std::vector<RuleAuditEvent> newestFirst);
  static Tone toneOf(const RuleAuditEvent& e);
  // The event's one-line summary in UI language `lang`; a note another version wrote stays as it is.
  static QString headline(const RuleAuditEvent& e, int lang);
  // Month-day hour:minute in local time; empty for a time below 1.
  static QString timeText(int64_t at);

 private:
  std::vector<RuleAuditEvent> events_;
};

class RuleAuditDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* chat READ chat WRITE setChat NOTIFY chatChanged)
  Q_PROPERTY(torvane::app::ui::RuleAuditEvents* events READ events CONSTANT)
  Q_PROPERTY(int count READ count NOTIFY eventsChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY eventsChanged)
  // The load failure's line for the body; empty without one.
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)
  Q_PROPERTY(Mode mode READ mode NOTIFY modeChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(bool canSwitch READ canSwitch NOTIFY chatChanged)
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY textsChanged)

 public:
  enum Mode { Ask, PassAll };
  Q_ENUM(Mode)
  explicit RuleAuditDialogState(QObject* parent = nullptr);
  ~RuleAuditDialogState() override;

  QObject* chat() const;
  void setChat(QObject* chat);
  RuleAuditEvents* events() { return &events_; }
  int count() const { return events_.rowCount(); }
  bool loading() const { return loading_; }
  QString error() const;
  Mode mode() const { return mode_; }
  bool busy() const { return busy_; }
  bool canSwitch() const;
  QVariantMap texts() const;
  static QVariantMap textsFor(int lang);

  // The dialog opened: the service's mode, then the log.
  Q_INVOKABLE void open();
  // The dialog closed: what is still under way no longer changes it.
  Q_INVOKABLE void close();
  Q_INVOKABLE void load();
  // A radio choice; passing everything first asks through confirmRequested.
  Q_INVOKABLE void pick(int mode);
  Q_INVOKABLE void answerConfirm(bool yes);

 signals:
  void chatChanged();
  void eventsChanged();
  void errorChanged();
  void modeChanged();
  void busyChanged();
  void textsChanged();
  void confirmRequested();

 private:
  QCoro::Task<void> loadTask(std::shared_ptr<int> run);
  QCoro::Task<void> saveTask(Mode mode);
  void setMode(Mode m);
  void setBusy(bool b);
  void setError(std::optional<QString> e);
  chat::ChatService* svc() const;

  QPointer<QObject> chat_;
  RuleAuditEvents events_;
  bool open_ = false;
  bool loading_ = false;
  bool confirming_ = false;
  std::optional<QString> error_;
  Mode mode_ = Ask;
  bool busy_ = false;
  std::shared_ptr<int> run_ = std::make_shared<int>(0);
};

// Opens the rule log dialog in the app's window (the overlay there listens). One per app, made
// by the composition; QML's singleton is the engine's (its parts').
class RuleAuditDialogs : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static RuleAuditDialogs* create(QQmlEngine*, QJSEngine*);
  // No default constructor: QML would make its own instance with it instead of calling create().
  explicit RuleAuditDialogs(QObject* parent) : QObject(parent) {}
  // Shows the dialog for a chat service; closed() follows when it is closed.
  Q_INVOKABLE void showRuleAuditDialog(QObject* chat);
  Q_INVOKABLE void noteClosed() { emit closed(); }

 signals:
  void showRequested(QObject* chat);
  void closed();
};

}  // namespace torvane::app::ui
