#pragma once

// Cholesky factorisation of symmetric positive (semi)definite double matrices, and solves with the factor.
//
// Matrices are row-major: element (i, j) of an n x n matrix at a[i lda + j]. The factorisations read the upper
// triangle and write an upper triangular U with positive diagonal over it, U^T U being the input (or the input with
// rows and columns permuted). Mirroring copies U into the strictly lower triangle, so that the array then holds U
// above and U^T below. A permutation lists, for each position i, the caller's index of the variable placed there.

#include "base/Export.h"

#include <cstddef>
#include <cstdint>

/// Blocked, unpivoted. Returns n on success, else the position of the first pivot that is not positive and finite,
/// or that falls below `tol` times the first pivot of its block; the array is then not mirrored. lda 0 means n.
VENDRILL_EXPORT size_t chol_basic(double* a, uint64_t n, uint64_t lda, double tol, int no_mirror);

/// Pivoted and rank-revealing: stops at step r when the largest remaining diagonal estimate is below tol times the
/// largest diagonal entry of the input, or is not positive and finite. Returns the rank r; rows 0 to r - 1 then hold
/// the factor of the permuted matrix. The whole array is mirrored. lda 0 means n.
VENDRILL_EXPORT size_t chol_piv_basic(double* a, uint32_t* perm, uint64_t n, uint64_t lda, double tol);

/// Solves U^T U y = b (gathered through perm when given) and scatters y into x; x may be b. With n below the
/// factor's size it solves the leading n x n system and writes only x[perm[0 .. n - 1]]. lda is the real stride.
VENDRILL_EXPORT void chol_solve(const double* a, const double* b, uint64_t n, uint64_t lda, double* x,
                                const uint32_t* perm);
VENDRILL_EXPORT void chol_solve(const float* a, const float* b, uint64_t n, uint64_t lda, float* x,
                                const uint32_t* perm);

/// Exchanges indices i and j of a symmetric matrix kept in its upper triangle, touching rows from `first` on. When
/// col is given it receives a[t][min(i, j)] for t = first .. min(i, j) - 1 after the exchange.
VENDRILL_EXPORT void swap_row_col(double* a, uint64_t n, uint64_t i, uint64_t j, uint64_t lda, uint64_t first,
                                  double* col);
