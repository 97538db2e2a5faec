#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/call_gate.h"

namespace vornix::core {
namespace {

using Mode = CallGate::Mode;

// The message of the refusal `take` throws, or "" when it is not refused.
template <class Take>
std::string refusal(Take take) {
    // Only std::runtime_error counts as a refusal. An exception of another kind, such as
    // std::bad_alloc, passes through and fails the test instead of being read as a message.
    try {
        take();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The strings end up as "a DenseLayer it uses" in the messages expected below, so the last one
// brings its own leading space.
void take_layer(CallMarks& marks, CallGate& gate, Mode mode) { marks.take(gate, mode, "a", "DenseLayer", " it uses"); }

struct Overlap {
    Mode held;
    Mode wanted;
    bool refused;
};

class GateOverlap : public ::testing::TestWithParam<Overlap> {};

TEST_P(GateOverlap, SharedHoldsOverlapEachOtherAndNothingElseOverlaps) {
    const Overlap& c = GetParam();
    CallGate gate;
    {
        // Both marks are declared inside this block so that their destructors have run before the
        // gate is tried again below.
        CallMarks running("predict");
        take_layer(running, gate, c.held);
        CallMarks other("fit");
        const std::string message = refusal([&] { take_layer(other, gate, c.wanted); });
        EXPECT_EQ(message.empty(), !c.refused) << message;
    }
    // Every hold went with its marks: the gate takes an exclusive hold again.
    CallMarks after("fit");
    EXPECT_EQ(refusal([&] { take_layer(after, gate, Mode::exclusive); }), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, GateOverlap,
                         ::testing::Values(Overlap{Mode::shared, Mode::shared, false},
                                           Overlap{Mode::shared, Mode::exclusive, true},
                                           Overlap{Mode::exclusive, Mode::shared, true},
                                           Overlap{Mode::exclusive, Mode::exclusive, true}));

TEST(CallMarks, RefusalsNameTheCallAndTheObject) {
    CallGate model;
    CallGate layer;
    CallMarks running("fit");
    running.take_model(model, Mode::exclusive);
    take_layer(running, layer, Mode::exclusive);

    // Calls are told apart by their marks and not by their thread: this one is refused with the
    // words about another thread although both run in the same one.
    CallMarks add("add");
    EXPECT_EQ(refusal([&] { add.take_model(model, Mode::exclusive); }),
              "add refused: another call on this Model is running in another thread.");
    CallMarks predict("predict");
    EXPECT_EQ(refusal([&] { take_layer(predict, layer, Mode::shared); }),
              "predict refused: a DenseLayer it uses is in use by another call in another thread.");
}

// A call that runs its caller's callbacks (a fit's or a predict's signal
// handlers) is named as running on this thread to a call that a callback makes
// there, whether it holds the model exclusively or shared; a call from another
// thread is still told of another thread, and the mark goes with the hold.
class CallbackThread : public ::testing::TestWithParam<Mode> {};

TEST_P(CallbackThread, RefusalsOnTheCallersOwnThreadNameTheRunningCall) {
    CallGate model;
    const auto compile_refusal = [&] {
        CallMarks compile("compile");
        return refusal([&] { compile.take_model(model, Mode::exclusive); });
    };
    {
        CallMarks running("predict");
        running.runs_callbacks();
        running.take_model(model, GetParam());
        EXPECT_EQ(compile_refusal(),
                  "compile refused: another call on this Model is running on this thread: the call a signal "
                  "handler or callback was run from.");
        std::string elsewhere;
        std::thread([&] { elsewhere = compile_refusal(); }).join();
        EXPECT_EQ(elsewhere, "compile refused: another call on this Model is running in another thread.");
    }
    std::optional<CallMarks> other_thread_hold;
    std::thread([&] { other_thread_hold.emplace("predict").take_model(model, Mode::shared); }).join();
    EXPECT_EQ(compile_refusal(), "compile refused: another call on this Model is running in another thread.");
}

INSTANTIATE_TEST_SUITE_P(Modes, CallbackThread, ::testing::Values(Mode::exclusive, Mode::shared));

TEST(CallMarks, ARefusedCallHoldsNothing) {
    std::array<CallGate, 12> gates;  // more than the marks keep without the heap
    CallGate busy;
    CallMarks running("predict");
    take_layer(running, busy, Mode::shared);
    {
        CallMarks fit("fit");
        EXPECT_NE(refusal([&] {
            for (CallGate& gate : gates) take_layer(fit, gate, Mode::exclusive);
            take_layer(fit, busy, Mode::exclusive);
        }),
                  "");
    }
    for (CallGate& gate : gates) {
        CallMarks again("fit");
        EXPECT_EQ(refusal([&] { take_layer(again, gate, Mode::exclusive); }), "");
    }
}

TEST(CallMarks, AnObjectReachedTwiceIsHeldOnceAndReleasedOnce) {
    CallGate gate;
    {
        CallMarks fit("fit");
        take_layer(fit, gate, Mode::exclusive);
        // Taking again through the same marks is granted even in exclusive mode, where the
        // separate marks below are refused.
        EXPECT_EQ(refusal([&] { take_layer(fit, gate, Mode::exclusive); }), "");
        CallMarks other("fit");
        EXPECT_NE(refusal([&] { take_layer(other, gate, Mode::exclusive); }), "");
    }
    {
        CallMarks predict("predict");
        // Twenty takes must count as one shared hold. If each were counted but only one given
        // back, the exclusive take below would be refused.
        for (int i = 0; i < 20; ++i) take_layer(predict, gate, Mode::shared);
    }
    CallMarks after("fit");
    EXPECT_EQ(refusal([&] { take_layer(after, gate, Mode::exclusive); }), "");
}

// A call in progress when the process forks never ends in the child, so the
// child is refused for good, told why; the parent goes on as before.
TEST(CallMarks, AGateHeldAcrossAForkRefusesTheChildAndSaysWhy) {
    CallGate model;
    CallGate layer;
    // An optional lets the parent end this call at a chosen point with reset(), while the gates
    // and the later marks stay alive.
    std::optional<CallMarks> running;
    running.emplace("fit");
    running->take_model(model, Mode::exclusive);
    take_layer(*running, layer, Mode::shared);

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child reports through its exit status, since a failed EXPECT in it would not reach the
    // parent's results. It leaves by _exit so that it neither runs the remaining tests nor flushes
    // output buffers copied from the parent.
    if (child == 0) {
        CallMarks predict("predict");
        CallMarks fit("fit");
        // The order matters: the layer was held shared at the fork, so predict may still share it,
        // and only the exclusive take by fit is refused. By then predict holds the layer in the
        // child too, yet the message must still name the fork as the cause.
        const bool told = refusal([&] { predict.take_model(model, Mode::shared); }) ==
                              "predict refused: this Model was in use by a call in another thread when this "
                              "process was forked from its parent; that call never ends in this process, so this "
                              "process cannot use it." &&
                          refusal([&] { take_layer(predict, layer, Mode::shared); }).empty() &&
                          refusal([&] { take_layer(fit, layer, Mode::exclusive); }) ==
                              "fit refused: a DenseLayer it uses was in use by a call in another thread when this "
                              "process was forked from its parent; that call never ends in this process, so this "
                              "process cannot use it.";
        _exit(told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The fork changes nothing for the parent: it gets the ordinary message while the call runs,
    // and the same marks can take the model once that call has ended.
    CallMarks predict("predict");
    EXPECT_EQ(refusal([&] { predict.take_model(model, Mode::shared); }),
              "predict refused: another call on this Model is running in another thread.");
    running.reset();
    EXPECT_EQ(refusal([&] { predict.take_model(model, Mode::shared); }), "");
}

}  // namespace
}  // namespace vornix::core
