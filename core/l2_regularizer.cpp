/*
 * Adds the decay gradient and sums the squares for the penalty in one pass over each trainable
 * parameter.
 */
#include "core/l2_regularizer.h"

namespace vornix::core {

float L2Regularizer::apply(const std::vector<Tensor*>& params) {
    const float l2 = l2_;
    const float half_l2 = l2 * 0.5f;
    float penalty = 0.0f;
    for (Tensor* p : params) {
        if (!p->requires_grad) continue;
        const float* w = p->value.data();
        float* g = p->grad.data();
        const Eigen::Index n = p->value.size();
        float squares = 0.0f;
        for (Eigen::Index k = 0; k < n; ++k) {
            // Accumulates onto the gradient already there; with l2 = 0.1, w = 2 adds 0.2.
            g[k] = w[k] * l2 + g[k];
            squares = squares + w[k] * w[k];
        }
        penalty = penalty + half_l2 * squares;
    }
    return penalty;
}

}  // namespace vornix::core
