#pragma once

// What the matrix module shares between its files and with its tests, and exports to no one.

#include "rgbd_utils/gemm_kernels.h"

#include <cstdint>
#include <functional>

/// Level of the chosen kernels: 0 SSE, 1 AVX, 2 AVX with FMA. The double strip width follows it (2 at level 0,
/// 4 above).
extern int AVX;

namespace gemm_detail {

/// The four registers of one CPUID query.
struct CpuidRegisters {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

/// Where the feature detection takes its answers from: the processor, or a test.
struct CpuQueries {
    std::function<CpuidRegisters(uint32_t leaf, uint32_t subleaf)> cpuid;
    std::function<uint32_t()> xcr0;
};

int32_t cpu_features_from(const CpuQueries& queries);

/// The kernel level that a feature word selects: 2 with usable AVX and FMA, 1 with AVX alone, else 0.
int kernel_level_for(int32_t features);

/// Points GEMM_KERNEL, GEMM_KERNELF and AVX at the kernels of `level`, whatever the processor offers.
void force_kernel_level(int level);

/// The double and the float kernel of a level.
gemm_kernel_t double_kernel(int level);
gemm_kernel_t float_kernel(int level);

} // namespace gemm_detail
