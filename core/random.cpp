#include "core/random.h"

#include "runtime/fork_registry.h"

namespace vornix::core {

namespace {

// Held by the forking thread from before fork() until both sides release it,
// so the child's generator is free and its state whole.
std::mutex* held_generator_lock = nullptr;

void lock_for_fork() { held_generator_lock = lock_shared_rng().release(); }

// The forking thread locked it, so it may unlock it on either side.
void unlock_after_fork() { held_generator_lock->unlock(); }

constexpr ForkHooks generator_fork_hooks{lock_for_fork, unlock_after_fork, unlock_after_fork};

// Added at load, before any thread of the process can fork.
[[maybe_unused]] const bool generator_hooked = (add_fork_hooks(generator_fork_hooks), true);

}  // namespace

std::mt19937& shared_rng() {
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}

std::unique_lock<std::mutex> lock_shared_rng() {
    static std::mutex mutex;
    return std::unique_lock<std::mutex>(mutex);
}

void set_seed(std::uint32_t seed) {
    std::mt19937& rng = shared_rng();
    // shared_rng takes no lock itself, so it is held here.
    const auto lock = lock_shared_rng();
    rng.seed(seed);
}

}  // namespace vornix::core
