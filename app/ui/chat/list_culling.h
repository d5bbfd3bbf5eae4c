#pragma once
// Hides the rows of a list view that lie far outside its view while it keeps many rows built (a
// large cache), so that a frame neither draws nor walks them; they show again as they come near
// and when it is switched off. The rows keep their places and sizes.
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QQuickWindow;

namespace torvane::app::ui {

class ListCulling : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The ListView (or any Flickable whose content item holds the rows).
  Q_PROPERTY(QQuickItem* list READ list WRITE setList NOTIFY listChanged)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  // Rows within this many pixels of the view stay shown.
  Q_PROPERTY(double margin MEMBER margin_ NOTIFY marginChanged)

 public:
  explicit ListCulling(QObject* parent = nullptr) : QObject(parent) {}

  QQuickItem* list() const { return list_; }
  void setList(QQuickItem* l);
  bool active() const { return active_; }
  void setActive(bool a);
  // Brings every row's visibility to where the view stands now.
  void apply();

 signals:
  void listChanged();
  void activeChanged();
  void marginChanged();

 private:
  void watchWindow();
  QPointer<QQuickItem> list_;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection frameLink_;
  bool active_ = false;
  bool restore_ = false;  // switched off: every row shows again at the next pass
  double margin_ = 400;
};

}  // namespace torvane::app::ui
