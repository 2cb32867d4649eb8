#include "HeadRun.h"

#include "base/Check.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/Relighting.h"
#include "head_pipeline/SmileRemoval.h"
#include "utils/ICCProfile.h"
#include "utils/colorConversion.h"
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
    const cv::Mat canonic = getCanonicLandmarks_head(cylinder.roiSize);
    cv::Mat photoMask;
    cv::Mat outsideMask;
    if (run.parameters.removeLighting)
        photoMask = cv::Mat::zeros(run.photo.size(), CV_8UC1);
    cv::Mat transform;
    run.faceCrop = image2roi(run.photo, run.detectedLandmarks2d, canonic, photoMask.empty() ? nullptr : &photoMask,
                             photoMask.empty() ? nullptr : &outsideMask, &transform, cylinder.roiSize);

    if (run.parameters.removeSmile) {
        const int64 smileStart = cv::getTickCount();
        cv::Mat cropLandmarks;
        cv::transform(cv::Mat(run.detectedLandmarks2d).reshape(2), cropLandmarks, transform);
        cropLandmarks.convertTo(cropLandmarks, CV_32FC2);
        run.modelInfo["remove_smile"] = imageSmileRemove(run.faceCrop, cropLandmarks, run.cache);
        LOG(INFO) << "Smile processing time: " << secondsSince(smileStart);
    }
    LOG(INFO) << "from image 2 roi time: " << secondsSince(start) << "s";
    run.cropOutsideMask = outsideMask;
}

void removeCropLighting(HeadRun& run)
{
    if (!run.parameters.removeLighting)
        return;
    const int64 start = cv::getTickCount();
    relightPortrait(run.faceCrop);
    // The crop's outside is grey again, whatever the relighting made of it.
    run.faceCrop.setTo(cv::Scalar::all(127), run.cropOutsideMask);
    run.cropOutsideMask.release();
    LOG(INFO) << "Lighting removal time: " << secondsSince(start);
}

} // namespace vendrill
