#pragma once
// Central finite differences against the engine's analytic gradients.
#include <functional>
#include <string>
#include <vector>

#include "core/graph.h"

namespace vornix::testing {

// A scalar objective of several input matrices. When `gradients` is non-null
// it is filled with d(objective)/d(input k), one matrix per input, from the
// engine's own backward path.
using Objective = std::function<double(const std::vector<core::Matrix>& inputs, std::vector<core::Matrix>* gradients)>;

struct GradientCase {
    std::string name;
    std::vector<core::Matrix> inputs;
    Objective objective;
    double tolerance;  // normwise relative error allowed
};

// ||numeric - analytic|| / max(||numeric||, ||analytic||, 1e-6) over all inputs,
// with central differences of step `eps` taken in single precision.
double normwise_gradient_error(const GradientCase& c, float eps = 1e-2f);

// Objective sum(output .* probe) of a recorded graph computation, where every
// input is a tensor requiring gradients and probe is a fixed pseudo-random
// matrix shaped like the output.
using Recording = std::function<core::Tensor*(core::Graph&, const std::vector<core::Tensor*>&)>;
Objective probed_graph_objective(Recording recording);

// A matrix with entries uniform in [-1, 1] from a fixed seed, every entry at
// least `margin` away from 0 so activations are never probed across their kink.
core::Matrix random_matrix(int rows, int cols, unsigned seed, float margin = 0.1f);

}  // namespace vornix::testing
