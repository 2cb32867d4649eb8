/*
 * Rearranges channel-major float data into padded planes, planes doubled in both directions,
 * offsets grouped by eight positions and weights in depth-blocked panels. The public padding
 * functions only choose a border width and mode for pad() or upsamplePad(), which complete the
 * data rows with their side cells before fillRows copies those whole rows outward. No sizes are
 * checked: the caller provides a destination big enough for the enlarged layout, and it must not
 * overlap the source.
 */
#include "rgbd_utils/tensor_layout.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t blockPositions = 8;
constexpr uint64_t weightSlack = 8;

/// Writes the border cells of one padded data row whose b + W middle cells are already in place.
void fillColumns(const float* in, float* row, uint64_t W, uint64_t b, int mode)
{
    // A mode other than the two below leaves the side cells as dst held them. Wrapping needs b <=
    // W, or W - b underflows.
    if (mode == PAD_WRAP_AROUND) {
        for (uint64_t e = 0; e < b; ++e) {
            // With W = 5 and b = 2 the left cells take in[3] and in[4], the right ones in[0] and
            // in[1].
            row[e] = in[W - b + e];
            row[b + W + e] = in[e];
        }
    } else if (mode == PAD_EDGE) {
        for (uint64_t e = 0; e < b; ++e) {
            row[e] = in[0];
            row[b + W + e] = in[W - 1];
        }
    }
}

/// Copies the first data row into the b rows above it and the last one into the b rows below.
void fillRows(float* plane, uint64_t width, uint64_t H, uint64_t b)
{
    // The data rows must be complete by now, because their side cells are copied along and become
    // the corners.
    for (uint64_t e = 0; e < b; ++e) {
        std::memcpy(plane + e * width, plane + b * width, width * sizeof(float));
        std::memcpy(plane + (b + H + e) * width, plane + (b + H - 1) * width, width * sizeof(float));
    }
}

void pad(const float* src, float* dst, uint64_t C, uint64_t W, uint64_t H, uint64_t b, int mode)
{
    const uint64_t width = W + 2 * b;
    for (uint64_t c = 0; c < C; ++c, src += W * H, dst += width * (H + 2 * b)) {
        for (uint64_t y = 0; y < H; ++y) {
            float* row = dst + (b + y) * width;
            std::memcpy(row + b, src + y * W, W * sizeof(float));
            fillColumns(src + y * W, row, W, b, mode);
        }
        fillRows(dst, width, H, b);
    }
}

/// Writes one upsampled row (2W values) of the input row `in` at `row`.
void upsampleRow(const float* in, float* row, uint64_t W)
{
    for (uint64_t x = 0; x < W; ++x)
        row[2 * x] = row[2 * x + 1] = in[x];
}

void upsamplePad(const float* src, float* dst, uint64_t C, uint64_t W, uint64_t H, uint64_t b, int mode)
{
    const uint64_t width = 2 * W + 2 * b, rows = 2 * H;
    for (uint64_t c = 0; c < C; ++c, src += W * H, dst += width * (rows + 2 * b)) {
        // Doubling gives each end value two cells, so in wrap-around mode one value per side is
        // right only while b is at most 2, which both callers keep.
        for (uint64_t y = 0; y < H; ++y) {
            // The upsampled row's first and last b values are its source's first and last value.
            const float first = src[y * W], last = src[y * W + W - 1];
            for (float* row = dst + (b + 2 * y) * width; row < dst + (b + 2 * y + 2) * width; row += width) {
                upsampleRow(src + y * W, row + b, W);
                for (uint64_t e = 0; e < b; ++e) {
                    if (mode == PAD_WRAP_AROUND) {
                        row[e] = last;
                        row[b + 2 * W + e] = first;
                    } else if (mode == PAD_EDGE) {
                        row[e] = first;
                        row[b + 2 * W + e] = last;
                    }
                }
            }
        }
        fillRows(dst, width, rows, b);
    }
}

} // namespace

void pad_channels(const float* src, float* dst, uint64_t C, uint64_t W, uint64_t H, int)
{
    pad(src, dst, C, W, H, 2, PAD_WRAP_AROUND);
}

void pad_channels1(const float* src, float* dst, uint64_t C, uint64_t W, uint64_t H, int, int mode)
{
    pad(src, dst, C, W, H, 1, mode);
}

void upsample_ch(const float* src, float* dst, uint64_t C, uint64_t W, uint64_t H, int)
{
    for (uint64_t c = 0; c < C; ++c, src += W * H, dst += 4 * W * H)
        for (uint64_t y = 0; y < H; ++y) {
            float* row = dst + 2 * y * 2 * W;
            upsampleRow(src + y * W, row, W);
            std::memcpy(row + 2 * W, row, 2 * W * sizeof(float));
        }
}

void upsample_pad_ch(const float* src, float* dst, uint64_t C, uint64_t W, uint64_t H, int)
{
    upsamplePad(src, dst, C, W, H, 2, PAD_WRAP_AROUND);
}

void upsample_pad_ch1(const float* src, float* dst, uint64_t C, uint64_t W, uint64_t H, int, int mode)
{
    upsamplePad(src, dst, C, W, H, 1, mode);
}

void _ofs_reorder(const float* src, float* dst, uint64_t T, uint64_t P)
{
    for (uint64_t p0 = 0; p0 < P; p0 += blockPositions) {
        const uint64_t n = std::min(blockPositions, P - p0);
        float* block = dst + (p0 / blockPositions) * 2 * T * blockPositions;
        // For P = 11 the second block has n = 3. Clearing it first leaves 0 in the five spare
        // cells of each row, whatever dst held.
        if (n < blockPositions)
            std::fill(block, block + 2 * T * blockPositions, 0.0f);
        for (uint64_t t = 0; t < T; ++t) {
            std::memcpy(block + 2 * t * blockPositions, src + 2 * t * P + p0, n * sizeof(float));
            std::memcpy(block + (2 * t + 1) * blockPositions, src + (2 * t + 1) * P + p0, n * sizeof(float));
        }
    }
}

void ofs_reorder(const float* src, float* dst, uint64_t T, uint64_t P, uint64_t G)
{
    // P = 11 gives P8 = 16, so with T = 3 the groups lie 96 floats apart in dst but 66 apart in
    // src.
    const uint64_t P8 = (P + blockPositions - 1) / blockPositions * blockPositions;
    for (uint64_t g = 0; g < G; ++g)
        _ofs_reorder(src + g * 2 * T * P, dst + g * 2 * T * P8, T, P);
}

// Packs a single panel of n rows. src points at the panel's own first row, while r0 is its place
// in the whole matrix. Kb must not be 0, or k0 never advances.
void copy_pack_bl(const float* src, float* dst, uint64_t r0, uint64_t M_pad, uint64_t K, uint64_t Kb, uint64_t n)
{
    for (uint64_t k0 = 0; k0 < K; k0 += Kb) {
        const uint64_t Kd = std::min(Kb, K - k0);
        // Skips the earlier depth blocks of all M_pad rows, then r0 rows of this block's own
        // depth. With M_pad = 24, K = 20, Kb = 8 and r0 = 8 the last block has Kd = 4 and starts
        // at 24 * 16 + 8 * 4 = 416.
        float* block = dst + M_pad * k0 + r0 * Kd;
        for (uint64_t i = 0; i < n; ++i)
            for (uint64_t j = 0; j < Kd; ++j)
                block[j * n + i] = src[i * K + k0 + j];
    }
}

uint64_t packed_weights_size(uint64_t M_pad, uint64_t K)
{
    return M_pad * K + weightSlack;
}

bool reorder_input(const float* src, float*, uint64_t, uint64_t)
{
    return src != nullptr;
}
