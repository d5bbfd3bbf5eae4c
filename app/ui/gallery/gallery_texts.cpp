/*
 * Supplies the kit gallery's labels by passing each request to the shared theme, chat font and
 * language helpers, so the gallery shows their wording.
 */
#include "app/ui/gallery/gallery_texts.h"

#include "app/core/i18n.h"
#include "app/ui/chat/chat_font_prefs.h"
#include "app/ui/kit/theme_prefs.h"

namespace torvane::app::ui {

namespace {
// Any name other than "dark" or "midnight", an empty one included, counts as light.
QoThemeChoice choiceOf(const QString& palette) {
  return palette == QLatin1String("dark")       ? QoThemeChoice::dark
         : palette == QLatin1String("midnight") ? QoThemeChoice::midnight
                                                : QoThemeChoice::light;
}
}  // namespace

QString GalleryTexts::themeLabel(const QString& palette) const { return qoThemeLabel(choiceOf(palette)); }
QString GalleryTexts::themeDescription(const QString& palette) const { return qoThemeDescription(choiceOf(palette)); }
QString GalleryTexts::fontStep(int i) const { return chatFontStepLabel(i); }
QString GalleryTexts::t(const QString& ko, const QString& en, const QString& ja) const {
  // Japanese must stay third in this list.
  return i18n::tr(ko, en, {QString(), QString(), ja});
}

}  // namespace torvane::app::ui
