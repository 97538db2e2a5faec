// Prints the best GFLOP/s of an n x n x n float product in the engine's matrix
// type, the rate the training products are compared with. Run it with
// OMP_NUM_THREADS=1 for the single-thread figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/matrix.h"

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1024;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 10;
    const vornix::core::Matrix a = vornix::core::Matrix::Random(n, n);
    const vornix::core::Matrix b = vornix::core::Matrix::Random(n, n);
    vornix::core::Matrix c(n, n);
    c.noalias() = a * b;
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        c.noalias() = a * b;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // The checksum keeps the products from being optimised away.
    std::printf("{\"gflops\": %.3f, \"size\": %d, \"checksum\": %g}\n", 2.0 * n * n * n / best / 1e9, n, c.sum());
    return 0;
}
