/*
 * Races a task against a polled flag through one shared state. settleInto stores the call's value
 * or exception, the timer's slot stores TransferCancelled, and the first to finish wins because
 * both look at done before writing. The call itself is not stopped here, so callers abort it
 * themselves.
 */
#pragma once
// Waiting for a call while watching an attachment transfer's cancel flag: a cancelled transfer
// fails with TransferCancelled within one 300 ms tick, whatever the call does later.
#include <QCoroTask>
#include <QTimer>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "app/chat/attachments/attachment_transfer.h"

namespace torvane::app::chat {

namespace detail {

template <class T>
struct CancellableState {
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
  std::coroutine_handle<> waiter;

  void complete() {
    done = true;
    // Resuming through the event loop lets the timer's slot return first; the resumed coroutine
    // destroys that timer along with its frame.
    if (auto h = std::exchange(waiter, {})) QTimer::singleShot(0, [h] { h.resume(); });
  }
  struct Awaiter {
    CancellableState* st;
    bool await_ready() const { return st->done; }
    void await_suspend(std::coroutine_handle<> h) { st->waiter = h; }
    void await_resume() const {}
  };
};

template <class T>
QCoro::Task<void> settleInto(QCoro::Task<T> future, std::shared_ptr<CancellableState<T>> st) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(future);
      if (st->done) co_return;
    } else {
      T v = co_await std::move(future);
      if (st->done) co_return;  // cancelled first: the late value is dropped
      st->value = std::move(v);
    }
  } catch (...) {
    if (st->done) co_return;
    st->error = std::current_exception();
  }
  st->complete();
}

}  // namespace detail

template <class T>
QCoro::Task<T> _awaitCancellable(QCoro::Task<T> future, std::shared_ptr<AttachmentTransfer> transfer,
                                 int tickMs = 300) {
  // With no transfer there is no flag to watch, so the task is awaited directly.
  if (!transfer) co_return co_await std::move(future);
  auto st = std::make_shared<detail::CancellableState<T>>();
  // The task starts at once and may already be done here, in which case await_ready skips the
  // suspension. The state is shared because settleInto can outlive this coroutine after a cancel.
  detail::settleInto<T>(std::move(future), st);
  QTimer timer;
  timer.setInterval(tickMs);
  QObject::connect(&timer, &QTimer::timeout, [st, transfer, &timer] {
    if (st->done) {
      timer.stop();
      return;
    }
    if (transfer->cancelRequested) {
      st->error = std::make_exception_ptr(TransferCancelled());
      st->complete();
    }
  });
  timer.start();
  co_await typename detail::CancellableState<T>::Awaiter{st.get()};
  timer.stop();
  // The error is tested first, since a failed call leaves no value to move out.
  if (st->error) std::rethrow_exception(st->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*st->value);
}

}  // namespace torvane::app::chat
