#pragma once
// How a product is cut into tiles of its result for the threads of a team:
// a function of the product's shape, the machine's core count and the
// kernel's panel width alone, so that the same product is cut the same way
// however many threads a pass is granted, and so gives the same bits.
//
// A wide product is cut into strips one kernel panel wide, over bands of rows
// where that gives fewer than two strips a core, as many bands as fill the
// team's last round of tiles best; its tiles share one packing of the left
// operand. A narrow one (fewer than narrow_side columns, or a
// depth that short) is cut into a grid of at most two tiles a core, each
// packing its own operands and holding at least min_narrow_tile_work
// multiply-adds; where the depth is the short side, of whole rows. Smaller
// products are one tile, run on the calling thread.
#include <Eigen/Core>

namespace vornix::core {

// Below this many multiply-adds a product is never cut.
inline constexpr double min_tiled_work = 1 << 21;
// A wide product below this many runs whole: (b)'s two-million products
// gained nothing from strips (benchmarks/NOTES.md).
inline constexpr double min_strip_work = 1 << 23;
// A narrow tile holds about a quarter of a million multiply-adds at least.
inline constexpr double min_narrow_tile_work = 1 << 18;
inline constexpr Eigen::Index narrow_side = 64;
// Bands of a strip product start on a multiple of this many rows.
inline constexpr Eigen::Index band_step = 8;
// The shared packing of a strip product covers this many floats of the left
// operand at most (4 MiB); a band is never taller than that allows.
inline constexpr Eigen::Index max_shared_packing = Eigen::Index(1) << 20;

// row_tiles x col_tiles tiles of tile_rows x tile_cols (the last row and
// column of tiles may be smaller).
struct ProductTiling {
    Eigen::Index tile_rows, tile_cols, row_tiles, col_tiles;
};

// Whether a product with these result columns and depth is narrow.
bool is_narrow_product(Eigen::Index cols, Eigen::Index depth);

// The tiling of a (rows x depth) x (depth x cols) product on `cores` cores,
// for a kernel whose panels are `panel_width` columns of the result wide.
ProductTiling product_tiling(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth, Eigen::Index cores,
                             Eigen::Index panel_width);

}  // namespace vornix::core
