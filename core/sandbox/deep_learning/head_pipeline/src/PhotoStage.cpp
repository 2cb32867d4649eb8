/*
 * Turns a photo on disk into a face crop of a set size, in which eyes, nose tip and chin lie on
 * standard rows. The steps hand their results on through HeadRun: the scaled photo, then the 68
 * landmarks in its pixels, then the crop and the mask of its outside. They depend on that order,
 * since the search needs the photo's scale, the crop needs the landmarks, and the lighting step
 * needs the mask. The geometry is shared: a similarity brings the face upright, and a row mapping,
 * piecewise linear in y, corrects its proportions.
 */
#include "HeadRun.h"

#include "base/Check.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/Landmarks.h"
#include "face_analysis/Relighting.h"
#include "head_pipeline/FaceLight.h"
#include "head_pipeline/SmileRemoval.h"
#include "utils/ICCProfile.h"
#include "utils/PhotoReading.h"
#include "utils/colorConversion.h"
#include "utils/geometry.h"
#include "utils/utils2d.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

namespace vendrill {

namespace {

// The length in pixels to which the photo's shorter side is brought, whether by shrinking or by
// enlarging; the reader gets the same number as its limit for reduced decoding.
constexpr int preparedShorterSide = 960;

double secondsSince(int64 start)
{
    return static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency();
}

} // namespace

// Takes a row of the crop to the row of the aligned face that it shows. An empty canonic list
// means that the rows were refused, and y then passes through unchanged.
float FaceRows::toAligned(float y) const
{
    return canonic.empty() ? y : piecewise(canonic, aligned, y);
}

// The inverse of toAligned, made by swapping the two lists; landmarks go this way, while the
// resampling goes the other.
float FaceRows::fromAligned(float y) const
{
    return canonic.empty() ? y : piecewise(aligned, canonic, y);
}

// Linear interpolation between knots. With from {0, 100, 200}, to {0, 120, 200} and y = 150, k
// stops at 2 and the result is 120 + 50 * 80 / 100 = 160. It needs at least two knots, with
// different values at the ends of a segment.
float FaceRows::piecewise(const std::vector<float>& from, const std::vector<float>& to, float y)
{
    size_t k = 1;
    // The search stops at the last segment, so a y beyond either end is extrapolated along the
    // first or the last one.
    while (k + 1 < from.size() && y > from[k])
        ++k;
    return to[k - 1] + (y - from[k - 1]) * (to[k] - to[k - 1]) / (from[k] - from[k - 1]);
}

// Pairs five rows of the two faces: the top, the mean of the eyes, the nose tip, the chin and the
// bottom. The first and last are 0 and height in both lists, so the mapping keeps the crop's
// borders in place.
FaceRows registeredFaceRows(const cv::Mat& aligned, const cv::Mat& canonic, int height)
{
    CHECK_EQ(aligned.total(), 68u);
    // Counts numbers, not points, so that both 68 x 2 single-channel and 68 two-channel matrices
    // pass; the reshape below makes them alike.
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
        // Written as a negation so that a NaN from 0 / 0 is refused too. Rows in the wrong order
        // give a negative ratio and fail the lower bound.
        if (!(ratio >= 1.f / maxRowStretch && ratio <= maxRowStretch)) {
            // The empty canonic list is the sign of refusal that toAligned, fromAligned and
            // cutFaceCrop test; one bad segment drops the whole mapping.
            rows.canonic.clear();
            break;
        }
    }
    return rows;
}

// The landmarks in the pixels of the finished crop: x comes from the similarity alone, y also goes
// through the row mapping. Works on a clone, so the aligned points stay as they were.
cv::Mat FaceCropAlignment::cropLandmarks() const
{
    cv::Mat points = aligned.clone();
    for (int k = 0; k < points.rows; ++k) {
        float& y = points.at<cv::Vec2f>(k)[1];
        y = rows.fromAligned(y);
    }
    return points;
}

// Depends on nothing but its arguments, so a later step can rebuild the alignment the crop was cut
// with from the same landmarks and size.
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
    // Large photos are decoded reduced, as long as they keep the pixels the face analysis needs.
    PhotoFile file = vendrill::readPhoto(run.imagePath, preparedShorterSide);
    if (file.problem != PhotoProblem::none)
        LOG(ERROR) << "Cannot read " << run.imagePath << ": " << file.detail;
    LOG(INFO) << "Image loaded!";
    // The message decides whether the run stops: a problem that has no message is logged above and
    // the run goes on.
    const std::string problem = photoProblemMessage(file);
    if (!problem.empty()) {
        LOG(ERROR) << "Empty image: " << run.imagePath;
        throw HeadRunStop{headRunEmptyPhoto, problem};
    }
    cv::Mat photo = file.image;
    const cv::ICCProfileColorSpace colorSpace = file.colorSpace;
    // Ends as prepared pixels per stored pixel. A 4000 x 3000 file decoded at 2000 x 1500 gives
    // 0.5 here; the resize by 960 / 1500 = 0.64 below makes it 0.32, and 0.32 * 3000 = 960.
    run.storedPhotoScale = static_cast<float>(photo.cols) / static_cast<float>(file.storedSize.width);

    const int shorterSide = std::min(photo.rows, photo.cols);
    if (shorterSide != preparedShorterSide) {
        const double scale = static_cast<float>(preparedShorterSide) / static_cast<float>(shorterSide);
        photo = resizeImagePyramidal(photo, cv::Size(), scale, scale, cv::INTER_CUBIC);
        run.storedPhotoScale *= static_cast<float>(scale);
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
    FaceSearchReport report;
    // The last argument is the inverse scale, stored pixels per prepared pixel, so readPhoto must
    // have run before; a scale of 0.32 gives 3.125.
    rawImage2landmarksForAvatar(run.photo, run.cache.faceDetector, run.cache.landmarksDetector, run.detectedLandmarks2d,
                                nullptr, nullptr, 1.0f, &report, 1.f / run.storedPhotoScale);
    if (run.detectedLandmarks2d.empty()) {
        LOG(ERROR) << "Check failed: !detectedLandmarks2d.empty() face is not found";
        throw HeadRunStop{headRunFaceAnalysisFailed, faceSearchAnswer(report)};
    }
    if (report.faces > 1) {
        LOG(WARNING) << "The photo shows " << report.faces << " faces; the avatar is made from the largest one, or "
                     << "the one nearest the middle of those about as large";
        run.modelInfo["faces_in_photo"] = report.faces;
    }
    // The whole face as the network reads it in 3-D, which the head's shape is fitted to with the landmarks.
    run.faceMeshPoints = run.cache.landmarksDetector.inferMeshPoints(run.photo, run.detectedLandmarks2d);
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
    // cv::remap asks for the source place of each crop pixel, so the similarity, which leads from
    // photo to crop, is needed the other way round.
    cv::invertAffineTransform(alignment.similarity, inverse);
    const cv::Matx23d back(inverse);
    cv::Mat mapX(size, CV_32FC1), mapY(size, CV_32FC1);
    for (int y = 0; y < size.height; ++y) {
        // The row correction depends on y alone, so it is worked out once per row; x enters
        // through the similarity only.
        const double from = rows.toAligned(static_cast<float>(y));
        for (int x = 0; x < size.width; ++x) {
            mapX.at<float>(y, x) = static_cast<float>(back(0, 0) * x + back(0, 1) * from + back(0, 2));
            mapY.at<float>(y, x) = static_cast<float>(back(1, 0) * x + back(1, 1) * from + back(1, 2));
        }
    }
    cv::remap(run.photo, run.faceCrop, mapX, mapY, cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(127));
    if (run.parameters.removeLighting) {
        // A photo of zeros with a border of 255, sampled through the same maps, marks the crop
        // pixels that fall outside the photo. Nearest sampling keeps the mask to the values 0 and
        // 255.
        const cv::Mat photoMask = cv::Mat::zeros(run.photo.size(), CV_8UC1);
        cv::remap(photoMask, run.cropOutsideMask, mapX, mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                  cv::Scalar::all(255));
    }

    if (run.parameters.removeSmile) {
        const int64 smileStart = cv::getTickCount();
        cv::Mat cropLandmarks = alignment.cropLandmarks();
        const bool smiled = imageSmileRemove(run.faceCrop, cropLandmarks, run.cache);
        // Records whether a smile was found and repainted, not whether removal was asked for.
        run.modelInfo["remove_smile"] = smiled;
        // A smile wider or more open than the removal's warp keeps some of its teeth between the lips.
        if (smiled)
            LOG(INFO) << "Teeth painted over between the lips: " << removeTeethBetweenLips(run.faceCrop, cropLandmarks)
                      << " pixels";
        LOG(INFO) << "Smile processing time: " << secondsSince(smileStart);
    }
    LOG(INFO) << "from image 2 roi time: " << secondsSince(start) << "s";
}

// Runs after cutFaceCrop, which makes cropOutsideMask under the same removeLighting setting.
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
