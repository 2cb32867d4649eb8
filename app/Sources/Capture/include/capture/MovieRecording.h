#pragma once

#include "capture/CaptureSessionCoordinator.h"
#include "capture/MainThread.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plumora::movie {
class MovieWriter;
struct MovieSettings;
} // namespace plumora::movie

namespace plumora::capture {

class MovieWriterCoordinator;

class MovieWriterCoordinatorDelegate {
public:
    virtual ~MovieWriterCoordinatorDelegate() = default;
    virtual void writerCoordinatorDidFinishPreparing(MovieWriterCoordinator& coordinator) = 0;
    virtual void writerCoordinatorDidFailWithError(MovieWriterCoordinator& coordinator, const std::string& error) = 0;
    virtual void writerCoordinatorDidFinishRecording(MovieWriterCoordinator& coordinator) = 0;
};

struct TrackSettings {
    int width = 0; ///< video only
    int height = 0;
};

/// One movie file with its own status and writing queue. Statuses: 0 idle, 1 preparing, 2 recording, 3 and 4
/// finishing, 5 finished, 6 failed (the file is removed). Delegate messages arrive on the main thread.
class MovieWriterCoordinator : public std::enable_shared_from_this<MovieWriterCoordinator> {
public:
    enum Status : long { idle, preparing, recording, finishingWaiting, finishingWriting, finished, failed };

    /// None without a path.
    static std::shared_ptr<MovieWriterCoordinator> make(const std::string& path);
    ~MovieWriterCoordinator();

    /// Keeps the video track's format (its picture size). Throws `std::logic_error` unless idle and without one.
    void addVideoTrackWithSourceFormatDescription(TrackSettings settings);
    void addAudioTrack();
    void setDelegate(std::weak_ptr<MovieWriterCoordinatorDelegate> delegate);
    void prepareToRecord();
    void appendImageBuffer(const std::shared_ptr<PixelBuffer>& buffer, double seconds);
    void appendAudioSampleBuffer(const AudioSampleBuffer& buffer);
    void finishRecording();
    /// Stops writing and removes the file; no delegate message follows.
    void cancel();

    long status() const;
    const std::string& url() const { return url_; }

private:
    explicit MovieWriterCoordinator(std::string path);
    /// The writer's video input for the kept track: its picture size.
    static void setupAssetWriterVideoInputWithSourceFormatDescription(const TrackSettings& track,
                                                                      movie::MovieSettings& settings);
    /// On the writing queue: the microphone's samples into the movie once its first picture is in.
    void appendSampleBuffer(const AudioSampleBuffer& buffer);
    void transitionToStatus(long status, std::optional<std::string> error);

    std::string url_;
    mutable std::mutex lock_;
    long status_ = idle;
    std::optional<TrackSettings> video_;
    bool audio_ = false;
    bool canceled_ = false;
    bool haveStartedSession_ = false;
    std::weak_ptr<MovieWriterCoordinatorDelegate> delegate_;
    std::unique_ptr<movie::MovieWriter> writer_; ///< used on the writing queue only
    std::unique_ptr<SerialQueue> writingQueue_;
    std::vector<float> mono_;
};

/// Records the rendered frames, and the microphone unless `dropAudio`, into a QuickTime movie.
class CaptureSessionMovieCoordinator final : public CaptureSessionCoordinator,
                                             public MovieWriterCoordinatorDelegate,
                                             public std::enable_shared_from_this<CaptureSessionMovieCoordinator> {
public:
    enum RecordingStatus : long { idle, starting, recording, stopping };

    void startRecording() override;
    void stopRecording() override;
    /// Discards the movie and returns to idle.
    void cancelRecording() override;
    void appendVideoSampleBuffer(std::shared_ptr<PixelBuffer> buffer, double timestamp) override;
    void appendAudioSampleBuffer(const AudioSampleBuffer& buffer) override;
    std::string getRecordingURL();

    void writerCoordinatorDidFinishPreparing(MovieWriterCoordinator& coordinator) override;
    void writerCoordinatorDidFailWithError(MovieWriterCoordinator& coordinator, const std::string& error) override;
    void writerCoordinatorDidFinishRecording(MovieWriterCoordinator& coordinator) override;

    long recordingStatus() const;
    /// The folder the movie goes to; the user's documents folder unless set.
    std::string folder;

private:
    void transitionToRecordingStatus(long status, std::optional<std::string> error);

    long recordingStatus_ = idle;
    std::string recordingURL_;
    std::shared_ptr<MovieWriterCoordinator> assetWriterCoordinator_;
};

} // namespace plumora::capture
