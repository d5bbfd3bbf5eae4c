#pragma once
// Hands the composer field's text, caret, selection and composition to its section as plain
// values (ChatSectionController::composerInput) at each change the view reports. The text goes
// over as the field holds it, shared: read in the view's script it would become a new script
// string of the whole draft at every report, several a key, and their size sets off the
// script engine's collector every key or two in a long draft.
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace torvane::app::ui {

class ChatSectionController;

class ComposerFieldFeed : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The field: a TextEdit or TextArea (text, cursorPosition, selectionStart, selectionEnd,
  // preeditText).
  Q_PROPERTY(QObject* field READ field WRITE setField NOTIFY fieldChanged)
  Q_PROPERTY(torvane::app::ui::ChatSectionController* section READ section WRITE setSection NOTIFY sectionChanged)

 public:
  explicit ComposerFieldFeed(QObject* parent = nullptr);

  QObject* field() const { return field_; }
  void setField(QObject* field);
  ChatSectionController* section() const;
  void setSection(ChatSectionController* section);

  // The field's state now, to the section.
  Q_INVOKABLE void report();

 signals:
  void fieldChanged();
  void sectionChanged();

 private:
  QPointer<QObject> field_;
  QPointer<ChatSectionController> section_;
};

}  // namespace torvane::app::ui
