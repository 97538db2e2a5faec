#include "kernels/row_copy.h"

#include <algorithm>

#include "kernels/parallel_ranges.h"

namespace vornix::core {

using Eigen::Index;

void copy_rows(const float* src, Index src_stride, Index rows, Index cols, float* dst, Index dst_stride) {
    constexpr Index run = 16;
    for_each_part(rows * cols, (rows + run - 1) / run, [=](Index part) {
        for (Index row = part * run; row < std::min(rows, (part + 1) * run); ++row)
            std::copy(src + row * src_stride, src + row * src_stride + cols, dst + row * dst_stride);
    });
}

void prefetch_rows(const float* src, Index src_stride, Index rows, Index cols) {
    constexpr Index run = 16;
    constexpr Index line = 64 / sizeof(float);
    for_each_part(rows * cols, (rows + run - 1) / run, [=](Index part) {
        for (Index row = part * run; row < std::min(rows, (part + 1) * run); ++row) {
            const float* first = src + row * src_stride;
            for (Index k = 0; k < cols; k += line) __builtin_prefetch(first + k, 0, 2);
            __builtin_prefetch(first + cols - 1, 0, 2);
        }
    });
}

}  // namespace vornix::core
