#pragma once
// The kit's painted items: one that is not shown is not painted (the scene graph makes nodes for
// hidden items too), and is painted once it shows.
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace torvane::app::ui {

// Subclasses name it with its namespace, or the QML type tools do not find their base.
class QoPaintedItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_ANONYMOUS
 public:
  explicit QoPaintedItem(QQuickItem* parent = nullptr) : QQuickPaintedItem(parent) {}
  // Times its content went to the scene graph to be painted (tests).
  Q_INVOKABLE int paintCount() const { return paints_; }

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  int paints_ = 0;
};

}  // namespace torvane::app::ui
