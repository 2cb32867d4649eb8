#pragma once

// Reading a user's photo for face work: any of the common still formats, turned upright by its orientation tag,
// decoded no larger than the work needs where the format allows it, and a precise reason when it cannot be read.

#include "utils/ICCProfile.h"

#include <opencv2/core.hpp>

#include <string>

namespace vendrill {

enum class PhotoProblem {
    none,
    /// No file at the path, or it cannot be opened.
    missing,
    /// The file holds no picture of a format we read (a text file named .jpg, say).
    notAPicture,
    /// A picture whose data end early or do not decode.
    damaged,
    /// More pixels than can be decoded in memory.
    tooLarge,
};

/// The picture formats told apart by their first bytes.
enum class PhotoFormat { unknown, jpeg, png, webp, tiff, heif, bmp, jpeg2000, portableMap };

struct PhotoFile {
    /// 8-bit BGR, upright; empty when `problem` is not `none`.
    cv::Mat image;
    cv::ICCProfileColorSpace colorSpace = cv::ICC_COLOR_SPACE_NONE;
    PhotoFormat format = PhotoFormat::unknown;
    /// The picture's own size as stored (before any reduction), width by height, upright.
    cv::Size storedSize;
    PhotoProblem problem = PhotoProblem::none;
    /// What went wrong, for the log.
    std::string detail;
};

/// The format of the file, from its first bytes.
PhotoFormat sniffPhotoFormat(const std::string& path);

/// Whether the file is a JPEG whose data end before its end-of-image marker.
bool isCutJpeg(const std::string& path);

/// Reads the photo at `path`. JPEG photos are decoded at 1/2, 1/4 or 1/8 of their size when the shorter side still
/// keeps at least `neededShorterSide` pixels (0: always whole). Transparent pixels are laid over mid grey, 16-bit
/// samples brought to 8 bits, grey and palette pictures to BGR. Never throws for a bad file.
PhotoFile readPhoto(const std::string& path, int neededShorterSide);

/// Pictures with more pixels than this are refused as too large, unless their format decodes them reduced.
inline constexpr double maxDecodedMegapixels = 200.0;

/// The photo-size rule: a photo needs this many pixels each way to be used at all...
inline constexpr int minPhotoSide = 256;
/// ...and this many for the sharpest avatar; smaller photos are asked about first.
inline constexpr int recommendedPhotoSide = 960;

/// What the user reads when the photo cannot be used, with what to do about it; empty for a usable photo. A photo
/// smaller than `minPhotoSide` either way is refused here too.
std::string photoProblemMessage(const PhotoFile& file);

} // namespace vendrill
