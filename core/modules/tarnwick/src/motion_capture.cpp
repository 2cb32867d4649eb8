#include "tarnwick/motion_capture.h"

#include "facial_motion_capture/MotionCapturePostprocessor.h"

#include <algorithm>

MotionCapturePostprocessor::MotionCapturePostprocessor()
    : mixer(std::make_unique<vendrill::MotionCapturePostprocessor>())
{}

MotionCapturePostprocessor::~MotionCapturePostprocessor() = default;

void MotionCapturePostprocessor::addFacialMotionTracker(void* faceTracker)
{
    mixer->addFacialMotionTracker(faceTracker);
}

void MotionCapturePostprocessor::pushFacialMotionCaptureFrame()
{
    mixer->pushFacialMotionCaptureFrame();
}

void MotionCapturePostprocessor::disableFacialMotionCapture()
{
    mixer->disableFacialMotionCapture();
}

void MotionCapturePostprocessor::setLipsyncFps(float fps)
{
    mixer->setLipsyncFps(fps);
}

void MotionCapturePostprocessor::disableLipsync()
{
    mixer->disableLipsync();
}

void MotionCapturePostprocessor::pushLipsyncFrame(const float* visemes)
{
    mixer->pushLipsyncFrame(visemes);
}

int MotionCapturePostprocessor::getBlendshapesCount() const
{
    return mixer->getBlendshapesCount();
}

void MotionCapturePostprocessor::getCurrentState(float* coeffs, MotionCapturePoses& poses, bool keepAbsolute)
{
    vendrill::MotionCapturePoses mixed{};
    mixer->getCurrentState(coeffs, mixed, keepAbsolute);
    std::copy_n(mixed.chest, 3, poses.chest);
    std::copy_n(mixed.neck, 3, poses.neck);
    std::copy_n(mixed.head, 3, poses.head);
    std::copy_n(mixed.leftEye, 3, poses.leftEye);
    std::copy_n(mixed.rightEye, 3, poses.rightEye);
}
