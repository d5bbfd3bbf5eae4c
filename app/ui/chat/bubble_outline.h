#pragma once
// A bubble's outline: a frame rounded 14 pixels at the top, its two lower corners rounded as
// given (the speaker's side nearly square), filled and, with a width, stroked. It is painted once
// into the item's image and again only when a colour, the width, a corner or the size changes:
// a path drawn on every frame costs a scrolling list a fill of every bubble it shows.
#include <QColor>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/qo_painted_item.h"

namespace torvane::app::ui {

class BubbleOutline : public torvane::app::ui::QoPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor NOTIFY lookChanged)
  Q_PROPERTY(QColor strokeColor READ strokeColor WRITE setStrokeColor NOTIFY lookChanged)
  // Zero or less: no stroke.
  Q_PROPERTY(qreal strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY lookChanged)
  Q_PROPERTY(qreal bottomLeftRadius READ bottomLeftRadius WRITE setBottomLeftRadius NOTIFY lookChanged)
  Q_PROPERTY(qreal bottomRightRadius READ bottomRightRadius WRITE setBottomRightRadius NOTIFY lookChanged)

 public:
  static constexpr qreal kTopRadius = 14;
  explicit BubbleOutline(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

  QColor fillColor() const { return fill_; }
  void setFillColor(const QColor& c) { change(fill_, c); }
  QColor strokeColor() const { return stroke_; }
  void setStrokeColor(const QColor& c) { change(stroke_, c); }
  qreal strokeWidth() const { return strokeWidth_; }
  void setStrokeWidth(qreal w) { change(strokeWidth_, w); }
  qreal bottomLeftRadius() const { return bl_; }
  void setBottomLeftRadius(qreal r) { change(bl_, r); }
  qreal bottomRightRadius() const { return br_; }
  void setBottomRightRadius(qreal r) { change(br_, r); }

 signals:
  void lookChanged();

 private:
  template <typename T>
  void change(T& field, const T& value) {
    if (field == value) return;
    field = value;
    update();
    emit lookChanged();
  }
  QColor fill_ = Qt::transparent;
  QColor stroke_ = Qt::transparent;
  qreal strokeWidth_ = 0;
  qreal bl_ = kTopRadius;
  qreal br_ = kTopRadius;
};

}  // namespace torvane::app::ui
