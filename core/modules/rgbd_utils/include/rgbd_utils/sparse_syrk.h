#pragma once

// Updates of a block-structured symmetric matrix that is kept as strips, one strip record per block row.

#include "base/Export.h"

#include <cstddef>
#include <cstdint>

/// The strip of one block row. The strip of block row b (block size v) starts at element
/// (first + b - second) v of the strip storage when written by `bl_sparse_syrk`, at 6 (first + second - b) when read
/// by `process_dense_sparse_bl`; it is third blocks wide and its rows are fourth elements apart.
struct bofs {
    uint64_t first;
    uint64_t second;
    uint64_t third;
    uint64_t fourth;
};

/// Called with phase 0 before and phase 1 after each step of `bl_sparse_syrk`.
using sparse_callback = void (*)(int phase, size_t step, void* user);

struct sparse_res_data {
    const bofs* records;
    /// The first block row passed in this call.
    uint64_t u;
    /// Rows per block row.
    uint64_t v;
    /// The operand is a ring of the last P block rows; block row u sits at ring position u mod P.
    uint64_t P;
    sparse_callback callback;
    void* user;
    /// Dense border storage of w values per row; its rows from v (u - P) on are read as the border operand (k rows)
    /// and its rows from v u on, counted from the ring start, receive the border products.
    double* border;
    uint64_t w;
    /// Packed rows reserved for the border operand: at least w rounded up to the strip width.
    uint64_t extra;
};

/// Adds alpha times the products among the nb new block rows of A into the strips, at ring coordinates: row r and
/// column c >= r of the ring (c counted from the ring start) meet at row r - r0 and column c of the strip of the
/// step's window [r0, r0 + P v). Older ring rows count as zero. With a border, also adds alpha times each new row
/// times the border operand into the border storage. A holds the first new row; element (row r, depth l) lies at
/// A[l lda + r], so older rows lie before A. k is at most 256. The diagonal tiles of eight rows may also receive the
/// symmetric sums just left of the diagonal. dense 0 packs the operand into this thread's product buffer and drives
/// the block kernels directly; any other value copies the ring rows and the border operand into an aligned scratch
/// of rows of k values (k rounded up to 8) and runs plain products on it. Both give the same sums up to rounding.
VENDRILL_EXPORT void bl_sparse_syrk(double* C, const double* A, uint64_t nb, uint64_t k, uint64_t lda, double alpha,
                                    const sparse_res_data* data, int dense);

/// Adds the strips of groups of g block rows into a dense matrix (type 1, at the group's diagonal block, row stride
/// ldd) or into a second strip storage at the same place (type 2); other types change nothing. Each group uses the
/// record of its first block row, and rows are cut to bs (g + f - 1) values when f is not 0.
VENDRILL_EXPORT void process_dense_sparse_bl(int type, double* D, uint64_t ldd, const double* S, int64_t n,
                                             int64_t unused, const bofs* records, uint64_t bs, uint64_t g, uint64_t f);
