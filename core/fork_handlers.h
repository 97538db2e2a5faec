#pragma once
// What a process forked from one running the engine inherits, and how the
// engine keeps the child usable. fork() copies the whole memory but only the
// calling thread: a lock that another thread held stays held in the child for
// ever, and OpenMP's team (libgomp keeps its worker threads between parallel
// regions) waits there for threads that do not exist. Handlers registered with
// pthread_atfork when the engine is loaded therefore
//   - take the shared generator's lock before fork() and release it on both
//     sides after, so that the child's copy is free and its state whole;
//   - make a forked child run the engine on one thread from then on: neither a
//     matrix product nor an elementwise pass enters an OpenMP parallel region
//     there. PyTorch does the same, setting its thread count to 1 in a child.

namespace vornix::core {

// True in a process forked (at any depth) from one in which the engine was
// loaded. Async-signal-safe.
bool in_forked_child();

}  // namespace vornix::core
