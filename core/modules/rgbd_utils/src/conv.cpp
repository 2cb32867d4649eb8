/*
 * Computes plain and deformable 2-D convolutions as one matrix product: a row of weights per
 * output channel times a row of gathered pixels per output position, summed over channel, kernel
 * row and kernel column. fast_conv and fast_dconv set up the image operand, and multiply adds the
 * weights operand and the activation and hands them to _fast_gemm. That product calls back into
 * the gemm_copy methods for one range of rows and depth at a time, so the gathered image is not
 * stored as a matrix. Both operands have to agree on the depth order that TapWalk spells out.
 * ResultProcessorReluBias then finishes tiles in place, once their sums are complete.
 */
#include "rgbd_utils/conv.h"

#include "base/Check.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int64_t lanes = 8; // positions per packed panel
constexpr uint64_t tileLanes = 8;
// Beyond this size the result is set to exactly -1 or 1, which float tanh has already rounded to
// long before.
constexpr float tanhLimit = 50.0f;
constexpr float u8Steps = 1.0f / 256;
constexpr float u16Steps = 1.0f / 65536;

int64_t roundUp8(int64_t v)
{
    return (v + lanes - 1) / lanes * lanes;
}

uint64_t outputSize(uint64_t in, uint64_t kernel, uint64_t stride, bool valid)
{
    CHECK(kernel >= 1 && stride >= 1) << "kernel sizes and strides start at 1";
    // Sizes are unsigned, so the comparison comes before the subtraction: 2 pixels under a kernel
    // of 5 give 0 positions instead of a wrapped, huge count.
    if (valid)
        return in + 1 >= kernel ? (in + 1 - kernel) / stride : 0;
    // Rounds up: 5 pixels at stride 2 give 4 / 2 + 1 = 3 positions. Zero is handled apart because
    // in - 1 would wrap.
    return in == 0 ? 0 : (in - 1) / stride + 1;
}

/// Walks the columns of the image matrix in K order: channel, kernel row, kernel column.
struct TapWalk {
    int64_t c, ky, kx;
    const int64_t kw, kh;

    // Can start at any column, since a depth block may begin inside a channel or a kernel row. For
    // a 3 x 3 kernel k = 14 gives c = 1, ky = 5 / 3 = 1 and kx = 2, so tap() is 5. k % kw is
    // enough for kx because the area is a multiple of kw.
    TapWalk(int64_t k, int64_t kernel_w, int64_t kernel_h) : kw(kernel_w), kh(kernel_h)
    {
        int64_t area = kw * kh;
        c = k / area;
        ky = (k % area) / kw;
        kx = k % kw;
    }
    // Carries from column to row to channel, so a step costs no division. c has no upper limit
    // here; callers stop after k_count steps.
    void next()
    {
        if (++kx < kw)
            return;
        kx = 0;
        if (++ky < kh)
            return;
        ky = 0;
        ++c;
    }
    int64_t tap() const { return ky * kw + kx; }
};

// Code 0 maps to low, and high itself is never reached: with low = -1, high = 1 and 8-bit codes
// the step is 2 / 256, so 128 becomes 0 and 255 becomes 0.9921875.
template <typename Code>
void dequantise(float* dst, const Code* codes, int64_t count, float low, float high, float steps)
{
    const float step = (high - low) * steps;
    for (int64_t e = 0; e < count; ++e)
        dst[e] = float(codes[e]) * step + low;
}

/// v = x * m + b and the activation over one run of values, one loop per activation so that each vectorises.
template <uint64_t step>
void activateRun(float* x, uint64_t n, float m, float b, float s, int activation)
{
    // Slope 1 leaves v as it is and slope 0 gives a plain ReLU, so one branch covers these cases.
    // Vector and scalar code agree on NaN as well: the comparison is false and v times the slope
    // stays NaN.
    if (activation <= CONV_LEAKY_RELU) {
        uint64_t j = 0;
        if constexpr (step == 1) {
            // Signs of convolution sums are as good as random: select without branches.
            const __m128 scale = _mm_set1_ps(m), shift = _mm_set1_ps(b), slope = _mm_set1_ps(s);
            for (; j + 4 <= n; j += 4) {
                __m128 v = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(x + j), scale), shift);
                __m128 positive = _mm_cmpgt_ps(v, _mm_setzero_ps());
                _mm_storeu_ps(x + j, _mm_or_ps(_mm_and_ps(positive, v), _mm_andnot_ps(positive, _mm_mul_ps(v, slope))));
            }
        }
        // Finishes the values left over from the groups of four, or does the whole run when its
        // values do not lie side by side.
        for (; j < n; ++j) {
            float v = x[j * step] * m + b;
            x[j * step] = v > 0 ? v : s * v;
        }
    } else if (activation == CONV_ELU) {
        for (uint64_t j = 0; j < n; ++j) {
            float v = x[j * step] * m + b;
            x[j * step] = v > 0 ? v : (std::exp(v) - 1.0f) * s;
        }
    } else {
        for (uint64_t j = 0; j < n; ++j) {
            float v = x[j * step] * m + b;
            x[j * step] = v < -tanhLimit ? -1.0f : v > tanhLimit ? 1.0f : std::tanh(v);
        }
    }
}

} // namespace

// Must run once per tile and only on complete sums, because scale, bias and activation are applied
// in place. The per-channel arrays are indexed by the absolute output row row0 + r, not by the row
// within the tile; an absent array counts as slope 1, bias 0 or scale 1.
void ResultProcessorReluBias::transform(float* tile, uint64_t ldc, uint64_t row0, uint64_t rows, uint64_t,
                                        uint64_t cols, int layout) const
{
    // Such a tile is left exactly as the product wrote it, without scale and bias too.
    if (activation > CONV_TANH)
        return;
    const bool block = layout == 4;
    for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t o = row0 + r;
        const float s = slope ? slope[o] : 1.0f, b = bias ? bias[o] : 0.0f, m = scale ? scale[o] : 1.0f;
        // In the block-result layout the tile starts at a panel boundary and row r's values lie 8 apart.
        if (block)
            activateRun<tileLanes>(tile + (r / tileLanes) * tileLanes * ldc + r % tileLanes, cols, m, b, s, activation);
        else
            activateRun<1>(tile + r * ldc, cols, m, b, s, activation);
    }
}

// Delivers weight rows as panels of 8, the 8 lanes of one depth step side by side. dst is a
// reference because the prepacked kind points it into the stored array instead of filling the
// buffer, so a caller must read through the pointer it gets back and must not write to that
// memory.
void conv_weights_mat::gemm_copy(bool, void*& dst, int64_t row_begin, int64_t row_end, int64_t k_begin, int64_t k_count,
                                 int64_t, int, double, uint64_t) const
{
    const int64_t K = int64_t(cols);
    // Prepacked kinds: the block of rows [row_begin, row_end) at depth k_begin lies here in the stored array.
    const int64_t at = roundUp8(int64_t(out_c)) * k_begin + row_begin * k_count;
    // With out_c = 10, row_begin = 8 and k_begin = k_count = 72, at is 16 * 72 + 8 * 72 = 1728.
    // The formula holds only if the array was stored with the same depth cuts and row_begin is a
    // multiple of 8.
    const int64_t rows = row_end - row_begin;
    switch (weight_kind) {
    case CONV_WEIGHTS_FLOAT:
        ::gemm_copy<float, float>(static_cast<float*>(dst), static_cast<const float*>(weights), row_begin, row_end,
                                  k_begin, k_count, uint64_t(K), lanes, 0, 1.0f, 0);
        return;
    case CONV_WEIGHTS_PREPACKED: dst = const_cast<float*>(static_cast<const float*>(weights) + at); return;
    default: {
        float* out = static_cast<float*>(dst);
        const int64_t count = roundUp8(rows) * k_count;
        if (weight_kind == CONV_WEIGHTS_U8)
            dequantise(out, static_cast<const uint8_t*>(weights) + at, count, scales[0], scales[1], u8Steps);
        else
            dequantise(out, static_cast<const uint16_t*>(weights) + at, count, scales[0], scales[1], u16Steps);
        // Decoded padding is not zero by itself, since even code 0 stands for low. For rows = 10
        // the last panel starts at out + 8 * k_count, and its lanes 2 to 7 are cleared in each
        // depth step.
        if (rows % lanes) {
            float* last = out + (rows / lanes) * lanes * k_count;
            for (int64_t s = 0; s < k_count; ++s)
                std::fill(last + s * lanes + rows % lanes, last + (s + 1) * lanes, 0.0f);
        }
    }
    }
}

conv_image_mat::conv_image_mat(const float* input_, uint64_t in_c_, uint64_t in_w_, uint64_t in_h_, uint64_t kernel_w_,
                               uint64_t kernel_h_, uint64_t stride_w_, uint64_t stride_h_, uint64_t pad_w_,
                               uint64_t pad_h_, bool valid_, bool no_index, int layout_mode_)
    : MatrixBase(0, in_c_ * kernel_h_ * kernel_w_), input(input_), in_c(in_c_),
      out_w(outputSize(in_w_, kernel_w_, stride_w_, valid_)), out_h(outputSize(in_h_, kernel_h_, stride_h_, valid_)),
      in_h(in_h_), in_w(in_w_), kernel_h(kernel_h_), kernel_w(kernel_w_), stride_h(stride_h_), stride_w(stride_w_),
      pad_h(pad_h_), pad_w(pad_w_), valid(valid_), layout_mode(layout_mode_)
{
    // Set here and not in the base initialiser, because out_w and out_h are members and get their
    // values only after MatrixBase is constructed.
    rows = out_w * out_h;
    const bool same = !valid;
    const bool k3 = kernel_w == 3 && kernel_h == 3, k4 = kernel_w == 4 && kernel_h == 4;
    const bool s1 = stride_w == 1 && stride_h == 1, s2 = stride_w == 2 && stride_h == 2;
    const bool noPad = pad_w == 0 && pad_h == 0;
    // For these shapes gemm_copy works out the source pixels while it packs; the others look them
    // up in src_index. Both ways yield the same panel, so the choice affects speed and memory, not
    // results.
    const bool direct =
        no_index || out_w % 8 == 0 || (same && k3 && (s1 || s2)) || (same && k4 && s2 && out_w % 4 == 0) ||
        (valid && k3 && s1 && noPad && out_w >= 6) ||
        ((layout_mode & 1) && s1 && out_w >= 6 && ((valid && noPad) || (same && pad_w == 1 && pad_h == 1)));
    if (direct)
        return;
    const uint64_t taps = kernel_h * kernel_w;
    // One entry per output position and tap, holding an offset within a single channel's plane.
    // All channels share the table, so its size does not depend on in_c.
    src_index.resize(rows * taps);
    int32_t* entry = src_index.data();
    for (uint64_t oy = 0; oy < out_h; ++oy)
        for (uint64_t ox = 0; ox < out_w; ++ox)
            for (uint64_t ky = 0; ky < kernel_h; ++ky)
                for (uint64_t kx = 0; kx < kernel_w; ++kx) {
                    // The subtraction must be signed, since padding puts windows outside the
                    // image. With in_w = 5, pad 1 and stride 1, tap (0, 0) of the first position
                    // lies at y = -1 and gets -1, while tap (2, 1) lies at y = 1, x = 0 and gets
                    // 5.
                    int64_t y = int64_t(oy * stride_h + ky) - int64_t(pad_h);
                    int64_t x = int64_t(ox * stride_w + kx) - int64_t(pad_w);
                    bool inside = y >= 0 && y < int64_t(in_h) && x >= 0 && x < int64_t(in_w);
                    *entry++ = inside ? int32_t(y * int64_t(in_w) + x) : -1;
                }
}

// Stores the pixel that position p0 + i sees at depth k_begin + s in out[s * 8 + i], and zero
// where the window leaves the image. Each panel takes 8 * k_count floats, even when fewer than 8
// positions are left, so the buffer must have room for whole panels.
void conv_image_mat::gemm_copy(bool, void*& dst, int64_t row_begin, int64_t row_end, int64_t k_begin, int64_t k_count,
                               int64_t, int, double, uint64_t) const
{
    float* out = static_cast<float*>(dst);
    const int64_t plane = int64_t(in_w * in_h), taps = int64_t(kernel_w * kernel_h);
    const int64_t iw = int64_t(in_w), ih = int64_t(in_h);
    for (int64_t p0 = row_begin; p0 < row_end; p0 += lanes, out += lanes * k_count) {
        const int64_t n = std::min(lanes, row_end - p0);
        if (n < lanes)
            std::fill(out, out + lanes * k_count, 0.0f);

        // A filled table replaces all coordinate arithmetic below; an empty one is the sign that
        // the shape is handled directly.
        if (!src_index.empty()) {
            TapWalk walk(k_begin, int64_t(kernel_w), int64_t(kernel_h));
            for (int64_t s = 0; s < k_count; ++s, walk.next()) {
                const float* channel = input + walk.c * plane;
                for (int64_t i = 0; i < n; ++i) {
                    int32_t e = src_index[size_t((p0 + i) * taps + walk.tap())];
                    out[s * lanes + i] = e >= 0 ? channel[e] : 0.0f;
                }
            }
            continue;
        }

        // Top-left input pixel of each lane's window.
        int64_t y0[lanes], x0[lanes];
        for (int64_t i = 0; i < n; ++i) {
            int64_t oy = (p0 + i) / int64_t(out_w), ox = (p0 + i) % int64_t(out_w);
            y0[i] = oy * int64_t(stride_h) - int64_t(pad_h);
            x0[i] = ox * int64_t(stride_w) - int64_t(pad_w);
        }
        // A full panel inside one output row at stride 1 reads 8 neighbouring pixels per tap, and a whole kernel row
        // of taps from one stretch of the input row.
        const bool oneRun = n == lanes && stride_w == 1 && y0[0] == y0[lanes - 1];
        // oneRun tests n first because y0[7] is set only in a full panel. Equal y0 at both ends
        // means a single output row, as stride_h is at least 1.
        const int64_t kw = int64_t(kernel_w);
        TapWalk walk(k_begin, kw, int64_t(kernel_h));
        for (int64_t s = 0; s < k_count;) {
            const float* channel = input + walk.c * plane;
            float* lane = out + s * lanes;
            // A kernel row that the depth range cuts at its start or end goes through the loop for
            // single steps further down.
            if (oneRun && walk.kx == 0 && s + kw <= k_count) {
                const int64_t y = y0[0] + walk.ky, x = x0[0];
                if (y < 0 || y >= ih) {
                    std::fill(lane, lane + kw * lanes, 0.0f);
                } else if (x >= 0 && x + kw - 1 + lanes <= iw) {
                    // The last tap reads up to x + kw + 6, so in a row of 20 pixels with kw = 3
                    // this copy serves x up to 10.
                    const float* run = channel + y * iw + x;
                    for (int64_t kx = 0; kx < kw; ++kx)
                        std::memcpy(lane + kx * lanes, run + kx, lanes * sizeof(float));
                } else {
                    // At the left or right border: the lanes inside the row are one stretch, the others zero.
                    for (int64_t kx = 0; kx < kw; ++kx) {
                        const int64_t from = x + kx;
                        // For iw = 20, from = -1 gives lanes 1 to 7 from the image, and from = 15
                        // gives lanes 0 to 4. hi cannot fall below lo, so a tap wholly outside
                        // copies zero bytes and the fills cover all 8 lanes.
                        const int64_t lo = std::clamp<int64_t>(-from, 0, lanes);
                        const int64_t hi = std::clamp<int64_t>(iw - from, lo, lanes);
                        float* dst = lane + kx * lanes;
                        std::fill(dst, dst + lo, 0.0f);
                        std::memcpy(dst + lo, channel + y * iw + from + lo, size_t(hi - lo) * sizeof(float));
                        std::fill(dst + hi, dst + lanes, 0.0f);
                    }
                }
                // The depth counter and the walk have to advance by the same kw columns, or the
                // following pixels would come from the wrong tap.
                s += kw;
                for (int64_t kx = 0; kx < kw; ++kx)
                    walk.next();
                continue;
            }
            // Handles one depth step for strides above 1, partial panels, panels that span two
            // output rows and cut kernel rows, testing each lane against the image by itself.
            for (int64_t i = 0; i < n; ++i) {
                const int64_t y = y0[i] + walk.ky, x = x0[i] + walk.kx;
                lane[i] = (y >= 0 && y < ih && x >= 0 && x < iw) ? channel[y * iw + x] : 0.0f;
            }
            ++s;
            walk.next();
        }
    }
}

// Passes true for no_index: the sampling points depend on the offsets, so a table of fixed pixels
// would be of no use.
dconv_image_mat::dconv_image_mat(const float* input_, const float* offsets_, uint64_t in_c_, uint64_t in_w_,
                                 uint64_t in_h_, uint64_t kernel_w_, uint64_t kernel_h_, uint64_t stride_w_,
                                 uint64_t stride_h_, uint64_t pad_w_, uint64_t pad_h_, bool valid_, int offset_mode_,
                                 uint64_t offset_groups_)
    : conv_image_mat(input_, in_c_, in_w_, in_h_, kernel_w_, kernel_h_, stride_w_, stride_h_, pad_w_, pad_h_, valid_,
                     true, 0),
      offsets(offsets_), offset_mode(offset_mode_), offset_groups(offset_groups_)
{}

namespace {

/// Where one lane samples for one tap: the top-left pixel of its cell and the weights of the cell's four pixels.
struct Sample {
    int64_t at;
    float w00, w01, w10, w11;
};

/// Cell and weight along one axis, with points outside the image clamped to the edge. A NaN point keeps its NaN as
/// the weight, so that its value is NaN, and reads the first cell: no float that is not a number becomes an index.
void cellOf(float coordinate, int64_t size, int64_t& cell, float& fraction)
{
    if (std::isnan(coordinate)) {
        cell = 0;
        fraction = coordinate;
    } else if (coordinate < 0) {
        cell = 0;
        fraction = 0;
    } else if (coordinate >= float(size - 1)) {
        // Stepping back one cell keeps the right-hand neighbour inside: for size 5 a coordinate of
        // 4 becomes cell 3 with fraction 1, which is pixel 4. This needs a size of at least 2,
        // which fast_dconv checks.
        cell = size - 2;
        fraction = 1;
    } else {
        cell = int64_t(coordinate);
        fraction = coordinate - float(cell);
    }
}

} // namespace

// Fills the same panel layout as the base class, but each value is a bilinear blend of four pixels
// around the regular tap position plus its offset. Points outside take the edge value here, not
// zero.
void dconv_image_mat::gemm_copy(bool, void*& dst, int64_t row_begin, int64_t row_end, int64_t k_begin, int64_t k_count,
                                int64_t, int, double, uint64_t) const
{
    float* out = static_cast<float*>(dst);
    const int64_t iw = int64_t(in_w), ih = int64_t(in_h), plane = iw * ih;
    const int64_t taps = int64_t(kernel_w * kernel_h), P = int64_t(rows), P8 = roundUp8(P);
    const int64_t groupChannels = int64_t(in_c / offset_groups);
    // offset_mode holds the call's flags shifted right by 2, so the mask is shifted likewise.
    const bool blocked = offset_mode & (CONV_BLOCKED_OFFSETS >> 2);
    std::vector<Sample> samples(size_t(taps * lanes));

    for (int64_t p0 = row_begin; p0 < row_end; p0 += lanes, out += lanes * k_count) {
        const int64_t n = std::min(lanes, row_end - p0);
        if (n < lanes)
            std::fill(out, out + lanes * k_count, 0.0f);
        // No group has this number, so the samples are computed afresh for each panel, whose lanes
        // are other positions.
        int64_t group = -1;
        TapWalk walk(k_begin, int64_t(kernel_w), int64_t(kernel_h));
        for (int64_t s = 0; s < k_count; ++s, walk.next()) {
            if (walk.c / groupChannels != group) {
                // The sampling of every tap and lane, shared by all channels of the group.
                group = walk.c / groupChannels;
                const float* groupOffsets = offsets + group * 2 * taps * (blocked ? P8 : P);
                for (int64_t t = 0; t < taps; ++t)
                    for (int64_t i = 0; i < n; ++i) {
                        const int64_t p = p0 + i, oy = p / int64_t(out_w), ox = p % int64_t(out_w);
                        // The vertical offset comes first, then the horizontal one. For 9 taps, t
                        // = 2 and p = 10 the blocked layout has dy at 144 + 32 + 2 = 178 and dx 8
                        // further on; the plain layout with P = 100 has them at 410 and 510.
                        const float* dyAt =
                            blocked ? groupOffsets + (p / lanes) * 2 * taps * lanes + t * 2 * lanes + p % lanes
                                    : groupOffsets + 2 * t * P + p;
                        const float dy = dyAt[0], dx = blocked ? dyAt[lanes] : dyAt[P];
                        const float sy = float(oy * int64_t(stride_h) - int64_t(pad_h) + t / int64_t(kernel_w)) + dy;
                        const float sx = float(ox * int64_t(stride_w) - int64_t(pad_w) + t % int64_t(kernel_w)) + dx;
                        int64_t r, q;
                        float fy, fx;
                        cellOf(sy, ih, r, fy);
                        cellOf(sx, iw, q, fx);
                        // The four weights add up to 1: fx = 0.25 and fy = 0.5 give 0.375, 0.125,
                        // 0.375 and 0.125.
                        samples[size_t(t * lanes + i)] = {r * iw + q, (1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy,
                                                          fx * fy};
                    }
            }
            const float* channel = input + walk.c * plane;
            const Sample* tap = &samples[size_t(walk.tap() * lanes)];
            float* lane = out + s * lanes;
            for (int64_t i = 0; i < n; ++i) {
                const float* v = channel + tap[i].at;
                lane[i] = tap[i].w00 * v[0] + tap[i].w01 * v[1] + tap[i].w10 * v[iw] + tap[i].w11 * v[iw + 1];
            }
        }
    }
}

namespace {

// Bundles what both entry points pass on unchanged. It owns nothing, so the pointers must outlive
// the call.
struct ConvCall {
    float* out;
    const float* weights;
    uint64_t in_c, out_c, kernel_w, kernel_h;
    const postprocess_data* post;
    int flags;
    const float* scales;
    gemm_params* params;
};

void multiply(const ConvCall& call, const conv_image_mat& image)
{
    CHECK(!(call.flags & CONV_INTERLEAVED_INPUT)) << "the 8-channel interleaved input layout is not available";
    CHECK(image.out_w > 0 && image.out_h > 0) << "the convolution has no output positions";
    const int kind = call.flags & CONV_WEIGHT_KIND_MASK;
    CHECK(kind < CONV_WEIGHTS_U8 || call.scales) << "coded weights need their low and high";
    conv_weights_mat weights(call.weights, call.scales, kind, call.in_c, call.out_c, call.kernel_h, call.kernel_w);
    ResultProcessorReluBias processor(call.post ? *call.post : postprocess_data{});
    // Used when the caller gives no params: eight input channels' worth of taps, 72 for a 3 x 3
    // kernel. A caller's params replace it as a whole.
    gemm_params defaults{int32_t(call.kernel_w * call.kernel_h * lanes), 0};
    // Depth slack keeps the product from prepacking the image whole: blocks are always built one at a time.
    int gemmFlags = GEMM_NO_CLEAR | GEMM_DEPTH_SLACK;
    if (call.flags & CONV_BLOCK_RESULT)
        gemmFlags |= GEMM_BLOCK_RESULT;
    // Alpha 0 together with GEMM_NO_CLEAR means that the first depth block overwrites out and
    // later ones add to it, so out may hold anything beforehand. ldc is the number of output
    // positions.
    _fast_gemm<float>(call.out, weights, image, image.out_w * image.out_h, gemmFlags, 0.0f,
                      call.post ? &processor : nullptr, call.params ? call.params : &defaults);
}

} // namespace

void fast_conv(float* out, const float* input, const float* weights, uint64_t in_w, uint64_t in_h, uint64_t in_c,
               uint64_t out_c, uint64_t kernel_w, uint64_t kernel_h, uint64_t pad_w, uint64_t pad_h, int valid,
               uint64_t stride_w, uint64_t stride_h, const postprocess_data* post, int flags, const float* scales,
               gemm_params* params)
{
    // Only the value 1 selects valid sizes; any other value selects the rounded-up ones.
    conv_image_mat image(input, in_c, in_w, in_h, kernel_w, kernel_h, stride_w, stride_h, pad_w, pad_h, valid == 1,
                         false, flags >> 2);
    multiply({out, weights, in_c, out_c, kernel_w, kernel_h, post, flags, scales, params}, image);
}

void fast_dconv(float* out, const float* input, const float* offsets, const float* weights, uint64_t in_w,
                uint64_t in_h, uint64_t in_c, uint64_t out_c, uint64_t kernel_w, uint64_t kernel_h, uint64_t pad_w,
                uint64_t pad_h, int, uint64_t stride_w, uint64_t stride_h, uint64_t offset_groups,
                const postprocess_data* post, int flags, float* scales, gemm_params* params)
{
    CHECK(in_w >= 2 && in_h >= 2) << "deformable sampling needs at least 2 x 2 input pixels";
    CHECK(offset_groups >= 1 && in_c % offset_groups == 0) << "offset groups must divide the input channels";
    // The size rule follows from the padding here, and the caller's argument is ignored. A 1 x 1
    // kernel keeps the rounded-up size even without padding, so 5 pixels at stride 2 give 3
    // positions.
    const bool valid = pad_w == 0 && pad_h == 0 && !(kernel_w == 1 && kernel_h == 1);
    dconv_image_mat image(input, offsets, in_c, in_w, in_h, kernel_w, kernel_h, stride_w, stride_h, pad_w, pad_h, valid,
                          flags >> 2, offset_groups);
    multiply({out, weights, in_c, out_c, kernel_w, kernel_h, post, flags & ~CONV_BLOCKED_OFFSETS, scales, params},
             image);
}
