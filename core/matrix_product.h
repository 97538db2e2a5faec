#pragma once
// The engine's matrix products: every product of a forward or backward pass
// comes through here.
//
// dst (rows x cols) = or += op(a) op(b), where op(a) is (rows x depth) and op(b)
// is (depth x cols), each either the stored row-major matrix or its transpose.
// Shapes are the caller's promise and are not checked; dst must not alias a or b.
//
// Where OpenMP gives the calling thread more than one thread, products of at
// least min_tiled_work multiply-adds are cut into tiles of the result whose
// shape depends on the product's shape and the machine's core count alone. The
// tiles go to the threads of one OpenMP team (sized by ThreadLease): one tile
// to each thread, the same in every pass, where there are no more tiles than
// threads, and otherwise as each thread finishes its last one, so that a
// thread held up by the machine delays only its own tile. Each result
// element is computed whole by one tile, in an order fixed by the tile's shape,
// so a product gives identical bits at every thread count above one, however
// many threads the budget grants. At one thread (OMP_NUM_THREADS=1) a product
// runs untiled, which is faster on one core and may differ in the last bits.
// Smaller products run on the calling thread. The summation order is Eigen's
// and may differ in the last bits from a plain Eigen product.
//
// Throws std::bad_alloc, before dst is touched, when the packing space cannot grow.
#include <vector>

#include "core/matrix.h"

namespace vornix::core {

// Where the blocked kernel packs its operands: one slice per thread of the
// team. A Graph keeps it between products, so it only grows.
struct PackingSpace {
    std::vector<float, Eigen::aligned_allocator<float>> lhs;
    std::vector<float, Eigen::aligned_allocator<float>> rhs;
};

enum class Operand { AsStored, Transposed };

inline constexpr double min_tiled_work = 1 << 21;

void assign_product(Matrix& dst, const Matrix& a, Operand op_a, const Matrix& b, Operand op_b, PackingSpace& packing);
void add_product(Matrix& dst, const Matrix& a, Operand op_a, const Matrix& b, Operand op_b, PackingSpace& packing);

// How a product of this shape is cut: row_tiles x col_tiles tiles of
// tile_rows x tile_cols (the last row and column of tiles may be smaller),
// at most two per core, each with some millions of multiply-adds (a sixteenth
// of that where the result's columns or the depth are few, since Eigen's
// kernel runs such products several times slower). 1 x 1 below
// min_tiled_work, where the product runs untiled on the calling thread.
struct ProductTiling {
    Eigen::Index tile_rows, tile_cols, row_tiles, col_tiles;
};
ProductTiling product_tiling(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth);

}  // namespace vornix::core
