#pragma once
// Large buffers backed by transparent huge pages.
//
// Every fresh page of a buffer costs a fault on its first touch, and on a
// virtual machine a fault takes several microseconds: a large prediction spent
// more time having its tensors faulted in than computing them. Where the
// kernel hands out transparent huge pages only on request (its "madvise"
// setting, a common default), this asks for them over the buffer's whole
// 2 MiB-aligned extent, so that one fault brings in 512 pages. Buffers smaller
// than two huge pages are left as they are: they may hold no aligned extent.
// Only advice: where the kernel has no huge pages to give, nothing changes.
#include <cstddef>

namespace vornix::core {

inline constexpr std::size_t huge_page_bytes = std::size_t(1) << 21;

void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace vornix::core
