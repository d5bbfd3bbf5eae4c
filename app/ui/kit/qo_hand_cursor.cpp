/*
 * Sets the hand cursor on whichever item becomes its parent; losing the parent reports a null
 * item, which is skipped.
 */
#include "app/ui/kit/qo_hand_cursor.h"

#include <QCursor>

namespace torvane::app::ui {

QoHandCursor::QoHandCursor(QQuickItem* parent) : QQuickItem(parent) {}

void QoHandCursor::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemParentHasChanged && value.item) value.item->setCursor(QCursor(Qt::PointingHandCursor));
  QQuickItem::itemChange(change, value);
}

}  // namespace torvane::app::ui
