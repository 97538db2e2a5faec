#pragma once
#include <mutex>

namespace vornix::core {

// Refuses overlapping calls on one object instead of letting them race.
// Any number of shared calls may overlap each other; an exclusive call overlaps
// nothing. A call that would break this throws std::runtime_error at once,
// before it changes anything; nothing ever waits.
class CallGate {
public:
    // RAII tickets: held for the duration of one call.
    class Shared {
    public:
        Shared(CallGate& gate, const char* call);
        ~Shared();
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

    private:
        CallGate& gate_;
    };

    class Exclusive {
    public:
        Exclusive(CallGate& gate, const char* call);
        ~Exclusive();
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

    private:
        CallGate& gate_;
    };

private:
    std::mutex mutex_;
    int shared_calls_ = 0;
    bool exclusive_call_ = false;
};

}  // namespace vornix::core
