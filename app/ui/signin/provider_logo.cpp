/*
 * Draws provider logos from shapes scaled by the item's width, so one set of proportions serves
 * any size. setProvider() stores the id, adapts the implicit size and asks for a repaint; paint()
 * then picks the drawing for the stored id. The height is not read, so the drawings assume a
 * square item.
 */
#include "app/ui/signin/provider_logo.h"

#include <QPainter>
#include <QPainterPath>
#include <numbers>

namespace torvane::app::ui {

namespace {

constexpr double kPi = std::numbers::pi;

void paintMicrosoft(QPainter& p, qreal w) {
  // The gap is 8% of the side and the squares share the rest: at w = 15, g is 1.2, s is 6.9 and
  // the second row and column start at 8.1.
  const qreal g = 0.08 * w, s = (w - g) / 2;
  p.fillRect(QRectF(0, 0, s, s), QColor(0xF2, 0x50, 0x22));
  p.fillRect(QRectF(s + g, 0, w - s - g, s), QColor(0x7F, 0xBA, 0x00));
  p.fillRect(QRectF(0, s + g, s, w - s - g), QColor(0x00, 0xA4, 0xEF));
  p.fillRect(QRectF(s + g, s + g, w - s - g, w - s - g), QColor(0xFF, 0xB9, 0x00));
}

// Angles in radians, 0 pointing right and growing clockwise (QPainter's grow counter-clockwise).
void paintGoogle(QPainter& p, qreal w) {
  // The pen is centred on its path, so the ring is inset by half the stroke. At w = 16, t is 4.16
  // and the path runs from 2.08 to 13.92, which puts the outer edge on the item's border.
  const qreal t = 0.26 * w, d = w - t;
  const QRectF ring(t / 2, t / 2, d, d);
  struct Arc {
    QRgb color;
    double start, sweep;
  };
  // Each arc starts where the one before ends: -0.55 + 1.15 = 0.6, then 2.1, 3.6 and 5.1. The rest
  // of the circle, about 0.63 radians at the upper right, stays open; flat caps keep it clear.
  for (const Arc& a : {Arc{0xFF4285F4, -0.55, 1.15}, Arc{0xFF34A853, 0.6, 1.5}, Arc{0xFFFBBC05, 2.1, 1.5},
                       Arc{0xFFEA4335, 3.6, 1.5}}) {
    p.setPen(QPen(QColor::fromRgba(a.color), t, Qt::SolidLine, Qt::FlatCap));
    // drawArc counts in sixteenths of a degree, so 0.6 radians (34.4 degrees) becomes -550.
    p.drawArc(ring, int(-a.start * 180 / kPi * 16), int(-a.sweep * 180 / kPi * 16));
  }
  // The G's crossbar, from the centre to the right edge and as thick as the ring.
  p.fillRect(QRectF(w / 2, (w - t) / 2, w / 2, t), QColor(0x42, 0x85, 0xF4));
}

void paintGitHub(QPainter& p, qreal w) {
  p.setPen(QPen(QColor(0x18, 0x17, 0x17), w * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const qreal m = w / 2;
  p.drawPolyline(QPolygonF({{w * 0.32, w * 0.25}, {w * 0.08, m}, {w * 0.32, w * 0.75}}));
  p.drawPolyline(QPolygonF({{w * 0.68, w * 0.25}, {w * 0.92, m}, {w * 0.68, w * 0.75}}));
}

void paintApple(QPainter& p, qreal w) {
  QPainterPath body;
  body.moveTo(w * 0.5, w * 0.3);
  body.cubicTo(w * 0.2, w * 0.15, w * 0.02, w * 0.4, w * 0.12, w * 0.68);
  body.cubicTo(w * 0.2, w * 0.9, w * 0.36, w * 1.0, w * 0.5, w * 0.9);
  body.cubicTo(w * 0.64, w * 1.0, w * 0.8, w * 0.9, w * 0.88, w * 0.7);
  body.cubicTo(w * 0.72, w * 0.6, w * 0.72, w * 0.38, w * 0.86, w * 0.3);
  body.cubicTo(w * 0.74, w * 0.16, w * 0.6, w * 0.22, w * 0.5, w * 0.3);
  p.fillPath(body, Qt::black);
  QPainterPath leaf;
  leaf.moveTo(w * 0.5, w * 0.24);
  leaf.cubicTo(w * 0.5, w * 0.1, w * 0.6, w * 0.02, w * 0.7, w * 0.0);
  leaf.cubicTo(w * 0.7, w * 0.14, w * 0.6, w * 0.22, w * 0.5, w * 0.24);
  p.fillPath(leaf, Qt::black);
}

}  // namespace

ProviderLogo::ProviderLogo(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitSize(16, 16);
}

qreal ProviderLogo::sideFor(const QString& provider) {
  if (provider == QLatin1String("microsoft")) return 15;
  if (provider == QLatin1String("apple")) return 18;
  return 16;
}

void ProviderLogo::setProvider(const QString& p) {
  if (p == provider_) return;
  provider_ = p;
  const qreal side = sideFor(p);
  setImplicitSize(side, side);
  emit providerChanged();
  update();
}

void ProviderLogo::paint(QPainter* p) {
  p->setRenderHint(QPainter::Antialiasing);
  const qreal w = width();
  if (provider_ == QLatin1String("google"))
    paintGoogle(*p, w);
  else if (provider_ == QLatin1String("microsoft"))
    paintMicrosoft(*p, w);
  else if (provider_ == QLatin1String("github"))
    paintGitHub(*p, w);
  else if (provider_ == QLatin1String("apple"))
    paintApple(*p, w);
}

}  // namespace torvane::app::ui
