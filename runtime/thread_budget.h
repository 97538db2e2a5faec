#pragma once
// How many threads one parallel pass of the engine may use.
//
// The engine never sets OpenMP's thread count; it decides, for each product or
// elementwise pass, how many of the threads OpenMP would give the calling thread
// (omp_get_max_threads: OMP_NUM_THREADS or every core) it opens a team with.
// Two things cut that number down, so that the engine's figures hold when the
// machine is shared:
//   - our own concurrent callers: every team in flight holds its threads in one
//     process-wide budget, and a new team takes only what is left, so several
//     Python threads calling fit or predict at once split the cores between
//     them instead of each opening a team over all of them, and while several
//     calls are in flight (CallInFlight) each lease takes at most an equal share;
//   - other processes: the cores they kept busy over the last tenth of a second
//     (from /proc/stat, less this process's own CPU time) are left to them, so
//     no worker of ours waits for a core behind another program.
// The calling thread is always counted and always granted: a lease is never
// smaller than one thread. In a forked child every lease is one thread.
//
// A lease that wants more than one thread, taken within a few hundredths of a
// second of the calling thread's last team, asks for at least that team's
// size: OpenMP ends the workers a smaller team leaves out and creates them
// again for the next larger one, which costs more than the pass saves.
#include <cstdint>

namespace vornix::core {

class ThreadLease {
public:
    // Takes up to `wanted` threads (the caller included) from the budget, or
    // up to the last team's size while that team's workers are still awake.
    explicit ThreadLease(int wanted);
    ~ThreadLease();
    ThreadLease(const ThreadLease&) = delete;
    ThreadLease& operator=(const ThreadLease&) = delete;

    int threads() const { return threads_; }

private:
    int threads_;
};

// A fit or predict call in flight, for as long as it lives. While several are,
// from any threads of the process, each lease takes at most an equal share of
// the cores: otherwise the first call's teams hold every core and the others
// run their passes on their calling threads alone, or on one core too many.
//
// When a call ends that ran for a second or more, its calling thread lets its
// OpenMP workers go. libgomp keeps a pool of workers for each thread that
// opens teams, and once the pools of all threads together hold more threads
// than there are cores, every worker of every pool stops spinning and sleeps
// at each barrier: a fit on a second thread ran at 40 % of its rate while the
// main thread's idle workers of an earlier fit lay asleep. A shorter call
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

// Whether fit or predict calls have come from more than one thread within the
// last tenth of a second, as they do from a pool of callers or a threaded
// server. A pass that only gains from keeping a team's caches warm between
// calls runs on the calling thread then: a team for every caller gives libgomp
// more pooled workers than cores, and each wakes its team from sleep.
bool several_callers_recently();

// The most threads a single pass may use right now: OpenMP's count for the
// calling thread, bounded by the cores this process may run on, less those
// other processes keep busy. At least 1. Does not take them.
int available_threads();

// The cores this process may run on, as they were at the first call.
int machine_cores();

// The cores other processes kept busy in the latest sample (a whole number,
// rounded down from the measured share, so a stray daemon reserves nothing).
int cores_busy_elsewhere();

}  // namespace vornix::core
