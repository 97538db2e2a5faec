#pragma once
// The engine's one source of pseudo-random numbers: a process-wide MT19937,
// drawn from by DenseLayer initialisation and by the per-epoch shuffle.
// For a given seed its outputs are the standard MT19937 sequence, and the ways
// of turning outputs into values below are fixed bit for bit, so a seed gives
// the same weights and batch orders in every build. The draws take any engine
// yielding 32-bit outputs; the system always passes shared_rng().
#include <cstdint>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace vornix::core {

// The shared engine, constructed on first use from one std::random_device value.
// If the device throws, the exception reaches the caller and the next call
// tries again.
std::mt19937& shared_rng();

// Held for a whole reseed, a whole layer initialisation or one epoch's shuffle,
// so that threads training distinct models never interleave draws mid-sequence.
std::unique_lock<std::mutex> lock_shared_rng();

// Reseeds the shared engine under its lock: the next output is the first of
// the standard sequence for `seed`.
void set_seed(std::uint32_t seed);

// low + u * (high - low) with u = (r >> 8) * 2^-24, every step rounded to single
// precision (no fused multiply-add). Consumes exactly one output; low < high.
template <class Engine>
float uniform_float(Engine& rng, float low, float high) {
    const std::uint32_t r = static_cast<std::uint32_t>(rng());
    // The top 24 bits and 2^-24 are both exact in single precision, so u is one
    // of the 2^24 values k * 2^-24 with no rounding.
    const float u = static_cast<float>(r >> 8) * 0x1p-24f;
    const float span = high - low;
    const float scaled = u * span;
    return scaled + low;
}

// A value in [0, bound) by rejection on whole 32-bit outputs; bound >= 2.
// An output is kept when its quotient lies below the last, incomplete block of
// `bound` values; a power-of-two bound has no incomplete block and never rejects.
template <class Engine>
std::uint32_t uniform_below(Engine& rng, std::uint32_t bound) {
    constexpr std::uint32_t max_output = 4294967295u;
    const std::uint32_t accepted_quotients = max_output / bound;
    const bool power_of_two = max_output % bound == bound - 1;
    for (;;) {
        const std::uint32_t r = static_cast<std::uint32_t>(rng());
        if (r / bound < accepted_quotients || power_of_two) return r % bound;
    }
}

// In-place shuffle: for k = 1 .. n-1, j = uniform_below(k + 1), swap k and j when
// they differ. Draws nothing when n < 2.
template <class Engine>
void shuffle_indices(Engine& rng, std::vector<std::int32_t>& sequence) {
    const std::size_t n = sequence.size();
    if (n < 2) return;
    for (std::size_t k = 1; k < n; ++k) {
        const std::size_t j = uniform_below(rng, static_cast<std::uint32_t>(k + 1));
        if (j != k) std::swap(sequence[k], sequence[j]);
    }
}

}  // namespace vornix::core
