#pragma once
#include "core/regularizer.h"

namespace vornix::core {

// Weight decay: penalty 0.5 * l2 * sum(w^2) over every element of every listed
// parameter (biases included), gradient l2 * w. Not scaled by the batch size.
class L2Regularizer : public Regularizer {
public:
    static constexpr float default_l2 = 1e-4f;

    explicit L2Regularizer(float l2 = default_l2) : l2_(l2) {}
    float apply(const std::vector<Tensor*>& params) override;

    float l2() const { return l2_; }

private:
    float l2_;
};

}  // namespace vornix::core
