#include "kernels/matrix_product.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

#include "runtime/thread_budget.h"

// The blocked product below drives Eigen's general matrix product kernel
// directly (its blocking, packing and tile entry points), so that the packed
// blocks live in our PackingSpace and tiles of one product can run on separate
// threads. Those names are internal to Eigen and were read from Eigen 3.4;
// CMake accepts only 3.4.x for the same reason.
#if !EIGEN_VERSION_AT_LEAST(3, 4, 0) || EIGEN_VERSION_AT_LEAST(3, 4, 90)
#error "kernels/matrix_product.cpp uses Eigen 3.4's internal product kernel; check it against this Eigen version"
#endif

namespace vornix::core {

namespace {

using Eigen::Index;

// Whether Eigen computes a (rows x depth) x (depth x cols) product with its
// blocked kernel. Vector and coefficient-wise products (one row, one column, or
// tiny sizes) keep Eigen's own paths, which run on the calling thread and pack
// nothing.
bool is_blocked_product(Index rows, Index cols, Index depth) {
    return rows > 1 && cols > 1 && depth > 0 && rows + cols + depth >= EIGEN_GEMM_TO_COEFFBASED_THRESHOLD;
}

double work_of(Index rows, Index cols, Index depth) {
    return static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth);
}

// A product whose result has fewer than narrow_side columns, or whose depth
// is that short (the last layer of a classifier, forward and backward), runs
// Eigen's kernel at a fraction of its rate. It is cut into a grid of tiles
// that each pack their own operands and hold about a quarter of a million
// multiply-adds. Measured in one (c) fit (784-1024-1024-10, batch 256) at 15
// threads: its three 2.6-million products, untiled, ran at 11-19 GFLOP/s on
// the calling thread (970 µs of a 9 ms batch, with every other core waiting);
// in tiles of a quarter million, at 36-40, and the fit's median rate rose by
// 1-4 %.
constexpr Index narrow_side = 64;
constexpr double min_narrow_tile_work = 1 << 18;
constexpr Index min_tile_rows = 32;
constexpr Index min_tile_cols = 64;
constexpr Index tiles_per_core = 2;
constexpr Index tile_row_step = 8;
constexpr Index tile_col_step = 16;

// Every other product is cut into strips: one panel of the kernel's width
// (Traits::mr) of the result's columns, over a band of its rows. The left
// operand is packed once, by the whole team, and shared by every strip, so
// a strip packs only its own columns of the right operand and strips can be
// many: at 15 threads, against a grid of two tiles a core that each packed
// both operands, (c) trained 15 % faster and (b) (784-256-128-10, batch 64)
// 24 % (medians of 6 fresh processes, load 7-10). A band holds all the
// rows unless that leaves fewer than tiles_per_core strips a core.
// Below min_strip_work a wide product runs whole on the calling thread:
// (b)'s two-million products gained nothing measurable from strips.
constexpr double min_strip_work = 1 << 23;
constexpr Index band_step = 8;
// The shared packing covers this many floats of the left operand at most
// (4 MiB); taller products are packed and computed a block of bands at a time.
constexpr Index max_shared_packing = Index(1) << 20;

bool is_narrow(Index cols, Index depth) { return std::min(cols, depth) < narrow_side; }

Index strip_width() { return Eigen::internal::gebp_traits<float, float>::mr; }

Index ceil_div(Index a, Index b) { return (a + b - 1) / b; }
Index round_up(Index a, Index step) { return ceil_div(a, step) * step; }

// Eigen's blocking of a product into a row-major result (computed as its
// column-major transpose, so Eigen's m runs along the result's columns and its
// n along the rows), with the packed blocks placed where `use` says instead of
// memory allocated for each product.
class PackingBlocking : public Eigen::internal::level3_blocking<float, float> {
public:
    PackingBlocking(Index rows, Index cols, Index depth) {
        m_mc = cols;
        m_nc = rows;
        m_kc = depth;
        Eigen::internal::computeProductBlockingSizes<float, float, 1>(m_kc, m_mc, m_nc, Index(1));
    }
    Index size_a() const { return m_mc * m_kc; }
    Index size_b() const { return m_kc * m_nc; }
    void use(float* a, float* b) {
        m_blockA = a;
        m_blockB = b;
    }
};

// Slices start on a whole number of cache lines.
constexpr Index slice_step = 16;

float* fit(std::vector<float, Eigen::aligned_allocator<float>>& space, Index size) {
    if (space.size() < static_cast<std::size_t>(size)) space.resize(static_cast<std::size_t>(size));
    return space.data();
}

// dst (rows x cols) += lhs (rows x depth) * rhs (depth x cols), cut into the
// strips of `tiling`. Eigen's kernel computes the column-major transpose,
// dst^T = rhs^T lhs^T: its left operand is our right one, packed a strip of
// our columns at a time, and its right operand our left one, packed once for
// every strip.
template <int LhsOrder, int RhsOrder>
void add_strip_product(Matrix& dst, const float* lhs, Index lhs_stride, const float* rhs, Index rhs_stride,
                       Index depth, const ProductTiling& tiling, bool accumulate, PackingSpace& packing) {
    using Traits = Eigen::internal::gebp_traits<float, float>;
    constexpr int StripOrder = RhsOrder == Eigen::RowMajor ? Eigen::ColMajor : Eigen::RowMajor;
    constexpr int SharedOrder = LhsOrder == Eigen::RowMajor ? Eigen::ColMajor : Eigen::RowMajor;
    using StripSource = Eigen::internal::const_blas_data_mapper<float, Index, StripOrder>;
    using SharedSource = Eigen::internal::const_blas_data_mapper<float, Index, SharedOrder>;
    using Result = Eigen::internal::blas_data_mapper<float, Index, Eigen::ColMajor, Eigen::Unaligned, 1>;
    using PackStrip = Eigen::internal::gemm_pack_lhs<float, Index, StripSource, Traits::mr, Traits::LhsProgress,
                                                     typename Traits::LhsPacket4Packing, StripOrder>;
    using PackShared = Eigen::internal::gemm_pack_rhs<float, Index, SharedSource, Traits::nr, SharedOrder>;
    using Kernel = Eigen::internal::gebp_kernel<float, float, Index, Result, Traits::mr, Traits::nr, false, false>;
    // The team packs the shared operand in runs of rows. A run, like a band,
    // starts on a whole panel of the kernel's nr rows, which is where one
    // packing of the whole operand puts it.
    constexpr Index pack_run = 32;
    static_assert(pack_run % Traits::nr == 0 && band_step % Traits::nr == 0);

    const Index rows = dst.rows(), cols = dst.cols();
    const StripSource strip_source(rhs, rhs_stride);
    const SharedSource shared_source(lhs, lhs_stride);
    const Result result(dst.data(), cols, 1);
    // One depth blocking for every strip, so that an element sums its depth
    // in the same blocks wherever its strip lies.
    Index kc = depth, mc = tiling.tile_cols, nc = tiling.tile_rows;
    Eigen::internal::computeProductBlockingSizes<float, float, 1>(kc, mc, nc, Index(1));
    const Index bands_per_block = std::clamp<Index>(max_shared_packing / (depth * tiling.tile_rows), 1, tiling.row_tiles);
    const Index block_rows = std::min(rows, bands_per_block * tiling.tile_rows);
    const Index strip_slice = round_up(tiling.tile_cols * kc, slice_step);

    const int wanted = static_cast<int>(std::min<Index>(tiling.col_tiles * bands_per_block, omp_get_max_threads()));
    const ThreadLease lease(wanted);
    const int threads = lease.threads();
    // As for the tiles below: room for every thread OpenMP allows.
    const Index slots = std::max(threads, wanted);
    float* strips = fit(packing.lhs, strip_slice * slots);
    float* shared = fit(packing.rhs, round_up(depth * block_rows, slice_step));

    // Packing task `task` of the block of bands from first_row, height rows
    // tall: depth block k0 of the packing starts after k0 rows of depth.
    const auto pack = [&](Index first_row, Index height, Index task) {
        const Index runs = ceil_div(height, pack_run);
        const Index k0 = (task / runs) * kc, row = (task % runs) * pack_run;
        const Index kn = std::min(kc, depth - k0);
        PackShared()(shared + k0 * height + row * kn, shared_source.getSubMapper(k0, first_row + row), kn,
                     std::min(pack_run, height - row));
    };
    const auto compute = [&](Index first_row, Index height, Index tile, float* own) {
        const Index bands = ceil_div(height, tiling.tile_rows);
        const Index col = (tile / bands) * tiling.tile_cols, row = (tile % bands) * tiling.tile_rows;
        const Index width = std::min(tiling.tile_cols, cols - col);
        const Index band_rows = std::min(tiling.tile_rows, height - row);
        if (!accumulate) dst.block(first_row + row, col, band_rows, width).setZero();
        for (Index k0 = 0; k0 < depth; k0 += kc) {
            const Index kn = std::min(kc, depth - k0);
            PackStrip()(own, strip_source.getSubMapper(col, k0), kn, width);
            Kernel()(result.getSubMapper(col, first_row + row), own, shared + k0 * height + row * kn, width, kn,
                     band_rows, 1.0f);
        }
    };
    const auto tasks_of = [&](Index height) { return ceil_div(depth, kc) * ceil_div(height, pack_run); };
    const auto tiles_of = [&](Index height) { return tiling.col_tiles * ceil_div(height, tiling.tile_rows); };

    // A team of one (a forked child, or a budget spent by other callers)
    // opens no OpenMP region, which would allocate its team.
    if (threads == 1) {
        for (Index first_row = 0; first_row < rows; first_row += block_rows) {
            const Index height = std::min(block_rows, rows - first_row);
            for (Index task = 0; task < tasks_of(height); ++task) pack(first_row, height, task);
            for (Index tile = 0; tile < tiles_of(height); ++tile) compute(first_row, height, tile, strips);
        }
        return;
    }
#pragma omp parallel num_threads(threads)
    {
        float* own = strips + omp_get_thread_num() * strip_slice;
        for (Index first_row = 0; first_row < rows; first_row += block_rows) {
            const Index height = std::min(block_rows, rows - first_row);
#pragma omp for schedule(dynamic, 1)
            for (Index task = 0; task < tasks_of(height); ++task) pack(first_row, height, task);
            // The loop's closing barrier also keeps the next block's packing
            // from overwriting what a strip still reads.
#pragma omp for schedule(dynamic, 1)
            for (Index tile = 0; tile < tiles_of(height); ++tile) compute(first_row, height, tile, own);
        }
    }
}

// dst (rows x cols) += lhs (rows x depth) * rhs (depth x cols) with Eigen's
// blocked kernel, tile by tile. A transposed row-major operand is the
// column-major matrix on the same data.
template <int LhsOrder, int RhsOrder>
void add_blocked_product(Matrix& dst, const float* lhs, Index lhs_stride, const float* rhs, Index rhs_stride,
                         Index depth, bool accumulate, PackingSpace& packing) {
    using Eigen::Dynamic;
    using Lhs = Eigen::Map<const Eigen::Matrix<float, Dynamic, Dynamic, LhsOrder>, 0, Eigen::OuterStride<>>;
    using Rhs = Eigen::Map<const Eigen::Matrix<float, Dynamic, Dynamic, RhsOrder>, 0, Eigen::OuterStride<>>;
    using Kernel = Eigen::internal::general_matrix_matrix_product<Index, float, LhsOrder, false, float, RhsOrder,
                                                                  false, Eigen::RowMajor, 1>;
    using Functor = Eigen::internal::gemm_functor<float, Index, Kernel, Lhs, Rhs, Matrix, PackingBlocking>;
    const Index rows = dst.rows(), cols = dst.cols();
    const Lhs lhs_map(lhs, rows, depth, Eigen::OuterStride<>(lhs_stride));
    const Rhs rhs_map(rhs, depth, cols, Eigen::OuterStride<>(rhs_stride));
    // At one thread by OpenMP's count the product runs untiled, at full
    // single-core speed. Any larger count tiles it the same way whatever the
    // budget grants, so the bits do not depend on the machine's load.
    const bool single = omp_get_max_threads() == 1;
    const ProductTiling tiling = single ? ProductTiling{rows, cols, 1, 1} : product_tiling(rows, cols, depth);
    const Index tiles = tiling.row_tiles * tiling.col_tiles;
    if (tiles > 1 && !is_narrow(cols, depth)) {
        add_strip_product<LhsOrder, RhsOrder>(dst, lhs, lhs_stride, rhs, rhs_stride, depth, tiling, accumulate,
                                              packing);
        return;
    }

    // Every tile shape (full, and short in the last row or column of tiles)
    // bounds the packing slice one thread needs. Each distinct shape is
    // blocked once: an untiled product has one, and small products are many.
    const Index shape_rows[] = {tiling.tile_rows, rows - (tiling.row_tiles - 1) * tiling.tile_rows};
    const Index shape_cols[] = {tiling.tile_cols, cols - (tiling.col_tiles - 1) * tiling.tile_cols};
    const int row_shapes = shape_rows[1] == shape_rows[0] ? 1 : 2;
    const int col_shapes = shape_cols[1] == shape_cols[0] ? 1 : 2;
    Index slice_a = 0, slice_b = 0;
    for (int r = 0; r < row_shapes; ++r)
        for (int c = 0; c < col_shapes; ++c) {
            const PackingBlocking blocking(shape_rows[r], shape_cols[c], depth);
            slice_a = std::max(slice_a, round_up(blocking.size_a(), slice_step));
            slice_b = std::max(slice_b, round_up(blocking.size_b(), slice_step));
        }

    // The packing space grows before dst is touched, so that a refused
    // allocation leaves the result as it was. The kernel only accumulates, so
    // an assigned product first clears its tile: on the tile's own thread,
    // just before the tile's result is written there.
    auto run_tile = [&](Index tile, float* block_a, float* block_b) {
        const Index row = (tile / tiling.col_tiles) * tiling.tile_rows;
        const Index col = (tile % tiling.col_tiles) * tiling.tile_cols;
        const Index tile_rows = std::min(tiling.tile_rows, rows - row);
        const Index tile_cols = std::min(tiling.tile_cols, cols - col);
        if (!accumulate) dst.block(row, col, tile_rows, tile_cols).setZero();
        PackingBlocking blocking(tile_rows, tile_cols, depth);
        blocking.use(block_a, block_b);
        const Functor product(lhs_map, rhs_map, dst, 1.0f, blocking);
        product(row, tile_rows, col, tile_cols);
    };

    const double tiles_worth = work_of(rows, cols, depth) / min_narrow_tile_work;
    const int wanted = static_cast<int>(std::min<double>(static_cast<double>(tiles), tiles_worth));
    if (wanted <= 1) {
        float* a = fit(packing.lhs, slice_a);
        float* b = fit(packing.rhs, slice_b);
        for (Index tile = 0; tile < tiles; ++tile) run_tile(tile, a, b);
        return;
    }
    const ThreadLease lease(wanted);
    const int threads = lease.threads();
    // Room for as many threads as OpenMP allows, not just those granted now,
    // so that the space stops growing once every product has run, however
    // the machine's load varies.
    const Index slots = std::max(threads, std::min(wanted, omp_get_max_threads()));
    float* a = fit(packing.lhs, slice_a * slots);
    float* b = fit(packing.rhs, slice_b * slots);
    if (threads == 1) {
        for (Index tile = 0; tile < tiles; ++tile) run_tile(tile, a, b);
        return;
    }
#pragma omp parallel num_threads(threads)
    {
        // A nested call may get a smaller team than asked for; the slices
        // are indexed by the thread's place in whatever team it got.
        const Index slot = omp_get_thread_num();
        const auto compute = [&](Index tile) { run_tile(tile, a + slot * slice_a, b + slot * slice_b); };
        // With no more tiles than threads, thread i computes tile i in every
        // pass: the rows of a weight gradient it writes are those its run of
        // the optimizer step then reads (for_element_ranges), in its own
        // cache. More tiles go to threads as they come free, so that a thread
        // held up by the machine delays only its own tile.
        if (tiles <= threads) {
#pragma omp for schedule(static, 1)
            for (Index tile = 0; tile < tiles; ++tile) compute(tile);
        } else {
#pragma omp for schedule(dynamic, 1)
            for (Index tile = 0; tile < tiles; ++tile) compute(tile);
        }
    }
}

template <int LhsOrder, int RhsOrder>
void add_blocked(Matrix& dst, const Matrix& a, const Matrix& b, Index depth, bool accumulate, PackingSpace& packing) {
    add_blocked_product<LhsOrder, RhsOrder>(dst, a.data(), a.cols(), b.data(), b.cols(), depth, accumulate, packing);
}

void product(Matrix& dst, const Matrix& a, Operand op_a, const Matrix& b, Operand op_b, bool accumulate,
             PackingSpace& packing) {
    const bool ta = op_a == Operand::Transposed, tb = op_b == Operand::Transposed;
    const Index depth = ta ? a.rows() : a.cols();
    if (is_blocked_product(dst.rows(), dst.cols(), depth)) {
        constexpr int R = Eigen::RowMajor, C = Eigen::ColMajor;
        if (!ta && !tb) add_blocked<R, R>(dst, a, b, depth, accumulate, packing);
        else if (!ta && tb) add_blocked<R, C>(dst, a, b, depth, accumulate, packing);
        else if (ta && !tb) add_blocked<C, R>(dst, a, b, depth, accumulate, packing);
        else add_blocked<C, C>(dst, a, b, depth, accumulate, packing);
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
    // of 4. A row product runs only in predict, so this ends workers only
    // between calls, never between the passes of one fit. (A prediction
    // straight after a (b) fit: 11.6-14.7 µs a call against 13.2-15.0 on the
    // larger team, load 3-4.)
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

ProductTiling product_tiling(Index rows, Index cols, Index depth) {
    const double work = work_of(rows, cols, depth);
    ProductTiling best{rows, cols, 1, 1};
    if (work < min_tiled_work) return best;
    const Index cores = machine_cores();
    if (!is_narrow(cols, depth)) {
        if (work < min_strip_work) return best;
        // Bands short enough for tiles_per_core strips a core, and whose
        // packing fits the shared space on its own.
        const Index width = strip_width();
        const Index strips = ceil_div(cols, width);
        const Index bands = std::max<Index>(1, ceil_div(tiles_per_core * cores, strips));
        const Index tallest = std::max(band_step, max_shared_packing / depth / band_step * band_step);
        const Index band = std::min({rows, round_up(ceil_div(rows, bands), band_step), tallest});
        return ProductTiling{band, width, ceil_div(rows, band), strips};
    }
    // Two tiles per core of the machine, or fewer where the tiles would be too
    // small: a whole number of rounds for a team over every core, so that no
    // thread is left with one tile while the others wait. Of the grids of that
    // many tiles, the one that packs the least: each row of tiles packs all of
    // the right operand's columns, each column of tiles the left operand's rows.
    const Index most = std::min<Index>(tiles_per_core * cores, static_cast<Index>(work / min_narrow_tile_work));
    for (Index count = most; count >= 2; --count) {
        double least_packed = 0.0;
        for (Index row_parts = 1; row_parts <= count; ++row_parts) {
            if (count % row_parts != 0) continue;
            const Index col_parts = count / row_parts;
            const Index tile_rows = round_up(ceil_div(rows, row_parts), tile_row_step);
            const Index tile_cols = round_up(ceil_div(cols, col_parts), tile_col_step);
            if (tile_rows < min_tile_rows && row_parts > 1) continue;
            if (tile_cols < min_tile_cols && col_parts > 1) continue;
            // Rounding may leave fewer tiles than asked for; that grid is
            // another count's.
            if (ceil_div(rows, tile_rows) != row_parts || ceil_div(cols, tile_cols) != col_parts) continue;
            const double packed = static_cast<double>(row_parts) * static_cast<double>(cols) +
                                  static_cast<double>(col_parts) * static_cast<double>(rows);
            if (best.row_tiles * best.col_tiles == 1 || packed < least_packed) {
                best = ProductTiling{tile_rows, tile_cols, row_parts, col_parts};
                least_packed = packed;
            }
        }
        if (best.row_tiles * best.col_tiles > 1) return best;
    }
    return best;
}

void assign_product(Matrix& dst, const Matrix& a, Operand op_a, const Matrix& b, Operand op_b, PackingSpace& packing) {
    product(dst, a, op_a, b, op_b, false, packing);
}

void add_product(Matrix& dst, const Matrix& a, Operand op_a, const Matrix& b, Operand op_b, PackingSpace& packing) {
    product(dst, a, op_a, b, op_b, true, packing);
}

}  // namespace vornix::core
