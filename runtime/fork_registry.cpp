#include "runtime/fork_registry.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace vornix::core {

namespace {

std::atomic<bool> forked_child{false};
std::atomic<const ForkHooks*> hooks[max_fork_hooks] = {};
std::atomic<int> hooks_added{0};

// A set added while another thread forks is either seen whole or not at all:
// its slot is taken first and filled after.
int hooks_in_place() { return std::min(hooks_added.load(std::memory_order_acquire), max_fork_hooks); }

void before_fork() {
    for (int i = hooks_in_place() - 1; i >= 0; --i) {
        const ForkHooks* set = hooks[i].load(std::memory_order_acquire);
        if (set && set->before) set->before();
    }
}

void in_parent() {
    for (int i = 0, n = hooks_in_place(); i < n; ++i) {
        const ForkHooks* set = hooks[i].load(std::memory_order_acquire);
        if (set && set->in_parent) set->in_parent();
    }
}

void in_child() {
    forked_child.store(true, std::memory_order_relaxed);
    for (int i = 0, n = hooks_in_place(); i < n; ++i) {
        const ForkHooks* set = hooks[i].load(std::memory_order_acquire);
        if (set && set->in_child) set->in_child();
    }
}

}  // namespace

void add_fork_hooks(const ForkHooks& added) {
    const int slot = hooks_added.fetch_add(1, std::memory_order_acq_rel);
    // A ninth concept is a programming error that the tests meet first.
    if (slot >= max_fork_hooks) std::abort();
    hooks[slot].store(&added, std::memory_order_release);
}

void install_fork_handlers() {
    static const int installed = pthread_atfork(before_fork, in_parent, in_child);
    static_cast<void>(installed);
}

bool in_forked_child() { return forked_child.load(std::memory_order_relaxed); }

}  // namespace vornix::core
