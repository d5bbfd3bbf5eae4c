#pragma once
// The connecting mark: the figure's six layers (head, three legs, two eyes) from
// assets/brand/, tinted; the legs swing one after another in an 1800 ms cycle and the eyes look
// about and blink in a 2200 ms cycle.
#include <QColor>
#include <QImage>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/qo_marks.h"

namespace torvane::app::ui {

// One layer of the figure, `size` pixels high, every painted pixel in `color`; null when missing.
QImage connLayer(const QString& name, qreal size, const QColor& color);

class ConnMarkItem : public torvane::app::ui::QoAnimatedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(ConnMark)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)
 public:
  explicit ConnMarkItem(QQuickItem* parent = nullptr);
  qreal size() const { return size_; }
  void setSize(qreal s);
  void paint(QPainter* p) override;

 signals:
  void sizeChanged();

 private:
  qreal size_ = 118;
};

// The product mark from its image (assets/brand/logo-transparent-white.svg), in a `size` square
// and tinted with `color`; the hub icon takes its place when the image cannot be loaded.
class VeskMarkItem : public torvane::app::ui::QoPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(VeskMark)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)
  // Whether the source is an image that draws (else the hub icon); follows the source.
  Q_PROPERTY(bool imageLoaded READ imageLoaded NOTIFY sourceChanged)
 public:
  explicit VeskMarkItem(QQuickItem* parent = nullptr);
  qreal size() const { return size_; }
  void setSize(qreal s);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  QString source() const { return source_; }
  void setSource(const QString& s);
  bool imageLoaded() const;
  void paint(QPainter* p) override;

 signals:
  void sizeChanged();
  void colorChanged();
  void sourceChanged();

 private:
  qreal size_ = 118;
  QColor color_;
  QString source_ = QStringLiteral(":/torvane/brand/logo-transparent-white.svg");
};

}  // namespace torvane::app::ui
