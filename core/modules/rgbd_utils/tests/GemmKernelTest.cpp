/*
 * Checks the multiplication kernels bit for bit against a plain loop, and the choice of kernel
 * level against scripted processor answers. KernelRun fills random packed operands, predicts the
 * result block with expected() and then lets run() write into that same block, so the prediction
 * has to be taken first. checkKernel drives this over depths, column counts and flags for one
 * entry of the kernels table. Further tests cover signed zeros, NaN, the feature word built from
 * ScriptedProcessor, and the kernel pointers chosen for the machine at hand.
 */
#include "gemm_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// width is the number of columns in one packed strip of the second operand. fused tells the
// reference loop whether to round once per step, like a fused multiply-add, or after the product
// and again after the sum; a wrong entry shows up as differing last bits.
struct KernelCase {
    const char* name;
    gemm_kernel_t kernel;
    bool isFloat;
    int width;
    bool fused;
};

const KernelCase kernels[] = {
    {"kerneld_sse", gemm_kerneld_sse, false, 2, false}, {"kerneld_avx", gemm_kerneld_avx, false, 4, false},
    {"kerneld_fma", gemm_kerneld_fma, false, 4, true},  {"kernelf_sse", gemm_kernelf_sse, true, 8, false},
    {"kernelf_avx", gemm_kernelf_avx, true, 8, false},  {"kernelf_fma", gemm_kernelf_fma, true, 8, true},
};

/// One call's operands, its result block and what a plain loop over the same packed data gives.
template <typename T>
struct KernelRun {
    // k is the number of steps a call multiplies, depth the distance between strips in steps.
    // depth must be at least k, or strips would overlap.
    int width, k, n, depth, flags;
    std::vector<T> panel, strips, result;
    size_t resultRow;

    KernelRun(int width_, int k_, int n_, int depth_, int flags_, std::mt19937& random)
        : width(width_), k(k_), n(n_), depth(depth_), flags(flags_)
    {
        std::uniform_real_distribution<double> value(-1, 1);
        // Columns are rounded up to whole strips: n = 9 at width 8 gives two strips, 16 columns
        // and a row distance of 19.
        int stripCount = (n + width - 1) / width;
        // The spare step keeps the panel non-empty when k is 0, so the kernel still gets a real
        // address.
        panel.resize(8 * (k + 1));
        strips.resize(size_t(stripCount) * depth * width + width);
        for (T& v : panel)
            v = T(value(random));
        for (T& v : strips)
            v = T(value(random));
        resultRow = size_t(stripCount) * width + 3; // a row distance that is no multiple of anything
        result.resize(8 * resultRow);
        for (T& v : result)
            v = T(value(random));
    }

    std::vector<T> expected(bool fused, bool honoursNegate) const
    {
        // Starting from the old block keeps untouched elements, such as the three spare ones at
        // the end of a row, in the comparison, so a stray write there is caught.
        std::vector<T> out = result;
        // Kernels write whole strips, so columns past n count as well: n = 1 at width 4 expects
        // four columns to change.
        int columns = (n + width - 1) / width * width;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < columns; ++j) {
                const T* strip = &strips[size_t(j / width) * depth * width];
                T sum = 0;
                for (int s = 0; s < k; ++s) {
                    T a = panel[8 * s + i], b = strip[s * width + j % width];
                    sum = fused ? std::fma(a, b, sum) : T(sum + T(a * b));
                }
                // The sign is turned after summing. With k = 0, negation and overwriting the
                // expected value is therefore -0, which a bytewise comparison tells from +0.
                if (honoursNegate && (flags & GEMM_KERNEL_NEGATE))
                    sum = -sum;
                // In the block layout the 8 values of a column lie side by side, so row 2 of
                // column 3 is element 26 and resultRow plays no part.
                size_t at = (flags & GEMM_KERNEL_BLOCK_RESULT) ? size_t(8 * j + i) : i * resultRow + j;
                out[at] = (flags & GEMM_KERNEL_OVERWRITE) ? sum : T(out[at] + sum);
            }
        return out;
    }

    void run(gemm_kernel_t kernel)
    {
        // Both distances are passed in bytes, not in elements. The result is updated in place.
        kernel(reinterpret_cast<unsigned char*>(panel.data()), reinterpret_cast<unsigned char*>(strips.data()),
               size_t(depth) * width * sizeof(T), n, flags, k, reinterpret_cast<unsigned char*>(result.data()),
               resultRow * sizeof(T));
    }
};

template <typename T>
void checkKernel(const KernelCase& c)
{
    std::mt19937 random(7);
    const int flagSets[] = {0,
                            GEMM_KERNEL_OVERWRITE,
                            GEMM_KERNEL_NEGATE,
                            GEMM_KERNEL_NEGATE | GEMM_KERNEL_OVERWRITE,
                            GEMM_KERNEL_BLOCK_RESULT,
                            GEMM_KERNEL_BLOCK_RESULT | GEMM_KERNEL_OVERWRITE,
                            GEMM_KERNEL_BLOCK_RESULT | GEMM_KERNEL_NEGATE};
    for (int k : {0, 1, 7, 8, 13, 16, 37})
        for (int n : {1, c.width - 1, c.width, c.width + 1, 3 * c.width})
            for (int flags : flagSets) {
                if (n < 1 || ((flags & GEMM_KERNEL_BLOCK_RESULT) && !c.isFloat))
                    continue;
                int depth = k + 4; // strips lie further apart than the steps a call uses
                KernelRun<T> run(c.width, k, n, depth, flags, random);
                // The block layout has no spare columns, so the result shrinks to 8 values per
                // column: 152 elements become 128 for n = 9 at width 8. This must precede
                // expected(), which copies the vector.
                if (flags & GEMM_KERNEL_BLOCK_RESULT)
                    run.result.resize(size_t(8) * ((n + c.width - 1) / c.width * c.width));
                // The double kernels receive the negate flag too, but the prediction leaves their
                // sign unchanged.
                std::vector<T> expected = run.expected(c.fused, c.isFloat);
                run.run(c.kernel);
                ASSERT_EQ(0, std::memcmp(expected.data(), run.result.data(), expected.size() * sizeof(T)))
                    << c.name << " k " << k << " n " << n << " flags " << flags;
            }
}

TEST(GemmKernel, EveryKernelEqualsAPlainLoopOverThePackedData)
{
    for (const KernelCase& c : kernels) {
        if (c.isFloat)
            checkKernel<float>(c);
        else
            checkKernel<double>(c);
    }
}

TEST(GemmKernel, NegatedZeroProductIsStoredAsNegativeZero)
{
    // The sums are +0, so a kernel that subtracted from zero would store +0. Comparing with 0.0f
    // accepts both zeros, hence the extra signbit check.
    for (gemm_kernel_t kernel : {gemm_kernelf_sse, gemm_kernelf_avx, gemm_kernelf_fma}) {
        std::vector<float> panel(8 * 4, 0.0f), strip(8 * 4, 1.0f), result(64, 5.0f);
        kernel(reinterpret_cast<unsigned char*>(panel.data()), reinterpret_cast<unsigned char*>(strip.data()), 0, 8,
               GEMM_KERNEL_NEGATE | GEMM_KERNEL_OVERWRITE, 3, reinterpret_cast<unsigned char*>(result.data()),
               8 * sizeof(float));
        for (float v : result)
            ASSERT_TRUE(v == 0.0f && std::signbit(v));
    }
}

TEST(GemmKernel, NanInTheOperandsReachesTheResult)
{
    for (const KernelCase& c : kernels) {
        if (!c.isFloat)
            continue;
        std::vector<float> panel(8 * 2, 1.0f), strip(8 * 2, 1.0f), result(64, 0.0f);
        // Element 3 is row 3 of the first step, so with one step that whole result row must be NaN
        // while its neighbour, row 2, stays at 1 x 1.
        panel[3] = std::nanf("");
        c.kernel(reinterpret_cast<unsigned char*>(panel.data()), reinterpret_cast<unsigned char*>(strip.data()), 0, 8,
                 GEMM_KERNEL_OVERWRITE, 1, reinterpret_cast<unsigned char*>(result.data()), 8 * sizeof(float));
        for (int j = 0; j < 8; ++j) {
            EXPECT_TRUE(std::isnan(result[3 * 8 + j])) << c.name;
            EXPECT_EQ(1.0f, result[2 * 8 + j]) << c.name;
        }
    }
}

// The feature word from scripted processor answers.
struct ScriptedProcessor {
    // The test cases initialise these fields by position, so their order matters. leaf7Queries is
    // left out there and starts at zero.
    const char* vendor = "GenuineIntel";
    uint32_t maxLeaf = 7;
    uint32_t leaf1Ecx = 0;
    uint32_t leaf7Ebx = 0;
    uint32_t xcr0 = 7;
    int leaf7Queries = 0;

    int32_t features()
    {
        gemm_detail::CpuQueries queries{[this](uint32_t leaf, uint32_t) {
                                            gemm_detail::CpuidRegisters r;
                                            if (leaf == 0) {
                                                r.eax = maxLeaf;
                                                // Leaf 0 returns the vendor text in the order EBX,
                                                // EDX, ECX: "Genu", "ineI", "ntel".
                                                std::memcpy(&r.ebx, vendor, 4);
                                                std::memcpy(&r.edx, vendor + 4, 4);
                                                std::memcpy(&r.ecx, vendor + 8, 4);
                                            } else if (leaf == 1) {
                                                r.ecx = leaf1Ecx;
                                            } else if (leaf == 7) {
                                                ++leaf7Queries;
                                                r.ebx = leaf7Ebx;
                                            }
                                            return r;
                                        },
                                        [this] { return xcr0; }};
        return gemm_detail::cpu_features_from(queries);
    }
};

TEST(CpuFeatures, FeatureWordFollowsVendorOperatingSystemAndLeaves)
{
    constexpr uint32_t avxWithOs = CPU_FEATURE_AVX | CPU_FEATURE_OSXSAVE;
    constexpr uint32_t otherBits = 0x00801001; // SSE3, FMA and one more reported bit
    // word is the expected feature word and level the kernel level derived from it. In the F16C
    // case the CPU_FEATURE_AVX2 bit comes in through leaf 1, so it stays in the word although leaf
    // 7 is not asked, and the level is still 0 for lack of AVX.
    struct Case {
        const char* what;
        ScriptedProcessor cpu;
        int32_t word;
        int level;
    } cases[] = {
        {"another vendor", {"CentaurHauls", 7, avxWithOs | otherBits, 1u << 5, 7}, 0, 0},
        {"no basic leaves", {"GenuineIntel", 0, avxWithOs | otherBits, 1u << 5, 7}, 0, 0},
        {"AVX, FMA and AVX2",
         {"AuthenticAMD", 7, avxWithOs | otherBits, 1u << 5, 7},
         int32_t(avxWithOs | otherBits | CPU_FEATURE_AVX2),
         2},
        {"AVX without FMA", {"GenuineIntel", 7, avxWithOs, 0, 7}, int32_t(avxWithOs), 1},
        {"OSXSAVE clear", {"GenuineIntel", 7, CPU_FEATURE_AVX | CPU_FEATURE_FMA, 1u << 5, 7}, CPU_FEATURE_FMA, 0},
        {"AVX state not saved",
         {"GenuineIntel", 7, avxWithOs | CPU_FEATURE_FMA, 1u << 5, 3},
         CPU_FEATURE_OSXSAVE | CPU_FEATURE_FMA,
         0},
        {"F16C kept without AVX",
         {"GenuineIntel", 7, CPU_FEATURE_AVX | CPU_FEATURE_AVX2, 1u << 5, 7},
         CPU_FEATURE_AVX2,
         0},
        {"leaf 7 beyond the basic leaves", {"GenuineIntel", 6, avxWithOs, 1u << 5, 7}, int32_t(avxWithOs), 1},
    };
    for (Case& c : cases) {
        EXPECT_EQ(c.word, c.cpu.features()) << c.what;
        EXPECT_EQ(c.level, gemm_detail::kernel_level_for(c.word)) << c.what;
        // The counter is meaningful only after features() has run above. Without usable AVX, leaf
        // 7 must not be queried.
        if (!(c.word & CPU_FEATURE_AVX)) {
            EXPECT_EQ(0, c.cpu.leaf7Queries) << c.what;
        }
    }
}

TEST(CpuFeatures, LoadTimeChoiceMatchesThisProcessor)
{
    int level = gemm_detail::kernel_level_for(get_cpu_features());
    EXPECT_EQ(gemm_detail::double_kernel(level), GEMM_KERNEL);
    EXPECT_EQ(gemm_detail::float_kernel(level), GEMM_KERNELF);
    // The double kernel comes back through the reference argument, the float kernel as the return
    // value.
    gemm_kernel_t d = nullptr;
    EXPECT_EQ(GEMM_KERNELF, select_gemm_kernels(d));
    EXPECT_EQ(GEMM_KERNEL, d);
    EXPECT_EQ(level, AVX);
}

} // namespace
