#include "runtime/call_gate.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/fork_registry.h"

namespace vornix::core {

namespace {

// The process id, kept here because getpid() is a system call on every use
// (glibc no longer caches it) and a hold is otherwise a few atomic operations;
// the gates' fork hook renews it in every child. Linux process ids stay below
// 2^22, well inside the bits a gate keeps for them.
std::atomic<std::uint64_t> current_process{0};

void note_current_process() { current_process.store(static_cast<std::uint64_t>(getpid()), std::memory_order_relaxed); }

constexpr ForkHooks call_gate_fork_hooks{nullptr, nullptr, note_current_process};

// At load, before any thread of the process can fork or hold a gate.
[[maybe_unused]] const bool process_noted = (note_current_process(), add_fork_hooks(call_gate_fork_hooks), true);

// Distinguishes the calls that hold gates exclusively; never reused.
std::atomic<std::uint64_t> next_call_id{1};

}  // namespace

CallMarks::~CallMarks() {
    const auto release = [](const Hold& hold) {
        std::atomic<std::uint64_t>& state = hold.gate->state_;
        if (hold.notes_thread) hold.gate->shared_callback_thread_.store(0, std::memory_order_relaxed);
        if (hold.mode == CallGate::Mode::exclusive) {
            hold.gate->exclusive_call_.store(0, std::memory_order_relaxed);
            state.store(0, std::memory_order_release);
            return;
        }
        std::uint64_t expected = state.load(std::memory_order_relaxed);
        for (;;) {
            const std::uint64_t next = CallGate::holds_of(expected) == 1 ? 0 : expected - 1;
            if (state.compare_exchange_weak(expected, next, std::memory_order_release, std::memory_order_relaxed)) {
                return;
            }
        }
    };
    for (const Hold& hold : more_holds_) release(hold);
    for (std::size_t i = 0; i < first_count_; ++i) release(first_holds_[i]);
}

void CallMarks::take_model(CallGate& gate, CallGate::Mode mode) { take(gate, mode, nullptr, nullptr, nullptr); }

void CallMarks::take(CallGate& gate, CallGate::Mode mode, const char* article, const char* kind, const char* rest) {
    // Room for the hold is made before it is taken, so that once taken it is
    // always recorded and released.
    if (first_count_ == first_holds_.size() && more_holds_.size() == more_holds_.capacity()) {
        more_holds_.reserve(std::max<std::size_t>(16, 2 * more_holds_.capacity()));
    }
    if (!acquire(gate, mode, Subject{article, kind, rest})) return;
    bool notes_thread = false;
    if (runs_callbacks_ && mode == CallGate::Mode::shared) {
        std::uintptr_t none = 0;
        notes_thread = gate.shared_callback_thread_.compare_exchange_strong(
            none, static_cast<std::uintptr_t>(pthread_self()), std::memory_order_relaxed);
    }
    remember(Hold{&gate, mode, notes_thread});
}

bool CallMarks::acquire(CallGate& gate, CallGate::Mode mode, const Subject& subject) {
    const std::uint64_t first_hold_state = current_process.load(std::memory_order_relaxed) << CallGate::process_shift;
    std::uint64_t expected = 0;
    if (mode == CallGate::Mode::exclusive) {
        if (id_ == 0) id_ = next_call_id.fetch_add(1, std::memory_order_relaxed);
        if (gate.state_.compare_exchange_strong(expected, first_hold_state | CallGate::exclusive_hold,
                                                std::memory_order_acquire, std::memory_order_relaxed)) {
            gate.exclusive_call_.store(id_, std::memory_order_relaxed);
            gate.exclusive_thread_.store(runs_callbacks_ ? static_cast<std::uintptr_t>(pthread_self()) : 0,
                                         std::memory_order_relaxed);
            gate.exclusive_holds_.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // Only this call ever stores its id, and it clears it before letting go.
        if (CallGate::holds_of(expected) == CallGate::exclusive_hold &&
            gate.exclusive_call_.load(std::memory_order_relaxed) == id_) {
            return false;
        }
        refuse(gate, expected, subject);
    }
    for (;;) {
        const std::uint64_t holds = CallGate::holds_of(expected);
        if (holds == CallGate::exclusive_hold) refuse(gate, expected, subject);
        const std::uint64_t next = holds == 0 ? (first_hold_state | 1) : expected + 1;
        if (gate.state_.compare_exchange_weak(expected, next, std::memory_order_acquire, std::memory_order_relaxed)) {
            return true;
        }
    }
}

void CallMarks::refuse(const CallGate& gate, std::uint64_t state, const Subject& subject) const {
    std::string message = std::string(call_) + " refused: ";
    const bool model = subject.article == nullptr;
    const std::string object =
        model ? std::string("this Model") : std::string(subject.article) + " " + subject.kind + subject.rest;
    if (CallGate::process_of(state) != current_process.load(std::memory_order_relaxed)) {
        message += object +
                   " was in use by a call in another thread when this process was forked from its parent; that "
                   "call never ends in this process, so this process cannot use it.";
    } else if ((CallGate::holds_of(state) == CallGate::exclusive_hold ? gate.exclusive_thread_
                                                                      : gate.shared_callback_thread_)
                   .load(std::memory_order_relaxed) == static_cast<std::uintptr_t>(pthread_self())) {
        message += (model ? std::string("another call on this Model") : object + " is used by another call that") +
                   " is running on this thread: the call a signal handler or callback was run from.";
    } else if (model) {
        message += "another call on this Model is running in another thread.";
    } else {
        message += object + " is in use by another call in another thread.";
    }
    throw std::runtime_error(message);
}

void CallMarks::remember(const Hold& hold) {
    if (first_count_ < first_holds_.size()) {
        first_holds_[first_count_++] = hold;
    } else {
        more_holds_.push_back(hold);
    }
}

}  // namespace vornix::core
