#pragma once

#include "capture/Capture.h"
#include "scene/Image.h"
#include "viewer/AvatarRenderer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace plumora::capture {

class CaptureSessionCoordinator;

class CaptureSessionCoordinatorDelegate {
public:
    virtual ~CaptureSessionCoordinatorDelegate() = default;
    /// `url` is a file path, or none; `error` is none on success.
    virtual void coordinatorDidFinishRecording(CaptureSessionCoordinator& coordinator,
                                               const std::optional<std::string>& url,
                                               const std::optional<std::string>& error) = 0;
};

struct Size {
    double width = 0;
    double height = 0;
};

/// Where the renderer puts each frame. The owner renders no new frame while `isProcessing()` is true.
class CaptureSessionCoordinator : public FrameSink {
public:
    ~CaptureSessionCoordinator() override = default;

    /// A delegate needs a queue, here a flag that delivery goes to the main thread; throws std::invalid_argument
    /// "Caller must provide a delegateCallbackQueue" when one is given without it.
    void setDelegate(std::weak_ptr<CaptureSessionCoordinatorDelegate> delegate, bool mainQueue);

    void appendVideoSampleBuffer(std::shared_ptr<PixelBuffer> buffer, double timestamp) override;
    /// A finished picture instead of a rendered buffer; a sink that takes none logs "do not supported".
    virtual void appendCGImage(std::shared_ptr<const scene::Image> image, double timestamp);
    virtual void appendAudioSampleBuffer(const AudioSampleBuffer& buffer);
    virtual void startRecording() {}
    virtual void stopRecording() {}
    virtual void cancelRecording() {}

    /// Busy while a frame is on its way; a sink with a reply timeout counts as free once it has waited that long.
    bool isProcessing() const;
    bool isBusy() const override { return isProcessing(); }
    /// Whether a frame handed in now reaches anyone; the owner renders none while it does not.
    virtual bool hasWatchers() const { return true; }
    void setIsProcessing(bool value);
    bool dropAudio = false;
    std::string name;
    Size size;
    Size frameSize;
    std::function<void()> didBeginRecordingCallback;

protected:
    std::shared_ptr<CaptureSessionCoordinatorDelegate> delegate() const;
    bool hasCallbackQueue() const;
    /// Runs `work` where delegate messages go: on the main thread, later.
    void onCallbackQueue(std::function<void()> work) const;

    mutable std::mutex lock_;
    /// Shared with completions that may run after the sink has gone.
    std::shared_ptr<std::atomic<bool>> processing_ = std::make_shared<std::atomic<bool>>(false);
    /// Seconds after which a frame without an answer no longer keeps the sink busy; 0 waits for ever.
    double replyTimeout_ = 0;
    std::atomic<double> busySince_{0};

private:
    std::weak_ptr<CaptureSessionCoordinatorDelegate> delegate_;
    bool callbackQueue_ = false;
};

/// The live road's sink: copies each 720 x 480 frame into one shared mapping and sends it to the assistant, busy
/// until the assistant answers or the message fails.
class CaptureSessionVirtualCoordinator final : public CaptureSessionCoordinator {
public:
    static constexpr int width = 720;
    static constexpr int height = 480;
    static constexpr size_t frameBytes = size_t(width) * height * 4; ///< 1,382,400

    /// A reply that takes longer than this does not keep the sink busy.
    static constexpr double replyTimeout = 1.0;

    CaptureSessionVirtualCoordinator();
    ~CaptureSessionVirtualCoordinator() override;

    void appendVideoSampleBuffer(std::shared_ptr<PixelBuffer> buffer, double timestamp) override;
    void startRecording() override;
    void stopRecording() override;
    void cancelRecording() override { stopRecording(); }
    /// While no camera client streams, the assistant has no one to give the frames to.
    bool hasWatchers() const override;

    bool isMapSuccessfull() const { return isMapSuccessfull_; }
    static double machTimeToSecs(std::uint64_t ticks) { return double(ticks) / 1e9; }

private:
    void releaseBuffer();

    std::uint8_t* buffer_ = nullptr;
    bool isMapSuccessfull_ = false;
    bool stopped_ = false;
    std::optional<std::string> recordingURL_;
};

/// Keeps the last frame and writes it as a PNG when stopped.
class CaptureSessionImageCoordinator final : public CaptureSessionCoordinator {
public:
    void appendVideoSampleBuffer(std::shared_ptr<PixelBuffer> buffer, double timestamp) override;
    /// Keeps the picture as it is, at its own size.
    void appendCGImage(std::shared_ptr<const scene::Image> image, double timestamp) override;
    void startRecording() override;
    void stopRecording() override;
    void cancelRecording() override { frame_.reset(); }

    /// The folder the pictures go to; the user's documents folder unless set.
    std::string folder;
    /// The last frame at `frameSize`, R, G, B, A.
    const std::optional<std::vector<std::uint8_t>>& frame() const { return frame_; }

private:
    std::optional<std::vector<std::uint8_t>> frame_;
    int frameWidth_ = 0, frameHeight_ = 0;
};

} // namespace plumora::capture
