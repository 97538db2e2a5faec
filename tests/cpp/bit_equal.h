#pragma once
// Whether two matrices hold the same shape and the same bits: NaN payloads,
// signed zeros and all, which comparing values would blur.
#include <cstring>

#include "kernels/matrix.h"

namespace vornix::testing {

inline bool bit_equal(const core::Matrix& a, const core::Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(float) * static_cast<std::size_t>(a.size())) == 0;
}

}  // namespace vornix::testing
