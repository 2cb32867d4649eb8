// The float product against OpenBLAS, side by side, on one and on eight threads. One thread is timed by its processor
// time, so that a busy machine that takes the core away does not count; eight threads by the wall clock.

#include "rgbd_utils/matrix_mul.h"
#include "rgbd_utils/taskmgr.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <array>
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

namespace {

/// C (M x N) = A (M x K) times B (N x K) transposed.
struct Operands {
    Operands(int m, int n, int k) : A(size_t(m) * k), B(size_t(n) * k), C(size_t(m) * n)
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

void reportRate(benchmark::State& state, int m, int n, int k)
{
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

/// Arguments: M, N, K, threads.
void BM_Product(benchmark::State& state)
{
    const int m = int(state.range(0)), n = int(state.range(1)), k = int(state.range(2));
    const uint64_t saved = NUM_THREADS.load();
    NUM_THREADS = uint64_t(state.range(3));
    Operands o(m, n, k);
    for (auto _ : state) {
        fast_gemmf(o.C.data(), o.A.data(), o.B.data(), m, n, k, 0, 0, 0, 0, 0.0f);
        benchmark::DoNotOptimize(o.C.data());
    }
    NUM_THREADS = saved;
    reportRate(state, m, n, k);
}

void BM_OpenBlas(benchmark::State& state)
{
    const int m = int(state.range(0)), n = int(state.range(1)), k = int(state.range(2));
    openblas_set_num_threads(int(state.range(3)));
    Operands o(m, n, k);
    for (auto _ : state) {
        // Row-major C = A x B^T, the same product as ours.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, o.A.data(), k, o.B.data(), k, 0.0f,
                    o.C.data(), n);
        benchmark::DoNotOptimize(o.C.data());
    }
    reportRate(state, m, n, k);
}

/// A job of tasks that do nothing: what the pool itself costs a caller.
void BM_EmptyJob(benchmark::State& state)
{
    const uint64_t tasks = uint64_t(state.range(0));
    for (auto _ : state)
        do_parallel(empty_func, nullptr, tasks);
}
BENCHMARK(BM_EmptyJob)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// 1024 cubed, then the networks' own products: the tracker's 1 x 1 layers at 96, 48, 24 and 12 pixels square
/// (output channels x positions x input channels), and a 3 x 3 layer of the head network, 64 to 64 channels at 112
/// square. Ours and OpenBLAS's are registered in pairs, so that each shape's two runs follow each other; one thread
/// is timed by its processor time, eight by the wall clock.
bool registerPairs()
{
    using Function = void (*)(benchmark::State&);
    for (const auto& [m, n, k] : std::initializer_list<std::array<int64_t, 3>>{
             {1024, 1024, 1024}, {16, 9216, 16}, {32, 2304, 32}, {64, 576, 64}, {128, 144, 128}, {64, 12544, 576}})
        for (int64_t threads : {1, 8})
            for (const auto& [name, function] : std::initializer_list<std::pair<const char*, Function>>{
                     {"ours", BM_Product}, {"OpenBLAS", BM_OpenBlas}}) {
                auto* b = benchmark::RegisterBenchmark(name, function)
                              ->Args({m, n, k, threads})
                              ->ArgNames({"M", "N", "K", "threads"});
                if (threads > 1)
                    b->UseRealTime();
                b->Unit(m * n * k >= 100'000'000 ? benchmark::kMillisecond : benchmark::kMicrosecond);
            }
    return true;
}

const bool registered = registerPairs();

} // namespace
