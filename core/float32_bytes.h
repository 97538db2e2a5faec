#pragma once
// The byte form of a matrix in saved state: its values in row-major order,
// each an IEEE 754 binary32 number written as 4 little-endian bytes, whatever
// the byte order of the machine. Bits are copied, never converted, so every
// value (NaN payloads included) comes back exactly.
#include <cstddef>
#include <string>

#include "kernels/matrix.h"

namespace vornix::core {

constexpr std::size_t bytes_per_float32 = 4;

// Writes bytes_per_float32 * m.size() bytes to `out`.
void write_float32_bytes(const Matrix& m, unsigned char* out);

// A rows x cols matrix (each in 0 .. 2^31 - 1) read from the `size` bytes at `data`. Throws
// std::invalid_argument, naming `what`, the shape and both byte counts, unless
// size is bytes_per_float32 * rows * cols; std::bad_alloc as make_matrix does.
Matrix read_float32_bytes(const unsigned char* data, std::size_t size, Eigen::Index rows, Eigen::Index cols,
                          const std::string& what);

}  // namespace vornix::core
