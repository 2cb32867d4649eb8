#pragma once

// Processor features and the matrix multiplication micro-kernels chosen for them.
//
// A micro-kernel multiplies one packed row panel (8 result rows, k steps; step s holds the 8 row values at shared
// index s) by a run of packed column strips (w result columns, k steps; step s holds the w column values) into an
// 8-row block of the result. All addresses and distances are in bytes:
//   panel       first step of the row panel
//   strips      first step of the first column strip
//   stripStride distance from one strip to the next, at least k * w * element size
//   n           result columns (at least 1), worked off in ceil(n / w) whole strips; every column of them is written
//   flags       GEMM_KERNEL_NEGATE, GEMM_KERNEL_OVERWRITE, GEMM_KERNEL_BLOCK_RESULT
//   k           steps; 0 gives a zero product
//   result      result row 0, column 0
//   resultRow   distance between result rows (normal layout only)
// Each result element becomes (old value +) P, P being the sum over the steps in increasing order starting from zero.
// The strip width w is 2 for the SSE double kernel, 4 for the other double kernels and 8 for every float kernel.
// Panels and strips need no alignment here, and nothing past the last step is read.

#include "base/Export.h"

#include <cstdint>

using gemm_kernel_t = void (*)(unsigned char* panel, unsigned char* strips, unsigned long stripStride, unsigned long n,
                               int flags, unsigned long k, unsigned char* result, unsigned long resultRow);

/// The result becomes old - P, or -P with the overwrite bit. Honoured by the float kernels only.
constexpr int GEMM_KERNEL_NEGATE = 1;
/// P is stored; the old result is neither read nor added.
constexpr int GEMM_KERNEL_OVERWRITE = 2;
/// Float kernels only: element (row i, column j) is element 8 j + i from `result`, the shape of a row panel.
constexpr int GEMM_KERNEL_BLOCK_RESULT = 4;

extern "C" {
VENDRILL_EXPORT void gemm_kerneld_sse(unsigned char*, unsigned char*, unsigned long, unsigned long, int, unsigned long,
                                      unsigned char*, unsigned long);
VENDRILL_EXPORT void gemm_kerneld_avx(unsigned char*, unsigned char*, unsigned long, unsigned long, int, unsigned long,
                                      unsigned char*, unsigned long);
VENDRILL_EXPORT void gemm_kerneld_fma(unsigned char*, unsigned char*, unsigned long, unsigned long, int, unsigned long,
                                      unsigned char*, unsigned long);
VENDRILL_EXPORT void gemm_kernelf_sse(unsigned char*, unsigned char*, unsigned long, unsigned long, int, unsigned long,
                                      unsigned char*, unsigned long);
VENDRILL_EXPORT void gemm_kernelf_avx(unsigned char*, unsigned char*, unsigned long, unsigned long, int, unsigned long,
                                      unsigned char*, unsigned long);
VENDRILL_EXPORT void gemm_kernelf_fma(unsigned char*, unsigned char*, unsigned long, unsigned long, int, unsigned long,
                                      unsigned char*, unsigned long);
}

/// Eight float sign bits, 32-byte aligned: the 256-bit float kernels negate with it.
VENDRILL_EXPORT extern const uint32_t negator_mask_avxf[8];

/// The kernels every product goes through, chosen once when the library is loaded.
VENDRILL_EXPORT extern gemm_kernel_t GEMM_KERNEL;
VENDRILL_EXPORT extern gemm_kernel_t GEMM_KERNELF;

/// Feature bits of `get_cpu_features`.
constexpr int32_t CPU_FEATURE_FMA = 1 << 12;
constexpr int32_t CPU_FEATURE_OSXSAVE = 1 << 27;
/// AVX that the operating system saves with the thread.
constexpr int32_t CPU_FEATURE_AVX = 1 << 28;
/// F16C as the processor reports it, or AVX2 when AVX is usable.
constexpr int32_t CPU_FEATURE_AVX2 = 1 << 29;

/// ECX of processor information leaf 1, with bit 28 (AVX) kept only when the operating system saves AVX state, and
/// the AVX2 flag added into bit 29 when AVX is usable. 0 on a processor that is neither Intel nor AMD.
VENDRILL_EXPORT int32_t get_cpu_features();

/// The low half of extended control register 0. Valid only when the processor reports OSXSAVE.
VENDRILL_EXPORT uint32_t getbv();

/// Runs CPUID for `leaf` with the sub-leaf in regs[2]; stores EAX, EBX, ECX, EDX into regs[0..3]; returns EAX.
VENDRILL_EXPORT uint32_t cpuid_ex(uint32_t leaf, uint32_t regs[4]);

/// Stores the double kernel for this processor into `kernel`, sets the kernel level and returns the float kernel.
VENDRILL_EXPORT gemm_kernel_t select_gemm_kernels(gemm_kernel_t& kernel);
