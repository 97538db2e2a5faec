#include "kernels/product_tiling.h"

#include <algorithm>

namespace vornix::core {

namespace {

using Eigen::Index;

// A narrow product runs Eigen's kernel at a fraction of its rate, so it is
// cut into a grid of tiles (benchmarks/NOTES.md).
constexpr Index min_tile_rows = 32;
constexpr Index min_tile_cols = 64;
constexpr Index tile_row_step = 8;
constexpr Index tile_col_step = 16;

// Strips share one packing of the left operand, so a strip packs only its own
// columns of the right operand and strips can be many (benchmarks/NOTES.md).
constexpr Index tiles_per_core = 2;

Index ceil_div(Index a, Index b) { return (a + b - 1) / b; }
Index round_up(Index a, Index step) { return ceil_div(a, step) * step; }

}  // namespace

bool is_narrow_product(Index cols, Index depth) { return std::min(cols, depth) < narrow_side; }

ProductTiling product_tiling(Index rows, Index cols, Index depth, Index cores, Index panel_width) {
    const double work = static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth);
    ProductTiling best{rows, cols, 1, 1};
    if (work < min_tiled_work) return best;
    if (!is_narrow_product(cols, depth)) {
        if (work < min_strip_work) return best;
        // Bands short enough for tiles_per_core strips a core, and whose
        // packing fits the shared space on its own.
        const Index strips = ceil_div(cols, panel_width);
        const Index fewest = std::max<Index>(1, ceil_div(tiles_per_core * cores, strips));
        const Index tallest = std::max(band_step, max_shared_packing / depth / band_step * band_step);
        const auto band_of = [&](Index bands) {
            return std::min({rows, round_up(ceil_div(rows, bands), band_step), tallest});
        };
        // A team over every core takes ceil(tiles / cores) rounds of tiles of
        // 1 / tiles of the work each; where bands are needed at all, of up to
        // twice the fewest, the first count that takes the least time so. (b)'s 11 strips in 3
        // bands are 33 tiles, three rounds on 15 cores with 12 of them idle in
        // the last; in 4 bands, 44 tiles in three rounds of a quarter less
        // work each.
        Index band = band_of(fewest);
        for (Index bands = fewest + 1; fewest > 1 && bands <= 2 * fewest; ++bands) {
            const Index candidate = band_of(bands);
            const Index tiles = ceil_div(rows, candidate) * strips, best_tiles = ceil_div(rows, band) * strips;
            if (ceil_div(tiles, cores) * best_tiles < ceil_div(best_tiles, cores) * tiles) band = candidate;
        }
        return ProductTiling{band, panel_width, ceil_div(rows, band), strips};
    }
    // Two tiles per core of the machine, or fewer where the tiles would be too
    // small: a whole number of rounds for a team over every core, so that no
    // thread is left with one tile while the others wait. Of the grids of that
    // many tiles, the one that packs the least: each row of tiles packs all of
    // the right operand's columns, each column of tiles the left operand's rows.
    const Index most = std::min<Index>(tiles_per_core * cores, static_cast<Index>(work / min_narrow_tile_work));
    // A shallow product does little work per element of its result, so
    // writing the result is what costs: a tile of whole rows writes one
    // contiguous run, where tiles side by side write short pieces of rows a
    // row's length apart, which meet in the same sets of a core's caches.
    // (c)'s 256x10x1024 input gradient took 85-101 us at 15 threads in a
    // 2x5 grid and 30 us in 8 tiles of whole rows (benchmarks/NOTES.md).
    const bool whole_rows = depth < narrow_side && rows >= 2 * min_tile_rows;
    for (Index count = most; count >= 2; --count) {
        double least_packed = 0.0;
        for (Index row_parts = 1; row_parts <= count; ++row_parts) {
            if (count % row_parts != 0) continue;
            const Index col_parts = count / row_parts;
            const Index tile_rows = round_up(ceil_div(rows, row_parts), tile_row_step);
            const Index tile_cols = round_up(ceil_div(cols, col_parts), tile_col_step);
            if (tile_rows < min_tile_rows && row_parts > 1) continue;
            if (tile_cols < min_tile_cols && col_parts > 1) continue;
            if (whole_rows && col_parts > 1) continue;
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

}  // namespace vornix::core
