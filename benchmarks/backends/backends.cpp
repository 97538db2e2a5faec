// Side-by-side rates of the candidate product backends on the training
// products of the benchmark networks, in one process so that every backend
// sees the same machine: the engine's own product (Eigen's kernel in tiles,
// "engine"), Eigen's plain product ("eigen"), OpenBLAS and BLIS, each at its
// own threading. The engine's product and Eigen's are compiled in; OpenBLAS and BLIS are
// opened at run time, each in its own symbol scope, since both export the same
// BLAS names. Prints one JSON object per line:
//   {"shape": ..., "m":..,"k":..,"n":..,"threads":..,"backend":..,"gflops":..}
// Usage: backends [threads...]   (default: 1 and the OpenMP default)
// VORNIX_BACKENDS_SECONDS: time spent on each (shape, backend, thread count),
// VORNIX_BACKENDS_SHAPES: the shapes to run, by name, separated by ';',
// VORNIX_OPENBLAS / VORNIX_BLIS: the libraries to open instead of Debian's.
#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "kernels/matrix_product.h"

namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The row-major cblas/BLIS argument conventions, with the few values used here.
enum { CblasRowMajor = 101, CblasNoTrans = 111, CblasTrans = 112 };
using CblasSgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                            int);
using OpenblasSetThreads = void (*)(int);
// bli_sgemm's typed interface (dim_t and inc_t are 64-bit, trans_t an int
// enumeration whose 0 is "no transpose"); transposes are given as strides.
using BliSgemm = void (*)(int, int, long, long, long, const float*, const float*, long, long, const float*, long, long,
                          const float*, float*, long, long);
using BliSetThreads = void (*)(long);

struct Shape {
    const char* name;
    int m, k, n;
    bool ta, tb;  // operands as transposes of row-major storage
};

// Forward x w, weight gradient x^T g and input gradient g w^T of each layer.
const std::vector<Shape> shapes = {
    {"(a) 64-128 forward", 32, 64, 128, false, false},
    {"(a) 64-128 weight grad", 64, 32, 128, true, false},
    {"(a) 128-10 input grad", 32, 10, 128, false, true},
    {"(b) 784-256 forward", 64, 784, 256, false, false},
    {"(b) 784-256 weight grad", 784, 64, 256, true, false},
    {"(b) 256-128 input grad", 64, 128, 256, false, true},
    {"(c) 784-1024 forward", 256, 784, 1024, false, false},
    {"(c) 784-1024 weight grad", 784, 256, 1024, true, false},
    {"(c) 1024-1024 forward", 256, 1024, 1024, false, false},
    {"(c) 1024-1024 weight grad", 1024, 256, 1024, true, false},
    {"(c) 1024-1024 input grad", 256, 1024, 1024, false, true},
    {"(c) 1024-10 forward", 256, 1024, 10, false, false},
    {"(c) 1024-10 weight grad", 1024, 256, 10, true, false},
    {"(c) 1024-10 input grad", 256, 10, 1024, false, true},
    {"1024^3", 1024, 1024, 1024, false, false},
};

// The first of `paths` that opens, each library in a symbol scope of its own.
void* open_library(std::initializer_list<const char*> paths) {
    for (const char* path : paths)
        if (void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL)) return handle;
    std::fprintf(stderr, "skipping %s: not installed\n", *paths.begin());
    return nullptr;
}

bool selected(const Shape& s) {
    const char* names = std::getenv("VORNIX_BACKENDS_SHAPES");
    if (!names || !*names) return true;
    const std::string list = std::string(";") + names + ";";
    return list.find(std::string(";") + s.name + ";") != std::string::npos;
}

template <class F>
double best_seconds(const F& f, double min_total) {
    f();
    double best = 1e300, total = 0;
    int runs = 0;
    while (total < min_total || runs < 5) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, t);
        total += t;
        ++runs;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> thread_counts;
    for (int i = 1; i < argc; ++i) thread_counts.push_back(std::atoi(argv[i]));
    if (thread_counts.empty()) thread_counts = {1, omp_get_max_threads()};
    const char* openblas_path = std::getenv("VORNIX_OPENBLAS");
    const char* blis_path = std::getenv("VORNIX_BLIS");
    void* openblas = openblas_path ? open_library({openblas_path})
                                   : open_library({"/usr/lib/x86_64-linux-gnu/openblas-openmp/libopenblas.so.0"});
    void* blis = blis_path ? open_library({blis_path})
                           : open_library({"/usr/lib/x86_64-linux-gnu/blis-openmp/libblis.so.4",
                                           "/usr/lib/x86_64-linux-gnu/blis-openmp/libblis.so.3"});
    auto cblas = openblas ? reinterpret_cast<CblasSgemm>(dlsym(openblas, "cblas_sgemm")) : nullptr;
    auto openblas_threads =
        openblas ? reinterpret_cast<OpenblasSetThreads>(dlsym(openblas, "openblas_set_num_threads")) : nullptr;
    auto bli_sgemm = blis ? reinterpret_cast<BliSgemm>(dlsym(blis, "bli_sgemm")) : nullptr;
    auto bli_threads = blis ? reinterpret_cast<BliSetThreads>(dlsym(blis, "bli_thread_set_num_threads")) : nullptr;
    const double min_total =
        std::getenv("VORNIX_BACKENDS_SECONDS") ? std::atof(std::getenv("VORNIX_BACKENDS_SECONDS")) : 0.3;

    for (int threads : thread_counts) {
        omp_set_num_threads(threads);
        Eigen::setNbThreads(threads);
        if (openblas_threads) openblas_threads(threads);
        if (bli_threads) bli_threads(threads);
        for (const Shape& s : shapes) {
            if (!selected(s)) continue;
            // Stored shapes: a is (m x k) or its transpose (k x m), likewise b.
            const Matrix a = Matrix::Random(s.ta ? s.k : s.m, s.ta ? s.m : s.k);
            const Matrix b = Matrix::Random(s.tb ? s.n : s.k, s.tb ? s.k : s.n);
            Matrix c = Matrix::Zero(s.m, s.n);
            const double flop = 2.0 * s.m * s.n * s.k;
            auto report = [&](const char* backend, double seconds) {
                std::printf(
                    "{\"shape\": \"%s\", \"m\": %d, \"k\": %d, \"n\": %d, \"threads\": %d, \"backend\": \"%s\", "
                    "\"gflops\": %.2f}\n",
                    s.name, s.m, s.k, s.n, threads, backend, flop / seconds / 1e9);
                std::fflush(stdout);
            };
            // Three rounds, backends alternating, best of each backend kept.
            double engine_t = 1e300, eigen_t = 1e300, openblas_t = 1e300, blis_t = 1e300;
            vornix::core::PackingSpace packing;
            using vornix::core::Operand;
            for (int round = 0; round < 3; ++round) {
                engine_t = std::min(engine_t, best_seconds([&] {
                    vornix::core::assign_product(c, a, s.ta ? Operand::Transposed : Operand::AsStored, b,
                                                 s.tb ? Operand::Transposed : Operand::AsStored, packing);
                }, min_total / 3));
                eigen_t = std::min(eigen_t, best_seconds([&] {
                    if (s.ta && !s.tb) c.noalias() = a.transpose() * b;
                    else if (s.tb) c.noalias() = a * b.transpose();
                    else c.noalias() = a * b;
                }, min_total / 3));
                if (cblas)
                    openblas_t = std::min(openblas_t, best_seconds([&] {
                        cblas(CblasRowMajor, s.ta ? CblasTrans : CblasNoTrans, s.tb ? CblasTrans : CblasNoTrans, s.m,
                              s.n, s.k, 1.0f, a.data(), int(a.cols()), b.data(), int(b.cols()), 0.0f, c.data(), s.n);
                    }, min_total / 3));
                if (bli_sgemm) {
                    const float one = 1.0f, zero = 0.0f;
                    // BLIS takes row and column strides: a row-major (r x c)
                    // matrix has strides (c, 1), its transpose (1, c).
                    const long lda = a.cols(), ldb = b.cols();
                    blis_t = std::min(blis_t, best_seconds([&] {
                        bli_sgemm(0, 0, s.m, s.n, s.k, &one, a.data(), s.ta ? 1 : lda, s.ta ? lda : 1, b.data(),
                                  s.tb ? 1 : ldb, s.tb ? ldb : 1, &zero, c.data(), s.n, 1);
                    }, min_total / 3));
                }
            }
            report("engine", engine_t);
            report("eigen", eigen_t);
            if (cblas) report("openblas-openmp", openblas_t);
            if (bli_sgemm) report("blis-openmp", blis_t);
        }
    }
    return 0;
}
