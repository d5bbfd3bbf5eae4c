#pragma once
// A code block's Copy button: puts the code on the clipboard and shows Copied until 2 s after
// the last press.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace torvane::app::ui {

class CodeCopy : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool copied READ copied NOTIFY copiedChanged)
  Q_PROPERTY(QString label READ label NOTIFY copiedChanged)
 public:
  explicit CodeCopy(QObject* parent = nullptr) : QObject(parent) {}
  bool copied() const { return copied_; }
  QString label() const;
  Q_INVOKABLE void copy(const QString& code);

 signals:
  void copiedChanged();

 private:
  bool copied_ = false;
  quint64 press_ = 0;  // a later press replaces the pending clear
};

}  // namespace torvane::app::ui
