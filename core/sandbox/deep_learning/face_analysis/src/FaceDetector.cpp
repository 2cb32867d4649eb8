/*
 * Finds faces with a HOG classifier that is decoded once from base64 text built into the program.
 * FaceDetector turns an image grey and upright, runs dlib_detect on it and maps the boxes back to
 * the image as given; its other methods then pick one box by score, by nearness to the centre or
 * by overlap with an earlier face. ScannedFaceFinder does this over successive frames: it keeps
 * the last face and its pyramid position, so that later searches can be narrow and short gaps
 * bridged. Its calls therefore depend on the frames before them.
 */
#include "face_analysis/FaceDetector.h"

#include "base/Check.h"
#include "faces/TrackFace.h"
#include "utils/utils2d.h"

#include <b64/decode.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace vendrill {
namespace {

constexpr int decoderBlock = 65536;

std::vector<cv::Rect> boxesOf(const fvec<rect_detection>& detections)
{
    std::vector<cv::Rect> boxes;
    for (const rect_detection& d : detections)
        boxes.push_back(d.rect);
    return boxes;
}

} // namespace

// The detector owns classifier_. A classifier that cannot be read comes back as null, so the check
// stops construction before detect could use it.
FaceDetector::FaceDetector(const FaceDetectorParams& params) : params_(params)
{
    std::istringstream text(get_file_dlib_classifier_dat());
    std::ostringstream bytes;
    base64::decoder(decoderBlock).decode(text, bytes);
    std::istringstream stream(bytes.str());
    classifier_ = load_dlib_classifier(stream);
    CHECK(classifier_ != nullptr) << "the built-in face classifier is damaged";
}

FaceDetector::~FaceDetector()
{
    free_dlib_classifier(classifier_);
}

// Nulling the pointer matters: the destructor frees it again, which does nothing for null, and
// detect checks it to refuse work after a release.
void FaceDetector::release()
{
    free_dlib_classifier(classifier_);
    classifier_ = nullptr;
}

// A non-null faceData limits the search to its pyramid level, the two neighbouring levels and a
// window around its centre.
void FaceDetector::detect(const cv::Mat& image, fvec<rect_detection>& detections, DeviceOrientation orientation,
                          const dlib_face_data* faceData, bool useThresholdOffset) const
{
    CHECK(classifier_ != nullptr) << "the face detector has been released";
    cv::Mat grey, upright;
    cvtColor2Grayscale(image, grey, false);
    CHECK_EQ(grey.depth(), CV_8U);
    orientImage(grey, orientation, upright);
    detections.release();
    const float adjust = params_.scoreThreshold + (useThresholdOffset ? params_.scoreThresholdOffset : 0.f);
    dlib_detect(classifier_, upright, detections, faceData, adjust);
    // Only the rectangle is turned back. center_x and center_y stay in the coordinates of the
    // upright image, so they may be passed back as faceData only with the same orientation.
    for (rect_detection& d : detections)
        deorientRectangle(d.rect, image.size(), orientation, d.rect);
}

// Returns -1 for an empty list, so callers index with the result only after checking for faces. Of
// equally near faces the first wins.
int FaceDetector::findCentralFaceIndex(cv::Size imageSize, const std::vector<cv::Rect>& faces) const
{
    const cv::Point2f centre(0.5f * static_cast<float>(imageSize.width), 0.5f * static_cast<float>(imageSize.height));
    int best = -1;
    float nearest = std::numeric_limits<float>::max();
    for (size_t i = 0; i < faces.size(); ++i) {
        const cv::Point2f c(static_cast<float>(faces[i].x) + 0.5f * static_cast<float>(faces[i].width),
                            static_cast<float>(faces[i].y) + 0.5f * static_cast<float>(faces[i].height));
        const float distance = static_cast<float>(cv::norm(c - centre));
        if (distance < nearest) {
            nearest = distance;
            best = static_cast<int>(i);
        }
    }
    return best;
}

// On failure the face is set to an empty rectangle and the score is left untouched; score may be
// null.
bool FaceDetector::detectFace(const cv::Mat& image, cv::Rect& face, float* score, DeviceOrientation orientation,
                              bool central) const
{
    fvec<rect_detection> detections;
    detect(image, detections, orientation, nullptr, true);
    if (detections.empty()) {
        face = cv::Rect();
        return false;
    }
    // Detections come highest score first, so the first is the most confident.
    const size_t chosen = central ? static_cast<size_t>(findCentralFaceIndex(image.size(), boxesOf(detections))) : 0;
    face = detections[chosen].rect;
    if (score)
        *score = static_cast<float>(detections[chosen].score);
    return true;
}

bool FaceDetector::detectCentralFace(const cv::Mat& image, cv::Rect& face, float* score,
                                     DeviceOrientation orientation) const
{
    return detectFace(image, face, score, orientation, true);
}

bool FaceDetector::detectConfidentFace(const cv::Mat& image, cv::Rect& face, float* score,
                                       DeviceOrientation orientation) const
{
    return detectFace(image, face, score, orientation, false);
}

bool FaceDetector::trackFace(const cv::Mat& image, const cv::Rect& previousFace, cv::Rect& face, float* score,
                             DeviceOrientation orientation) const
{
    fvec<rect_detection> detections;
    detect(image, detections, orientation, nullptr, true);
    std::vector<float> scores;
    for (const rect_detection& d : detections)
        scores.push_back(static_cast<float>(d.score));
    return trackFace(previousFace, boxesOf(detections), face, &scores, score);
}

bool FaceDetector::trackFace(const cv::Rect& previousFace, const std::vector<cv::Rect>& faces, cv::Rect& face,
                             const std::vector<float>* scores, float* score) const
{
    return vendrill::trackFace(previousFace, faces, face, scores, score, params_.overlapThreshold);
}

ScannedFaceFinder::ScannedFaceFinder(const ScannedFaceFinderParams& params)
    : params(params), detector(params.detectorParams)
{}

// A narrow search that finds nothing falls through to a whole-frame search of the same image. Only
// a planned whole-frame search resets frameCounter; with a fullSearchPeriod of 10, nine narrow
// searches are followed by a full one.
void ScannedFaceFinder::search(const cv::Mat& image, fvec<rect_detection>& detections, DeviceOrientation orientation)
{
    ++frameCounter;
    const bool wholeFrame = lastFaceData.level == -1 || (missCount == 0 && frameCounter == params.fullSearchPeriod);
    if (!wholeFrame) {
        detector.detect(image, detections, orientation, &lastFaceData, true);
        if (!detections.empty())
            return;
    } else {
        frameCounter = 0;
    }
    detector.detect(image, detections, orientation, nullptr, true);
}

bool ScannedFaceFinder::findScannedFace(const cv::Mat& image, cv::Rect& face, DeviceOrientation orientation)
{
    // After a failed search some calls return at once, without touching face. With skipFrames 5
    // the failure leaves the counter at 1, three calls raise it to 4 and return false, and the
    // next reaches 5 and searches.
    if (skipCounter > 0) {
        if (++skipCounter < params.skipFrames)
            return false;
        skipCounter = 0;
    }
    fvec<rect_detection> detections;
    search(image, detections, orientation);

    // Detections come highest score first, so the confident ones lead the list.
    std::vector<cv::Rect> candidates = boxesOf(detections);
    // The search ran with scoreThresholdOffset added, so a negative offset lets weaker boxes into
    // the list. Those may continue a known face but never start one.
    size_t confident = 0;
    while (confident < detections.size && detections[confident].score > params.detectorParams.scoreThreshold)
        ++confident;
    if (confident > 0) {
        const std::vector<cv::Rect> confidentBoxes(candidates.begin(), candidates.begin() + confident);
        const rect_detection& found = detections[detector.findCentralFaceIndex(image.size(), confidentBoxes)];
        face = lastFace = found.rect;
        lastFaceData.level = found.level;
        lastFaceData.center_y = found.center_y;
        lastFaceData.center_x = found.center_x;
        missCount = 0;
        hasFace = true;
        return true;
    }

    // Without a confident face the stored position is dropped, which makes the next search cover
    // the whole frame.
    lastFaceData.level = -1;
    // A weak box that overlaps the last face keeps it alive and clears missCount; otherwise the
    // old box is reported again. With maxMissedFrames 2, three misses in a row still return the
    // old face and the fourth gives up.
    if (hasFace && missCount <= params.maxMissedFrames) {
        cv::Rect tracked;
        if (vendrill::trackFace(lastFace, candidates, tracked, nullptr, nullptr,
                                detector.getParams().overlapThreshold)) {
            lastFace = tracked;
            missCount = 0;
        } else {
            ++missCount;
        }
        face = lastFace;
        return true;
    }
    ++skipCounter;
    hasFace = false;
    return false;
}

// Gives the end points of one edge of the box in the unrotated image: left for portraitUpsideDown,
// right for portrait, bottom otherwise. A face at (10, 20) of 30 x 40 in portrait gives (40, 20)
// to (40, 60).
void findChinSideOfFaceRect(const cv::Rect& face, int& x1, int& y1, int& x2, int& y2, DeviceOrientation orientation)
{
    switch (orientation) {
    case DeviceOrientation::portraitUpsideDown:
        x1 = x2 = face.x;
        y1 = face.y;
        y2 = face.y + face.height;
        break;
    case DeviceOrientation::portrait:
        x1 = x2 = face.x + face.width;
        y1 = face.y;
        y2 = face.y + face.height;
        break;
    default:
        x1 = face.x;
        x2 = face.x + face.width;
        y1 = y2 = face.y + face.height;
        break;
    }
}

} // namespace vendrill
