#pragma once
// How predict cuts a batch into blocks of rows. A block runs forward through
// the graph as a whole batch did, and the graph's arena holds one block's
// intermediates: few enough rows that they stay in the shared cache while the
// next layer reads them, instead of streaming every intermediate of the whole
// batch through memory, and an arena whose size does not grow with the batch.
#include <cstddef>

#include <Eigen/Core>

namespace vornix::core {

// Bytes of intermediates one block may hold: half of a 32 MiB shared cache,
// leaving the other half to the weights ((c)'s take 7.3 MiB) and the
// products' packing. A prediction adds biases and applies activations in
// place, and its first layer reads the block of the input where it lies (or
// a copy, ahead of an activation) as the cache's other tenant, so a row takes
// the input's width and one width per layer: a block of
// (b) (784-256-128-10) is then 3,552 rows, one of (c) (784-1024-1024-10)
// 1,472. Blocks shorter than that pay each pass's start and barrier more
// often; whatever the cache, the arena never grows with the batch.
inline constexpr std::size_t block_arena_bytes = std::size_t(16) << 20;
// No block is cut shorter, whatever the widths: shorter blocks would leave the
// products too few rows to share among the cores.
inline constexpr Eigen::Index min_block_rows = 16;

// The rows of every block of a batch whose arena takes `row_elements` floats
// a row (the input's width and those of every intermediate added up): as many
// as fit block_arena_bytes, a multiple of min_block_rows and at least that.
// A function of the network's widths alone, so that a prediction is cut the
// same way on every call and at every thread count.
Eigen::Index prediction_block_rows(std::size_t row_elements);

// Where OpenMP gives more than one thread, a batch of many blocks' worth is
// cut into blocks that each thread runs whole through the network on its own
// graph, one after another: no team starts or meets at a barrier between one
// layer's passes and the next, and a block's intermediates stay in the cache of
// the core that wrote them. Such a block's intermediates take at most
// thread_block_bytes, about a core's share of the caches; networks too wide
// for min_thread_block_rows rows in that space run by the team instead, as
// so few rows would pack every weight once for little arithmetic.
inline constexpr std::size_t thread_block_bytes = std::size_t(1) << 20;
inline constexpr Eigen::Index min_thread_block_rows = 64;
// A batch is cut into thread blocks only when it makes at least this many of
// them, and they go to the team in rounds of this many: some four a core of a
// 15-core machine, enough for the cores to share them out evenly. A count,
// not a share of the machine's cores, so that which way a batch runs does not
// depend on the machine.
inline constexpr Eigen::Index thread_round_blocks = 64;

// The rows of every thread block for widths of `row_elements` floats a row, a
// multiple of min_block_rows, or 0 where that is fewer than
// min_thread_block_rows. A function of the widths alone, as above.
Eigen::Index thread_block_rows(std::size_t row_elements);

// The first row of block `block` of a batch of `rows` rows cut into blocks of
// `block_rows`: every block is block_rows long, and the last one ends with the
// batch, starting less than a block after the one before it (its first rows
// are computed twice). So every block has the same shape, and the arena is
// never reshaped between blocks or calls. A batch of at most block_rows rows
// is one block.
Eigen::Index block_count(Eigen::Index rows, Eigen::Index block_rows);
Eigen::Index block_start(Eigen::Index rows, Eigen::Index block_rows, Eigen::Index block);

}  // namespace vornix::core
