#include "app/ui/kit/qo_painted_item.h"

namespace torvane::app::ui {

QSGNode* QoPaintedItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) {
  // The content stays marked for painting until the item shows.
  if (!isVisible()) return old;
  ++paints_;
  return QQuickPaintedItem::updatePaintNode(old, data);
}

void QoPaintedItem::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickPaintedItem::itemChange(change, value);
  if (change == ItemVisibleHasChanged && value.boolValue) update();
}

}  // namespace torvane::app::ui
