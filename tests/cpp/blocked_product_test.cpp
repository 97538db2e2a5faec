#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <string>
#include <tuple>

#include "kernels/blocked_product.h"
#include "product_operands.h"

namespace vornix::core {
namespace {

using Eigen::Index;
using product_operands::plain;
using product_operands::stored;

struct Case {
    Index rows, cols, depth;
    ProductTiling tiling;
};

// The driver given each kind of tiling directly: untiled, strips over one band
// and over several (with a short last band and a short last strip), strips
// whose left operand is packed a block of bands at a time, and grids of tiles
// of a narrow product. Depths past one depth block are included, for bands
// short enough for Eigen's blocking (700, 1,000) and tall enough for blocks of
// their own (1,000 in two of 500, 700 in two with a short last one).
const Index panel = kernel_panel_width();
const Case all_cases[] = {
    {40, 50, 30, {40, 50, 1, 1}},
    {100, 7 * panel + 5, 300, {100, panel, 1, 8}},
    {100, 5 * panel, 700, {24, panel, 5, 5}},
    {1500, 3 * panel + 1, 1000, {16, panel, 94, 4}},
    {256, 3 * panel + 1, 1000, {256, panel, 1, 4}},
    {300, 2 * panel, 700, {136, panel, 3, 2}},
    {300, 40, 260, {80, 16, 4, 3}},
    {97, 10, 1030, {32, 10, 4, 1}},
};
const Operand orders[] = {Operand::AsStored, Operand::Transposed};

class BlockedProduct : public ::testing::TestWithParam<std::tuple<Case, Operand, Operand>> {
protected:
    void TearDown() override { omp_set_num_threads(omp_get_num_procs()); }
};

// Against a plain Eigen product within float rounding, assigned (whatever dst
// held) and accumulated; with the same bits on one thread and on teams of
// several, since the tiling alone fixes each element's order.
TEST_P(BlockedProduct, MatchesPlainEigenWithBitsFixedByTheTilingAlone) {
    const auto [c, op_a, op_b] = GetParam();
    ASSERT_TRUE(is_blocked_product(c.rows, c.cols, c.depth));
    const Matrix a = stored(c.rows, c.depth, op_a, 3);
    const Matrix b = stored(c.depth, c.cols, op_b, 4);
    const Matrix start = Matrix::Random(c.rows, c.cols);
    const Matrix want = plain(a, op_a) * plain(b, op_b);
    const float tolerance = 1e-5f * static_cast<float>(c.depth);
    Matrix first_assigned, first_added;
    for (const int threads : {1, 2, 3, 8}) {
        omp_set_num_threads(threads);
        PackingSpace packing;
        Matrix assigned = Matrix::Constant(c.rows, c.cols, -3.0f);
        add_blocked_product(assigned, a, op_a, b, op_b, c.tiling, false, packing);
        Matrix added = start;
        add_blocked_product(added, a, op_a, b, op_b, c.tiling, true, packing);
        EXPECT_LE((assigned - want).cwiseAbs().maxCoeff(), tolerance) << threads << " threads";
        EXPECT_LE((added - start - want).cwiseAbs().maxCoeff(), tolerance) << threads << " threads";
        if (first_assigned.size() == 0) {
            first_assigned = assigned;
            first_added = added;
            continue;
        }
        EXPECT_EQ(std::memcmp(assigned.data(), first_assigned.data(), sizeof(float) * assigned.size()), 0)
            << threads << " threads";
        EXPECT_EQ(std::memcmp(added.data(), first_added.data(), sizeof(float) * added.size()), 0)
            << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(TilingsAndOrders, BlockedProduct,
                         ::testing::Combine(::testing::ValuesIn(all_cases), ::testing::ValuesIn(orders),
                                            ::testing::ValuesIn(orders)));

TEST(BlockedProduct, TakesOnlyProductsLargeEnoughForEigensBlockedKernel) {
    EXPECT_FALSE(is_blocked_product(1, 300, 300));
    EXPECT_FALSE(is_blocked_product(300, 1, 300));
    EXPECT_FALSE(is_blocked_product(300, 300, 0));
    EXPECT_FALSE(is_blocked_product(3, 4, 5));
    EXPECT_TRUE(is_blocked_product(40, 50, 30));
    // Strips are whole panels of the kernel's vector width.
    EXPECT_EQ(panel % 4, 0);
}

}  // namespace
}  // namespace vornix::core
