#pragma once

// Eigen solvers for real symmetric matrices, row-major.

#include "base/Export.h"

#include <cstdint>

/// All eigenvalues (W, descending) and, when V is given, the eigenvectors as rows of V (row i belongs to W[i]) by
/// the classical Jacobi method with largest-element pivoting. The strict upper triangle of A is destroyed; its
/// diagonal and lower triangle are not touched. lda and ldv are in elements; buf holds 2 n ints; the iteration stops
/// once the largest off-diagonal magnitude is at most eps (absolute), or after 30 n^2 rotations. Returns true.
VENDRILL_EXPORT bool jacobi(double* A, uint64_t lda, double* W, double* V, uint64_t ldv, uint64_t n, int* buf,
                            double eps);
/// The same with lda and ldv in bytes.
template <typename T>
bool _jacobi(T* A, uint64_t astep, T* W, T* V, uint64_t vstep, uint64_t n, int* buf, T eps);

/// The unit eigenvector of the smallest eigenvalue of a positive semidefinite n x n matrix (stride n, overwritten),
/// by inverse iteration on its pivoted Cholesky factor.
VENDRILL_EXPORT void smallest_eig(double* A, double* x, uint64_t n);

/// The smallest eigenvalue (0 when negative) and its unit eigenvector of a symmetric 3 x 3 float matrix, of which
/// only the upper triangle is read, in closed form.
VENDRILL_EXPORT float smallest_ev3x3(const float* M, float* v);
