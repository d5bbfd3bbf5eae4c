#pragma once
// Gives its parent item the clicking hand as the pointer's shape (qmllint 6.4 does not know
// MouseArea's cursorShape).
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace torvane::app::ui {

class QoHandCursor : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit QoHandCursor(QQuickItem* parent = nullptr);

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;
};

}  // namespace torvane::app::ui
