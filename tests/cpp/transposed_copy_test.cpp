#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernels/transposed_copy.h"

namespace vornix::core {
namespace {

using Mode = CallGate::Mode;

void hold(CallMarks& marks, CallGate& gate, Mode mode) { marks.take(gate, mode, "the", "matrix", ""); }

TEST(TransposedCopy, IsKeptWhileNothingChangesAndMadeAgainAfterAnExclusiveHold) {
    CallGate gate;
    TransposedCopy copy;
    Matrix m = Matrix::Random(3, 5);
    {
        CallMarks reading("read");
        hold(reading, gate, Mode::shared);
        const Matrix& first = copy.of(m, gate);
        EXPECT_EQ(first, Matrix(m.transpose()));
        EXPECT_EQ(&copy.of(m, gate), &first) << "made again with nothing changed";
    }
    {
        CallMarks writing("write");
        hold(writing, gate, Mode::exclusive);
        m(2, 4) = 42.0f;
    }
    CallMarks reading("read");
    hold(reading, gate, Mode::shared);
    EXPECT_EQ(copy.of(m, gate), Matrix(m.transpose())) << "a change under an exclusive hold left the copy stale";
}

// Every round changes the matrix, then readers on several threads find the
// copy stale at once: each must read the new transpose, whichever reader's
// copy is kept, and no reader may read a copy another has freed (the
// sanitizer runs of this suite catch that).
TEST(TransposedCopy, ReadersThatFindItStaleTogetherAllReadTheCurrentTranspose) {
    CallGate gate;
    TransposedCopy copy;
    Matrix m(40, 70);
    constexpr int readers = 8, rounds = 200;
    std::atomic<int> wrong{0};
    for (int round = 0; round < rounds; ++round) {
        {
            CallMarks writing("write");
            hold(writing, gate, Mode::exclusive);
            m.setConstant(static_cast<float>(round));
        }
        std::vector<std::thread> threads;
        for (int r = 0; r < readers; ++r)
            threads.emplace_back([&] {
                CallMarks reading("read");
                hold(reading, gate, Mode::shared);
                const Matrix& t = copy.of(m, gate);
                if (t.rows() != 70 || t.cols() != 40 || (t.array() != static_cast<float>(round)).any()) ++wrong;
            });
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vornix::core
