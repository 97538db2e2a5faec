#pragma once
// The engine's one source of pseudo-random numbers: a process-wide MT19937,
// drawn from by DenseLayer initialisation and by the per-epoch shuffle.
// For a given seed its outputs are the standard MT19937 sequence, and the two
// ways of turning outputs into values below are fixed bit for bit, so a seed
// gives the same weights and batch orders in every build.
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace vornix::core {

// The shared engine, constructed on first use from one std::random_device value.
// If the device throws, the exception reaches the caller and the next call
// tries again.
std::mt19937& shared_rng();

// Held for a whole reseed, a whole layer initialisation or one epoch's shuffle,
// so that threads training distinct models never interleave draws mid-sequence.
std::unique_lock<std::mutex> lock_shared_rng();

// Reseeds the shared engine under its lock.
void set_seed(std::uint32_t seed);

// low + u * (high - low) with u = (r >> 8) * 2^-24, every step rounded to single
// precision (no fused multiply-add). Consumes exactly one output.
float uniform_float(std::mt19937& rng, float low, float high);

// A value in [0, bound) by rejection on whole 32-bit outputs; bound >= 2.
// A power-of-two bound never rejects.
std::uint32_t uniform_below(std::mt19937& rng, std::uint32_t bound);

// In-place shuffle: for k = 1 .. n-1, j = uniform_below(k + 1), swap k and j when
// they differ. Draws nothing when n < 2.
void shuffle_indices(std::mt19937& rng, std::vector<std::int32_t>& sequence);

}  // namespace vornix::core
