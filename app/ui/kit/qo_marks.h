#pragma once
// The brand marks and the live status marks as painted items. Animated marks run only while
// they are wanted and shown; `phase` >= 0 freezes one at that phase (galleries, tests).
#include <QColor>
#include <QImage>
#include <QTransform>
#include <QTimer>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/path_walk.h"
#include "app/ui/kit/qo_painted_item.h"

namespace torvane::app::ui {

// The common animation switch: one looping clock of a fixed period. Subclasses name it with its
// namespace, or the QML type tools do not find their base.
class QoAnimatedItem : public torvane::app::ui::QoPaintedItem {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(qreal phase READ phase WRITE setPhase NOTIFY phaseChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
 public:
  QoAnimatedItem(int periodMs, QQuickItem* parent);
  qreal phase() const { return phase_; }
  void setPhase(qreal p);
  bool running() const { return anim_.state() == QAbstractAnimation::Running; }

 signals:
  void phaseChanged();
  void runningChanged();

 protected:
  // Whether the mark animates given its inputs (visibility aside).
  virtual bool wantsAnimation() const { return true; }
  // The clock's value 0..1, or the frozen phase.
  double clock() const { return phase_ >= 0 ? phase_ : value_; }
  void sync();
  void restart();  // from value 0
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void componentComplete() override;
  virtual void onClockFinished() {}
  // A pause between runs that a show must not cut short, and its end when the mark stops.
  virtual bool holding() const { return false; }
  virtual void onStopped() {}
  QVariantAnimation anim_;
  QMetaObject::Connection windowConn_;
  double value_ = 0;
  qreal phase_ = -1;
};

class QoBrandMarkItem : public torvane::app::ui::QoAnimatedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(QoBrandMark)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(bool live READ live WRITE setLive NOTIFY liveChanged)
 public:
  explicit QoBrandMarkItem(QQuickItem* parent = nullptr);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  bool live() const { return live_; }
  void setLive(bool v);
  void paint(QPainter* p) override;
 signals:
  void colorChanged();
  void liveChanged();

 protected:
  bool wantsAnimation() const override { return live_; }

 private:
  QColor color_;
  bool live_ = false;
};

class QoWordmarkItem : public torvane::app::ui::QoPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(QoWordmarkPainter)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
 public:
  explicit QoWordmarkItem(QQuickItem* parent = nullptr);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  void paint(QPainter* p) override;
 signals:
  void colorChanged();

 private:
  QColor color_;
};

// `size` is the lockup's nominal height; the mark and wordmark are drawn 1.2286 times as high.
class QoBrandLockupItem : public torvane::app::ui::QoPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(QoBrandLockup)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)
 public:
  explicit QoBrandLockupItem(QQuickItem* parent = nullptr);
  qreal size() const { return size_; }
  void setSize(qreal s);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  void paint(QPainter* p) override;
 signals:
  void colorChanged();
  void sizeChanged();

 private:
  QColor color_;
  qreal size_ = 14;
};

// The rail's connection dot: orange and pulsing while live, a grey dot otherwise.
class LiveDotItem : public torvane::app::ui::QoAnimatedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(LiveDot)
  Q_PROPERTY(bool live READ live WRITE setLive NOTIFY liveChanged)
 public:
  explicit LiveDotItem(QQuickItem* parent = nullptr);
  bool live() const { return live_; }
  void setLive(bool v);
  void paint(QPainter* p) override;
 signals:
  void liveChanged();

 protected:
  bool wantsAnimation() const override { return live_; }

 private:
  bool live_ = false;
};

// The animated figure of an active connection: a 5 s play, then a 5 s rest.
class LiveMarkItem : public torvane::app::ui::QoAnimatedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(LiveMark)
  Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)
  Q_PROPERTY(bool resting READ resting NOTIFY runningChanged)
 public:
  explicit LiveMarkItem(QQuickItem* parent = nullptr);
  qreal size() const { return size_; }
  void setSize(qreal s);
  bool resting() const { return rest_.isActive(); }
  void paint(QPainter* p) override;
 signals:
  void sizeChanged();

 protected:
  void onClockFinished() override;
  bool holding() const override { return rest_.isActive(); }
  void onStopped() override { rest_.stop(); }

 private:
  QTimer rest_;
  qreal size_ = 118;
};

class SweepRingItem : public torvane::app::ui::QoAnimatedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(SweepRing)
  Q_PROPERTY(qreal stroke READ stroke WRITE setStroke NOTIFY strokeChanged)
 public:
  explicit SweepRingItem(QQuickItem* parent = nullptr);
  qreal stroke() const { return stroke_; }
  void setStroke(qreal s);
  void paint(QPainter* p) override;
 signals:
  void strokeChanged();

 private:
  qreal stroke_ = 2;
};

class DashedRingItem : public torvane::app::ui::QoPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(DashedRing)
 public:
  explicit DashedRingItem(QQuickItem* parent = nullptr);
  void paint(QPainter* p) override;
};

// A chat list room tile: the speech bubble, its dots or group icon, the comet or the done ring.
class RoomBubbleTileItem : public torvane::app::ui::QoAnimatedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(RoomBubbleTile)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(bool sub READ sub WRITE setSub NOTIFY subChanged)
  Q_PROPERTY(bool project READ project WRITE setProject NOTIFY projectChanged)
  Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY busyChanged)
  Q_PROPERTY(bool done READ done WRITE setDone NOTIFY doneChanged)
 public:
  explicit RoomBubbleTileItem(QQuickItem* parent = nullptr);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  bool sub() const { return sub_; }
  void setSub(bool v);
  bool project() const { return project_; }
  void setProject(bool v);
  bool busy() const { return busy_; }
  void setBusy(bool v);
  bool done() const { return done_; }
  void setDone(bool v);
  void paint(QPainter* p) override;
 signals:
  void colorChanged();
  void subChanged();
  void projectChanged();
  void busyChanged();
  void doneChanged();

 protected:
  bool wantsAnimation() const override { return busy_; }

 private:
  QColor color_ = QColor(0x83, 0x59, 0xE5);
  bool sub_ = false, project_ = false, busy_ = false, done_ = false;
  // The ring's outline and its length table, for the size and kind they were made for.
  QPainterPath ring_;
  PathWalk ringWalk_;
  QSizeF ringSize_;
  bool ringSub_ = false;
  // The busy tile's bubble and ring track in device pixels, for the transform and colour made with.
  QImage base_;
  QTransform baseAt_;
  QColor baseColor_;
};

class ChatBusySpinnerItem : public torvane::app::ui::QoAnimatedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(ChatBusySpinner)
 public:
  explicit ChatBusySpinnerItem(QQuickItem* parent = nullptr);
  void paint(QPainter* p) override;
};

// A kit icon: assets/icon/<name>_off.svg drawn at its size, every painted pixel in `color`.
class QoIconItem : public torvane::app::ui::QoPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(QoIcon)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
 public:
  explicit QoIconItem(QQuickItem* parent = nullptr);
  QString name() const { return name_; }
  void setName(const QString& n);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  void paint(QPainter* p) override;
 signals:
  void nameChanged();
  void colorChanged();

 private:
  QString name_;
  QColor color_;
};

// The icon `name` rendered w × h and recoloured (source-in); a null image when it is missing.
QImage tintedIcon(const QString& name, QSize size, const QColor& color);

}  // namespace torvane::app::ui
