#pragma once
// What a process forked from one running the engine inherits, and how the
// engine keeps the child usable. fork() copies the whole memory but only the
// calling thread: a lock that another thread held stays held in the child for
// ever, and OpenMP's team (libgomp keeps its worker threads between parallel
// regions) waits there for threads that do not exist. Each concept with state
// that fork would leave broken adds its own hooks here, when that state first
// exists:
//   - the shared generator takes its lock before fork() and releases it on
//     both sides after, so that the child's copy is free and its state whole;
//   - call gates note the child's process id;
//   - the thread budget makes a forked child run the engine on one thread from
//     then on: neither a matrix product nor an elementwise pass enters an
//     OpenMP parallel region there. PyTorch does the same, setting its thread
//     count to 1 in a child.
// The registry's own handlers go to pthread_atfork in one explicit step,
// install_fork_handlers, which the module's init and the C++ tests' main take.

namespace vornix::core {

// One concept's handlers; any of them may be empty. Like pthread_atfork's,
// the `before` handlers run in the reverse of the order they were added in,
// the others in that order.
struct ForkHooks {
    void (*before)();
    void (*in_parent)();
    void (*in_child)();
};

// Adds `hooks`, which must live as long as the process. Holds up to
// max_fork_hooks sets; the engine adds one per concept, at most once each.
inline constexpr int max_fork_hooks = 8;
void add_fork_hooks(const ForkHooks& hooks);

// Hands the registry's handlers to pthread_atfork, once however often it is
// called. The only way that fails is memory running out, and the engine then
// goes on without them.
void install_fork_handlers();

// True in a process forked (at any depth) from one in which the handlers
// were installed. Async-signal-safe.
bool in_forked_child();

}  // namespace vornix::core
