#include "facial_motion_capture/FaceTracker.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "core/Mesh.h"
#include "face_analysis/FaceDetector.h"
#include "face_analysis/TrackingLandmarks.h"
#include "facial_motion_capture/HeadFit.h"
#include "facial_motion_capture/MotionCaptureFolder.h"
#include "fitting/LandmarksConverter.h"
#include "rgbd_utils/SingleThread.h"
#include "utils/conversions.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace {

constexpr size_t landmarkCount = 68;
constexpr int networkInput = vendrill::TrackingLandmarks::inputSide;
constexpr int forceSearch = 40;
constexpr double minFaceShare = 0.01;
constexpr int maxMinFaceArea = 4096;
constexpr float motionPerLandmark = 20;
constexpr double borderMargin = 0.05;
constexpr double shrinkingBoxShare = 0.8;
constexpr int lostAfterFrames = 4;
constexpr double trackedContourWeight = 0.01;
constexpr double fastRotation = 0.02;
constexpr double fastShift = 0.03;
/// Frames in a row without a face in the network's crop after which the next frame searches the whole picture.
constexpr int missedChecksBeforeSearch = 2;
/// The side of the middle of the network's crop in which the face is looked for.
constexpr int checkedSide = 88;

std::vector<double> landmarkWeights68()
{
    std::vector<double> weights(landmarkCount, 1.0);
    for (size_t k = 60; k < landmarkCount; ++k)
        weights[k] = 8; // inner lips
    for (const size_t k : {37, 38, 40, 41, 43, 44, 46, 47})
        weights[k] = 10; // eyelids
    return weights;
}

/// The nod fit reports only the pitch, so every point counts alike there. The lids' and inner lips' extra weight
/// serves the blink and mouth weights that the turn fit reports; in the nod fit it put three quarters of the weight
/// on those 16 points, and the pitch followed the lips, which an avatar's paint places more than its shape does (two
/// paints on one mesh move them 3 mm in depth, the nose 1 mm).
std::vector<double> nodLandmarkWeights()
{
    return std::vector<double>(landmarkCount, 1.0);
}

/// The face finder's thresholds, then the frames a face is held, the frames rested after a loss, and the searched
/// frames between two searches of the whole frame.
vendrill::ScannedFaceFinderParams faceFinderParams()
{
    vendrill::ScannedFaceFinderParams params;
    params.detectorParams = {0.2f, -0.5f, -0.2f};
    params.maxMissedFrames = 2;
    params.skipFrames = 10;
    params.fullSearchPeriod = 30;
    return params;
}

long area(const cv::Rect& box)
{
    return static_cast<long>(box.width) * box.height;
}

} // namespace

FaceTracker::FaceTracker(std::string, std::string blendshapesDir_, std::string renderModelPath_,
                         std::string renderBlendshapesDir_, std::string submeshPath, std::string landmarksPath)
    : blendshapesDir(std::move(blendshapesDir_)), renderModelPath(std::move(renderModelPath_)),
      renderBlendshapesDir(std::move(renderBlendshapesDir_)),
      rvec((cv::Mat_<double>(3, 1) << std::numbers::pi + 0.1, 0, 0)), tvec((cv::Mat_<double>(3, 1) << 0, 0, 0.45))
{
    vendrill::Mesh submesh(submeshPath, false, false, false);
    submeshVertices = std::move(submesh.vertices);
    submeshFaces = std::move(submesh.faces);
    if (!vendrill::doesFileExist(landmarksPath))
        throw std::runtime_error("the landmark file " + landmarksPath + " is missing");
    landmarksConverter = std::make_unique<LandmarksConverter>(landmarksPath);
    const std::string nodLandmarksPath =
        pathJoin(vendrill::getDirectory(landmarksPath), filenames::facialLandmarksNodsFilename);
    if (vendrill::doesFileExist(nodLandmarksPath))
        nodLandmarksConverter = std::make_unique<LandmarksConverter>(nodLandmarksPath);
    pose = PoseRT(rvec, tvec);
    previousPose = pose;
    fittedPose = pose;
}

FaceTracker::~FaceTracker() = default;

bool FaceTracker::initTracker()
{
    vendrill::SingleThreadScope oneThread;
    std::vector<std::string> names;
    vendrill::loadBlendshapeNames(names);
    CHECK(!names.empty()) << "no motion-capture blendshape names";
    std::vector<std::vector<cv::Point3f>> blendshapes;
    const bool isRead = readBinBlendshapes(blendshapesDir, names, submeshVertices.size(), blendshapes);
    CHECK(isRead);
    std::unique_ptr<vendrill::AnimationState> newNodState;
    std::unique_ptr<vendrill::HeadFit> newNodFit;
    if (nodLandmarksConverter) {
        newNodState = std::make_unique<vendrill::AnimationState>(submeshVertices, blendshapes, submeshFaces,
                                                                 *nodLandmarksConverter);
        newNodFit = std::make_unique<vendrill::HeadFit>(*newNodState, nodLandmarkWeights());
    }
    auto newState = std::make_unique<vendrill::AnimationState>(submeshVertices, std::move(blendshapes), submeshFaces,
                                                               *landmarksConverter);
    auto newFit = std::make_unique<vendrill::HeadFit>(*newState, landmarkWeights68());
    faceFinder = std::make_unique<vendrill::ScannedFaceFinder>(faceFinderParams());
    faceCheck = std::make_unique<vendrill::FaceDetector>(faceFinderParams().detectorParams);
    // Read as the folder's points were placed: each crop with its mirror.
    landmarkNetwork = std::make_unique<vendrill::TrackingLandmarks>(vendrill::TrackingLandmarks::Reading::withMirror);
    state = std::move(newState);
    fit = std::move(newFit);
    nodState = std::move(newNodState);
    nodFit = std::move(newNodFit);
    nodFitted = false;
    weights.assign(names.size(), 0.0f);
    return true;
}

void FaceTracker::initCamera(int width, int height, const char* recordingFile)
{
    CHECK(width > 0 && height > 0) << "frame size " << width << " x " << height;
    frameWidth = width;
    frameHeight = height;
    focalLength = fov2focal(static_cast<float>(fieldOfView), std::max(width, height));
    if (recordingFile != nullptr)
        setRecordingFile(recordingFile);
}

namespace {

/// A camera here is a video device; other back ends would probe USB still cameras and the like first.
bool openVideoDevice(cv::VideoCapture& capture, int cameraIndex)
{
    return capture.open(cameraIndex, cv::CAP_V4L2) && capture.isOpened();
}

} // namespace

bool FaceTracker::initCamera(int cameraIndex, const char* recordingFile)
{
    // The sizes left when the device does not open.
    frameWidth = 720;
    frameHeight = 1080;
    if (!openVideoDevice(capture, cameraIndex))
        return false;
    initCamera(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
               static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)), recordingFile);
    return true;
}

bool FaceTracker::restartCamera(int cameraIndex)
{
    if (capture.isOpened())
        capture.release();
    return openVideoDevice(capture, cameraIndex);
}

bool FaceTracker::getFrame(cv::Mat& frame)
{
    return capture.isOpened() && capture.read(frame) && !frame.empty();
}

void FaceTracker::setRecordingFile(const char* recordingFile)
{
    if (writer.isOpened()) {
        writer.release();
        isRecording = false;
    }
    if (recordingFile == nullptr)
        return;
    const std::string path = recordingFile;
    // A bare file name goes to the working folder.
    if (path.find('/') != std::string::npos)
        vendrill::makeDirectoryWithParents(vendrill::getDirectory(path));
    writer.open(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, cv::Size(frameWidth, frameHeight), true);
    // A writer that did not open drops the frames it is given.
    isRecording = true;
}

TrackedFace FaceTracker::trackedFace() const
{
    TrackedFace face;
    face.headPose = pose;
    face.blendshapeWeights = weights;
    face.landmarks = detectedLandmarks;
    face.landmarksNearBoundary = nearBoundary;
    return face;
}

bool FaceTracker::findFaceBox(const cv::Mat& bgr)
{
    const int minArea =
        std::min(maxMinFaceArea, static_cast<int>(std::lround(static_cast<float>(bgr.total()) * minFaceShare)));
    faceBox = predictedBox;
    bool search = true;
    if (area(predictedBox) >= minArea && redetectCounter <= forceSearch - 1 && failedFrames <= 0) {
        isTracking = true;
        search = std::abs(2 * (area(detectedBox) - area(predictedBox))) > area(predictedBox);
    } else {
        isTracking = false;
    }
    if (!search)
        return true;
    // Only a search needs the grey picture.
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::Rect found;
    if (!faceFinder->findScannedFace(grey, found, vendrill::DeviceOrientation::landscapeLeft) ||
        area(found) < minArea) {
        predictedBox = {};
        ++failedFrames;
        redetectCounter = forceSearch;
        return false;
    }
    faceBox = found;
    detectedBox = found;
    redetectCounter = 0;
    return true;
}

void FaceTracker::findLandmarks(const cv::Mat& bgr, const cv::Rect& landmarkBox)
{
    // The network sees the face as it expects it: upright, at the size of its mean face and centred as it is. A
    // plain box leaves it about half of any roll and frames the chin differently at every size, so the box only
    // gives a first look when there are no landmarks of the last frame to go by.
    const bool fromLastFrame = isTracking && previousLandmarks.size() == landmarkCount;
    std::vector<cv::Point2f> guide = previousLandmarks;
    if (!fromLastFrame)
        landmarkNetwork->findInBox(bgr, landmarkBox, guide);
    if (!landmarkNetwork->find(bgr, guide, detectedLandmarks, networkCrop)) {
        // The guide has collapsed to a point: keep what the box gives.
        if (fromLastFrame)
            landmarkNetwork->findInBox(bgr, landmarkBox, detectedLandmarks);
        else
            detectedLandmarks = guide;
        return;
    }

    // On an empty crop the network still draws its mean face, right where the last one was, so the landmarks
    // neither move nor shrink: the face finder's classifier on the same crop tells whether a face is still there.
    vendrill::fvec<vendrill::rect_detection> faces;
    // The face fills the classifier's window in the middle of the crop: a margin of a few cells keeps its scan to
    // the two finest levels.
    const int margin = (networkInput - checkedSide) / 2;
    faceCheck->detect(networkCrop(cv::Rect(margin, margin, checkedSide, checkedSide)), faces,
                      vendrill::DeviceOrientation::landscapeLeft, nullptr, false);
    missedFaceChecks = faces.empty() ? missedFaceChecks + 1 : 0;
    if (missedFaceChecks >= missedChecksBeforeSearch)
        redetectCounter = forceSearch;
}

void FaceTracker::checkLandmarks(const cv::Mat& bgr)
{
    float motion = 0;
    for (size_t k = 0; k < previousLandmarks.size() && k < detectedLandmarks.size(); ++k)
        motion += static_cast<float>(cv::norm(previousLandmarks[k] - detectedLandmarks[k]));
    if (!previousLandmarks.empty() && motion >= motionPerLandmark * static_cast<float>(state->landmarkCount()))
        redetectCounter = forceSearch;

    const double w = bgr.cols, h = bgr.rows;
    for (const cv::Point2f& p : detectedLandmarks) {
        const bool inside = p.x > borderMargin * w && p.x < (1 - borderMargin) * w && p.y > borderMargin * h &&
                            p.y < (1 - borderMargin) * h;
        if (!inside) {
            LOG(WARNING) << "Facial landmarks are too close to image border!";
            nearBoundary = true;
            break;
        }
    }
    previousLandmarks = detectedLandmarks;

    double minX = std::numeric_limits<float>::max(), maxX = -minX, minY = minX, maxY = -minX;
    for (const cv::Point2f& p : detectedLandmarks) {
        minX = std::min(minX, double(p.x));
        maxX = std::max(maxX, double(p.x));
        minY = std::min(minY, double(p.y));
        maxY = std::max(maxY, double(p.y));
    }
    const int H = static_cast<int>(maxY - minY);
    const double W = maxX - minX;
    const int s = static_cast<int>((0.3 * H + H + W) * 0.5);
    const int cx = static_cast<int>((maxX + minX) * 0.5), cy = static_cast<int>((maxY + minY) * 0.5);
    predictedBox = cv::Rect(cx - s / 2, cy - s / 2, s, s);
    if (static_cast<long>(s) * s < std::lround(shrinkingBoxShare * static_cast<double>(area(faceBox))))
        redetectCounter = forceSearch;
}

void FaceTracker::initialisePose()
{
    const std::vector<double> zeros(state->blendshapeCount(), 0.0);
    const std::vector<cv::Point3f> objectPoints = state->landmarksAt(zeros.data());
    std::vector<cv::Point2f> imagePoints;
    for (const int index : state->validLandmarkIndices)
        imagePoints.push_back(detectedLandmarks[static_cast<size_t>(index)]);
    const cv::Matx33d K = vendrill::trackingCamera(focalLength, cv::Size(frameWidth, frameHeight));
    cv::solvePnP(objectPoints, imagePoints, K, cv::Mat::zeros(4, 1, CV_64F), rvec, tvec, true, cv::SOLVEPNP_ITERATIVE);
    faceDistance = cv::norm(tvec);
    if (!needsFirstFit) {
        failedFrames = 0;
        std::fill(weights.begin(), weights.end(), 0.0f);
    }
    pose = PoseRT(rvec, tvec);
    previousPose = pose;
    fittedPose = pose;
    nodFitted = false;
}

bool FaceTracker::fastMotion() const
{
    if (poseHistory.size() < 2 || poseHistory.back().first + 1 != frameCounter ||
        poseHistory.front().first + 1 != poseHistory.back().first)
        return false;
    const vendrill::cam_pos& a = poseHistory.front().second;
    const vendrill::cam_pos& b = poseHistory.back().second;
    const double rotation =
        std::sqrt((a.qx - b.qx) * (a.qx - b.qx) + (a.qy - b.qy) * (a.qy - b.qy) + (a.qz - b.qz) * (a.qz - b.qz));
    const double shift = std::sqrt((a.cx - b.cx) * (a.cx - b.cx) + (a.cy - b.cy) * (a.cy - b.cy));
    return rotation > fastRotation || shift > fastShift;
}

bool FaceTracker::fitFrame()
{
    vendrill::cam_pos p = vendrill::camPosFromPose(previousPose);
    const bool fast = fastMotion();
    vendrill::FitRegime regime;
    regime.lightDamping = (isTracking && fast) || (!isTracking && (!needsFirstFit || fast));
    regime.contourWeight = isTracking ? trackedContourWeight : 0;
    regime.faceDistance = faceDistance;
    const cv::Matx33d K = vendrill::trackingCamera(focalLength, cv::Size(frameWidth, frameHeight));
    const vendrill::FitCamera camera{focalLength, K(0, 2), K(1, 2)};
    std::vector<double> fitWeights(weights.begin(), weights.end());
    if (!fit->fit(detectedLandmarks, camera, regime, p, fitWeights)) {
        isTracking = false;
        ++failedFrames;
        return false;
    }
    failedFrames = 0;
    poseHistory.emplace_back(frameCounter, p);
    if (poseHistory.size() > 2)
        poseHistory.pop_front();
    pose = vendrill::poseFromCamPos(p);
    previousPose = pose;
    fittedPose = pose;
    std::transform(fitWeights.begin(), fitWeights.end(), weights.begin(), [](double w) { return float(w); });
    if (nodFit)
        readPitchFromNods(camera, regime);
    isTracking = true;
    needsFirstFit = false;
    return true;
}

void FaceTracker::readPitchFromNods(const vendrill::FitCamera& camera, const vendrill::FitRegime& regime)
{
    // The nod fit follows its own last pose, so that the turn fit's pitch does not hold it back; after a new start
    // or a fast motion it starts from the turn fit's.
    const bool restarts = !nodFitted || regime.lightDamping;
    if (restarts) {
        nodPose = pose;
        nodWeights.assign(weights.begin(), weights.end());
    }
    vendrill::cam_pos p = vendrill::camPosFromPose(nodPose);
    std::vector<double> fitted = nodWeights;
    // The face's outline serves the turn; the nod is read from the inner points.
    vendrill::FitRegime nodRegime = regime;
    nodRegime.contourWeight = 0;
    // A start moves freely, as the turn fit does after a lost face. Pitch trades with the vertical shift and the
    // brows along a shallow valley of the nod fit's error, and a heavily damped first fit stops wherever it meets
    // that valley: on a still portrait, 8 degrees from where the same face settles after a motion.
    nodRegime.lightDamping = restarts;
    // It starts where the head was a frame ago, or at the turn fit's answer, so it stops as soon as an iteration
    // no longer lowers the error: on the known-motion clips its pitch moves by under 0.1 degree for half the cost.
    nodRegime.settledFrom = 1;
    // Nor does it hold small steps back: held, a nod slower than a third of a degree an iteration stalls until the
    // turn fit sees a fast motion, and a still face stays wherever it met the valley. The mixer's filter keeps a
    // still head steady.
    nodRegime.holdSmallSteps = false;
    if (!nodFit->fit(detectedLandmarks, camera, nodRegime, p, fitted)) {
        nodFitted = false;
        return;
    }
    nodPose = vendrill::poseFromCamPos(p);
    nodWeights = std::move(fitted);
    nodFitted = true;
    // Both turns taken in the head's y-up frame, where the angles are pitch about x, then yaw and roll.
    PoseRT upright;
    upright.setQuaternion(1, 0, 0, 0);
    const PoseRT turnView = upright * pose;
    const cv::Mat turnAngles = turnView.getEuler(), nodAngles = (upright * nodPose).getEuler();
    PoseRT combined;
    combined.setEuler(cv::Point3d(nodAngles.at<double>(0), turnAngles.at<double>(1), turnAngles.at<double>(2)));
    combined.setTvec(turnView.getTvec());
    pose = upright.inv() * combined;
}

bool FaceTracker::processFrame(cv::Mat& frame, int)
{
    CHECK(initialized()) << "the tracker is not initialised";
    CHECK(frameWidth > 0) << "the tracker has no camera model";
    vendrill::SingleThreadScope oneThread;
    ++frameCounter;
    nearBoundary = false;
    cv::Mat bgr = frame;
    if (frame.channels() == 4)
        cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR);
    CHECK_EQ(bgr.type(), CV_8UC3);
    if (isRecording && writer.isOpened())
        writer.write(bgr);

    if (!findFaceBox(bgr))
        return false;
    const int d = faceBox.width / 5;
    const cv::Rect landmarkBox(static_cast<int>(faceBox.x - 0.75 * d), static_cast<int>(faceBox.y - double(d)),
                               static_cast<int>(faceBox.width + 1.5 * d), static_cast<int>(faceBox.height + 1.5 * d));
    findLandmarks(bgr, landmarkBox);
    checkLandmarks(bgr);
    if (needsFirstFit || failedFrames > lostAfterFrames || !isTracking)
        initialisePose();
    return fitFrame();
}

PinholeCamera FaceTracker::frameCamera() const
{
    const cv::Size frame(frameWidth, frameHeight);
    return PinholeCamera(cv::Mat(vendrill::trackingCamera(focalLength, frame)), cv::Mat(), PoseRT(), frame);
}

std::vector<cv::Point2f> FaceTracker::fittedLandmarks() const
{
    std::vector<cv::Point2f> points;
    if (!state)
        return points;
    state->projectLandmarks(frameCamera(), fittedPose, weights.data(), points);
    return points;
}
