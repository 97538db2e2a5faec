#include "core/prediction_graphs.h"

#include <gtest/gtest.h>

#include <memory>

namespace vornix::core {
namespace {

TEST(PredictionGraphs, AReturnedGraphIsLentAgainRewound) {
    std::unique_ptr<Graph> graph = take_prediction_graph();
    graph->new_tensor(4, 8, false);
    const Graph* lent = graph.get();
    return_prediction_graph(std::move(graph));

    std::unique_ptr<Graph> again = take_prediction_graph();
    EXPECT_EQ(again.get(), lent);
    EXPECT_EQ(again->used(), 0u);
    EXPECT_EQ(again->arena_size(), 1u);  // the slot is kept, shaped as last time
    EXPECT_TRUE(again->tape().empty());
    return_prediction_graph(std::move(again));
}

TEST(PredictionGraphs, OverlappingCallsGetGraphsOfTheirOwn) {
    std::unique_ptr<Graph> first = take_prediction_graph();
    std::unique_ptr<Graph> second = take_prediction_graph();
    EXPECT_NE(first.get(), second.get());
    return_prediction_graph(std::move(first));
    return_prediction_graph(std::move(second));
}

TEST(PredictionGraphs, AGraphGrownPastTheLimitIsReleased) {
    std::unique_ptr<Graph> graph = take_prediction_graph();
    graph->new_tensor(1, static_cast<Eigen::Index>(kept_prediction_elements) + 1, false);
    return_prediction_graph(std::move(graph));

    // The pool lends the graph returned last first, so a kept large graph would come back here.
    std::unique_ptr<Graph> next = take_prediction_graph();
    EXPECT_LE(next->held_elements(), kept_prediction_elements);
    return_prediction_graph(std::move(next));
}

}  // namespace
}  // namespace vornix::core
