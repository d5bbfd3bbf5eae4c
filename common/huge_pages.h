#pragma once
// Transparent huge pages for large buffers: memory touched for the first time costs a page fault
// per page, so a buffer of megabytes is cheaper filled in 2 MiB pages where the system has them.
#include <cstddef>

namespace torvane {

inline constexpr size_t kHugePageBytes = size_t(2) << 20;

// Asks for huge pages on the whole 2 MiB pages inside [p, p + len) (only a hint: the rest, and
// pages already touched, stay as they are). Call it before the buffer is first written.
void advise_huge_pages(void* p, size_t len);

// Makes `buf` (a vector or a string) an empty buffer with room for `n` elements and an eighth
// more, every page of it touched already: whoever fills it later (under a lock, say) takes no
// page fault for it.
template <class Buffer>
void reserve_touched(Buffer& buf, size_t n) {
  Buffer fresh;
  fresh.reserve(n + n / 8 + 64);
  advise_huge_pages(fresh.data(), fresh.capacity() * sizeof(typename Buffer::value_type));
  fresh.resize(fresh.capacity());
  fresh.clear();
  buf.swap(fresh);
}

}  // namespace torvane
