/*
 * Holds one engine and one mutex for the whole process, each built on first use.
 */
#include "core/random.h"

namespace vornix::core {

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
