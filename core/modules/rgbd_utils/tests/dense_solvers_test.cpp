// The factorisations and solvers against Eigen, which serves as the oracle only.

#include "rgbd_utils/back_subst.h"
#include "rgbd_utils/cholesky.h"
#include "rgbd_utils/householder.h"
#include "rgbd_utils/symmetric_eigen.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXd;

// Shared by the pivoted Cholesky and the solve tests. 9 and 17 are one more than a multiple of
// eight, so work done in groups of eight leaves a single row over.
constexpr uint64_t sizes[] = {9, 17, 150, 300};

// The fixed seed gives the same entries on each run, drawn row by row. Assigning the result to a
// column-major matrix changes the storage but not which entry sits at (i, j).
RowMatrix randomMatrix(int64_t rows, int64_t cols, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1, 1);
    RowMatrix m(rows, cols);
    for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = 0; j < cols; ++j)
            m(i, j) = value(random);
    return m;
}

/// Symmetric positive definite, reasonably conditioned.
RowMatrix spd(int64_t n, unsigned seed)
{
    // g g^T alone has no negative eigenvalue; the added diagonal lifts each of them to at least
    // 0.1 n, which is 15 for n = 150, so no pivot comes near the tolerances used below.
    const RowMatrix g = randomMatrix(n, n, seed);
    return g * g.transpose() + RowMatrix::Identity(n, n) * double(n) * 0.1;
}

/// Positive semidefinite of the given rank.
RowMatrix lowRank(int64_t n, int64_t rank, unsigned seed)
{
    // With only `rank` columns in g the product cannot exceed that rank. That random columns
    // really reach it is checked by the caller through the eigenvalues.
    const RowMatrix g = randomMatrix(n, rank, seed);
    return g * g.transpose();
}

// Starting state for chol_piv_basic, which reorders the indices in place, and the reference that a
// sorted permutation must equal.
std::vector<uint32_t> identityPermutation(uint64_t n)
{
    std::vector<uint32_t> p(n);
    std::iota(p.begin(), p.end(), 0u);
    return p;
}

// The error is measured against b, so the reference goes second. The floor of 1e-300 keeps an
// all-zero reference from dividing by zero.
double relativeError(const RowMatrix& a, const RowMatrix& b)
{
    return (a - b).norm() / std::max(b.norm(), 1e-300);
}

// Cuts out the first `rows` rows on and above the diagonal. What a factorisation leaves elsewhere,
// such as a mirrored triangle or unreduced rows after an early stop, must not enter a product or
// comparison.
RowMatrix upperOf(const RowMatrix& a, int64_t rows)
{
    RowMatrix u = RowMatrix::Zero(rows, a.cols());
    for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = i; j < a.cols(); ++j)
            u(i, j) = a(i, j);
    return u;
}

TEST(Cholesky, FactorMatchesEigen)
{
    for (uint64_t n : {1ul, 5ul, 8ul, 9ul, 17ul, 150ul, 300ul}) {
        const RowMatrix a = spd(static_cast<int64_t>(n), unsigned(n));
        RowMatrix factor = a;
        // The factor replaces the matrix in place, and the return value is the number of accepted
        // pivots, so n means success.
        ASSERT_EQ(chol_basic(factor.data(), n, 0, 1e-12, 0), n) << n;
        // The Cholesky factor with a positive diagonal is unique, so the entries can be compared
        // directly, with no sign correction as the QR test needs.
        const RowMatrix expected = a.llt().matrixU();
        EXPECT_LT(relativeError(upperOf(factor, static_cast<int64_t>(n)), expected), 1e-12) << n;
        // Mirrored: the lower triangle is U^T.
        EXPECT_EQ(RowMatrix(factor.triangularView<Eigen::StrictlyLower>()),
                  RowMatrix(RowMatrix(factor.transpose()).triangularView<Eigen::StrictlyLower>()))
            << n;
    }
    // Size 0 must return 0 without touching the matrix; the 7 would show a write.
    RowMatrix empty(1, 1);
    empty(0, 0) = 7;
    EXPECT_EQ(chol_basic(empty.data(), 0, 0, 1e-12, 0), 0u);
    EXPECT_EQ(empty(0, 0), 7);
}

/// L D L^T with unit lower L: the pivot at `bad` is D[bad] exactly, all earlier ones are positive.
RowMatrix definiteUntil(int64_t n, int64_t bad, double badValue, unsigned seed)
{
    RowMatrix l = RowMatrix::Identity(n, n);
    const RowMatrix r = randomMatrix(n, n, seed);
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < i; ++j)
            l(i, j) = 0.1 * r(i, j);
    // Elimination meets the entries of D in order. For n = 6, bad = 3 and value -1 the pivots are
    // 2, 2, 2, -1, so three rows succeed and the factorisation must return 3.
    Vector d = Vector::Constant(n, 2.0);
    d(bad) = badValue;
    return l * d.asDiagonal() * l.transpose();
}

TEST(Cholesky, StopsAtTheFirstBadPivot)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int64_t n, bad;
        double value;
    };
    for (const Case& c : {Case{6, 3, -1}, Case{6, 0, -1}, Case{6, 2, 0}, Case{150, 100, -1}, Case{150, 17, 0},
                          Case{300, 150, nan}, Case{9, 8, nan}}) {
        // A NaN in D would spread over the whole product; put it on the diagonal afterwards instead.
        RowMatrix a = definiteUntil(c.n, c.bad, std::isnan(c.value) ? 2 : c.value, unsigned(c.n + c.bad));
        // On the diagonal the NaN takes no part in the pivots before it, so the expected return
        // value is still `bad`.
        if (std::isnan(c.value))
            a(c.bad, c.bad) = nan;
        EXPECT_EQ(chol_basic(a.data(), uint64_t(c.n), 0, 1e-14, 0), uint64_t(c.bad)) << c.n << " " << c.bad;
    }
    for (double fill : {0.0, nan}) {
        RowMatrix a = RowMatrix::Constant(20, 20, fill);
        EXPECT_EQ(chol_basic(a.data(), 20, 0, 1e-11, 0), 0u) << fill;
        auto perm = identityPermutation(20);
        // The unpivoted call works in place, so the input is filled again before the pivoted one.
        a = RowMatrix::Constant(20, 20, fill);
        EXPECT_EQ(chol_piv_basic(a.data(), perm.data(), 20, 0, 1e-11), 0u) << fill;
    }
}

/// Checks U^T U = A[perm][perm] on every entry for the first `rank` rows of the factor.
void expectPivotedFactor(const RowMatrix& a, const RowMatrix& factor, const std::vector<uint32_t>& perm, int64_t rank)
{
    const int64_t n = a.rows();
    std::vector<uint32_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    // Each index must appear exactly once; a lost or doubled index could otherwise go unnoticed in
    // the product below.
    EXPECT_EQ(sorted, identityPermutation(uint64_t(n)));
    RowMatrix permuted(n, n);
    // perm[i] is the original index that now stands at place i, so the input is gathered through
    // perm on both rows and columns.
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j)
            permuted(i, j) = a(perm[i], perm[j]);
    // At rank r < n this is an r x n trapezoid, and its product must still rebuild the whole n x n
    // matrix, not just the leading r x r corner.
    const RowMatrix u = upperOf(factor, rank);
    EXPECT_LT(relativeError(u.transpose() * u, permuted), 1e-10) << n << " rank " << rank;
}

TEST(Cholesky, PivotedFactorRevealsTheRank)
{
    for (uint64_t n : sizes) {
        const RowMatrix a = spd(static_cast<int64_t>(n), unsigned(n) + 1);
        RowMatrix factor = a;
        auto perm = identityPermutation(n);
        ASSERT_EQ(chol_piv_basic(factor.data(), perm.data(), n, 0, 1e-11), n);
        expectPivotedFactor(a, factor, perm, static_cast<int64_t>(n));
    }
    struct Case {
        int64_t n, rank;
    };
    for (const Case& c : {Case{9, 4}, Case{17, 5}, Case{150, 40}, Case{300, 170}}) {
        const RowMatrix a = lowRank(c.n, c.rank, unsigned(c.n));
        const Eigen::SelfAdjointEigenSolver<RowMatrix> oracle(a);
        const double top = oracle.eigenvalues().maxCoeff();
        // Confirms the premise of the case first: exactly `rank` eigenvalues stand clear of
        // rounding noise. Without it a wrong input could look like a wrong factorisation.
        ASSERT_EQ((oracle.eigenvalues().array() > 1e-9 * top).count(), c.rank);
        RowMatrix factor = a;
        auto perm = identityPermutation(uint64_t(c.n));
        ASSERT_EQ(chol_piv_basic(factor.data(), perm.data(), uint64_t(c.n), 0, 1e-11), uint64_t(c.rank)) << c.n;
        expectPivotedFactor(a, factor, perm, c.rank);
    }
}

TEST(Cholesky, PivotChoiceAndInterchange)
{
    // Equal largest diagonal entries: the lowest index goes first.
    RowMatrix a(3, 3);
    // The diagonal is 1, 4, 4. The first step exchanges places 0 and 1, giving the order 1, 0, 2;
    // the second finds the other 4 at place 2 and exchanges it with place 1, giving 1, 2, 0.
    a << 1, 0, 0, 0, 4, 0, 0, 0, 4;
    auto perm = identityPermutation(3);
    ASSERT_EQ(chol_piv_basic(a.data(), perm.data(), 3, 0, 1e-11), 3u);
    EXPECT_EQ(perm, (std::vector<uint32_t>{1, 2, 0}));

    // Exchanging indices 1 and 3 of a symmetric matrix kept in its upper triangle, from row 0.
    const RowMatrix s = spd(5, 3);
    RowMatrix swapped = s;
    double col[5];
    swap_row_col(swapped.data(), 5, 3, 1, 5, 0, col);
    RowMatrix expected = s;
    expected.row(1).swap(expected.row(3));
    expected.col(1).swap(expected.col(3));
    // Only the upper triangles count, since that is the one kept up to date. Between the two
    // indices row and column parts trade places: the new entry (1, 2) is the old (2, 3).
    EXPECT_EQ(upperOf(swapped, 5), upperOf(expected, 5));
    // The scratch array ends up holding the new column 1 above the diagonal; its first entry is
    // the old (0, 3).
    EXPECT_EQ(col[0], expected(0, 1));
}

TEST(Cholesky, SolvesMatchEigen)
{
    for (uint64_t n : sizes) {
        const RowMatrix a = spd(static_cast<int64_t>(n), unsigned(n) + 2);
        const Vector b = randomMatrix(static_cast<int64_t>(n), 1, 9).col(0);
        const Vector expected = a.llt().solve(b);

        RowMatrix factor = a;
        chol_basic(factor.data(), n, 0, 1e-12, 0);
        Vector x = b;
        // Right-hand side and result are the same array, so the solver must not read an entry of b
        // after overwriting it with one of x.
        chol_solve(factor.data(), x.data(), n, n, x.data(), nullptr);
        EXPECT_LT((x - expected).norm() / expected.norm(), 1e-10) << n;

        RowMatrix pivoted = a;
        auto perm = identityPermutation(n);
        chol_piv_basic(pivoted.data(), perm.data(), n, 0, 1e-11);
        Vector y(static_cast<int64_t>(n));
        // The result is compared in the original order, so the solver has to apply perm to b on
        // the way in and undo it on the way out.
        chol_solve(pivoted.data(), b.data(), n, n, y.data(), perm.data());
        EXPECT_LT((y - expected).norm() / expected.norm(), 1e-10) << n;

        const Eigen::MatrixXf factorF = factor.cast<float>();
        // The float solver reads rows, while MatrixXf stores columns, hence the second copy. The
        // factor was computed in double and then rounded, so this checks the float solve alone,
        // with a looser bound.
        Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rowF = factorF;
        const Eigen::VectorXf bf = b.cast<float>();
        Eigen::VectorXf xf(static_cast<int64_t>(n));
        chol_solve(rowF.data(), bf.data(), n, n, xf.data(), nullptr);
        EXPECT_LT((xf.cast<double>() - expected).norm() / expected.norm(), 1e-3) << n;
    }
}

TEST(BackSubstitution, BothTrianglesOnBothPathsMatchEigen)
{
    struct Case {
        uint64_t n, m;
    };
    for (const Case& c : {Case{5, 3}, Case{16, 40}, Case{17, 40}, Case{150, 300}, Case{300, 20}, Case{40, 7}}) {
        const auto n = int64_t(c.n), m = int64_t(c.m);
        // Symmetric storage with a dominant diagonal: the lower solve reads the mirrored blocks.
        RowMatrix t = randomMatrix(n, n, unsigned(n)) * 0.1;
        t = (t + RowMatrix(t.transpose())).eval();
        // The symmetrised diagonal lies within 0.2 of zero; adding 2 keeps each divisor at 1.8 or
        // more.
        t.diagonal().array() += 2;
        const RowMatrix b = randomMatrix(n, m, 4);
        std::vector<uint32_t> perm(c.n);
        // For n = 5 the reversed order 4, 3, 2, 1, 0 is rotated to 3, 2, 1, 0, 4: the last row
        // stays in place and the others are reversed.
        std::iota(perm.rbegin(), perm.rend(), 0u);
        std::rotate(perm.begin(), perm.begin() + 1, perm.end());
        for (int mode : {0, 1}) {
            // Mode 1 solves with the upper triangle, mode 0 with the lower one.
            const RowMatrix expected = mode == 1 ? RowMatrix(t.triangularView<Eigen::Upper>().solve(b))
                                                 : RowMatrix(t.triangularView<Eigen::Lower>().solve(b));
            // Three spare columns make the row stride differ from the number of right-hand sides,
            // so mixing up the two shows in the result.
            const uint64_t ldx = c.m + 3;
            RowMatrix x = RowMatrix::Zero(n, int64_t(ldx));
            x.leftCols(m) = b;
            mat_back_subst(x.data(), t.data(), c.n, c.m, ldx, c.n, mode, nullptr);
            EXPECT_LT(relativeError(x.leftCols(m), expected), 1e-12) << c.n << " mode " << mode;

            // Row i of the system is stored in row perm[i], and its solution is expected in that
            // same row. With n = 5, row 0 is written to and read back from row 3.
            RowMatrix shuffled = RowMatrix::Zero(n, int64_t(ldx));
            for (int64_t i = 0; i < n; ++i)
                shuffled.row(perm[i]).head(m) = b.row(i);
            mat_back_subst(shuffled.data(), t.data(), c.n, c.m, ldx, c.n, mode, perm.data());
            RowMatrix gathered(n, m);
            for (int64_t i = 0; i < n; ++i)
                gathered.row(i) = shuffled.row(perm[i]).head(m);
            EXPECT_LT(relativeError(gathered, expected), 1e-12) << c.n << " permuted mode " << mode;
        }
    }
}

TEST(BackSubstitution, BlockSolveWithAPackedOffDiagonalBlock)
{
    // Two blocks of 16 and 8 rows; the 8 x 16 block below the first diagonal block is passed on its own (ldt 0).
    constexpr uint64_t nb = 16, n = 24, m = 37, ldx = 40;
    RowMatrix t = randomMatrix(n, n, 7) * 0.1;
    t = (t + RowMatrix(t.transpose())).eval();
    t.diagonal().array() += 2;
    const RowMatrix b = randomMatrix(n, m, 8);
    const RowMatrix expected = t.triangularView<Eigen::Lower>().solve(b);
    // One nb x nb slot for each diagonal block. The second block has only 8 rows, but its inverse
    // is still laid out with a row stride of nb and starts at nb * nb = 256.
    std::vector<double> inv(2 * nb * nb);
    _tr_invert(inv.data(), t.data(), nb, nb, n);
    _tr_invert(inv.data() + nb * nb, t.data() + nb * n + nb, n - nb, nb, n);
    // The copy stores the 8 x 16 block without gaps, so its row stride is nb = 16 instead of the
    // 24 of t.
    const RowMatrix packed = t.block(nb, 0, n - nb, nb);
    for (const bool strided : {true, false}) {
        RowMatrix x = RowMatrix::Zero(n, ldx);
        x.leftCols(m) = b;
        // A stride of n reads the off-diagonal block out of the full matrix, and 0 reads it from
        // the packed copy. The inverted diagonal blocks are the same, so both must give the same
        // solution.
        mat_back_subst_fast(x.data(), strided ? t.data() : packed.data(), n, m, ldx, strided ? n : 0, nb, inv.data());
        EXPECT_LT(relativeError(x.leftCols(m), expected), 1e-13) << strided;
    }
}

TEST(BackSubstitution, SmallSolvesLeaveRowsWithABadDiagonalUnscaled)
{
    RowMatrix t(2, 2);
    t << 0, 1, 0, 2;
    RowMatrix x(2, 1);
    x << 3, 4;
    mat_back_subst(x.data(), t.data(), 2, 1, 1, 2, 1, nullptr);
    // Row 1 gives 4 / 2 = 2. Row 0 then becomes 3 - 1 * 2 = 1 and is left there, because its
    // diagonal is 0 and a division would give infinity.
    EXPECT_EQ(x(1, 0), 2);
    EXPECT_EQ(x(0, 0), 1);

    const double upper[] = {2, 1, 0, 4};
    double inverse[4];
    _tr_invert(inverse, upper, 2, 0, 2);
    // The inverse of the upper triangle has -0.125 at (0, 1), but it is written transposed, at (1,
    // 0). With stride 0 the rows follow each other at a distance of 2.
    EXPECT_EQ(std::vector<double>(inverse, inverse + 4), (std::vector<double>{0.5, 0, -0.125, 0.25}));
}

/// Panels are column-major n x m matrices: vector j is column j.
using ColMatrix = Eigen::MatrixXd;

TEST(HouseholderQR, FactorReproducesThePanelAndEigensR)
{
    struct Case {
        int64_t vectors, length;
    };
    for (const Case& c :
         {Case{8, 12}, Case{9, 12}, Case{9, 9}, Case{17, 30}, Case{150, 160}, Case{300, 300}, Case{40, 20}}) {
        const ColMatrix m = randomMatrix(c.length, c.vectors, unsigned(c.vectors));
        ColMatrix factor = m;
        const uint64_t k = qr_basic(factor.data(), uint64_t(c.vectors), uint64_t(c.length), 0, nullptr);
        // There can be no more reflectors than vectors or entries per vector: 40 vectors of length
        // 20 give 20.
        ASSERT_EQ(k, uint64_t(std::min(c.vectors, c.length)));
        ColMatrix r = ColMatrix::Zero(c.length, c.vectors);
        // R lies on and above the diagonal of the factor; what is stored below belongs to the
        // reflectors and must stay out. For vectors longer in number than in length, the row index
        // stops at length - 1.
        for (int64_t j = 0; j < c.vectors; ++j)
            for (int64_t i = 0; i <= std::min<int64_t>(j, c.length - 1); ++i)
                r(i, j) = factor(i, j);
        // Q R, applied vector by vector, gives the panel back.
        ColMatrix qr = r;
        qr_apply(factor.data(), qr.data(), k, uint64_t(c.vectors), uint64_t(c.length), 0, 0, 1);
        EXPECT_LT((qr - m).norm() / m.norm(), 1e-12) << c.vectors << " x " << c.length;
        // R is unique up to the signs of its rows.
        const ColMatrix expected = m.householderQr().matrixQR().triangularView<Eigen::Upper>();
        for (int64_t i = 0; i < int64_t(k); ++i) {
            // A whole row of R may be negated if the matching column of Q is too. The sign of the
            // diagonal entry decides: -5 against 5 flips the row before it is compared.
            const double sign = (r(i, i) >= 0) == (expected(i, i) >= 0) ? 1 : -1;
            EXPECT_LT((r.row(i) * sign - expected.row(i)).norm(), 1e-10 * m.norm()) << c.vectors << " row " << i;
        }
    }
}

TEST(HouseholderQR, ApplyingQAndItsTransposeAndSolving)
{
    for (uint64_t n : {9ul, 17ul, 150ul}) {
        const ColMatrix square = randomMatrix(static_cast<int64_t>(n), static_cast<int64_t>(n), unsigned(n) + 5);
        ColMatrix factor = square;
        qr_basic(factor.data(), n, n, 0, nullptr);
        const Vector x = randomMatrix(static_cast<int64_t>(n), 1, 2).col(0);
        Vector y(static_cast<int64_t>(n));
        qr_qty(y.data(), factor.data(), x.data(), n, n, n);
        // An orthogonal Q^T preserves length, so a change of norm points to a wrong reflector
        // scale even before Q is applied back.
        EXPECT_NEAR(y.norm(), x.norm(), 1e-12 * x.norm());
        // Input and output are the same vector here, so the in-place use is covered as well.
        qr_qy(y.data(), factor.data(), y.data(), n, n, n);
        EXPECT_LT((y - x).norm(), 1e-12 * x.norm()) << n;

        const Vector b = square * x;
        Vector solved(static_cast<int64_t>(n));
        const double residual = qr_solve(factor.data(), solved.data(), b.data(), n, n, n, n);
        // b lies in the range of the square matrix, so nothing but rounding remains. The residual
        // is a squared norm, hence the bound of 1e-18, which is 1e-9 in length.
        EXPECT_LT(residual, 1e-18 * b.squaredNorm()) << n;
        EXPECT_LT((solved - x).norm(), 1e-9 * x.norm()) << n;
    }
    // Least squares: 300 rows, 17 unknowns.
    const ColMatrix tall = randomMatrix(300, 17, 8);
    const Vector b = randomMatrix(300, 1, 6).col(0);
    const Vector expected = tall.householderQr().solve(b);
    ColMatrix factor = tall;
    qr_basic(factor.data(), 17, 300, 0, nullptr);
    // Only the 17 unknowns have room here, although b has 300 entries; the solver must not write a
    // full-length vector into it.
    Vector x(17);
    const double residual = qr_solve(factor.data(), x.data(), b.data(), 300, 300, 17, 300);
    EXPECT_LT((x - expected).norm(), 1e-12 * expected.norm());
    EXPECT_NEAR(residual, (tall * expected - b).squaredNorm(), 1e-10);
}

TEST(HouseholderQR, PivotingRevealsTheRank)
{
    struct Case {
        int64_t vectors, length, rank;
    };
    for (const Case& c : {Case{4, 9, 2}, Case{17, 30, 5}, Case{150, 160, 60}}) {
        const ColMatrix m = randomMatrix(c.length, c.rank, 1) * randomMatrix(c.rank, c.vectors, 2);
        ColMatrix factor = m;
        // Unlike chol_piv_basic, the pivoted QR is not handed an identity permutation: the array
        // starts as zeros and the call fills it.
        std::vector<uint32_t> perm(uint64_t(c.vectors));
        EXPECT_EQ(qr_piv_basic(factor.data(), perm.data(), uint64_t(c.vectors), uint64_t(c.length), 0, 1e-12),
                  uint64_t(c.rank));
        // Eigen's own pivoted QR confirms that the product of the two random factors has the
        // intended rank.
        EXPECT_EQ(Eigen::ColPivHouseholderQR<ColMatrix>(m).rank(), c.rank);
        // The first `rank` factor vectors are the chosen columns, reduced: Q R reproduces them.
        ColMatrix chosen(c.length, c.rank);
        ColMatrix r = ColMatrix::Zero(c.length, c.rank);
        for (int64_t j = 0; j < c.rank; ++j) {
            // perm[j] names the original column taken at step j, so the comparison is with the
            // columns of m in the order they were chosen.
            chosen.col(j) = m.col(perm[j]);
            for (int64_t i = 0; i <= j; ++i)
                r(i, j) = factor(i, j);
        }
        qr_apply(factor.data(), r.data(), uint64_t(c.rank), uint64_t(c.rank), uint64_t(c.length), 0, 0, 1);
        EXPECT_LT((r - chosen).norm() / chosen.norm(), 1e-12);
    }
    // Two vectors of equal norm: the lower index is taken first.
    ColMatrix equal(2, 2);
    // The columns are (3, 4) and (0, 5), both of squared norm 25.
    equal << 3, 0, 4, 5;
    std::vector<uint32_t> perm(2);
    EXPECT_EQ(qr_piv_basic(equal.data(), perm.data(), 2, 2, 0, 1e-12), 2u);
    EXPECT_EQ(perm, (std::vector<uint32_t>{0, 1}));
    ColMatrix zero = ColMatrix::Zero(3, 3);
    // Only two of the three vectors are passed, since perm has two entries. With all norms zero
    // there is no pivot to take, and the rank is 0.
    EXPECT_EQ(qr_piv_basic(zero.data(), perm.data(), 2, 3, 3, 1e-12), 0u);
}

TEST(HouseholderQR, ReflectorBuildingBlocks)
{
    const double x[] = {3, 4};
    double v[2];
    // (3, 4) has length 5, and the result takes the sign opposite to the first entry, so v[0] = 3
    // - (-5) = 8 adds instead of cancelling. Normalising divides (8, 4) by 8, giving (1, 0.5).
    EXPECT_EQ(house(x, v, 2, false, nullptr), -5);
    EXPECT_EQ(v[0], 8);
    EXPECT_EQ(v[1], 4);
    EXPECT_EQ(house(x, v, 2, true, nullptr), -5);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 0.5);
    const double zero[] = {0, 0, 0};
    double w[3] = {9, 9, 9};
    // A zero vector needs no reflection and would lead to a division by zero; the result is 0 and
    // v becomes the first unit vector, replacing the nines.
    EXPECT_EQ(house(zero, w, 3, true, nullptr), 0);
    EXPECT_EQ(std::vector<double>(w, w + 3), (std::vector<double>{1, 0, 0}));
    // Norm2 is the squared length, 9 + 16, without a square root.
    EXPECT_EQ(Norm2(x, 2, 0), 25);
    // The second argument gives the size and the first the sign, with zero counting as positive.
    EXPECT_EQ(SignVal(0, 2), 2);
    EXPECT_EQ(SignVal(-0.5, 2), -2);

    // The reflector maps x onto (beta, 0).
    double y[] = {3, 4};
    // Its first entry is taken as 1 whatever is stored there, and is kept.
    double reflector[] = {7, 0.5};
    // With v = (1, 0.5) the factor is 2 * (3 + 0.5 * 4) / 1.25 = 8, so y becomes (3 - 8, 4 - 8 *
    // 0.5) = (-5, 0). Using the stored 7 would give another result.
    house_apply(y, reflector, 1, 2, 0);
    EXPECT_NEAR(y[0], -5, 1e-15);
    EXPECT_NEAR(y[1], 0, 1e-15);
    EXPECT_EQ(reflector[0], 7);
}

TEST(HouseholderQR, ReflectorApplicationAgreesInBothSummationOrders)
{
    // The reflector sits at the start of one buffer and the vectors after it: a vector stride that is a multiple of
    // four at a 32-byte distance takes the two-pass order, anything else the one-pass order.
    struct Case {
        uint64_t offset, ld, n, m;
    };
    // The first two cases and the last take the two-pass order: their offsets are 128 and 64 bytes
    // and their strides multiples of four. Offset 17, at 136 bytes, and stride 13 each break one
    // condition.
    for (const Case& c :
         {Case{16, 12, 11, 5}, Case{16, 16, 16, 3}, Case{17, 12, 11, 5}, Case{16, 13, 13, 4}, Case{8, 4, 3, 7}}) {
        std::vector<double> buffer(c.offset + c.m * c.ld);
        std::mt19937 random(unsigned(c.offset * 100 + c.ld));
        std::uniform_real_distribution<double> value(-1, 1);
        for (double& x : buffer)
            x = value(random);
        Vector v = Eigen::Map<const Vector>(buffer.data(), int64_t(c.n));
        const double stored = v[0];
        v[0] = 1;
        std::vector<double> expected = buffer;
        for (uint64_t i = 0; i < c.m; ++i) {
            Eigen::Map<Vector> a(expected.data() + c.offset + i * c.ld, int64_t(c.n));
            // The textbook reflection, computed with the leading 1 written out, serves as the
            // reference for both orders.
            a -= 2 * v.dot(a) / v.squaredNorm() * v;
        }
        house_apply(buffer.data() + c.offset, buffer.data(), c.m, c.n, c.ld);
        EXPECT_EQ(buffer[0], stored);
        // The comparison runs over the whole buffer, not just the vectors, so a write into the
        // reflector or into the gap between vectors, such as the twelfth entry when n = 11 and ld
        // = 12, also shows.
        for (size_t i = 1; i < buffer.size(); ++i)
            EXPECT_NEAR(buffer[i], expected[i], 1e-14) << c.offset << " " << c.ld << " at " << i;
    }
}

TEST(SymmetricEigen, JacobiMatchesEigen)
{
    for (uint64_t n : {9ul, 17ul, 150ul}) {
        // Subtracting 5 moves the lower bound on the eigenvalues from 0.1 n to 0.1 n - 5, which is
        // -4.1 for n = 9, so the input need not be positive definite.
        const RowMatrix a = spd(static_cast<int64_t>(n), unsigned(n) + 3) -
                            RowMatrix::Identity(static_cast<int64_t>(n), static_cast<int64_t>(n)) * 5.0;
        RowMatrix work = a;
        Vector w(static_cast<int64_t>(n));
        RowMatrix v(static_cast<int64_t>(n), static_cast<int64_t>(n));
        std::vector<int> buf(2 * n);
        EXPECT_TRUE(jacobi(work.data(), n, w.data(), v.data(), n, n, buf.data(), 1e-14));
        const Eigen::SelfAdjointEigenSolver<RowMatrix> oracle(a);
        // Eigen lists eigenvalues in ascending order and jacobi in descending order.
        const Vector expected = oracle.eigenvalues().reverse();
        EXPECT_LT((w - expected).norm(), 1e-10 * expected.norm()) << n;
        // Eigenvectors are the rows of v. Checking a v = w v avoids comparing vectors directly,
        // whose signs are free.
        for (int64_t i = 0; i < static_cast<int64_t>(n); ++i)
            EXPECT_LT((a * v.row(i).transpose() - w(i) * v.row(i).transpose()).norm(), 1e-9 * expected.norm());
        // The lower triangle is untouched.
        EXPECT_EQ(RowMatrix(work.triangularView<Eigen::StrictlyLower>()),
                  RowMatrix(a.triangularView<Eigen::StrictlyLower>()));
    }
    double m[] = {2, 1, 1, 2};
    double w[2], v[4];
    int buf[4];
    jacobi(m, 2, w, v, 2, 2, buf, 1e-15);
    EXPECT_NEAR(w[0], 3, 1e-15);
    EXPECT_NEAR(w[1], 1, 1e-15);
    // The eigenvectors are (1, 1) and (1, -1) over the square root of 2, each up to sign. The
    // absolute value and the product of the two entries do not depend on that sign.
    EXPECT_NEAR(std::abs(v[0]), std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(v[2] * v[3], -0.5, 1e-15);
    double diagonal[] = {1, 0, 0, 0, 3, 0, 0, 0, 2};
    double dw[3], dv[9];
    int dbuf[6];
    jacobi(diagonal, 3, dw, dv, 3, 3, dbuf, 0);
    // No rotation is needed for a diagonal input, so the results are exact: the values are only
    // sorted, and each unit vector must move along with its value.
    EXPECT_EQ(std::vector<double>(dw, dw + 3), (std::vector<double>{3, 2, 1}));
    EXPECT_EQ(std::vector<double>(dv, dv + 9), (std::vector<double>{0, 1, 0, 0, 0, 1, 1, 0, 0}));
}

TEST(SymmetricEigen, InverseIterationFindsTheSmallest)
{
    double twoByTwo[] = {2, 1, 1, 2};
    double x[2];
    smallest_eig(twoByTwo, x, 2);
    // The eigenvalues 1 and 3 shrink the error threefold per step: 15 steps leave about 1e-7.
    EXPECT_NEAR(std::abs(x[0]), std::sqrt(0.5), 1e-6);
    EXPECT_NEAR(x[0] * x[1], -0.5, 1e-6);

    for (uint64_t n : {9ul, 17ul, 150ul}) {
        // Rank n - 1: the smallest eigenvector is the null vector.
        const RowMatrix a = lowRank(static_cast<int64_t>(n), static_cast<int64_t>(n) - 1, unsigned(n));
        RowMatrix work = a;
        Vector found(static_cast<int64_t>(n));
        smallest_eig(work.data(), found.data(), n);
        const Eigen::SelfAdjointEigenSolver<RowMatrix> oracle(a);
        // Ascending order puts the smallest eigenvalue, here zero up to rounding, in column 0.
        const Vector expected = oracle.eigenvectors().col(0);
        // Both vectors have unit length, so a dot product of 1 or -1 means the same direction.
        EXPECT_NEAR(std::abs(found.dot(expected)), 1, 1e-8) << n;
    }
}

TEST(SymmetricEigen, ClosedFormThreeByThree)
{
    struct Case {
        float m[9];
        float value;
        float v[3];
    };
    // In the second case the smallest eigenvalue 1 is double and any unit vector in the first two
    // coordinates would do; the expected (1, 0, 0) pins down which one is returned.
    const Case cases[] = {
        {{3, 0, 0, 0, 1, 0, 0, 0, 2}, 1, {0, 1, 0}},
        {{1, 0, 0, 0, 1, 0, 0, 0, 5}, 1, {1, 0, 0}},
    };
    for (const Case& c : cases) {
        float v[3];
        EXPECT_EQ(smallest_ev3x3(c.m, v), c.value);
        EXPECT_EQ(std::vector<float>(v, v + 3), std::vector<float>(c.v, c.v + 3));
    }
    for (unsigned seed = 1; seed < 20; ++seed) {
        const RowMatrix g = randomMatrix(3, 3, seed);
        // Seeds 4, 8, 12 and 16 give a negative definite matrix, the others a positive definite
        // one; the added 0.05 keeps the eigenvalues away from zero on either side.
        const double sign = seed % 4 == 0 ? -1 : 1;
        const RowMatrix a = sign * (g * g.transpose() + RowMatrix::Identity(3, 3) * 0.05);
        float m[9];
        for (int i = 0; i < 9; ++i)
            m[i] = float(a.data()[i]);
        float v[3];
        const float value = smallest_ev3x3(m, v);
        const Eigen::SelfAdjointEigenSolver<RowMatrix> oracle(a);
        // A negative smallest eigenvalue is reported as 0, but the vector checked below must still
        // belong to that negative eigenvalue.
        EXPECT_NEAR(value, std::max(0.0, oracle.eigenvalues()(0)), 2e-4) << seed;
        const Eigen::Vector3d expected = oracle.eigenvectors().col(0);
        EXPECT_NEAR(std::abs(expected.dot(Eigen::Vector3d(v[0], v[1], v[2]))), 1, 2e-3) << seed;
    }
}

} // namespace
