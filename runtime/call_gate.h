#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vornix::core {

// Refuses overlapping calls on one object instead of letting them race. Any
// number of shared holds may overlap each other; an exclusive hold overlaps
// nothing. Holds are taken through CallMarks; nothing ever waits, and no lock
// is involved, so a process forked at any moment inherits gates it can read.
//
// A gate held when the process forked stays held in the child for good, since
// the call holding it does not exist there; the gate remembers the process
// that took it, so that its refusals in the child say why.
class CallGate {
public:
    enum class Mode { shared, exclusive };

    CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // How many exclusive holds have been taken on the gate. An object changed
    // only under an exclusive hold is, while the caller holds it shared, as it
    // was when the count last read the same.
    std::uint64_t exclusive_holds_taken() const { return exclusive_holds_.load(std::memory_order_relaxed); }

private:
    friend class CallMarks;

    // Low bits: 0 when free, `exclusive_hold` while held exclusively, else the
    // number of shared holds. High bits: the process that took the first hold.
    static constexpr int process_shift = 40;
    static constexpr std::uint64_t hold_bits = (std::uint64_t(1) << process_shift) - 1;
    // Shared holds would reach it only past 2^40 at once, each held by a
    // CallMarks entry of its own: far more memory than any machine has.
    static constexpr std::uint64_t exclusive_hold = hold_bits;
    static std::uint64_t holds_of(std::uint64_t state) { return state & hold_bits; }
    static std::uint64_t process_of(std::uint64_t state) { return state >> process_shift; }

    std::atomic<std::uint64_t> state_{0};
    // The call holding the gate exclusively, so that the call reaching the same
    // object a second time knows it holds it already; 0 otherwise.
    std::atomic<std::uint64_t> exclusive_call_{0};
    // The thread of that call (pthread_self) when it runs callbacks
    // (CallMarks::runs_callbacks), else 0: a refusal on that thread comes
    // from one of them.
    std::atomic<std::uintptr_t> exclusive_thread_{0};
    // The thread of a shared hold whose call runs callbacks, else 0: as
    // exclusive_thread_, for the holds that a shared one excludes. One such
    // thread is kept, the first; the others' refusals name another thread,
    // which also holds the gate.
    std::atomic<std::uintptr_t> shared_callback_thread_{0};
    // Counted while the hold is taken; the hold's release and the next shared
    // take order it before that caller's read.
    std::atomic<std::uint64_t> exclusive_holds_{0};
};

// The holds one call takes on the gates of the objects it uses, all released
// when it is destroyed. A take that conflicts throws std::runtime_error before
// the call has changed anything; the holds taken before it are released as the
// exception leaves the call, so a refused call holds nothing (all or nothing).
class CallMarks {
public:
    // `call` names the call in refusals ("fit", "Sequential.add") and must
    // outlive the marks.
    explicit CallMarks(const char* call) : call_(call) {}

    // Says, before the holds are taken, that the call runs callbacks of its
    // caller's on its own thread (the cancellation check of a fit or a
    // predict, which runs signal handlers): a call such a callback makes on an
    // object this one holds, and which that hold excludes, is refused with "<call> refused: another call on this
    // Model is running on this thread: the call a signal handler or callback
    // was run from." instead of naming another thread.
    void runs_callbacks() { runs_callbacks_ = true; }
    ~CallMarks();
    CallMarks(const CallMarks&) = delete;
    CallMarks& operator=(const CallMarks&) = delete;

    // The gate of the Model the call is made on, refused with
    // "<call> refused: another call on this Model is running in another thread."
    void take_model(CallGate& gate, CallGate::Mode mode);

    // The gate of an object the call uses, which the refusal names as
    // "<article> <kind><rest>", for example "a DenseLayer it uses" in
    // "fit refused: a DenseLayer it uses is in use by another call in another thread."
    // The strings must outlive the marks. Taking, in exclusive mode, a gate this
    // call holds exclusively already does nothing: an object may be reached twice.
    // Throws std::bad_alloc, holding nothing new, when memory runs out.
    void take(CallGate& gate, CallGate::Mode mode, const char* article, const char* kind, const char* rest);

private:
    struct Subject {
        const char* article;
        const char* kind;
        const char* rest;
    };
    struct Hold {
        CallGate* gate;
        CallGate::Mode mode;
        bool notes_thread;  // this hold set the gate's shared_callback_thread_
    };

    // Whether the hold was taken; false when this call held the gate already.
    bool acquire(CallGate& gate, CallGate::Mode mode, const Subject& subject);
    [[noreturn]] void refuse(const CallGate& gate, std::uint64_t state, const Subject& subject) const;
    void remember(const Hold& hold);

    const char* call_;
    std::uint64_t id_ = 0;  // drawn on the first exclusive hold
    bool runs_callbacks_ = false;
    // Most calls hold a few gates; only deep or wide trees need the vector.
    std::array<Hold, 8> first_holds_{};
    std::size_t first_count_ = 0;
    std::vector<Hold> more_holds_;
};

}  // namespace vornix::core
