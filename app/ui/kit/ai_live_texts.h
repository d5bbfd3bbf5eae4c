#pragma once
// The texts of the AI live chip in the five UI languages, by the language index (0 Korean,
// 1 English, 2 simplified Chinese, 3 traditional Chinese, 4 Japanese).
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

class AiLiveTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // The current UI language's index.
  Q_PROPERTY(int lang READ lang NOTIFY langChanged)

 public:
  static AiLiveTexts* create(QQmlEngine*, QJSEngine*);
  int lang() const;
  // The stop control's tooltip and accessible name.
  Q_INVOKABLE static QString stopLabel(int lang);
  // The chip's text while an AI answers in the open thread.
  Q_INVOKABLE static QString respondingLabel(int lang);

 signals:
  void langChanged();

 private:
  AiLiveTexts();
};

}  // namespace torvane::app::ui
