#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "core/call_gate.h"

namespace vornix::core {
namespace {

TEST(CallGate, SharedCallsOverlapEachOtherButNotAnExclusiveOne) {
    CallGate gate;
    {
        CallGate::Shared first(gate, "predict");
        CallGate::Shared second(gate, "predict");
        EXPECT_THROW(CallGate::Exclusive(gate, "fit"), std::runtime_error);
    }
    std::optional<CallGate::Exclusive> fit;
    fit.emplace(gate, "fit");
    EXPECT_THROW(CallGate::Shared(gate, "predict"), std::runtime_error);
    EXPECT_THROW(CallGate::Exclusive(gate, "add"), std::runtime_error);
    fit.reset();
    EXPECT_NO_THROW(CallGate::Exclusive(gate, "compile"));
    EXPECT_NO_THROW(CallGate::Shared(gate, "predict"));
}

TEST(CallGate, RefusalNamesTheCall) {
    CallGate gate;
    CallGate::Exclusive fit(gate, "fit");
    try {
        CallGate::Exclusive add(gate, "add");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "add refused: another call on this Model is running in another thread.");
    }
}

}  // namespace
}  // namespace vornix::core
