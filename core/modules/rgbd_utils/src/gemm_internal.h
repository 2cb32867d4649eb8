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

class MatrixBase;
class ResultProcessorBase;

/// The job of one packed product, shared read-only by all its tasks.
template <typename T>
struct gemm_data {
    T* C;
    const MatrixBase* A;
    const MatrixBase* B;
    uint64_t ldc;
    int flags;
    T alpha;
    int64_t mr; ///< row panel height
    int64_t nr; ///< strip width
    int64_t nc; ///< column block
    int64_t kc; ///< depth block
    int64_t D;  ///< packed panel depth: the depth block plus the slack
    T* a_region;
    T* b_region;
    T* tiles;
    const int64_t* bounds; ///< task t works on [bounds[t - 1], bounds[t]), bounds[-1] being 0
    uint64_t a_size;       ///< elements of each task's own A region; 0 when A is prepacked whole
    int64_t row_chunk;     ///< rows of A packed at a time, a multiple of 8
    int64_t a_rows;        ///< prepacked: rows of each depth block of A (a multiple of 8)
    int64_t b_cols;        ///< prepacked: columns of each depth block of B (a multiple of the strip width)
    uint64_t b_size;
    int64_t threads;
    int split; ///< gemm_split bits
    const ResultProcessorBase* processor;
};

constexpr int GEMM_SPLIT_ROWS = 1;
constexpr int GEMM_SPLIT_A_PREPACKED = 2;
constexpr int GEMM_SPLIT_B_PREPACKED = 4;

/// The work of one task of a packed product.
template <typename T>
void gemm_par(const gemm_data<T>& job);

/// The task entry points handed to `do_parallel`; the argument is a gemm_data of the matching type.
void gemm_pard(void* job);
void gemm_parf(void* job);
