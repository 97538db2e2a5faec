#pragma once
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/layer.h"
#include "core/layer_container.h"
#include "core/loss.h"
#include "core/optimizer.h"
#include "core/regularizer.h"
#include "kernels/matrix.h"

namespace vornix::core {

// What a model is made of, for saving it and building it again.
struct ModelState {
    std::vector<std::shared_ptr<Layer>> layers;  // as added, repeats included
    std::shared_ptr<Optimizer> optimizer;        // the three components are empty until compile
    std::shared_ptr<Loss> loss;
    std::shared_ptr<Regularizer> regularizer;  // empty when compiled without one

    // Where the optimizer stands on this model's list. Empty when the model is
    // not compiled, and when its optimizer has since been handed another
    // model's list (fit then refuses until the next compile).
    struct Training {
        // Positions, in increasing order, of the list's entries in the model's
        // parameter enumeration (depth-first, as Layer::parameters yields it).
        // All of them as a rule; fewer when a nested Sequential gained layers
        // after compile, whose parameters the list does not hold.
        std::vector<std::size_t> positions;
        OptimizerState optimizer_state;
    };
    std::optional<Training> training;
};

// Builds, trains and runs a network. Owns a root container that every added
// layer goes into, shares the optimizer, loss and regularizer attached by
// compile, and keeps the parameter list that training updates.
//
// Overlapping calls from several threads (fit and predict release the GIL) are
// refused rather than raced. Every call marks the objects it uses (CallMarks):
// predict marks the model and every layer of its tree shared; fit marks them
// exclusive, and its optimizer too; add and compile mark the model and the
// optimizer they hand a list to exclusive. The root is never handed out, so
// only this model's calls reach it, and its mark is the model's. So predicts may overlap each
// other, also on models sharing layers, while fit, add and compile overlap
// nothing that uses what they use. A refused call throws std::runtime_error at
// once and changes nothing.
class Model {
public:
    // fit's defaults for everything but the data and the epoch count.
    static constexpr std::int32_t default_batch_size = 32;
    static constexpr float default_tol = 1e-4f;
    static constexpr std::int32_t default_n_iter_no_change = 10;
    static constexpr bool default_verbose = true;

    // Called by fit before every mini-batch (and every epoch, when X has no
    // rows), when the model holds the weights
    // and optimizer state of the last complete step and no gradient. An
    // exception it throws leaves fit there, with the model usable by predict and
    // by another fit: that is how a caller stops a running fit.
    using CancellationCheck = std::function<void()>;

    // `root` is the container every added layer goes into (a Sequential): empty,
    // and held by nothing else, since the model's marks stand for its own.
    // Throws std::invalid_argument otherwise.
    explicit Model(std::shared_ptr<LayerContainer> root);
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Appends `layer` to the root; on a compiled model whose optimizer still
    // holds this model's list, also re-collects the list and hands it to the
    // optimizer (which restarts its state). An optimizer that went to another
    // model since is left with it.
    // Throws std::invalid_argument for an empty pointer, which the refusal
    // names `empty` (as the caller's language calls it), std::bad_alloc when
    // memory runs out; either way nothing changes.
    void add(std::shared_ptr<Layer> layer, const char* empty = "an empty pointer");

    // Attaches the components (regularizer may be empty) and hands the
    // parameter list to the optimizer. Throws std::invalid_argument when
    // optimizer or loss_fn is empty, std::bad_alloc when memory runs out;
    // either way nothing changes.
    void compile(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                 std::shared_ptr<Regularizer> regularizer);

    // Mini-batch training; X is (n, d), y is (n, t). Refusals, all before
    // anything changes: not compiled (runtime_error), unequal row counts,
    // batch_size < 1, X's width not fitting the network or the output not
    // fitting y, rows of X and y that hold no value at all (invalid_argument),
    // an optimizer holding another model's list (runtime_error). Prints "Epoch e | Loss: l" lines to std::cout when
    // verbose; a failed write loses that line only. `cancelled`, when set, is called before every mini-batch (see
    // CancellationCheck).
    void fit(const MatrixView& X, const MatrixView& y, std::int32_t epochs, std::int32_t batch_size, float tol,
             std::int32_t n_iter_no_change, bool verbose, const CancellationCheck& cancelled = {});

    // One forward pass with recording off; (n, d) -> (n, outputs). Needs no
    // compile. Throws std::invalid_argument when X's width does not fit.
    // `cancelled`, when set, is called before every block but the first (see
    // prediction_blocks.h), or where threads each run blocks whole, before
    // every round of them but the first; so never for a batch of one block.
    // An exception it throws leaves predict there, the model untouched.
    Matrix predict(const MatrixView& X, const CancellationCheck& cancelled = {});

    // A copy of the model's parts (the layers and components shared, the
    // optimizer's state copied). Marks the model and its optimizer shared, so
    // it is refused, named `call`, while a fit, add or compile using either
    // runs in another thread.
    ModelState state(const char* call = "state");

    // A new model made of `state`: its layers added, and when compiled, the
    // components attached. With `training` the list at those positions goes to
    // the optimizer, which continues from the given state, unless the optimizer
    // now holds the list of another model that is alive: then, as without
    // `training`, the list is not handed over and fit refuses until compile.
    // Throws std::invalid_argument, before the optimizer or anything else
    // that exists changes, for an empty layer, a loss without an optimizer or
    // the reverse, training without components, positions that are not
    // increasing or not within the enumeration, and an optimizer state that
    // does not fit the list.
    // `root` is as the constructor's; `call` names the call in a refusal of
    // the optimizer it is given while another thread uses it.
    static std::shared_ptr<Model> from_state(const ModelState& state, std::shared_ptr<LayerContainer> root,
                                             const char* call = "from_state");

private:
    // fit's refusals, in order, before anything changes.
    void check_fit_arguments(const std::vector<Layer*>& leaves, const MatrixView& X, const MatrixView& y,
                             std::int32_t batch_size) const;
    static void check_fits_network(const std::vector<Layer*>& leaves, const MatrixView& X, const MatrixView& y);

    // One mini-batch on `graph`: forward through the leaves, the loss added to
    // loss_sum, backward, the regularizer's penalty added, the optimizer's
    // step (which clears the gradients it read), and the tape reset.
    void train_step(Graph& graph, const std::vector<Layer*>& leaves, Tensor* input, Tensor* target, float& loss_sum);

    std::shared_ptr<LayerContainer> root_;
    std::shared_ptr<Optimizer> optimizer_;
    std::shared_ptr<Loss> loss_;
    std::shared_ptr<Regularizer> regularizer_;
    std::vector<Tensor*> params_;
    std::atomic<Graph*> spare_prediction_graph_{nullptr};  // owned; see predict
    std::unique_ptr<Graph> training_graph_;  // see fit
};

}  // namespace vornix::core
