#pragma once

// The input of an avatar generation: the photo, an optional depth buffer taken with it and an optional check result.

#include "base/Export.h"
#include "kit/Records.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace plumora::kit {

/// The answer of a photo's face check.
struct FrameCheckStatus {
    enum class Case { incorrectFaceAngle, incorrectFaceSize, incorrectLighting, incorrectFace, unknown, good };
    Case kind = Case::unknown;
    /// `incorrectFaceSize`: positive when the face is too small, negative when too large, magnitude at most 0.8.
    /// `incorrectFaceAngle` and `incorrectLighting` carry their value here too.
    double value = 0;

    static FrameCheckStatus incorrectFaceSize(double deviation) { return {Case::incorrectFaceSize, deviation}; }
    static FrameCheckStatus of(Case kind) { return {kind, 0}; }
    bool operator==(const FrameCheckStatus&) const = default;
};

/// Raw depth rows as they lay in memory, padding included; empty bytes stand for a buffer without base address.
struct DepthBuffer {
    std::vector<std::uint8_t> bytes;
    int bytesPerRow = 0;
    int height = 0;
};

/// One face as the detector sees it, in pixels of the photo (x right, y down).
struct FaceFeature {
    cv::Rect2d bounds;
    bool hasSmile = false;
    bool leftEyeClosed = false;
    bool rightEyeClosed = false;
};

/// Finds faces in a photo, best first.
class VENDRILL_EXPORT FaceFeatureDetector {
public:
    virtual ~FaceFeatureDetector() = default;
    /// `image`: 8-bit, one, three (BGR) or four (BGRA) channels.
    virtual std::vector<FaceFeature> detect(const cv::Mat& image) = 0;

    /// Our own detector and landmarks over the bundle's resources; null when they cannot be loaded.
    static std::shared_ptr<FaceFeatureDetector> standard();
};

/// The upright frontal faces in `image` (8-bit, one, three or four channels), largest first: the HOG detector alone,
/// so nothing is said of eyes or smiles.
VENDRILL_EXPORT std::vector<FaceFeature> frontalFaces(const cv::Mat& image);

class VENDRILL_EXPORT ImageFrame {
public:
    /// `image`: 8-bit BGR or BGRA; an empty matrix is a photo without bitmap.
    explicit ImageFrame(cv::Mat image, std::optional<DepthBuffer> depth = std::nullopt,
                        std::optional<FrameCheckStatus> status = std::nullopt);
    virtual ~ImageFrame();

    cv::Mat image;
    std::optional<DepthBuffer> depth;
    std::optional<FrameCheckStatus> status;

    /// Writes the photo as JPEG (when there is a bitmap), then the depth bytes (when there are any), each whole or
    /// not at all. Gives the paths written, in order; throws on a failed write, which leaves that file as it was, and
    /// a failed photo leaves the depth unwritten.
    virtual std::vector<URL> save(const URL& photoURL, const URL& depthURL) const;
    /// Both eyes open on the first face; false without bitmap, detector or face.
    virtual bool precheck() const;
    /// The face's size in the photo, then its smile.
    virtual FrameCheckStatus computeStatus() const;

private:
    std::optional<FaceFeature> firstFace() const;

    mutable std::shared_ptr<FaceFeatureDetector> detector_;
    mutable bool detectorLooked_ = false;
};

/// A photo file read for an avatar: upright, 8-bit BGR, its shorter side at most `PhotoFile::largestSide`.
struct VENDRILL_EXPORT PhotoFile {
    /// Pixels beyond what the avatar needs are not kept, nor decoded where the format allows.
    static constexpr int largestSide = 1920;
    /// The photo-size rule: photos with fewer pixels than this either way are refused...
    static constexpr int minimumSide = 256;
    /// ...and those with fewer than this are asked about first, as the avatar will be less sharp.
    static constexpr int recommendedSide = 960;
    cv::Mat image;
    /// Width and height of the picture as stored, upright.
    int storedWidth = 0, storedHeight = 0;
    /// Why the photo cannot be used, with what to do about it; empty for a usable photo.
    std::string problem;
    /// Whether it is smaller than the size that gives the sharpest avatar (and so worth asking about first).
    bool belowRecommendedSize = false;
};

/// Reads any common photo file (JPEG, PNG, HEIC, WebP, TIFF...), turned upright by its orientation tag.
VENDRILL_EXPORT PhotoFile readPhotoFile(const std::string& path);

/// The check of face size and smile for a face of width `faceWidth` in a photo `imageWidth` wide, both in pixels.
VENDRILL_EXPORT FrameCheckStatus faceSizeStatus(double imageWidth, const FaceFeature& face);

/// Encoded forms of a picture; nothing for an empty picture or a failed encoding. Quality from 0 to 1.
VENDRILL_EXPORT std::optional<std::vector<std::uint8_t>> jpegData(const cv::Mat& image, float compressionQuality);
VENDRILL_EXPORT std::optional<std::vector<std::uint8_t>> pngData(const cv::Mat& image);

} // namespace plumora::kit
