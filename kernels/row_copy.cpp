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

}  // namespace vornix::core
