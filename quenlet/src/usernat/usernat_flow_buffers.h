#pragma once
// Buffers of the exit NAT's TCP flows: reads go straight into uninitialised buffers, and the
// large ones travel on in buffers of one pool and go back to it once written.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "quenlet/src/tun/packet_queues.h"

namespace torvane::quenlet::usernat {

// Flow buffers are read into straight away: growing one leaves its new bytes uninitialised.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using FlowBytes = std::vector<uint8_t, UninitAllocator<uint8_t>>;

// One read of a TCP flow's connection, either side. Large reads travel on in buffers of the
// NAT's pool and go back to it once written: fresh buffers of that size would be faulted in and
// trimmed away again on every read. Reads shorter than kPooledRead are copied out instead.
inline constexpr size_t kFlowRead = 131072;
inline constexpr size_t kPooledRead = 16384;

// Only buffers of a full read are kept.
class FlowBufferPool {
 public:
  FlowBytes take() { return pool_.take(kFlowRead); }
  void give(FlowBytes b) {
    if (b.capacity() >= kFlowRead) pool_.give(std::move(b));
  }

 private:
  BasicBufferPool<FlowBytes> pool_{32};
};
using FlowBufferPoolPtr = std::shared_ptr<FlowBufferPool>;

// What a read of `n` bytes into `buf` hands on: a copy when short (`buf` is kept for the next
// read), else `buf` itself.
inline FlowBytes hand_on(FlowBytes& buf, size_t n) {
  if (n < kPooledRead) return FlowBytes(buf.begin(), buf.begin() + ptrdiff_t(n));
  buf.resize(n);
  return std::exchange(buf, {});
}

}  // namespace torvane::quenlet::usernat
