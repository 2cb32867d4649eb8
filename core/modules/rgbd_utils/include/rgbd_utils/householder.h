#pragma once

// Householder QR of dense double panels.
//
// A panel is m vectors of length n: vector j starts at A + j ld and its entry i is A[j ld + i], so the panel is the
// n x m matrix M whose column j is vector j; k = min(m, n). A reflector on the entries from j on is
// H = I - 2 v v^T / (v^T v) with v = (1, v[j + 1], ...), the leading 1 not stored. After the factorisation vector j
// holds R[0 .. j - 1][j] above entry j, R[j][j] in entry j and its reflector's v below; Q = H_0 H_1 ... H_(k-1) and
// M = Q R. R's diagonal has the sign opposite to the entry it replaces (0 counts as positive).

#include "base/Export.h"

#include <cstdint>

/// The sum of squares of n entries, `stride` apart (0 means 1).
VENDRILL_EXPORT double Norm2(const double* x, uint64_t n, uint64_t stride);
/// b when a >= 0, else -b (a NaN gives -b).
VENDRILL_EXPORT double SignVal(double a, double b);
/// Builds the reflector that maps the segment x of length n onto a multiple of its first axis and returns that
/// multiple (beta). v may be x. Without `normalise` v[0] is the unscaled first entry; with it v[0] = 1. A given
/// `sqnorm` holds the segment's squared norm and receives the norm.
VENDRILL_EXPORT double house(const double* x, double* v, uint64_t n, bool normalise, double* sqnorm);
/// Applies the reflector v (with v[0] taken as 1) to m vectors of length n, ld apart (0 means n).
VENDRILL_EXPORT void house_apply(double* A, double* v, uint64_t m, uint64_t n, uint64_t ld);

/// Factorises in place and returns k. `work` is null or (roundUp(m, 8) + 2 h) h doubles, h the block size
/// (clamp(roundUp(k / 8, 8), 8, 128)). ld 0 means n.
VENDRILL_EXPORT uint64_t qr_basic(double* A, uint64_t m, uint64_t n, uint64_t ld, double* work);
/// With column pivoting by largest remaining norm: perm[i] is the original index of vector i. Stops when the largest
/// remaining squared norm is not above tol times the largest initial one, and returns the rank.
VENDRILL_EXPORT uint64_t qr_piv_basic(double* A, uint32_t* perm, uint64_t m, uint64_t n, uint64_t ld, double tol);
/// y = Q x with the first k reflectors of QR; x may be y. ldq is the real stride.
VENDRILL_EXPORT void qr_qy(double* y, double* QR, const double* x, uint64_t n, uint64_t k, uint64_t ldq);
/// y = Q^T x.
VENDRILL_EXPORT void qr_qty(double* y, double* QR, const double* x, uint64_t n, uint64_t k, uint64_t ldq);
/// Every vector c of C (count vectors of length len, ldc apart) becomes Q^T c, or Q c when `transpose` is not 0.
VENDRILL_EXPORT void qr_apply(double* QR, double* C, uint64_t k, uint64_t count, uint64_t len, uint64_t ldc,
                              uint64_t ldq, int transpose);
/// The least-squares solution x (k values) of M x = b for the factorised n x k panel; `rows` and `rows2` are both
/// n. Returns the squared norm of the residual.
VENDRILL_EXPORT double qr_solve(double* QR, double* x, const double* b, uint64_t rows, uint64_t rows2, uint64_t k,
                                uint64_t ldq);
