#include "core/sgd.h"

#include "core/parallel_ranges.h"

namespace vornix::core {

void SGD::set_parameters(const std::vector<Tensor*>& list) {
    if (&list == &params) return;
    std::vector<Tensor*> copy(list);
    params.swap(copy);
}

namespace {

// A function of its own for the reason Adam's update is: it vectorises
// however the range reaches it.
void update_range(float* __restrict value, const float* __restrict grad, Eigen::Index begin, Eigen::Index end,
                  const float lr) {
    for (Eigen::Index k = begin; k < end; ++k) value[k] = value[k] - grad[k] * lr;
}

}  // namespace

void SGD::step() {
    const float lr = learning_rate;
    for (Tensor* p : params) {
        if (!p->requires_grad) continue;
        float* value = p->value.data();
        const float* grad = p->grad.data();
        for_element_ranges(p->value.size(),
                           [=](Eigen::Index begin, Eigen::Index end) { update_range(value, grad, begin, end, lr); });
    }
}

}  // namespace vornix::core
