#pragma once
// Dense storage shared by the whole engine. A row is a sample: every batch,
// value and gradient is a (rows = samples, cols = features) row-major matrix.
#include <Eigen/Core>

#include <string>

namespace vornix::core {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixView = Eigen::Ref<const Matrix>;

// Throws std::bad_alloc unless rows x cols is a shape whose element count fits
// a signed 32-bit integer.
void check_element_count(Eigen::Index rows, Eigen::Index cols);

// Gives `m` the shape rows x cols. Storage is kept when the element count is
// unchanged and replaced otherwise; new storage is not initialised, and from
// two huge pages up it is advised for them (runtime/huge_pages.h).
// Throws std::bad_alloc, leaving `m` valid (possibly empty), when the count
// does not fit a signed 32-bit integer or the allocation fails. Eigen frees the
// old buffer before allocating the new one and keeps the dangling pointer if
// that allocation throws, so the buffer is released through an empty shape first.
void resize_uninitialised(Matrix& m, Eigen::Index rows, Eigen::Index cols);

// A new uninitialised rows x cols matrix, with the same checks as resize_uninitialised.
Matrix make_matrix(Eigen::Index rows, Eigen::Index cols);

// A shape as messages print it: NumPy's tuple form, "(2, 3)", which is what
// Python users see as an array's .shape.
std::string shape_text(Eigen::Index rows, Eigen::Index cols);
std::string shape_text(const Matrix& m);

}  // namespace vornix::core
