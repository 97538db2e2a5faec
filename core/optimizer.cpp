#include "core/optimizer.h"

namespace vornix::core {

void Optimizer::bind(const std::vector<Tensor*>& list, const std::shared_ptr<const void>& owner) {
    set_parameters(list);
    owner_ = owner;
}

bool Optimizer::is_bound_to(const void* owner) const {
    const std::shared_ptr<const void> current = owner_.lock();
    return current && current.get() == owner;
}

}  // namespace vornix::core
