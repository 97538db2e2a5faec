#pragma once
// The engine's matrix products: every product of a forward or backward pass
// comes through here.
//
// dst (rows x cols) = or += op(a) op(b), where op(a) is (rows x depth) and op(b)
// is (depth x cols), each either the stored row-major matrix or its transpose;
// a may be rows of a matrix held elsewhere (MatrixView), read where they lie.
// Shapes are the caller's promise and are not checked; dst must not alias a or b.
//
// Where OpenMP gives the calling thread more than one thread, large products
// are cut into tiles of the result whose shape depends on the product's shape
// and the machine's core count alone (kernels/product_tiling.h), and the tiles
// shared among the threads of one team (kernels/blocked_product.h). Each
// result element is computed whole by one tile, in an order fixed by the
// tile's shape, so a product gives identical bits at every thread count above
// one, however many threads the budget grants. At one thread
// (OMP_NUM_THREADS=1) a product runs untiled and may differ in the last bits.
// Smaller products run on the calling thread. The summation order is Eigen's
// and may differ in the last bits from a plain Eigen product.
//
// Throws std::bad_alloc, before dst is touched, when the packing space cannot grow.
#include <vector>

#include "kernels/matrix.h"

namespace vornix::core {

// Where the blocked kernel packs its operands: a slice per thread of the
// team, and for a product cut into strips the packing of the left operand
// that they share (in rhs: the kernel computes the transposed product). A
// Graph keeps it between products, so it only grows.
struct PackingSpace {
    std::vector<float, Eigen::aligned_allocator<float>> lhs;
    std::vector<float, Eigen::aligned_allocator<float>> rhs;
};

enum class Operand { AsStored, Transposed };

void assign_product(Matrix& dst, const MatrixView& a, Operand op_a, const Matrix& b, Operand op_b,
                    PackingSpace& packing);
void add_product(Matrix& dst, const MatrixView& a, Operand op_a, const Matrix& b, Operand op_b, PackingSpace& packing);

// One row times a matrix, as a prediction of one row runs it. The matrix's
// rows are far apart in memory, so the product streams the whole matrix from
// the shared cache on every call. Given its transpose instead, each result
// element is one row's dot product with `a`, and a range of result columns
// reads one contiguous block: cut into ranges that fit a core's own cache,
// each thread of a team reads its range from there on every call
// (benchmarks/NOTES.md has the figures).
//
// Whether a (depth x cols) matrix is worth this at the calling thread's
// OpenMP count: more than one thread, and more than one range.
bool splits_row_product(Eigen::Index depth, Eigen::Index cols);
// dst (1 x cols) = a (1 x depth) x b, for b given as bt = b^T (cols x depth).
// The ranges depend on the shape and the machine's core count alone, and each
// element is computed whole in one of them, so the bits are the same however
// many threads the budget grants.
void assign_row_product(Matrix& dst, const Matrix& a, const Matrix& bt);

}  // namespace vornix::core
