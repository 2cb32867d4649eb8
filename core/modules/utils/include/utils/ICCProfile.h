#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <istream>
#include <vector>

namespace cv {

/// The colour space that an embedded ICC profile names.
enum ICCProfileColorSpace : std::int32_t {
    ICC_COLOR_SPACE_NONE = 0,
    ICC_COLOR_SPACE_ADOBE_RGB = 1,
    ICC_COLOR_SPACE_DISPLAY_P3 = 2,
};

/// Gathers the ICC profile from the APP2 segments of a JPEG stream and tells its colour space. Built on a stream at
/// its first byte, used once.
class ICCProfileReader {
public:
    explicit ICCProfileReader(std::istream* stream) : stream(stream) {}

    /// A big-endian 16-bit number; 0 when fewer than two bytes are left.
    size_t getFieldSize();
    /// Walks the markers up to the scan data; true when a profile was gathered (completely, or up to the end).
    bool readProfile();
    /// An `ICCProfileColorSpace`: 0 for no profile or an unrecognised one.
    int getColorSpace();

    std::istream* stream;
    std::vector<unsigned char> profile;
};

/// The stock image reading; when `colorSpace` is not null it also receives the colour space of the profile
/// embedded in a JPEG file (0 for every other file).
Mat imread(const String& filename, int flags, ICCProfileColorSpace* colorSpace);

} // namespace cv
