/*
 * Packs a matrix's floats into bytes and rebuilds them; the two loops mirror each other, so a
 * change to byte or element order in one needs the same change in the other.
 */
#include "core/float32_bytes.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vornix::core {

void write_float32_bytes(const Matrix& m, unsigned char* out) {
    const float* values = m.data();
    for (Eigen::Index k = 0; k < m.size(); ++k) {
        std::uint32_t bits;
        std::memcpy(&bits, values + k, sizeof bits);
        // Shifts take the low byte first: 1.0f, bits 0x3F800000, goes out as 00 00 80 3F.
        for (std::size_t byte = 0; byte < bytes_per_float32; ++byte) {
            *out++ = static_cast<unsigned char>(bits >> (8 * byte));
        }
    }
}

Matrix read_float32_bytes(const unsigned char* data, std::size_t size, Eigen::Index rows, Eigen::Index cols,
                          const std::string& what) {
    // Both sides are below 2^31, so the byte count fits 64 bits unsigned.
    assert(rows >= 0 && cols >= 0 && rows <= INT32_MAX && cols <= INT32_MAX);
    const std::uint64_t expected =
        bytes_per_float32 * static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    // Checked before allocating, and the loop below relies on it as its only bound on reads from
    // data.
    if (size != expected) {
        throw std::invalid_argument(what + " holds " + std::to_string(size) + " bytes; " + shape_text(rows, cols) +
                                    " float32 values take " + std::to_string(expected) + ".");
    }
    Matrix m = make_matrix(rows, cols);
    float* values = m.data();
    for (Eigen::Index k = 0; k < m.size(); ++k) {
        std::uint32_t bits = 0;
        for (std::size_t byte = 0; byte < bytes_per_float32; ++byte) {
            // Widened before shifting, since a byte promotes to signed int and 0x80 << 24 would
            // reach its sign bit.
            bits |= static_cast<std::uint32_t>(*data++) << (8 * byte);
        }
        std::memcpy(values + k, &bits, sizeof bits);
    }
    return m;
}

}  // namespace vornix::core
