#include "core/sgd.h"

namespace vornix::core {

void SGD::set_parameters(const std::vector<Tensor*>& list) {
    if (&list != &params) params = list;
}

void SGD::step() {
    const float lr = learning_rate;
    for (Tensor* p : params) {
        if (!p->requires_grad) continue;
        p->value.array() = p->value.array() - p->grad.array() * lr;
    }
}

}  // namespace vornix::core
