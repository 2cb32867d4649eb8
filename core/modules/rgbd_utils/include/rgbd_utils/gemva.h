#pragma once

// Two small kernels of the network engine: a matrix of 8-bit weight codes times a float vector, and the exponential
// linear unit in place.

#include "base/Export.h"

#include <cstdint>

/// y[r] = sum over c of W[r * cols + c] * x[c]: the codes enter as the integers 0 to 255, with no scale or offset.
/// Split over the task pool from 1,000,000 weights on, at multiples of 8 rows.
VENDRILL_EXPORT void gemva(float* y, const uint8_t* W, const float* x, uint64_t rows, uint64_t cols);
/// The same on the calling thread.
VENDRILL_EXPORT void _gemva(float* y, const uint8_t* W, const float* x, uint64_t rows, uint64_t cols);

/// v[i] stays when positive, else becomes (exp(v[i]) - 1) * alpha, in single precision. NaN stays NaN.
VENDRILL_EXPORT void vector_elu(float* v, uint64_t n, float alpha);
/// `vector_elu` on exactly v[0] .. v[7].
VENDRILL_EXPORT void slow_elu8(float* v, float alpha);

/// 4096 pairs (x, e^x) for x = j / 64, j = -2048 .. 2047, at pair j mod 4096: the non-negative half first.
VENDRILL_EXPORT extern float g_fexp_table[8192];
/// Fills `g_fexp_table` on its first call, from any thread; later calls, and calls made while it fills, return once
/// it is full.
VENDRILL_EXPORT void init_exp_table();
