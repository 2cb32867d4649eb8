/*
 * Finds eigenvalues and eigenvectors of real symmetric matrices in three independent ways: all of
 * them by Jacobi rotations, the vector of the smallest by inverse iteration on a pivoted Cholesky
 * factor, and the smallest pair of a 3 x 3 float matrix by a trigonometric formula. `jacobi` turns
 * strides in elements into the byte strides `_jacobi` works with. The first two work in place on
 * the matrix they are given, while the 3 x 3 routine only reads its own.
 */
#include "rgbd_utils/symmetric_eigen.h"

#include "rgbd_utils/cholesky.h"

#include "solver_scratch.h"

#include <algorithm>
#include <cmath>
#include <utility>

using solver_detail::roundUp;
using solver_detail::Scratch;

namespace {

constexpr uint64_t rotationsPerEntry = 30;
/// 1e-10 rounded one unit down: the shift that makes a semidefinite matrix definite.
constexpr double eigenShift = 9.999999999999999e-11;
constexpr double factorTolerance = 1e-11;
constexpr int maxInverseIterations = 15;
constexpr double convergence = 1e-11;

/// Row-major access with strides in bytes.
template <typename T>
struct Strided {
    T* base;
    uint64_t step;
    T& operator()(uint64_t i, uint64_t j) const
    {
        return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(base) + i * step)[j];
    }
};

template <typename T>
int rowMaximum(const Strided<T>& A, uint64_t k, uint64_t n)
{
    uint64_t best = k + 1;
    for (uint64_t j = k + 2; j < n; ++j)
        if (std::abs(A(k, j)) > std::abs(A(k, best)))
            best = j;
    return int(best);
}

// Needs l > 0: row 0 is taken as the first candidate without a check.
template <typename T>
int columnMaximum(const Strided<T>& A, uint64_t l)
{
    uint64_t best = 0;
    for (uint64_t i = 1; i < l; ++i)
        if (std::abs(A(i, l)) > std::abs(A(best, l)))
            best = i;
    return int(best);
}

/// A start vector for inverse iteration that is orthogonal to no eigenvector of any structured matrix one meets:
/// a fixed sequence with no symmetry, in [0.5, 1.5).
void startVector(double* x, uint64_t n)
{
    uint32_t state = 0x9e3779b9u;
    double sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        x[i] = 0.5 + double(state >> 8) / double(1u << 24);
        sum += x[i] * x[i];
    }
    const double scale = 1 / std::sqrt(sum);
    for (uint64_t i = 0; i < n; ++i)
        x[i] *= scale;
}

} // namespace

// Reads the diagonal once into W and from then on touches only the upper triangle of A. `buf` must
// hold 2n ints, n for the row maxima and n for the column maxima. On return W is in descending
// order and row i of V is the unit eigenvector of W[i]; a null `Vp` skips the vectors.
template <typename T>
bool _jacobi(T* Ap, uint64_t astep, T* W, T* Vp, uint64_t vstep, uint64_t n, int* buf, T eps)
{
    const Strided<T> A{Ap, astep};
    const Strided<T> V{Vp, vstep};
    int* rowMax = buf;
    int* colMax = buf + n;
    if (Vp)
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = 0; j < n; ++j)
                V(i, j) = i == j ? T(1) : T(0);
    for (uint64_t k = 0; k < n; ++k) {
        W[k] = A(k, k);
        if (k + 1 < n)
            rowMax[k] = rowMaximum(A, k, n);
        if (k > 0)
            colMax[k] = columnMaximum(A, k);
    }
    if (n <= 1)
        return true;

    const auto rotate = [](T& a, T& b, T c, T s) {
        const T x = a, y = b;
        a = x * c - y * s;
        b = x * s + y * c;
    };
    for (uint64_t iteration = 0; iteration < n * n * rotationsPerEntry; ++iteration) {
        // The pivot comes from the stored maxima, about 2n candidates instead of the whole
        // triangle. Both scans give k < l, which the rotation loops rely on.
        uint64_t k = 0, l = uint64_t(rowMax[0]);
        T best = std::abs(A(0, l));
        for (uint64_t i = 1; i + 1 < n; ++i)
            if (const T value = std::abs(A(i, uint64_t(rowMax[i]))); value > best) {
                best = value;
                k = i;
                l = uint64_t(rowMax[i]);
            }
        for (uint64_t i = 1; i < n; ++i)
            if (const T value = std::abs(A(uint64_t(colMax[i]), i)); value > best) {
                best = value;
                k = uint64_t(colMax[i]);
                l = i;
            }
        const T p = A(k, l);
        if (std::abs(p) <= eps)
            break;
        // For the matrix (2 1; 1 2), p = 1 and y = 0 give t = 1 and c = s = 0.707, so W goes from
        // (2, 2) to (1, 3).
        const T y = (W[l] - W[k]) * T(0.5);
        T t = std::abs(y) + std::hypot(p, y);
        T s = std::hypot(p, t);
        const T c = t / s;
        s = p / s;
        t = (p / t) * p;
        if (y < 0) {
            s = -s;
            t = -t;
        }
        A(k, l) = 0;
        W[k] -= t;
        W[l] += t;
        // Three loops keep every access above the diagonal: between k and l the partner of A(k, i)
        // is A(i, l), because A(l, i) would lie below it.
        for (uint64_t i = 0; i < k; ++i)
            rotate(A(i, k), A(i, l), c, s);
        for (uint64_t i = k + 1; i < l; ++i)
            rotate(A(k, i), A(i, l), c, s);
        for (uint64_t i = l + 1; i < n; ++i)
            rotate(A(k, i), A(l, i), c, s);
        if (Vp)
            for (uint64_t i = 0; i < n; ++i)
                rotate(V(k, i), V(l, i), c, s);
        // Each entry the rotation changed lies in row or column k or l, so only these maxima are
        // searched again.
        for (uint64_t idx : {k, l}) {
            if (idx + 1 < n)
                rowMax[idx] = rowMaximum(A, idx, n);
            if (idx > 0)
                colMax[idx] = columnMaximum(A, idx);
        }
    }
    for (uint64_t k = 0; k + 1 < n; ++k) {
        uint64_t m = k;
        for (uint64_t i = k + 1; i < n; ++i)
            if (W[i] > W[m])
                m = i;
        if (m != k) {
            std::swap(W[m], W[k]);
            if (Vp)
                for (uint64_t i = 0; i < n; ++i)
                    std::swap(V(m, i), V(k, i));
        }
    }
    return true;
}

template bool _jacobi<double>(double*, uint64_t, double*, double*, uint64_t, uint64_t, int*, double);

bool jacobi(double* A, uint64_t lda, double* W, double* V, uint64_t ldv, uint64_t n, int* buf, double eps)
{
    return _jacobi(A, lda * sizeof(double), W, V, ldv * sizeof(double), n, buf, eps);
}

// Leaves the unit vector in x and destroys A, which must be n x n without row padding. The shift
// moves all eigenvalues alike and so keeps the eigenvectors.
void smallest_eig(double* A, double* x, uint64_t n)
{
    if (n == 0)
        return;
    const uint64_t c = roundUp(n, 4);
    // The doubles come first so that both arrays are aligned: n = 5 gives c = 8, with `perm` at
    // byte 64 of 96.
    Scratch scratch(c * (sizeof(uint32_t) + sizeof(double)));
    auto* y = scratch.as<double>();
    auto* perm = reinterpret_cast<uint32_t*>(y + c);

    double largest = 0;
    for (uint64_t i = 0; i < n; ++i)
        largest = std::max(largest, A[i * n + i]);
    const double shift = eigenShift * largest;
    for (uint64_t i = 0; i < n; ++i)
        A[i * n + i] += shift;
    const size_t rank = chol_piv_basic(A, perm, n, n, factorTolerance);

    startVector(x, n);
    for (int iteration = 0; iteration < maxInverseIterations; ++iteration) {
        std::fill(y, y + n, 0.0);
        chol_solve(A, x, rank, n, y, perm);
        double norm = 0;
        for (uint64_t i = 0; i < n; ++i)
            norm += y[i] * y[i];
        norm = std::sqrt(norm);
        double change = 0;
        for (uint64_t i = 0; i < n; ++i) {
            y[i] /= norm;
            // Comparing y with x directly works because the inverse of a positive definite matrix
            // does not flip the sign of its eigenvectors.
            change += (y[i] - x[i]) * (y[i] - x[i]);
        }
        std::copy(y, y + n, x);
        if (std::sqrt(change) < convergence)
            break;
    }
}

// Takes a row-major matrix and reads only its upper triangle.
float smallest_ev3x3(const float* M, float* v)
{
    const float a = M[0], b = M[1], c = M[2], d = M[4], e = M[5], f = M[8];
    const float p1 = b * b + c * c + e * e;
    if (std::abs(double(p1)) < 1e-10) {
        // A nearly diagonal matrix has the axes as eigenvectors; on a tie the lower index wins.
        // The diagonal entry is returned as it is, without the clamp to 0 used at the end.
        const int smallest = a <= d && a <= f ? 0 : d <= f ? 1 : 2;
        v[0] = v[1] = v[2] = 0;
        v[smallest] = 1;
        return smallest == 0 ? a : smallest == 1 ? d : f;
    }
    constexpr float third = 0.33333334f;
    constexpr float sixth = 0.16666667f;
    constexpr float thirdTurn = 1.0471976f;
    static const float twoThirdsTurn = 2.0943952f;
    // For (2 1 0; 1 2 0; 0 0 5): q = 3, S = 8, p = 1.155 and rho = 0, so phi is 0.524 and the
    // roots are l1 = 5, l3 = 1 and, from the trace, l2 = 3.
    const float q = (a + d + f) * third;
    const float S = (a - q) * (a - q) + (d - q) * (d - q) + (f - q) * (f - q) + 2 * p1;
    const float p = std::sqrt(S * sixth);
    const float rho = (((a - q) * (d - q) - b * b) * (f - q) + (b * c - e * (a - q)) * e + (b * e - c * (d - q)) * c) *
                      0.5f / (p * p * p);
    // Rounding can push rho just outside [-1, 1], where `acos` would return NaN.
    const float phi = rho <= -1 ? thirdTurn : rho >= 1 ? 0.0f : std::acos(rho) * third;
    const float l1 = q + 2 * p * std::cos(phi);
    const float l3 = q + 2 * p * std::cos(phi + twoThirdsTurn);
    const float l2 = 3 * q - l1 - l3;

    const float limit = S * 1e-8f;
    // Columns of (M - l1 I)(M - l2 I) are multiples of the eigenvector of l3, since the product
    // cancels the other two. The matrix above gives (4, -4, 0). A column vanishes when the
    // eigenvector has a zero in that place, hence the second and third tries.
    float col[3] = {(a - l1) * (a - l2) + b * b + c * c, b * (d - l2) + b * (a - l1) + c * e,
                    c * (f - l2) + c * (a - l1) + b * e};
    float length = col[0] * col[0] + col[1] * col[1] + col[2] * col[2];
    if (length < limit) {
        const float second[3] = {c * e + b * (d - l1) + b * (a - l2), b * b + (d - l1) * (d - l2) + e * e,
                                 e * (f - l2) + e * (d - l1) + b * c};
        std::copy(second, second + 3, col);
        length = col[0] * col[0] + col[1] * col[1] + col[2] * col[2];
        if (length < limit) {
            const float third3[3] = {c * (f - l1) + b * e + c * (a - l2), e * (f - l1) + b * c + e * (d - l2),
                                     c * c + e * e + (f - l1) * (f - l2)};
            std::copy(third3, third3 + 3, col);
            length = col[0] * col[0] + col[1] * col[1] + col[2] * col[2];
        }
    }
    if (length > 0) {
        const float scale = 1 / std::sqrt(length);
        for (int i = 0; i < 3; ++i)
            v[i] = col[i] * scale;
    } else {
        // With a zero column there is nothing to normalise, so the third axis is returned.
        v[0] = v[1] = 0;
        v[2] = 1;
    }
    return l3 >= 0 ? l3 : 0;
}
