#pragma once
#include "core/loss.h"

namespace vornix::core {

// Per-sample sum of squared errors averaged over the batch:
// loss = sum((P - T)^2) / rows, gradient 2 (P - T) / rows.
// The mean is over rows only, not rows x columns.
class MSELoss : public Loss {
public:
    float compute(Tensor* prediction, Tensor* target) override;
};

}  // namespace vornix::core
