#pragma once
// Memory for many objects made together (the entries and sessions of a large peer list): one
// mapping aligned to 2 MiB and marked for transparent huge pages where the system has them, so
// that it costs a page fault per 2 MiB rather than per 4 KiB, carved in turn by one thread at a
// time. It is unmapped once every object made in it is gone.
#include <cstddef>
#include <memory>

namespace torvane::quenlet {

class ObjectBlock {
 public:
  // A block of at least `bytes`; null when the system gives no mapping.
  static std::shared_ptr<ObjectBlock> make(size_t bytes);
  ~ObjectBlock();
  ObjectBlock(const ObjectBlock&) = delete;
  ObjectBlock& operator=(const ObjectBlock&) = delete;

  // `bytes` aligned to `align` from what is left; null when too little is.
  void* carve(size_t bytes, size_t align);
  bool holds(const void* p) const { return p >= begin_ && p < end_; }

 private:
  ObjectBlock(void* map, size_t map_len, char* begin, char* end)
      : map_(map), map_len_(map_len), begin_(begin), next_(begin), end_(end) {}
  void* map_;
  size_t map_len_;
  char* begin_;
  char* next_;
  char* end_;
};
using ObjectBlockPtr = std::shared_ptr<ObjectBlock>;

// An allocator from a block, the heap once the block is full (or without one), for
// std::allocate_shared: every object made with it keeps its block.
template <class T>
struct BlockAllocator {
  using value_type = T;
  ObjectBlockPtr block;

  explicit BlockAllocator(ObjectBlockPtr b) : block(std::move(b)) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& o) : block(o.block) {}

  T* allocate(size_t n) {
    if (block)
      if (void* p = block->carve(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (block && block->holds(p)) return;  // the block goes as a whole
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const BlockAllocator<U>& o) const {
    return block == o.block;
  }
};

}  // namespace torvane::quenlet
