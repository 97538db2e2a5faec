#pragma once
// Shapes and operands the product tests share.
#include <cstdlib>

#include "kernels/matrix_product.h"

namespace vornix::core::product_operands {

struct Shape {
    Eigen::Index rows, cols, depth;
};

// Below Eigen's blocked-kernel size, blocked but untiled, cut into strips and
// into a grid of tiles, with sides that are not multiples of the tile or panel
// widths. {70, 333, 650} sums its depth in several blocks; {2100, 100, 600}
// is packed and computed in blocks of bands on four cores or more.
inline const Shape shapes[] = {{3, 5, 4},       {1, 300, 70},    {40, 1, 90},    {33, 47, 61},
                               {128, 128, 100}, {300, 520, 77},  {70, 333, 650}, {2100, 100, 600},
                               {257, 1031, 19}, {1000, 300, 40}, {1030, 10, 257}};

// A rows x cols operand as the product reads it: stored transposed when `op`
// says so, with values fixed by `seed`.
inline Matrix stored(Eigen::Index rows, Eigen::Index cols, Operand op, unsigned seed) {
    std::srand(seed);
    return op == Operand::AsStored ? Matrix(Matrix::Random(rows, cols)) : Matrix(Matrix::Random(cols, rows));
}

// The operand as the product uses it, for a plain Eigen product to compare with.
inline Matrix plain(const Matrix& m, Operand op) { return op == Operand::AsStored ? m : Matrix(m.transpose()); }

}  // namespace vornix::core::product_operands
