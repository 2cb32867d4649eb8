/*
 * Factors a set of vectors with Householder reflections, then applies the factor or solves with
 * it. The m vectors of length n lie ld apart, so vector i is a column of the factored matrix
 * stored contiguously. Once reduced, vector i holds R entries before position i, R's diagonal at i
 * and the reflector's tail behind it, whose leading 1 is implied. qr_basic works in blocks, while
 * qr_piv_basic takes the longest remaining vector first. qr_qty, qr_qy, qr_apply and qr_solve read
 * this layout back.
 */
#include "rgbd_utils/householder.h"

#include "rgbd_utils/back_subst.h"
#include "rgbd_utils/matrix_mul.h"

#include "solver_scratch.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

using solver_detail::roundUp;

namespace {

constexpr uint64_t unblockedVectors = 8;
/// A downdated norm below this share of its reference is computed afresh.
constexpr double downdateLimit = 0.01;

struct AlignedDeleter {
    void operator()(double* p) const { _aligned_free(p); }
};

// The width is a multiple of 8 from 8 to 128: k = 100 gives 12, rounded up to 16, and k = 2000 is
// cut to 128.
uint64_t blockSize(uint64_t k)
{
    return std::clamp<uint64_t>(roundUp(k / 8, 8), 8, 128);
}

/// The coefficient c of H = I + c v v^T for the squared length of v.
double reflectorCoefficient(double vv)
{
    return vv > 0 ? -2 / vv : 1;
}

/// Turns the segment x (length L) into its reflector: the tail becomes v's tail and beta is returned.
double reflectSegment(double* x, uint64_t L)
{
    const double a = x[0];
    const double tail = Norm2(x + 1, L - 1, 1);
    const double s = std::sqrt(a * a + tail);
    if (s == 0) {
        std::fill(x + 1, x + L, 0.0);
        return -a;
    }
    // beta takes the sign opposite to a, so a - beta adds magnitudes and cannot cancel. For x =
    // (3, 4): s = 5, beta = -5, scale = 1/8 and the stored tail is 0.5.
    const double beta = a >= 0 ? -s : s;
    if (L >= 2) {
        const double scale = 1 / (a - beta);
        for (uint64_t i = 1; i < L; ++i)
            x[i] *= scale;
    }
    return beta;
}

/// Applies reflector i of the factor (implicit 1 at entry i) to y[i .. n - 1].
void applyStoredReflector(const double* QR, uint64_t i, uint64_t n, uint64_t ldq, double* y)
{
    const double* v = QR + i * ldq;
    double vv = 1, vy = y[i];
    for (uint64_t t = i + 1; t < n; ++t) {
        vv += v[t] * v[t];
        vy += v[t] * y[t];
    }
    const double c = reflectorCoefficient(vv) * vy;
    y[i] += c;
    for (uint64_t t = i + 1; t < n; ++t)
        y[t] += c * v[t];
}

/// Lanes of the two-pass reflector application: vectors of ld a multiple of this, at a 32-byte distance from the
/// reflector, are read in aligned groups.
constexpr uint64_t lanes = 4;
constexpr uintptr_t laneBytes = lanes * sizeof(double);

bool sameAlignment(const double* A, const double* v, uint64_t ld)
{
    const auto a = reinterpret_cast<uintptr_t>(A), b = reinterpret_cast<uintptr_t>(v);
    return ld % lanes == 0 && (a > b ? a - b : b - a) % laneBytes == 0;
}

/// a . v summed in `lanes` partial sums (element t goes to sum t mod lanes), which are added pairwise at the end.
double interleavedDot(const double* a, const double* v, uint64_t n)
{
    double sum[lanes] = {};
    uint64_t t = 0;
    for (; t + lanes <= n; t += lanes)
        for (uint64_t l = 0; l < lanes; ++l)
            sum[l] += a[t + l] * v[t + l];
    for (uint64_t l = 0; t < n; ++t, ++l)
        sum[l] += a[t] * v[t];
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

void addScaled(double* a, const double* v, uint64_t n, double scale)
{
    for (uint64_t t = 0; t < n; ++t)
        a[t] += scale * v[t];
}

void factorUnblocked(double* A, uint64_t m, uint64_t n, uint64_t ld)
{
    const uint64_t k = std::min(m, n);
    for (uint64_t j = 0; j < k; ++j) {
        double* x = A + j * ld + j;
        const double beta = reflectSegment(x, n - j);
        x[0] = 1;
        house_apply(x + ld, x, m - j - 1, n - j, ld);
        x[0] = beta;
    }
}

/// Applies the reflectors of the bs panel vectors P (from entry s, length L) to the B vectors that follow, as
/// C := (I - V^T L^-1 V) C with L the lower triangle of V V^T, its diagonal halved.
void applyPanel(double* P, uint64_t bs, uint64_t L, uint64_t B, uint64_t ld, double* work, uint64_t h, uint64_t o)
{
    // work is split into T (h x h), W (h x o) and saved (h x h), which together make the (o + 2 *
    // h) * h doubles that qr_basic allocates.
    double* T = work;
    double* W = T + h * h;
    double* saved = W + h * o;
    // Put the explicit reflector vectors in place: zeros above the implicit 1.
    for (uint64_t t = 0; t < bs; ++t) {
        double* v = P + t * ld;
        std::copy(v, v + t + 1, saved + t * h);
        std::fill(v, v + t, 0.0);
        v[t] = 1;
    }
    double* C = P + bs * ld;
    gemm(T, P, P, bs, bs, L, h, ld, ld, GEMM_SYMMETRIC, 0.0);
    // Halving the diagonal makes the block formula agree with a single reflector: a squared length
    // of 1.25 gives 0.625, and 1 / 0.625 = 1.6 = 2 / 1.25.
    for (uint64_t t = 0; t < bs; ++t)
        T[t * h + t] *= 0.5;
    gemm(W, P, C, bs, B, L, o, ld, ld, 0, 0.0);
    mat_back_subst(W, T, bs, B, o, h, 0, nullptr);
    gemm(C, W, P, B, L, bs, ld, o, ld, GEMM_TRANS_A | GEMM_TRANS_B, -1.0);
    // Bring back the R entries and diagonals that the explicit zeros and ones displaced.
    for (uint64_t t = 0; t < bs; ++t)
        std::copy(saved + t * h, saved + t * h + t + 1, P + t * ld);
}

} // namespace

// Returns the sum of squares without the root: (3, 4) gives 25.
double Norm2(const double* x, uint64_t n, uint64_t stride)
{
    stride = stride ? stride : 1;
    double sum = 0;
    for (uint64_t i = 0; i < n; ++i)
        sum += x[i * stride] * x[i * stride];
    return sum;
}

double SignVal(double a, double b)
{
    return a >= 0 ? b : -b;
}

// Builds the reflector of x in v, which may be x itself, and returns the value that x's first
// entry takes. If given, sqnorm brings in the squared length of x and leaves holding the length.
// For x = (3, 4) the result is -5, with v = (8, 4), or (1, 0.5) when normalised.
double house(const double* x, double* v, uint64_t n, bool normalise, double* sqnorm)
{
    if (n == 0) {
        if (normalise)
            v[0] = 1;
        return -x[0];
    }
    double s;
    if (sqnorm) {
        s = std::sqrt(*sqnorm);
        *sqnorm = s;
    } else {
        s = n == 1 ? std::abs(x[0]) : std::sqrt(x[0] * x[0] + Norm2(x + 1, n - 1, 1));
    }
    const double first = x[0];
    if (x != v)
        std::copy(x + 1, x + n, v + 1);
    if (s == 0) {
        v[0] = 1;
        std::fill(v + 1, v + n, 0.0);
        return -first;
    }
    const double sigma = SignVal(first, s);
    if (!normalise) {
        v[0] = sigma + first;
    } else {
        const double scale = 1 / (sigma + first);
        for (uint64_t i = 1; i < n; ++i)
            v[i] *= scale;
        v[0] = 1;
    }
    return -sigma;
}

// v[0] is 1 during the work and restored at the end, so a stored reflector can be passed with R's
// diagonal in that place. For the same reason two threads must not share one v.
void house_apply(double* A, double* v, uint64_t m, uint64_t n, uint64_t ld)
{
    if (m == 0 || n == 0)
        return;
    ld = ld ? ld : n;
    const double first = v[0];
    v[0] = 1;
    const double c = reflectorCoefficient(Norm2(v, n, 1));
    // The branches add in different orders, so the last digits of a result can depend on the
    // alignment of A and v.
    if (sameAlignment(A, v, ld)) {
        // All dot products first, each in four interleaved partial sums, then all updates.
        std::vector<double> dots(m);
        for (uint64_t i = 0; i < m; ++i)
            dots[i] = interleavedDot(A + i * ld, v, n);
        for (uint64_t i = 0; i < m; ++i)
            addScaled(A + i * ld, v, n, c * dots[i]);
    } else {
        for (uint64_t i = 0; i < m; ++i) {
            double* a = A + i * ld;
            double dot = 0;
            for (uint64_t t = 0; t < n; ++t)
                dot += a[t] * v[t];
            addScaled(a, v, n, c * dot);
        }
    }
    v[0] = first;
}

uint64_t qr_basic(double* A, uint64_t m, uint64_t n, uint64_t ld, double* work)
{
    ld = ld ? ld : n;
    const uint64_t k = std::min(m, n);
    if (m <= unblockedVectors) {
        factorUnblocked(A, m, n, ld);
        return k;
    }
    const uint64_t h = blockSize(k);
    const uint64_t o = roundUp(m, 8);
    std::unique_ptr<double, AlignedDeleter> owned;
    // A buffer passed in by the caller must hold at least the number of doubles allocated here.
    if (!work) {
        owned.reset(static_cast<double*>(_aligned_malloc((o + 2 * h) * h * sizeof(double), 64)));
        if (!owned)
            throw std::bad_alloc();
        work = owned.get();
    }
    for (uint64_t s = 0; s < k; s += h) {
        const uint64_t bs = std::min(h, k - s);
        double* P = A + s * ld + s;
        const uint64_t L = n - s;
        // The recursion ends because a panel of more than 8 vectors gets a narrower block of its
        // own. It can share work, since applyPanel fills the buffer for this level only
        // afterwards.
        qr_basic(P, bs, L, ld, work);
        // With m > n, vectors remain after the last panel and still need its reflectors.
        const uint64_t B = m - s - bs;
        if (B < 1)
            break;
        applyPanel(P, bs, L, B, ld, work, h, o);
    }
    return k;
}

// Returns the rank found; perm[j] is the original index of the vector now at j. tol compares
// squared lengths against the largest one at the start, so 1e-6 cuts off at a thousandth of that
// vector's length.
uint64_t qr_piv_basic(double* A, uint32_t* perm, uint64_t m, uint64_t n, uint64_t ld, double tol)
{
    ld = ld ? ld : n;
    if (m == 0)
        return 0;
    std::vector<double> norms(m), reference(m);
    for (uint64_t i = 0; i < m; ++i) {
        perm[i] = uint32_t(i);
        norms[i] = reference[i] = Norm2(A + i * ld, n, 1);
    }
    const auto largestFrom = [&](uint64_t from) {
        uint64_t e = from;
        for (uint64_t i = from + 1; i < m; ++i)
            if (norms[i] > norms[e])
                e = i;
        return e;
    };
    uint64_t e = largestFrom(0);
    const double f = norms[e];
    if (!(f > tol * f))
        return 0;
    const uint64_t k = std::min(m, n);
    uint64_t rank = 0;
    for (uint64_t j = 0;; ++j) {
        std::swap(perm[j], perm[e]);
        std::swap(norms[j], norms[e]);
        std::swap(reference[j], reference[e]);
        if (e != j)
            std::swap_ranges(A + j * ld, A + j * ld + n, A + e * ld);
        double* x = A + j * ld + j;
        const double beta = reflectSegment(x, n - j);
        x[0] = 1;
        house_apply(x + ld, x, m - j - 1, n - j, ld);
        for (uint64_t i = j + 1; i < m; ++i) {
            // Entry j now belongs to R, so the rest is shorter by its square. The subtraction
            // loses digits as the rest shrinks: from a reference of 100, an entry of 9.96 leaves
            // about 0.8, which is below 1, and the norm is summed anew.
            const double entry = A[i * ld + j];
            norms[i] -= entry * entry;
            if (norms[i] < downdateLimit * reference[i])
                reference[i] = norms[i] = Norm2(A + i * ld + j + 1, n - j - 1, 1);
        }
        x[0] = beta;
        rank = j + 1;
        // This test has to come before largestFrom, which would read norms[m] when j is the last
        // vector.
        if (rank >= k)
            break;
        e = largestFrom(j + 1);
        if (!(tol * f < norms[e]))
            break;
    }
    return rank;
}

void qr_qty(double* y, double* QR, const double* x, uint64_t n, uint64_t k, uint64_t ldq)
{
    if (y != x)
        std::copy(x, x + n, y);
    // Q is the product H0 H1 ..., so applying H0 first yields Q^T x; the reverse order in qr_qy
    // yields Q x.
    for (uint64_t i = 0; i < k && i < n; ++i)
        applyStoredReflector(QR, i, n, ldq, y);
}

void qr_qy(double* y, double* QR, const double* x, uint64_t n, uint64_t k, uint64_t ldq)
{
    if (y != x)
        std::copy(x, x + n, y);
    for (uint64_t i = std::min(k, n); i-- > 0;)
        applyStoredReflector(QR, i, n, ldq, y);
}

void qr_apply(double* QR, double* C, uint64_t k, uint64_t count, uint64_t len, uint64_t ldc, uint64_t ldq,
              int transpose)
{
    ldc = ldc ? ldc : len;
    ldq = ldq ? ldq : len;
    k = std::min(k, len);
    const auto step = [&](uint64_t i) { house_apply(C + i, QR + i * ldq + i, count, len - i, ldc); };
    if (!transpose)
        for (uint64_t i = 0; i < k; ++i)
            step(i);
    else
        for (uint64_t i = k; i-- > 0;)
            step(i);
}

// Least squares solution for the first k factored vectors, returning the squared residual. With
// the single vector (3, 4) and b = (1, 2), y becomes (-2.2, 0.4), x = -2.2 / -5 = 0.44 and 0.16 is
// returned. k must not exceed the rank, as R's diagonal is a divisor. x follows the order of the
// factored vectors, so undoing a permutation from qr_piv_basic is left to the caller.
double qr_solve(double* QR, double* x, const double* b, uint64_t rows, uint64_t rows2, uint64_t k, uint64_t ldq)
{
    std::vector<double> y(std::max(rows, rows2));
    std::copy(b, b + rows2, y.begin());
    for (uint64_t j = 0; j < k && j < rows2; ++j)
        applyStoredReflector(QR, j, rows2, ldq, y.data());
    std::copy(y.begin(), y.begin() + k, x);
    // Column i of R lies in vector i, so once x[i] is known its share is taken off the earlier
    // unknowns in one contiguous run.
    for (uint64_t i = k; i-- > 0;) {
        x[i] /= QR[i * ldq + i];
        for (uint64_t l = 0; l < i; ++l)
            x[l] -= QR[i * ldq + l] * x[i];
    }
    double residual = 0;
    for (uint64_t i = k; i < rows; ++i)
        residual += y[i] * y[i];
    return residual;
}
