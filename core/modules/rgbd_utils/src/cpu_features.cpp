/*
 * Finds out which vector instructions the processor and the operating system support and picks the
 * matching multiplication kernels. At load time chooseKernelsAtLoad queries the processor, reduces
 * the answer to a level from 0 to 2 and stores the two kernel pointers and AVX, which the matrix
 * product reads later. The decisions work on a CpuQueries object, so they can also be run on
 * answers that do not come from the real processor.
 */
#include "gemm_internal.h"

#include <cpuid.h>

namespace gemm_detail {
namespace {

constexpr uint32_t xcr0SavedState = 0x7; // x87, SSE and AVX registers
constexpr uint32_t leaf7Avx2 = 1u << 5;

bool isIntelOrAmd(const CpuidRegisters& leaf0)
{
    // The vendor text is spread over EBX, EDX, ECX in that order, four characters each, lowest byte first.
    auto text = [](const char* s) {
        return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
               uint32_t(uint8_t(s[3])) << 24;
    };
    bool intel = leaf0.ebx == text("Genu") && leaf0.edx == text("ineI") && leaf0.ecx == text("ntel");
    bool amd = leaf0.ebx == text("Auth") && leaf0.edx == text("enti") && leaf0.ecx == text("cAMD");
    return intel || amd;
}

} // namespace

// Returns leaf 1's ECX bits, with AVX cleared where it cannot be used and AVX2 added. The FMA bit
// may stay set without AVX, so AVX has to be tested first.
int32_t cpu_features_from(const CpuQueries& queries)
{
    CpuidRegisters leaf0 = queries.cpuid(0, 0);
    int32_t maxLeaf = int32_t(leaf0.eax);
    if (maxLeaf <= 0 || !isIntelOrAmd(leaf0))
        return 0;
    int32_t word = int32_t(queries.cpuid(1, 0).ecx);
    if (!(word & CPU_FEATURE_OSXSAVE))
        word &= ~CPU_FEATURE_AVX;
    // xcr0 is read only while the AVX bit is still set, which implies OSXSAVE; without that,
    // xgetbv would fault.
    if ((word & CPU_FEATURE_AVX) && (queries.xcr0() & xcr0SavedState) != xcr0SavedState)
        word &= ~CPU_FEATURE_AVX;
    // Leaf 7 may be asked for only if the processor reports that many leaves.
    if ((word & CPU_FEATURE_AVX) && maxLeaf >= 7 && (queries.cpuid(7, 0).ebx & leaf7Avx2))
        word |= CPU_FEATURE_AVX2;
    return word;
}

int kernel_level_for(int32_t features)
{
    if (!(features & CPU_FEATURE_AVX))
        return 0;
    return (features & CPU_FEATURE_FMA) ? 2 : 1;
}

gemm_kernel_t double_kernel(int level)
{
    return level == 2 ? gemm_kerneld_fma : level == 1 ? gemm_kerneld_avx : gemm_kerneld_sse;
}

gemm_kernel_t float_kernel(int level)
{
    return level == 2 ? gemm_kernelf_fma : level == 1 ? gemm_kernelf_avx : gemm_kernelf_sse;
}

// The three globals must change together, since AVX decides how wide double strips are packed and
// the kernel has to match. Call it between products, with a level the processor supports.
void force_kernel_level(int level)
{
    GEMM_KERNEL = double_kernel(level);
    GEMM_KERNELF = float_kernel(level);
    AVX = level;
}

} // namespace gemm_detail

// These are constant initialisers, in place before any constructor runs, so they cannot undo the
// choice made at load.
int AVX = 0;
gemm_kernel_t GEMM_KERNEL = nullptr;
gemm_kernel_t GEMM_KERNELF = nullptr;

uint32_t cpuid_ex(uint32_t leaf, uint32_t regs[4])
{
    // regs[2] carries the subleaf in and ECX out.
    __cpuid_count(leaf, regs[2], regs[0], regs[1], regs[2], regs[3]);
    return regs[0];
}

uint32_t getbv()
{
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return low;
}

int32_t get_cpu_features()
{
    gemm_detail::CpuQueries processor{[](uint32_t leaf, uint32_t subleaf) {
                                          uint32_t regs[4] = {0, 0, subleaf, 0};
                                          cpuid_ex(leaf, regs);
                                          return gemm_detail::CpuidRegisters{regs[0], regs[1], regs[2], regs[3]};
                                      },
                                      [] { return getbv(); }};
    return gemm_detail::cpu_features_from(processor);
}

// Returns the float kernel and writes the double one through the reference.
gemm_kernel_t select_gemm_kernels(gemm_kernel_t& kernel)
{
    int level = gemm_detail::kernel_level_for(get_cpu_features());
    kernel = gemm_detail::double_kernel(level);
    if (level > 0)
        AVX = level;
    return gemm_detail::float_kernel(level);
}

namespace {

// Chooses the kernels while the library loads, before anything can multiply.
[[gnu::constructor(101)]] void chooseKernelsAtLoad()
{
    GEMM_KERNELF = select_gemm_kernels(GEMM_KERNEL);
}

} // namespace
