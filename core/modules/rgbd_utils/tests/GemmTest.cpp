/*
 * Tests the matrix product from its public entry points down to the packing routine, mostly by
 * comparing with Eigen. Problem owns random operands, the result and a copy of its old content; a
 * run function multiplies into C, and mismatch() then judges C from the flags, alpha and that
 * copy. Setting fixes the thread count and kernel level for a scope and restores them afterwards.
 * Other tests watch how work is split over threads, how blocking and failed allocation behave, and
 * what gemm_copy writes into its panels.
 */
#include "gemm_internal.h"
#include "rgbd_utils/matrix_mul.h"
#include "rgbd_utils/taskmgr.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The scratch request of the out-of-memory test must fail politely under the sanitizers too.
extern "C" [[gnu::visibility("default"), gnu::used]] const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

// Each sanitizer runtime looks up its own hook by symbol name, which is why both exist and why
// they need C linkage, default visibility and protection from being dropped as unreferenced.
extern "C" [[gnu::visibility("default"), gnu::used]] const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

using Eigen::MatrixXd;

/// Sets the task count and the kernel level for one scope.
class Setting {
public:
    // The old values are read in the initialiser list, before the body replaces them. Both
    // settings are global, so two Setting objects may nest but must not overlap across threads.
    Setting(uint64_t threads, int level) : threads_(NUM_THREADS.load()), level_(AVX)
    {
        NUM_THREADS = threads;
        gemm_detail::force_kernel_level(level);
    }
    // Runs also when a failed ASSERT returns early, so the next test starts from the former
    // settings.
    ~Setting()
    {
        NUM_THREADS = threads_;
        gemm_detail::force_kernel_level(level_);
    }

private:
    uint64_t threads_;
    int level_;
};

// The result is M x N and K is the depth, the length of the summed dimension.
struct Shape {
    uint64_t M, N, K;
};

/// A product's stored operands and result, with padded leading dimensions, filled with values in [-1, 1].
template <typename T>
struct Problem {
    uint64_t M, N, K, lda, ldb, ldc;
    int flags;
    std::vector<T> A, B, C, oldC;

    Problem(Shape s, int flags_, std::mt19937& random) : M(s.M), N(s.N), K(s.K), flags(flags_)
    {
        std::uniform_real_distribution<double> value(-1, 1);
        // The flags describe storage only: A is logically M x K and B is N x K, and a transposed
        // operand swaps the stored rows and columns.
        uint64_t aRows = (flags & GEMM_TRANS_A) ? K : M, aCols = (flags & GEMM_TRANS_A) ? M : K;
        uint64_t bRows = (flags & GEMM_TRANS_B) ? K : N, bCols = (flags & GEMM_TRANS_B) ? N : K;
        // The padding differs for the three matrices, so mixing up two leading dimensions gives
        // wrong values.
        lda = aCols + 3;
        ldb = bCols + 1;
        ldc = N + 5;
        A.resize(aRows * lda);
        B.resize(bRows * ldb);
        // Rows are rounded up to a multiple of 8 because the block layout fills whole panels: M =
        // 13 and N = 10 give ldc 15 and 16 x 15 = 240 elements.
        C.resize(((M + 7) / 8 * 8) * ldc);
        for (T& v : A)
            v = T(value(random));
        for (T& v : B)
            v = T(value(random));
        for (T& v : C)
            v = T(value(random));
        // mismatch() needs the old values for accumulation and for spotting stray writes, so C
        // must equal oldC when a product starts.
        oldC = C;
    }

    // Both accessors take logical indices and hide the transposition, with the depth index second.
    double a(uint64_t i, uint64_t k) const { return (flags & GEMM_TRANS_A) ? A[k * lda + i] : A[i * lda + k]; }
    double b(uint64_t j, uint64_t k) const { return (flags & GEMM_TRANS_B) ? B[k * ldb + j] : B[j * ldb + k]; }

    /// The product A x B^T, with the triangular flags applied to A.
    MatrixXd product() const
    {
        MatrixXd a_(M, K), b_(N, K);
        for (uint64_t i = 0; i < M; ++i)
            for (uint64_t k = 0; k < K; ++k)
                a_(i, k) = a(i, k);
        for (uint64_t j = 0; j < N; ++j)
            for (uint64_t k = 0; k < K; ++k)
                b_(j, k) = b(j, k);
        // The triangle is taken from the logical matrix, after any transposition. Upper keeps the
        // entries with k >= i, and M and K need not be equal.
        if (flags & GEMM_TRIU_A)
            a_ = MatrixXd(a_.triangularView<Eigen::Upper>());
        else if (flags & GEMM_TRIL_A)
            a_ = MatrixXd(a_.triangularView<Eigen::Lower>());
        return a_ * b_.transpose();
    }

    size_t at(uint64_t i, uint64_t j) const
    {
        // In the block layout a panel of 8 rows takes 8 * ldc elements and stores its columns one
        // after the other. With ldc 15, element (9, 2) is at 120 + 16 + 1 = 137.
        return (flags & GEMM_BLOCK_RESULT) ? (i / 8) * 8 * ldc + j * 8 + i % 8 : i * ldc + j;
    }

    /// Compares C with what the flags and alpha make of the product; returns the first difference.
    std::string mismatch(double alpha, bool negates) const
    {
        MatrixXd p = product();
        // Callers pass negates as true for the float entry points and false for double, where the
        // flag is expected to change nothing.
        if (negates && (flags & GEMM_NEGATE))
            p = -p;
        const double eps = std::numeric_limits<T>::epsilon();
        // alpha = 0 does not mean a zero product: it stores the plain product. Other values add
        // alpha times the product to C, unless GEMM_NO_CLEAR makes them store it. With alpha 2
        // that is 2p + old without the flag and 2p with it.
        const bool store = alpha == 0 || (flags & GEMM_NO_CLEAR);
        const double factor = alpha == 0 ? 1 : alpha;
        for (uint64_t i = 0; i < M; ++i)
            for (uint64_t j = 0; j < N; ++j) {
                bool lower = j < i, mirrored = (flags & GEMM_SYMMETRIC) && !(flags & GEMM_NO_MIRROR);
                if ((flags & GEMM_SYMMETRIC) && lower) {
                    if (mirrored) {
                        // Exact equality is right here because the lower element has to be a copy
                        // of the upper one, and the upper one gets its numeric check in its own
                        // turn.
                        if (C[at(i, j)] != C[at(j, i)])
                            return "not mirrored at " + std::to_string(i) + "," + std::to_string(j);
                        continue;
                    } else {
                        // The lower triangle keeps its old values outside the diagonal 8 x 8 blocks.
                        if (j < i - i % 8 && C[at(i, j)] != oldC[at(i, j)])
                            return "lower triangle written at " + std::to_string(i) + "," + std::to_string(j);
                        continue;
                    }
                }
                double expected = factor * p(i, j) + (store ? 0.0 : double(oldC[at(i, j)]));
                // With entries in [-1, 1] the sum is at most K in size, so the allowed error grows
                // with K. K = 7 and factor 1 allow 4 x 9 x 2 + 4 = 76 epsilon.
                double tolerance = 4 * eps * (double(K) + 2) * (std::abs(factor) + 1) + 4 * eps;
                double got = C[at(i, j)];
                // Written as a negated <= so that a NaN result counts as a mismatch.
                if (!(std::abs(got - expected) <= tolerance))
                    return "C(" + std::to_string(i) + "," + std::to_string(j) + ") = " + std::to_string(got) +
                           ", expected " + std::to_string(expected);
            }
        // Storage outside the M x N result is never written.
        for (uint64_t i = 0; i < M && !(flags & GEMM_BLOCK_RESULT); ++i)
            for (uint64_t j = N; j < ldc; ++j)
                if (C[i * ldc + j] != oldC[i * ldc + j])
                    return "wrote past the result at " + std::to_string(i) + "," + std::to_string(j);
        return {};
    }
};

// Sizes below, at and beyond multiples of 8 leave partly filled panels, and depths up to 600 are
// included.
const Shape raggedShapes[] = {{1, 1, 1},      {5, 3, 7},       {13, 10, 9},     {15, 15, 8},
                              {33, 47, 29},   {64, 17, 300},   {100, 100, 101}, {129, 61, 600},
                              {20, 300, 200}, {200, 190, 130}, {9, 260, 530},   {300, 9, 70}};

const int flagSets[] = {0,
                        GEMM_TRANS_A,
                        GEMM_TRANS_B,
                        GEMM_TRANS_A | GEMM_TRANS_B,
                        GEMM_NO_CLEAR,
                        GEMM_TRIU_A,
                        GEMM_TRIU_A | GEMM_NO_CLEAR,
                        GEMM_TRIL_A,
                        GEMM_TRIL_A | GEMM_TRANS_A,
                        GEMM_NEGATE,
                        GEMM_NEGATE | GEMM_NO_CLEAR};

// Runs 12 shapes with 11 flag sets and 3 alphas, 396 products for a single type, level and thread
// count. A failed ASSERT leaves just this function, so the caller goes on with its next
// combination.
template <typename T, typename Run>
void checkFlags(Run run, bool negates, int level, uint64_t threads)
{
    Setting setting(threads, level);
    std::mt19937 random(11);
    for (Shape s : raggedShapes)
        for (int flags : flagSets)
            for (double alpha : {0.0, 2.0, -1.0}) {
                // A new Problem for each product means that no result is accumulated onto an
                // earlier one.
                Problem<T> p(s, flags, random);
                run(p, T(alpha));
                std::string error = p.mismatch(alpha, negates);
                ASSERT_TRUE(error.empty()) << error << " for " << s.M << "x" << s.N << "x" << s.K << " flags " << flags
                                           << " alpha " << alpha << " level " << level << " threads " << threads;
            }
}

void runDouble(Problem<double>& p, double alpha)
{
    fast_gemm(p.C.data(), p.A.data(), p.B.data(), p.M, p.N, p.K, p.ldc, p.lda, p.ldb, p.flags, alpha);
}

void runFloat(Problem<float>& p, float alpha)
{
    fast_gemmf(p.C.data(), p.A.data(), p.B.data(), p.M, p.N, p.K, p.ldc, p.lda, p.ldb, p.flags, alpha);
}

TEST(FastGemm, FlagsAgreeWithEigenAtEveryKernelLevelOnOneAndEightThreads)
{
    for (int level : {0, 1, 2})
        for (uint64_t threads : {1, 8}) {
            checkFlags<double>(runDouble, false, level, threads);
            checkFlags<float>(runFloat, true, level, threads);
        }
}

TEST(FastGemm, SymmetricResultIsMirroredUnlessAsked)
{
    std::mt19937 random(5);
    for (uint64_t threads : {1, 8})
        for (uint64_t n : {7, 40, 150})
            for (int extra : {0, GEMM_NO_MIRROR, GEMM_TRANS_B, GEMM_NO_CLEAR}) {
                Setting setting(threads, 2);
                // A and B are unrelated, so the true product is not symmetric. Equal halves can
                // thus come only from mirroring the upper triangle, not from computing the lower
                // one.
                Problem<double> p({n, n, 120}, GEMM_SYMMETRIC | extra, random);
                runDouble(p, 0.0);
                std::string error = p.mismatch(0.0, false);
                ASSERT_TRUE(error.empty()) << error << " n " << n << " flags " << p.flags;
                Problem<float> q({n, n, 70}, GEMM_SYMMETRIC | extra, random);
                // With alpha 2 and no GEMM_NO_CLEAR the upper half also contains old values, and
                // the mirrored half has to match those finished sums.
                runFloat(q, 2.0f);
                error = q.mismatch(2.0, true);
                ASSERT_TRUE(error.empty()) << error << " n " << n << " flags " << q.flags;
            }
}

TEST(FastGemm, BlockResultLayoutHoldsThePanelsOfTheProduct)
{
    std::mt19937 random(3);
    for (uint64_t threads : {1, 8})
        for (Shape s : {Shape{5, 3, 7}, Shape{21, 37, 45}, Shape{130, 150, 70}}) {
            Setting setting(threads, 2);
            // GEMM_NO_CLEAR turns alpha 1 into a plain store, so the random old content must be
            // gone from the M x N elements.
            Problem<float> p(s, GEMM_BLOCK_RESULT | GEMM_NO_CLEAR, random);
            runFloat(p, 1.0f);
            std::string error = p.mismatch(1.0, true);
            ASSERT_TRUE(error.empty()) << error;
        }
}

TEST(FastGemm, UpperTriangularStoreZeroesTheRowsPastTheDepth)
{
    // With more rows than depth, rows K and on meet only zeros of A; storing must leave zeros there, also when a
    // row is first reached by a later depth block.
    std::mt19937 random(9);
    // In the first shape rows 12 to 39 have no nonzero entry of A, and in the last one rows 560 to
    // 599. C starts with random values, so a row skipped as having no work would fail.
    for (Shape s : {Shape{40, 20, 12}, Shape{40, 30, 12}, Shape{600, 30, 560}})
        for (uint64_t threads : {1, 8}) {
            Setting setting(threads, 2);
            Problem<double> p(s, GEMM_TRIU_A | GEMM_NO_CLEAR, random);
            runDouble(p, 1.0);
            std::string error = p.mismatch(1.0, false);
            ASSERT_TRUE(error.empty()) << error << " " << s.M << "x" << s.N << "x" << s.K;
        }
}

TEST(FastGemm, TallOperandsArePackedInChunksOfRows)
{
    std::mt19937 random(13);
    // The cases make A tall in both storage orders, combine tallness with a triangle and with
    // symmetry, and finally make B the tall operand with 2300 rows.
    struct Case {
        Shape shape;
        int flags;
    } cases[] = {{{2100, 37, 45}, 0},
                 {{2100, 37, 45}, GEMM_TRANS_A | GEMM_NO_CLEAR},
                 {{2100, 30, 1500}, GEMM_TRIU_A | GEMM_NO_CLEAR},
                 {{1100, 1100, 20}, GEMM_SYMMETRIC},
                 {{40, 2300, 30}, GEMM_TRIL_A}};
    for (uint64_t threads : {1, 8})
        for (const Case& c : cases) {
            Setting setting(threads, 2);
            Problem<float> p(c.shape, c.flags, random);
            runFloat(p, 0.0f);
            std::string error = p.mismatch(0.0, true);
            ASSERT_TRUE(error.empty()) << error << " " << c.shape.M << "x" << c.shape.N << "x" << c.shape.K << " flags "
                                       << c.flags << " threads " << threads;
        }
}

/// Records on which threads, and in groups of how many tasks, the tiles of a product were finished.
class ThreadRecorder : public ResultProcessorBase {
public:
    // Called from the threads that compute the product, possibly at the same time, so the state is
    // guarded by the mutex; it is mutable because the method is const.
    void transform(float*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, int) const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        groupSize_ = std::max(groupSize_, get_num_tasks());
    }
    std::set<std::thread::id> threads() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    int32_t groupSize() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return groupSize_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::set<std::thread::id> threads_;
    // The initial -1 lets a group size of 0 be recorded.
    mutable int32_t groupSize_ = -1;
};

void recordProduct(uint64_t K, ThreadRecorder& recorder)
{
    // With M = N = 100 the work is 10,000 x K multiply-adds. A and B can share one buffer because
    // they are only read, and the zero leading dimensions go with tightly packed rows.
    std::vector<float> a(100 * K, 1.0f), c(100 * 100);
    MatrixTyped<float> A(a.data(), 100, K, 0), B(a.data(), 100, K, 0);
    _fast_gemm<float>(c.data(), A, B, 0, 0, 0.0f, &recorder);
}

TEST(FastGemm, OnlyLargeProductsOutsidePoolTasksAreSplit)
{
    Setting setting(8, 2);
    // A product is split only where each task gets at least 1.5 million multiply-adds, so 2.99 million stay on the
    // caller, 3 million go to two tasks, and the group grows with the work up to the thread count.
    ThreadRecorder small, split, medium, large;
    recordProduct(299, small);
    recordProduct(300, split);
    recordProduct(600, medium);
    recordProduct(2000, large);
    // This also proves that transform ran, since an unused recorder would return an empty set.
    EXPECT_EQ((std::set<std::thread::id>{std::this_thread::get_id()}), small.threads());
    EXPECT_GE(0, small.groupSize());
    EXPECT_EQ(2, split.groupSize());
    EXPECT_EQ(4, medium.groupSize());
    // 20 million multiply-adds would be enough for 13 tasks of 1.5 million, so the thread count of
    // 8 is the limit; the 6 million above give exactly 4.
    EXPECT_EQ(8, large.groupSize());

    // Inside a task of a parallel group the product stays on the task's thread.
    struct Nested {
        std::mutex mutex;
        bool alone = true;
    } nested;
    // The callback captures nothing, so its state travels through the argument pointer.
    do_parallel(
        [](void* argument) {
            auto& n = *static_cast<Nested*>(argument);
            // Each task has its own recorder; sharing one would mix the thread ids of separate
            // products.
            ThreadRecorder recorder;
            recordProduct(101, recorder);
            bool alone = recorder.threads() == std::set<std::thread::id>{std::this_thread::get_id()};
            std::lock_guard<std::mutex> lock(n.mutex);
            // Accumulates with a logical and under the lock, so one task that saw a foreign thread
            // is enough to fail the check on the caller.
            n.alone = n.alone && alone;
        },
        &nested, 4);
    EXPECT_TRUE(nested.alone);
}

TEST(FastGemm, EmptyOperandsLeaveTheResultAlone)
{
    std::vector<double> C(12, 3.0), A(12, 1.0);
    // alpha 0 normally stores, yet with K = 0 this entry point leaves C alone. The gemm test below
    // expects zeros in the same situation.
    fast_gemm(C.data(), A.data(), A.data(), 3, 4, 0, 0, 0, 0, 0, 0.0);
    fast_gemm(C.data(), A.data(), A.data(), 0, 4, 3, 0, 0, 0, 0, 0.0);
    EXPECT_EQ(std::vector<double>(12, 3.0), C);
}

TEST(FastGemm, DepthBlocksFollowTheBlockingParameters)
{
    // K = 600 runs in several depth blocks; a granule of 72 and a fixed block of 40 give the same product.
    std::mt19937 random(1);
    for (gemm_params params : {gemm_params{72, 0}, gemm_params{0, 40}, gemm_params{0, 0}}) {
        Problem<double> p({37, 29, 600}, 0, random);
        MatrixTyped<double> a(p.A.data(), p.M, p.K, p.lda), b(p.B.data(), p.N, p.K, p.ldb);
        // A fixed block of 40 cuts the depth of 600 into 15 parts. alpha 0 asks for a store, but
        // later parts must still add to what the first one wrote.
        _fast_gemm<double>(p.C.data(), a, b, p.ldc, 0, 0.0, nullptr, &params);
        std::string error = p.mismatch(0.0, false);
        ASSERT_TRUE(error.empty()) << error << " kc_multiple " << params.kc_multiple << " kc " << params.kc;
    }
}

TEST(FastGemm, MixedPrecisionEntryPoints)
{
    std::mt19937 random(2);
    std::uniform_real_distribution<float> value(-1, 1);
    const uint64_t M = 19, N = 23, K = 41;
    std::vector<float> A(M * K), B(N * K), scale(K);
    std::vector<char> codes(N * K);
    for (float& v : A)
        v = value(random);
    for (float& v : B)
        v = value(random);
    for (float& v : scale)
        v = value(random);
    // The cast to int comes before the subtraction, which would otherwise wrap in the generator's
    // unsigned type. The codes cover -128 to 127.
    for (char& c : codes)
        c = char(int(random() % 256) - 128);

    std::vector<double> Cd(M * N, 0.0);
    fast_gemmfd(Cd.data(), A.data(), B.data(), M, N, K, 0, 0, 0, 0, 0.0);
    std::vector<float> Cf(M * N, 0.0f);
    // fast_gemmfc writes to its A operand, so it gets a copy and the original stays available for
    // the reference sums.
    std::vector<float> scaledA = A;
    fast_gemmfc(Cf.data(), scaledA.data(), codes.data(), scale.data(), M, N, K, 0, 0, 0, 0, 0.0f);
    for (uint64_t i = 0; i < M; ++i)
        for (uint64_t j = 0; j < N; ++j) {
            double plain = 0, coded = 0;
            for (uint64_t k = 0; k < K; ++k) {
                plain += double(A[i * K + k]) * B[j * K + k];
                coded += double(A[i * K + k]) * scale[k] * double(codes[j * K + k]);
            }
            // The bound is far below float precision, so the sums have to be accumulated in
            // double.
            EXPECT_NEAR(plain, Cd[i * N + j], 1e-12);
            // Coded sums can reach 41 x 128 = 5248, where neighbouring floats are about 0.0005
            // apart, so the bound is about four such steps.
            EXPECT_NEAR(coded, Cf[i * N + j], 2e-3);
        }
    for (uint64_t k = 0; k < K; ++k)
        EXPECT_EQ(A[k] * scale[k], scaledA[k]) << "A is scaled in place";
}

TEST(FastGemm, ScratchThatCannotBeHadThrowsBadAlloc)
{
    // Depth blocks of 2^30 steps with as much slack ask for far more scratch than any machine has; nothing may be
    // packed or multiplied before that.
    struct Endless : MatrixBase {
        Endless() : MatrixBase(8, uint64_t(1) << 40) {}
        void gemm_copy(bool, void*&, int64_t, int64_t, int64_t, int64_t, int64_t, int, double, uint64_t) const override
        {
            // A different exception type from the expected one, so any attempt to pack before the
            // allocation fails the test.
            throw std::logic_error("packed without scratch");
        }
    } a, b;
    std::vector<float> C(64, 0.0f);
    gemm_params params{1 << 30, 0};
    EXPECT_THROW(_fast_gemm<float>(C.data(), a, b, 8, GEMM_NO_CLEAR | GEMM_DEPTH_SLACK, 1.0f, nullptr, &params),
                 std::bad_alloc);
}

TEST(Gemm, DirectAndPackedPathsAgree)
{
    std::mt19937 random(4);
    for (Shape s : {Shape{14, 100, 100}, Shape{15, 15, 8}, Shape{3, 3, 3}, Shape{40, 40, 40}})
        for (int flags : {0, GEMM_TRIU_A, GEMM_SYMMETRIC, GEMM_TRIL_A})
            for (int path : {GEMM_FORCE_NAIVE, GEMM_FORCE_BLOCKED}) {
                // The path flag goes to gemm alone and stays out of p.flags, because it must not
                // change what mismatch() expects.
                Problem<double> p(s, flags, random);
                for (double alpha : {0.0, 2.0}) {
                    // Restores the old content that mismatch() assumes, since the previous alpha
                    // has already changed C.
                    p.C = p.oldC;
                    gemm(p.C.data(), p.A.data(), p.B.data(), p.M, p.N, p.K, p.ldc, p.lda, p.ldb, flags | path, alpha);
                    std::string error = p.mismatch(alpha, false);
                    ASSERT_TRUE(error.empty())
                        << error << " " << s.M << "x" << s.N << "x" << s.K << " flags " << flags << " path " << path;
                }
            }
}

TEST(Gemm, DirectPathSpecialForms)
{
    // Rank-2 form: C(i, j) = A_i . B_j + A_j . B_i.
    const double A[] = {1, 2, 3, 4, 5, 6}, B[] = {1, 0, 0, 1, 1, 1};
    double C[9] = {};
    // For example C(0, 1) = (1, 2) . (0, 1) + (3, 4) . (1, 0) = 2 + 3 = 5.
    gemm(C, A, B, 3, 3, 2, 0, 0, 0, GEMM_SYR2K, 0.0);
    const double rank2[] = {2, 5, 8, 5, 8, 13, 8, 13, 22};
    for (int e = 0; e < 9; ++e)
        EXPECT_EQ(rank2[e], C[e]) << e;

    // K = 0: alpha 0 stores zeros, other alphas leave C as it was.
    double D[4] = {7, 7, 7, 7};
    // The call that must keep the sevens comes first, because the second one wipes them.
    gemm(D, A, B, 2, 2, 0, 0, 0, 0, 0, 3.0);
    EXPECT_EQ(7, D[0]);
    gemm(D, A, B, 2, 2, 0, 0, 0, 0, 0, 0.0);
    EXPECT_EQ(0, D[3]);
}

TEST(Gemm, SmallMatrixRoutines)
{
    double a[] = {1, 2, 3, 4};
    // Adds the transpose in place, so the diagonal doubles and both off-diagonal elements become 2
    // + 3 = 5.
    sym_add(a, 2, 0);
    EXPECT_EQ((std::vector<double>{2, 5, 5, 8}), std::vector<double>(a, a + 4));

    double rows[] = {1, 2, 3, 4, 5, 6}, g[4];
    // Takes the source first and the destination second, the reverse of transpose below. The
    // result is rows times its own transpose, such as 1 + 4 + 9 = 14.
    mul_trans(rows, g, 2, 3, 0, 0);
    EXPECT_EQ((std::vector<double>{14, 32, 32, 77}), std::vector<double>(g, g + 4));

    double t[6];
    ::transpose(t, rows, 2, 3, 0, 0);
    EXPECT_EQ((std::vector<double>{1, 4, 2, 5, 3, 6}), std::vector<double>(t, t + 6));
    // Source and destination are the same array here, so the square case must swap elements rather
    // than overwrite ones still needed.
    double square[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ::transpose(square, square, 3, 3, 0, 0);
    EXPECT_EQ((std::vector<double>{1, 4, 7, 2, 5, 8, 3, 6, 9}), std::vector<double>(square, square + 9));
}

TEST(GemmCopy, PanelsAreStepMajorWithZeroRowsAfterTheEnd)
{
    // 13 rows at width 8: the second panel holds 5 source rows and 3 zero rows.
    std::vector<double> src(13 * 4);
    for (size_t e = 0; e < src.size(); ++e)
        src[e] = double(e + 1);
    // The -1 filling shows that the zero rows are really written and not just left over.
    std::vector<float> dst(2 * 8 * 3, -1.0f);
    // Packs 3 steps starting at source column 1. Row 9 at step 2 lands in dst[24 + 16 + 1] and
    // holds src[39] * 0.5 = 20.
    gemm_copy<float, double>(dst.data(), src.data(), 0, 13, 1, 3, 4, 8, 0, 0.5f, 0);
    for (int p = 0; p < 2; ++p)
        for (int s = 0; s < 3; ++s)
            for (int i = 0; i < 8; ++i) {
                int row = p * 8 + i;
                float expected = row < 13 ? float(src[row * 4 + 1 + s] * 0.5) : 0.0f;
                EXPECT_EQ(expected, dst[p * 24 + s * 8 + i]) << p << " " << s << " " << i;
            }

    // Signed 8-bit codes convert exactly before the scale.
    const char codes[] = {-128, 127};
    // Two source rows still fill a whole panel of 8, so the destination needs 8 elements.
    double wide[8];
    gemm_copy<double, char>(wide, codes, 0, 2, 0, 1, 1, 8, 0, 0.5, 0);
    EXPECT_EQ(-64.0, wide[0]);
    EXPECT_EQ(63.5, wide[1]);
}

TEST(GemmCopy, TriangularAndLeadingZeroForms)
{
    std::vector<float> src(16 * 16, 1.0f);
    // Rows 8 to 15 lie wholly below the diagonal of a block 8 steps deep, so they get no panel and
    // the second half of dst keeps its -1.
    std::vector<float> dst(16 * 8, -1.0f);
    // Upper triangular: rows end at the block's depth, and row i is zero below step i.
    gemm_copy<float, float>(dst.data(), src.data(), 0, 16, 0, 8, 16, 8, GEMM_COPY_UPPER_TRIANGULAR, 1.0f, 0);
    for (int s = 0; s < 8; ++s)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(s >= i ? 1.0f : 0.0f, dst[s * 8 + i]);
    EXPECT_EQ(-1.0f, dst[64]) << "only one panel is packed";

    // Transposed storage with three leading zero rows.
    std::vector<float> stored(5 * 12);
    for (size_t e = 0; e < stored.size(); ++e)
        stored[e] = float(e);
    std::vector<float> packed(2 * 8 * 5 + 8, -1.0f);
    // Rows are given as begin and end, here 1 to 11, whereas steps are given as first and count.
    // The leading zeros replace the first three of these ten rows instead of shifting them: packed
    // row 3 is source row 4, and the second panel has two source rows followed by six zero rows.
    gemm_copy<float, float>(packed.data(), stored.data(), 1, 11, 0, 5, 12, 8, GEMM_COPY_TRANSPOSED, 1.0f, 3);
    for (int p = 0; p < 2; ++p)
        for (int s = 0; s < 5; ++s)
            for (int i = 0; i < 8; ++i) {
                int row = p * 8 + i;
                float expected = (row < 3 || row >= 10) ? 0.0f : stored[s * 12 + 1 + row];
                EXPECT_EQ(expected, packed[p * 40 + s * 8 + i]);
            }
    EXPECT_EQ(-1.0f, packed[80]) << "nothing past the second panel";
}

} // namespace
