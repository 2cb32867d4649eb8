#pragma once

// Matrix products of the numeric library.
//
// The product is C(i, j) = sum over k of A(i, k) * B(j, k): A holds M rows and B holds N rows, both of K values, so
// C = A times the transpose of B. Matrices are row-major with a leading dimension in elements, where 0 stands for the
// natural one (K for A and B, also when they are stored transposed; N for C).
//
// alpha: 0 means C receives the product; any other value, NaN included, means C receives C + alpha * product.

#include "base/Export.h"

#include <cstdint>

constexpr int GEMM_TRANS_A = 0x1;        ///< A is stored transposed: K stored rows of M values
constexpr int GEMM_TRANS_B = 0x2;        ///< B is stored transposed: K stored rows of N values
constexpr int GEMM_TRIU_A = 0x4;         ///< A(i, k) = 0 for k < i; rows of A from K on are zero
constexpr int GEMM_TRIL_A = 0x8;         ///< A(i, k) = 0 for k > i
constexpr int GEMM_SYMMETRIC = 0x10;     ///< N = M; tiles on and above the diagonal are computed, then mirrored
constexpr int GEMM_SYR2K = 0x20;         ///< `gemm` only: C(i, j) = A_i . B_j + A_j . B_i for j >= i, mirrored; M = N
constexpr int GEMM_DEPTH_SLACK = 0x1000; ///< packed panels reserve `kc_multiple` extra steps; no prepacking
constexpr int GEMM_NEGATE = 0x10000;     ///< float products are negated; double callers pass alpha = -1 instead
constexpr int GEMM_NO_CLEAR = 0x20000;   ///< C's old values are overwritten by the product, never read
constexpr int GEMM_NO_MIRROR = 0x40000;  ///< with GEMM_SYMMETRIC, the lower triangle is left alone
constexpr int GEMM_BLOCK_RESULT = 0x100000;        ///< float only: C(i, j) at C[(i / 8) * 8 * ldc + j * 8 + i % 8]
constexpr int GEMM_FORCE_BLOCKED = 0x40000000;     ///< `gemm` only: always the packed engine
constexpr int GEMM_FORCE_NAIVE = int(0x80000000u); ///< `gemm` only: always the direct loops

/// Packing modes of `gemm_copy`.
constexpr int GEMM_COPY_TRANSPOSED = 1;
constexpr int GEMM_COPY_UPPER_TRIANGULAR = 2;
constexpr int GEMM_COPY_LOWER_TRIANGULAR = 4; ///< values right of the diagonal are packed as zeros

/// An operand of the packed product: it copies blocks of itself into the panel layout of the micro-kernels.
class VENDRILL_EXPORT MatrixBase {
public:
    MatrixBase(uint64_t rows_, uint64_t cols_) : rows(rows_), cols(cols_) {}
    virtual ~MatrixBase() = default;

    /// Packs rows [row_begin, row_end) and steps [k_begin, k_begin + k_count) into panels of `width` rows, step-major
    /// (packed row p * width + i at step s is element p * k_count * width + s * width + i), panel after panel, the
    /// last one filled with zero rows. Elements are float when `to_float`, else double, each times `scale`. An
    /// operand that keeps such panels ready may point `dst` at them instead of copying.
    virtual void gemm_copy(bool to_float, void*& dst, int64_t row_begin, int64_t row_end, int64_t k_begin,
                           int64_t k_count, int64_t width, int mode, double scale, uint64_t lead_zero) const = 0;

    uint64_t rows; ///< M for the left operand, N for the right one
    uint64_t cols; ///< the shared dimension K
};

/// Post-processes each finished tile of a float product: rows output rows from row0, cols values each, ldc apart.
/// layout is 4 for the block-result layout, else 0. May run on several threads at once, on disjoint tiles.
class VENDRILL_EXPORT ResultProcessorBase {
public:
    virtual void transform(float* tile, uint64_t ldc, uint64_t row0, uint64_t rows, uint64_t col0, uint64_t cols,
                           int layout) const = 0;
    virtual ~ResultProcessorBase() = default;
};

/// Optional blocking of the shared dimension.
struct gemm_params {
    int32_t kc_multiple = 0; ///< depth blocks are rounded up to a multiple of it; the slack of GEMM_DEPTH_SLACK
    int32_t kc = 0;          ///< the depth block itself, when not 0
};

/// A matrix in memory: element (i, k) at data[i * stride + k], or at data[k * stride + i] when packed as transposed.
template <typename T>
class VENDRILL_EXPORT MatrixTyped : public MatrixBase {
public:
    MatrixTyped(const T* data_, uint64_t rows_, uint64_t cols_, uint64_t stride_)
        : MatrixBase(rows_, cols_), data(data_), stride(stride_ ? stride_ : cols_)
    {}
    void gemm_copy(bool to_float, void*& dst, int64_t row_begin, int64_t row_end, int64_t k_begin, int64_t k_count,
                   int64_t width, int mode, double scale, uint64_t lead_zero) const override;

    const T* data;
    uint64_t stride;
};

/// Packs a block of a stored matrix (see `MatrixBase::gemm_copy`; `ld` is the source stride). With
/// GEMM_COPY_UPPER_TRIANGULAR the rows end at k_begin + k_count, and each panel that starts on the diagonal gets zeros
/// below it; with GEMM_COPY_LOWER_TRIANGULAR every value right of the diagonal is packed as zero. For transposed
/// sources, the first `lead_zero` packed rows are zero and their source is not read. Instances: (double, double),
/// (float, float), (float, double), (double, float), (float, char), (double, char).
template <typename D, typename S>
VENDRILL_EXPORT void gemm_copy(D* dst, const S* src, int64_t row_begin, int64_t row_end, int64_t k_begin,
                               int64_t k_count, uint64_t ld, int64_t width, int mode, D scale, uint64_t lead_zero);

/// The packed, blocked and threaded product C = A x B^T of two operands. ldc 0 means N. With a processor, every
/// output tile is handed to it after its last depth block. Throws std::bad_alloc when no scratch memory can be had.
template <typename T>
VENDRILL_EXPORT void _fast_gemm(T* C, const MatrixBase& A, const MatrixBase& B, uint64_t ldc, int flags, T alpha,
                                const ResultProcessorBase* processor = nullptr, const gemm_params* params = nullptr);

/// One depth block [k0, k0 + kb) of packed row panels (from row m0) times packed strips (from column j0) into rows
/// [m0, m1) and columns [j0, j1) of C, which points at output element (m0, j0). `tile` holds 8 x nc elements.
template <typename T>
VENDRILL_EXPORT void gemm_block(T* C, uint64_t ldc, const unsigned char* panels, const unsigned char* strips,
                                int64_t m0, int64_t m1, int64_t j0, int64_t j1, int64_t k0, int64_t kb, uint64_t K,
                                int flags, int64_t mr, int64_t nr, int64_t nc, T* tile,
                                const ResultProcessorBase* processor);

/// The stored-matrix entry points of the packed product (see the top of this file for the operands).
VENDRILL_EXPORT void fast_gemm(double* C, const double* A, const double* B, uint64_t M, uint64_t N, uint64_t K,
                               uint64_t ldc, uint64_t lda, uint64_t ldb, int flags, double alpha);
VENDRILL_EXPORT void fast_gemmf(float* C, const float* A, const float* B, uint64_t M, uint64_t N, uint64_t K,
                                uint64_t ldc, uint64_t lda, uint64_t ldb, int flags, float alpha);
/// Float operands, double panels and result.
VENDRILL_EXPORT void fast_gemmfd(double* C, const float* A, const float* B, uint64_t M, uint64_t N, uint64_t K,
                                 uint64_t ldc, uint64_t lda, uint64_t ldb, int flags, double alpha);
/// Multiplies A(i, k) by column_scale[k] in place, then multiplies A by the signed 8-bit matrix B.
VENDRILL_EXPORT void fast_gemmfc(float* C, float* A, const char* B, const float* column_scale, uint64_t M, uint64_t N,
                                 uint64_t K, uint64_t ldc, uint64_t lda, uint64_t ldb, int flags, float alpha);

/// The double product on plain arrays: direct loops for small sizes, the packed engine otherwise (always with
/// GEMM_TRANS_A, GEMM_TRANS_B, GEMM_NO_CLEAR or GEMM_FORCE_BLOCKED). The direct loops add GEMM_TRIL_A and GEMM_SYR2K
/// and ignore GEMM_NEGATE and GEMM_NO_MIRROR. Note the order of the last arguments: strides, then flags, then alpha.
VENDRILL_EXPORT void gemm(double* C, const double* A, const double* B, uint64_t M, uint64_t N, uint64_t K, uint64_t ldc,
                          uint64_t lda, uint64_t ldb, int flags, double alpha);

/// dst(j, i) = src(i, j) for the rows x cols matrix src; ld_dst 0 means rows, ld_src 0 means cols. With dst = src the
/// pairs above the diagonal are swapped in place (a square matrix whose two leading dimensions agree).
VENDRILL_EXPORT void transpose(double* dst, double* src, uint64_t rows, uint64_t cols, uint64_t ld_dst,
                               uint64_t ld_src);
/// G = A x A^T for the n x k matrix A (lda 0 means k; ldg 0 means n).
VENDRILL_EXPORT void mul_trans(double* A, double* G, uint64_t n, uint64_t k, uint64_t lda, uint64_t ldg);
/// A = A + A^T in place for the n x n matrix A (lda 0 means n).
VENDRILL_EXPORT void sym_add(double* A, uint64_t n, uint64_t lda);
