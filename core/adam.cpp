#include "core/adam.h"

#include <algorithm>
#include <cmath>

#include "kernels/parallel_ranges.h"

namespace vornix::core {

void Adam::set_parameters(const std::vector<Tensor*>& list) {
    // Everything is built aside first, so a failed allocation leaves the old
    // list and moments in place.
    std::vector<Tensor*> new_params(list);
    std::vector<Matrix> new_m;
    std::vector<Matrix> new_v;
    new_m.reserve(new_params.size());
    new_v.reserve(new_params.size());
    for (const Tensor* p : new_params) {
        new_m.push_back(make_matrix(p->value.rows(), p->value.cols()));
        new_m.back().setZero();
        new_v.push_back(make_matrix(p->value.rows(), p->value.cols()));
        new_v.back().setZero();
    }
    params.swap(new_params);
    m_.swap(new_m);
    v_.swap(new_v);
    t_ = 0;
}

namespace {

struct AdamConstants {
    float beta1;
    float beta2;
    float one_minus_beta1;
    float one_minus_beta2;
    float c1;  // bias corrections for moments that start at zero
    float c2;
    float lr;
    float epsilon;
};

// One range of one tensor's update. A function of its own, taking the
// constants by value and the arrays as restrict pointers, so that it keeps
// them in registers and vectorises however the caller passes the range on (a
// lambda's captures, once it is not inlined, are reloaded on every element).
// A bias correction that has rounded to one (with the default betas, the
// first from step 165, the second from step 17,321) divides nothing: x / 1 is
// x for every float, so those instances skip the division, with the same bits.
template <bool CorrectM, bool CorrectV, bool Clear>
void update_range(float* __restrict value, float* __restrict grad, float* __restrict m, float* __restrict v,
                  Eigen::Index begin, Eigen::Index end, const AdamConstants c) {
    for (Eigen::Index k = begin; k < end; ++k) {
        const float g = grad[k];
        if (Clear) grad[k] = 0.0f;
        m[k] = c.one_minus_beta1 * g + c.beta1 * m[k];
        v[k] = (g * g) * c.one_minus_beta2 + c.beta2 * v[k];
        const float m_hat = CorrectM ? m[k] / c.c1 : m[k];
        const float v_hat = CorrectV ? v[k] / c.c2 : v[k];
        // The single-precision square root is correctly rounded, and so is the
        // double one rounded to float (53 bits hold more than twice float's
        // 24, so the second rounding never moves a result): the bits are those
        // of sqrt taken in double, at half the cost of a vector of doubles.
        const float root = std::sqrt(v_hat);
        value[k] = value[k] - (m_hat * c.lr) / (root + c.epsilon);
    }
}

template <bool Clear>
void update_range(float* value, float* grad, float* m, float* v, Eigen::Index begin, Eigen::Index end,
                  const AdamConstants c) {
    const bool correct_m = c.c1 != 1.0f, correct_v = c.c2 != 1.0f;
    if (correct_m && correct_v) update_range<true, true, Clear>(value, grad, m, v, begin, end, c);
    else if (correct_v) update_range<false, true, Clear>(value, grad, m, v, begin, end, c);
    else if (correct_m) update_range<true, false, Clear>(value, grad, m, v, begin, end, c);
    else update_range<false, false, Clear>(value, grad, m, v, begin, end, c);
}

}  // namespace

void Adam::update(bool clear_gradients) {
    ++t_;
    if (params.empty()) return;
    const AdamConstants c{beta1_,
                          beta2_,
                          1.0f - beta1_,
                          1.0f - beta2_,
                          static_cast<float>(1.0 - std::pow(static_cast<double>(beta1_), static_cast<double>(t_))),
                          static_cast<float>(1.0 - std::pow(static_cast<double>(beta2_), static_cast<double>(t_))),
                          learning_rate,
                          epsilon_};
    for (std::size_t i = 0; i < params.size(); ++i) {
        Tensor* p = params[i];
        if (!p->requires_grad) continue;
        float* value = p->value.data();
        float* grad = p->grad.data();
        float* m = m_[i].data();
        float* v = v_[i].data();
        const bool clear = clear_gradients && is_last_entry(i);
        for_element_ranges(p->value.size(), [=](Eigen::Index begin, Eigen::Index end) {
            if (clear) update_range<true>(value, grad, m, v, begin, end, c);
            else update_range<false>(value, grad, m, v, begin, end, c);
        });
    }
}

OptimizerState Adam::state() const { return {t_, {m_, v_}}; }

void Adam::take_state(const OptimizerState& state) {
    // check_state has matched every moment's element count to its tensor, whose
    // shape m_ and v_ already have; copying in place keeps their storage.
    t_ = static_cast<decltype(t_)>(state.step_count);
    for (std::size_t i = 0; i < params.size(); ++i) {
        std::copy_n(state.moments[0][i].data(), m_[i].size(), m_[i].data());
        std::copy_n(state.moments[1][i].data(), v_[i].size(), v_[i].data());
    }
}

}  // namespace vornix::core
