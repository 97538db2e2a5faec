#include <gtest/gtest.h>

#include "runtime/fork_registry.h"

// As the module's init does: a test that forks sees the engine's handlers.
int main(int argc, char** argv) {
    vornix::core::install_fork_handlers();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
