/*
 * Paints the brand marks, status marks, room tiles and tinted icons as Qt Quick items.
 * QoAnimatedItem drives the moving ones: its animation writes 0 to 1 into value_ and requests a
 * repaint, and the paint methods turn clock() into angles, opacities and colours, mostly through
 * the phase functions. sync() decides whether the clock may run, so changes of phase, visibility,
 * window or live state go through it; LiveMarkItem adds a rest timer that starts the next play.
 * The still items repaint on a property or palette change.
 */
#include "app/ui/kit/qo_marks.h"

#include <QConicalGradient>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QSvgRenderer>
#include <cmath>
#include <numbers>

#include "app/ui/kit/brand_mark_path.h"
#include "app/ui/kit/mark_phases.h"
#include "app/ui/kit/qo_theme.h"
#include "app/ui/kit/theme.h"

namespace torvane::app::ui {

namespace ph = phases;

namespace {

// Multiplies the alpha the colour already has instead of replacing it, so a half-transparent
// colour stays proportionally fainter.
QColor withAlpha(QColor c, double a) {
  c.setAlphaF(static_cast<float>(c.alphaF() * a));
  return c;
}

// An invalid colour stands for "not set". It is resolved at paint time, so an unset item picks up
// the new accent after a palette change.
QColor orDefault(const QColor& c) { return c.isValid() ? c : QoColors::accent(); }

// The item is the connection's context object, so Qt drops the connection when the item is
// destroyed and the lambda cannot run on a dead pointer.
void repaintOnPalette(QQuickPaintedItem* item) {
  QObject::connect(&Theme::instance(), &Theme::paletteChanged, item, [item] { item->update(); });
}

// The figure box's swing points and eye centres (fractions of its width and height).
constexpr QPointF kFigureLegPivots[3] = {{0.352, 0.457}, {0.562, 0.457}, {0.773, 0.457}};
constexpr QPointF kFigureEyes[2] = {{0.2439, 0.359}, {0.4902, 0.359}};

}  // namespace

// ---- the animation switch

QoAnimatedItem::QoAnimatedItem(int periodMs, QQuickItem* parent) : QoPaintedItem(parent) {
  setAntialiasing(true);
  anim_.setStartValue(0.0);
  anim_.setEndValue(1.0);
  anim_.setDuration(periodMs);
  // Loops until stopped. LiveMarkItem sets a single loop instead, so that onClockFinished() marks
  // the end of one play.
  anim_.setLoopCount(-1);
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    value_ = v.toDouble();
    update();
  });
  connect(&anim_, &QAbstractAnimation::stateChanged, this, [this] { emit runningChanged(); });
  connect(&anim_, &QAbstractAnimation::finished, this, [this] { onClockFinished(); });
  repaintOnPalette(this);
}

// A phase of 0 or more holds the item at a fixed frame and keeps the clock off; a negative one
// hands control back to the clock. sync() runs before the repaint is requested, so the clock's
// state already matches the new phase.
void QoAnimatedItem::setPhase(qreal p) {
  if (p == phase_) return;
  phase_ = p;
  emit phaseChanged();
  sync();
  update();
}

// Brings the clock in line with the item's state and may be called at any time: a running clock is
// left alone, so repeated calls do not restart the cycle. It must be called after anything in the
// condition changes.
void QoAnimatedItem::sync() {
  const bool should = phase_ < 0 && wantsAnimation() && isComponentComplete() && isVisible() && window() &&
                      window()->isVisible();
  if (should) {
    // A stopped clock is not always idle: holding() lets a subclass keep it stopped here although
    // the item is visible and wants animation.
    if (anim_.state() != QAbstractAnimation::Running && !holding()) restart();
    return;
  }
  // Called even if the clock has already stopped, as it has during LiveMarkItem's rest, so a
  // subclass can end whatever it does between plays.
  onStopped();
  if (anim_.state() != QAbstractAnimation::Stopped) {
    anim_.stop();
    // Back to the first frame, so the item does not freeze in mid-movement.
    value_ = 0;
    update();
  }
}

// Stopping first makes start() begin a fresh cycle, whatever state the animation was in.
void QoAnimatedItem::restart() {
  anim_.stop();
  value_ = 0;
  anim_.start();
}

void QoAnimatedItem::itemChange(ItemChange change, const ItemChangeData& data) {
  QoPaintedItem::itemChange(change, data);
  if (change == ItemSceneChange) {
    // A hidden or minimised window shows nothing: follow its visibility too.
    QObject::disconnect(windowConn_);
    if (data.window) windowConn_ = connect(data.window, &QWindow::visibleChanged, this, [this] { sync(); });
  }
  if (change == ItemVisibleHasChanged || change == ItemSceneChange) sync();
}

// sync() refuses to start the clock before this point, so the first cycle begins only once the
// initial QML properties are set.
void QoAnimatedItem::componentComplete() {
  QoPaintedItem::componentComplete();
  sync();
}

// ---- brand marks

QoBrandMarkItem::QoBrandMarkItem(QQuickItem* parent) : QoAnimatedItem(1800, parent) {
  // The owner sets the height and the width follows: a height of 100 gives an implicit width of
  // about 89.1. Until the height changes, no implicit width is set.
  connect(this, &QQuickItem::heightChanged, this, [this] { setImplicitWidth(height() * kMarkAspect); });
}

void QoBrandMarkItem::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  emit colorChanged();
  update();
}

void QoBrandMarkItem::setLive(bool v) {
  if (v == live_) return;
  live_ = v;
  emit liveChanged();
  sync();
  update();
}

// The size comes from the height alone; width() is ignored. The still form is one filled path,
// while the live form fills the parts one by one because each leg has its own angle and colour.
void QoBrandMarkItem::paint(QPainter* p) {
  const double h = height(), w = h * kMarkAspect;
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(Qt::NoPen);
  const QColor c = orDefault(color_);
  if (!live_) {
    p->fillPath(brandMarkPath(w, h), c);
    return;
  }
  const auto parts = brandMarkParts(w, h);
  // Body and eyes, the first three parts, stay still and keep the item's colour.
  for (int i = 0; i < 3; ++i) p->fillPath(parts[i], c);
  const double t = clock();
  // The parts list runs from the right leg to the left, while pivots and phases count from the
  // left, hence the reversed indices.
  const int partOf[3] = {5, 4, 3};  // left, middle, right leg
  for (int i = 0; i < 3; ++i) {
    const double lp = ph::qoLegPhase(t, i);
    const QPointF pivot(kLegPivots[i].x() * w, kLegPivots[i].y() * h);
    p->save();
    // Moving the pivot to the origin, turning and moving back swings the leg about its top.
    // Without the two moves it would turn about the item's corner.
    p->translate(pivot);
    p->rotate(ph::qoLegRadians(lp) * 180 / std::numbers::pi);
    p->translate(-pivot);
    // Live legs run between the palette's accent and orange, even if the item has a colour of its
    // own.
    p->fillPath(parts[partOf[i]], ph::qoLegColor(lp, QoColors::accent()));
    p->restore();
  }
}

QoWordmarkItem::QoWordmarkItem(QQuickItem* parent) : QoPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &QQuickItem::heightChanged, this, [this] { setImplicitWidth(height() * kWordmarkAspect); });
  repaintOnPalette(this);
}

void QoWordmarkItem::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  emit colorChanged();
  update();
}

void QoWordmarkItem::paint(QPainter* p) {
  const double h = height();
  // Also keeps the division below from having a zero divisor.
  if (h <= 0) return;
  // Scales down (never up) to fit the width, then sits at the start, vertically centred.
  const double s = std::min(1.0, width() / (h * kWordmarkAspect));
  p->setRenderHint(QPainter::Antialiasing);
  // At height 20 the full wordmark is about 42.2 wide; in half that width s is 0.5, so it is drawn
  // 10 high and moved down 5.
  p->translate(0, (h - h * s) / 2);
  p->fillPath(brandWordmarkPath(h * s), orDefault(color_));
}

QoBrandLockupItem::QoBrandLockupItem(QQuickItem* parent) : QoPaintedItem(parent) {
  setAntialiasing(true);
  // Needed here as well as in setSize(), which returns early when it is given the default size.
  const LockupGeometry g = lockupGeometry(size_);
  setImplicitSize(g.width, g.markHeight);
  repaintOnPalette(this);
}

void QoBrandLockupItem::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  emit colorChanged();
  update();
}

void QoBrandLockupItem::setSize(qreal s) {
  if (s == size_) return;
  size_ = s;
  const LockupGeometry g = lockupGeometry(size_);
  // The implicit size is updated before the signal, so a handler of sizeChanged sees matching
  // measures.
  setImplicitSize(g.width, g.markHeight);
  emit sizeChanged();
  update();
}

// Draws at the size property's scale, not the item's: extra height only centres the lockup, and
// extra width stays empty at the end.
void QoBrandLockupItem::paint(QPainter* p) {
  const LockupGeometry g = lockupGeometry(size_);
  const QColor c = orDefault(color_);
  p->setRenderHint(QPainter::Antialiasing);
  p->translate(0, (height() - g.markHeight) / 2);
  p->fillPath(brandMarkPath(g.markWidth, g.markHeight), c);
  // Adds to the vertical shift above, so the wordmark starts at the same top edge as the mark.
  p->translate(g.markWidth + g.gap, 0);
  p->fillPath(brandWordmarkPath(g.wordHeight), c);
}

// ---- live status marks

LiveDotItem::LiveDotItem(QQuickItem* parent) : QoAnimatedItem(2200, parent) { setImplicitSize(30, 30); }

void LiveDotItem::setLive(bool v) {
  if (v == live_) return;
  live_ = v;
  emit liveChanged();
  sync();
  update();
}

void LiveDotItem::paint(QPainter* p) {
  const QColor c = live_ ? QColor::fromRgba(kBrandOrange) : QoColors::textMuted();
  const QPointF ctr(width() / 2, height() / 2);
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(Qt::NoPen);
  p->setBrush(c);
  p->drawEllipse(ctr, 4.5, 4.5);
  if (!live_) return;
  const double phase = clock();
  // The outer arc runs a quarter cycle behind the inner one, so the fade seems to travel outwards.
  // With half the 1.6 stroke it reaches 13.3 from the centre, inside the 15 of the implicit box.
  const struct { double r, offset; } arcs[2] = {{8.5, 0}, {12.5, 0.25}};
  p->setBrush(Qt::NoBrush);
  for (const auto& a : arcs) {
    QPen pen(withAlpha(c, ph::liveDotArcOpacity(phase, a.offset)), 1.6);
    pen.setCapStyle(Qt::RoundCap);
    p->setPen(pen);
    // From -170 degrees clockwise over 160 (Qt counts counter-clockwise).
    p->drawArc(QRectF(ctr.x() - a.r, ctr.y() - a.r, 2 * a.r, 2 * a.r), 170 * 16, -160 * 16);
  }
}

// Alternates a 5 s play with a 5 s rest: the single loop ends in onClockFinished(), which starts
// rest_, and the timer's timeout starts the next play.
LiveMarkItem::LiveMarkItem(QQuickItem* parent) : QoAnimatedItem(5000, parent) {
  anim_.setLoopCount(1);
  rest_.setSingleShot(true);
  rest_.setInterval(5000);
  connect(&rest_, &QTimer::timeout, this, [this] {
    emit runningChanged();
    // Visibility is checked again because the timer fires independently of sync().
    if (isVisible() && window() && window()->isVisible()) restart();
  });
  setImplicitSize(208, 208);
}

void LiveMarkItem::setSize(qreal s) {
  if (s == size_) return;
  size_ = s;
  emit sizeChanged();
  update();
}

void LiveMarkItem::onClockFinished() {
  // At clock 1 swell and envelope are back to 0 and the eyes are open, the same pose as at clock
  // 0, so the next play starts without a jump.
  value_ = 1;  // rests in the pose of the play's end
  rest_.start();
  emit runningChanged();
}

void LiveMarkItem::paint(QPainter* p) {
  // The clock is turned into seconds because the live mark's phase functions take seconds, not a
  // fraction.
  const double T = 5.0, t = clock() * T;
  const double s = ph::liveMarkSwell(t, T), env = ph::liveMarkEnvelope(t, T);
  const double box = std::min(width(), height());
  const QPointF ctr(width() / 2, height() / 2);
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(Qt::NoPen);
  // Halo
  p->save();
  // Halfway through the play, at 2.5 s, s is 1: the halo is fully opaque by this factor and 6 %
  // larger. The save and restore around it keep the opacity and scale from reaching the figure.
  p->setOpacity(0.85 + 0.15 * s);
  p->translate(ctr);
  p->scale(1 + 0.06 * s, 1 + 0.06 * s);
  QRadialGradient g(QPointF(0, 0), box / 2);
  g.setColorAt(0, QColor(0x83, 0x59, 0xE5, 0x33));
  // The same colour up to 55 % of the radius gives an even disc that fades out only towards its
  // edge.
  g.setColorAt(0.55, QColor(0x83, 0x59, 0xE5, 0x33));
  g.setColorAt(1, QColor(0x83, 0x59, 0xE5, 0));
  p->setBrush(g);
  p->drawEllipse(QPointF(0, 0), box / 2, box / 2);
  p->restore();
  // Figure: head, legs, eyes, all in the accent colour.
  const double fh = size_, fw = size_ * 0.9007;
  p->translate(ctr);
  p->scale(1 + 0.035 * s, 1 + 0.035 * s);
  p->translate(-fw / 2, -fh / 2);
  const double mw = fh * kMarkAspect;
  const auto parts = brandMarkParts(mw, fh);
  const QColor c = QoColors::accent();
  p->save();
  p->translate((fw - mw) / 2, 0);
  p->fillPath(parts[0], c);
  p->restore();
  const int legOf[3] = {5, 4, 3};
  for (int i = 0; i < 3; ++i) {
    const QPointF pv(kFigureLegPivots[i].x() * fw, kFigureLegPivots[i].y() * fh);
    p->save();
    p->translate(pv);
    p->rotate(env * 5.0 * std::sin(2 * std::numbers::pi * (t - 0.8 * i) / T));
    p->translate(-pv);
    // Pivots are fractions of the figure's box, so the centring shift has to come last in code and
    // thus act on the path first; placed earlier, it would move the pivot too.
    p->translate((fw - mw) / 2, 0);
    p->fillPath(parts[legOf[i]], c);
    p->restore();
  }
  const double eye = ph::liveMarkEyeScale(t);
  for (int i = 0; i < 2; ++i) {
    const QPointF pv(kFigureEyes[i].x() * fw, kFigureEyes[i].y() * fh);
    p->save();
    p->translate(pv);
    // Squeezes the eye vertically about its own centre, so it closes in place instead of sliding
    // up.
    p->scale(1, eye);
    p->translate(-pv);
    p->translate((fw - mw) / 2, 0);
    p->fillPath(parts[1 + i], c);
    p->restore();
  }
}

SweepRingItem::SweepRingItem(QQuickItem* parent) : QoAnimatedItem(1100, parent) {
  setImplicitSize(176, 176);
  // The ring is painted once; the clock only turns the item.
  connect(&anim_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { setRotation(phase_ >= 0 ? phase_ * 360 : v.toDouble() * 360); });
  // With a fixed phase the clock does not run and sends no values, so the angle has to be set from
  // here.
  connect(this, &QoAnimatedItem::phaseChanged, this, [this] {
    if (phase_ >= 0) setRotation(phase_ * 360);
  });
}

void SweepRingItem::setStroke(qreal s) {
  if (s == stroke_) return;
  stroke_ = s;
  emit strokeChanged();
  update();
}

void SweepRingItem::paint(QPainter* p) {
  // The radius runs along the middle of the stroke, so taking off the stroke width keeps the
  // ring's outer edge on the box.
  const double side = std::min(width(), height()), r = (side - stroke_) / 2;
  const QPointF ctr(width() / 2, height() / 2);
  // Clockwise from the top: Qt's conical gradient runs counter-clockwise, so the stops are reversed.
  QConicalGradient g(ctr, 90);
  const QColor orange = QColor::fromRgba(kBrandOrange);
  // A stop at 1 - x lies x of a turn clockwise from the top: accent at 0 degrees, orange at 120,
  // nearly transparent at 250 and fully so at 360. The last two keep orange's RGB values, so the
  // tail changes only in alpha.
  g.setColorAt(1.0, QoColors::accent());
  g.setColorAt(1.0 - 1.0 / 3, orange);
  g.setColorAt(1.0 - 25.0 / 36, QColor(orange.red(), orange.green(), orange.blue(), 13));
  g.setColorAt(0.0, QColor(orange.red(), orange.green(), orange.blue(), 0));
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(QPen(QBrush(g), stroke_));
  p->setBrush(Qt::NoBrush);
  p->drawEllipse(ctr, r, r);
}

DashedRingItem::DashedRingItem(QQuickItem* parent) : QoPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitSize(176, 176);
  repaintOnPalette(this);
}

void DashedRingItem::paint(QPainter* p) {
  const double side = std::min(width(), height());
  const double r = side / 2 - 1;  // the stroke stays inside the box
  const QPointF ctr(width() / 2, height() / 2);
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(QPen(QoColors::line2(), 2));
  const QRectF rect(ctr.x() - r, ctr.y() - r, 2 * r, 2 * r);
  for (double a : ph::dashedRingStarts()) {
    // Qt takes sixteenths of a degree, negative for clockwise. The second dash starts at 0.26 rad,
    // 14.9 degrees, which becomes -238, and each span of 0.16 rad becomes -147.
    const double deg = a * 180 / std::numbers::pi, span = ph::kDashLength * 180 / std::numbers::pi;
    p->drawArc(rect, static_cast<int>(std::lround(-deg * 16)), static_cast<int>(std::lround(-span * 16)));
  }
}

// ---- room tiles and busy marks

namespace {
constexpr double kTileMargin = 6;  // room for the ring around the bubble

// The bubble outline: top-left, top-right and bottom-right corners `r`, bottom-left `tail`.
QPainterPath bubblePath(const QRectF& b, double r, double tail) {
  QPainterPath path;
  // Length 0 of the outline lies here, just after the top-left corner, and the path runs
  // clockwise; the comet's direction and starting point follow from that.
  path.moveTo(b.left() + r, b.top());
  path.lineTo(b.right() - r, b.top());
  // arcTo measures angles counter-clockwise from three o'clock, so 90 with a sweep of -90 goes
  // from the top to the right side, starting where the line ended.
  path.arcTo(QRectF(b.right() - 2 * r, b.top(), 2 * r, 2 * r), 90, -90);
  path.lineTo(b.right(), b.bottom() - r);
  path.arcTo(QRectF(b.right() - 2 * r, b.bottom() - 2 * r, 2 * r, 2 * r), 0, -90);
  path.lineTo(b.left() + tail, b.bottom());
  path.arcTo(QRectF(b.left(), b.bottom() - 2 * tail, 2 * tail, 2 * tail), 270, -90);
  path.lineTo(b.left(), b.top() + r);
  path.arcTo(QRectF(b.left(), b.top(), 2 * r, 2 * r), 180, -90);
  path.closeSubpath();
  return path;
}

void strokeStretch(QPainter* p, const PathWalk& path, double from, double to) {
  QPolygonF poly;
  // Enough points to keep them at most 0.75 apart: a stretch of 3 gets 5 points. The minimum of 2
  // keeps n - 1 from being zero below.
  const int n = std::max(2, static_cast<int>(std::ceil((to - from) / 0.75)) + 1);
  poly.reserve(n);
  for (int k = 0; k < n; ++k) poly << path.pointAt(from + (to - from) * k / (n - 1));
  p->drawPolyline(poly);
}
}  // namespace

RoomBubbleTileItem::RoomBubbleTileItem(QQuickItem* parent) : QoAnimatedItem(1200, parent) {
  setImplicitSize(30 + 2 * kTileMargin, 31 + 2 * kTileMargin);
}

// Each setter ignores an equal value, then stores, signals, syncs the clock and repaints, in that
// order, so the clock is judged by the new state.
#define QO_SETTER(Name, field, type, notify) \
  void RoomBubbleTileItem::Name(type v) {    \
    if (v == field) return;                  \
    field = v;                               \
    emit notify();                           \
    sync();                                  \
    update();                                \
  }
QO_SETTER(setColor, color_, const QColor&, colorChanged)
QO_SETTER(setSub, sub_, bool, subChanged)
QO_SETTER(setProject, project_, bool, projectChanged)
QO_SETTER(setBusy, busy_, bool, busyChanged)
QO_SETTER(setDone, done_, bool, doneChanged)
#undef QO_SETTER

void RoomBubbleTileItem::paint(QPainter* p) {
  // Gap plus stroke has to stay within kTileMargin or the ring is clipped: 3 + 2 = 5 for a full
  // tile and 2 + 1.5 = 3.5 for a sub tile, against 6.
  const double side = sub_ ? 22 : 30, r = sub_ ? 8 : 10, tail = sub_ ? 2 : 3;
  const double gap = sub_ ? 2 : 3, sw = sub_ ? 1.5 : 2;
  const QPointF o((width() - side) / 2, (height() - side - 1) / 2);  // the painted area's corner
  p->setRenderHint(QPainter::Antialiasing);
  p->setPen(Qt::NoPen);
  const QRectF bubble(o.x(), o.y() + 1, side, side);
  const QColor orange = QColor::fromRgba(kBrandOrange);
  // The ring: the painted area moved 1 down and grown by gap + stroke / 2; made once per size.
  if ((busy_ || done_) && (ringSize_ != size() || ringSub_ != sub_ || ringWalk_.length() <= 0)) {
    const double g = gap + sw / 2;
    const QRectF ring = QRectF(o.x(), o.y() + 1, side, side + 1).adjusted(-g, -g, g, g);
    // The corners grow by the same g as the sides, 10 to 14 and 3 to 7 on a full tile, which keeps
    // the ring's curves concentric with the bubble's.
    ring_ = bubblePath(ring, r + g, tail + g);
    ringWalk_ = PathWalk(ring_);
    ringSize_ = size();
    ringSub_ = sub_;
    // Emptying the image forces a redraw below, since it contains the old ring's track.
    base_ = QImage();
  }
  const auto track = [&](QPainter* q) {
    q->setBrush(Qt::NoBrush);
    q->setPen(QPen(withAlpha(orange, 0.18), sw));
    q->drawPath(ring_);
  };
  if (busy_) {
    // The bubble and the ring's faint track are the same in every frame of the comet: painted
    // once into an image of the device's pixels and copied (neither overlaps the dots or the comet).
    const QPaintDevice* dev = p->device();
    const QSize px(dev->width(), dev->height());
    // Item size and sub_ are not compared because a change in either rebuilds the ring and empties
    // base_. Anything else drawn into the image has to be added to this test, or a stale picture
    // stays.
    if (base_.size() != px || baseAt_ != p->deviceTransform() || baseColor_ != color_) {
      base_ = QImage(px, QImage::Format_ARGB32_Premultiplied);
      base_.fill(Qt::transparent);
      baseAt_ = p->deviceTransform();
      baseColor_ = color_;
      QPainter q(&base_);
      // Painting under the same transform puts the shapes on the very pixels they would cover if
      // drawn directly.
      q.setTransform(baseAt_);
      q.setRenderHints(p->renderHints());
      q.setPen(Qt::NoPen);
      q.fillPath(bubblePath(bubble, r, tail), color_);
      track(&q);
    }
    p->save();
    // The image already holds transformed device pixels, so the item's transform must not be
    // applied a second time.
    p->resetTransform();
    p->drawImage(QPointF(0, 0), base_);
    p->restore();
  } else {
    p->fillPath(bubblePath(bubble, r, tail), color_);
  }
  const double v = clock();
  if (project_) {
    const int is = sub_ ? 14 : 18;
    // Rendered at twice the drawn size, 36 pixels for an icon of 18, and scaled down when drawn. A
    // null image leaves the bubble without a symbol.
    const QImage icon = tintedIcon(QStringLiteral("group"), QSize(is, is) * 2, Qt::white);
    if (!icon.isNull())
      p->drawImage(QRectF(bubble.center().x() - is / 2.0, bubble.center().y() - is / 2.0, is, is), icon);
  } else {
    const double ds = sub_ ? 3 : 4, base = sub_ ? 0.82 : 0.92, cell = ds * 1.56;
    for (int i = 0; i < 3; ++i) {
      const double lift = busy_ ? ph::roomDotLift(v, i) : 0;
      const QPointF c(bubble.center().x() + (i - 1) * cell, bubble.center().y());
      // On a busy full tile a dot grows from radius 2 to 3.2 at full lift while its opacity goes
      // from 0.57 to 0.92; an idle tile keeps radius 2 at 0.92.
      const double rad = ds / 2 * (1 + 0.6 * lift);
      p->setBrush(withAlpha(Qt::white, base * (busy_ ? 0.62 + 0.38 * lift : 1.0)));
      p->drawEllipse(c, rad, rad);
    }
  }
  if (!busy_ && !done_) return;
  // Busy wins if both flags are set; the steady ring of a done tile appears only when it is not
  // busy.
  if (!busy_) {
    track(p);
    p->setPen(QPen(withAlpha(orange, 0.70), sw));
    p->drawPath(ring_);
    return;
  }
  p->setBrush(Qt::NoBrush);
  // A pen has one opacity, so the fading tail takes a pen per piece. Stretches come already split
  // at the outline's start, so from is below to in each.
  for (const auto& s : ph::orbitComet(v, ringWalk_.length())) {
    QPen pen(withAlpha(orange, s.opacity), sw);
    pen.setCapStyle(Qt::RoundCap);
    p->setPen(pen);
    strokeStretch(p, ringWalk_, s.from, s.to);
  }
}

ChatBusySpinnerItem::ChatBusySpinnerItem(QQuickItem* parent) : QoAnimatedItem(1200, parent) { setImplicitSize(13, 13); }

void ChatBusySpinnerItem::paint(QPainter* p) {
  const QColor orange = QColor::fromRgba(kBrandOrange);
  const QRectF rect = QRectF(0, 0, width(), height()).adjusted(1, 1, -1, -1);
  p->setRenderHint(QPainter::Antialiasing);
  p->setBrush(Qt::NoBrush);
  p->setPen(QPen(withAlpha(orange, 0.22), 2));
  p->drawEllipse(rect);
  QPen pen(orange, 2);
  pen.setCapStyle(Qt::RoundCap);
  p->setPen(pen);
  // The quarter arc's start moves clockwise from three o'clock: at clock 0.25 it is -1440
  // sixteenths, the bottom of the circle.
  p->drawArc(rect, static_cast<int>(std::lround(-clock() * 360 * 16)), -90 * 16);
}

// ---- icons

QImage tintedIcon(const QString& name, QSize size, const QColor& color) {
  QSvgRenderer svg(QStringLiteral(":/torvane/icon/") + name + QStringLiteral("_off.svg"));
  // A missing or unreadable icon, or an empty size, gives a null image, which callers must test
  // for before drawing.
  if (!svg.isValid() || size.isEmpty()) return {};
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  svg.render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
  // SourceIn keeps the alpha of the rendered icon and replaces its colour, so the file's own
  // colours do not matter, only its coverage.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(img.rect(), color);
  return img;
}

QoIconItem::QoIconItem(QQuickItem* parent) : QoPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitSize(16, 16);
  repaintOnPalette(this);
}

void QoIconItem::setName(const QString& n) {
  if (n == name_) return;
  name_ = n;
  emit nameChanged();
  update();
}

void QoIconItem::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  emit colorChanged();
  update();
}

void QoIconItem::paint(QPainter* p) {
  if (name_.isEmpty()) return;
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  // Renders at device resolution, rounded up so a fraction of a pixel is not lost: 16 units at a
  // ratio of 1.25 make 20 pixels, at 1.1 they make 18.
  const QSize px(static_cast<int>(std::ceil(width() * dpr)), static_cast<int>(std::ceil(height() * dpr)));
  const QImage img = tintedIcon(name_, px, color_.isValid() ? color_ : QoColors::textMuted());
  if (!img.isNull()) p->drawImage(QRectF(0, 0, width(), height()), img);
}

}  // namespace torvane::app::ui
