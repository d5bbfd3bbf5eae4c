/*
 * Reserves anonymous memory one huge page larger than needed, picks an aligned start inside it and
 * hands out pieces by moving a pointer forward. Pieces are not returned one by one; the destructor
 * unmaps the full mapping, including the slack around the aligned part.
 */
#include "quenlet/src/wireguard/object_block.h"

#include <sys/mman.h>

#include <cstdint>

#include "common/huge_pages.h"

namespace torvane::quenlet {

namespace {

constexpr size_t kHugePage = kHugePageBytes;

}  // namespace

std::shared_ptr<ObjectBlock> ObjectBlock::make(size_t bytes) {
  const size_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  const size_t map_len = len + kHugePage;  // room to align the start
  void* map = ::mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(map) + kHugePage - 1) / kHugePage * kHugePage;
  char* begin = reinterpret_cast<char*>(start);
  advise_huge_pages(begin, len);  // a hint: without huge pages the block still serves
  return std::shared_ptr<ObjectBlock>(new ObjectBlock(map, map_len, begin, begin + len));
}

ObjectBlock::~ObjectBlock() { ::munmap(map_, map_len_); }

void* ObjectBlock::carve(size_t bytes, size_t align) {
  // Rounds up to the alignment: with next_ at 0x1005 and align 8 the piece starts at 0x1008. A
  // refused request leaves next_ unchanged, so a smaller one may still fit.
  const uintptr_t at = (reinterpret_cast<uintptr_t>(next_) + align - 1) / align * align;
  if (at + bytes > reinterpret_cast<uintptr_t>(end_)) return nullptr;
  next_ = reinterpret_cast<char*>(at + bytes);
  return reinterpret_cast<void*>(at);
}

}  // namespace torvane::quenlet
