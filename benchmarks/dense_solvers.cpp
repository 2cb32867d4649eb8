// Our factorisations beside Eigen's on the same matrices, and the cost of one parallel job on the task pool.

#include "rgbd_utils/cholesky.h"
#include "rgbd_utils/householder.h"
#include "rgbd_utils/taskmgr.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <numeric>
#include <vector>

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A product g times its transpose has no negative eigenvalues, and adding n times the identity
// lifts them all to about n or more. Cholesky therefore never meets a pivot near zero, whatever
// the random numbers are.
RowMatrix spd(int64_t n)
{
    const RowMatrix g = RowMatrix::Random(n, n);
    return g * g.transpose() + RowMatrix::Identity(n, n) * double(n);
}

void BM_chol_basic(benchmark::State& state)
{
    const RowMatrix a = spd(state.range(0));
    RowMatrix work(a.rows(), a.cols());
    for (auto _ : state) {
        // The factorisation overwrites its matrix, so it is restored each round. The copy is
        // timed, which keeps the comparison even: Eigen's LLT also copies its argument before
        // factorising.
        work = a;
        benchmark::DoNotOptimize(chol_basic(work.data(), uint64_t(a.rows()), 0, 1e-12, 0));
    }
}

void BM_chol_piv_basic(benchmark::State& state)
{
    const RowMatrix a = spd(state.range(0));
    RowMatrix work(a.rows(), a.cols());
    // One entry per row, for the row order that pivoting chooses.
    std::vector<uint32_t> perm(uint64_t(a.rows()));
    for (auto _ : state) {
        work = a;
        benchmark::DoNotOptimize(chol_piv_basic(work.data(), perm.data(), uint64_t(a.rows()), 0, 1e-11));
    }
}

void BM_eigen_llt(benchmark::State& state)
{
    const RowMatrix a = spd(state.range(0));
    for (auto _ : state) {
        Eigen::LLT<RowMatrix> llt(a);
        benchmark::DoNotOptimize(llt.matrixLLT().data());
    }
}

void BM_qr_basic(benchmark::State& state)
{
    // Unlike the Cholesky matrices this one is stored by columns, Eigen's default, so each run of
    // n consecutive doubles given to qr_basic is a column of a.
    const Eigen::MatrixXd a = Eigen::MatrixXd::Random(state.range(0), state.range(0));
    Eigen::MatrixXd work(a.rows(), a.cols());
    for (auto _ : state) {
        work = a;
        benchmark::DoNotOptimize(qr_basic(work.data(), uint64_t(a.cols()), uint64_t(a.rows()), 0, nullptr));
    }
}

void BM_eigen_householder_qr(benchmark::State& state)
{
    const Eigen::MatrixXd a = Eigen::MatrixXd::Random(state.range(0), state.range(0));
    for (auto _ : state) {
        Eigen::HouseholderQR<Eigen::MatrixXd> qr(a);
        benchmark::DoNotOptimize(qr.matrixQR().data());
    }
}

/// A job of NUM_THREADS empty tasks: the pool's own overhead per job.
void BM_empty_job(benchmark::State& state)
{
    // One task per configured thread. The time is for the whole job, so the counter is needed to
    // work out the cost per task.
    const uint64_t tasks = NUM_THREADS.load();
    for (auto _ : state)
        do_parallel(&empty_func, nullptr, tasks);
    state.counters["tasks"] = double(tasks);
}

} // namespace

// Ours and Eigen's are registered with the same sizes so that their rows can be compared; QR stops
// at 300.
BENCHMARK(BM_chol_basic)->Arg(150)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_chol_piv_basic)->Arg(150)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_eigen_llt)->Arg(150)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_qr_basic)->Arg(150)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_eigen_householder_qr)->Arg(150)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_empty_job)->Unit(benchmark::kMicrosecond);
