/*
 * Merges tracked face motion, lipsync visemes and the idle animation into one set of coefficients
 * and bone rotations. Tracker and lipsync frames are smoothed by Kalman filters and kept as latest
 * values, each side under its own mutex. getCurrentState samples those values and weights them
 * with timed fades, so a source that stops or returns is blended, not switched. It also applies
 * the timeouts, so a stalled source is noticed only when it is called. It needs both locks and
 * takes the lipsync one first.
 */
#include "facial_motion_capture/MotionCapturePostprocessor.h"

#include "HeadAngleLimit.h"
#include "base/Check.h"
#include "facial_motion_capture/FaceTracker.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

using time_point = std::chrono::steady_clock::time_point;

/// A constant-velocity filter: each measured value plus its velocity.
void setUpFilter(cv::KalmanFilter& filter, int measured, int type, double q, double r, double p)
{
    // The state holds the values first and their velocities after them. For 3 measured values, row
    // 0 gets a 1 in column 3, so predict adds one velocity step to each value.
    const int states = 2 * measured;
    filter.init(states, measured, 0, type);
    cv::setIdentity(filter.transitionMatrix);
    for (int i = 0; i < measured; ++i) {
        if (type == CV_64F)
            filter.transitionMatrix.at<double>(i, measured + i) = 1;
        else
            filter.transitionMatrix.at<float>(i, measured + i) = 1;
    }
    filter.statePre.setTo(0);
    cv::setIdentity(filter.measurementMatrix);
    cv::setIdentity(filter.processNoiseCov, cv::Scalar::all(q));
    cv::setIdentity(filter.measurementNoiseCov, cv::Scalar::all(r));
    cv::setIdentity(filter.errorCovPost, cv::Scalar::all(p));
}

cv::Vec3d eulerAngles(const PoseRT& pose)
{
    const cv::Mat euler = pose.getEuler();
    return {euler.at<double>(0), euler.at<double>(1), euler.at<double>(2)};
}

void copyRotation(const PoseRT& pose, double* out)
{
    for (int i = 0; i < 3; ++i)
        out[i] = pose.rvec.at<double>(i);
}

PoseRT rotationFromEuler(double x, double y, double z)
{
    PoseRT pose;
    pose.setEuler(cv::Point3d(x, y, z));
    return pose;
}

constexpr size_t landmarkCount = 68;
constexpr float speechThreshold = 0.25f;

} // namespace

// Leaves angles inside the soft range alone and squeezes the rest linearly between the soft and
// the hard limit. With softMax 0.75 and hardMax 1, pi gives 1, and 1.946, halfway from 0.75 to pi,
// gives 0.875. The hard limit holds only for input within -pi to pi.
double limitHeadAngle(double a, double softMin, double softMax, double hardMin, double hardMax)
{
    constexpr double pi = std::numbers::pi;
    if (a < softMin)
        return softMin + (a - softMin) * (hardMin - softMin) / (-pi - softMin);
    if (a > softMax)
        return softMax + (a - softMax) * (hardMax - softMax) / (pi - softMax);
    return a;
}

namespace vendrill {

void MotionCaptureCoeffsInterpolator::init(float start, time_point time, float end, float duration)
{
    active = true;
    startCoeff = start;
    startTime = time;
    endCoeff = end;
    durationMs = duration;
}

float MotionCaptureCoeffsInterpolator::getCoeff(time_point t) const
{
    if (!active)
        return endCoeff;
    // A duration of zero or less jumps straight to the end value and avoids the division.
    const float f = durationMs > 0 ? std::clamp(elapsedMs(startTime, t) / durationMs, 0.0f, 1.0f) : 1.0f;
    return f * endCoeff + (1 - f) * startCoeff;
}

// Starts from the present value, so a fade turned round at 0.4 carries on from 0.4. An unchanged
// target is ignored, which lets callers repeat the call for each frame without restarting the
// fade.
void MotionCaptureCoeffsInterpolator::retarget(float target, time_point t, float duration)
{
    if (endCoeff != target)
        init(getCoeff(t), t, target, duration);
}

// Relies on the entries being in time order, oldest first, and stops at the first one still inside
// the window.
void cleanOutdatedHistory(std::deque<std::pair<time_point, float>>& history, time_point t, float windowMs)
{
    while (!history.empty() && elapsedMs(history.front().first, t) >= windowMs)
        history.pop_front();
}

MotionCapturePostprocessor::MotionCapturePostprocessor()
    : MotionCapturePostprocessor(IdleAnimator(), [] { return std::chrono::steady_clock::now(); })
{}

MotionCapturePostprocessor::MotionCapturePostprocessor(IdleAnimator idleAnimation, Clock clock_)
    : clock(std::move(clock_)), idleAnimator(std::move(idleAnimation))
{
    constexpr double softShare = 0.75;
    for (size_t i = 0; i < 3; ++i) {
        softAngleMin[i] = softShare * hardAngleMin[i];
        softAngleMax[i] = softShare * hardAngleMax[i];
    }
    // Coefficients not listed in smoothedCoeffIndices stay false, and getCurrentState gives them
    // no tracked share.
    passedCoeffMask.assign(mobileBlendshapesCount, false);
    for (const int index : smoothedCoeffIndices)
        passedCoeffMask[static_cast<size_t>(index)] = true;
    setUpFilter(headAnglesFilter, 3, CV_64F, 0.1, 10, 0.1);
    setUpFilter(mocapCoeffsFilter, static_cast<int>(smoothedCoeffIndices.size()), CV_32F, 0.1, 10, 0.1);
    setUpFilter(visemesFilter, static_cast<int>(visemesCount), CV_32F, 0.0001, 0.5, 0.0001);
    latestVisemes.assign(visemesCount, 0);
    latestMobileBlendshapesCoeffs.assign(mobileBlendshapesCount, 0);
    // Both times start at now, so mouth movement and speech count as recent until their windows
    // have passed.
    const time_point now = clock();
    lastMouthMoveTime = now;
    lastSpeechTime = now;
}

void MotionCapturePostprocessor::limitHeadAngles(double* angles) const
{
    for (size_t i = 0; i < 3; ++i)
        angles[i] = limitHeadAngle(angles[i], softAngleMin[i], softAngleMax[i], hardAngleMin[i], hardAngleMax[i]);
}

// The pointer must come from a FaceTracker, as the cast from void checks nothing, and the tracker
// must stay alive while frames are pulled from it.
void MotionCapturePostprocessor::addFacialMotionTracker(void* faceTracker)
{
    tracker = static_cast<const FaceTracker*>(faceTracker);
}

void MotionCapturePostprocessor::pushFacialMotionCaptureFrame()
{
    CHECK(tracker != nullptr) << "no face tracker is registered";
    pushFacialMotionCaptureFrame(tracker->trackedFace());
}

void MotionCapturePostprocessor::pushFacialMotionCaptureFrame(const TrackedFace& face)
{
    CHECK_EQ(face.blendshapeWeights.size(), mobileBlendshapesCount) << "the tracker gives another blendshape count";

    PoseRT flip;
    flip.setQuaternion(1, 0, 0, 0);
    const cv::Vec3d angles = eulerAngles(flip * face.headPose);

    std::lock_guard lock(mocapMutex);
    headAnglesFilter.predict();
    // correct returns the filter's own state, and this Mat shares its data. Limiting the angles
    // therefore also limits the state from which the next prediction starts.
    cv::Mat filtered = headAnglesFilter.correct(cv::Mat(angles));
    limitHeadAngles(filtered.ptr<double>());
    for (int i = 0; i < 3; ++i)
        latestHeadAngles[static_cast<size_t>(i)] = filtered.at<double>(i);

    latestMobileBlendshapesCoeffs = face.blendshapeWeights;
    cv::Mat measured(static_cast<int>(smoothedCoeffIndices.size()), 1, CV_32F);
    for (size_t k = 0; k < smoothedCoeffIndices.size(); ++k)
        measured.at<float>(static_cast<int>(k)) =
            latestMobileBlendshapesCoeffs[static_cast<size_t>(smoothedCoeffIndices[k])];
    mocapCoeffsFilter.predict();
    const cv::Mat smoothed = mocapCoeffsFilter.correct(measured);
    for (size_t k = 0; k < smoothedCoeffIndices.size(); ++k)
        latestMobileBlendshapesCoeffs[static_cast<size_t>(smoothedCoeffIndices[k])] =
            smoothed.at<float>(static_cast<int>(k));

    const time_point t = clock();
    float target = 0;
    // A face near the boundary fades tracking out without refreshing lastMocapTime, so if it stays
    // there, getCurrentState turns capture off after mocapTimeoutMs.
    if (!face.landmarksNearBoundary) {
        mocapActive = true;
        lastMocapTime = t;
        target = 1;
        if (face.landmarks.size() == landmarkCount)
            updateMouthActivity(face.landmarks, t);
    }
    mocapFade.retarget(target, t, mocapFadeMs);
}

void MotionCapturePostprocessor::updateMouthActivity(const std::vector<cv::Point2f>& landmarks, time_point t)
{
    constexpr size_t rightEyeFirst = 36;
    constexpr size_t leftEyeFirst = 42;
    constexpr size_t eyePoints = 6;
    constexpr size_t upperInnerLip = 62;
    constexpr size_t lowerInnerLip = 66;

    cv::Point2f d(0, 0);
    // The six differences are summed, not averaged: eyes 60 pixels apart give 360, and a lip gap
    // of 18 then gives an openness of 0.05. The thresholds are compared on that scale.
    for (size_t k = 0; k < eyePoints; ++k)
        d += landmarks[rightEyeFirst + k] - landmarks[leftEyeFirst + k];
    const auto eyeDistance = static_cast<float>(std::hypot(double(d.x), double(d.y)));
    const float openness =
        std::max((landmarks[lowerInnerLip].y - landmarks[upperInnerLip].y) / eyeDistance, minMouthOpenness);
    // A zero eye distance can give infinity or NaN, and std::max passes on a NaN in its first
    // argument. Neither may enter the history.
    if (!std::isfinite(openness))
        return;

    cleanOutdatedHistory(mouthOpennessHistory, t, mouthHistoryWindowMs);
    // The mouth counts as moving when it is wide open, or when it has opened by more than
    // mouthRiseThreshold since some sample in the window.
    bool moved = openness > mouthOpenThreshold;
    if (!moved && openness > mouthRiseThreshold)
        moved = std::any_of(mouthOpennessHistory.begin(), mouthOpennessHistory.end(),
                            [&](const auto& entry) { return openness - mouthRiseThreshold > entry.second; });
    if (moved)
        lastMouthMoveTime = t;
    mouthOpennessHistory.emplace_back(t, openness);
}

void MotionCapturePostprocessor::disableFacialMotionCapture()
{
    std::lock_guard lock(mocapMutex);
    lastMocapTime = clock();
    disableFacialMotionCapture_(lastMocapTime);
}

// The caller must hold mocapMutex. The fade starts from its current value, so stopping halfway
// through a fade causes no jump.
void MotionCapturePostprocessor::disableFacialMotionCapture_(time_point t)
{
    mocapActive = false;
    mocapFade.init(mocapFade.getCoeff(t), t, 0, mocapFadeMs);
}

void MotionCapturePostprocessor::setLipsyncFps(float fps)
{
    // Written this way round, the test also catches NaN. It comes before the lock because
    // disableLipsync takes the same mutex.
    if (!(fps > 0)) {
        disableLipsync();
        return;
    }
    // The velocity coupling grows with the square of the frame interval: 100 fps gives 1, the
    // value set at construction, and 50 fps gives 4.
    const float coupling = (100 / fps) * (100 / fps);
    std::lock_guard lock(lipsyncMutex);
    for (int i = 0; i < static_cast<int>(visemesCount); ++i)
        visemesFilter.transitionMatrix.at<float>(i, static_cast<int>(visemesCount) + i) = coupling;
}

void MotionCapturePostprocessor::disableLipsync()
{
    std::lock_guard lock(lipsyncMutex);
    lastLipsyncTime = clock();
    disableLipsync_(lastLipsyncTime);
}

// The caller must hold lipsyncMutex.
void MotionCapturePostprocessor::disableLipsync_(time_point t)
{
    lipsyncActive = false;
    lipsyncFade.init(lipsyncFade.getCoeff(t), t, 0, lipsyncFadeMs);
}

void MotionCapturePostprocessor::pushLipsyncFrame(const float* visemes)
{
    const float* end = visemes + visemesCount;
    const bool finite = std::all_of(visemes, end, [](float v) { return std::isfinite(v); });
    const bool inRange = std::any_of(visemes, end, [](float v) { return v >= 0 && v <= 1; });
    if (!finite || !inRange) {
        LOG(WARNING) << "Invalid frame from lipsync!";
        return;
    }

    std::lock_guard lock(lipsyncMutex);
    cv::Mat slots(static_cast<int>(visemesCount), 1, CV_32F);
    // visemeIndices moves each input to its output slot, and input 0 is replaced by zero.
    for (size_t i = 0; i < visemesCount; ++i)
        slots.at<float>(visemeIndices[i]) = i == 0 ? 0.0f : visemes[i];
    visemesFilter.predict();
    const cv::Mat filtered = visemesFilter.correct(slots);
    for (size_t i = 0; i < visemesCount; ++i)
        latestVisemes[i] = filtered.at<float>(static_cast<int>(i));
    // The fade is not started here; getCurrentState raises it when it finds the flag set.
    lipsyncActive = true;
    lastLipsyncTime = clock();
}

void MotionCapturePostprocessor::getCurrentState(float* coeffs, MotionCapturePoses& poses, bool keepAbsolute)
{
    const time_point t = clock();

    std::unique_lock lipsyncLock(lipsyncMutex);
    if (lipsyncActive && elapsedMs(lastLipsyncTime, t) > lipsyncTimeoutMs)
        disableLipsync_(t);
    const float lipsyncWeight = lipsyncFade.getCoeff(t);
    for (size_t i = 0; i < visemesCount; ++i) {
        // Visemes follow the blendshapes, so coeffs must have room for mobileBlendshapesCount +
        // visemesCount floats.
        coeffs[mobileBlendshapesCount + i] = latestVisemes[i] * lipsyncWeight;
        if (latestVisemes[i] > speechThreshold)
            lastSpeechTime = t;
    }

    std::lock_guard mocapLock(mocapMutex);
    bool lipsyncAllowed = true;
    if (mocapActive) {
        // While capture is active, lipsync is allowed only if the tracked mouth moved within
        // mouthMoveWindowMs, so visemes fade out over a mouth seen at rest. After a timeout the
        // tracked mouth no longer has a say.
        if (elapsedMs(lastMocapTime, t) > mocapTimeoutMs)
            disableFacialMotionCapture_(t);
        else
            lipsyncAllowed = elapsedMs(lastMouthMoveTime, t) < mouthMoveWindowMs;
    }
    lipsyncFade.retarget(lipsyncActive && lipsyncAllowed ? 1.0f : 0.0f, t, lipsyncFadeMs);
    lipsyncLock.unlock();

    const float silence = silenceFade.getCoeff(t);
    const bool speaking = lipsyncAllowed && elapsedMs(lastSpeechTime, t) < speechWindowMs;
    silenceFade.retarget(speaking ? 0.0f : 1.0f, t, silenceFadeMs);

    float blink = 0;
    std::array<double, 3> idleAngles{};
    std::vector<float> idleCoeffs;
    idleAnimator.getCoeffs(blink, idleAngles, idleCoeffs, t);

    const float mocapWeight = mocapFade.getCoeff(t);
    std::array<double, 3> m{};
    // With a weight of 0.25, a tracked angle of 0.4 and an idle angle of 0 give 0.1.
    for (size_t i = 0; i < 3; ++i)
        m[i] = latestHeadAngles[i] * mocapWeight + idleAngles[i] * (1 - double(mocapWeight));

    PoseRT chest = rotationFromEuler(boneFactors[0] * m[0], boneFactors[0] * m[1], boneFactors[0] * m[2]);
    PoseRT neck = rotationFromEuler(boneFactors[1] * m[0], boneFactors[1] * m[1], boneFactors[1] * m[2]);
    PoseRT head = rotationFromEuler(boneFactors[2] * m[0], boneFactors[2] * m[1], boneFactors[2] * m[2]);
    // silence goes to 0 during speech and to 1 in quiet, so the second eye angle follows the
    // blended head angle only as speech ends.
    PoseRT leftEye = rotationFromEuler(boneFactors[3] * m[0], silence * m[1], boneFactors[3] * m[2]);
    PoseRT rightEye = leftEye;
    // The order matters: each rotation is made relative to a parent that is still absolute, so the
    // eyes come before the head and the head before the neck. The chest has no parent here and
    // stays as it is.
    if (!keepAbsolute) {
        const PoseRT headInverse = head.inv();
        leftEye = headInverse * leftEye;
        rightEye = headInverse * rightEye;
        head = neck.inv() * head;
        neck = chest.inv() * neck;
    }
    copyRotation(chest, poses.chest);
    copyRotation(neck, poses.neck);
    copyRotation(head, poses.head);
    copyRotation(leftEye, poses.leftEye);
    copyRotation(rightEye, poses.rightEye);

    for (size_t i = 0; i < mobileBlendshapesCount; ++i)
        coeffs[i] = passedCoeffMask[i] ? latestMobileBlendshapesCoeffs[i] * mocapWeight : 0.0f;
    const std::vector<int>& idleList = idleAnimator.blendshapesList();
    CHECK(idleCoeffs.size() == idleList.size());
    // The idle share is added on top, so this must come after the loop that assigns the tracked
    // values.
    for (size_t k = 0; k < idleList.size(); ++k)
        coeffs[idleList[k]] += idleCoeffs[k] * (1 - mocapWeight);
    constexpr size_t leftBlink = 8;
    constexpr size_t rightBlink = 9;
    // Set last, so the idle blink replaces whatever tracking and the idle keyframes put into these
    // two slots.
    coeffs[leftBlink] = blink;
    coeffs[rightBlink] = blink;
}

} // namespace vendrill
