/*
 * Maps private anonymous memory and releases it by length; zero counts as one byte in both, since
 * mmap rejects an empty mapping.
 */
#include "sheetkit/pages.h"

#include <sys/mman.h>

namespace sheetkit {

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
}

void* MapPages(size_t n) {
  if (n == 0) n = 1;
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (n >= kHugePage) ::madvise(p, n, MADV_HUGEPAGE);
  return p;
}

void UnmapPages(void* p, size_t n) {
  if (p) ::munmap(p, n ? n : 1);
}

}  // namespace sheetkit
