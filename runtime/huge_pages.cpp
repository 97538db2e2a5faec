#include "runtime/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace vornix::core {

void advise_huge_pages(void* data, std::size_t bytes) {
    if (bytes < 2 * huge_page_bytes) return;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (first + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t end = (first + bytes) & ~(huge_page_bytes - 1);
    // A refusal (a kernel without transparent huge pages) leaves ordinary pages.
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace vornix::core
