#pragma once

// Triangular solves with many right-hand sides, in place.
//
// X holds n rows of m values (row stride ldx) and T an n x n triangle (row stride ldt), both row-major; the strides
// are the real ones. A permutation, when given, says that logical row i of X is physical row perm[i]; T is indexed
// by logical rows.

#include "base/Export.h"

#include <cstdint>

/// Solves T X = B in place. mode 1: T is upper triangular (its upper triangle and diagonal are read), solved
/// backwards. Any other mode: T is lower triangular, solved forwards; above 16 rows the upper triangle of every
/// diagonal block must mirror its lower one (symmetric storage does). Small triangles leave a row whose diagonal is
/// not positive unscaled; larger lower ones divide regardless. Large right-hand sides are spread over the task pool.
VENDRILL_EXPORT void mat_back_subst(double* X, const double* T, uint64_t n, uint64_t m, uint64_t ldx, uint64_t ldt,
                                    int mode, const uint32_t* perm);
/// One task of the parallel solve; `record` is the solve's task record.
VENDRILL_EXPORT void bksbst_func(void* record);
/// The lower solve of the m columns at X by blocks of nb rows, with the inverted diagonal blocks `inv` (block b at
/// inv + b nb nb, row stride nb). ldx 0 means m. T is read only left of the diagonal blocks. With ldt 0 the part of
/// each block row left of its diagonal block (bs rows of s values for the block at row s) is read from T itself with
/// row stride s, for a solve of two blocks whose one off-diagonal block is passed packed.
VENDRILL_EXPORT void mat_back_subst_fast(double* X, const double* T, uint64_t n, uint64_t m, uint64_t ldx, uint64_t ldt,
                                         uint64_t nb, const double* inv);
/// dst = (U^T)^-1, lower triangular, for the upper triangle U of the n x n block at src. ldd 0 means n.
VENDRILL_EXPORT void _tr_invert(double* dst, const double* src, uint64_t n, uint64_t ldd, uint64_t lds);
