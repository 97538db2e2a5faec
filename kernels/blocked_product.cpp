#include "kernels/blocked_product.h"

#include <omp.h>

#include <algorithm>
#include <vector>

#include "kernels/parallel_ranges.h"
#include "runtime/thread_lease.h"

// The names used below (blocking, packing and tile entry points of the
// general matrix product) are internal to Eigen and were read from Eigen
// 3.4; CMake accepts only 3.4.x for the same reason.
#if !EIGEN_VERSION_AT_LEAST(3, 4, 0) || EIGEN_VERSION_AT_LEAST(3, 4, 90)
#error "kernels/blocked_product.cpp uses Eigen 3.4's internal product kernel; check it against this Eigen version"
#endif

namespace vornix::core {

namespace {

using Eigen::Index;

Index ceil_div(Index a, Index b) { return (a + b - 1) / b; }
Index round_up(Index a, Index step) { return ceil_div(a, step) * step; }

double work_of(Index rows, Index cols, Index depth) {
    return static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth);
}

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

// The strips of a band this tall sum their depth in blocks of at most
// max_strip_depth rather than Eigen's, which keep a packed block (264 deep for
// these kernels) in a core's first-level cache. A deeper block (24 x 512
// floats, 48 KiB) is read from the second-level cache instead, once for each
// few rows of the band, and in return the band's result is passed over half
// as often: (c)'s 256-row bands of 784- and 1024-deep products ran 5-15 %
// faster at 15 threads, while (b)'s bands of 16 rows trained 5 % slower
// (benchmarks/NOTES.md).
constexpr Index min_deep_band_rows = 128;
constexpr Index max_strip_depth = 512;

// The start of `space`, grown to `size` floats first where it is smaller.
float* grown_to(std::vector<float, Eigen::aligned_allocator<float>>& space, Index size) {
    if (space.size() < static_cast<std::size_t>(size)) space.resize(static_cast<std::size_t>(size));
    return space.data();
}

// dst (rows x cols) += lhs (rows x depth) * rhs (depth x cols), cut into the
// strips of `tiling`. Eigen's kernel computes the column-major transpose,
// dst^T = rhs^T lhs^T: its left operand is our right one, packed a strip of
// our columns at a time, and its right operand our left one, packed once for
// every strip.
template <int LhsOrder, int RhsOrder>
void add_strip_product(Matrix& dst, const float* lhs, Index lhs_stride, const float* rhs, Index rhs_stride, Index depth,
                       const ProductTiling& tiling, bool accumulate, PackingSpace& packing) {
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
    // in the same blocks wherever its strip lies; for tall bands, as few
    // blocks as hold max_strip_depth rows each, of even depths.
    Index kc = depth, mc = tiling.tile_cols, nc = tiling.tile_rows;
    Eigen::internal::computeProductBlockingSizes<float, float, 1>(kc, mc, nc, Index(1));
    if (tiling.tile_rows >= min_deep_band_rows) {
        kc = round_up(ceil_div(depth, ceil_div(depth, max_strip_depth)), Traits::nr);
    }
    const Index bands_per_block =
        std::clamp<Index>(max_shared_packing / (depth * tiling.tile_rows), 1, tiling.row_tiles);
    const Index block_rows = std::min(rows, bands_per_block * tiling.tile_rows);
    const Index strip_slice = round_up(tiling.tile_cols * kc, slice_step);

    const int wanted = static_cast<int>(std::min<Index>(tiling.col_tiles * bands_per_block, omp_get_max_threads()));
    const ThreadLease lease(wanted);
    const int threads = lease.threads();
    // As for the tiles below: room for every thread OpenMP allows.
    const Index slots = std::max(threads, wanted);
    float* strips = grown_to(packing.lhs, strip_slice * slots);
    float* shared = grown_to(packing.rhs, round_up(depth * block_rows, slice_step));

    // Packing task `task` of the block of bands from first_row, height rows
    // tall: depth block k0 of the packing starts after k0 rows of depth. The
    // kernel only accumulates, so the first depth block's tasks of an assigned
    // product also clear their run of the result's rows: whole rows, one
    // contiguous run, where each strip clearing its own columns would clear
    // every row of its band in a call of its own.
    const auto pack = [&](Index first_row, Index height, Index task) {
        const Index runs = ceil_div(height, pack_run);
        const Index k0 = (task / runs) * kc, row = (task % runs) * pack_run;
        const Index kn = std::min(kc, depth - k0), run_rows = std::min(pack_run, height - row);
        PackShared()(shared + k0 * height + row * kn, shared_source.getSubMapper(k0, first_row + row), kn, run_rows);
        if (!accumulate && k0 == 0) {
            float* run = dst.data() + (first_row + row) * cols;
            std::fill(run, run + run_rows * cols, 0.0f);
        }
    };
    const auto compute = [&](Index first_row, Index height, Index tile, float* own) {
        const Index bands = ceil_div(height, tiling.tile_rows);
        const Index col = (tile / bands) * tiling.tile_cols, row = (tile % bands) * tiling.tile_rows;
        const Index width = std::min(tiling.tile_cols, cols - col);
        const Index band_rows = std::min(tiling.tile_rows, height - row);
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
    // Strips side by side meet inside cache lines (the AVX2 kernel's panel
    // of 24 floats is a line and a half), which two threads then write at
    // once. Handed out in runs, a thread's neighbouring strips are its own,
    // computed one after another: (c) trained 6-8 % faster at 15 threads
    // than with every tile going to whichever thread came free
    // (benchmarks/NOTES.md).
    PartRuns runs(threads);
#pragma omp parallel num_threads(threads)
    {
        const int thread = omp_get_thread_num(), team = omp_get_num_threads();
        float* own = strips + thread * strip_slice;
        for (Index first_row = 0; first_row < rows; first_row += block_rows) {
            const Index height = std::min(block_rows, rows - first_row);
            runs.open(tiles_of(height), thread, team);
            // The packing loop's closing barrier comes before any tile is taken.
#pragma omp for schedule(dynamic, 1)
            for (Index task = 0; task < tasks_of(height); ++task) pack(first_row, height, task);
            runs.take(tiles_of(height), thread, team, [&](Index tile) { compute(first_row, height, tile, own); });
            // Keeps the next block's packing from overwriting what a strip
            // still reads, and its runs from opening before these are taken.
#pragma omp barrier
        }
    }
}

// dst (rows x cols) += lhs (rows x depth) * rhs (depth x cols) with Eigen's
// blocked kernel, tile by tile: in strips, or in a grid of tiles. A
// transposed row-major operand is the column-major matrix on the same data.
template <int LhsOrder, int RhsOrder>
void add_tiled_product(Matrix& dst, const float* lhs, Index lhs_stride, const float* rhs, Index rhs_stride, Index depth,
                       const ProductTiling& tiling, bool accumulate, PackingSpace& packing) {
    using Eigen::Dynamic;
    using Lhs = Eigen::Map<const Eigen::Matrix<float, Dynamic, Dynamic, LhsOrder>, 0, Eigen::OuterStride<>>;
    using Rhs = Eigen::Map<const Eigen::Matrix<float, Dynamic, Dynamic, RhsOrder>, 0, Eigen::OuterStride<>>;
    using Kernel = Eigen::internal::general_matrix_matrix_product<Index, float, LhsOrder, false, float, RhsOrder, false,
                                                                  Eigen::RowMajor, 1>;
    using Functor = Eigen::internal::gemm_functor<float, Index, Kernel, Lhs, Rhs, Matrix, PackingBlocking>;
    const Index rows = dst.rows(), cols = dst.cols();
    const Lhs lhs_map(lhs, rows, depth, Eigen::OuterStride<>(lhs_stride));
    const Rhs rhs_map(rhs, depth, cols, Eigen::OuterStride<>(rhs_stride));
    const Index tiles = tiling.row_tiles * tiling.col_tiles;
    if (tiles > 1 && !is_narrow_product(cols, depth)) {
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
        float* a = grown_to(packing.lhs, slice_a);
        float* b = grown_to(packing.rhs, slice_b);
        for (Index tile = 0; tile < tiles; ++tile) run_tile(tile, a, b);
        return;
    }
    const ThreadLease lease(wanted);
    const int threads = lease.threads();
    // Room for as many threads as OpenMP allows, not just those granted now,
    // so that the space stops growing once every product has run, however
    // the machine's load varies.
    const Index slots = std::max(threads, std::min(wanted, omp_get_max_threads()));
    float* a = grown_to(packing.lhs, slice_a * slots);
    float* b = grown_to(packing.rhs, slice_b * slots);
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
void add_tiled(Matrix& dst, const MatrixView& a, const Matrix& b, Index depth, const ProductTiling& tiling,
               bool accumulate, PackingSpace& packing) {
    add_tiled_product<LhsOrder, RhsOrder>(dst, a.data(), a.outerStride(), b.data(), b.cols(), depth, tiling, accumulate,
                                          packing);
}

}  // namespace

bool is_blocked_product(Index rows, Index cols, Index depth) {
    return rows > 1 && cols > 1 && depth > 0 && rows + cols + depth >= EIGEN_GEMM_TO_COEFFBASED_THRESHOLD;
}

Index kernel_panel_width() { return Eigen::internal::gebp_traits<float, float>::mr; }

void add_blocked_product(Matrix& dst, const MatrixView& a, Operand op_a, const Matrix& b, Operand op_b,
                         const ProductTiling& tiling, bool accumulate, PackingSpace& packing) {
    const bool ta = op_a == Operand::Transposed, tb = op_b == Operand::Transposed;
    const Index depth = ta ? a.rows() : a.cols();
    constexpr int R = Eigen::RowMajor, C = Eigen::ColMajor;
    if (!ta && !tb) add_tiled<R, R>(dst, a, b, depth, tiling, accumulate, packing);
    else if (!ta && tb) add_tiled<R, C>(dst, a, b, depth, tiling, accumulate, packing);
    else if (ta && !tb) add_tiled<C, R>(dst, a, b, depth, tiling, accumulate, packing);
    else add_tiled<C, C>(dst, a, b, depth, tiling, accumulate, packing);
}

}  // namespace vornix::core
