/*
 * Reads the composer field's properties by name and passes them to the section in one call, once
 * the view has set both objects and calls report().
 */
#include "app/ui/chat/composer_field_feed.h"

#include <QVariant>

#include "app/ui/chat/chat_section_controller.h"

namespace torvane::app::ui {

ComposerFieldFeed::ComposerFieldFeed(QObject* parent) : QObject(parent) {}

void ComposerFieldFeed::setField(QObject* field) {
  if (field_ == field) return;
  field_ = field;
  emit fieldChanged();
}

ChatSectionController* ComposerFieldFeed::section() const { return section_; }

void ComposerFieldFeed::setSection(ChatSectionController* section) {
  if (section_ == section) return;
  section_ = section;
  emit sectionChanged();
}

void ComposerFieldFeed::report() {
  // Both are QPointers, so an object destroyed since it was set reads as null and the report is
  // skipped.
  if (!field_ || !section_) return;
  const QObject& f = *field_;
  // The last argument is true while preeditText is non-empty, meaning an input method is still
  // composing.
  section_->composerInput(f.property("text").toString(), f.property("cursorPosition").toInt(),
                          f.property("selectionStart").toInt(), f.property("selectionEnd").toInt(),
                          !f.property("preeditText").toString().isEmpty());
}

}  // namespace torvane::app::ui
