#pragma once
// A value and the mutex that guards it, reachable only under the lock: `lock()` returns a guard
// that holds the mutex and dereferences to the value, `with` runs a function on the value under
// the lock, `get` returns a copy taken under it, `set` replaces it.
#include <utility>

#include "common/mutex.h"

namespace torvane {

template <typename T>
class Guarded {
 public:
  template <typename V>
  // Not a scoped capability to the analysis: the value is reachable only through it, so there
  // is nothing left for the analysis to check.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(Mutex& mu, V& value) : lock_(mu), value_(&value) {}
    MutexLock lock_;
    V* value_;
  };

  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The value under the lock, for as long as the guard lives.
  Locked<T> lock() NO_THREAD_SAFETY_ANALYSIS { return Locked<T>(mu_, value_); }
  Locked<const T> lock() const NO_THREAD_SAFETY_ANALYSIS { return Locked<const T>(mu_, value_); }

  template <typename F>
  decltype(auto) with(F&& fn) {
    auto g = lock();
    return std::forward<F>(fn)(*g);
  }
  template <typename F>
  decltype(auto) with(F&& fn) const {
    auto g = lock();
    return std::forward<F>(fn)(*g);
  }
  T get() const {
    auto g = lock();
    return *g;
  }
  void set(T v) {
    auto g = lock();
    *g = std::move(v);
  }

 private:
  mutable Mutex mu_;
  T value_ GUARDED_BY(mu_){};
};

}  // namespace torvane
