#include "kernels/matrix_product.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

#include "kernels/blocked_product.h"
#include "kernels/product_tiling.h"
#include "runtime/call_tracking.h"
#include "runtime/thread_lease.h"

namespace vornix::core {

namespace {

using Eigen::Index;

Index ceil_div(Index a, Index b) { return (a + b - 1) / b; }
Index round_up(Index a, Index step) { return ceil_div(a, step) * step; }

void product(Matrix& dst, const MatrixView& a, Operand op_a, const Matrix& b, Operand op_b, bool accumulate,
             PackingSpace& packing) {
    const bool ta = op_a == Operand::Transposed, tb = op_b == Operand::Transposed;
    const Index depth = ta ? a.rows() : a.cols();
    const Index rows = dst.rows(), cols = dst.cols();
    if (is_blocked_product(rows, cols, depth)) {
        // At one thread by OpenMP's count the product runs untiled, at full
        // single-core speed. Any larger count tiles it the same way whatever the
        // budget grants, so the bits do not depend on the machine's load.
        const ProductTiling tiling = omp_get_max_threads() == 1
                                         ? ProductTiling{rows, cols, 1, 1}
                                         : product_tiling(rows, cols, depth, machine_cores(), kernel_panel_width());
        add_blocked_product(dst, a, op_a, b, op_b, tiling, accumulate, packing);
        return;
    }
    auto apply = [&](const auto& x, const auto& y) {
        if (accumulate) dst.noalias() += x * y;
        else dst.noalias() = x * y;
    };
    if (!ta && !tb) apply(a, b);
    else if (!ta && tb) apply(a, b.transpose());
    else if (ta && !tb) apply(a.transpose(), b);
    else apply(a.transpose(), b.transpose());
}

// A range of the row product's columns reads this many bytes of the
// transpose at most: with the rest of the network's weights it stays in a
// core's own 512 KiB cache.
constexpr double row_range_bytes = 192 * 1024;
constexpr Index row_range_step = 16;

Index row_range_width(Index depth, Index cols) {
    const double bytes = sizeof(float) * static_cast<double>(depth) * static_cast<double>(cols);
    const Index ranges = std::min<Index>(machine_cores(), static_cast<Index>(std::ceil(bytes / row_range_bytes)));
    return round_up(ceil_div(cols, std::max<Index>(1, ranges)), row_range_step);
}

}  // namespace

bool splits_row_product(Index depth, Index cols) {
    return omp_get_max_threads() > 1 && cols > row_range_step && row_range_width(depth, cols) < cols;
}

void assign_row_product(Matrix& dst, const Matrix& a, const Matrix& bt) {
    const Index cols = bt.rows();
    const Index width = row_range_width(bt.cols(), cols);
    const Index ranges = ceil_div(cols, width);
    const auto compute = [&](Index range) {
        const Index first = range * width, count = std::min(width, cols - first);
        dst.middleCols(first, count).noalias() = a * bt.middleRows(first, count).transpose();
    };
    // Right after a larger team the lease grants that team's size, so that
    // its workers stay; the ranges still open a team of their own number, as
    // a team of 15 costs a few microseconds more to start and join than one
    // of 4 (benchmarks/NOTES.md). A row product runs only in predict, so this
    // ends workers only between calls, never between the passes of one fit.
    const ThreadLease lease(several_callers_recently() ? 1 : static_cast<int>(ranges));
    const int threads = std::min(lease.threads(), static_cast<int>(ranges));
    if (threads == 1) {
        for (Index range = 0; range < ranges; ++range) compute(range);
        return;
    }
    // Thread i computes the same ranges on every call with the same team, so
    // they are still in its cache from the call before.
#pragma omp parallel for num_threads(threads) schedule(static)
    for (Index range = 0; range < ranges; ++range) compute(range);
}

void assign_product(Matrix& dst, const MatrixView& a, Operand op_a, const Matrix& b, Operand op_b,
                    PackingSpace& packing) {
    product(dst, a, op_a, b, op_b, false, packing);
}

void add_product(Matrix& dst, const MatrixView& a, Operand op_a, const Matrix& b, Operand op_b, PackingSpace& packing) {
    product(dst, a, op_a, b, op_b, true, packing);
}

}  // namespace vornix::core
