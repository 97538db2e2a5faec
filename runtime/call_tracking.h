#pragma once
// The fit and predict calls in flight, and which threads they come from.
namespace vornix::core {

// A fit or predict call in flight, for as long as it lives. While several are,
// from any threads of the process, each lease takes at most an equal share of
// the cores: otherwise the first call's teams hold every core and the others
// run their passes on their calling threads alone, or on one core too many.
//
// When a call ends that ran for a second or more, its calling thread lets its
// OpenMP workers go. libgomp keeps a pool of workers for each thread that
// opens teams, and once the pools of all threads together hold more threads
// than there are cores, every worker of every pool stops spinning and sleeps
// at each barrier: a fit on a second thread slowed to a fraction of its rate
// while the main thread's idle workers of an earlier fit lay asleep
// (benchmarks/NOTES.md). A shorter call
// keeps them, since creating them again costs the next call up to tens of
// milliseconds; until that thread's next long call, they slow the teams of
// other threads as they did.
class CallInFlight {
public:
    CallInFlight();
    ~CallInFlight();
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

private:
    double started_;
};

// How many CallInFlight objects live now, in every thread.
int calls_in_flight();

// Whether fit or predict calls have come from more than one thread within the
// last tenth of a second, as they do from a pool of callers or a threaded
// server. A pass that only gains from keeping a team's caches warm between
// calls runs on the calling thread then: a team for every caller gives libgomp
// more pooled workers than cores, and each wakes its team from sleep.
bool several_callers_recently();

}  // namespace vornix::core
