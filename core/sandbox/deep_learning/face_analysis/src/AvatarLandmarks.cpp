#include "face_analysis/AvatarLandmarks.h"

#include "base/Check.h"
#include "base/Types.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/FaceDetector.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "utils/utils2d.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace vendrill {
namespace {

constexpr std::array<DeviceOrientation, 4> orientations{DeviceOrientation::landscapeLeft, DeviceOrientation::portrait,
                                                        DeviceOrientation::portraitUpsideDown,
                                                        DeviceOrientation::landscapeRight};
constexpr int cropSide = 1024;
constexpr float expectedFaceScale = 1.1f;
constexpr float finalTrackOverlap = 0.4f;
/// The head crop is judged by the HOG classifier at this size.
constexpr int hogCheckSide = 512;
/// The landmark consistency (confidence over spread) from which a face the HOG classifier refuses for its turn is
/// taken for a person's rather than an animal's: human faces hold 1.0 to 4.2, animals' at most 1.05.
constexpr float turnedFaceConsistency = 1.5f;
/// From this consistency on a face is taken for a human one whatever the HOG classifier says.
constexpr float firmHumanConsistency = 2.5f;
/// Below this consistency a person's face that the HOG classifier refuses is turned too far: heads rendered at 40
/// degrees hold 2.2 to 2.8, at 50 degrees 1.7 to 2.0, at 60 degrees 1.0 to 1.6.
constexpr float turnedTooFarConsistency = 2.f;

constexpr float sizeRatio = 1.3f, sizeOffset = 1e-6f, centreTolerance = 0.12f;
constexpr float sizeVote = 1.f, centreVote = 0.5f, confidenceVote = 0.1f;

struct FaceFeatures {
    float confidence, dx, dy, size;
};

FaceFeatures features(float confidence, const cv::Mat& landmarks, const cv::Size& image)
{
    cv::Mat points = landmarks.reshape(1, 68);
    points.convertTo(points, CV_64F);
    cv::Mat covariance, mean;
    cv::calcCovarMatrix(points, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS | cv::COVAR_SCALE);
    return {confidence, std::abs(static_cast<float>(mean.at<double>(0)) - image.width * 0.5f),
            std::abs(static_cast<float>(mean.at<double>(1)) - image.height * 0.5f),
            static_cast<float>(std::pow(cv::determinant(covariance), 0.25))};
}

/// The face that beats the most others: larger, nearer the centre, more confident, in that weight.
size_t chooseFace(const std::vector<float>& confidences, const std::vector<cv::Mat>& landmarks, const cv::Size& image)
{
    std::vector<FaceFeatures> faces;
    for (size_t i = 0; i < confidences.size(); ++i)
        faces.push_back(features(confidences[i], landmarks[i], image));
    size_t chosen = 0;
    int mostWins = 0;
    for (size_t j = 0; j < faces.size(); ++j) {
        int wins = 0;
        for (size_t k = 0; k < faces.size(); ++k) {
            if (k == j)
                continue;
            const FaceFeatures &a = faces[j], &b = faces[k];
            float vote = 0;
            if (std::max(a.size, b.size) / (std::min(a.size, b.size) + sizeOffset) > sizeRatio)
                vote += a.size > b.size ? sizeVote : -sizeVote;
            if (std::abs(a.dx - b.dx) > centreTolerance * image.width)
                vote += b.dx > a.dx ? centreVote : -centreVote;
            if (std::abs(a.dy - b.dy) > centreTolerance * image.height)
                vote += b.dy > a.dy ? centreVote : -centreVote;
            vote += a.confidence > b.confidence ? confidenceVote : -confidenceVote;
            wins += vote > 0 ? 1 : 0;
        }
        if (wins > mostWins) {
            mostWins = wins;
            chosen = j;
        }
    }
    return chosen;
}

/// The faces one look at the photo found, in the pixels of the photo as that look turned it.
struct Look {
    int orientationIndex = 0;
    /// Grey added on every side, so that the box of a face cut by the frame lies inside the picture searched.
    int border = 0;
    /// The part of the upright photo searched, for faces small in a large photo; empty for the whole photo.
    cv::Rect tile;
    std::vector<cv::Rect> faces;
    std::vector<float> confidences;
    std::vector<cv::Mat> landmarks;
};

/// The photo turned for the look, with its border.
cv::Mat lookImage(const cv::Mat& photo, int orientationIndex, int border, const cv::Rect& tile)
{
    if (!tile.empty())
        return photo(tile);
    cv::Mat rotated;
    orientImage(photo, orientations[orientationIndex], rotated);
    if (border == 0)
        return rotated;
    cv::Mat padded;
    cv::copyMakeBorder(rotated, padded, border, border, border, border, cv::BORDER_CONSTANT, cv::Scalar::all(127));
    return padded;
}

Look look(const cv::Mat& photo, int orientationIndex, int border, const cv::Rect& tile, FaceDetectorCNN& detector,
          DANV2Inference& network, float consistencyThreshold)
{
    Look found;
    found.orientationIndex = orientationIndex;
    found.border = border;
    found.tile = tile;
    const cv::Mat image = lookImage(photo, orientationIndex, border, tile);
    LOG(INFO) << "Detecting face (orientation " << orientationIndex << ", border " << border << ", part " << tile
              << ")...";
    detector.detect(image, found.faces, &found.confidences, FaceDetectorCNNParams{});
    CHECK_EQ(found.faces.size(), found.confidences.size());
    if (!found.faces.empty())
        filterFacesByLandmarkConsistency(network, image, found.faces, found.confidences, consistencyThreshold,
                                         &found.landmarks);
    return found;
}

/// The face's landmarks found again in the head crop cut about its first ones, in the searched picture's pixels.
/// `headCrop` receives the crop and `cropPoints` the landmarks in it.
std::vector<cv::Point2f> refineInHeadCrop(const cv::Mat& rotated, const cv::Mat& firstLandmarks,
                                          FaceDetectorCNN& detector, DANV2Inference& network, cv::Mat& headCrop,
                                          std::vector<cv::Point2f>& cropPoints)
{
    const cv::Mat canonic = getCanonicLandmarks_head(cv::Size(cropSide, cropSide));
    cv::Mat transform;
    headCrop = image2roi(rotated, firstLandmarks, canonic, nullptr, nullptr, &transform, cv::Size(cropSide, cropSide));
    LOG(INFO) << "roi found!";
    const cv::Rect expected = rect2square(scaleRect(cv::boundingRect(canonic), expectedFaceScale));
    FaceDetectorCNNParams final;
    final.minTrackOverlap = finalTrackOverlap;
    cv::Rect finalFace;
    if (!detector.trackFace(headCrop, expected, finalFace, nullptr, final))
        finalFace = expected;
    LOG(INFO) << "final face found!";
    network.infer(headCrop, finalFace, cropPoints, false, true, true, true, nullptr);
    LOG(INFO) << "final landmarks found!";
    cv::Mat inverse;
    cv::invertAffineTransform(transform, inverse);
    std::vector<cv::Point2f> rotatedPoints;
    cv::transform(cropPoints, rotatedPoints, inverse);
    return rotatedPoints;
}

float eyeSpan(const std::vector<cv::Point2f>& points)
{
    return static_cast<float>(cv::norm(points[36] - points[45]));
}

} // namespace

std::string faceSearchAnswer(const FaceSearchReport& report)
{
    switch (report.result) {
    case FaceSearchResult::found: return {};
    case FaceSearchResult::tooSmall:
        return "The face in this photo is too small to make an avatar from. Please choose a photo taken closer, or a "
               "larger copy of this one.";
    case FaceSearchResult::turnedAway:
        return "The face in this photo is turned too far from the camera. Please choose a photo taken from the "
               "front.";
    case FaceSearchResult::noFace: break;
    }
    return "No human face was found in this photo. Please choose a photo that shows your face from the front.";
}

float headYaw(const std::vector<cv::Point2f>& points)
{
    // Seen from a head turned by yaw y, the outer eye corners (equally deep, half a span w apart) come cos y closer
    // and the nose tip, d in front of them on the face's middle, moves sideways by d sin y from their midpoint:
    // offset / (half the seen span) = (d / w) tan y. The eye line is levelled first, so the head's roll plays no part.
    const cv::Point2f span = points[45] - points[36];
    const double seen = cv::norm(span);
    if (!(seen > 0))
        return 90.f;
    const cv::Point2f along = span * static_cast<float>(1.0 / seen);
    const cv::Point2f middle = (points[36] + points[45]) * 0.5f;
    const double offset = (points[30] - middle).dot(along);
    return static_cast<float>(std::atan(std::abs(offset) / (seen * 0.5) * eyeSpanOverNoseDepth) * 180.0 /
                              std::numbers::pi);
}

namespace {

/// One candidate face refined and checked.
struct Candidate {
    std::vector<cv::Point2f> points; ///< in the searched picture
    cv::Mat headCrop;
    std::vector<cv::Point2f> cropPoints;
    bool human = false;
    /// A person's face turned beyond the frontal range, whatever its yaw reads.
    bool turned = false;
    float yaw = 0;
};

Candidate examine(const cv::Mat& image, const cv::Mat& firstLandmarks, float consistency, FaceDetectorCNN& detector,
                  DANV2Inference& network)
{
    Candidate candidate;
    candidate.points =
        refineInHeadCrop(image, firstLandmarks, detector, network, candidate.headCrop, candidate.cropPoints);
    const double score = humanFaceScore(candidate.headCrop);
    candidate.yaw = headYaw(candidate.points);
    // The frontal classifier refuses faces turned beyond its range: landmarks that hold as firmly as a human face's
    // (animals' never do) with a head turned past that range are a person's. Landmarks that hold as firmly as only
    // human faces' do outweigh a refusal whatever the turn.
    const bool frontal = score >= minHumanFaceScore;
    candidate.human = frontal || consistency >= firmHumanConsistency ||
                      (consistency >= turnedFaceConsistency && candidate.yaw >= frontalClassifierYaw);
    // The landmark network draws a face turned past about 40 degrees as a more frontal one, its far side out on the
    // background, so its yaw reads no more than about 40 however far the head is turned. What still tells such a
    // face is that the frontal classifier refuses it and its landmarks no longer hold firmly.
    candidate.turned = candidate.human && !frontal && consistency < turnedTooFarConsistency;
    LOG(INFO) << "Face check: HOG score " << score << ", landmark consistency " << consistency << ", yaw "
              << candidate.yaw << " degrees";
    return candidate;
}

} // namespace

double humanFaceScore(const cv::Mat& headCrop)
{
    // The HOG classifier only knows upright frontal human faces, so it judges the landmark network's fit
    // independently: an animal's face fitted with human landmarks gets no confident HOG window.
    thread_local FaceDetector hog;
    cv::Mat small;
    const double scale = static_cast<double>(hogCheckSide) / headCrop.cols;
    cv::resize(headCrop, small, cv::Size(hogCheckSide, hogCheckSide), 0, 0, cv::INTER_AREA);
    const cv::Mat canonic = getCanonicLandmarks_head(cv::Size(cropSide, cropSide));
    const cv::Rect expected = scaleRect(cv::boundingRect(canonic), expectedFaceScale);
    const cv::Rect2d where(expected.x * scale, expected.y * scale, expected.width * scale, expected.height * scale);
    fvec<rect_detection> detections;
    hog.detect(small, detections, DeviceOrientation::landscapeLeft, nullptr, false);
    double best = -std::numeric_limits<double>::infinity();
    for (const rect_detection& d : detections) {
        const cv::Point2d centre(d.rect.x + d.rect.width * 0.5, d.rect.y + d.rect.height * 0.5);
        if (where.contains(centre))
            best = std::max(best, d.score);
    }
    return best;
}

namespace {

/// The boxes of a look's faces that are people's.
std::vector<cv::Rect> peoplesFaces(const Look& found)
{
    std::vector<cv::Rect> boxes;
    for (size_t i = 0; i < found.faces.size(); ++i)
        if (found.confidences[i] >= turnedFaceConsistency)
            boxes.push_back(found.faces[i]);
    return boxes;
}

/// Whether two boxes hold the same face: the centre of each lies within half the other's width of its centre.
bool sameFace(const cv::Rect& a, const cv::Rect& b)
{
    const cv::Point2d ca(a.x + a.width * 0.5, a.y + a.height * 0.5), cb(b.x + b.width * 0.5, b.y + b.height * 0.5);
    return cv::norm(ca - cb) < 0.5 * std::min(a.width, b.width);
}

/// The people's faces of a group photo, counted again in overlapping parts of half its size, where the detector
/// finds the smaller faces it misses at the whole photo's scale. `whole` are those the whole photo showed.
int countPeopleInParts(const cv::Mat& image, std::vector<cv::Rect> whole, FaceDetectorCNN& detector,
                       DANV2Inference& network, float consistencyThreshold)
{
    const int w = image.cols / 2, h = image.rows / 2;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
            const cv::Rect part(x * w / 2, y * h / 2, w, h);
            Look found;
            found.tile = part;
            const cv::Mat view = image(part);
            detector.detect(view, found.faces, &found.confidences, FaceDetectorCNNParams{});
            if (found.faces.empty())
                continue;
            filterFacesByLandmarkConsistency(network, view, found.faces, found.confidences, consistencyThreshold,
                                             nullptr);
            for (cv::Rect box : peoplesFaces(found)) {
                box += part.tl();
                if (std::none_of(whole.begin(), whole.end(), [&](const cv::Rect& seen) { return sameFace(seen, box); }))
                    whole.push_back(box);
            }
        }
    return static_cast<int>(whole.size());
}

/// The looks of one step of the search: the photo as it is, then with a border for faces cut by the frame, then
/// the other three ways up (with and without the border), then in overlapping parts for faces small in a large photo.
std::vector<std::vector<Look>> searchSteps(const cv::Mat& photo)
{
    const int border = std::max(photo.rows, photo.cols) / 4;
    std::vector<std::vector<Look>> steps(5);
    steps[0].push_back(Look{0, 0, {}, {}, {}, {}});
    steps[1].push_back(Look{0, border, {}, {}, {}, {}});
    for (int i = 1; i < 4; ++i) {
        steps[2].push_back(Look{i, 0, {}, {}, {}, {}});
        steps[3].push_back(Look{i, border, {}, {}, {}, {}});
    }
    const int w = photo.cols / 2, h = photo.rows / 2;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            steps[4].push_back(Look{0, 0, cv::Rect(x * w / 2, y * h / 2, w, h), {}, {}, {}});
    return steps;
}

} // namespace

void rawImage2landmarksForAvatar(const cv::Mat& photo, FaceDetectorCNN& detector, DANV2Inference& network,
                                 const cv::_OutputArray& landmarks, cv::Mat* crop, cv::Mat* cropLandmarks,
                                 float consistencyThreshold)
{
    rawImage2landmarksForAvatar(photo, detector, network, landmarks, crop, cropLandmarks, consistencyThreshold,
                                nullptr);
}

void rawImage2landmarksForAvatar(const cv::Mat& photo, FaceDetectorCNN& detector, DANV2Inference& network,
                                 const cv::_OutputArray& landmarks, cv::Mat* crop, cv::Mat* cropLandmarks,
                                 float consistencyThreshold, FaceSearchReport* report, float eyeDistanceScale)
{
    landmarks.clear();
    FaceSearchReport local;
    FaceSearchReport& out = report ? *report : local;
    out = FaceSearchReport{};
    bool sawSmall = false, sawTurned = false;
    for (std::vector<Look>& step : searchSteps(photo)) {
        for (Look& each : step)
            each = look(photo, each.orientationIndex, each.border, each.tile, detector, network, consistencyThreshold);
        // The look with the most confident face first, as the camera was most likely held that way.
        std::vector<Look*> order;
        for (Look& each : step)
            if (!each.faces.empty())
                order.push_back(&each);
        const auto best = [](const Look* a) { return *std::max_element(a->confidences.begin(), a->confidences.end()); };
        std::stable_sort(order.begin(), order.end(),
                         [&best](const Look* a, const Look* b) { return best(a) > best(b); });
        for (Look* found : order) {
            const cv::Mat image = lookImage(photo, found->orientationIndex, found->border, found->tile);
            const std::vector<cv::Rect> peopleSeen = peoplesFaces(*found);
            const int people = static_cast<int>(peopleSeen.size());
            while (!found->faces.empty()) {
                const size_t face =
                    found->faces.size() == 1 ? 0 : chooseFace(found->confidences, found->landmarks, image.size());
                const cv::Mat first = found->landmarks[face];
                const float consistency = found->confidences[face];
                found->faces.erase(found->faces.begin() + static_cast<std::ptrdiff_t>(face));
                found->confidences.erase(found->confidences.begin() + static_cast<std::ptrdiff_t>(face));
                found->landmarks.erase(found->landmarks.begin() + static_cast<std::ptrdiff_t>(face));
                Candidate candidate = examine(image, first, consistency, detector, network);
                const float eyes = eyeSpan(candidate.points) * eyeDistanceScale;
                // Too few pixels tell neither a human face nor a head; that is the answer then.
                if (eyes < minEyeDistance) {
                    sawSmall = true;
                    out.eyeDistance = eyes;
                    continue;
                }
                if (!candidate.human) {
                    ++out.rejectedFaces;
                    continue;
                }
                if (candidate.yaw > maxFaceYaw || candidate.turned) {
                    sawTurned = true;
                    out.yaw = std::max(out.yaw, candidate.yaw);
                    continue;
                }
                out.result = FaceSearchResult::found;
                out.faces = std::max(people, 1);
                // A photo of several people may show more, too small for the detector at its scale.
                if (people >= 2 && found->tile.empty())
                    out.faces = std::max(
                        out.faces, countPeopleInParts(image, peopleSeen, detector, network, consistencyThreshold));
                out.eyeDistance = eyes;
                out.yaw = candidate.yaw;
                const DeviceOrientation orientation = orientations[found->orientationIndex];
                const cv::Point2f shift = found->tile.empty() ? cv::Point2f(-static_cast<float>(found->border),
                                                                            -static_cast<float>(found->border))
                                                              : cv::Point2f(found->tile.tl());
                landmarks.create(68, 1, CV_32FC2);
                cv::Mat result = landmarks.getMat();
                for (int i = 0; i < 68; ++i)
                    deorientPoint(candidate.points[i] + shift, photo.size(), orientation, result.at<cv::Point2f>(i));
                LOG(INFO) << "output landmarks found!";
                if (crop)
                    *crop = candidate.headCrop;
                if (cropLandmarks)
                    *cropLandmarks = cv::Mat(candidate.cropPoints, true).reshape(2, 68);
                return;
            }
        }
    }
    out.result = sawSmall    ? FaceSearchResult::tooSmall
                 : sawTurned ? FaceSearchResult::turnedAway
                             : FaceSearchResult::noFace;
    LOG(INFO) << "No face for an avatar: " << out.rejectedFaces << " candidates did not fit a human face";
}

} // namespace vendrill
