/*
 * Checks write_float32_bytes and read_float32_bytes as a pair: the exact byte layout, a round trip
 * that keeps every bit, empty shapes, and the refusal of a byte count that does not match the
 * shape. The reader's last argument is the name its error message starts with.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/float32_bytes.h"

namespace vornix::core {
namespace {

TEST(Float32Bytes, ValuesAreWrittenRowMajorAsLittleEndianBinary32) {
    Matrix m(2, 2);
    m << 1.0f, -2.0f, 0.5f, 0.0f;
    std::vector<unsigned char> bytes(4 * bytes_per_float32);
    write_float32_bytes(m, bytes.data());
    const std::vector<unsigned char> expected = {
        0x00, 0x00, 0x80, 0x3f,  // 1.0  = 0x3f800000
        0x00, 0x00, 0x00, 0xc0,  // -2.0 = 0xc0000000
        0x00, 0x00, 0x00, 0x3f,  // 0.5  = 0x3f000000
        0x00, 0x00, 0x00, 0x00,  // 0.0
    };
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(read_float32_bytes(bytes.data(), bytes.size(), 2, 2, "m"), m);
}

TEST(Float32Bytes, EveryBitPatternComesBack) {
    // Signalling and quiet NaNs with payloads, infinities, a negative zero and a subnormal.
    const std::vector<std::uint32_t> patterns = {0x7fa00001u, 0xffc12345u, 0x7f800000u, 0xff800000u,
                                                 0x80000000u, 0x00000001u, 0x3f7fffffu};
    Matrix m(1, static_cast<Eigen::Index>(patterns.size()));
    // The patterns are copied in as bytes because passing a signalling NaN through a float
    // assignment may change its bits. The result is compared with memcmp for a similar reason: NaN
    // never equals itself, and -0.0 equals 0.0.
    std::memcpy(m.data(), patterns.data(), patterns.size() * sizeof(std::uint32_t));
    std::vector<unsigned char> bytes(patterns.size() * bytes_per_float32);
    write_float32_bytes(m, bytes.data());
    const Matrix back = read_float32_bytes(bytes.data(), bytes.size(), 1, m.cols(), "m");
    EXPECT_EQ(std::memcmp(back.data(), patterns.data(), bytes.size()), 0);
}

TEST(Float32Bytes, EmptyShapesTakeNoBytes) {
    // A null pointer is accepted here since 0 * 5 values take 0 bytes, and the column count must
    // survive although there are no values.
    const Matrix back = read_float32_bytes(nullptr, 0, 0, 5, "m");
    EXPECT_EQ(back.rows(), 0);
    EXPECT_EQ(back.cols(), 5);
}

class WrongByteCount : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WrongByteCount, IsRefusedNamingTheShapeAndBothCounts) {
    const std::vector<unsigned char> bytes(GetParam());
    try {
        read_float32_bytes(bytes.data(), bytes.size(), 3, 4, "weights");
        FAIL() << "accepted " << GetParam() << " bytes";
    } catch (const std::invalid_argument& e) {
        // 3 * 4 values of 4 bytes
        EXPECT_EQ(std::string(e.what()),
                  "weights holds " + std::to_string(GetParam()) + " bytes; (3, 4) float32 values take 48.");
    }
}

// 47 and 49 miss the 48 bytes by one on either side, and 96 is a whole multiple of them, so a
// check by divisibility would let it through.
INSTANTIATE_TEST_SUITE_P(Counts, WrongByteCount, ::testing::Values(0u, 1u, 47u, 49u, 96u));

TEST(Float32Bytes, TheLargestShapesCountTheirBytesWithoutOverflow) {
    // (2^31 - 1)^2 * 4 bytes would overflow a 64-bit signed count.
    const int side = std::numeric_limits<int>::max();
    // With no bytes behind the pointer, the refusal has to come from the counts alone, before a
    // matrix of this size is allocated or read.
    EXPECT_THROW(read_float32_bytes(nullptr, 0, side, side, "m"), std::invalid_argument);
}

}  // namespace
}  // namespace vornix::core
