#include "core/call_gate.h"

#include <stdexcept>
#include <string>

namespace vornix::core {

namespace {

[[noreturn]] void refuse(const char* call) {
    throw std::runtime_error(std::string(call) +
                             " refused: another call on this Model is running in another thread.");
}

}  // namespace

CallGate::Shared::Shared(CallGate& gate, const char* call) : gate_(gate) {
    const std::lock_guard<std::mutex> lock(gate_.mutex_);
    if (gate_.exclusive_call_) refuse(call);
    ++gate_.shared_calls_;
}

CallGate::Shared::~Shared() {
    const std::lock_guard<std::mutex> lock(gate_.mutex_);
    --gate_.shared_calls_;
}

CallGate::Exclusive::Exclusive(CallGate& gate, const char* call) : gate_(gate) {
    const std::lock_guard<std::mutex> lock(gate_.mutex_);
    if (gate_.exclusive_call_ || gate_.shared_calls_ > 0) refuse(call);
    gate_.exclusive_call_ = true;
}

CallGate::Exclusive::~Exclusive() {
    const std::lock_guard<std::mutex> lock(gate_.mutex_);
    gate_.exclusive_call_ = false;
}

}  // namespace vornix::core
