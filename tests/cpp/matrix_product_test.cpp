#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <tuple>

#include "kernels/matrix_product.h"
#include "runtime/thread_lease.h"
#include "product_operands.h"

namespace vornix::core {
namespace {

using namespace product_operands;

const Operand orders[] = {Operand::AsStored, Operand::Transposed};
const int thread_counts[] = {1, 2, 5, 8};

class MatrixProduct : public ::testing::TestWithParam<std::tuple<Shape, Operand, Operand>> {
protected:
    void TearDown() override { omp_set_num_threads(omp_get_num_procs()); }
};

// Every operand order against a plain Eigen product, assigned and accumulated,
// at one thread and several: equal within float rounding, and the same bits at
// every thread count above one.
TEST_P(MatrixProduct, MatchesPlainEigenAndIsIdenticalAtEveryThreadCountAboveOne) {
    const auto [shape, op_a, op_b] = GetParam();
    const Matrix a = stored(shape.rows, shape.depth, op_a, 1);
    const Matrix b = stored(shape.depth, shape.cols, op_b, 2);
    const Matrix start = Matrix::Random(shape.rows, shape.cols);
    const Matrix want = plain(a, op_a) * plain(b, op_b);
    const float tolerance = 1e-5f * static_cast<float>(shape.depth);
    Matrix first_assigned, first_added;
    for (int threads : thread_counts) {
        omp_set_num_threads(threads);
        PackingSpace packing;
        Matrix assigned = Matrix::Constant(shape.rows, shape.cols, 7.0f);
        assign_product(assigned, a, op_a, b, op_b, packing);
        Matrix added = start;
        add_product(added, a, op_a, b, op_b, packing);
        EXPECT_LE((assigned - want).cwiseAbs().maxCoeff(), tolerance) << threads << " threads";
        EXPECT_LE((added - start - want).cwiseAbs().maxCoeff(), tolerance) << threads << " threads";
        if (threads == 1) continue;
        if (first_assigned.size() == 0) {
            first_assigned = assigned;
            first_added = added;
        } else {
            EXPECT_EQ(std::memcmp(assigned.data(), first_assigned.data(), sizeof(float) * assigned.size()), 0)
                << threads << " threads changed the bits of the product";
            EXPECT_EQ(std::memcmp(added.data(), first_added.data(), sizeof(float) * added.size()), 0)
                << threads << " threads changed the bits of the accumulated product";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OrdersAndSizes, MatrixProduct,
                         ::testing::Combine(::testing::ValuesIn(shapes), ::testing::ValuesIn(orders),
                                            ::testing::ValuesIn(orders)));

// One row times a matrix given as its transpose: at one thread it is never
// cut; above one, matrices larger than a core's share of cache are, and every
// thread count and every budget gives the same bits, within float rounding of
// a plain product. {784, 256} is a prediction's first layer; {900, 250} leaves
// a short last range; {256, 128} stays whole.
TEST(RowProduct, MatchesPlainEigenAndGivesTheSameBitsHoweverManyThreadsRunIt) {
    struct RowShape {
        Eigen::Index depth, cols;
        bool split_above_one;
    };
    for (const RowShape s : {RowShape{784, 256, true}, RowShape{900, 250, true}, RowShape{256, 128, false}}) {
        std::srand(3);
        const Matrix a = Matrix::Random(1, s.depth), b = Matrix::Random(s.depth, s.cols);
        const Matrix bt = b.transpose();
        const Matrix want = a * b;
        Matrix first;
        for (int threads : thread_counts) {
            omp_set_num_threads(threads);
            EXPECT_EQ(splits_row_product(s.depth, s.cols), threads > 1 && machine_cores() > 1 && s.split_above_one)
                << s.depth << " x " << s.cols << " at " << threads << " threads";
            Matrix got = Matrix::Constant(1, s.cols, 7.0f);
            assign_row_product(got, a, bt);
            EXPECT_LE((got - want).cwiseAbs().maxCoeff(), 1e-5f * static_cast<float>(s.depth));
            // With the budget held elsewhere, the ranges share fewer threads.
            const ThreadLease hog(available_threads());
            Matrix alone(1, s.cols);
            assign_row_product(alone, a, bt);
            if (first.size() == 0) first = got;
            EXPECT_EQ(std::memcmp(got.data(), first.data(), sizeof(float) * got.size()), 0) << threads << " threads";
            EXPECT_EQ(std::memcmp(alone.data(), first.data(), sizeof(float) * got.size()), 0)
                << threads << " threads, budget spent";
        }
        omp_set_num_threads(omp_get_num_procs());
    }
}

}  // namespace
}  // namespace vornix::core
