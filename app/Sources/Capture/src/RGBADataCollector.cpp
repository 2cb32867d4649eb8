/*
 * Gives a reader camera frames of one fixed size on request and passes sound on to a delegate.
 * getImage() raises needFrame_ and waits; processVideoBuffer() answers by filling a single slot
 * and raising newFrame_, with lock_ guarding the flags and the slot. Frames that come while
 * needFrame_ is down are dropped before they are copied.
 */
#include "capture/RGBADataCollector.h"

#include <opencv2/imgproc.hpp>

#include <chrono>

namespace plumora::capture {

RGBADataCollector::RGBADataCollector()
    : videoCapture_(std::make_unique<VideoCapture>()), audioCapture_(std::make_unique<AudioCapture>())
{
    videoCapture_->setDelegate(this);
    audioCapture_->setDelegate(this);
}

RGBADataCollector::~RGBADataCollector()
{
    stop();
}

void RGBADataCollector::start()
{
    videoCapture_->start();
    audioCapture_->start();
}

void RGBADataCollector::stop()
{
    videoCapture_->setDelegate(nullptr);
    videoCapture_->freeResources();
    audioCapture_->setDelegate(nullptr);
    audioCapture_->freeResources();
}

bool RGBADataCollector::getImage(cv::Mat* image, double* timestamp)
{
    std::unique_lock guard(lock_);
    // Raised even when a frame is already in the slot: that one is handed out at once, and the
    // next to arrive is kept for a later call.
    needFrame_ = true;
    while (!newFrame_) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        if (condition_.wait_until(guard, deadline) == std::cv_status::timeout && !newFrame_)
            return false;
    }
    newFrame_ = false;
    currentImage2_.copyTo(*image);
    *timestamp = currentTimestamp_;
    return true;
}

void RGBADataCollector::processVideoBuffer(const VideoSampleBuffer& buffer, double timestamp)
{
    // The last row needs no padding: 320 x 240 with rows 1344 bytes apart needs 1344 x 239 + 1280
    // = 322496 bytes, not 322560.
    if (!buffer || buffer->width <= 0 || buffer->height <= 0 || buffer->bytesPerRow < size_t(buffer->width) * 4 ||
        buffer->bytes.size() < buffer->bytesPerRow * size_t(buffer->height - 1) + size_t(buffer->width) * 4)
        return; // not a whole frame
    std::lock_guard guard(lock_);
    if (!needFrame_)
        return;
    needFrame_ = false;
    // Rows lie `bytesPerRow` apart, which may be more than width x 4.
    const cv::Mat view(buffer->height, buffer->width, CV_8UC4, const_cast<std::uint8_t*>(buffer->bytes.data()),
                       buffer->bytesPerRow);
    if (view.cols == frameWidth && view.rows == frameHeight)
        view.copyTo(currentImage2_);
    else
        cv::resize(view, currentImage2_, cv::Size(frameWidth, frameHeight), 0, 0, cv::INTER_AREA);
    currentTimestamp_ = timestamp;
    newFrame_ = true;
    condition_.notify_all();
}

void RGBADataCollector::processAudioBuffer(const AudioSampleBuffer& buffer, double timestamp)
{
    if (delegate_)
        delegate_->processAudioBuffer(buffer, timestamp);
}

} // namespace plumora::capture
