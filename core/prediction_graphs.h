#pragma once
// Graphs kept between predictions, so that repeated calls on inputs of the same
// shape allocate nothing but their result.
//
// The graphs sit in one process-wide pool rather than one per thread: a
// thread-local graph would need a destructor registered for each thread, which
// glibc allocates (and aborts on when that allocation fails) and which runs
// while the thread's storage is being torn down. The pool's lock is only ever
// tried, never waited for: a call that finds it taken (by another thread, or
// held for good in a child forked while another thread held it) makes a graph
// of its own, or lets its graph go.
#include <cstddef>
#include <memory>

#include "core/graph.h"

namespace vornix::core {

// A graph with recording off and an empty tape: one from the pool, or a new
// one. Throws std::bad_alloc when memory runs out.
std::unique_ptr<Graph> take_prediction_graph();

// Resets `graph` and keeps it for a later take, unless a large prediction grew
// it past kept_prediction_elements (it is released instead of staying
// resident), the pool is full or its lock is taken.
void return_prediction_graph(std::unique_ptr<Graph> graph) noexcept;

inline constexpr std::size_t kept_prediction_elements = std::size_t(1) << 20;  // 4 MiB of floats

}  // namespace vornix::core
