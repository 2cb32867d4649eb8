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

namespace vendrill {

namespace {

constexpr int preparedShorterSide = 960;

double secondsSince(int64 start)
{
    return static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency();
}

} // namespace

void readPhoto(HeadRun& run)
{
    cv::ICCProfileColorSpace colorSpace = cv::ICC_COLOR_SPACE_NONE;
    cv::Mat photo;
    try {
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
