/*
 * Draws two tinted marks from SVG files: a still one and an animated figure put together from
 * layers. Both render a shape to a transparent image, replace its colour while keeping its alpha,
 * and draw the result centred in the item. If the still mark's image or the figure's head can't be
 * loaded, the hub icon is drawn in its place. In the animated mark one clock value drives legs and
 * eyes, wrapped to a separate period for each.
 */
#include "app/ui/shell/conn_mark.h"

#include <QEasingCurve>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <cmath>

#include "app/ui/kit/qo_theme.h"

namespace torvane::app::ui {
namespace {
// 11 leg periods or 9 eye periods make one cycle, so nothing jumps when the clock starts over.
constexpr int kLegsMs = 1800, kEyesMs = 2200, kCycleMs = 19800;  // 19800: both periods fit whole
constexpr double kAspect = 1025.0 / 1138.0;
double easeInOut(double t) {
  static const QEasingCurve curve = [] {
    QEasingCurve c(QEasingCurve::BezierSpline);
    c.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    return c;
  }();
  return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}
}  // namespace

QImage connLayer(const QString& name, qreal size, const QColor& color) {
  QSvgRenderer svg(QStringLiteral(":/torvane/brand/") + name + QStringLiteral(".svg"));
  const QSize px(static_cast<int>(std::ceil(size * kAspect)), static_cast<int>(std::ceil(size)));
  // A layer that can't be loaded or a size of zero gives a null image, which the callers test for.
  if (!svg.isValid() || px.isEmpty()) return {};
  QImage img(px, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  svg.render(&p);
  // SourceIn takes the colour from the fill and scales it by the alpha already there, so soft
  // edges stay soft.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(img.rect(), color);
  return img;
}

VeskMarkItem::VeskMarkItem(QQuickItem* parent) : QoPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitSize(size_, size_);
}

void VeskMarkItem::setSize(qreal s) {
  if (s == size_) return;
  size_ = s;
  setImplicitSize(s, s);
  emit sizeChanged();
  update();
}

void VeskMarkItem::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  emit colorChanged();
  update();
}

void VeskMarkItem::setSource(const QString& s) {
  if (s == source_) return;
  source_ = s;
  emit sourceChanged();
  update();
}

bool VeskMarkItem::imageLoaded() const { return QSvgRenderer(source_).isValid(); }

void VeskMarkItem::paint(QPainter* p) {
  // Without a window the ratio is 1. At a ratio of 1.5, a size of 118 is rendered 177 pixels high
  // and then drawn into a box of 118.
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const int px = static_cast<int>(std::ceil(size_ * dpr));
  if (px <= 0) return;
  const QColor color = color_.isValid() ? color_ : QoColors::accent();
  const QRectF box((width() - size_) / 2, (height() - size_) / 2, size_, size_);
  QSvgRenderer svg(source_);
  if (!svg.isValid()) {
    const QImage hub = tintedIcon(QStringLiteral("hub"), QSize(px, px), color);
    if (!hub.isNull()) p->drawImage(box, hub);
    return;
  }
  QImage img(QSize(px, px), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter ip(&img);
  ip.setRenderHint(QPainter::Antialiasing);
  svg.render(&ip, QRectF(0, 0, px, px));
  ip.setCompositionMode(QPainter::CompositionMode_SourceIn);
  ip.fillRect(img.rect(), color);
  ip.end();
  p->setRenderHint(QPainter::SmoothPixmapTransform);
  p->drawImage(box, img);
}

ConnMarkItem::ConnMarkItem(QQuickItem* parent) : QoAnimatedItem(kCycleMs, parent) {}

void ConnMarkItem::setSize(qreal s) {
  if (s == size_) return;
  size_ = s;
  emit sizeChanged();
  update();
}

void ConnMarkItem::paint(QPainter* p) {
  const double h = size_, w = size_ * kAspect, s = size_ / 118.0;
  const double t = clock() * kCycleMs;
  // Phases from 0 up to 1: at 2000 ms the legs are at 200 / 1800 = 0.11 and the eyes at 2000 /
  // 2200 = 0.91.
  const double legs = std::fmod(t, kLegsMs) / kLegsMs, eyes = std::fmod(t, kEyesMs) / kEyesMs;
  const QColor accent = QoColors::accent(), orange = QColor::fromRgba(kBrandOrange);
  p->setRenderHint(QPainter::SmoothPixmapTransform);
  p->translate((width() - w) / 2, (height() - h) / 2);
  const QRectF box(0, 0, w, h);

  const QImage head = connLayer(QStringLiteral("head_noeye"), h, accent);
  if (!head.isNull()) {
    p->drawImage(box, head);
  } else {
    const QImage hub = tintedIcon(QStringLiteral("hub"), QSize(int(h), int(h)), accent);
    if (!hub.isNull()) p->drawImage(QRectF((w - h) / 2, 0, h, h), hub);
  }
  static constexpr double kHipX[] = {0.352, 0.562, 0.773};
  for (int i = 0; i < 3; ++i) {
    // The second and third leg run ahead by 0.12 and 0.24 of a period; fmod wraps the sum below 1.
    const double m = std::fmod(legs + i * 0.22 / 1.8, 1.0);
    // Rises from 0 to 1 in the first half and falls back in the second, so the colour goes from
    // accent to orange and returns: m = 0.75 gives 0.5.
    const double k = m < 0.5 ? m / 0.5 : 1.0 - (m - 0.5) / 0.5;
    const QColor c = blend(accent, orange, k);
    const QImage leg = connLayer(QStringLiteral("leg") + QString::number(i + 1), h, c);
    if (leg.isNull()) continue;
    const QPointF hip(kHipX[i] * w, 0.457 * h);
    p->save();
    p->translate(hip);
    // Turns about the hip, thanks to the moves before and after: from -2.2 degrees at m = 0 to 2.2
    // at 0.5 and back, so the swing closes without a jump.
    p->rotate(-2.2 * std::cos(2 * M_PI * m));
    p->translate(-hip);
    p->drawImage(box, leg);
    p->restore();
  }
  double dx = 0, sy = 1;
  // The eyes slide from -2 to 2, hold there for the blink, then slide back to where the next
  // period starts.
  if (eyes < 0.46) {
    dx = easeInOut(eyes / 0.46) * 4 - 2;
  } else if (eyes < 0.58) {
    dx = 2;
    const double c = std::abs((eyes - 0.46) / 0.12 * 2 - 1);
    // At both ends of the blink c is 1 and the eye is full; halfway, at 0.52, c is 0 and it
    // shrinks to a tenth of its height.
    sy = 1 - (1 - c) * 0.9;
  } else {
    dx = 2 - easeInOut((eyes - 0.58) / 0.42) * 4;
  }
  static constexpr double kEyeX[] = {0.2439, 0.4902};
  static const char* const kEye[] = {"eye_l", "eye_r"};
  for (int i = 0; i < 2; ++i) {
    const QImage eye = connLayer(QString::fromLatin1(kEye[i]), h, accent);
    if (eye.isNull()) continue;
    const QPointF anchor(kEyeX[i] * w, 0.359 * h);
    p->save();
    // dx is in units of a mark 118 high, so s scales it: at size 59 a shift of 2 becomes 1.
    p->translate(dx * s, 0);
    p->translate(anchor);
    p->scale(1, sy);
    p->translate(-anchor);
    p->drawImage(box, eye);
    p->restore();
  }
}

}  // namespace torvane::app::ui
