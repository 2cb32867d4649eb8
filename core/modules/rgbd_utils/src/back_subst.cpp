/*
 * Solves triangular systems T X = B in place, the right-hand sides being the m columns of X.
 * `mat_back_subst` sends small systems straight through the plain loops; for larger ones it fills
 * a `SolveRecord` and lets `do_parallel` run `bksbst_func`, whose tasks each own a range of
 * columns. Larger lower solves first invert the diagonal blocks, which turns the work into matrix
 * products in `mat_back_subst_fast`. Columns do not depend on each other, so the tasks share the
 * record, T and the inverses without locks.
 */
#include "rgbd_utils/back_subst.h"

#include "rgbd_utils/matrix_mul.h"
#include "rgbd_utils/taskmgr.h"

#include "solver_scratch.h"

#include <algorithm>

using solver_detail::roundUp;
using solver_detail::Scratch;

namespace {

// Systems up to this order need no record, scratch or pool.
constexpr uint64_t plainLimit = 16;
/// The plain substitution works on column chunks of about this many values.
constexpr uint64_t chunkValues = 8192;
constexpr uint64_t columnBoundary = 16;
/// Below this n^2 m a solve stays on one thread.
constexpr uint64_t parallelWork = 1000000;
constexpr int upperMode = 1;

struct SolveRecord {
    double* X;
    const double* T;
    uint64_t n, m, ldx, ldt;
    uint64_t tasks;
    int mode;
    const uint32_t* perm;
    const double* inverted;
    /// 0 unless the lower solve runs on inverted blocks.
    uint64_t nb;
};

/// Columns [c0, c1) of the plain substitution.
void substitute(double* X, const double* T, uint64_t n, uint64_t ldx, uint64_t ldt, int mode, const uint32_t* perm,
                uint64_t c0, uint64_t c1)
{
    // With `perm`, unknown i lives in row perm[i] of X, while T keeps its own order.
    const auto row = [&](uint64_t i) { return X + (perm ? perm[i] : i) * ldx; };
    const auto finish = [&](uint64_t i, double* target) {
        const double diagonal = T[i * ldt + i];
        // A diagonal that is zero, negative or NaN leaves the row unscaled.
        if (diagonal > 0) {
            const double scale = 1 / diagonal;
            for (uint64_t c = c0; c < c1; ++c)
                target[c] *= scale;
        }
    };
    if (mode == upperMode) {
        // Bottom up, because row i needs the finished rows below it; reads the upper triangle of
        // T.
        for (uint64_t i = n; i-- > 0;) {
            double* target = row(i);
            for (uint64_t k = i + 1; k < n; ++k) {
                const double t = T[i * ldt + k];
                const double* source = row(k);
                for (uint64_t c = c0; c < c1; ++c)
                    target[c] -= t * source[c];
            }
            finish(i, target);
        }
    } else {
        // Top down, reading the lower triangle: T = [2 0; 1 4] with B = (4, 10) gives 4 / 2 = 2,
        // then (10 - 1 * 2) / 4 = 2.
        for (uint64_t i = 0; i < n; ++i) {
            double* target = row(i);
            for (uint64_t k = 0; k < i; ++k) {
                const double t = T[i * ldt + k];
                const double* source = row(k);
                for (uint64_t c = c0; c < c1; ++c)
                    target[c] -= t * source[c];
            }
            finish(i, target);
        }
    }
}

void substituteInChunks(double* X, const double* T, uint64_t n, uint64_t ldx, uint64_t ldt, int mode,
                        const uint32_t* perm, uint64_t c0, uint64_t c1)
{
    // An even count of columns, at least 2, so that n rows of a chunk stay near the limit: n = 100
    // gives 81, made even as 80.
    const uint64_t chunk = std::max<uint64_t>(2, chunkValues / n & ~uint64_t(1));
    for (uint64_t c = c0; c < c1; c += chunk)
        substitute(X, T, n, ldx, ldt, mode, perm, c, std::min(c + chunk, c1));
}

uint64_t blockSize(uint64_t n)
{
    // An eighth of n in steps of 8: n = 100 gives 12, rounded up to 16, hence 7 blocks with 4 rows
    // in the last.
    return std::clamp<uint64_t>(roundUp(n / 8, 8), 8, 64);
}

} // namespace

// Writes the transposed inverse of the upper triangle of src: row i of dst is column i of the
// inverse, so dst is lower triangular. For src = [2 1; 0 4] the rows are (0.5, 0) and (-0.125,
// 0.25). The diagonal must be non-zero, and dst must not overlap src, since it is cleared first.
void _tr_invert(double* dst, const double* src, uint64_t n, uint64_t ldd, uint64_t lds)
{
    ldd = ldd ? ldd : n;
    for (uint64_t i = 0; i < n; ++i)
        std::fill(dst + i * ldd, dst + i * ldd + n, 0.0);
    for (uint64_t i = 0; i < n; ++i) {
        double* out = dst + i * ldd;
        out[i] = 1 / src[i * lds + i];
        // Runs j downwards because out[j] is built from the entries out[j + 1] to out[i].
        for (uint64_t j = i; j-- > 0;) {
            double sum = 0;
            for (uint64_t k = j + 1; k <= i; ++k)
                sum += out[k] * src[j * lds + k];
            out[j] = -sum / src[j * lds + j];
        }
    }
}

// Goes down the block rows: subtracts what the solved rows above contribute, then multiplies by
// the inverted diagonal block. `inv` holds one nb x nb square per block, also for a shorter last
// block, and nb must not exceed 64.
void mat_back_subst_fast(double* X, const double* T, uint64_t n, uint64_t m, uint64_t ldx, uint64_t ldt, uint64_t nb,
                         const double* inv)
{
    ldx = ldx ? ldx : m;
    if (m == 0 || n == 0)
        return;
    for (uint64_t s = 0, b = 0; s < n; s += nb, ++b) {
        const uint64_t bs = std::min(nb, n - s);
        double* rows = X + s * ldx;
        if (s > 0) {
            // With ldt 0 the caller keeps the current block row of T (bs rows of s values) at T itself.
            const MatrixTyped<double> left(ldt ? T + s * ldt : T, bs, s, ldt ? ldt : s);
            const MatrixTyped<double> right(X, m, s, ldx);
            _fast_gemm<double>(rows, left, right, ldx, GEMM_TRANS_B, -1.0);
        }
        // One depth block of at most 64 steps, split by columns: every column block of the rows is packed before
        // the product overwrites it, so the product may land on its own right operand.
        const MatrixTyped<double> inverse(inv + b * nb * nb, bs, bs, nb);
        const MatrixTyped<double> block(rows, m, bs, ldx);
        _fast_gemm<double>(rows, inverse, block, ldx, GEMM_TRANS_B | GEMM_TRIL_A | GEMM_NO_CLEAR, 0.0);
    }
}

void bksbst_func(void* param)
{
    const auto& r = *static_cast<const SolveRecord*>(param);
    const int32_t id = get_task_id();
    const uint64_t t = r.tasks == 1 || id < 0 ? 0 : uint64_t(id);
    // Both ends come from the same formula, so the ranges meet without gap or overlap. With m =
    // 100 and 3 tasks they are 0-48, 48-80 and 80-100; with few columns the later tasks get empty
    // ranges.
    const uint64_t s0 = std::min(roundUp(r.m * t / r.tasks, columnBoundary), r.m);
    const uint64_t s1 = std::min(roundUp(r.m * (t + 1) / r.tasks, columnBoundary), r.m);
    if (s0 >= s1)
        return;
    if (r.nb != 0)
        mat_back_subst_fast(r.X + s0, r.T, r.n, s1 - s0, r.ldx, r.ldt, r.nb, r.inverted);
    else
        substituteInChunks(r.X, r.T, r.n, r.ldx, r.ldt, r.mode, r.perm, s0, s1);
}

// Above the plain limit the lower solve takes the off-diagonal blocks from the lower triangle of T
// but the diagonal blocks from their upper triangle, through `_tr_invert`. T must therefore hold
// the factor mirrored into both triangles.
void mat_back_subst(double* X, const double* T, uint64_t n, uint64_t m, uint64_t ldx, uint64_t ldt, int mode,
                    const uint32_t* perm)
{
    if (n == 0 || m == 0)
        return;
    if (n <= plainLimit) {
        substituteInChunks(X, T, n, ldx, ldt, mode, perm, 0, m);
        return;
    }
    const uint64_t nb = blockSize(n);
    const bool inverted = mode != upperMode;
    const uint64_t blocks = (n + nb - 1) / nb;
    const uint64_t invertedValues = inverted ? blocks * nb * nb : 0;
    // The block products need the rows next to each other in order, so permuted rows are gathered
    // into scratch, solved there and copied back after the job.
    const uint64_t gatheredValues = inverted && perm ? n * ldx : 0;
    Scratch scratch((invertedValues + gatheredValues) * sizeof(double));
    double* inv = scratch.as<double>();
    double* gathered = inv + invertedValues;

    SolveRecord record{X, T, n, m, ldx, ldt, 1, mode, perm, nullptr, 0};
    if (inverted) {
        for (uint64_t b = 0; b < blocks; ++b) {
            const uint64_t s = b * nb;
            _tr_invert(inv + b * nb * nb, T + s * ldt + s, std::min(nb, n - s), nb, ldt);
        }
        record.inverted = inv;
        record.nb = nb;
        if (perm) {
            for (uint64_t i = 0; i < n; ++i)
                std::copy(X + perm[i] * ldx, X + perm[i] * ldx + m, gathered + i * ldx);
            record.X = gathered;
            record.perm = nullptr;
        }
    }
    const uint64_t threads = NUM_THREADS.load();
    // One task inside a pool task or for little work: n = 64 with m = 200 is 819200 and stays on
    // the caller, m = 256 is 1048576 and is split.
    record.tasks = get_num_tasks() > 0 || n * n * m < parallelWork ? 1 : std::max<uint64_t>(threads, 1);
    do_parallel(&bksbst_func, &record, record.tasks);
    if (inverted && perm)
        for (uint64_t i = 0; i < n; ++i)
            std::copy(gathered + i * ldx, gathered + i * ldx + m, X + perm[i] * ldx);
}
