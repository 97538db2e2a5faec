#pragma once
#include <cstdint>
#include <limits>

#include "core/optimizer.h"

namespace vornix::core {

// Adaptive moments (Kingma & Ba, 2015) with beta1 0.9, beta2 0.999 and
// epsilon 1e-8 added after the square root. The bias corrections are computed
// once per step in double and rounded to single; every other operation rounds
// to single precision before the next.
class Adam : public Optimizer {
public:
    static constexpr float default_learning_rate = 0.001f;

    explicit Adam(float learning_rate = default_learning_rate) : Optimizer(learning_rate) {}

    // A fresh start on `list`: one zero (m, v) pair per entry, step count 0.
    // If memory runs out, nothing changes.
    void set_parameters(const std::vector<Tensor*>& list) override;
    const char* kind() const override { return "Adam"; }

    // Steps taken since the last set_parameters.
    std::int64_t step_count() const { return t_; }

    // The step count and the moments {m, v}.
    OptimizerState state() const override;

protected:
    void update(bool clear_gradients) override;
    std::size_t moment_kinds() const override { return 2; }
    std::int64_t max_step_count() const override { return std::numeric_limits<decltype(t_)>::max(); }
    void take_state(const OptimizerState& state) override;

private:
    std::vector<Matrix> m_;  // first moments, one per params entry, shaped like its value
    std::vector<Matrix> v_;  // second moments, likewise
    // 64 bits: a 32-bit count would overflow after 2^31 steps. Every count
    // below that converts to the same double, so the corrections are unchanged.
    std::int64_t t_ = 0;
    float beta1_ = 0.9f;
    float beta2_ = 0.999f;
    float epsilon_ = 1e-8f;
};

}  // namespace vornix::core
