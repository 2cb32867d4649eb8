#include "HeadRun.h"

#include "base/Check.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/Relighting.h"
#include "head_pipeline/FaceLight.h"
#include "head_pipeline/SmileRemoval.h"
#include "utils/ICCProfile.h"
#include "utils/colorConversion.h"
#include "utils/geometry.h"
#include "utils/utils2d.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <iterator>
#include <string>

namespace vendrill {

namespace {

constexpr int preparedShorterSide = 960;

double secondsSince(int64 start)
{
    return static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency();
}

/// Whether the file is a JPEG whose data end before the end-of-image marker. The decoder would fill the missing
/// part with grey, and the face analysis would then fail on a photo that is in truth incomplete.
bool isCutJpeg(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto at = [&bytes](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() < 2 || at(0) != 0xFF || at(1) != 0xD8)
        return false;
    size_t i = 2;
    while (true) {
        // Markers may be padded with any number of 0xFF bytes.
        if (i >= bytes.size() || at(i) != 0xFF)
            return true;
        while (i < bytes.size() && at(i) == 0xFF)
            ++i;
        if (i >= bytes.size())
            return true;
        const unsigned char marker = at(i++);
        if (marker == 0xD9)
            return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // markers without a length
        if (i + 2 > bytes.size())
            return true;
        const size_t length = (size_t(at(i)) << 8) | at(i + 1);
        if (length < 2 || i + length > bytes.size())
            return true;
        i += length;
        if (marker != 0xDA)
            continue;
        // Entropy-coded data follow a scan header: 0xFF there is stuffed with 0x00 or starts a restart marker.
        while (true) {
            while (i < bytes.size() && at(i) != 0xFF)
                ++i;
            if (i + 1 >= bytes.size())
                return true;
            const unsigned char next = at(i + 1);
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
                i += next == 0xFF ? 1 : 2;
                continue;
            }
            break;
        }
    }
}

} // namespace

float FaceRows::toAligned(float y) const
{
    return canonic.empty() ? y : piecewise(canonic, aligned, y);
}

float FaceRows::fromAligned(float y) const
{
    return canonic.empty() ? y : piecewise(aligned, canonic, y);
}

float FaceRows::piecewise(const std::vector<float>& from, const std::vector<float>& to, float y)
{
    size_t k = 1;
    while (k + 1 < from.size() && y > from[k])
        ++k;
    return to[k - 1] + (y - from[k - 1]) * (to[k] - to[k - 1]) / (from[k] - from[k - 1]);
}

FaceRows registeredFaceRows(const cv::Mat& aligned, const cv::Mat& canonic, int height)
{
    CHECK_EQ(aligned.total(), 68u);
    CHECK_EQ(canonic.total() * canonic.channels(), 136u);
    const auto rowsOf = [height](const cv::Mat& points) {
        const cv::Mat xy = points.reshape(1, 68);
        float eyes = 0;
        for (int k = 36; k < 48; ++k)
            eyes += xy.at<float>(k, 1) / 12.f;
        return std::vector<float>{0.f, eyes, xy.at<float>(30, 1), xy.at<float>(8, 1), static_cast<float>(height)};
    };
    FaceRows rows;
    rows.canonic = rowsOf(canonic);
    rows.aligned = rowsOf(aligned);
    for (size_t k = 1; k < rows.canonic.size(); ++k) {
        const float ratio = (rows.aligned[k] - rows.aligned[k - 1]) / (rows.canonic[k] - rows.canonic[k - 1]);
        if (!(ratio >= 1.f / maxRowStretch && ratio <= maxRowStretch)) {
            rows.canonic.clear();
            break;
        }
    }
    return rows;
}

cv::Mat FaceCropAlignment::cropLandmarks() const
{
    cv::Mat points = aligned.clone();
    for (int k = 0; k < points.rows; ++k) {
        float& y = points.at<cv::Vec2f>(k)[1];
        y = rows.fromAligned(y);
    }
    return points;
}

FaceCropAlignment alignFaceCrop(const std::vector<cv::Point2f>& landmarks, cv::Size size)
{
    FaceCropAlignment alignment;
    const cv::Mat canonic = getCanonicLandmarks_head(size);
    alignment.similarity = estimateAffineTransform(landmarks, canonic, false);
    cv::transform(cv::Mat(landmarks).reshape(2), alignment.aligned, alignment.similarity);
    alignment.aligned.convertTo(alignment.aligned, CV_32FC2);
    alignment.rows = registeredFaceRows(alignment.aligned, canonic, size.height);
    return alignment;
}

void readPhoto(HeadRun& run)
{
    cv::ICCProfileColorSpace colorSpace = cv::ICC_COLOR_SPACE_NONE;
    cv::Mat photo;
    try {
        if (isCutJpeg(run.imagePath))
            LOG(ERROR) << "The JPEG data end early: " << run.imagePath;
        else
            photo = cv::imread(run.imagePath, cv::IMREAD_COLOR, &colorSpace);
    } catch (const cv::Exception& error) {
        LOG(ERROR) << "Cannot decode " << run.imagePath << ": " << error.what();
    }
    LOG(INFO) << "Image loaded!";
    if (photo.empty()) {
        LOG(ERROR) << "Empty image: " << run.imagePath;
        throw HeadRunStop{headRunEmptyPhoto};
    }

    const int shorterSide = std::min(photo.rows, photo.cols);
    if (shorterSide != preparedShorterSide) {
        const double scale = static_cast<float>(preparedShorterSide) / static_cast<float>(shorterSide);
        photo = resizeImagePyramidal(photo, cv::Size(), scale, scale, cv::INTER_CUBIC);
        LOG(INFO) << "Image resized!";
    }
    convertColorSpace(photo, colorSpace);
    LOG(INFO) << "Image color space converted!";
    run.photo = photo;
    run.modelInfo["avatar_version"] = "1.0";
}

void findFaceLandmarks(HeadRun& run)
{
    LOG(INFO) << "Waiting face networks...";
    run.cache.faceNetworks.wait();
    LOG(INFO) << "done";
    rawImage2landmarksForAvatar(run.photo, run.cache.faceDetector, run.cache.landmarksDetector, run.detectedLandmarks2d,
                                nullptr, nullptr, 1.0f);
    CHECK(!run.detectedLandmarks2d.empty()) << "face is not found";
}

void cutFaceCrop(HeadRun& run)
{
    const auto& cylinder = run.parameters.cylinderParams;
    const int64 start = cv::getTickCount();
    const FaceCropAlignment alignment = alignFaceCrop(run.detectedLandmarks2d, cylinder.roiSize);
    const FaceRows& rows = alignment.rows;
    if (rows.canonic.empty())
        LOG(WARNING) << "The face's rows are out of order or out of proportion; the crop is only aligned";
    else
        LOG(INFO) << "Face rows: eyes " << rows.aligned[1] << ", nose tip " << rows.aligned[2] << ", chin "
                  << rows.aligned[3];

    // One resampling of the photo: each crop pixel is found on its registered row of the aligned crop, and there in
    // the photo through the similarity.
    const cv::Size size = cylinder.roiSize;
    cv::Mat inverse;
    cv::invertAffineTransform(alignment.similarity, inverse);
    const cv::Matx23d back(inverse);
    cv::Mat mapX(size, CV_32FC1), mapY(size, CV_32FC1);
    for (int y = 0; y < size.height; ++y) {
        const double from = rows.toAligned(static_cast<float>(y));
        for (int x = 0; x < size.width; ++x) {
            mapX.at<float>(y, x) = static_cast<float>(back(0, 0) * x + back(0, 1) * from + back(0, 2));
            mapY.at<float>(y, x) = static_cast<float>(back(1, 0) * x + back(1, 1) * from + back(1, 2));
        }
    }
    cv::remap(run.photo, run.faceCrop, mapX, mapY, cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(127));
    if (run.parameters.removeLighting) {
        const cv::Mat photoMask = cv::Mat::zeros(run.photo.size(), CV_8UC1);
        cv::remap(photoMask, run.cropOutsideMask, mapX, mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                  cv::Scalar::all(255));
    }

    if (run.parameters.removeSmile) {
        const int64 smileStart = cv::getTickCount();
        cv::Mat cropLandmarks = alignment.cropLandmarks();
        run.modelInfo["remove_smile"] = imageSmileRemove(run.faceCrop, cropLandmarks, run.cache);
        LOG(INFO) << "Smile processing time: " << secondsSince(smileStart);
    }
    LOG(INFO) << "from image 2 roi time: " << secondsSince(start) << "s";
}

void removeCropLighting(HeadRun& run)
{
    if (!run.parameters.removeLighting)
        return;
    const int64 start = cv::getTickCount();
    relightPortrait(run.faceCrop);
    evenSideLight(run.faceCrop,
                  alignFaceCrop(run.detectedLandmarks2d, run.parameters.cylinderParams.roiSize).cropLandmarks());
    // The crop's outside is grey again, whatever the relighting made of it.
    run.faceCrop.setTo(cv::Scalar::all(127), run.cropOutsideMask);
    run.cropOutsideMask.release();
    LOG(INFO) << "Lighting removal time: " << secondsSince(start);
}

} // namespace vendrill
