/*
 * Brings a face photo to a standard size, turn and tilt, and on request to a reference skin colour
 * temperature. preprocessImage runs the steps in order, replacing the image after each: resize,
 * pick the turn with the strongest face detection, rotate so that the face's symmetry line is
 * vertical, correct colour. A face is detected afresh for each step that needs one, since the step
 * before may have moved it. The tilt comes from a line fitted through midpoints of mirrored
 * landmarks.
 */
#include "face_analysis/PhotoOrientation.h"

#include "face_analysis/FaceDetector.h"

#include "base/Check.h"
#include "config/ScanningParams.h"
#include "faces/FaceAligner.h"
#include "faces/FaceColorTemperature.h"
#include "utils/colorTemperature.h"
#include "utils/conversions.h"
#include "utils/utils2d.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace vendrill {
namespace {

constexpr int landmarkCount = 68;
// Serves as both the distance and the angle tolerance of the line fit.
constexpr float lineAccuracy = 0.001f;

} // namespace

// Lists landmark indices that mirror each other across the face. A point on the symmetry line is
// paired with itself, so its midpoint is the point itself.
void getCentralIndices(std::vector<std::pair<int, int>>& pairs)
{
    pairs.clear();
    // The jaw contour runs from 0 to 16, so i mirrors 16 - i: 0 pairs with 16, and 8 with itself.
    for (int i = 0; i <= 8; ++i)
        pairs.emplace_back(i, 16 - i);
    // The nose pairs 31/35 and 32/34 stand in both orders, so their midpoints count twice in the
    // line fit.
    pairs.insert(pairs.end(), {{17, 26}, {18, 25}, {19, 24}, {20, 23}, {21, 22}, {27, 27}, {28, 28}, {29, 29},
                               {30, 30}, {31, 35}, {32, 34}, {33, 33}, {34, 32}, {35, 31}, {36, 45}, {37, 44},
                               {38, 43}, {39, 42}, {40, 47}, {41, 46}, {48, 54}, {49, 53}, {50, 52}, {51, 51},
                               {55, 59}, {56, 58}, {57, 57}, {60, 64}, {61, 63}, {62, 62}, {65, 67}, {66, 66}});
}

void getCentralLine(const std::vector<cv::Point2f>& landmarks, std::vector<cv::Point2f>& centralLine)
{
    // The pair table indexes up to 66 without further checks, so a shorter landmark list must stop
    // here.
    CHECK_EQ(landmarks.size(), static_cast<size_t>(landmarkCount)) << "the symmetry line needs the 68 landmarks";
    std::vector<std::pair<int, int>> pairs;
    getCentralIndices(pairs);
    centralLine.clear();
    for (const auto& [a, b] : pairs)
        centralLine.emplace_back((landmarks[a].x + landmarks[b].x) * 0.5f, (landmarks[a].y + landmarks[b].y) * 0.5f);
}

// Tries four turns of the image and keeps the one whose face scores highest. Each output may be
// null and is then skipped; when no turn shows a face, the result is false and no output is
// written.
bool findFacePhotoOrientation(const cv::Mat& image, DeviceOrientation* orientation, cv::Mat* orientedImage,
                              cv::Rect* faceRect)
{
    const FaceDetector detector;
    bool found = false;
    // Starting from the lowest double lets a first detection win even with a zero or negative
    // score.
    double best = std::numeric_limits<double>::lowest();
    DeviceOrientation bestOrientation = DeviceOrientation::unknown;
    cv::Rect bestFace;
    for (const DeviceOrientation candidate : {DeviceOrientation::portrait, DeviceOrientation::portraitUpsideDown,
                                              DeviceOrientation::landscapeLeft, DeviceOrientation::landscapeRight}) {
        // Each way up is judged by its most confident face: the face nearest the centre may be a weak false one (on
        // a shirt, say) while the true face sits higher up, and would let any turn with a stray window win.
        cv::Rect face;
        float score = 0;
        // The strict comparison makes a tie go to the turn tried earlier, so portrait wins over an
        // equal landscape.
        if (detector.detectConfidentFace(image, face, &score, candidate) && static_cast<double>(score) > best) {
            found = true;
            best = score;
            bestOrientation = candidate;
            bestFace = face;
        }
    }
    if (!found)
        return false;
    if (orientation)
        *orientation = bestOrientation;
    if (orientedImage)
        orientImage(image, bestOrientation, *orientedImage);
    if (faceRect)
        *faceRect = bestFace;
    return true;
}

void alignFaceImageVertically(const std::vector<cv::Point2f>& landmarks, const cv::Mat& image, cv::Mat& alignedImage,
                              double* angle, cv::Scalar borderValue)
{
    std::vector<cv::Point2f> centralLine;
    getCentralLine(landmarks, centralLine);
    cv::Vec4f line;
    // The L1 distance lets a few badly placed midpoints pull the line less than a least-squares
    // fit would. The result holds a unit direction first, then a point on the line.
    cv::fitLine(centralLine, line, cv::DIST_L1, 0, lineAccuracy, lineAccuracy);
    double vx = line[0], vy = line[1];
    // The direction that points down the face.
    if (vy < 0) {
        vx = -vx;
        vy = -vy;
    }
    // The direction is a unit vector, so acos of its y part is the angle from vertical, and the
    // sign of x tells the side. Rounding can push y just above 1, where acos would give NaN, hence
    // the min. Example: (0.5, 0.866) gives a tilt of +30 degrees and a rotation of -30, which
    // OpenCV turns clockwise, bringing the line to (0, 1).
    const double tilt = std::acos(std::min(vy, 1.0)) * (vx < 0 ? -1 : 1);
    LOG(INFO) << vy << " " << tilt;
    const double rotation = -tilt;
    // Reported in radians, while the matrix below takes degrees.
    if (angle)
        *angle = rotation;
    // Pixel centres sit at whole coordinates, so the middle of 101 columns is 50, not 50.5.
    const cv::Point2f centre((static_cast<float>(image.cols) - 1) * 0.5f, (static_cast<float>(image.rows) - 1) * 0.5f);
    const cv::Mat matrix = cv::getRotationMatrix2D(centre, rad2deg(static_cast<float>(rotation)), 1.0);
    // The size is kept, so corners turned out of the frame are lost and uncovered ones get
    // borderValue.
    cv::warpAffine(image, alignedImage, matrix, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, borderValue);
}

void alignFaceImageVertically(const FaceAligner& aligner, const cv::Mat& image, const cv::Rect* faceRect,
                              cv::Mat& alignedImage, double* angle, cv::Scalar borderValue)
{
    cv::Rect face;
    if (faceRect) {
        face = *faceRect;
    } else if (!FaceDetector().detectCentralFace(image, face, nullptr, DeviceOrientation::unknown)) {
        // Without a face the output shares the input's pixels instead of copying them, and angle
        // is not written.
        alignedImage = image;
        return;
    }
    std::vector<cv::Point2f> landmarks;
    aligner.detectLandmarks(image, face, landmarks, false, 1);
    alignFaceImageVertically(landmarks, image, alignedImage, angle, borderValue);
}

void preprocessImage(cv::Mat& image, const FaceAligner& aligner, int minImageSide, bool findOrientation,
                     cv::Scalar borderValue, bool correctColorTemperature)
{
    CHECK_EQ(image.type(), CV_8UC3) << "a face photo is 8-bit BGR";
    CHECK_GT(minImageSide, 0);
    const int shorterSide = std::min(image.rows, image.cols);
    if (shorterSide != minImageSide) {
        // Scales up as well as down, keeping the proportions: with minImageSide 500, a 1000 x 1500
        // photo gets factor 0.5 and becomes 500 x 750.
        const double factor = static_cast<double>(static_cast<float>(minImageSide) / static_cast<float>(shorterSide));
        cv::Mat scaled;
        cv::resize(image, scaled, cv::Size(), factor, factor, cv::INTER_LINEAR);
        image = scaled;
    }
    if (findOrientation) {
        cv::Mat upright;
        const bool isImageOrientationFound = findFacePhotoOrientation(image, nullptr, &upright, nullptr);
        // A photo without a face stops here when the orientation is wanted, whereas the alignment
        // below lets it through unchanged.
        CHECK(isImageOrientationFound);
        image = upright;
    }
    cv::Mat aligned;
    alignFaceImageVertically(aligner, image, nullptr, aligned, nullptr, borderValue);
    image = aligned;

    if (correctColorTemperature) {
        cv::Rect face;
        // The rotation has moved the face, so it is located again in the aligned image before its
        // skin is measured.
        const bool isFaceDetected = FaceDetector().detectCentralFace(image, face, nullptr, DeviceOrientation::unknown);
        CHECK(isFaceDetected);
        const ColorTemperatureCorrectionParams correction(PipelineType::unknown);
        std::vector<cv::Point> landmarks;
        aligner.detectLandmarks(image, face, DeviceOrientation::unknown, landmarks);
        const float faceTemperature = computeFaceColorTemperature(image, face, DeviceOrientation::unknown, &landmarks);
        // Each pixel's temperature is scaled by the ratio that takes the face's skin to the reference; a face
        // without skin pixels gives NaN, which leaves the photo as it is.
        applyColorTemperatureCorrection(image, correction.coefficients,
                                        correction.referenceTemperature / faceTemperature);
    }
}

void preprocessImage(cv::Mat& image, const FaceAligner& aligner, const ImagePreprocessingParams& params)
{
    preprocessImage(image, aligner, params.minImageSide, params.findOrientation, params.borderValue,
                    params.correctColorTemperature);
}

} // namespace vendrill
