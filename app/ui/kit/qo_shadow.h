#pragma once
// A soft shadow without shader effects: a few widening translucent copies of a rounded shape.
#include <QColor>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/qo_painted_item.h"

namespace torvane::app::ui {

// Paints the layers of a shape inset by blur / 2 on every side of the item, `radius` rounded:
// the item is the shadow's whole extent (QoShadow.qml places it around its shape).
class QoShadowLayersItem : public torvane::app::ui::QoPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(QoShadowLayers)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
  Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY blurChanged)
 public:
  explicit QoShadowLayersItem(QQuickItem* parent = nullptr);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  qreal radius() const { return radius_; }
  void setRadius(qreal r);
  qreal blur() const { return blur_; }
  void setBlur(qreal b);
  void paint(QPainter* p) override;
  static constexpr int kSteps = 5;

 signals:
  void colorChanged();
  void radiusChanged();
  void blurChanged();

 private:
  QColor color_;
  qreal radius_ = 10, blur_ = 8;
};

}  // namespace torvane::app::ui
