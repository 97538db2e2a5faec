#include "core/fork_handlers.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include <Eigen/Core>

#include "core/random.h"

namespace vornix::core {

namespace {

std::atomic<bool> forked_child{false};
// Held by the forking thread from the prepare handler until the parent and
// child handlers release it.
std::mutex* held_generator_lock = nullptr;

void before_fork() { held_generator_lock = lock_shared_rng().release(); }

void in_parent() { held_generator_lock->unlock(); }

void in_child() {
    // The forking thread locked it in the parent, so it may unlock it here.
    held_generator_lock->unlock();
    forked_child.store(true, std::memory_order_relaxed);
    // Eigen's products ask this count whether to go parallel; 1 keeps them on
    // the calling thread without touching OpenMP.
    Eigen::setNbThreads(1);
}

// Registered when the engine is loaded: the only way pthread_atfork fails is
// memory running out then, and loading goes on without the handlers.
[[maybe_unused]] const int registration = pthread_atfork(before_fork, in_parent, in_child);

}  // namespace

bool in_forked_child() { return forked_child.load(std::memory_order_relaxed); }

}  // namespace vornix::core
