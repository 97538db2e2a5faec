#include <gtest/gtest.h>
#include <algorithm>
#include <string>

#include "kernels/blocked_product.h"
#include "kernels/product_tiling.h"
#include "runtime/thread_lease.h"
#include "product_operands.h"

namespace vornix::core {
namespace {

using product_operands::Shape;
using product_operands::shapes;

TEST(ProductTiling, CoversTheResultAndTilesOnlyLargeProducts) {
    for (const Shape& s : shapes) {
        const ProductTiling t = product_tiling(s.rows, s.cols, s.depth, machine_cores(), kernel_panel_width());
        EXPECT_GE(t.row_tiles * t.tile_rows, s.rows);
        EXPECT_LT((t.row_tiles - 1) * t.tile_rows, s.rows);
        EXPECT_GE(t.col_tiles * t.tile_cols, s.cols);
        EXPECT_LT((t.col_tiles - 1) * t.tile_cols, s.cols);
        const double work = double(s.rows) * double(s.cols) * double(s.depth);
        if (work < min_tiled_work) {
            EXPECT_EQ(t.row_tiles * t.col_tiles, 1);
        }
    }
    // Wide products are cut into strips of whole panels of the kernel, at
    // least two a core, and into bands of rows only where the strips are fewer.
    for (const Shape s : {Shape{256, 1024, 1024}, Shape{64, 256, 784}, Shape{1024, 1024, 256}}) {
        const ProductTiling t = product_tiling(s.rows, s.cols, s.depth, machine_cores(), kernel_panel_width());
        EXPECT_EQ(t.tile_cols % 8, 0) << s.rows << " x " << s.cols << " x " << s.depth;
        EXPECT_GE(t.row_tiles * t.col_tiles, 2 * machine_cores()) << s.rows << " x " << s.cols << " x " << s.depth;
        if (t.col_tiles >= 2 * machine_cores()) {
            EXPECT_EQ(t.row_tiles, 1);
        }
    }

    // The last layer of a classifier: its narrow products share the cores
    // where a wide product of the same work runs whole.
    if (machine_cores() >= 4) {
        for (const Shape s : {Shape{1024, 10, 256}, Shape{256, 10, 1024}, Shape{256, 1024, 10}}) {
            const ProductTiling t = product_tiling(s.rows, s.cols, s.depth, machine_cores(), kernel_panel_width());
            EXPECT_GE(t.row_tiles * t.col_tiles, 4) << s.rows << " x " << s.cols << " x " << s.depth;
        }
        const ProductTiling wide = product_tiling(128, 128, 160, machine_cores(), kernel_panel_width());
        EXPECT_EQ(wide.row_tiles * wide.col_tiles, 1);
    }
}

// A pure function of shape, core count and panel width: at any core count,
// a wide product's strips are one panel wide, and it is cut into bands of
// rows only where its strips are fewer than two a core.
TEST(ProductTiling, CutsWideProductsIntoPanelsAndBandsOnlyWhereStripsAreFew) {
    for (const Eigen::Index cores : {1, 2, 4, 15, 64}) {
        for (const Eigen::Index panel : {8, 16, 24}) {
            for (const Shape s :
                 {Shape{256, 1024, 1024}, Shape{64, 256, 784}, Shape{1024, 1024, 256}, Shape{2100, 100, 600}}) {
                const ProductTiling t = product_tiling(s.rows, s.cols, s.depth, cores, panel);
                const std::string where = std::to_string(cores) + " cores, panel " + std::to_string(panel);
                EXPECT_EQ(t.tile_cols, panel) << where;
                EXPECT_EQ(t.col_tiles, (s.cols + panel - 1) / panel) << where;
                EXPECT_GE(t.row_tiles * t.tile_rows, s.rows) << where;
                EXPECT_LT((t.row_tiles - 1) * t.tile_rows, s.rows) << where;
                EXPECT_LE(t.tile_rows * s.depth, std::max(max_shared_packing, band_step * s.depth)) << where;
                if (t.col_tiles >= 2 * cores && s.rows * s.depth <= max_shared_packing) {
                    EXPECT_EQ(t.row_tiles, 1) << where;
                }
                if (t.row_tiles > 1) {
                    EXPECT_EQ(t.tile_rows % band_step, 0) << where;
                }
            }
        }
    }
}

// A shallow product's tiles are whole rows of its result, at any core count,
// wherever its rows make two tiles; otherwise the grid may split its columns.
TEST(ProductTiling, CutsShallowProductsIntoWholeRows) {
    for (const Eigen::Index cores : {2, 4, 15, 64}) {
        for (const Shape s : {Shape{256, 1024, 10}, Shape{64, 4096, 32}, Shape{1000, 300, 63}}) {
            const ProductTiling t = product_tiling(s.rows, s.cols, s.depth, cores, 24);
            const std::string where = std::to_string(s.rows) + " x " + std::to_string(s.cols) + " x " +
                                      std::to_string(s.depth) + " on " + std::to_string(cores) + " cores";
            EXPECT_GE(t.row_tiles, 2) << where;
            EXPECT_EQ(t.col_tiles, 1) << where;
        }
    }
    // Too few rows for two tiles of whole rows: the columns are cut instead.
    const ProductTiling low = product_tiling(32, 8192, 16, 15, 24);
    EXPECT_EQ(low.row_tiles, 1);
    EXPECT_GE(low.col_tiles, 2);
}

// Bands are added where they fill a team's rounds of tiles better: time goes
// as rounds (ceil(tiles / cores)) over tiles, never more than with the fewest
// bands that give two tiles a core. 33 tiles of (b)'s 784-256 product would
// leave 12 of 15 cores idle in the last of three rounds.
TEST(ProductTiling, BandsFillTheTeamsRoundsAtLeastAsWellAsTheFewestBands) {
    EXPECT_EQ(product_tiling(64, 256, 784, 15, 24).row_tiles * product_tiling(64, 256, 784, 15, 24).col_tiles, 44);
    for (const Eigen::Index cores : {2, 4, 8, 15, 16, 64}) {
        for (const Shape s : {Shape{64, 256, 784}, Shape{2144, 256, 784}, Shape{784, 256, 64}, Shape{256, 1024, 1024},
                              Shape{592, 1024, 784}, Shape{100, 700, 300}}) {
            const Eigen::Index panel = 24;
            const ProductTiling t = product_tiling(s.rows, s.cols, s.depth, cores, panel);
            const std::string where = std::to_string(s.rows) + " x " + std::to_string(s.cols) + " x " +
                                      std::to_string(s.depth) + " on " + std::to_string(cores) + " cores";
            const Eigen::Index strips = (s.cols + panel - 1) / panel;
            const Eigen::Index fewest = std::max<Eigen::Index>(1, (2 * cores + strips - 1) / strips);
            // The fewest bands, each no taller than the shared packing allows.
            const Eigen::Index tallest = std::max(band_step, max_shared_packing / s.depth / band_step * band_step);
            const Eigen::Index band =
                std::min({s.rows, ((s.rows + fewest - 1) / fewest + band_step - 1) / band_step * band_step, tallest});
            const Eigen::Index fewest_tiles = (s.rows + band - 1) / band * strips;
            const Eigen::Index tiles = t.row_tiles * t.col_tiles;
            const auto rounds = [&](Eigen::Index n) { return (n + cores - 1) / cores; };
            EXPECT_LE(rounds(tiles) * fewest_tiles, rounds(fewest_tiles) * tiles) << where;
            EXPECT_GE(tiles, fewest_tiles) << where;
            EXPECT_LE(t.row_tiles, fewest == 1 ? (s.rows + band - 1) / band : 2 * fewest) << where;
        }
    }
}

}  // namespace
}  // namespace vornix::core
