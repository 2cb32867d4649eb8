#include "face_analysis/PhotoOrientation.h"

#include "face_analysis/FaceDetector.h"

#include "base/Check.h"
#include "utils/conversions.h"
#include "utils/utils2d.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace vendrill {
namespace {

constexpr int landmarkCount = 68;
constexpr float lineAccuracy = 0.001f;

} // namespace

void getCentralIndices(std::vector<std::pair<int, int>>& pairs)
{
    pairs.clear();
    for (int i = 0; i <= 8; ++i)
        pairs.emplace_back(i, 16 - i);
    pairs.insert(pairs.end(), {{17, 26}, {18, 25}, {19, 24}, {20, 23}, {21, 22}, {27, 27}, {28, 28}, {29, 29},
                               {30, 30}, {31, 35}, {32, 34}, {33, 33}, {34, 32}, {35, 31}, {36, 45}, {37, 44},
                               {38, 43}, {39, 42}, {40, 47}, {41, 46}, {48, 54}, {49, 53}, {50, 52}, {51, 51},
                               {55, 59}, {56, 58}, {57, 57}, {60, 64}, {61, 63}, {62, 62}, {65, 67}, {66, 66}});
}

void getCentralLine(const std::vector<cv::Point2f>& landmarks, std::vector<cv::Point2f>& centralLine)
{
    CHECK_EQ(landmarks.size(), static_cast<size_t>(landmarkCount)) << "the symmetry line needs the 68 landmarks";
    std::vector<std::pair<int, int>> pairs;
    getCentralIndices(pairs);
    centralLine.clear();
    for (const auto& [a, b] : pairs)
        centralLine.emplace_back((landmarks[a].x + landmarks[b].x) * 0.5f, (landmarks[a].y + landmarks[b].y) * 0.5f);
}

bool findFacePhotoOrientation(const cv::Mat& image, DeviceOrientation* orientation, cv::Mat* orientedImage,
                              cv::Rect* faceRect)
{
    const FaceDetector detector;
    bool found = false;
    double best = std::numeric_limits<double>::lowest();
    DeviceOrientation bestOrientation = DeviceOrientation::unknown;
    cv::Rect bestFace;
    for (const DeviceOrientation candidate : {DeviceOrientation::portrait, DeviceOrientation::portraitUpsideDown,
                                              DeviceOrientation::landscapeLeft, DeviceOrientation::landscapeRight}) {
        cv::Rect face;
        float score = 0;
        if (detector.detectCentralFace(image, face, &score, candidate) && static_cast<double>(score) > best) {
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
    cv::fitLine(centralLine, line, cv::DIST_L1, 0, lineAccuracy, lineAccuracy);
    double vx = line[0], vy = line[1];
    // The direction that points down the face.
    if (vy < 0) {
        vx = -vx;
        vy = -vy;
    }
    const double tilt = std::acos(std::min(vy, 1.0)) * (vx < 0 ? -1 : 1);
    LOG(INFO) << vy << " " << tilt;
    const double rotation = -tilt;
    if (angle)
        *angle = rotation;
    const cv::Point2f centre((static_cast<float>(image.cols) - 1) * 0.5f, (static_cast<float>(image.rows) - 1) * 0.5f);
    const cv::Mat matrix = cv::getRotationMatrix2D(centre, rad2deg(static_cast<float>(rotation)), 1.0);
    cv::warpAffine(image, alignedImage, matrix, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, borderValue);
}

} // namespace vendrill
