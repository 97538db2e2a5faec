#include "core/sgd.h"

#include "kernels/parallel_ranges.h"

namespace vornix::core {

void SGD::set_parameters(const std::vector<Tensor*>& list) {
    if (&list == &params) return;
    // The copy may throw but the swap cannot, so a failure leaves params untouched.
    std::vector<Tensor*> copy(list);
    params.swap(copy);
}

namespace {

// A function of its own for the reason Adam's update is: it vectorises
// however the range reaches it.
template <bool Clear>
void update_range(float* __restrict value, float* __restrict grad, Eigen::Index begin, Eigen::Index end,
                  const float lr) {
    for (Eigen::Index k = begin; k < end; ++k) {
        const float g = grad[k];
        if (Clear) grad[k] = 0.0f;
        value[k] = value[k] - g * lr;
    }
}

}  // namespace

void SGD::update(bool clear_gradients) {
    const float lr = learning_rate;
    for (std::size_t i = 0; i < params.size(); ++i) {
        Tensor* p = params[i];
        if (!p->requires_grad) continue;
        float* value = p->value.data();
        float* grad = p->grad.data();
        // A tensor listed twice with gradient 1 and rate 0.5 moves by 1 in total, because only its
        // second entry clears.
        const bool clear = clear_gradients && is_last_entry(i);
        for_element_ranges(p->value.size(), [=](Eigen::Index begin, Eigen::Index end) {
            if (clear) update_range<true>(value, grad, begin, end, lr);
            else update_range<false>(value, grad, begin, end, lr);
        });
    }
}

}  // namespace vornix::core
