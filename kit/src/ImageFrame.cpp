/*
 * Saves a captured photo with its depth, judges the face in it, encodes pictures and reads photo
 * files from disk. A frame's checks go through firstFace, which asks one detector shared by the
 * process and guarded by a lock; precheck then looks at the eyes and computeStatus at face size
 * and smile. frontalFaces works apart from that, with a detector per thread and no landmarks. A
 * missing detector or face leads to a negative or unknown answer, while a photo that cannot be
 * saved throws.
 */
#include "kit/ImageFrame.h"

#include "base/WholeFile.h"
#include "engine/fvec.h"
#include "face_analysis/FaceDetector.h"
#include "face_analysis/Landmarks.h"
#include "kit/TarnwickWrapper.h"
#include "resource_system/InstalledResources.h"
#include "utils/PhotoReading.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace plumora::kit {
namespace {

/// The size test: the photo should be this many face widths wide.
constexpr double idealWidthRatio = 2.8;
// Upper limit of the deviation, reached once the ratio is 1 or more away from the ideal.
constexpr double largestDeviation = 0.8;
constexpr double passingDeviation = 0.1;

/// An eye whose height is under this share of its width is closed.
constexpr double closedEyeAspect = 0.15;
/// A mouth wider than this share of the jaw, with its corners above the lips' middle, smiles.
constexpr double smilingMouthShare = 0.44;

double distance(const cv::Point2f& a, const cv::Point2f& b)
{
    return std::hypot(a.x - b.x, a.y - b.y);
}

/// Height over width of the eye whose six landmarks start at `first`.
double eyeAspect(const std::vector<cv::Point2f>& points, int first)
{
    // Points 0 and 3 are the corners of the eye; 1 with 5 and 2 with 4 are facing points on the
    // two lids. A width of 30 with lid gaps of 4 and 4 gives 8 / 60 = 0.13, a closed eye; gaps of
    // 6 and 6 give 0.2, an open one.
    const auto p = [&](int i) { return points[static_cast<size_t>(first + i)]; };
    const double width = distance(p(0), p(3));
    // Avoids dividing by zero; the 0 then counts as a closed eye.
    if (width <= 0)
        return 0;
    return (distance(p(1), p(5)) + distance(p(2), p(4))) / (2 * width);
}

// Needs all 68 landmarks, which the caller checks. Points 0 and 16 end the jaw line, 48 and 54 are
// the mouth corners, 62 and 66 the inner middle of the upper and lower lip.
bool smiles(const std::vector<cv::Point2f>& points)
{
    const double jaw = distance(points[0], points[16]);
    if (jaw <= 0)
        return false;
    const double mouth = distance(points[48], points[54]);
    const double cornersY = (points[48].y + points[54].y) / 2;
    const double lipsMiddleY = (points[62].y + points[66].y) / 2;
    // Image y grows downwards, so a smaller value means the corners lie higher. A mouth of 90 on a
    // jaw of 200 gives 0.45 and is wide enough; 85 gives 0.425 and is not.
    return mouth / jaw > smilingMouthShare && cornersY < lipsMiddleY;
}

/// The HOG detector and the two-stage landmarks, over the bundle's enciphered resources.
class OwnFaceDetector : public FaceFeatureDetector {
public:
    explicit OwnFaceDetector(const std::string& resources) : landmarks_(loadLandmarks(resources)) {}

    std::vector<FaceFeature> detect(const cv::Mat& image) override
    {
        // Frames on different threads share this object, so whole detections run one after
        // another.
        const std::lock_guard<std::mutex> guard(lock_);
        cv::Mat grey, bgr;
        if (image.channels() == 1) {
            grey = image;
            cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
        } else {
            // The box detector takes the grey picture and the landmarks the BGR one. Anything that
            // has neither one nor four channels is treated as BGR.
            cv::cvtColor(image, grey, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
            if (image.channels() == 4)
                cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
            else
                bgr = image;
        }
        vendrill::fvec<vendrill::rect_detection> found;
        detector_.detect(grey, found, vendrill::DeviceOrientation::landscapeLeft, nullptr,
                         false); // the upright picture
        std::vector<FaceFeature> faces;
        for (const vendrill::rect_detection& detection : found) {
            const cv::Rect box = detection.rect;
            FaceFeature face;
            face.bounds = cv::Rect2d(box);
            cv::Mat points;
            landmarks_->infer(bgr, box, points, false, true, false, true);
            // Reads each matrix element as a pair of floats, x then y.
            std::vector<cv::Point2f> marks(points.begin<cv::Point2f>(), points.end<cv::Point2f>());
            // With another number of points the face is still reported, with its bounds and the
            // default flags.
            if (marks.size() == 68) {
                // Landmarks 36-41 are the eye on the image's left, 42-47 the other; the face's own left is the
                // image's right.
                face.rightEyeClosed = eyeAspect(marks, 36) < closedEyeAspect;
                face.leftEyeClosed = eyeAspect(marks, 42) < closedEyeAspect;
                face.hasSmile = smiles(marks);
            }
            faces.push_back(face);
        }
        return faces;
    }

private:
    static std::unique_ptr<vendrill::DANV2Inference> loadLandmarks(const std::string& resources)
    {
        // The bundle's resources serve only while the networks load: a generation reads through the manager the
        // library installed, and one installed for good here would take its place.
        const vendrill::InstalledResources installed = vendrill::InstalledResources::enciphered(resources);
        // The networks are built before `installed` goes out of scope, so it must stay a named
        // local; a temporary would be gone before the loading starts.
        return std::make_unique<vendrill::DANV2Inference>(true);
    }

    // Guards both detector_ and landmarks_ during detect.
    std::mutex lock_;
    vendrill::FaceDetector detector_;
    std::unique_ptr<vendrill::DANV2Inference> landmarks_;
};

} // namespace

std::vector<FaceFeature> frontalFaces(const cv::Mat& image)
{
    if (image.empty())
        return {};
    cv::Mat grey;
    if (image.channels() == 1)
        grey = image;
    else
        cv::cvtColor(image, grey, image.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    // One detector per thread, made on that thread's first non-empty picture, so no lock is needed
    // here.
    thread_local vendrill::FaceDetector detector;
    vendrill::fvec<vendrill::rect_detection> found;
    detector.detect(grey, found, vendrill::DeviceOrientation::landscapeLeft, nullptr, false);
    std::vector<FaceFeature> faces;
    for (const vendrill::rect_detection& detection : found) {
        // Only the bounds are filled in; the eye and smile flags keep their defaults because no
        // landmarks are computed.
        FaceFeature face;
        face.bounds = cv::Rect2d(detection.rect);
        faces.push_back(face);
    }
    // Largest face first; faces of equal area keep the detector's order.
    std::stable_sort(faces.begin(), faces.end(),
                     [](const FaceFeature& a, const FaceFeature& b) { return a.bounds.area() > b.bounds.area(); });
    return faces;
}

std::shared_ptr<FaceFeatureDetector> FaceFeatureDetector::standard()
{
    static std::mutex lock;
    static std::shared_ptr<FaceFeatureDetector> detector;
    static bool tried = false;
    // Held while the networks load, so threads that ask at the same time wait and then get the
    // same detector.
    const std::lock_guard<std::mutex> guard(lock);
    if (!tried) {
        // Set before the attempt, so a missing resource or a failed load is not tried again: every
        // later call returns null. The bundle folder therefore has to be set before the first
        // call.
        tried = true;
        try {
            if (const std::optional<std::string> resources = pathForResource("tarnwick_resources"))
                detector = std::make_shared<OwnFaceDetector>(*resources);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "The face detector cannot start: %s\n", failure.what());
        }
    }
    return detector;
}

// Inside the parentheses the names mean the parameters, not the members. Copying a cv::Mat shares
// its pixels, so a caller that keeps drawing into its own Mat also changes the frame.
ImageFrame::ImageFrame(cv::Mat image, std::optional<DepthBuffer> depth, std::optional<FrameCheckStatus> status)
    : image(std::move(image)), depth(std::move(depth)), status(status)
{}

ImageFrame::~ImageFrame()
{
    std::fprintf(stderr, "deinit ImageFrame\n");
}

std::vector<URL> ImageFrame::save(const URL& photoURL, const URL& depthURL) const
{
    // Holds the files in the order written, photo before depth; AvatarModel::saveOriginalPhoto
    // relies on the photo coming first.
    std::vector<URL> written;
    if (!image.empty()) {
        const std::optional<std::vector<std::uint8_t>> jpeg = jpegData(image, 0.9f);
        if (!jpeg)
            throw std::runtime_error("The photo cannot be encoded as JPEG");
        vendrill::writeFileAtomically(photoURL,
                                      std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
        written.push_back(photoURL);
    }
    if (depth && !depth->bytes.empty()) {
        // Rows times stride, with negative values counted as 0; 640 bytes per row and 480 rows
        // give 307200. Bytes beyond that are not written.
        const size_t size =
            static_cast<size_t>(std::max(depth->bytesPerRow, 0)) * static_cast<size_t>(std::max(depth->height, 0));
        // Without this test the view below would read past the end of the buffer. The photo is
        // already on disk when this throws.
        if (size > depth->bytes.size())
            throw std::runtime_error("The depth buffer is smaller than its rows");
        vendrill::writeFileAtomically(depthURL,
                                      std::string_view(reinterpret_cast<const char*>(depth->bytes.data()), size));
        written.push_back(depthURL);
    }
    return written;
}

std::optional<FaceFeature> ImageFrame::firstFace() const
{
    if (image.empty())
        return std::nullopt;
    // The shared detector is looked up at most once per frame, even when there is none, and a
    // detector already set is kept. These members change inside const methods without a lock, so a
    // frame belongs to one thread at a time.
    if (!detectorLooked_) {
        detectorLooked_ = true;
        if (!detector_)
            detector_ = FaceFeatureDetector::standard();
    }
    if (!detector_)
        return std::nullopt;
    // The faces are not kept, so each precheck and computeStatus runs a full detection.
    const std::vector<FaceFeature> faces = detector_->detect(image);
    if (faces.empty())
        return std::nullopt;
    // The first in the detector's own order, which OwnFaceDetector does not sort by size.
    return faces.front();
}

bool ImageFrame::precheck() const
{
    const std::optional<FaceFeature> face = firstFace();
    // False as well when there is no picture, detector or face. A smile does not matter here.
    return face && !face->leftEyeClosed && !face->rightEyeClosed;
}

FrameCheckStatus ImageFrame::computeStatus() const
{
    const std::optional<FaceFeature> face = firstFace();
    if (!face)
        return FrameCheckStatus::of(FrameCheckStatus::Case::unknown);
    // The width and the face bounds are both in pixels of this image, so their ratio does not
    // depend on resolution. The result is returned and not stored in status.
    return faceSizeStatus(image.cols, *face);
}

FrameCheckStatus faceSizeStatus(double imageWidth, const FaceFeature& face)
{
    // Written as a negated comparison so that a NaN width is refused along with zero and negative
    // ones.
    if (!(face.bounds.width > 0) || !std::isfinite(imageWidth))
        return FrameCheckStatus::of(FrameCheckStatus::Case::unknown);
    // For an image 1000 wide, a face of 400 gives 2.5 and a deviation of 0.8 * 0.09 = 0.072, which
    // passes. A face of 250 gives 4, whose squared difference of 1.44 is cut to 1, so the
    // deviation is 0.8.
    const double ratio = imageWidth / face.bounds.width;
    const double deviation = largestDeviation * std::min((ratio - idealWidthRatio) * (ratio - idealWidthRatio), 1.0);
    // The sign carries the direction: positive for a face too small in the picture, negative for
    // one too large. A face of 500 in 1000 gives -0.512.
    if (deviation > passingDeviation)
        return FrameCheckStatus::incorrectFaceSize(ratio > idealWidthRatio ? deviation : -deviation);
    // A smile is reported only once the size passes.
    return FrameCheckStatus::of(face.hasSmile ? FrameCheckStatus::Case::incorrectFace : FrameCheckStatus::Case::good);
}

std::optional<std::vector<std::uint8_t>> jpegData(const cv::Mat& image, float compressionQuality)
{
    // NaN would pass through the clamp and has no defined rounding to an integer.
    if (image.empty() || !std::isfinite(compressionQuality))
        return std::nullopt;
    // Values outside 0 to 1 are clamped first; 0.9 becomes 90, and rounding keeps a product just
    // under 90 from being cut to 89.
    const int quality = static_cast<int>(std::lround(std::clamp(compressionQuality, 0.0f, 1.0f) * 100));
    std::vector<std::uint8_t> bytes;
    try {
        // The encoder may return false or throw; both become nothing, so callers have one failure
        // to handle.
        if (!cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality}))
            return std::nullopt;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::vector<std::uint8_t>> pngData(const cv::Mat& image)
{
    if (image.empty())
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    try {
        if (!cv::imencode(".png", image, bytes))
            return std::nullopt;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace plumora::kit

namespace plumora::kit {

PhotoFile readPhotoFile(const std::string& path)
{
    PhotoFile photo;
    vendrill::PhotoFile file = vendrill::readPhoto(path, PhotoFile::largestSide);
    photo.storedWidth = file.storedSize.width;
    photo.storedHeight = file.storedSize.height;
    photo.problem = vendrill::photoProblemMessage(file);
    // An unusable photo comes back with its stored size and the message but no image. The log
    // prefers the more detailed text when there is one.
    if (!photo.problem.empty()) {
        std::fprintf(stderr, "The photo %s cannot be used: %s\n", path.c_str(),
                     file.detail.empty() ? photo.problem.c_str() : file.detail.c_str());
        return photo;
    }
    // Judged by the shorter side of the stored size, not of the image as decoded or reduced.
    photo.belowRecommendedSize = std::min(photo.storedWidth, photo.storedHeight) < PhotoFile::recommendedSide;
    const int shorter = std::min(file.image.cols, file.image.rows);
    // The limit applies to the shorter side, so the longer one may stay above it: a picture of
    // twice by three times the limit is halved to one by one and a half.
    if (shorter > PhotoFile::largestSide) {
        const double scale = static_cast<double>(PhotoFile::largestSide) / shorter;
        // The empty size makes OpenCV work out the result from the two scales. Area averaging
        // suits shrinking, where plain sampling would leave jagged patterns.
        cv::resize(file.image, photo.image, cv::Size(), scale, scale, cv::INTER_AREA);
    } else {
        photo.image = file.image;
    }
    return photo;
}

// Changing either constant on one side alone stops the build.
static_assert(PhotoFile::minimumSide == vendrill::minPhotoSide &&
                  PhotoFile::recommendedSide == vendrill::recommendedPhotoSide,
              "the screens state the core library's photo-size rule");

} // namespace plumora::kit
