/*
 * Compares bl_sparse_syrk with a plain triple loop, and checks how process_dense_sparse_bl adds
 * stored strips into a dense matrix or into other strips. Ring fixes the sizes, the factor rows
 * and the records that place each strip. The main test sums the expected strips and border first,
 * then runs both methods, with and without a callback, from the same seeded start values. The
 * callback deliberately ruins the scratch buffer between steps.
 */
#include "rgbd_utils/sparse_syrk.h"
#include "rgbd_utils/taskmgr.h"

#include <gtest/gtest.h>
#include <test_support/Random.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace {

using test_support::randomValues;

// With these sizes m = 4 % 3 = 1, a = 3, R = (1 + 4) * 2 = 10 and window = 6. The ten rows
// therefore split into one window of six and one of four, whose records sit P apart at 3 and 6.
struct Ring {
    static constexpr uint64_t v = 2, P = 3, u = 4, nb = 4, k = 5, w = 3, lda = 11;
    static constexpr uint64_t m = u % P, a = u - m, R = (m + nb) * v, window = P * v;
    // k lines of lda values each: value r of line l is at l * lda + r, and the last of the 11
    // places in a line is not used, as R is 10.
    std::vector<double> X = randomValues<double>(k * lda, 1);
    std::vector<bofs> records = std::vector<bofs>(8, bofs{0, 0, 6, 12});
    Ring()
    {
        records[a] = {10, 0, 6, 12};
        records[a + P] = {40, 1, 6, 12};
    }
    /// Older ring rows are zero.
    double at(uint64_t r, uint64_t l) const { return r < m * v ? 0 : X[l * lda + r]; }
};

TEST(BlockSparseUpdate, StripAndBorderProductsOfBothMethodsMatchADirectSum)
{
    Ring ring;
    const double alpha = 0.75;
    const std::vector<double> borderStart = randomValues<double>(Ring::w * 40, 3);
    std::vector<double> expectedStrips = randomValues<double>(400, 2), expectedBorder = borderStart;
    std::vector<bool> mayDiffer(expectedStrips.size(), false);
    for (uint64_t s = 0, r0 = 0; r0 < Ring::R; ++s, r0 += Ring::window) {
        const bofs& rec = ring.records[Ring::a + s * Ring::P];
        // Window 0 starts at (10 + 3 - 0) * 2 + 0 = 26 and window 1 at (40 + 3 - 1) * 2 + 6 = 90.
        // Rows within a strip are rec.fourth = 12 values apart.
        const uint64_t base = (rec.first + Ring::a - rec.second) * Ring::v + r0;
        for (uint64_t r = r0; r < std::min(r0 + Ring::window, Ring::R); ++r) {
            for (uint64_t c = r0; c < Ring::R; ++c) {
                double sum = 0;
                for (uint64_t l = 0; l < Ring::k; ++l)
                    sum += ring.at(r, l) * ring.at(c, l);
                const uint64_t at = base + (r - r0) * rec.fourth + (c - r0);
                if (c >= r)
                    expectedStrips[at] += alpha * sum;
                else if ((r - r0) / 8 == (c - r0) / 8)
                    mayDiffer[at] = true;
            }
            for (uint64_t j = 0; j < Ring::w; ++j) {
                double sum = 0;
                // Reads border rows 2 to 6 and adds into rows 8 to 17. The two ranges are apart,
                // so the starting values can serve as the factor throughout.
                for (uint64_t l = 0; l < Ring::k; ++l)
                    sum += ring.at(r, l) * borderStart[(Ring::v * (Ring::u - Ring::P) + l) * Ring::w + j];
                expectedBorder[(Ring::v * Ring::u + r) * Ring::w + j] += alpha * sum;
            }
        }
    }

    // The callback also takes this thread's scratch, larger each time, and spoils it: the steps must not mind.
    auto note = [](int phase, size_t step, void* user) {
        auto& seen = *static_cast<std::vector<std::pair<int, size_t>>*>(user);
        seen.emplace_back(phase, step);
        // 100000 values on the first call, 200000 on the second, so the buffer has to grow while
        // the update is under way. A step that kept data there across the call would carry NaN
        // into the results.
        const uint64_t size = 100000 * seen.size();
        double* scratch = get_mul_buf(size);
        std::fill(scratch, scratch + size, std::numeric_limits<double>::quiet_NaN());
    };
    for (const int dense : {0, 1}) {
        for (const bool withCallback : {true, false}) {
            std::vector<double> strips = randomValues<double>(400, 2), border = randomValues<double>(Ring::w * 40, 3);
            std::vector<std::pair<int, size_t>> calls;
            // The unary plus turns the lambda into a plain function pointer, without which the
            // conditional has no common type with nullptr.
            const sparse_res_data data{
                ring.records.data(), Ring::u, Ring::v, Ring::P, withCallback ? +note : nullptr, &calls,
                border.data(),       Ring::w, 4};
            // The pointer skips the m * v = 2 leading places that at() treats as zero, so nb = 4
            // blocks of two cover places 2 to 9 of each line.
            bl_sparse_syrk(strips.data(), ring.X.data() + Ring::m * Ring::v, Ring::nb, Ring::k, Ring::lda, alpha, &data,
                           dense);
            for (size_t i = 0; i < strips.size(); ++i) {
                if (!mayDiffer[i]) {
                    EXPECT_NEAR(strips[i], expectedStrips[i], 1e-12) << i << " dense " << dense;
                }
            }
            for (size_t i = 0; i < border.size(); ++i)
                EXPECT_NEAR(border[i], expectedBorder[i], 1e-12) << i << " dense " << dense;
            if (withCallback) {
                // One pair of calls for each window, phase 0 before phase 1.
                EXPECT_EQ(calls, (std::vector<std::pair<int, size_t>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
            }
        }
    }

    // A zero factor adds nothing in either method.
    for (const int dense : {0, 1}) {
        std::vector<double> strips = randomValues<double>(400, 2), border = randomValues<double>(Ring::w * 40, 3);
        const sparse_res_data data{ring.records.data(), Ring::u, Ring::v, Ring::P, nullptr, nullptr,
                                   border.data(),       Ring::w, 4};
        bl_sparse_syrk(strips.data(), ring.X.data() + Ring::m * Ring::v, Ring::nb, Ring::k, Ring::lda, 0.0, &data,
                       dense);
        // The same seed gives the same values again, so this demands that not one bit has changed.
        EXPECT_EQ(strips, randomValues<double>(400, 2)) << dense;
        EXPECT_EQ(border, randomValues<double>(Ring::w * 40, 3)) << dense;
    }
}

TEST(BlockSparseUpdate, StripsAddIntoDenseOrStripStorage)
{
    // Two block rows of two, one group; the first record's strip starts at 6 (1 + 1 - 0) = 12.
    const std::vector<bofs> records = {{1, 1, 2, 5}, {9, 9, 9, 9}};
    std::vector<double> strips(40);
    for (size_t i = 0; i < strips.size(); ++i)
        strips[i] = double(i);
    // Adds the strip into a zeroed 6 x 6 matrix, so the result shows exactly which places were
    // touched.
    const auto add = [&](int type, uint64_t f) {
        std::vector<double> dense(36, 0.0);
        process_dense_sparse_bl(type, dense.data(), 6, strips.data(), 2, 0, records.data(), 2, 2, f);
        return dense;
    };
    const std::vector<double> whole = add(1, 0);
    // Strip rows are five apart: row 1, column 3 comes from 12 + 5 + 3 = 20. Columns 4 and 5 stay
    // zero.
    for (uint64_t r = 0; r < 4; ++r)
        for (uint64_t c = 0; c < 6; ++c)
            EXPECT_EQ(whole[r * 6 + c], c < 4 ? strips[12 + r * 5 + c] : 0.0) << r << " " << c;
    EXPECT_EQ(whole[4 * 6], 0.0);

    // f = 1 caps the rows at 2 (2 + 1 - 1) = 4 values: the same here; f = 0 with a narrower strip record cuts.
    EXPECT_EQ(add(1, 1), whole);
    EXPECT_EQ(add(0, 0), std::vector<double>(36, 0.0));
    EXPECT_EQ(add(3, 0), std::vector<double>(36, 0.0));

    std::vector<double> target(40, 1.0);
    // Type 2 writes to the same offsets in the target as in the source. Place 16 is column 4 of
    // the first row, beyond the four values added, and keeps its 1.
    process_dense_sparse_bl(2, target.data(), 0, strips.data(), 2, 0, records.data(), 2, 2, 0);
    EXPECT_EQ(target[12], 1 + strips[12]);
    EXPECT_EQ(target[12 + 5 + 3], 1 + strips[20]);
    EXPECT_EQ(target[16], 1.0);
}

} // namespace
