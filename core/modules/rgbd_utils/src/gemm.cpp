/*
 * Multiplies matrices stored row by row; the plain path takes dot products of rows of A with rows
 * of B. gemm resolves the strides first, where 0 means rows without gaps, then picks the packed
 * engine or directProduct. The transpose, mul_trans and sym_add helpers are separate plain loops.
 */
#include "rgbd_utils/matrix_mul.h"

#include <algorithm>
#include <utility>

namespace {

// Below these sizes the packing and threading of the engine cost more than they save.
constexpr uint64_t packedMinRows = 15;
constexpr uint64_t packedMinDepth = 8;

bool usesPackedEngine(uint64_t M, uint64_t N, uint64_t K, int flags)
{
    // directProduct doesn't look at these flags, so they go to the engine at any size, even with
    // GEMM_FORCE_NAIVE set.
    if (flags & (GEMM_TRANS_A | GEMM_TRANS_B | GEMM_NO_CLEAR | GEMM_FORCE_BLOCKED))
        return true;
    return M >= packedMinRows && N >= packedMinRows && K >= packedMinDepth &&
           !(flags & (GEMM_TRIL_A | GEMM_SYR2K | GEMM_FORCE_NAIVE));
}

void directProduct(double* C, const double* A, const double* B, uint64_t M, uint64_t N, uint64_t K, uint64_t ldc,
                   uint64_t lda, uint64_t ldb, int flags, double alpha)
{
    const bool mirrored = flags & (GEMM_SYMMETRIC | GEMM_SYR2K);
    for (uint64_t i = 0; i < M; ++i) {
        for (uint64_t j = mirrored ? i : 0; j < N; ++j) {
            uint64_t s0 = 0, s1 = K;
            // A lower triangular row ends at its diagonal: i = 2 with K = 8 sums s = 0 to 2. An
            // upper one starts there, so from row K on the sum is empty.
            if (flags & GEMM_TRIL_A)
                s1 = std::min(i + 1, K);
            else if (flags & GEMM_TRIU_A)
                s0 = std::min(i, K);
            double t = 0;
            for (uint64_t s = s0; s < s1; ++s)
                t += A[i * lda + s] * B[j * ldb + s];
            if (flags & GEMM_SYR2K) {
                for (uint64_t s = 0; s < K; ++s)
                    t += A[j * lda + s] * B[i * ldb + s];
            }
            // Zero alpha overwrites with the unscaled product. Otherwise t = 6, alpha = 0.5 and an
            // old value of 10 give 13.
            if (alpha != 0)
                t = t * alpha + C[i * ldc + j];
            C[i * ldc + j] = t;
            // The bound keeps the mirrored write within the M rows when N is larger.
            if (mirrored && j < M)
                C[j * ldc + i] = t;
        }
    }
}

} // namespace

void gemm(double* C, const double* A, const double* B, uint64_t M, uint64_t N, uint64_t K, uint64_t ldc, uint64_t lda,
          uint64_t ldb, int flags, double alpha)
{
    lda = lda ? lda : K;
    ldb = ldb ? ldb : K;
    ldc = ldc ? ldc : N;
    if (usesPackedEngine(M, N, K, flags)) {
        MatrixTyped<double> a(A, M, K, lda), b(B, N, K, ldb);
        _fast_gemm<double>(C, a, b, ldc, flags, alpha);
    } else {
        directProduct(C, A, B, M, N, K, ldc, lda, ldb, flags, alpha);
    }
}

void transpose(double* dst, double* src, uint64_t rows, uint64_t cols, uint64_t ld_dst, uint64_t ld_src)
{
    ld_dst = ld_dst ? ld_dst : rows;
    ld_src = ld_src ? ld_src : cols;
    if (dst == src) {
        // Visits only pairs above the diagonal, since a second visit would swap them back. This
        // relies on a square matrix with equal strides.
        for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = i + 1; j < cols; ++j)
                std::swap(src[i * ld_src + j], dst[j * ld_dst + i]);
        return;
    }
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < cols; ++j)
            dst[j * ld_dst + i] = src[i * ld_src + j];
}

void mul_trans(double* A, double* G, uint64_t n, uint64_t k, uint64_t lda, uint64_t ldg)
{
    lda = lda ? lda : k;
    ldg = ldg ? ldg : n;
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i; j < n; ++j) {
            // Rows of A are read again for later entries, so G must not overlap A.
            double sum = 0;
            for (uint64_t s = 0; s < k; ++s)
                sum += A[i * lda + s] * A[j * lda + s];
            G[i * ldg + j] = sum;
            G[j * ldg + i] = sum;
        }
}

void sym_add(double* A, uint64_t n, uint64_t lda)
{
    lda = lda ? lda : n;
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i; j < n; ++j) {
            // Both entries are read before either is written. Diagonal entries double: 3 becomes
            // 6.
            double sum = A[i * lda + j] + A[j * lda + i];
            A[i * lda + j] = sum;
            A[j * lda + i] = sum;
        }
}
