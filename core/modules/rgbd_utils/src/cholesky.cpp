/*
 * Factors symmetric positive definite matrices as A = U^T U in place, working on the upper
 * triangle of row-major storage, and solves systems with the result. `chol_basic` recurses on
 * diagonal blocks, solves the panel beside each with `mat_back_subst` and updates the rest with
 * `gemm`. `chol_piv_basic` picks the largest remaining diagonal at each step and reports a rank
 * and a permutation, which `chol_solve` takes to undo the reordering. Both return the number of
 * accepted pivots, so callers must compare it with n before they use the whole factor.
 */
#include "rgbd_utils/cholesky.h"

#include "rgbd_utils/back_subst.h"
#include "rgbd_utils/matrix_mul.h"

#include "solver_scratch.h"

#include <algorithm>
#include <cmath>
#include <utility>

using solver_detail::roundUp;
using solver_detail::Scratch;

namespace {

/// The trailing update -U12^T U12 of the upper triangle: both operands are the panel read transposed.
constexpr int trailingUpdate = GEMM_TRANS_A | GEMM_TRANS_B | GEMM_SYMMETRIC | GEMM_NO_MIRROR;

// A sixteenth of n in steps of 8: n = 1000 gives 62, rounded up to 64. Orders up to 8 get a block
// as large as themselves, which ends the recursion in `chol_basic`.
uint64_t blockSize(uint64_t n)
{
    return std::clamp<uint64_t>(roundUp(n / 16, 8), 8, 128);
}

// A pivot equal to the threshold passes; NaN, infinity, zero and negative values do not.
bool acceptable(double pivot, double threshold)
{
    return std::isfinite(pivot) && pivot > 0 && !(threshold > pivot);
}

void mirror(double* a, uint64_t n, uint64_t lda)
{
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i + 1; j < n; ++j)
            a[j * lda + i] = a[i * lda + j];
}

/// Right-looking factorisation of a small matrix; returns the accepted pivots.
size_t factorDirectly(double* a, uint64_t n, uint64_t lda, double tol)
{
    // Relative to the first diagonal entry of the block passed in, read before it is overwritten.
    const double threshold = tol * a[0];
    if (!acceptable(a[0], threshold))
        return 0;
    for (uint64_t k = 0; k < n; ++k) {
        double* rowK = a + k * lda;
        const double pivot = rowK[k];
        const double w = 1 / std::sqrt(pivot);
        // Pivot times 1 / sqrt(pivot) is its root. For [4 2; 2 5] the first row becomes (2, 1),
        // the next pivot is 5 - 1 * 1 = 4 and its root 2.
        rowK[k] = pivot * w;
        for (uint64_t j = k + 1; j < n; ++j)
            rowK[j] *= w;
        for (uint64_t i = k + 1; i < n; ++i) {
            double* rowI = a + i * lda;
            for (uint64_t j = i; j < n; ++j)
                rowI[j] -= rowK[i] * rowK[j];
        }
        // Tests the next pivot before its root is taken, so a rejected matrix has k + 1 finished
        // rows.
        if (k + 1 < n && !acceptable(a[(k + 1) * lda + k + 1], threshold))
            return k + 1;
    }
    return n;
}

template <typename T>
void solveWithFactor(const T* a, const T* b, uint64_t n, uint64_t lda, T* x, const uint32_t* perm)
{
    if (n == 0)
        return;
    // Works on copies, so x may be the same array as b.
    Scratch scratch(2 * n * sizeof(T));
    T* c = scratch.as<T>();
    T* y = c + n;
    for (uint64_t i = 0; i < n; ++i)
        c[i] = b[perm ? perm[i] : i];
    // Forward with U^T, column by column; c becomes z.
    for (uint64_t i = 0; i < n; ++i) {
        const T* row = a + i * lda;
        c[i] /= row[i];
        // Spreads c[i] along row i of U, which avoids walking down columns of the row-major
        // factor.
        for (uint64_t l = i + 1; l < n; ++l)
            c[l] -= row[l] * c[i];
    }
    // Backward with U, row by row.
    for (uint64_t i = n; i-- > 0;) {
        const T* row = a + i * lda;
        T sum = c[i];
        for (uint64_t j = i + 1; j < n; ++j)
            sum -= row[j] * y[j];
        y[i] = sum / row[i];
    }
    // The factor belongs to the reordered matrix: entry i of the solution is unknown perm[i], just
    // as b was read above.
    for (uint64_t i = 0; i < n; ++i)
        x[perm ? perm[i] : i] = y[i];
}

} // namespace

size_t chol_basic(double* a, uint64_t n, uint64_t lda, double tol, int no_mirror)
{
    if (n == 0)
        return 0;
    lda = lda ? lda : n;
    const uint64_t nb = blockSize(n);
    if (nb >= n) {
        const size_t accepted = factorDirectly(a, n, lda, tol);
        if (accepted == n && !no_mirror)
            mirror(a, n, lda);
        return accepted;
    }
    for (uint64_t s = 0; s < n; s += nb) {
        const uint64_t bs = std::min(nb, n - s);
        double* diagonal = a + s * lda + s;
        // Asks for mirroring whatever the caller chose, because the panel solve below reads both
        // triangles of this block.
        const size_t accepted = chol_basic(diagonal, bs, lda, tol, 0);
        // The rows before s are done, so the count covers the whole matrix; the lower triangle is
        // not mirrored on this path.
        if (accepted < bs)
            return s + accepted;
        const uint64_t rest = n - s - bs;
        if (rest == 0)
            break;
        double* panel = diagonal + bs;
        // Solves U11^T U12 = A12 over the panel, whose columns are the right-hand sides.
        mat_back_subst(panel, diagonal, bs, rest, lda, lda, 0, nullptr);
        double* trailing = a + (s + bs) * lda + s + bs;
        gemm(trailing, panel, panel, rest, rest, bs, lda, lda, lda, trailingUpdate, -1.0);
    }
    if (!no_mirror)
        mirror(a, n, lda);
    return n;
}

// Exchanges rows and columns i and j of a symmetric matrix kept in its upper triangle, leaving
// rows above `first` alone. With `col` it also hands out column lo as it stands after the
// exchange, from row `first` down to the diagonal. For lo = 1, hi = 3, n = 5 the swaps are a14
// with a34, a11 with a33, a12 with a23 and a01 with a03; a13 stays.
void swap_row_col(double* a, uint64_t n, uint64_t i, uint64_t j, uint64_t lda, uint64_t first, double* col)
{
    const auto at = [&](uint64_t r, uint64_t c) -> double& { return a[r * lda + c]; };
    if (i == j) {
        if (col)
            for (uint64_t t = first; t < i; ++t)
                col[t - first] = at(t, i);
        return;
    }
    const uint64_t lo = std::min(i, j), hi = std::max(i, j);
    for (uint64_t c = hi + 1; c < n; ++c)
        std::swap(at(lo, c), at(hi, c));
    std::swap(at(lo, lo), at(hi, hi));
    for (uint64_t t = lo + 1; t < hi; ++t)
        std::swap(at(lo, t), at(t, hi));
    for (uint64_t t = first; t < lo; ++t) {
        std::swap(at(t, lo), at(t, hi));
        if (col)
            col[t - first] = at(t, lo);
    }
}

size_t chol_piv_basic(double* a, uint32_t* perm, uint64_t n, uint64_t lda, double tol)
{
    if (n == 0)
        return 0;
    lda = lda ? lda : n;
    const auto at = [&](uint64_t r, uint64_t c) -> double& { return a[r * lda + c]; };
    // The doubles come first, so the 32-bit pivots behind them need no padding.
    Scratch scratch(n * (2 * sizeof(double) + sizeof(uint32_t)));
    double* estimates = scratch.as<double>();
    double* col = estimates + n;
    auto* pivots = reinterpret_cast<uint32_t*>(col + n);
    for (uint64_t i = 0; i < n; ++i) {
        // The diagonal as it would stand after the finished steps. Keeping it apart lets the
        // search run while the trailing rows still wait for the block's update.
        estimates[i] = at(i, i);
        perm[i] = uint32_t(i);
    }
    const uint64_t nb = blockSize(n);
    double largestInput = 0;
    uint64_t rank = n;
    uint64_t l = 0;
    for (uint64_t o = 0; o < n && rank == n; o = l) {
        const uint64_t steps = std::min(nb, n - o);
        for (l = o; l < o + steps; ++l) {
            uint64_t chosen = 0;
            double largest = 0;
            // The strict comparison takes the first of equal candidates and passes over NaN; with
            // no positive entry `largest` stays 0 and the loop ends below.
            for (uint64_t j = l; j < n; ++j)
                if (estimates[j] > largest) {
                    largest = estimates[j];
                    chosen = j;
                }
            if (l == 0)
                largestInput = largest;
            if (!std::isfinite(largest) || !(largest > 0) || tol * largestInput > largest) {
                rank = l;
                break;
            }
            pivots[l] = uint32_t(chosen);
            swap_row_col(a, n, l, chosen, lda, o, col);
            std::swap(perm[l], perm[chosen]);
            std::swap(estimates[l], estimates[chosen]);
            double* rowL = a + l * lda;
            // Row l has had the updates of earlier blocks but not those of rows o to l - 1 of this
            // one; `col` holds their factors for column l.
            for (uint64_t r = o; r < l; ++r) {
                const double* rowR = a + r * lda;
                for (uint64_t j = l; j < n; ++j)
                    rowL[j] -= col[r - o] * rowR[j];
            }
            const double pivot = rowL[l];
            // The computed pivot can differ from its estimate by rounding, so it is tested again
            // before the root.
            if (!std::isfinite(pivot) || !(pivot > 0)) {
                rank = l;
                break;
            }
            const double root = std::sqrt(pivot);
            const double w = 1 / root;
            rowL[l] = root;
            for (uint64_t j = l + 1; j < n; ++j) {
                rowL[j] *= w;
                // For [1 2; 2 9] step 0 picks 9 and perm becomes (1, 0); the row turns into (3,
                // 2/3) and the other estimate drops from 1 to 5/9.
                estimates[j] -= rowL[j] * rowL[j];
            }
        }
        // Applies the whole block's rows to the upper triangle behind it at once, before the next
        // block starts.
        if (rank == n && l < n)
            gemm(a + l * lda + l, a + o * lda + l, a + o * lda + l, n - l, n - l, l - o, lda, lda, lda, trailingUpdate,
                 -1.0);
    }
    // Rows of earlier blocks missed the exchanges of later steps; apply them now, in order.
    for (uint64_t o = 0; o < rank; o += nb) {
        // With blocks of 8 and rank 20, rows 0-7 take the exchanges of steps 8 to 19 and rows 8-15
        // those of 16 to 19.
        const uint64_t end = std::min(o + nb, n);
        if (end >= rank)
            break;
        for (uint64_t row = o; row < end; ++row)
            for (uint64_t w = end; w < rank; ++w)
                std::swap(at(row, w), at(row, pivots[w]));
    }
    mirror(a, n, lda);
    return rank;
}

void chol_solve(const double* a, const double* b, uint64_t n, uint64_t lda, double* x, const uint32_t* perm)
{
    solveWithFactor(a, b, n, lda, x, perm);
}

void chol_solve(const float* a, const float* b, uint64_t n, uint64_t lda, float* x, const uint32_t* perm)
{
    solveWithFactor(a, b, n, lda, x, perm);
}
