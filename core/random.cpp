#include "core/random.h"

#include <utility>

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
    const auto lock = lock_shared_rng();
    rng.seed(seed);
}

float uniform_float(std::mt19937& rng, float low, float high) {
    const std::uint32_t r = static_cast<std::uint32_t>(rng());
    // The top 24 bits and 2^-24 are both exact in single precision, so u is one
    // of the 2^24 values k * 2^-24 with no rounding.
    const float u = static_cast<float>(r >> 8) * 0x1p-24f;
    const float span = high - low;
    const float scaled = u * span;
    return scaled + low;
}

std::uint32_t uniform_below(std::mt19937& rng, std::uint32_t bound) {
    constexpr std::uint32_t max_output = 4294967295u;
    const std::uint32_t accepted_quotients = max_output / bound;
    const bool power_of_two = max_output % bound == bound - 1;
    for (;;) {
        const std::uint32_t r = static_cast<std::uint32_t>(rng());
        if (r / bound < accepted_quotients || power_of_two) return r % bound;
    }
}

void shuffle_indices(std::mt19937& rng, std::vector<std::int32_t>& sequence) {
    const std::size_t n = sequence.size();
    if (n < 2) return;
    for (std::size_t k = 1; k < n; ++k) {
        const std::size_t j = uniform_below(rng, static_cast<std::uint32_t>(k + 1));
        if (j != k) std::swap(sequence[k], sequence[j]);
    }
}

}  // namespace vornix::core
