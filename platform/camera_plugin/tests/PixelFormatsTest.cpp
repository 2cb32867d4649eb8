/*
 * Checks the colour conversion, the layouts and the scaler on small pictures built in memory, with
 * expected values that can be worked out by hand. Solid colours test the matrices and where each
 * layout puts Y, U and V, while mixed pictures test the averaging of chroma and the blending of
 * the scaler. Output buffers are sized with pictureLayout(), because convertPicture() accepts only
 * an exact fit.
 */
#include "camera_plugin/PixelFormats.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <tuple>
#include <vector>

namespace plumora::camera {
namespace {

/// A picture of `width` x `height` with every pixel `argb`.
std::vector<std::uint8_t> solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> argb)
{
    std::vector<std::uint8_t> picture(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < picture.size(); i += 4)
        std::copy(argb.begin(), argb.end(), picture.begin() + static_cast<std::ptrdiff_t>(i));
    return picture;
}

// One colour and the Y, U and V it must turn into, whichever layout holds them.
struct Expected {
    std::array<std::uint8_t, 4> argb;
    int y, u, v; ///< BT.601, limited range
};

TEST(PixelFormats, SolidColoursTakeTheirStudioLevelsInEveryLayout)
{
    // Both sides are even, as the conversion demands, and they differ, so swapping width and
    // height would move the samples. At height 4 the BT.601 matrix applies.
    constexpr std::uint32_t width = 6, height = 4;
    const Expected colours[] = {
        {{255, 0, 0, 0}, 16, 128, 128},  {{255, 255, 255, 255}, 235, 128, 128}, {{255, 255, 0, 0}, 82, 90, 240},
        {{255, 0, 255, 0}, 145, 54, 34}, {{255, 0, 0, 255}, 41, 240, 110},      {{255, 50, 50, 50}, 59, 128, 128},
    };
    for (const Expected& colour : colours) {
        SCOPED_TRACE(testing::Message() << "R " << int(colour.argb[1]) << " G " << int(colour.argb[2]) << " B "
                                        << int(colour.argb[3]));
        const auto picture = solid(width, height, colour.argb);
        for (const PixelFormat format : {PixelFormat::yuy2, PixelFormat::nv12, PixelFormat::i420}) {
            SCOPED_TRACE(formatName(format));
            std::vector<std::uint8_t> out(pictureLayout(format, width, height).bytes);
            ASSERT_TRUE(convertPicture(picture, width, height, format, out));
            // Where Y, U and V of the pixel at (2, 2) lie in each layout.
            const std::size_t pixels = width * height;
            // Y is at 2 * 6 + 2 = 14 in the planar layouts. YUY2 has two bytes per pixel, so Y is
            // at 28, and as x = 2 is the left pixel of its pair, U follows at 29 and V at 31.
            std::size_t y = 2 * width + 2, u = 0, v = 0;
            if (format == PixelFormat::yuy2) {
                y = (2 * width + 2) * 2;
                u = y + 1;
                v = y + 3;
            } else if (format == PixelFormat::nv12) {
                // The pixel is in chroma row 1, column 1. With 24 luma bytes and 6 bytes per
                // chroma row, U is at 24 + (3 + 1) * 2 = 32 and V at 33.
                u = pixels + (1 * width / 2 + 1) * 2;
                v = u + 1;
            } else {
                // Each chroma plane has 3 bytes per row and 6 in all, so U is at 24 + 3 + 1 = 28
                // and V at 34.
                u = pixels + 1 * width / 2 + 1;
                v = u + pixels / 4;
            }
            // A tolerance of 1 leaves room for the rounding of the integer coefficients.
            EXPECT_NEAR(out[y], colour.y, 1);
            EXPECT_NEAR(out[u], colour.u, 1);
            EXPECT_NEAR(out[v], colour.v, 1);
        }
    }
}

TEST(PixelFormats, HighDefinitionPicturesUseTheBt709Matrix)
{
    // Pure red: Y 63, U 102, V 240 in BT.709 against 82, 90, 240 in BT.601.
    for (const auto& [height, y, u] : {std::tuple{576u, 82, 90}, std::tuple{720u, 63, 102}}) {
        // Two columns are the narrowest picture allowed, and only the height decides between the
        // matrices.
        const auto picture = solid(2, height, {255, 255, 0, 0});
        std::vector<std::uint8_t> out(pictureLayout(PixelFormat::yuy2, 2, height).bytes);
        ASSERT_TRUE(convertPicture(picture, 2, height, PixelFormat::yuy2, out));
        // The first four bytes of YUY2 are Y, U, Y, V, so V is at index 3.
        EXPECT_NEAR(out[0], y, 1) << height;
        EXPECT_NEAR(out[1], u, 1) << height;
        EXPECT_NEAR(out[3], 240, 1) << height;
    }
}

TEST(PixelFormats, ChromaIsTheMeanOfThePixelsItCoversAndLumaStaysPerPixel)
{
    // The top row alternates black and white, the bottom row is grey: each 2 x 2 block averages to grey.
    constexpr std::uint32_t width = 4, height = 2;
    std::vector<std::uint8_t> picture(width * height * 4);
    const std::array<std::uint8_t, 4> black{255, 0, 0, 0}, white{255, 255, 255, 255};
    // Even columns are black on top and odd ones white, so each block sums to 0 + 255 + 128 + 128
    // = 511 per channel and averages to 128 after rounding.
    for (std::uint32_t x = 0; x < width; ++x) {
        const auto& top = x % 2 ? white : black;
        const std::array<std::uint8_t, 4> bottom{255, 128, 128, 128};
        std::copy(top.begin(), top.end(), picture.begin() + x * 4);
        std::copy(bottom.begin(), bottom.end(), picture.begin() + (width + x) * 4);
    }
    std::vector<std::uint8_t> i420(pictureLayout(PixelFormat::i420, width, height).bytes);
    ASSERT_TRUE(convertPicture(picture, width, height, PixelFormat::i420, i420));
    EXPECT_EQ(i420[0], 16);
    EXPECT_EQ(i420[1], 235);
    // Both lower pixels are the same grey, so the contrast above them must not leak into their
    // luma.
    EXPECT_EQ(i420[width], i420[width + 1]);
    // After 4 * 2 = 8 luma bytes come two bytes of U at 8 and 9, then two of V from 10.
    EXPECT_EQ(i420[8], 128) << "grey has no chroma";
    EXPECT_EQ(i420[10], 128);
}

TEST(PixelFormats, RefusesSizesThatDoNotMatch)
{
    const auto picture = solid(4, 4, {255, 1, 2, 3});
    std::vector<std::uint8_t> out(pictureLayout(PixelFormat::nv12, 4, 4).bytes);
    EXPECT_TRUE(convertPicture(picture, 4, 4, PixelFormat::nv12, out));
    // The buffers fit a 4 x 4 picture; the odd height alone is enough for a refusal.
    EXPECT_FALSE(convertPicture(picture, 4, 3, PixelFormat::nv12, out)) << "odd height";
    // 60 of 64 bytes is one pixel short.
    EXPECT_FALSE(convertPicture(std::span(picture).first(60), 4, 4, PixelFormat::nv12, out)) << "short source";
    std::vector<std::uint8_t> small(out.size() - 1);
    EXPECT_FALSE(convertPicture(picture, 4, 4, PixelFormat::nv12, small)) << "short destination";
    EXPECT_EQ(pictureLayout(PixelFormat::yuy2, 720, 480).bytes, 691200u);
    // 720 * 480 = 345600 pixels at one and a half bytes each.
    EXPECT_EQ(pictureLayout(PixelFormat::i420, 720, 480).bytes, 518400u);
    EXPECT_EQ(pictureLayout(PixelFormat::argb, 720, 480).firstStride, 2880u);
}

TEST(PictureScaler, KeepsTheShapeBetweenBlackBarsAndTheColoursInside)
{
    // A 3:2 picture, left half red and right half blue, into 16:9.
    constexpr std::uint32_t width = 720, height = 480;
    std::vector<std::uint8_t> picture(width * height * 4);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &picture[(y * width + x) * 4];
            p[0] = 255;
            p[1] = x < width / 2 ? 255 : 0;
            p[2] = 0;
            p[3] = x < width / 2 ? 0 : 255;
        }
    const PictureScaler scaler(width, height, 1280, 720);
    std::vector<std::uint8_t> out(1280 * 720 * 4);
    scaler.scale(picture, out);
    // The channels become int so that a failed comparison prints numbers rather than characters.
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = &out[(y * 1280 + x) * 4];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // 720 x 480 scaled by 1.5 is 1080 x 720: bars of 100 columns each side.
    EXPECT_EQ(at(0, 0), (std::array<int, 4>{255, 0, 0, 0}));
    // Columns 99 and 100, and below 1179 and 1180, lie on either side of the bars' edges, so a
    // picture shifted by one column would fail.
    EXPECT_EQ(at(99, 700), (std::array<int, 4>{255, 0, 0, 0}));
    EXPECT_EQ(at(1180, 10), (std::array<int, 4>{255, 0, 0, 0}));
    EXPECT_EQ(at(100, 0), (std::array<int, 4>{255, 255, 0, 0}));
    // Columns 630 and 650 are ten away from the seam on either side, beyond the reach of the
    // blend, so the colours must be pure.
    EXPECT_EQ(at(630, 360), (std::array<int, 4>{255, 255, 0, 0}));
    EXPECT_EQ(at(650, 719), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(at(1179, 719), (std::array<int, 4>{255, 0, 0, 255}));
    // Column 640 is inner column 540, at source position 540.5 * 720 / 1080 - 0.5 = 359.83. That
    // blends the last red column with the first blue one at weight 213 of 256, which gives red 43
    // and blue 212.
    const auto edge = at(640, 360); // the seam blends the two halves
    EXPECT_GT(edge[1], 0);
    EXPECT_GT(edge[3], 0);
}

} // namespace
} // namespace plumora::camera
