#pragma once
// How many threads one parallel pass of the engine may use.
//
// The engine never sets OpenMP's thread count; it decides, for each product or
// elementwise pass, how many of the threads OpenMP would give the calling thread
// (omp_get_max_threads: OMP_NUM_THREADS or every core) it opens a team with.
// Three things cut that number down, so that the engine's figures hold when
// the machine is shared and the process never ends for want of a thread:
//   - our own concurrent callers: every team in flight holds its threads in one
//     process-wide budget, and a new team takes only what is left, so several
//     Python threads calling fit or predict at once split the cores between
//     them instead of each opening a team over all of them, and while several
//     calls are in flight (call_tracking.h) each lease takes at most an equal
//     share;
//   - the cores this process may run on now (process_cores.h), less those
//     other processes kept busy over the last tenth of a second
//     (load_sampler.h);
//   - the threads the system lets the process start: libgomp ends the process
//     when it cannot create a worker (a task limit such as `ulimit -u` or a
//     container's pids.max, or no memory for a stack), so a team larger than
//     the calling thread's last is granted only as many workers as could just
//     be started and held at once.
// The calling thread is always counted and always granted: a lease is never
// smaller than one thread. In a forked child every lease is one thread.
// A lease taken by a thread of a team at work (a pass that a thread runs as
// its share of a larger one) is one thread and takes nothing from the budget:
// the team's lease holds that thread already, and a team of its own would only
// probe for workers and share its core with them.
//
// A lease that wants more than one thread, taken within a few hundredths of a
// second of the calling thread's last team, asks for at least that team's
// size: OpenMP ends the workers a smaller team leaves out and creates them
// again for the next larger one, which costs more than the pass saves.
//
// Nothing here is thread_local: the first use of a module's thread-local
// storage on a thread allocates it, and glibc ends the process when that
// allocation fails. Each thread's last team is kept in a small table keyed by
// pthread_self instead.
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
    bool in_team_;
};

// The most threads a single pass may use right now: OpenMP's count for the
// calling thread, bounded by the cores this process may run on, less those
// other processes keep busy. At least 1. Does not take them.
int available_threads();

// The cores this process may run on now (process_cores).
int machine_cores();

// The size of the calling thread's last team with workers, or 1 when it has
// none on record; forget_last_team says its workers were let go.
int last_team_size();
void forget_last_team();

// How many of `workers` more threads the process could start and hold at once
// right now, found by starting them (each waits until all are started, then
// they end). For tests and the lease.
int startable_threads(int workers);

}  // namespace vornix::core
