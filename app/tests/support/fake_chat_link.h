/*
 * Forwards each ChatLink step to a std::function that the test may fill in, and gives a neutral
 * result when it is empty. The hooks are looked up at each call, so a test can set or swap them
 * after handing the link over.
 */
#pragma once
// A ChatLink for AppState's tests: each step calls its hook when one is set, else does nothing.
#include <functional>

#include "app/core/chat_link.h"

namespace torvane::testing {

struct FakeChatLink : app::ChatLink {
  std::function<bool()> onServesAsAiHost;
  std::function<int()> onRefreshRoomShareAccounts;
  std::function<void()> onReconcileRoomBotReach;
  std::function<QCoro::Task<void>(std::optional<int64_t>)> onBindAccount;
  std::function<void(QString)> onEnsureServerForOverlay;
  std::function<void()> onSyncAccountHost;
  std::function<QCoro::Task<void>(QString)> onPrepareTalkJob;

  // An empty std::function throws when called, so each override tests its hook first; here an
  // unset one means false.
  bool servesAsAiHost() const override { return onServesAsAiHost && onServesAsAiHost(); }
  int refreshRoomShareAccounts() override { return onRefreshRoomShareAccounts ? onRefreshRoomShareAccounts() : 0; }
  void reconcileRoomBotReach() override {
    if (onReconcileRoomBotReach) onReconcileRoomBotReach();
  }
  // Without a hook the coroutine completes without suspending; with one, it finishes when the
  // hook's task does, and that task's exception reaches the caller.
  QCoro::Task<void> bindAccount(std::optional<int64_t> accountId) override {
    if (onBindAccount) co_await onBindAccount(accountId);
  }
  void ensureServerForOverlay(QString overlayIpv4) override {
    if (onEnsureServerForOverlay) onEnsureServerForOverlay(std::move(overlayIpv4));
  }
  void syncAccountHost() override {
    if (onSyncAccountHost) onSyncAccountHost();
  }
  QCoro::Task<void> prepareTalkJob(QString jobDir) override {
    if (onPrepareTalkJob) co_await onPrepareTalkJob(std::move(jobDir));
  }
};

}  // namespace torvane::testing
