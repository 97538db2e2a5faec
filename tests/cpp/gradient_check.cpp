#include "gradient_check.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vornix::testing {

core::Matrix random_matrix(int rows, int cols, unsigned seed, float margin) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> magnitude(margin, 1.0f);
    std::bernoulli_distribution negative(0.5);
    core::Matrix m(rows, cols);
    for (Eigen::Index k = 0; k < m.size(); ++k) m.data()[k] = negative(rng) ? -magnitude(rng) : magnitude(rng);
    return m;
}

double normwise_gradient_error(const GradientCase& c, float eps) {
    std::vector<core::Matrix> analytic;
    c.objective(c.inputs, &analytic);
    double diff2 = 0.0, numeric2 = 0.0, analytic2 = 0.0;
    std::vector<core::Matrix> probe = c.inputs;
    for (std::size_t i = 0; i < probe.size(); ++i) {
        for (Eigen::Index k = 0; k < probe[i].size(); ++k) {
            // The entry is saved and put back, since adding and subtracting eps in float need not
            // return to the same value and later entries would be probed at a shifted point.
            const float original = probe[i].data()[k];
            probe[i].data()[k] = original + eps;
            const double up = c.objective(probe, nullptr);
            probe[i].data()[k] = original - eps;
            const double down = c.objective(probe, nullptr);
            probe[i].data()[k] = original;
            const double numeric = (up - down) / (2.0 * static_cast<double>(eps));
            const double exact = analytic[i].data()[k];
            diff2 += (numeric - exact) * (numeric - exact);
            numeric2 += numeric * numeric;
            analytic2 += exact * exact;
        }
    }
    // The floor keeps the division defined when both gradients are zero; the error is then 0.
    return std::sqrt(diff2) / std::max({std::sqrt(numeric2), std::sqrt(analytic2), 1e-6});
}

Objective probed_graph_objective(Recording recording) {
    return [recording](const std::vector<core::Matrix>& inputs, std::vector<core::Matrix>* gradients) {
        core::Graph graph(true);
        std::vector<core::Tensor*> tensors;
        for (const core::Matrix& m : inputs) {
            core::Tensor* t = graph.new_tensor(m.rows(), m.cols(), true);
            t->value = m;
            tensors.push_back(t);
        }
        core::Tensor* out = recording(graph, tensors);
        const core::Matrix probe =
            random_matrix(static_cast<int>(out->value.rows()), static_cast<int>(out->value.cols()), 7u, 0.0f);
        if (gradients) {
            out->grad = probe;
            graph.backward();
            gradients->clear();
            for (const core::Tensor* t : tensors) gradients->push_back(t->grad);
        }
        return out->value.cast<double>().cwiseProduct(probe.cast<double>()).sum();
    };
}

}  // namespace vornix::testing
