/*
 * Rounds the start of a range up and its end down to huge-page borders, so [1 MiB, 7 MiB) is
 * advised as [2 MiB, 6 MiB) and a range without a whole page is skipped.
 */
#include "common/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace torvane {

void advise_huge_pages(void* p, size_t len) {
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + len) / kHugePageBytes * kHugePageBytes;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace torvane
