#pragma once
// The chat font scale: one of six steps from 0.85 to 1.5, kept in chat_font_prefs.json.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <array>

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

inline constexpr std::array<double, 6> kChatFontSteps = {0.85, 0.92, 1.0, 1.15, 1.3, 1.5};
// The name of step `index` in the current language.
QString chatFontStepLabel(int index);

class ChatFontPrefs : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double scale READ scale NOTIFY scaleChanged)
  Q_PROPERTY(QString summary READ summary NOTIFY scaleChanged)
  Q_PROPERTY(bool canIncrease READ canIncrease NOTIFY scaleChanged)
  Q_PROPERTY(bool canDecrease READ canDecrease NOTIFY scaleChanged)
  Q_PROPERTY(int stepIndex READ stepIndex NOTIFY scaleChanged)
 public:
  // The engine's (its parts', made by the app's composition); engines never own it.
  static ChatFontPrefs* create(QQmlEngine*, QJSEngine*);
  // No default constructor: QML would make its own instance with it instead of calling create().
  explicit ChatFontPrefs(QObject* parent) : QObject(parent) {}

  double scale() const { return scale_; }
  // Once per run: a number from 0.85 to 1.5 in the file becomes the scale; anything else keeps it.
  Q_INVOKABLE void load();
  // Writes {"scale": value} whole; errors are ignored.
  void save() const;
  int stepIndex() const;
  QString label() const { return chatFontStepLabel(stepIndex()); }
  QString summary() const;
  bool canIncrease() const { return stepIndex() < 5; }
  bool canDecrease() const { return stepIndex() > 0; }
  Q_INVOKABLE void setStep(int index);
  // The tick the settings show for step `index`: its scale times 100, whole.
  Q_INVOKABLE static int tickOf(int index);
  Q_INVOKABLE void increase() { setStep(stepIndex() + 1); }
  Q_INVOKABLE void decrease() { setStep(stepIndex() - 1); }
  static QString filePath();

 signals:
  void scaleChanged();

 private:
  double scale_ = 1.0;
  bool loaded_ = false;
};

}  // namespace torvane::app::ui
