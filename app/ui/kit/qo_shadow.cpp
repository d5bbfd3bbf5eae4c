/*
 * Draws a soft shadow by stacking ever larger translucent rounded rectangles: densest where all
 * overlap, thinning towards the item's edge.
 */
#include "app/ui/kit/qo_shadow.h"

#include <QPainter>

namespace torvane::app::ui {

QoShadowLayersItem::QoShadowLayersItem(QQuickItem* parent) : QoPaintedItem(parent) { setAntialiasing(true); }

#define QO_SHADOW_SETTER(Name, field, type, notify) \
  void QoShadowLayersItem::Name(type v) {           \
    if (v == field) return;                         \
    field = v;                                      \
    emit notify();                                  \
    update();                                       \
  }
QO_SHADOW_SETTER(setColor, color_, const QColor&, colorChanged)
QO_SHADOW_SETTER(setRadius, radius_, qreal, radiusChanged)
QO_SHADOW_SETTER(setBlur, blur_, qreal, blurChanged)
#undef QO_SHADOW_SETTER

void QoShadowLayersItem::paint(QPainter* p) {
  QColor layer = color_;
  // For an opaque colour each layer has alpha 0.1, and the five stacked give 1 - 0.9^5, about
  // 0.41.
  layer.setAlphaF(color_.alphaF() / (2 * kSteps));
  p->setPen(Qt::NoPen);
  p->setBrush(layer);
  const QRectF shape = QRectF(0, 0, width(), height()).adjusted(blur_ / 2, blur_ / 2, -blur_ / 2, -blur_ / 2);
  for (int i = 0; i < kSteps; ++i) {
    // With blur 8 the shape is inset by 4 and grows by 0.8, 1.6, 2.4, 3.2 and 4, so the last layer
    // just fills the item.
    const qreal grow = blur_ / 2 * (i + 1) / kSteps;
    p->drawRoundedRect(shape.adjusted(-grow, -grow, grow, grow), radius_ + grow, radius_ + grow);
  }
}

}  // namespace torvane::app::ui
