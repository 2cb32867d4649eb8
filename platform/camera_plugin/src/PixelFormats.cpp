/*
 * Converts ARGB pictures into the camera's byte layouts and scales them to another size between
 * black bars. A format number and size pass through pictureFormat(), and pictureLayout() then says
 * how many bytes such a picture takes. convertPicture() holds both buffers to that count, picks
 * the colour matrix by height and hands over to one loop per kind of layout. PictureScaler works
 * out source positions and weights once in its constructor, and scale() reuses them for each
 * picture. Rows are tightly packed throughout.
 */
#include "camera_plugin/PixelFormats.h"

#include <algorithm>
#include <cstring>

namespace plumora::camera {
namespace {

// Channels are int because operator+ sums up to four pixels in one of these, and 4 * 255 = 1020
// does not fit in a byte.
struct Rgb {
    int r, g, b;
};

// Byte 0 of a pixel is alpha and is skipped, so the YUV layouts carry no transparency.
Rgb pixelAt(const std::uint8_t* row, std::uint32_t x)
{
    const std::uint8_t* pixel = row + 4 * x;
    return {pixel[1], pixel[2], pixel[3]};
}

/// Limited-range coefficients out of 256: Y from R, G, B, then U, then V.
struct Matrix {
    int y[3], u[3], v[3];
};
// The Y coefficients add up to 220 in both matrices, which spans 16 to 235. The U and V rows of
// this one add up to 0, so greys land on 128.
constexpr Matrix bt601{{66, 129, 25}, {-38, -74, 112}, {112, -94, -18}};
constexpr Matrix bt709{{47, 157, 16}, {-26, -87, 112}, {112, -102, -10}};

// Adding 128 before the shift rounds to nearest. White gives (220 * 255 + 128) >> 8 = 219, plus 16
// is 235, so the result fits a byte without a clamp.
std::uint8_t lumaOf(const Matrix& m, Rgb c)
{
    return static_cast<std::uint8_t>(((m.y[0] * c.r + m.y[1] * c.g + m.y[2] * c.b + 128) >> 8) + 16);
}

/// U and V of the mean of `count` pixels whose channels add up to `sum`.
template <int count>
std::pair<std::uint8_t, std::uint8_t> chromaOf(const Matrix& m, Rgb sum)
{
    // Adding half the count makes the integer division round to nearest: a channel sum of 511 over
    // four pixels gives 513 / 4 = 128.
    constexpr int half = count / 2;
    const int r = (sum.r + half) / count, g = (sum.g + half) / count, b = (sum.b + half) / count;
    // The weighted sum may be negative, and the shift then rounds down: pure red in BT.601 gives
    // (-38 * 255 + 128) >> 8 = -38, so U is 90.
    const int u = ((m.u[0] * r + m.u[1] * g + m.u[2] * b + 128) >> 8) + 128;
    const int v = ((m.v[0] * r + m.v[1] * g + m.v[2] * b + 128) >> 8) + 128;
    return {static_cast<std::uint8_t>(std::clamp(u, 0, 255)), static_cast<std::uint8_t>(std::clamp(v, 0, 255))};
}

Rgb operator+(Rgb a, Rgb b)
{
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}

// Two neighbouring pixels share four bytes: Y, U, Y, V. The width must be even, because the pixel
// at x + 1 is read without a check; convertPicture() refuses odd sizes first.
void toYuy2(const Matrix& m, const std::uint8_t* argb, std::uint32_t width, std::uint32_t height, std::uint8_t* out)
{
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = argb + std::size_t{y} * width * 4;
        std::uint8_t* target = out + std::size_t{y} * width * 2;
        for (std::uint32_t x = 0; x < width; x += 2, target += 4) {
            const Rgb left = pixelAt(row, x), right = pixelAt(row, x + 1);
            const auto [u, v] = chromaOf<2>(m, left + right);
            target[0] = lumaOf(m, left);
            target[1] = u;
            target[2] = lumaOf(m, right);
            target[3] = v;
        }
    }
}

/// The Y plane, and U and V of each 2 x 2 block written at `u` and `v` with `step` bytes between neighbours.
void toPlanes(const Matrix& m, const std::uint8_t* argb, std::uint32_t width, std::uint32_t height, std::uint8_t* luma,
              std::uint8_t* u, std::uint8_t* v, std::size_t step)
{
    // Rows go in pairs because one chroma sample covers both, so both sides must be even. The
    // chroma pointers run on from one pair to the next without padding.
    for (std::uint32_t y = 0; y < height; y += 2) {
        const std::uint8_t* top = argb + std::size_t{y} * width * 4;
        const std::uint8_t* bottom = top + std::size_t{width} * 4;
        std::uint8_t* lumaTop = luma + std::size_t{y} * width;
        std::uint8_t* lumaBottom = lumaTop + width;
        for (std::uint32_t x = 0; x < width; x += 2) {
            const Rgb a = pixelAt(top, x), b = pixelAt(top, x + 1), c = pixelAt(bottom, x), d = pixelAt(bottom, x + 1);
            lumaTop[x] = lumaOf(m, a);
            lumaTop[x + 1] = lumaOf(m, b);
            lumaBottom[x] = lumaOf(m, c);
            lumaBottom[x + 1] = lumaOf(m, d);
            const auto [cu, cv] = chromaOf<4>(m, a + b + c + d);
            *u = cu;
            *v = cv;
            u += step;
            v += step;
        }
    }
}

} // namespace

std::string_view formatName(PixelFormat format)
{
    switch (format) {
    case PixelFormat::argb: return "ARGB";
    case PixelFormat::yuy2: return "YUY2";
    case PixelFormat::nv12: return "NV12";
    case PixelFormat::i420: return "I420";
    }
    // Reached only by a value that is none of the enumerators, which gets an empty name.
    return {};
}

PictureLayout pictureLayout(PixelFormat format, std::uint32_t width, std::uint32_t height)
{
    const std::uint32_t pixels = width * height;
    switch (format) {
    case PixelFormat::argb: return {pixels * 4, width * 4};
    case PixelFormat::yuy2: return {pixels * 2, width * 2};
    // One luma byte per pixel plus a quarter of a byte each for U and V: 720 x 480 takes 345600 +
    // 172800 = 518400 bytes. The stride is that of the luma plane.
    case PixelFormat::nv12:
    case PixelFormat::i420: return {pixels + pixels / 2, width};
    }
    return {};
}

// The number is an index into pixelFormats, so reordering that table changes what a number means.
// Odd sides are refused because pixels share chroma in pairs.
std::optional<PictureFormat> pictureFormat(std::uint32_t format, std::uint32_t width, std::uint32_t height)
{
    if (format >= std::size(pixelFormats) || width == 0 || height == 0 || width % 2 || height % 2 ||
        width > largestWidth || height > largestHeight)
        return std::nullopt;
    return PictureFormat{pixelFormats[format], width, height};
}

bool convertPicture(std::span<const std::uint8_t> argb, std::uint32_t width, std::uint32_t height, PixelFormat format,
                    std::span<std::uint8_t> destination)
{
    // A mismatch returns false before anything is written. The loops below check no bounds
    // themselves and depend on these exact sizes.
    if (width % 2 || height % 2 || argb.size() != std::size_t{width} * height * 4 ||
        destination.size() != pictureLayout(format, width, height).bytes)
        return false;
    const std::size_t pixels = std::size_t{width} * height;
    const Matrix& m = usesBt709(height) ? bt709 : bt601;
    std::uint8_t* out = destination.data();
    switch (format) {
    case PixelFormat::argb: std::memcpy(out, argb.data(), argb.size()); break;
    case PixelFormat::yuy2: toYuy2(m, argb.data(), width, height, out); break;
    // NV12 interleaves its chroma, so V starts one byte after U and both advance by 2. I420 has
    // two separate planes of pixels / 4 bytes, each advancing by 1.
    case PixelFormat::nv12: toPlanes(m, argb.data(), width, height, out, out + pixels, out + pixels + 1, 2); break;
    case PixelFormat::i420:
        toPlanes(m, argb.data(), width, height, out, out + pixels, out + pixels + pixels / 4, 1);
        break;
    }
    return true;
}

namespace {

/// Source positions of `count` target pixels spread over `sourceCount` source pixels, centre on centre.
std::vector<std::pair<std::uint32_t, std::uint32_t>> taps(std::uint32_t sourceCount, std::uint32_t count)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> result(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // From 480 to 720 pixels, target 1 lies at 1.5 * 480 / 720 - 0.5 = 0.5, which is index 0
        // with weight 128. Target 0 would lie at -0.17 and is clamped to 0.
        const double position =
            std::clamp((i + 0.5) * sourceCount / count - 0.5, 0.0, static_cast<double>(sourceCount - 1));
        auto index = static_cast<std::uint32_t>(position);
        auto weight = static_cast<std::uint32_t>((position - index) * 256 + 0.5);
        // The last source pixel has no neighbour to blend with. Weight 0 tells scale() not to look
        // for one.
        if (index + 1 >= sourceCount) {
            index = sourceCount - 1;
            weight = 0;
        }
        result[i] = {index, weight};
    }
    return result;
}

} // namespace

// Cross products in 64 bits compare the shapes without rounding. For 720 x 480 into 1280 x 720,
// 614400 >= 518400, so the height fills the target and the inner width is 720 * 720 / 480 = 1080.
PictureScaler::PictureScaler(std::uint32_t fromWidth, std::uint32_t fromHeight, std::uint32_t toWidth,
                             std::uint32_t toHeight)
    : fromWidth_(fromWidth), fromHeight_(fromHeight), toWidth_(toWidth), toHeight_(toHeight)
{
    // The larger of the two fits that keeps the shape and stays inside the target.
    if (std::uint64_t{toWidth} * fromHeight >= std::uint64_t{toHeight} * fromWidth) {
        innerHeight_ = toHeight;
        innerWidth_ = static_cast<std::uint32_t>(std::uint64_t{fromWidth} * toHeight / fromHeight);
    } else {
        innerWidth_ = toWidth;
        innerHeight_ = static_cast<std::uint32_t>(std::uint64_t{fromHeight} * toWidth / fromWidth);
    }
    // Halving rounds down, so an odd spare column or row goes to the right or bottom bar.
    left_ = (toWidth - innerWidth_) / 2;
    top_ = (toHeight - innerHeight_) / 2;
    for (const auto& [index, weight] : taps(fromWidth, innerWidth_))
        columns_.push_back({index, weight});
    for (const auto& [index, weight] : taps(fromHeight, innerHeight_))
        rows_.push_back({index, weight});
}

// Buffers of the wrong size leave the destination untouched, with no error reported. The row
// buffer blended_ belongs to the scaler and is overwritten on each call, so calls on one scaler
// must not overlap.
void PictureScaler::scale(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination) const
{
    if (source.size() != std::size_t{fromWidth_} * fromHeight_ * 4 ||
        destination.size() != std::size_t{toWidth_} * toHeight_ * 4)
        return;
    static constexpr std::uint8_t black[4] = {255, 0, 0, 0};
    const std::size_t sourceStride = std::size_t{fromWidth_} * 4;
    // Each target row blends two source rows once, in 1/256 steps, then its columns blend within that row.
    blended_.resize(sourceStride);
    for (std::uint32_t y = 0; y < toHeight_; ++y) {
        std::uint8_t* out = destination.data() + std::size_t{y} * toWidth_ * 4;
        const bool inside = y >= top_ && y < top_ + innerHeight_;
        for (std::uint32_t x = 0; x < toWidth_; ++x)
            if (!inside || x < left_ || x >= left_ + innerWidth_)
                std::memcpy(out + 4 * x, black, 4);
        if (!inside)
            continue;
        const Tap row = rows_[y - top_];
        const std::uint8_t* upper = source.data() + row.index * sourceStride;
        // Stepping to the next row only for a nonzero weight keeps the read inside the source on
        // its last row.
        const std::uint8_t* lower = row.weight ? upper + sourceStride : upper;
        // The two weights add up to 256, so a value is at most 255 * 256 = 65280 and fits 16 bits.
        // The division is left to the column pass, which rounds once.
        for (std::size_t i = 0; i < sourceStride; ++i)
            blended_[i] = static_cast<std::uint16_t>(upper[i] * (256 - row.weight) + lower[i] * row.weight);
        std::uint8_t* pixel = out + 4 * std::size_t{left_};
        for (const Tap column : columns_) {
            const std::uint16_t* a = &blended_[4 * std::size_t{column.index}];
            const std::uint16_t* b = column.weight ? a + 4 : a;
            // Both passes together scale by 65536, so 32768 rounds to nearest: a full channel
            // gives (65280 * 256 + 32768) >> 16 = 255.
            for (int channel = 0; channel < 4; ++channel)
                pixel[channel] = static_cast<std::uint8_t>((std::uint32_t{a[channel]} * (256 - column.weight) +
                                                            std::uint32_t{b[channel]} * column.weight + 32768) >>
                                                           16);
            pixel += 4;
        }
    }
}

} // namespace plumora::camera
