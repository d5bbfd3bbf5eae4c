#pragma once
// What the app's central state asks of the chat: the sync tick's chat steps and the rule hook
// before a talk job. The chat implements it (chat_app_wiring) and the composition hands it to
// AppState, so neither holds hooks into the other.
#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <optional>

namespace torvane::app {

class ChatLink {
 public:
  virtual ~ChatLink() = default;
  // This device serves its AI to the account (reported with the presence).
  virtual bool servesAsAiHost() const = 0;
  // Records the accounts of the room shares; the number newly recorded.
  virtual int refreshRoomShareAccounts() = 0;
  // Started, not awaited.
  virtual void reconcileRoomBotReach() = 0;
  virtual QCoro::Task<void> bindAccount(std::optional<int64_t> accountId) = 0;
  // Started, not awaited.
  virtual void ensureServerForOverlay(QString overlayIpv4) = 0;
  // Started, not awaited.
  virtual void syncAccountHost() = 0;
  // Installs the room's rule hook in the job folder; a failure keeps the job from running.
  virtual QCoro::Task<void> prepareTalkJob(QString jobDir) = 0;
};

}  // namespace torvane::app
