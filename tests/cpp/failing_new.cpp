/*
 * Replaces the global operator new and delete with malloc and free, plus a countdown that makes
 * one chosen allocation throw.
 */
#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<int> allocations_before_failure{-1};
}

void* operator new(std::size_t size) {
    // With a count of 2, two calls read 2 and 1 and succeed; the third reads 0, throws and leaves
    // -1, which disarms the countdown.
    if (allocations_before_failure.load() >= 0 && allocations_before_failure.fetch_sub(1) == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vornix::testing {

void fail_allocation_after(int succeeding) { allocations_before_failure = succeeding; }

}  // namespace vornix::testing
