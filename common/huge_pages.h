#pragma once
// Transparent huge pages for large buffers: memory touched for the first time costs a page fault
// per page, so a buffer of megabytes is cheaper filled in 2 MiB pages where the system has them.
#include <cstddef>
#include <string>
#include <vector>

namespace torvane {

inline constexpr size_t kHugePageBytes = size_t(2) << 20;

// Asks for huge pages on the whole 2 MiB pages inside [p, p + len) (only a hint: the rest, and
// pages already touched, stay as they are). Call it before the buffer is first written.
void advise_huge_pages(void* p, size_t len);

// Makes `v` an empty buffer with room for `n` elements and an eighth more, every page of it
// touched already: whoever fills it later (under a lock, say) takes no page fault for it.
template <class T>
void reserve_touched(std::vector<T>& v, size_t n) {
  std::vector<T> fresh;
  fresh.reserve(n + n / 8 + 64);
  advise_huge_pages(fresh.data(), fresh.capacity() * sizeof(T));
  fresh.resize(fresh.capacity());
  fresh.clear();
  v.swap(fresh);
}

inline void reserve_touched(std::string& s, size_t n) {
  std::string fresh;
  fresh.reserve(n + n / 8 + 64);
  advise_huge_pages(fresh.data(), fresh.capacity());
  fresh.resize(fresh.capacity());
  fresh.clear();
  s.swap(fresh);
}

}  // namespace torvane
