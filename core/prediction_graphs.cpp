#include "core/prediction_graphs.h"

#include <mutex>
#include <utility>
#include <vector>

namespace vornix::core {

namespace {

// As many graphs as calls that may overlap in practice; further ones are let go.
constexpr std::size_t pool_capacity = 64;

struct Pool {
    Pool() { graphs.reserve(pool_capacity); }
    std::mutex mutex;
    std::vector<std::unique_ptr<Graph>> graphs;  // capacity reserved: push_back never allocates
};

// Never destroyed: a daemon thread may still return a graph while the process exits.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

}  // namespace

std::unique_ptr<Graph> take_prediction_graph() {
    Pool& p = pool();
    {
        const std::unique_lock<std::mutex> lock(p.mutex, std::try_to_lock);
        if (lock && !p.graphs.empty()) {
            std::unique_ptr<Graph> graph = std::move(p.graphs.back());
            p.graphs.pop_back();
            return graph;
        }
    }
    return std::make_unique<Graph>(false);
}

void return_prediction_graph(std::unique_ptr<Graph> graph) noexcept {
    graph->reset();
    if (graph->held_elements() > kept_prediction_elements) return;
    Pool& p = pool();
    const std::unique_lock<std::mutex> lock(p.mutex, std::try_to_lock);
    if (lock && p.graphs.size() < p.graphs.capacity()) p.graphs.push_back(std::move(graph));
}

}  // namespace vornix::core
