#pragma once
// The guide chats' requests to the home shell: an action text held until the shell takes it,
// announced by a tick that rises with every request; and the flag that the guide chats were just
// created, which the shell reads once.
#include <QObject>
#include <QString>
#include <optional>

namespace torvane::app::chat {

class GuideActions : public QObject {
  Q_OBJECT
  Q_PROPERTY(int guideActionTick READ guideActionTick NOTIFY guideActionTickChanged)
 public:
  explicit GuideActions(QObject* parent = nullptr) : QObject(parent) {}

  int guideActionTick() const { return tick_; }
  const std::optional<QString>& pendingGuideAction() const { return pending_; }
  // Keeps `action` (replacing one not taken yet) and raises the tick.
  Q_INVOKABLE void requestGuideAction(const QString& action);
  // The pending action, cleared.
  std::optional<QString> takePendingGuideAction();

  void setFirstGuideLaunch() { firstGuideLaunch_ = true; }
  // The flag, cleared.
  bool consumeFirstGuideLaunch();

 signals:
  void guideActionTickChanged();

 private:
  int tick_ = 0;
  std::optional<QString> pending_;
  bool firstGuideLaunch_ = false;
};

}  // namespace torvane::app::chat
