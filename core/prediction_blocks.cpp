#include "core/prediction_blocks.h"

#include <algorithm>

namespace vornix::core {

Eigen::Index prediction_block_rows(std::size_t row_elements) {
    const std::size_t rows = block_arena_bytes / (sizeof(float) * std::max<std::size_t>(1, row_elements));
    const std::size_t step = static_cast<std::size_t>(min_block_rows);
    return static_cast<Eigen::Index>(std::max(step, rows / step * step));
}

Eigen::Index thread_block_rows(std::size_t row_elements) {
    const std::size_t rows = thread_block_bytes / (sizeof(float) * std::max<std::size_t>(1, row_elements));
    const std::size_t step = static_cast<std::size_t>(min_block_rows);
    const auto cut = static_cast<Eigen::Index>(rows / step * step);
    return cut < min_thread_block_rows ? 0 : cut;
}

Eigen::Index block_count(Eigen::Index rows, Eigen::Index block_rows) {
    return rows <= block_rows ? 1 : (rows + block_rows - 1) / block_rows;
}

Eigen::Index block_start(Eigen::Index rows, Eigen::Index block_rows, Eigen::Index block) {
    return std::max<Eigen::Index>(0, std::min(block * block_rows, rows - block_rows));
}

}  // namespace vornix::core
