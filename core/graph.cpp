#include "core/graph.h"

namespace vornix::core {

namespace {

using Eigen::Index;

// Eigen hands a blocked product to OpenMP workers once it has 50000
// multiply-adds per thread, and splits it over the rows of the (row-major)
// result. Measured at 15 threads, that pays only when the product is large and
// every thread gets a slab of rows: a 32x64x128 product ran at 0.6 times its
// one-thread rate and a 64x784x256 one at 1.0, while 784x64x256 ran 6 times
// faster. Products that fail either test run Eigen's own kernel on the calling
// thread instead. Vector and coefficient-wise products (one row, one column, or
// tiny sizes) never go parallel in Eigen and keep its own paths.
constexpr double min_parallel_product_work = 1 << 21;
constexpr Index min_parallel_rows_per_thread = 8;

bool product_stays_on_calling_thread(Index rows, Index cols, Index depth) {
    const bool blocked = rows > 1 && cols > 1 && depth > 0 && rows + cols + depth >= EIGEN_GEMM_TO_COEFFBASED_THRESHOLD;
    if (!blocked) return false;
    const double work = static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth);
    return work < min_parallel_product_work || rows < min_parallel_rows_per_thread * Eigen::nbThreads();
}

// dst (rows x cols) += lhs (rows x depth) * rhs (depth x cols) with Eigen's
// blocked kernel and one-thread blocking, as Eigen itself runs it at one thread.
// A transposed row-major operand is the column-major matrix on the same data.
template <int LhsOrder, int RhsOrder>
void add_product_on_calling_thread(Matrix& dst, const float* lhs, Index lhs_stride, const float* rhs,
                                   Index rhs_stride, Index depth) {
    using namespace Eigen::internal;
    gemm_blocking_space<Eigen::RowMajor, float, float, Eigen::Dynamic, Eigen::Dynamic, Eigen::Dynamic> blocking(
        dst.rows(), dst.cols(), depth, 1, true);
    general_matrix_matrix_product<Index, float, LhsOrder, false, float, RhsOrder, false, Eigen::RowMajor, 1>::run(
        dst.rows(), dst.cols(), depth, lhs, lhs_stride, rhs, rhs_stride, dst.data(), 1, dst.cols(), 1.0f, blocking);
}

}  // namespace

Graph::Graph(bool grad_enabled) : grad_enabled_(grad_enabled) {
    tape_.reserve(reserved_tape_entries);
}

Tensor* Graph::new_tensor(Eigen::Index rows, Eigen::Index cols, bool requires_grad) {
    const bool tracked = grad_enabled_ && requires_grad;
    if (used_ < tensors_.size()) {
        Tensor& slot = tensors_[used_];
        reshape(slot.value, rows, cols);
        if (tracked) {
            reshape(slot.grad, rows, cols);
            slot.grad.setZero();
        }
        slot.requires_grad = tracked;
    } else {
        tensors_.emplace_back(make_matrix(rows, cols), tracked);
    }
    return &tensors_[used_++];
}

void Graph::reset() {
    tape_.clear();
    used_ = 0;
}

Tensor* Graph::record(OpKind kind, Tensor* a, Tensor* b, Tensor* out, float alpha) {
    if (out->requires_grad) tape_.push_back(TapeEntry{kind, a, b, out, alpha});
    return out;
}

// Each operation below is followed, in TapeEntry::backward, by the case that
// propagates through it; products accumulate straight into their destination.

Tensor* Graph::matmul(Tensor* a, Tensor* b) {
    Tensor* out = new_tensor(a->value.rows(), b->value.cols(), a->requires_grad || b->requires_grad);
    const Matrix& x = a->value;  // (r, k)
    const Matrix& w = b->value;  // (k, c)
    if (product_stays_on_calling_thread(x.rows(), w.cols(), x.cols())) {
        out->value.setZero();
        add_product_on_calling_thread<Eigen::RowMajor, Eigen::RowMajor>(out->value, x.data(), x.cols(), w.data(),
                                                                         w.cols(), x.cols());
    } else {
        out->value.noalias() = x * w;
    }
    return record(OpKind::MatMul, a, b, out, 0.0f);
}

Tensor* Graph::add_bias(Tensor* x, Tensor* bias) {
    Tensor* out = new_tensor(x->value.rows(), x->value.cols(), x->requires_grad || bias->requires_grad);
    out->value.noalias() = x->value.rowwise() + bias->value.row(0);
    return record(OpKind::AddBias, x, bias, out, 0.0f);
}

Tensor* Graph::relu(Tensor* x) {
    Tensor* out = new_tensor(x->value.rows(), x->value.cols(), x->requires_grad);
    const float* in = x->value.data();
    float* dst = out->value.data();
    const Eigen::Index n = x->value.size();
    for (Eigen::Index k = 0; k < n; ++k) dst[k] = in[k] < 0.0f ? 0.0f : in[k];
    return record(OpKind::Relu, x, nullptr, out, 0.0f);
}

Tensor* Graph::leaky_relu(Tensor* x, float alpha) {
    Tensor* out = new_tensor(x->value.rows(), x->value.cols(), x->requires_grad);
    const float* in = x->value.data();
    float* dst = out->value.data();
    const Eigen::Index n = x->value.size();
    // Picking the factor rather than the product keeps the loop free of branches,
    // so it vectorises; x * 1 is x exactly, so the values are those of the select.
    for (Eigen::Index k = 0; k < n; ++k) dst[k] = in[k] * (in[k] > 0.0f ? 1.0f : alpha);
    return record(OpKind::LeakyRelu, x, nullptr, out, alpha);
}

void Graph::backward() {
    for (auto entry = tape_.rbegin(); entry != tape_.rend(); ++entry) entry->backward();
}

void TapeEntry::backward() const {
    const Matrix& g = out->grad;  // (rows of out, cols of out)
    switch (kind) {
        case OpKind::MatMul:
            // d(a b)/da = G b^T, d(a b)/db = a^T G
            if (a->requires_grad) {
                const Matrix& w = b->value;  // (k, c)
                if (product_stays_on_calling_thread(g.rows(), w.rows(), g.cols())) {
                    add_product_on_calling_thread<Eigen::RowMajor, Eigen::ColMajor>(a->grad, g.data(), g.cols(),
                                                                                     w.data(), w.cols(), g.cols());
                } else {
                    a->grad.noalias() += g * w.transpose();
                }
            }
            if (b->requires_grad) {
                const Matrix& x = a->value;  // (r, k)
                if (product_stays_on_calling_thread(x.cols(), g.cols(), x.rows())) {
                    add_product_on_calling_thread<Eigen::ColMajor, Eigen::RowMajor>(b->grad, x.data(), x.cols(),
                                                                                     g.data(), g.cols(), x.rows());
                } else {
                    b->grad.noalias() += x.transpose() * g;
                }
            }
            break;
        case OpKind::AddBias:
            // The bias row is broadcast over every sample, so it collects the column sums.
            if (a->requires_grad) a->grad += g;
            if (b->requires_grad) b->grad.row(0) += g.colwise().sum();
            break;
        case OpKind::Relu: {
            // The test is on the input, strictly positive: 0, -0 and NaN pass nothing.
            if (!a->requires_grad) break;
            const float* in = a->value.data();
            const float* go = g.data();
            float* ga = a->grad.data();
            const Eigen::Index n = a->value.size();
            // Adding -0 leaves every value bit for bit as it was (+0 and -0
            // included), so "add nothing" becomes a branch-free select that
            // vectorises.
            for (Eigen::Index k = 0; k < n; ++k) ga[k] += in[k] > 0.0f ? go[k] : -0.0f;
            break;
        }
        case OpKind::LeakyRelu: {
            // Same test as Relu: 0, -0 and NaN inputs take the alpha-scaled branch.
            if (!a->requires_grad) break;
            const float* in = a->value.data();
            const float* go = g.data();
            float* ga = a->grad.data();
            const float slope = alpha;
            const Eigen::Index n = a->value.size();
            // As in the forward pass, the factor is picked: g * 1 is g exactly.
            for (Eigen::Index k = 0; k < n; ++k) ga[k] += go[k] * (in[k] > 0.0f ? 1.0f : slope);
            break;
        }
    }
}

}  // namespace vornix::core
