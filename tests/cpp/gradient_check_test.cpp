// Every op, layer and objective checked against central finite differences.
#include <gtest/gtest.h>

#include <memory>

#include "core/l2_regularizer.h"
#include "core/mse_loss.h"
#include "core/softmax_cross_entropy_loss.h"
#include "gradient_check.h"
#include "layers/dense_layer.h"
#include "layers/leaky_relu_layer.h"
#include "layers/relu_layer.h"
#include "layers/sequential.h"

namespace vornix::testing {
namespace {

using core::Graph;
using core::Matrix;
using core::Tensor;

// The network's parameters are taken from inputs[1..] so the check can perturb them.
Objective network_objective(std::shared_ptr<core::Layer> network) {
    return [network](const std::vector<Matrix>& inputs, std::vector<Matrix>* gradients) {
        const std::vector<Tensor*> params = network->parameters();
        for (std::size_t i = 0; i < params.size(); ++i) {
            params[i]->value = inputs[i + 1];
            params[i]->grad.setZero();
        }
        Graph graph(true);
        Tensor* x = graph.new_tensor(inputs[0].rows(), inputs[0].cols(), true);
        x->value = inputs[0];
        Tensor* out = network->forward(graph, x);
        const Matrix probe =
            random_matrix(static_cast<int>(out->value.rows()), static_cast<int>(out->value.cols()), 7u, 0.0f);
        if (gradients) {
            out->grad = probe;
            graph.backward();
            gradients->assign({x->grad});
            for (const Tensor* p : params) gradients->push_back(p->grad);
        }
        return out->value.cast<double>().cwiseProduct(probe.cast<double>()).sum();
    };
}

Objective loss_objective(std::shared_ptr<core::Loss> loss, Matrix target) {
    return [loss, target](const std::vector<Matrix>& inputs, std::vector<Matrix>* gradients) {
        // The tensors are built anew on each call, so no gradient carries over. The prediction is
        // tracked only when gradients are wanted, and compute() fills its grad directly, without a
        // graph or a backward pass.
        Tensor prediction(Matrix(inputs[0]), gradients != nullptr);
        Tensor t(Matrix(target), false);
        const double value = loss->compute(&prediction, &t);
        if (gradients) gradients->assign({prediction.grad});
        return value;
    };
}

Objective l2_objective(float l2) {
    return [l2](const std::vector<Matrix>& inputs, std::vector<Matrix>* gradients) {
        std::vector<Tensor> tensors;
        for (const Matrix& m : inputs) tensors.emplace_back(Matrix(m), true);
        // The pointers are collected in a second loop, once the vector has stopped growing:
        // emplace_back may move the tensors and would leave earlier pointers dangling.
        std::vector<Tensor*> params;
        for (Tensor& t : tensors) params.push_back(&t);
        // apply() returns the penalty and also leaves its gradient in the tensors, which are read
        // below.
        const double value = core::L2Regularizer(l2).apply(params);
        if (gradients) {
            gradients->clear();
            for (const Tensor& t : tensors) gradients->push_back(t.grad);
        }
        return value;
    };
}

// A batch of 5 x 3 becomes 5 x 4 and then 5 x 2. The second dense layer sits in a nested
// Sequential, so forward, backward and parameters() all have to reach through a container inside a
// container.
std::shared_ptr<layers::Sequential> two_layer_network() {
    auto net = std::make_shared<layers::Sequential>();
    net->add(std::make_shared<layers::DenseLayer>(3, 4));
    net->add(std::make_shared<layers::LeakyReLULayer>(0.2f));
    auto inner = std::make_shared<layers::Sequential>();
    inner->add(std::make_shared<layers::DenseLayer>(4, 2));
    inner->add(std::make_shared<layers::ReLULayer>());
    net->add(inner);
    return net;
}

// Each class index must be below cols. For example, {0, 2, 1, 2} with 3 columns gives the rows (1,
// 0, 0), (0, 0, 1), (0, 1, 0) and (0, 0, 1).
Matrix one_hot(std::initializer_list<int> classes, int cols) {
    Matrix t = Matrix::Zero(static_cast<Eigen::Index>(classes.size()), cols);
    Eigen::Index i = 0;
    for (int c : classes) t(i++, c) = 1.0f;
    return t;
}

// The softmax gradient is the exact derivative only for rows summing to 1.
Matrix soft_targets(int rows, int cols) {
    // The default margin keeps every entry at 0.1 or more once the sign is dropped, so no row sum
    // is zero in the division below.
    Matrix t = random_matrix(rows, cols, 11u).cwiseAbs();
    for (int i = 0; i < rows; ++i) t.row(i) /= t.row(i).sum();
    return t;
}

std::vector<GradientCase> cases() {
    auto net = two_layer_network();
    std::vector<Matrix> net_inputs{random_matrix(5, 3, 1u)};
    for (const Tensor* p : net->parameters())
        net_inputs.push_back(random_matrix(static_cast<int>(p->value.rows()), static_cast<int>(p->value.cols()),
                                           2u + static_cast<unsigned>(net_inputs.size())));
    return {
        {"matmul",
         {random_matrix(3, 4, 1u), random_matrix(4, 2, 2u)},
         probed_graph_objective([](Graph& g, const std::vector<Tensor*>& t) { return g.matmul(t[0], t[1]); }),
         1e-3},
        {"add_bias",
         {random_matrix(3, 2, 3u), random_matrix(1, 2, 4u)},
         probed_graph_objective([](Graph& g, const std::vector<Tensor*>& t) { return g.add_bias(t[0], t[1]); }),
         1e-3},
        {"relu",
         {random_matrix(3, 5, 5u)},
         probed_graph_objective([](Graph& g, const std::vector<Tensor*>& t) { return g.relu(t[0]); }),
         1e-3},
        {"leaky_relu",
         {random_matrix(3, 5, 6u)},
         probed_graph_objective([](Graph& g, const std::vector<Tensor*>& t) { return g.leaky_relu(t[0], 0.1f); }),
         1e-3},
        {"leaky_relu_negative_slope",
         {random_matrix(2, 4, 7u)},
         probed_graph_objective([](Graph& g, const std::vector<Tensor*>& t) { return g.leaky_relu(t[0], -0.5f); }),
         1e-3},
        {"shared_operand",
         {random_matrix(3, 3, 8u)},
         probed_graph_objective([](Graph& g, const std::vector<Tensor*>& t) { return g.matmul(t[0], g.relu(t[0])); }),
         2e-3},
        {"dense_leaky_nested_dense_relu", net_inputs, network_objective(net), 2e-3},
        {"mse",
         {random_matrix(4, 3, 9u)},
         loss_objective(std::make_shared<core::MSELoss>(), random_matrix(4, 3, 10u)),
         1e-3},
        {"softmax_one_hot",
         {random_matrix(4, 3, 12u)},
         loss_objective(std::make_shared<core::SoftmaxCrossEntropyLoss>(), one_hot({0, 2, 1, 2}, 3)),
         5e-3},
        {"softmax_soft_targets",
         {random_matrix(4, 5, 13u)},
         loss_objective(std::make_shared<core::SoftmaxCrossEntropyLoss>(), soft_targets(4, 5)),
         5e-3},
        {"l2", {random_matrix(3, 2, 14u), random_matrix(1, 2, 15u)}, l2_objective(0.3f), 1e-3},
    };
}

class GradientCheck : public ::testing::TestWithParam<GradientCase> {};

TEST_P(GradientCheck, AnalyticMatchesFiniteDifferences) {
    const GradientCase& c = GetParam();
    EXPECT_LT(normwise_gradient_error(c), c.tolerance);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(OpsLayersObjectives, GradientCheck, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<GradientCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vornix::testing
