#pragma once
// The products that run Eigen's blocked general matrix kernel through our own
// blocking and packing: the packed blocks live in a PackingSpace kept between
// products, and the tiles of one product run on separate threads. This is the
// only part of the engine that reaches into Eigen's internal names; they were
// read from Eigen 3.4, which is the only version it compiles against.
#include <Eigen/Core>

#include "kernels/matrix_product.h"
#include "kernels/product_tiling.h"

namespace vornix::core {

// Whether Eigen computes a (rows x depth) x (depth x cols) product with its
// blocked kernel. Vector and coefficient-wise products (one row, one column, or
// tiny sizes) keep Eigen's own paths, which run on the calling thread and pack
// nothing.
bool is_blocked_product(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth);

// The kernel's panel width along the result's columns: a strip's width.
Eigen::Index kernel_panel_width();

// dst (rows x cols) = (or, with `accumulate`, +=) op(a) op(b), for a product
// is_blocked_product accepts, cut as `tiling` says. A tiling of several tiles
// of a wide product runs as strips sharing one packing of the left operand,
// made by the whole team; a narrow one as a grid of tiles that each pack
// their own operands. The tiles go to the threads of one OpenMP team (sized by
// ThreadLease): strips in runs of neighbours (PartRuns), a grid's tiles as
// each thread finishes its last one, and a grid with no more tiles than
// threads gives each thread the same tile in every pass. Each result
// element is computed whole by one tile, in an order fixed by the tiling, so
// the bits do not depend on how many threads run it.
// Throws std::bad_alloc, before dst is touched, when the packing space cannot grow.
void add_blocked_product(Matrix& dst, const MatrixView& a, Operand op_a, const Matrix& b, Operand op_b,
                         const ProductTiling& tiling, bool accumulate, PackingSpace& packing);

}  // namespace vornix::core
