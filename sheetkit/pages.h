// Large allocations straight from the system, with transparent huge pages
// asked for: a workbook's file image, cell arenas and text blocks are
// written once front to back, and huge pages cut the page faults of
// touching them by 512.
#pragma once

#include <cstddef>
#include <new>

namespace sheetkit {

// n bytes of zeroed memory; throws std::bad_alloc when none is left.
void* MapPages(size_t n);
void UnmapPages(void* p, size_t n);

}  // namespace sheetkit
