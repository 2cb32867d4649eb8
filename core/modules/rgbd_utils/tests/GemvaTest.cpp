#include "rgbd_utils/gemva.h"
#include "rgbd_utils/taskmgr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(Gemva, EqualsTheDotProductsOnEveryPath)
{
    // Blocks of 4 rows, lone rows with short and long columns, and products split over the pool.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1, 1);
    const uint64_t saved = NUM_THREADS.load();
    for (uint64_t threads : {1, 4})
        for (auto [rows, cols] :
             {std::pair<uint64_t, uint64_t>{5, 7}, {3, 3}, {6, 13}, {1, 1}, {1000, 1000}, {37, 29}}) {
            NUM_THREADS = threads;
            std::vector<uint8_t> W(rows * cols);
            std::vector<float> x(cols), y(rows + 1, -5.0f);
            for (uint8_t& w : W)
                w = uint8_t(random() % 256);
            for (float& v : x)
                v = value(random);
            gemva(y.data(), W.data(), x.data(), rows, cols);
            for (uint64_t r = 0; r < rows; ++r) {
                double sum = 0, magnitude = 0;
                for (uint64_t c = 0; c < cols; ++c) {
                    sum += double(W[r * cols + c]) * x[c];
                    magnitude += std::abs(double(W[r * cols + c]) * x[c]);
                }
                ASSERT_NEAR(sum, y[r], 1e-6 * magnitude + 1e-6) << rows << "x" << cols << " row " << r;
            }
            EXPECT_EQ(-5.0f, y[rows]) << "nothing past the result";
        }
    NUM_THREADS = saved;
}

TEST(Elu, ValuesAndTable)
{
    std::vector<float> v = {1.5f, 0.0f, -1.0f, std::nanf(""), -30.0f, 2, 3, 4};
    slow_elu8(v.data(), 0.2f);
    EXPECT_EQ(1.5f, v[0]);
    EXPECT_EQ(0.0f, v[1]);
    EXPECT_NEAR(-0.126424, v[2], 1e-6);
    EXPECT_TRUE(std::isnan(v[3]));
    EXPECT_NEAR(-0.2, v[4], 1e-7);
    vector_elu(v.data(), 0, 0.2f);
    EXPECT_EQ(1.5f, v[0]);

    // The first fill, asked for by several threads at once as networks on several threads ask for it (the sanitizer
    // build sees a race if one of them returns before the table is full), then once more.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] { init_exp_table(); });
    for (auto& thread : threads)
        thread.join();
    init_exp_table();
    EXPECT_EQ(0.0f, g_fexp_table[0]);
    EXPECT_EQ(1.0f, g_fexp_table[1]);
    EXPECT_EQ(float(-1.0 / 64), g_fexp_table[2 * 4095]);
    EXPECT_EQ(float(std::exp(-1.0 / 64)), g_fexp_table[2 * 4095 + 1]);
    EXPECT_EQ(31.984375f, g_fexp_table[2 * 2047]);
    EXPECT_EQ(float(std::exp(31.984375)), g_fexp_table[2 * 2047 + 1]);
}

} // namespace
