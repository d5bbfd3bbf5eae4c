#pragma once
// Texts the kit gallery shows, in the current language.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

class GalleryTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static GalleryTexts* create(QQmlEngine*, QJSEngine*) { return new GalleryTexts; }
  // The theme choice's name and description for a palette name ("light", "dark", "midnight").
  Q_INVOKABLE QString themeLabel(const QString& palette) const;
  Q_INVOKABLE QString themeDescription(const QString& palette) const;
  Q_INVOKABLE QString fontStep(int i) const;
  Q_INVOKABLE QString t(const QString& ko, const QString& en, const QString& ja) const;

 private:
  GalleryTexts() = default;
};

}  // namespace torvane::app::ui
