#include "core/model.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <exception>
#include <iostream>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include "kernels/parallel_ranges.h"
#include "kernels/row_copy.h"
#include "core/graph.h"
#include "core/layer_tree.h"
#include "core/prediction_blocks.h"
#include "core/random.h"
#include "runtime/call_tracking.h"

namespace vornix::core {

namespace {

void clear_gradients(const std::vector<Tensor*>& params) {
    for (Tensor* p : params) {
        if (!p->requires_grad) continue;
        float* grad = p->grad.data();
        for_element_ranges(p->grad.size(),
                           [&](Eigen::Index begin, Eigen::Index end) { std::fill(grad + begin, grad + end, 0.0f); });
    }
}

// Where each entry of `list` stands in `all`, of which it is a subsequence:
// the list was the whole enumeration when handed over, and layers are only
// ever added since. Earliest matches suffice, as a repeated entry is the same
// tensor wherever it stands.
std::vector<std::size_t> positions_in(const std::vector<Tensor*>& all, const std::vector<Tensor*>& list) {
    std::vector<std::size_t> positions;
    positions.reserve(list.size());
    std::size_t next = 0;
    for (const Tensor* entry : list) {
        while (next < all.size() && all[next] != entry) ++next;
        assert(next < all.size());
        positions.push_back(next++);
    }
    return positions;
}

// The entries of `all` at `positions`; throws std::invalid_argument unless
// the positions increase and lie within it.
std::vector<Tensor*> entries_at(const std::vector<Tensor*>& all, const std::vector<std::size_t>& positions) {
    std::vector<Tensor*> list;
    list.reserve(positions.size());
    for (std::size_t k = 0; k < positions.size(); ++k) {
        if (positions[k] >= all.size() || (k > 0 && positions[k] <= positions[k - 1])) {
            throw std::invalid_argument("Model state lists parameter position " + std::to_string(positions[k]) +
                                        " at entry " + std::to_string(k) +
                                        "; positions must increase and lie below the model's " +
                                        std::to_string(all.size()) + " parameters.");
        }
        list.push_back(all[positions[k]]);
    }
    return list;
}

// The output of a forward pass through the leaves of a tree.
Tensor* apply_leaves(const std::vector<Layer*>& leaves, Graph& graph, Tensor* input) {
    Tensor* x = input;
    for (Layer* leaf : leaves) x = leaf->forward(graph, x);
    return x;
}

using Mode = CallGate::Mode;
using Eigen::Index;

// result (rows x outputs) = root's prediction of X in thread blocks of
// block_rows rows (prediction_blocks.h), each run whole by one thread of a team
// on a graph of that thread's own. The blocks go to the team in rounds of
// round_blocks, each round under a lease of its own, so that the team follows
// the machine's load through a long call as the passes of the team route do
// (a lease taken once for a whole call kept a count of threads sampled at a busy
// moment for all of it). The last block ends with the batch and writes only
// the rows the one before it did not, so no two threads write the same row.
void predict_in_thread_blocks(Layer& root, const MatrixView& X, Index block_rows, Index round_blocks,
                              const Model::CancellationCheck& cancelled, Matrix& result) {
    const Index rows = X.rows(), outputs = result.cols();
    const Index blocks = block_count(rows, block_rows);
    std::vector<std::unique_ptr<Graph>> graphs;
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    const auto prepare = [&](int workers) {
        while (graphs.size() < static_cast<std::size_t>(workers)) graphs.push_back(std::make_unique<Graph>(false));
    };
    const auto run_block = [&](Index block, int worker) {
        if (failed.load(std::memory_order_relaxed)) return;
        try {
            Graph& graph = *graphs[static_cast<std::size_t>(worker)];
            const Index first = block_start(rows, block_rows, block);
            const MatrixView block_of_x(X.middleRows(first, block_rows));  // (block_rows, d), read in place
            const Tensor* output = forward_through(root, graph, block_of_x);  // (block_rows, outputs)
            const Index own = block * block_rows;
            std::copy(output->value.data() + (own - first) * outputs, output->value.data() + block_rows * outputs,
                      result.data() + own * outputs);
            graph.reset();
        } catch (...) {
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    for (Index round = 0; round < blocks && !failure; round += round_blocks) {
        // On the calling thread between rounds, where no team is at work: an
        // exception it throws leaves with no block in flight.
        if (round > 0 && cancelled) cancelled();
        for_each_part_on_workers(std::min(round_blocks, blocks - round), prepare,
                                 [&](Index part, int worker) { run_block(round + part, worker); });
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

Model::Model(std::shared_ptr<LayerContainer> root) : root_(std::move(root)) {
    if (!root_ || root_.use_count() != 1 || !root_->children().empty()) {
        throw std::invalid_argument("A Model's root must be an empty container that nothing else holds.");
    }
}

void Model::add(std::shared_ptr<Layer> layer, const char* empty) {
    CallMarks marks("add");
    marks.take_model(root_->gate(), Mode::exclusive);
    if (optimizer_) marks.take(optimizer_->gate(), Mode::exclusive, "the", optimizer_->kind(), " optimizer it uses");
    if (!layer) throw std::invalid_argument(std::string("Model.add expects a layer, got ") + empty + ".");
    // Only an optimizer that still holds this model's list is handed the
    // longer one. One that has gone to another model since (compiled there, or
    // kept by the original of a copy) stays with it, its moments untouched;
    // fit here refuses until the next compile, as it did before the add.
    const bool rebind = optimizer_ && optimizer_->is_bound_to(root_.get());
    // Whatever can fail comes first and changes nothing; the commit cannot fail:
    // room is reserved, and the root, never handed out and in no container, is
    // neither the layer nor inside it.
    root_->reserve(root_->children().size() + 1);
    std::vector<Tensor*> list;
    if (rebind) {
        list = root_->parameters();
        const std::vector<Tensor*> added = layer->parameters();
        list.insert(list.end(), added.begin(), added.end());
        optimizer_->bind(list, root_);
    }
    root_->append(std::move(layer));
    if (rebind) params_ = std::move(list);
}

void Model::compile(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
                    std::shared_ptr<Regularizer> regularizer) {
    CallMarks marks("compile");
    marks.take_model(root_->gate(), Mode::exclusive);
    // The optimizer the model had is only let go of, so it is not marked: a fit
    // of another model may go on using it.
    if (optimizer) marks.take(optimizer->gate(), Mode::exclusive, "the", optimizer->kind(), " optimizer it is given");
    if (!optimizer || !loss_fn) throw std::invalid_argument("Optimizer and loss function must be provided.");
    std::vector<Tensor*> list = root_->parameters();
    optimizer->bind(list, root_);
    optimizer_ = std::move(optimizer);
    loss_ = std::move(loss_fn);
    regularizer_ = std::move(regularizer);
    params_ = std::move(list);
}

namespace {

// A fit keeps its graph for the next one, and predictions one arena per
// model: its tensors and packing space are then already grown, where a new
// graph's memory is fresh from the operating system and faulted in page by
// page (by every thread of the first batch at once, in a fit), which short
// fits and predictions pay for in a large share of their time
// (benchmarks/NOTES.md). A graph that grew past this many elements (64 MiB)
// is released when the call ends.
constexpr std::size_t kept_graph_elements = std::size_t(1) << 24;

}  // namespace

Model::~Model() { delete spare_prediction_graph_.load(std::memory_order_acquire); }

Matrix Model::predict(const MatrixView& X, const CancellationCheck& cancelled) {
    CallMarks marks("predict");
    if (cancelled) marks.runs_callbacks();
    marks.take_model(root_->gate(), Mode::shared);
    mark_layers_below(marks, *root_, Mode::shared);
    const CallInFlight call;
    // An input too large for the engine's matrices is refused before any of it is read.
    check_element_count(X.rows(), X.cols());
    const Index rows = X.rows();
    Index block_rows = rows;
    Matrix result;
    if (rows > min_block_rows) {
        // A pass over zero rows checks every layer's width against X, as the
        // first block would, and gives the widths of the block's intermediates.
        Graph widths(false);
        const Tensor* output = forward_through(*root_, widths, widths.new_tensor(0, X.cols(), false));
        const Index thread_rows = thread_block_rows(widths.row_elements());
        if (omp_get_max_threads() > 1 && thread_rows > 0 && block_count(rows, thread_rows) >= thread_round_blocks) {
            result = make_matrix(rows, output->value.cols());
            predict_in_thread_blocks(*root_, X, thread_rows, thread_round_blocks, cancelled, result);
            return result;
        }
        block_rows = std::min(rows, prediction_block_rows(widths.row_elements()));
        if (block_rows < rows) result = make_matrix(rows, output->value.cols());
    }
    // Taken out while in use, so that predicts overlapping on other threads
    // find none and make their own. (An arena per thread would need a
    // thread_local with a destructor, whose registration on a thread's first
    // call ends the process when that allocation fails.)
    std::unique_ptr<Graph> graph(spare_prediction_graph_.exchange(nullptr, std::memory_order_acquire));
    if (!graph) graph = std::make_unique<Graph>(false);
    const Index blocks = block_count(rows, block_rows);
    for (Index block = 0; block < blocks; ++block) {
        if (block > 0 && cancelled) cancelled();
        const Index first = block_start(rows, block_rows, block);
        const MatrixView block_of_x(X.middleRows(first, block_rows));  // (block_rows, d), read in place
        const Tensor* output = forward_through(*root_, *graph, block_of_x);  // (block_rows, outputs)
        if (blocks == 1) {
            result = output->value;
        } else {
            copy_rows(output->value.data(), result.cols(), block_rows, result.cols(),
                      result.data() + first * result.cols(), result.cols());
        }
        graph->reset();
    }
    Graph* none = nullptr;
    if (graph->held_elements() <= kept_graph_elements &&
        spare_prediction_graph_.compare_exchange_strong(none, graph.get(), std::memory_order_release,
                                                        std::memory_order_relaxed)) {
        graph.release();
    }
    return result;
}

void Model::check_fits_network(const std::vector<Layer*>& leaves, const MatrixView& X, const MatrixView& y) {
    // A pass over zero rows with recording off checks every layer's width
    // against X and yields the output width, touching no parameter, gradient
    // or generator state.
    Graph graph(false);
    Tensor* input = graph.new_tensor(0, X.cols(), false);
    const Tensor* output = apply_leaves(leaves, graph, input);
    if (output->value.cols() != y.cols()) {
        throw std::invalid_argument("Model output has " + std::to_string(output->value.cols()) +
                                    " columns for X of shape " + shape_text(X.rows(), X.cols()) + ", but y has shape " +
                                    shape_text(y.rows(), y.cols()) + ".");
    }
}

void Model::check_fit_arguments(const std::vector<Layer*>& leaves, const MatrixView& X, const MatrixView& y,
                                std::int32_t batch_size) const {
    if (X.rows() != y.rows()) throw std::invalid_argument("Number of samples in X and y must match.");
    if (batch_size < 1) {
        throw std::invalid_argument("batch_size must be at least 1, got " + std::to_string(batch_size) + ".");
    }
    // Stepping a list owned by another model would train that model (or freed
    // memory) while this one's gradients were never cleared.
    if (!optimizer_->is_bound_to(root_.get())) {
        throw std::runtime_error("Optimizer is bound to another model; compile this model again.");
    }
    // Inputs too large for the engine's matrices are refused before the sample
    // order or any copy is made, and before a byte of them is read.
    check_element_count(X.rows(), X.cols());
    check_element_count(y.rows(), y.cols());
    // Rows without a single value still cost the sample order, a minute and
    // gigabytes for hundreds of millions of them (benchmarks/NOTES.md).
    if (X.rows() > 0 && X.cols() == 0 && y.cols() == 0) {
        throw std::invalid_argument("X of shape " + shape_text(X.rows(), X.cols()) + " and y of shape " +
                                    shape_text(y.rows(), y.cols()) + " hold no values; there is nothing to fit.");
    }
    check_fits_network(leaves, X, y);
}

namespace {

// Where each row of an epoch's mini-batches comes from. Each batch gathers its
// rows straight from X and y (source[r] is the sample at row r of this
// epoch's order), so no shuffled copy of the data is written and read again
// every epoch.
class SampleOrder {
public:
    explicit SampleOrder(Eigen::Index n) : order_(static_cast<std::size_t>(n)), source_(order_.size()) {
        std::iota(order_.begin(), order_.end(), 0);
    }

    // Draws this epoch's order from the shared generator.
    void shuffle() {
        {
            std::mt19937& rng = shared_rng();
            const auto lock = lock_shared_rng();
            shuffle_indices(rng, order_);
        }
        // order[i] says where sample i goes, not where a row comes from.
        for (std::size_t i = 0; i < order_.size(); ++i) {
            source_[static_cast<std::size_t>(order_[i])] = static_cast<std::int32_t>(i);
        }
    }

    Eigen::Index source(Eigen::Index row) const { return source_[static_cast<std::size_t>(row)]; }

private:
    std::vector<std::int32_t> order_;
    std::vector<std::int32_t> source_;
};

// Rows [start, start + rows) of the epoch's order, from X and y into the
// batch's input and target, row by row on the threads of the products that
// read them, where the calling thread alone kept every other core waiting
// (benchmarks/NOTES.md).
void gather_batch(const SampleOrder& order, Eigen::Index start, const MatrixView& X, const MatrixView& y, Tensor* input,
                  Tensor* target) {
    const Eigen::Index rows = input->value.rows();
    for_each_part(rows * (X.cols() + y.cols()), rows, [&](Eigen::Index r) {
        const Eigen::Index sample = order.source(start + r);
        input->value.row(r) = X.row(sample);
        target->value.row(r) = y.row(sample);
    });
}

// "Epoch e | Loss: l" on std::cout. A failed write (a full disk, a closed
// pipe) leaves std::cout's error state set for the life of the process, and
// every later line would be dropped with it.
void print_progress(std::int32_t epoch, float epoch_loss) {
    std::cout.clear();
    std::cout << "Epoch " << epoch << " | Loss: " << epoch_loss << std::endl;
}

// Stops after n_iter_no_change epochs in a row whose loss is not below the
// best so far by more than tol. Compared with the best loss, not the previous
// epoch's; a NaN loss (or tol) never improves.
class EarlyStopping {
public:
    EarlyStopping(float tol, std::int32_t n_iter_no_change) : tol_(tol), patience_(n_iter_no_change) {}

    bool should_stop(float epoch_loss) {
        if (best_loss_ - epoch_loss > tol_) {
            best_loss_ = epoch_loss;
            epochs_without_improvement_ = 0;
            return false;
        }
        return ++epochs_without_improvement_ >= patience_;
    }

private:
    float tol_;
    std::int32_t patience_;
    float best_loss_ = std::numeric_limits<float>::infinity();
    std::int32_t epochs_without_improvement_ = 0;
};

}  // namespace

void Model::train_step(Graph& graph, const std::vector<Layer*>& leaves, Tensor* input, Tensor* target,
                       float& loss_sum) {
    Tensor* prediction = apply_leaves(leaves, graph, input);
    loss_sum = loss_sum + loss_->compute(prediction, target);
    graph.backward();
    if (regularizer_) loss_sum = loss_sum + regularizer_->apply(params_);
    optimizer_->step_and_clear_gradients();
    graph.reset();
}

void Model::fit(const MatrixView& X, const MatrixView& y, std::int32_t epochs, std::int32_t batch_size, float tol,
                std::int32_t n_iter_no_change, bool verbose, const CancellationCheck& cancelled) {
    CallMarks marks("fit");
    if (cancelled) marks.runs_callbacks();
    marks.take_model(root_->gate(), Mode::exclusive);
    if (!loss_ || !optimizer_) throw std::runtime_error("Model must be compiled before fitting.");
    marks.take(optimizer_->gate(), Mode::exclusive, "the", optimizer_->kind(), " optimizer it uses");
    mark_layers_below(marks, *root_, Mode::exclusive);
    const CallInFlight call;
    // The marks keep the tree as it is for the whole fit.
    const std::vector<Layer*> leaves = leaf_layers(*root_);
    check_fit_arguments(leaves, X, y, batch_size);
    if (epochs <= 0) return;

    // Taken out for the fit and put back only when it ends normally: a fit
    // cut short by an error or Ctrl-C lets its graph go.
    std::unique_ptr<Graph> kept = std::move(training_graph_);
    if (!kept) kept = std::make_unique<Graph>(true);
    Graph& graph = *kept;
    // Every mini-batch starts from zero gradients. A listed tensor can arrive
    // with some: from a fit interrupted mid-batch, or from forward passes it
    // took part in before it joined the list (a layer added to a nested
    // Sequential after compile).
    clear_gradients(optimizer_->params);

    const Eigen::Index n = X.rows();
    SampleOrder order(n);
    EarlyStopping stopping(tol, n_iter_no_change);
    const std::int32_t report_every = std::max(1, epochs / 10);
    for (std::int32_t epoch = 0; epoch < epochs; ++epoch) {
        // An epoch over no rows has no batch to check before: without this,
        // a fit on no rows ran to its last epoch before it was stopped.
        if (n == 0 && cancelled) cancelled();
        order.shuffle();
        float loss_sum = 0.0f;
        std::int32_t batches = 0;
        for (Eigen::Index start = 0; start < n; start += batch_size) {
            if (cancelled) cancelled();
            const Eigen::Index rows = std::min<Eigen::Index>(batch_size, n - start);
            Tensor* input = graph.new_tensor(rows, X.cols(), false);
            Tensor* target = graph.new_tensor(rows, y.cols(), false);
            gather_batch(order, start, X, y, input, target);
            train_step(graph, leaves, input, target, loss_sum);
            ++batches;
        }
        const float epoch_loss = loss_sum / static_cast<float>(batches);
        if (verbose && (epoch % report_every == 0 || epoch == epochs - 1)) print_progress(epoch, epoch_loss);
        if (stopping.should_stop(epoch_loss)) break;
    }
    // Every batch ends in a reset, but a kept graph must hold no tape whatever
    // path the loop took out.
    graph.reset();
    if (graph.held_elements() <= kept_graph_elements) training_graph_ = std::move(kept);
}

ModelState Model::state(const char* call) {
    CallMarks marks(call);
    marks.take_model(root_->gate(), Mode::shared);
    ModelState result{root_->children(), optimizer_, loss_, regularizer_, std::nullopt};
    // Its binding and moments are read, so no step or compile may run meanwhile.
    if (optimizer_) marks.take(optimizer_->gate(), Mode::shared, "the", optimizer_->kind(), " optimizer it uses");
    if (optimizer_ && optimizer_->is_bound_to(root_.get())) {
        result.training =
            ModelState::Training{positions_in(root_->parameters(), optimizer_->params), optimizer_->state()};
    }
    return result;
}

std::shared_ptr<Model> Model::from_state(const ModelState& state, std::shared_ptr<LayerContainer> root,
                                         const char* call) {
    if (!state.optimizer != !state.loss || (state.regularizer && !state.optimizer)) {
        throw std::invalid_argument(
            "Model state must hold an optimizer and a loss function (and perhaps a "
            "regularizer), or none of them.");
    }
    if (state.training && !state.optimizer) {
        throw std::invalid_argument("Model state holds an optimizer state but no optimizer.");
    }
    auto model = std::make_shared<Model>(std::move(root));
    for (const std::shared_ptr<Layer>& layer : state.layers) model->add(layer);
    if (!state.optimizer) return model;

    std::vector<Tensor*> list;
    if (state.training) {
        list = entries_at(model->root_->parameters(), state.training->positions);
        state.optimizer->check_state(list, state.training->optimizer_state);
    }
    model->optimizer_ = state.optimizer;
    model->loss_ = state.loss;
    model->regularizer_ = state.regularizer;
    if (!state.training) return model;
    CallMarks marks(call);
    marks.take(state.optimizer->gate(), Mode::exclusive, "the", state.optimizer->kind(), " optimizer it is given");
    // An optimizer serving a live model stays with it: restoring must not
    // take it from a model that is still in use (a shallow copy's original).
    if (!state.optimizer->is_bound()) {
        model->params_ = std::move(list);
        model->optimizer_->bind(model->params_, model->root_);
        model->optimizer_->restore_state(state.training->optimizer_state);
    }
    return model;
}

}  // namespace vornix::core
