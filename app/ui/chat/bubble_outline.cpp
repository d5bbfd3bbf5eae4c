/*
 * Builds one closed path from the item's size, the fixed top radius and the two settable lower
 * radii, then fills and strokes it in a single drawPath call.
 */
#include "app/ui/chat/bubble_outline.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

namespace torvane::app::ui {

BubbleOutline::BubbleOutline(QQuickItem* parent) : QoPaintedItem(parent) { setAntialiasing(true); }

void BubbleOutline::paint(QPainter* painter) {
  const qreal w = width(), h = height(), r = kTopRadius;
  if (w <= 0 || h <= 0) return;
  // Clockwise from the top edge's left end, each corner an arc of its own radius.
  QPainterPath path(QPointF(r, 0));
  path.lineTo(w - r, 0);
  // Qt counts angles counter-clockwise from three o'clock, so 90 with a sweep of -90 runs from the
  // circle's top to its right side. At w = 100 the box spans x from 72 to 100.
  path.arcTo(QRectF(w - 2 * r, 0, 2 * r, 2 * r), 90, -90);
  path.lineTo(w, h - br_);
  path.arcTo(QRectF(w - 2 * br_, h - 2 * br_, 2 * br_, 2 * br_), 0, -90);
  path.lineTo(bl_, h);
  path.arcTo(QRectF(0, h - 2 * bl_, 2 * bl_, 2 * bl_), 270, -90);
  path.lineTo(0, r);
  path.arcTo(QRectF(0, 0, 2 * r, 2 * r), 180, -90);
  path.closeSubpath();
  painter->setRenderHint(QPainter::Antialiasing, true);
  if (strokeWidth_ > 0 && stroke_.alpha() > 0) {
    QPen pen(stroke_, strokeWidth_);
    pen.setJoinStyle(Qt::BevelJoin);
    pen.setCapStyle(Qt::SquareCap);
    painter->setPen(pen);
  } else {
    painter->setPen(Qt::NoPen);
  }
  painter->setBrush(fill_.alpha() > 0 ? QBrush(fill_) : QBrush(Qt::NoBrush));
  painter->drawPath(path);
}

}  // namespace torvane::app::ui
