#pragma once
#include "core/optimizer.h"

namespace vornix::core {

// value -= grad * learning_rate, element by element. Any rate is used as given.
class SGD : public Optimizer {
public:
    static constexpr float default_learning_rate = 0.01f;

    explicit SGD(float learning_rate = default_learning_rate) : Optimizer(learning_rate) {}
    void set_parameters(const std::vector<Tensor*>& list) override;
    const char* kind() const override { return "SGD"; }

protected:
    void update(bool clear_gradients) override;
};

}  // namespace vornix::core
