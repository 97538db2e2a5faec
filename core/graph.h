#pragma once
// The differentiation context of one call.
//
// Lifecycle of a training pass:
//   1. record:  layers call matmul and the in-place forms of add_bias, relu
//               and leaky_relu; each product comes from the arena, each other
//               output is its input where it can be, and every output that
//               requires a gradient appends one TapeEntry to the tape;
//   2. seed:    the loss writes d(loss)/d(output) into the output's grad;
//   3. replay:  backward() visits the tape from the last entry to the first and
//               adds each entry's contributions into its inputs' grads;
//   4. reset:   the tape is emptied and the arena handed out again from slot 0.
// A prediction builds a Graph with recording off and only does step 1.
//
// Slots are assigned by position: after a reset the k-th new_tensor call returns
// the same Tensor as the k-th call before it, already shaped as last time, so a
// steady training loop allocates nothing.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "kernels/matrix_product.h"
#include "core/tensor.h"

namespace vornix::core {

// The *InPlace kinds record the operations that wrote over their input: out
// is then a, and its grad is a's, so backward turns out->grad into a's in
// place and reads the activations' test from the output.
enum class OpKind : std::int32_t {
    MatMul = 0,
    AddBias = 1,
    Relu = 2,
    LeakyRelu = 3,
    AddBiasInPlace = 4,
    ReluInPlace = 5,
    LeakyReluInPlace = 6,
};

// One recorded operation. The pointers do not own: they point into the arena of
// the Graph holding the entry, or at parameter tensors owned by layers.
struct TapeEntry {
    OpKind kind;
    Tensor* a;    // MatMul: left operand; otherwise the input x
    Tensor* b;    // MatMul: right operand; AddBias: the bias row; null otherwise
    Tensor* out;
    float alpha;  // LeakyRelu's slope for non-positive inputs; 0 otherwise

    // Adds this entry's contributions into the grads of the inputs that require
    // them; out->grad is only read, except by the in-place kinds, whose out->grad
    // becomes a's. Products pack their operands in `packing`.
    void backward(PackingSpace& packing) const;
};

class Graph {
public:
    static constexpr std::size_t reserved_tape_entries = 10000;

    explicit Graph(bool grad_enabled);
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // Hands out the next arena slot shaped rows x cols. The slot requires a
    // gradient only when recording is on and `requires_grad` is asked for; its
    // grad is then zeroed, otherwise left untouched. The value is never cleared.
    // Throws std::bad_alloc (graph unchanged, safe to destroy) when the element
    // count does not fit a signed 32-bit integer or memory runs out.
    Tensor* new_tensor(Eigen::Index rows, Eigen::Index cols, bool requires_grad);

    // Empties the tape (keeping its capacity) and rewinds the arena; no tensor
    // is freed, moved or cleared.
    void reset();

    // Forward operations. Shapes are the callers' promise and are not checked
    // here. Each writes a fresh slot and leaves its inputs as they were.
    Tensor* matmul(Tensor* a, Tensor* b);          // (r, k) x (k, c) -> (r, c)
    // a times the matrix whose transpose is bt, for one row with recording off
    // (assign_row_product): (1, k) x (c, k)^T -> (1, c).
    Tensor* row_matmul(Tensor* a, const Matrix& bt);
    // Rows held outside the graph (a block of a prediction's input) times b,
    // read where they lie rather than copied into a slot first (brought into
    // the cache in order beforehand, as the copy did); the bits of
    // matmul on a slot holding them. Only for a graph that records nothing,
    // as no tape entry can point at the rows: throws std::logic_error while
    // recording. (r, k) x (k, c) -> (r, c).
    Tensor* matmul_rows(const MatrixView& rows, Tensor* b);
    // A fresh slot holding a copy of `rows`, requiring no gradient.
    Tensor* copy_in(const MatrixView& rows);
    Tensor* add_bias(Tensor* x, Tensor* bias);     // (r, c) + (1, c) -> (r, c)
    Tensor* relu(Tensor* x);                       // (r, c) -> (r, c)
    Tensor* leaky_relu(Tensor* x, float alpha);    // (r, c) -> (r, c)

    // The same operations writing their result over x, for a slot of this graph
    // that nothing but this operation reads (a layer's output feeds the next
    // layer alone): a block of rows then holds one value and one grad per layer
    // rather than three, and streams a third as much through memory. The values
    // and every gradient are the bits of the operations above. Where x's own
    // value or grad would be needed, they fall back to them: add_bias while
    // recording for an x without a grad and a bias with one, and leaky_relu
    // while recording with a negative slope, whose output's sign no longer
    // tells which side of zero x was.
    Tensor* add_bias_in_place(Tensor* x, Tensor* bias);
    Tensor* relu_in_place(Tensor* x);
    Tensor* leaky_relu_in_place(Tensor* x, float alpha);

    // Replays the tape from the last entry to the first. Replaying without a
    // reset would add every contribution again.
    void backward();

    bool records() const { return grad_enabled_; }
    std::size_t used() const { return used_; }
    std::size_t arena_size() const { return tensors_.size(); }
    // Elements held by the arena's values and grads, used or not.
    std::size_t held_elements() const;
    // Elements a row takes in the values handed out since the last reset: their
    // widths added up.
    std::size_t row_elements() const;
    const std::vector<TapeEntry>& tape() const { return tape_; }

private:
    // new_tensor without clearing the grad, for an operation whose own pass
    // clears it while writing the value.
    Tensor* new_output(Eigen::Index rows, Eigen::Index cols, bool requires_grad);
    Tensor* record(OpKind kind, Tensor* a, Tensor* b, Tensor* out, float alpha);

    std::deque<Tensor> tensors_;  // never moves a tensor once appended
    std::size_t used_ = 0;
    std::vector<TapeEntry> tape_;
    PackingSpace packing_;
    bool grad_enabled_;
};

}  // namespace vornix::core
