#include "core/graph.h"

#include <algorithm>

#include "core/elementwise.h"

namespace vornix::core {

namespace {

using Eigen::Index;

// Whether Eigen computes a (rows x depth) x (depth x cols) product with its
// blocked kernel, the one product path that can go parallel. Vector and
// coefficient-wise products (one row, one column, or tiny sizes) keep Eigen's
// own paths, which always run on the calling thread and pack nothing.
bool is_blocked_product(Index rows, Index cols, Index depth) {
    return rows > 1 && cols > 1 && depth > 0 && rows + cols + depth >= EIGEN_GEMM_TO_COEFFBASED_THRESHOLD;
}

// Eigen hands a blocked product to OpenMP workers once it has 50000
// multiply-adds per thread, and splits it over the rows of the (row-major)
// result. A split pays only when the product is large and every thread gets a
// slab of rows of its own; short of that the threads spend longer waking and
// waiting for each other than computing. Products that fail either test run on
// the calling thread.
constexpr double min_parallel_product_work = 1 << 21;
constexpr Index min_parallel_rows_per_thread = 8;

bool is_worth_threads(Index rows, Index cols, Index depth) {
    const Index threads = Eigen::nbThreads();
    const double work = static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth);
    return threads > 1 && work >= min_parallel_product_work && rows >= min_parallel_rows_per_thread * threads;
}

// Eigen's blocking of a product into a row-major result (computed as its
// column-major transpose, so Eigen's m runs along the result's columns and its
// n along the rows), with the packed blocks placed in a Graph's PackingSpace
// instead of memory allocated for each product. The sizes are Eigen's own, for
// one thread or, once the product is split, for the threads that share it.
class PackingBlocking : public Eigen::internal::level3_blocking<float, float> {
public:
    PackingBlocking(Index rows, Index cols, Index depth, PackingSpace& packing) : packing_(packing) {
        m_mc = cols;
        m_nc = rows;
        m_kc = depth;
        Eigen::internal::computeProductBlockingSizes<float, float, 1>(m_kc, m_mc, m_nc, Index(1));
    }

    // Called by Eigen's parallel product before it splits the work: the threads
    // share one block A that spans every column of the result, as in Eigen's own.
    void initParallel(Index rows, Index cols, Index depth, Index threads) {
        m_mc = cols;
        m_nc = rows;
        m_kc = depth;
        Index shared_m = m_mc;
        Eigen::internal::computeProductBlockingSizes<float, float, 1>(m_kc, shared_m, m_nc, threads);
    }
    void allocateA() { m_blockA = fit(packing_.lhs, m_mc * m_kc); }
    void allocateB() { m_blockB = fit(packing_.rhs, m_kc * m_nc); }

private:
    static float* fit(std::vector<float, Eigen::aligned_allocator<float>>& space, Index size) {
        if (space.size() < static_cast<std::size_t>(size)) space.resize(static_cast<std::size_t>(size));
        return space.data();
    }

    PackingSpace& packing_;
};

// dst (rows x cols) += lhs (rows x depth) * rhs (depth x cols) with Eigen's
// blocked kernel, split over OpenMP's threads by Eigen when is_worth_threads.
// A transposed row-major operand is the column-major matrix on the same data.
template <int LhsOrder, int RhsOrder>
void add_blocked_product(Matrix& dst, const float* lhs, Index lhs_stride, const float* rhs, Index rhs_stride,
                         Index depth, PackingSpace& packing) {
    using Eigen::Dynamic;
    using Lhs = Eigen::Map<const Eigen::Matrix<float, Dynamic, Dynamic, LhsOrder>, 0, Eigen::OuterStride<>>;
    using Rhs = Eigen::Map<const Eigen::Matrix<float, Dynamic, Dynamic, RhsOrder>, 0, Eigen::OuterStride<>>;
    using Kernel = Eigen::internal::general_matrix_matrix_product<Index, float, LhsOrder, false, float, RhsOrder,
                                                                  false, Eigen::RowMajor, 1>;
    const Lhs lhs_map(lhs, dst.rows(), depth, Eigen::OuterStride<>(lhs_stride));
    const Rhs rhs_map(rhs, depth, dst.cols(), Eigen::OuterStride<>(rhs_stride));
    PackingBlocking blocking(dst.rows(), dst.cols(), depth, packing);
    const Eigen::internal::gemm_functor<float, Index, Kernel, Lhs, Rhs, Matrix, PackingBlocking> product(
        lhs_map, rhs_map, dst, 1.0f, blocking);
    if (is_worth_threads(dst.rows(), dst.cols(), depth)) {
        Eigen::internal::parallelize_gemm<true>(product, dst.rows(), dst.cols(), depth, true);
    } else {
        blocking.allocateA();
        blocking.allocateB();
        product(0, dst.rows());
    }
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
            float* grad = slot.grad.data();
            for_element_ranges(slot.grad.size(),
                               [=](Index begin, Index end) { std::fill(grad + begin, grad + end, 0.0f); });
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
    if (is_blocked_product(x.rows(), w.cols(), x.cols())) {
        out->value.setZero();
        add_blocked_product<Eigen::RowMajor, Eigen::RowMajor>(out->value, x.data(), x.cols(), w.data(), w.cols(),
                                                               x.cols(), packing_);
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
    for_element_ranges(n, [=](Index begin, Index end) {
        for (Index k = begin; k < end; ++k) dst[k] = in[k] < 0.0f ? 0.0f : in[k];
    });
    return record(OpKind::Relu, x, nullptr, out, 0.0f);
}

Tensor* Graph::leaky_relu(Tensor* x, float alpha) {
    Tensor* out = new_tensor(x->value.rows(), x->value.cols(), x->requires_grad);
    const float* in = x->value.data();
    float* dst = out->value.data();
    const Eigen::Index n = x->value.size();
    // Picking the factor rather than the product keeps the loop free of branches,
    // so it vectorises; x * 1 is x exactly, so the values are those of the select.
    for_element_ranges(n, [=](Index begin, Index end) {
        for (Index k = begin; k < end; ++k) dst[k] = in[k] * (in[k] > 0.0f ? 1.0f : alpha);
    });
    return record(OpKind::LeakyRelu, x, nullptr, out, alpha);
}

void Graph::backward() {
    for (auto entry = tape_.rbegin(); entry != tape_.rend(); ++entry) entry->backward(packing_);
}

void TapeEntry::backward(PackingSpace& packing) const {
    const Matrix& g = out->grad;  // (rows of out, cols of out)
    switch (kind) {
        case OpKind::MatMul:
            // d(a b)/da = G b^T, d(a b)/db = a^T G
            if (a->requires_grad) {
                const Matrix& w = b->value;  // (k, c)
                if (is_blocked_product(g.rows(), w.rows(), g.cols())) {
                    add_blocked_product<Eigen::RowMajor, Eigen::ColMajor>(a->grad, g.data(), g.cols(), w.data(),
                                                                           w.cols(), g.cols(), packing);
                } else {
                    a->grad.noalias() += g * w.transpose();
                }
            }
            if (b->requires_grad) {
                const Matrix& x = a->value;  // (r, k)
                if (is_blocked_product(x.cols(), g.cols(), x.rows())) {
                    add_blocked_product<Eigen::ColMajor, Eigen::RowMajor>(b->grad, x.data(), x.cols(), g.data(),
                                                                           g.cols(), x.rows(), packing);
                } else {
                    b->grad.noalias() += x.transpose() * g;
                }
            }
            break;
        case OpKind::AddBias:
            // The bias row is broadcast over every sample, so it collects the column sums.
            if (a->requires_grad) {
                float* ga = a->grad.data();
                const float* go = g.data();
                for_element_ranges(g.size(), [=](Index begin, Index end) {
                    for (Index k = begin; k < end; ++k) ga[k] += go[k];
                });
            }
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
            for_element_ranges(n, [=](Index begin, Index end) {
                for (Index k = begin; k < end; ++k) ga[k] += in[k] > 0.0f ? go[k] : -0.0f;
            });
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
            for_element_ranges(n, [=](Index begin, Index end) {
                for (Index k = begin; k < end; ++k) ga[k] += go[k] * (in[k] > 0.0f ? 1.0f : slope);
            });
            break;
        }
    }
}

}  // namespace vornix::core
