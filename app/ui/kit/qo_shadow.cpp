#include "app/ui/kit/qo_shadow.h"

#include <QPainter>

namespace torvane::app::ui {

QoShadowLayersItem::QoShadowLayersItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void QoShadowLayersItem::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  emit changed();
  update();
}

void QoShadowLayersItem::setRadius(qreal r) {
  if (r == radius_) return;
  radius_ = r;
  emit changed();
  update();
}

void QoShadowLayersItem::setBlur(qreal b) {
  if (b == blur_) return;
  blur_ = b;
  emit changed();
  update();
}

void QoShadowLayersItem::paint(QPainter* p) {
  QColor layer = color_;
  layer.setAlphaF(color_.alphaF() / (2 * kSteps));
  p->setPen(Qt::NoPen);
  p->setBrush(layer);
  const QRectF shape = QRectF(0, 0, width(), height()).adjusted(blur_ / 2, blur_ / 2, -blur_ / 2, -blur_ / 2);
  for (int i = 0; i < kSteps; ++i) {
    const qreal grow = blur_ / 2 * (i + 1) / kSteps;
    p->drawRoundedRect(shape.adjusted(-grow, -grow, grow, grow), radius_ + grow, radius_ + grow);
  }
}

}  // namespace torvane::app::ui
