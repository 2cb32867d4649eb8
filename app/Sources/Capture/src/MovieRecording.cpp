/*
 * Writes captured pictures and sound into a movie file through two state machines, each with its
 * own status and lock. CaptureSessionMovieCoordinator keeps the state of the session and makes a
 * new MovieWriterCoordinator for a recording, which owns the file writer and uses it on a serial
 * queue. Buffers go down from session to writer; outcomes come back through runOnMain to the
 * session's delegate methods, which move its status on. A recording runs from startRecording()
 * through the buffers to stopRecording() or cancelRecording().
 */
#include "capture/MovieRecording.h"

#include "capture/FaceTracking.h"
#include "kit/AvatarModel.h"
#include "movie/MovieWriter.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace plumora::capture {

std::shared_ptr<MovieWriterCoordinator> MovieWriterCoordinator::make(const std::string& path)
{
    // An empty path gives null instead of an object. The result has to be owned by a shared_ptr,
    // because the queued work calls shared_from_this().
    if (path.empty())
        return nullptr;
    return std::shared_ptr<MovieWriterCoordinator>(new MovieWriterCoordinator(path));
}

MovieWriterCoordinator::MovieWriterCoordinator(std::string path)
    : url_(std::move(path)), writingQueue_(std::make_unique<SerialQueue>("com.vendrill.plumora.movieWriting"))
{}

MovieWriterCoordinator::~MovieWriterCoordinator()
{
    writingQueue_.reset(); // finishes queued work first
}

long MovieWriterCoordinator::status() const
{
    std::lock_guard guard(lock_);
    return status_;
}

void MovieWriterCoordinator::addVideoTrackWithSourceFormatDescription(TrackSettings settings)
{
    std::lock_guard guard(lock_);
    if (status_ != idle)
        throw std::logic_error("Cannot add tracks while not idle");
    if (video_)
        throw std::logic_error("Cannot add more than one video track");
    video_ = settings;
}

void MovieWriterCoordinator::addAudioTrack()
{
    std::lock_guard guard(lock_);
    if (status_ != idle)
        throw std::logic_error("Cannot add tracks while not idle");
    if (audio_)
        throw std::logic_error("Cannot add more than one audio track");
    audio_ = true;
}

void MovieWriterCoordinator::setDelegate(std::weak_ptr<MovieWriterCoordinatorDelegate> delegate)
{
    std::lock_guard guard(lock_);
    delegate_ = std::move(delegate);
}

// Claims the status and copies the tracks under the lock, then opens the file on the writing
// queue. The caller returns before the file is open and hears the outcome through the delegate; a
// second call throws because the status is no longer idle.
void MovieWriterCoordinator::prepareToRecord()
{
    movie::MovieSettings settings;
    {
        std::lock_guard guard(lock_);
        if (status_ != idle)
            throw std::logic_error("Already prepared, cannot prepare again");
        status_ = preparing;
        if (video_)
            setupAssetWriterVideoInputWithSourceFormatDescription(*video_, settings);
        settings.withAudio = audio_;
    }
    writingQueue_->async([self = shared_from_this(), settings] {
        std::optional<std::string> error;
        try {
            std::error_code ignored;
            // An older movie at this path goes first. The overload with an error code does not
            // throw for a failed removal, so the writer is tried all the same.
            std::filesystem::remove(self->url_, ignored);
            self->writer_ = std::make_unique<movie::MovieWriter>(self->url_, settings);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        self->transitionToStatus(error ? failed : recording, error);
    });
}

// Waits until the writing queue has dealt with the frame, so the pixels are read before the caller
// gets control back, and a slow encoder holds the sender up instead of letting frames pile up in
// memory.
void MovieWriterCoordinator::appendImageBuffer(const std::shared_ptr<PixelBuffer>& buffer, double seconds)
{
    if (!buffer)
        throw std::invalid_argument("NULL image buffer");
    if (status() < recording)
        throw std::logic_error("Not ready to record yet");
    writingQueue_->sync([&] {
        if (status() >= finishingWriting || !writer_ || canceled_)
            return;
        // With a 720 x 480 track a 640 x 480 buffer is dropped, while an 800 x 600 one goes on to
        // the writer with its own row length. Without a video track both limits are 0.
        if (buffer->width < (video_ ? video_->width : 0) || buffer->height < (video_ ? video_->height : 0))
            return; // a smaller picture than the track is dropped
        try {
            writer_->appendVideo(buffer->bytes.data(), buffer->bytesPerRow, seconds);
            haveStartedSession_ = true;
        } catch (const std::exception& failure) {
            transitionToStatus(failed, failure.what());
        }
    });
}

void MovieWriterCoordinator::appendAudioSampleBuffer(const AudioSampleBuffer& buffer)
{
    if (!buffer)
        throw std::invalid_argument("NULL sample buffer");
    if (status() < recording)
        throw std::logic_error("Not ready to record yet");
    writingQueue_->async([self = shared_from_this(), buffer] { self->appendSampleBuffer(buffer); });
}

void MovieWriterCoordinator::appendSampleBuffer(const AudioSampleBuffer& buffer)
{
    if (status() >= finishingWriting || !writer_ || canceled_)
        return;
    if (!haveStartedSession_) {
        std::printf("audio input not ready for more media data, dropping buffer\n");
        return;
    }
    // One channel is left after this, so the sample count is the frame count: 1600 stereo frames
    // arrive as 3200 samples and leave as 1600.
    monoSamples(*buffer, mono_);
    try {
        writer_->appendAudio(mono_.data(), int(mono_.size()), buffer->format.sampleRate);
    } catch (const std::exception& failure) {
        transitionToStatus(failed, failure.what());
    }
}

void MovieWriterCoordinator::setupAssetWriterVideoInputWithSourceFormatDescription(const TrackSettings& track,
                                                                                   movie::MovieSettings& settings)
{
    settings.width = track.width;
    settings.height = track.height;
}

void MovieWriterCoordinator::finishRecording()
{
    {
        std::lock_guard guard(lock_);
        if (status_ == failed) {
            std::printf("Recording has failed, nothing to do\n");
            return;
        }
        if (status_ != recording)
            throw std::logic_error("Not recording");
        status_ = finishingWaiting;
    }
    writingQueue_->async([self = shared_from_this()] {
        // A buffer queued ahead of this may have failed, which resets writer_ and reports the
        // failure itself; finish() would then meet a null writer.
        if (self->status() != finishingWaiting)
            return;
        self->transitionToStatus(finishingWriting, std::nullopt);
        try {
            self->writer_->finish();
            self->transitionToStatus(finished, std::nullopt);
        } catch (const std::exception& failure) {
            self->transitionToStatus(failed, failure.what());
        }
    });
}

// Runs the abort on the writing queue and waits for it, so no encoding is under way when the
// writer goes. canceled_ stays set, which turns away buffers queued later. The status is then set
// directly, past transitionToStatus(), so the cancel itself reports nothing.
void MovieWriterCoordinator::cancel()
{
    writingQueue_->sync([this] {
        canceled_ = true;
        if (writer_)
            writer_->abort();
        writer_.reset();
    });
    std::lock_guard guard(lock_);
    status_ = idle;
    delegate_.reset();
}

void MovieWriterCoordinator::transitionToStatus(long status, std::optional<std::string> error)
{
    std::weak_ptr<MovieWriterCoordinatorDelegate> delegate;
    {
        std::lock_guard guard(lock_);
        if (status == status_)
            return;
        status_ = status;
        delegate = delegate_;
    }
    if (status == finished || status == failed) {
        // Runs on the writing queue: the writer goes, and a failed movie with it.
        if (writer_ && status == failed)
            writer_->abort();
        writer_.reset();
    }
    if (status != recording && status != finished && status != failed)
        return;
    // The delegate is the one set at the moment of the change, held weakly so that it may go
    // before the main thread gets here. The coordinator is held strongly, which keeps the
    // reference given to the delegate valid.
    runOnMain([self = shared_from_this(), delegate, status, error] {
        auto d = delegate.lock();
        if (!d)
            return;
        if (status == recording)
            d->writerCoordinatorDidFinishPreparing(*self);
        else if (status == finished)
            d->writerCoordinatorDidFinishRecording(*self);
        else
            d->writerCoordinatorDidFailWithError(*self, error.value_or("Recording cannot be started"));
    });
}

long CaptureSessionMovieCoordinator::recordingStatus() const
{
    std::lock_guard guard(lock_);
    return recordingStatus_;
}

// Puts a default into an empty name, and it stays there for later recordings. Two recordings with
// the same folder and name share one path, so the second replaces the first.
std::string CaptureSessionMovieCoordinator::getRecordingURL()
{
    if (name.empty())
        name = "movie.mov";
    return (folder.empty() ? kit::documentsFolder() : folder) + "/" + name;
}

void CaptureSessionMovieCoordinator::startRecording()
{
    {
        std::lock_guard guard(lock_);
        if (recordingStatus_ != idle)
            throw std::logic_error("Already recording");
    }
    // The status moves before the writer exists, since writerCoordinatorDidFinishPreparing()
    // insists on starting.
    transitionToRecordingStatus(starting, std::nullopt);
    recordingURL_ = getRecordingURL();
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(recordingURL_).parent_path(), ignored);
    assetWriterCoordinator_ = MovieWriterCoordinator::make(recordingURL_);
    // A width of 0 in size means that none was chosen, and frameSize is used; the height is not
    // looked at.
    const Size chosen = size.width != 0 ? size : frameSize;
    assetWriterCoordinator_->addAudioTrack();
    assetWriterCoordinator_->addVideoTrackWithSourceFormatDescription({int(chosen.width), int(chosen.height)});
    // Set before prepareToRecord(), because a change of status takes the delegate of that moment.
    // The writer holds the session weakly and the session holds the writer, so they do not keep
    // each other alive.
    assetWriterCoordinator_->setDelegate(std::static_pointer_cast<MovieWriterCoordinatorDelegate>(shared_from_this()));
    assetWriterCoordinator_->prepareToRecord();
}

void CaptureSessionMovieCoordinator::writerCoordinatorDidFinishPreparing(MovieWriterCoordinator& coordinator)
{
    // After a cancel, a report from the old writer may still wait in the event loop. Comparing
    // addresses drops it before it can touch the state of a newer recording.
    if (&coordinator != assetWriterCoordinator_.get())
        return;
    if (recordingStatus() != starting)
        throw std::logic_error("Expected to be in StartingRecording state");
    transitionToRecordingStatus(recording, std::nullopt);
}

void CaptureSessionMovieCoordinator::appendVideoSampleBuffer(std::shared_ptr<PixelBuffer> buffer, double timestamp)
{
    if (recordingStatus() == recording && assetWriterCoordinator_)
        assetWriterCoordinator_->appendImageBuffer(buffer, timestamp);
}

void CaptureSessionMovieCoordinator::appendAudioSampleBuffer(const AudioSampleBuffer& buffer)
{
    if (recordingStatus() == recording && !dropAudio && assetWriterCoordinator_)
        assetWriterCoordinator_->appendAudioSampleBuffer(buffer);
}

void CaptureSessionMovieCoordinator::stopRecording()
{
    if (recordingStatus() != recording)
        return;
    transitionToRecordingStatus(stopping, std::nullopt);
    assetWriterCoordinator_->finishRecording();
}

void CaptureSessionMovieCoordinator::cancelRecording()
{
    if (assetWriterCoordinator_)
        assetWriterCoordinator_->cancel();
    assetWriterCoordinator_.reset();
    std::lock_guard guard(lock_);
    recordingStatus_ = idle; // nothing is reported: the movie never existed
}

void CaptureSessionMovieCoordinator::writerCoordinatorDidFinishRecording(MovieWriterCoordinator& coordinator)
{
    if (&coordinator != assetWriterCoordinator_.get())
        return;
    if (recordingStatus() != stopping)
        throw std::logic_error("Expected to be in StoppingRecording state");
    // Let go before the status turns idle, so whoever sees idle can start anew. The reference
    // stays valid, as the work that brought it here holds the coordinator.
    assetWriterCoordinator_.reset();
    transitionToRecordingStatus(idle, std::nullopt);
}

void CaptureSessionMovieCoordinator::writerCoordinatorDidFailWithError(MovieWriterCoordinator& coordinator,
                                                                       const std::string& error)
{
    if (&coordinator != assetWriterCoordinator_.get())
        return;
    assetWriterCoordinator_.reset();
    transitionToRecordingStatus(idle, error);
}

void CaptureSessionMovieCoordinator::transitionToRecordingStatus(long status, std::optional<std::string> error)
{
    long old;
    {
        std::lock_guard guard(lock_);
        old = recordingStatus_;
        recordingStatus_ = status;
    }
    if (old == status)
        return;
    std::weak_ptr<CaptureSessionMovieCoordinator> self = weak_from_this();
    if (old == starting && status == recording)
        onCallbackQueue([self] {
            if (auto sink = self.lock(); sink && sink->didBeginRecordingCallback)
                sink->didBeginRecordingCallback();
        });
    else if (status == idle)
        onCallbackQueue([self, error, url = recordingURL_] {
            if (auto sink = self.lock())
                if (auto d = sink->delegate())
                    d->coordinatorDidFinishRecording(*sink, url, error);
        });
}

} // namespace plumora::capture
