/*
 * Takes rendered frames to one of two ends: the virtual coordinator copies each into its own
 * buffer and sends it through `CameraXPCService`, while the image coordinator keeps only the
 * newest picture and writes it as a PNG when recording stops. The base class holds what both
 * share: the busy flag, the weak delegate and the way callbacks reach the main thread. A sent
 * frame keeps the busy flag up until its completion runs or the reply time-out passes.
 * `stopRecording` reports the result to the delegate, if it still exists.
 */
#include "capture/CaptureSessionCoordinator.h"

#include "capture/CameraXPCService.h"
#include "capture/DebugValues.h"
#include "kit/AvatarModel.h"

#include <QImage>
#include <opencv2/imgproc.hpp>

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace plumora::capture {
namespace {

std::uint64_t hostTicks()
{
    return std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Shared by the whole process and raised before use, so the first file is image_1.png and two
// coordinators never take the same number.
std::atomic<int> imageCounter{0};

/// Whether `buffer` holds at least `width` x `height` pixels.
bool covers(const PixelBuffer& buffer, int width, int height)
{
    // The last row needs no padding: 2 x 3 pixels with 16 bytes per row need 16 * 2 + 8 = 40
    // bytes, not 48.
    return buffer.width >= width && buffer.height >= height && buffer.bytesPerRow >= size_t(width) * 4 &&
           buffer.bytes.size() >= buffer.bytesPerRow * size_t(height - 1) + size_t(width) * 4;
}

} // namespace

namespace {

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

bool CaptureSessionCoordinator::isProcessing() const
{
    if (!*processing_)
        return false;
    // A time-out of zero or less means waiting for the completion however long it takes. The flag
    // itself stays up here; only the answer changes.
    if (replyTimeout_ > 0 && monotonicSeconds() - busySince_ > replyTimeout_)
        return false; // the answer will not come
    return true;
}

void CaptureSessionCoordinator::setIsProcessing(bool value)
{
    // The start time is set before the flag goes up, so a new frame is not measured against the
    // start of an earlier one.
    if (value)
        busySince_ = monotonicSeconds();
    *processing_ = value;
}

void CaptureSessionCoordinator::setDelegate(std::weak_ptr<CaptureSessionCoordinatorDelegate> delegate, bool mainQueue)
{
    // An empty or expired delegate passes without a queue, which lets a caller clear it. The throw
    // comes before the lock, so a refused call leaves the old delegate in place.
    if (!delegate.expired() && !mainQueue)
        throw std::invalid_argument("Caller must provide a delegateCallbackQueue");
    std::lock_guard guard(lock_);
    delegate_ = std::move(delegate);
    callbackQueue_ = mainQueue;
}

std::shared_ptr<CaptureSessionCoordinatorDelegate> CaptureSessionCoordinator::delegate() const
{
    std::lock_guard guard(lock_);
    // The strong pointer keeps the delegate alive while the caller uses it; it is null once the
    // delegate is gone.
    return delegate_.lock();
}

bool CaptureSessionCoordinator::hasCallbackQueue() const
{
    std::lock_guard guard(lock_);
    return callbackQueue_;
}

void CaptureSessionCoordinator::onCallbackQueue(std::function<void()> work) const
{
    // Without a callback queue the work is dropped, not run on the calling thread.
    if (hasCallbackQueue())
        runOnMain(std::move(work));
}

void CaptureSessionCoordinator::appendVideoSampleBuffer(std::shared_ptr<PixelBuffer>, double) {}

void CaptureSessionCoordinator::appendCGImage(std::shared_ptr<const scene::Image>, double)
{
    std::printf("do not supported\n");
}

void CaptureSessionCoordinator::appendAudioSampleBuffer(const AudioSampleBuffer&) {}

CaptureSessionVirtualCoordinator::CaptureSessionVirtualCoordinator()
{
    replyTimeout_ = replyTimeout;
    // Anonymous pages start zeroed, and so does the heap block used when mapping fails.
    // `isMapSuccessfull_` records which of the two it is, because each needs its own kind of
    // release.
    void* mapped = mmap(nullptr, frameBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
        buffer_ = static_cast<std::uint8_t*>(mapped);
        isMapSuccessfull_ = true;
    } else {
        buffer_ = new std::uint8_t[frameBytes]();
    }
}

CaptureSessionVirtualCoordinator::~CaptureSessionVirtualCoordinator()
{
    releaseBuffer();
}

void CaptureSessionVirtualCoordinator::releaseBuffer()
{
    // Both `stopRecording` and the destructor come here; the null pointer makes the second call do
    // nothing.
    if (!buffer_)
        return;
    if (isMapSuccessfull_) {
        if (munmap(buffer_, frameBytes) != 0)
            std::printf("Error during munmap\n");
    } else {
        delete[] buffer_;
    }
    buffer_ = nullptr;
}

void CaptureSessionVirtualCoordinator::startRecording()
{
    recordingURL_ = kit::documentsFolder();
    // The callback is copied into the work, so it can still run after the coordinator is gone.
    onCallbackQueue([callback = didBeginRecordingCallback] {
        if (callback)
            callback();
    });
}

void CaptureSessionVirtualCoordinator::appendVideoSampleBuffer(std::shared_ptr<PixelBuffer> pixels, double)
{
    setIsProcessing(true);
    // A refused frame gets no completion, so the flag has to be lowered here or the coordinator
    // would stay busy until the time-out.
    if (stopped_ || !buffer_ || !pixels || !covers(*pixels, width, height)) {
        setIsProcessing(false);
        return;
    }
    const std::uint64_t t0 = hostTicks();
    const size_t row = size_t(width) * 4;
    // Rows are copied one by one because the source may be padded while the sent frame is packed.
    // At a width of 1280 and a source stride of 5184, row 2 is read at byte 10368 and written at
    // 10240.
    for (int y = 0; y < height; ++y)
        std::memcpy(buffer_ + size_t(y) * row, pixels->bytes.data() + size_t(y) * pixels->bytesPerRow, row);
    const std::uint64_t t1 = hostTicks();
    // The lower bound keeps a copy too short to measure from dividing by zero.
    DebugValues::shared().convertFPS = 1.0 / std::max(1e-9, machTimeToSecs(t1 - t0));
    // The link copies the frame before it is sent on; the next frame is rendered only after the completion.
    CameraXPCService::shared().sendData(std::span<const std::uint8_t>(buffer_, frameBytes),
                                        [processing = processing_] { *processing = false; });
}

bool CaptureSessionVirtualCoordinator::hasWatchers() const
{
    return CameraXPCService::shared().cameraIsActive();
}

void CaptureSessionVirtualCoordinator::stopRecording()
{
    // Set before the buffer goes, so that a later frame is turned away.
    stopped_ = true;
    releaseBuffer();
    if (auto d = delegate())
        d->coordinatorDidFinishRecording(*this, recordingURL_, std::nullopt);
}

void CaptureSessionImageCoordinator::startRecording()
{
    // Drops the picture of an earlier recording; otherwise a stop without new frames would save it
    // again.
    frame_.reset();
    runOnMain([callback = didBeginRecordingCallback] {
        if (callback)
            callback();
    });
}

void CaptureSessionImageCoordinator::appendVideoSampleBuffer(std::shared_ptr<PixelBuffer> pixels, double)
{
    if (!pixels || !covers(*pixels, pixels->width, pixels->height) || pixels->width == 0 || pixels->height == 0)
        return;
    // The renderer's bytes are X, R, G, B; the picture keeps R, G, B with an opaque alpha.
    const cv::Mat xrgb(pixels->height, pixels->width, CV_8UC4, pixels->bytes.data(), pixels->bytesPerRow);
    cv::Mat rgba(pixels->height, pixels->width, CV_8UC4, cv::Scalar(0, 0, 0, 255));
    // Pairs of source and target channel: 1 to 0, 2 to 1, 3 to 2. Bytes 9, 10, 20, 30 become 10,
    // 20, 30, 255, since no pair writes the alpha.
    const int fromTo[] = {1, 0, 2, 1, 3, 2};
    cv::mixChannels(&xrgb, 1, &rgba, 1, fromTo, 3);
    // Each side falls back on its own to the size of the incoming frame when `frameSize` gives no
    // positive value.
    const int w = frameSize.width > 0 ? int(frameSize.width) : pixels->width;
    const int h = frameSize.height > 0 ? int(frameSize.height) : pixels->height;
    if (rgba.cols != w || rgba.rows != h)
        cv::resize(rgba, rgba, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    // The matrix owns its memory without row padding, so this range is exactly width * height * 4
    // bytes, as `stopRecording` expects.
    frame_.emplace(rgba.datastart, rgba.dataend);
    frameWidth_ = rgba.cols;
    frameHeight_ = rgba.rows;
}

void CaptureSessionImageCoordinator::appendCGImage(std::shared_ptr<const scene::Image> image, double)
{
    // Only tightly packed pictures are accepted. They are kept at their own size; `frameSize` is
    // not applied.
    if (!image || image->width <= 0 || image->height <= 0 ||
        image->rgba.size() != size_t(image->width) * size_t(image->height) * 4)
        return;
    frame_ = image->rgba;
    frameWidth_ = image->width;
    frameHeight_ = image->height;
}

void CaptureSessionImageCoordinator::stopRecording()
{
    auto d = delegate();
    // Stopping without a picture is no error: the delegate gets neither a path nor a message.
    if (!frame_) {
        if (d)
            d->coordinatorDidFinishRecording(*this, std::nullopt, std::nullopt);
        return;
    }
    const std::string target = folder.empty() ? kit::documentsFolder() : folder;
    const std::string path = target + "/image_" + std::to_string(++imageCounter) + ".png";
    // `QImage` uses these bytes without copying them, so `frame_` must stay unchanged until the
    // save is done.
    QImage image(frame_->data(), frameWidth_, frameHeight_, frameWidth_ * 4, QImage::Format_RGBA8888);
    std::error_code error;
    // The error is not checked here: if the folder cannot be made, the save below fails and
    // reports it.
    std::filesystem::create_directories(target, error);
    if (!image.save(QString::fromStdString(path), "PNG")) {
        if (d)
            d->coordinatorDidFinishRecording(*this, std::nullopt, "Cannot write " + path);
        return;
    }
    if (d)
        d->coordinatorDidFinishRecording(*this, path, std::nullopt);
}

} // namespace plumora::capture
