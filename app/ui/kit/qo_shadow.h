#pragma once
// A soft shadow without shader effects: a few widening translucent copies of a rounded shape.
#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace torvane::app::ui {

// Paints the layers of a shape inset by blur / 2 on every side of the item, `radius` rounded:
// the item is the shadow's whole extent (QoShadow.qml places it around its shape).
class QoShadowLayersItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(QoShadowLayers)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY changed)
  Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY changed)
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
  // Layers painted so far (tests).
  int paintCount() const { return paints_; }

 signals:
  void changed();

 protected:
  // A hidden shadow is painted once it shows.
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  QColor color_;
  int paints_ = 0;
  qreal radius_ = 10, blur_ = 8;
};

}  // namespace torvane::app::ui
