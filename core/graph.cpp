#include "core/graph.h"

#include <algorithm>
#include <stdexcept>

#include "kernels/parallel_ranges.h"
#include "kernels/row_copy.h"

namespace vornix::core {

using Eigen::Index;

Graph::Graph(bool grad_enabled) : grad_enabled_(grad_enabled) {
    // A graph that records nothing never appends to its tape.
    if (grad_enabled_) tape_.reserve(reserved_tape_entries);
}

Tensor* Graph::new_tensor(Eigen::Index rows, Eigen::Index cols, bool requires_grad) {
    Tensor* t = new_output(rows, cols, requires_grad);
    if (t->requires_grad) {
        float* grad = t->grad.data();
        for_element_ranges(t->grad.size(), [=](Index begin, Index end) { std::fill(grad + begin, grad + end, 0.0f); });
    }
    return t;
}

Tensor* Graph::new_output(Eigen::Index rows, Eigen::Index cols, bool requires_grad) {
    const bool tracked = grad_enabled_ && requires_grad;
    if (used_ < tensors_.size()) {
        Tensor& slot = tensors_[used_];
        resize_uninitialised(slot.value, rows, cols);
        if (tracked) resize_uninitialised(slot.grad, rows, cols);
        slot.requires_grad = tracked;
    } else {
        tensors_.emplace_back(make_matrix(rows, cols), tracked);
    }
    return &tensors_[used_++];
}

std::size_t Graph::held_elements() const {
    std::size_t held = 0;
    for (const Tensor& t : tensors_) held += static_cast<std::size_t>(t.value.size() + t.grad.size());
    return held;
}

std::size_t Graph::row_elements() const {
    std::size_t elements = 0;
    for (std::size_t k = 0; k < used_; ++k) elements += static_cast<std::size_t>(tensors_[k].value.cols());
    return elements;
}

void Graph::reset() {
    tape_.clear();
    used_ = 0;
}

Tensor* Graph::record(OpKind kind, Tensor* a, Tensor* b, Tensor* out, float alpha) {
    if (out->requires_grad) tape_.push_back(TapeEntry{kind, a, b, out, alpha});
    return out;
}

namespace {

// The start of the grad an elementwise pass clears as it writes the value
// (one pass over the threads instead of two), or null when `out` has none.
float* grad_to_clear(Tensor* out) { return out->requires_grad ? out->grad.data() : nullptr; }

void clear(float* grad, Index begin, Index end) {
    if (grad) std::fill(grad + begin, grad + end, 0.0f);
}

}  // namespace

// Each operation is followed by the backward step that propagates through its
// tape entry: it adds the entry's contributions into the grads of the inputs
// that require them and only reads out->grad. Products accumulate straight
// into their destination.

Tensor* Graph::matmul(Tensor* a, Tensor* b) {
    Tensor* out = new_tensor(a->value.rows(), b->value.cols(), a->requires_grad || b->requires_grad);
    assign_product(out->value, a->value, Operand::AsStored, b->value, Operand::AsStored, packing_);  // (r, k) x (k, c)
    return record(OpKind::MatMul, a, b, out, 0.0f);
}

namespace {

void matmul_backward(const TapeEntry& e, PackingSpace& packing) {
    const Matrix& g = e.out->grad;
    // d(a b)/da = G b^T, d(a b)/db = a^T G
    if (e.a->requires_grad) add_product(e.a->grad, g, Operand::AsStored, e.b->value, Operand::Transposed, packing);
    if (e.b->requires_grad) add_product(e.b->grad, e.a->value, Operand::Transposed, g, Operand::AsStored, packing);
}

}  // namespace

Tensor* Graph::matmul_rows(const MatrixView& rows, Tensor* b) {
    if (grad_enabled_) throw std::logic_error("Graph::matmul_rows is for a graph that records nothing.");
    Tensor* out = new_tensor(rows.rows(), b->value.cols(), false);
    prefetch_rows(rows.data(), rows.outerStride(), rows.rows(), rows.cols());
    assign_product(out->value, rows, Operand::AsStored, b->value, Operand::AsStored, packing_);
    return out;
}

Tensor* Graph::copy_in(const MatrixView& rows) {
    Tensor* t = new_tensor(rows.rows(), rows.cols(), false);
    copy_rows(rows.data(), rows.outerStride(), rows.rows(), rows.cols(), t->value.data(), rows.cols());
    return t;
}

Tensor* Graph::row_matmul(Tensor* a, const Matrix& bt) {
    Tensor* out = new_tensor(1, bt.rows(), false);
    assign_row_product(out->value, a->value, bt);
    return out;
}

namespace {

// The forward passes, from `in` into `dst`, which may be `in` itself. `grad`,
// when not null, is cleared in the same pass.

void add_bias_pass(const Tensor& x, const Tensor& bias, float* dst, float* grad) {
    const float* in = x.value.data();
    const float* row_of_bias = bias.value.data();
    const Index cols = x.value.cols();
    // A range may start and end inside a row; each piece of a row adds the
    // matching run of the bias.
    for_element_ranges(x.value.size(), [=](Index begin, Index end) {
        clear(grad, begin, end);
        for (Index k = begin; k < end;) {
            const Index col = k % cols;
            const Index stop = std::min(end, k + (cols - col));
            const float* b = row_of_bias + col;
            const float* x_part = in + k;
            float* out_part = dst + k;
            for (Index j = 0; j < stop - k; ++j) out_part[j] = x_part[j] + b[j];
            k = stop;
        }
    });
}

void relu_pass(const Tensor& x, float* dst, float* grad) {
    const float* in = x.value.data();
    for_element_ranges(x.value.size(), [=](Index begin, Index end) {
        clear(grad, begin, end);
        for (Index k = begin; k < end; ++k) dst[k] = in[k] < 0.0f ? 0.0f : in[k];
    });
}

// Picking the factor rather than the product keeps the loop free of branches,
// so it vectorises; x * 1 is x exactly, so the values are those of the select.
void leaky_relu_pass(const Tensor& x, float alpha, float* dst, float* grad) {
    const float* in = x.value.data();
    for_element_ranges(x.value.size(), [=](Index begin, Index end) {
        clear(grad, begin, end);
        for (Index k = begin; k < end; ++k) dst[k] = in[k] * (in[k] > 0.0f ? 1.0f : alpha);
    });
}

}  // namespace

Tensor* Graph::add_bias(Tensor* x, Tensor* bias) {
    Tensor* out = new_output(x->value.rows(), x->value.cols(), x->requires_grad || bias->requires_grad);
    add_bias_pass(*x, *bias, out->value.data(), grad_to_clear(out));
    return record(OpKind::AddBias, x, bias, out, 0.0f);
}

Tensor* Graph::add_bias_in_place(Tensor* x, Tensor* bias) {
    if (grad_enabled_ && !x->requires_grad && bias->requires_grad) return add_bias(x, bias);
    add_bias_pass(*x, *bias, x->value.data(), nullptr);
    return record(OpKind::AddBiasInPlace, x, bias, x, 0.0f);
}

Tensor* Graph::relu(Tensor* x) {
    Tensor* out = new_output(x->value.rows(), x->value.cols(), x->requires_grad);
    relu_pass(*x, out->value.data(), grad_to_clear(out));
    return record(OpKind::Relu, x, nullptr, out, 0.0f);
}

Tensor* Graph::relu_in_place(Tensor* x) {
    relu_pass(*x, x->value.data(), nullptr);
    return record(OpKind::ReluInPlace, x, nullptr, x, 0.0f);
}

Tensor* Graph::leaky_relu(Tensor* x, float alpha) {
    Tensor* out = new_output(x->value.rows(), x->value.cols(), x->requires_grad);
    leaky_relu_pass(*x, alpha, out->value.data(), grad_to_clear(out));
    return record(OpKind::LeakyRelu, x, nullptr, out, alpha);
}

Tensor* Graph::leaky_relu_in_place(Tensor* x, float alpha) {
    if (grad_enabled_ && x->requires_grad && alpha < 0.0f) return leaky_relu(x, alpha);
    leaky_relu_pass(*x, alpha, x->value.data(), nullptr);
    return record(OpKind::LeakyReluInPlace, x, nullptr, x, alpha);
}

namespace {

// With `in_place`, x's grad is out's and already holds g: only the bias
// collects it.
void add_bias_backward(const TapeEntry& e, bool in_place) {
    const Matrix& g = e.out->grad;
    float* ga = e.a->requires_grad && !in_place ? e.a->grad.data() : nullptr;
    const float* go = g.data();
    // The bias row is broadcast over every sample, so it collects the column
    // sums, in blocks of whole cache lines of columns, each summed over every
    // row in Eigen's order: the bits of one column sum over all of g, on the
    // pass's team rather than the calling thread alone (benchmarks/NOTES.md).
    // The same pass adds the block's columns of g into x's grad, which would
    // otherwise take a pass (and a team) of its own.
    if (e.b->requires_grad) {
        constexpr Index block = 16;
        auto sums = e.b->grad.row(0);
        const Index rows = g.rows(), cols = g.cols();
        for_each_part(g.size(), (cols + block - 1) / block, [&](Index part) {
            const Index col = part * block, width = std::min(block, cols - col);
            sums.segment(col, width) += g.middleCols(col, width).colwise().sum();
            if (!ga) return;
            for (Index r = 0; r < rows; ++r) {
                for (Index j = r * cols + col; j < r * cols + col + width; ++j) ga[j] += go[j];
            }
        });
    } else if (ga) {
        for_element_ranges(g.size(), [=](Index begin, Index end) {
            for (Index k = begin; k < end; ++k) ga[k] += go[k];
        });
    }
}

// The test is on the input, strictly positive: 0, -0 and NaN pass nothing.
void relu_backward(const TapeEntry& e) {
    if (!e.a->requires_grad) return;
    const float* in = e.a->value.data();
    const float* go = e.out->grad.data();
    float* ga = e.a->grad.data();
    const Eigen::Index n = e.a->value.size();
    // Adding -0 leaves every value bit for bit as it was (+0 and -0
    // included), so "add nothing" becomes a branch-free select that
    // vectorises.
    for_element_ranges(n, [=](Index begin, Index end) {
        for (Index k = begin; k < end; ++k) ga[k] += in[k] > 0.0f ? go[k] : -0.0f;
    });
}

// Written over x, the output is positive exactly where x was: max(x, 0) of a
// NaN is NaN. The grad held g alone and becomes what relu_backward adds into a
// cleared grad: 0 plus the selected value, so a -0 of g turns +0 as there.
void relu_in_place_backward(const TapeEntry& e) {
    const float* out = e.out->value.data();
    float* g = e.out->grad.data();
    for_element_ranges(e.out->value.size(), [=](Index begin, Index end) {
        for (Index k = begin; k < end; ++k) g[k] = 0.0f + (out[k] > 0.0f ? g[k] : -0.0f);
    });
}

// Same test as relu's: 0, -0 and NaN inputs take the alpha-scaled branch.
void leaky_relu_backward(const TapeEntry& e) {
    if (!e.a->requires_grad) return;
    const float* in = e.a->value.data();
    const float* go = e.out->grad.data();
    float* ga = e.a->grad.data();
    const float slope = e.alpha;
    const Eigen::Index n = e.a->value.size();
    // As in the forward pass, the factor is picked: g * 1 is g exactly.
    for_element_ranges(n, [=](Index begin, Index end) {
        for (Index k = begin; k < end; ++k) ga[k] += go[k] * (in[k] > 0.0f ? 1.0f : slope);
    });
}

// With a slope of zero or more, x * slope is never positive where x is not,
// so the output's test is x's, as for relu.
void leaky_relu_in_place_backward(const TapeEntry& e) {
    const float* out = e.out->value.data();
    float* g = e.out->grad.data();
    const float slope = e.alpha;
    for_element_ranges(e.out->value.size(), [=](Index begin, Index end) {
        for (Index k = begin; k < end; ++k) g[k] = 0.0f + g[k] * (out[k] > 0.0f ? 1.0f : slope);
    });
}

}  // namespace

void Graph::backward() {
    for (auto entry = tape_.rbegin(); entry != tape_.rend(); ++entry) entry->backward(packing_);
}

void TapeEntry::backward(PackingSpace& packing) const {
    switch (kind) {
        case OpKind::MatMul: return matmul_backward(*this, packing);
        case OpKind::AddBias: return add_bias_backward(*this, false);
        case OpKind::Relu: return relu_backward(*this);
        case OpKind::LeakyRelu: return leaky_relu_backward(*this);
        case OpKind::AddBiasInPlace: return add_bias_backward(*this, true);
        case OpKind::ReluInPlace: return relu_in_place_backward(*this);
        case OpKind::LeakyReluInPlace: return leaky_relu_in_place_backward(*this);
    }
}

}  // namespace vornix::core
