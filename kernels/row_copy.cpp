#include "kernels/row_copy.h"

#include <algorithm>

#include "kernels/parallel_ranges.h"

namespace vornix::core {

using Eigen::Index;

namespace {

// row(r) for every r in [0, rows), in runs of rows shared among the cores, as
// a pass over rows of memory is bound by memory, not arithmetic.
template <class Row>
void for_rows_in_runs(Index rows, Index cols, const Row& row) {
    constexpr Index run = 16;
    for_each_part(rows * cols, (rows + run - 1) / run, [&](Index part) {
        for (Index r = part * run; r < std::min(rows, (part + 1) * run); ++r) row(r);
    });
}

}  // namespace

void copy_rows(const float* src, Index src_stride, Index rows, Index cols, float* dst, Index dst_stride) {
    for_rows_in_runs(rows, cols, [=](Index r) {
        std::copy(src + r * src_stride, src + r * src_stride + cols, dst + r * dst_stride);
    });
}

void prefetch_rows(const float* src, Index src_stride, Index rows, Index cols) {
    constexpr Index line = 64 / sizeof(float);
    if (cols == 0) return;
    for_rows_in_runs(rows, cols, [=](Index r) {
        const float* first = src + r * src_stride;
        for (Index k = 0; k < cols; k += line) __builtin_prefetch(first + k, 0, 2);
        __builtin_prefetch(first + cols - 1, 0, 2);
    });
}

}  // namespace vornix::core
