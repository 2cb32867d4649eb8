// The float product against OpenBLAS, side by side, on one and on eight threads. One thread is timed by its processor
// time, so that a busy machine that takes the core away does not count; eight threads by the wall clock.

#include "rgbd_utils/matrix_mul.h"
#include "rgbd_utils/taskmgr.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <random>
#include <vector>

namespace {

struct Operands {
    explicit Operands(int n) : A(size_t(n) * n), B(size_t(n) * n), C(size_t(n) * n)
    {
        std::mt19937 random(1);
        std::uniform_real_distribution<float> value(-1, 1);
        for (float& v : A)
            v = value(random);
        for (float& v : B)
            v = value(random);
    }
    std::vector<float> A, B, C;
};

void reportRate(benchmark::State& state, int n)
{
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

void BM_Product(benchmark::State& state)
{
    const int n = int(state.range(0));
    const uint64_t saved = NUM_THREADS.load();
    NUM_THREADS = uint64_t(state.range(1));
    Operands m(n);
    for (auto _ : state) {
        fast_gemmf(m.C.data(), m.A.data(), m.B.data(), n, n, n, 0, 0, 0, 0, 0.0f);
        benchmark::DoNotOptimize(m.C.data());
    }
    NUM_THREADS = saved;
    reportRate(state, n);
}

void BM_OpenBlas(benchmark::State& state)
{
    const int n = int(state.range(0));
    openblas_set_num_threads(int(state.range(1)));
    Operands m(n);
    for (auto _ : state) {
        // Row-major C = A x B^T, the same product as ours.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0f, m.A.data(), n, m.B.data(), n, 0.0f,
                    m.C.data(), n);
        benchmark::DoNotOptimize(m.C.data());
    }
    reportRate(state, n);
}

BENCHMARK(BM_Product)->Args({1024, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Product)->Args({1024, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenBlas)->Args({1024, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenBlas)->Args({1024, 8})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
