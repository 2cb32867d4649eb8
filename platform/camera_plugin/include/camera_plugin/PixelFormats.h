#pragma once

// The pixel layouts the camera offers beside the assistant's own A, R, G, B, and the conversion into them.
// The YUV layouts have limited range (Y 16 to 235, U and V 16 to 240) and the matrix that programs assume for a
// picture of that height when nothing says otherwise: BT.601 up to 576 rows, BT.709 above. Chroma is the mean of
// the pixels it covers.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace plumora::camera {

enum class PixelFormat {
    argb, ///< bytes A, R, G, B, 4 a pixel
    yuy2, ///< bytes Y0, U, Y1, V for each pair of pixels
    nv12, ///< a Y plane, then one plane of U, V pairs at half width and height
    i420, ///< a Y plane, then a U plane and a V plane at half width and height
};

/// Every format, in the order the camera offers them.
inline constexpr PixelFormat pixelFormats[] = {PixelFormat::argb, PixelFormat::yuy2, PixelFormat::nv12,
                                               PixelFormat::i420};

std::string_view formatName(PixelFormat format);

/// The layout of one picture with no padding: planes follow each other directly.
struct PictureLayout {
    std::uint32_t bytes = 0;       ///< all planes
    std::uint32_t firstStride = 0; ///< bytes per row of the first (or only) plane
};

/// Even sizes only: the YUV formats share chroma between pairs of pixels.
PictureLayout pictureLayout(PixelFormat format, std::uint32_t width, std::uint32_t height);

/// The largest picture the camera makes: programs get at most 1920 x 1080.
inline constexpr std::uint32_t largestWidth = 1920, largestHeight = 1080;

/// What one output takes: a layout at a size.
struct PictureFormat {
    PixelFormat format = PixelFormat::argb;
    std::uint32_t width = 720;
    std::uint32_t height = 480;

    PictureLayout layout() const { return pictureLayout(format, width, height); }
    bool operator==(const PictureFormat&) const = default;
};

/// The format whose fields these are, or none when they name no layout or a size the camera cannot make (odd, empty,
/// or larger than the largest).
std::optional<PictureFormat> pictureFormat(std::uint32_t format, std::uint32_t width, std::uint32_t height);

/// Whether a YUV picture of `height` rows uses the BT.709 matrix rather than BT.601.
inline bool usesBt709(std::uint32_t height)
{
    return height > 576;
}

/// Converts an A, R, G, B picture of `width` x `height` (rows of width x 4 bytes) into `format`. `destination` holds
/// `pictureLayout(...).bytes`; returns false, writing nothing, when a size does not match.
bool convertPicture(std::span<const std::uint8_t> argb, std::uint32_t width, std::uint32_t height, PixelFormat format,
                    std::span<std::uint8_t> destination);

/// Scales A, R, G, B pictures of one size to another, bilinearly, keeping their shape: a picture of another shape
/// is centred between black bars. The weights are worked out once, for every picture of that size.
class PictureScaler {
public:
    PictureScaler(std::uint32_t fromWidth, std::uint32_t fromHeight, std::uint32_t toWidth, std::uint32_t toHeight);

    std::uint32_t width() const { return toWidth_; }
    std::uint32_t height() const { return toHeight_; }

    /// `source` holds fromWidth x fromHeight x 4 bytes, `destination` toWidth x toHeight x 4. One thread at a time.
    void scale(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination) const;

private:
    struct Tap {
        std::uint32_t index;  ///< first source column or row
        std::uint32_t weight; ///< of the next one, out of 256
    };

    std::uint32_t fromWidth_, fromHeight_, toWidth_, toHeight_;
    std::uint32_t left_, top_, innerWidth_, innerHeight_; ///< where the picture lies between the bars
    std::vector<Tap> columns_, rows_;
    mutable std::vector<std::uint16_t> blended_; ///< one source row blended with the next, times 256
};

} // namespace plumora::camera
