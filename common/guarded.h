#pragma once
// A value and the mutex that guards it. `with` runs a function on the value under the lock,
// `get` returns a copy taken under the lock, `set` replaces it. `mu` and `value` stay reachable
// for callers that hold the lock across several steps or pass both on.
#include <mutex>
#include <utility>

#include "common/thread_annotations.h"

namespace torvane {

template <typename T>
struct Guarded {
  mutable std::mutex mu;
  T value GUARDED_BY(mu){};

  template <typename F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lk(mu);
    return std::forward<F>(fn)(value);
  }
  template <typename F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard lk(mu);
    return std::forward<F>(fn)(value);
  }
  T get() const {
    std::lock_guard lk(mu);
    return value;
  }
  void set(T v) {
    std::lock_guard lk(mu);
    value = std::move(v);
  }
};

}  // namespace torvane
