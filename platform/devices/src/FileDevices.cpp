/*
 * Plays a movie or sound file as if it were a camera or microphone. LoopingDecoder pulls frames
 * out of the file through FFmpeg and starts over at the end. FileCamera and FileMicrophone each
 * run a loop on a PacedThread: decode, convert, wait for the moment the result is due, then call
 * the handler. Their constructors throw when the file cannot be used and start the thread last;
 * their destructors end the thread before the members it uses are destroyed. The loop also ends by
 * itself when the file disappears or yields nothing, and isAlive then turns false.
 */
#include "devices/Devices.h"

#include "OpenedStream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace plumora::devices {
namespace {

using Clock = std::chrono::steady_clock;

/// Sample frames per delivered microphone buffer.
constexpr int audioBufferFrames = 1024;

// This and the next deleters let unique_ptr own FFmpeg objects, so a constructor that throws
// halfway still frees what it has made. Most of these functions take the address of a pointer in
// order to clear it; here that is just the deleter's own copy.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct ResamplerFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// Turns a negative FFmpeg result into readable text for the exceptions below.
std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

/// One decoded stream of a file that starts again at its end.
class LoopingDecoder {
public:
    LoopingDecoder(const std::string& path, AVMediaType type)
    {
        AVFormatContext* raw = nullptr;
        if (int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); r < 0)
            throw std::runtime_error("cannot open " + path + ": " + avError(r));
        // Ownership starts only now because avformat_open_input frees the context itself when it
        // fails.
        format_.reset(raw);
        if (int r = avformat_find_stream_info(raw, nullptr); r < 0)
            throw std::runtime_error("cannot read " + path + ": " + avError(r));
        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(raw, type, -1, -1, &codec, 0);
        // A negative index means that there is no stream of this type; a null codec means that no
        // decoder is known for it.
        if (stream_ < 0 || !codec)
            throw std::runtime_error(path + " has no " + (type == AVMEDIA_TYPE_VIDEO ? "video" : "sound"));
        codec_.reset(avcodec_alloc_context3(codec));
        // Must come before avcodec_open2, since the decoder needs the picture size, sample format
        // and setup data kept in the file's header.
        avcodec_parameters_to_context(codec_.get(), raw->streams[stream_]->codecpar);
        if (int r = avcodec_open2(codec_.get(), codec, nullptr); r < 0)
            throw std::runtime_error("cannot decode " + path + ": " + avError(r));
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
    }

    AVCodecContext* codec() const { return codec_.get(); }
    // Seconds per tick of the stream's time stamps: with a base of 1/90000, a stamp of 180000
    // stands for 2 seconds.
    double timeBase() const { return av_q2d(format_->streams[stream_]->time_base); }

    /// The next frame, from the start again after the end; null when the file yields nothing.
    AVFrame* next()
    {
        // Each round asks the decoder for a frame first and feeds it one more packet when it has
        // none ready. The limit stops a file whose packets never give a frame from holding the
        // thread for ever.
        for (int attempts = 0; attempts < 100000; ++attempts) {
            int r = avcodec_receive_frame(codec_.get(), frame_.get());
            if (r == 0) {
                decodedSinceStart_ = true;
                // The frame stays owned by the decoder and is overwritten by the next call, so the
                // caller must be done with it by then.
                return frame_.get();
            }
            if (r == AVERROR_EOF) {
                if (!decodedSinceStart_)
                    return nullptr; // a whole pass without one frame
                // Cleared for the new pass, so that a pass without a frame ends the playback
                // instead of spinning.
                decodedSinceStart_ = false;
                av_seek_frame(format_.get(), stream_, 0, AVSEEK_FLAG_BACKWARD);
                // A drained decoder keeps reporting the end until it is flushed; without this no
                // frame would come after the seek.
                avcodec_flush_buffers(codec_.get());
                ++loops_;
                continue;
            }
            r = av_read_frame(format_.get(), packet_.get());
            if (r < 0) {
                avcodec_send_packet(codec_.get(), nullptr); // drain, then the end comes
                continue;
            }
            // Packets of other streams, such as the sound of a movie, are skipped, but each packet
            // that was read must be released below.
            if (packet_->stream_index == stream_)
                avcodec_send_packet(codec_.get(), packet_.get());
            av_packet_unref(packet_.get());
        }
        return nullptr;
    }

    // Goes up before the first frame of a new pass is returned, so a caller that compares it after
    // next can tell that this frame begins a pass.
    int loops() const { return loops_; }

private:
    std::unique_ptr<AVFormatContext, FormatCloser> format_;
    std::unique_ptr<AVCodecContext, CodecFreer> codec_;
    std::unique_ptr<AVFrame, FrameFreer> frame_;
    std::unique_ptr<AVPacket, PacketFreer> packet_;
    int stream_ = -1;
    int loops_ = 0;
    bool decodedSinceStart_ = false;
};

/// A thread that paces work in real time and ends promptly when the stream goes, or when its file is no longer
/// there: a file device whose file goes is unplugged.
class PacedThread : public Stream {
public:
    explicit PacedThread(std::string path) : path_(std::move(path)) {}
    // A last resort: the members of a derived class are gone by now, so a derived class whose
    // thread uses them must call finish in its own destructor.
    ~PacedThread() override { finish(); }
    bool isAlive() const override { return alive_; }

protected:
    /// Looks at most once a second.
    bool fileIsThere()
    {
        const Clock::time_point now = Clock::now();
        // Between two looks the file is taken to be there, so its removal is noticed about a
        // second late at worst, plus the wait for the current frame or buffer.
        if (now - lastLook_ < std::chrono::seconds(1))
            return true;
        lastLook_ = now;
        std::error_code error;
        return std::filesystem::is_regular_file(path_, error);
    }

    // Call it as the last step of the derived constructor, when the members that body uses are
    // ready. The body must not throw, since an exception that leaves a thread function ends the
    // program.
    void begin(std::function<void()> body)
    {
        thread_ = std::thread([this, body = std::move(body)] {
            body();
            // Reached however body returns, so an ended playback shows in isAlive. The flag is
            // atomic because other threads read it.
            alive_ = false;
        });
    }
    // Asks the thread to end and waits for it; a second call finds nothing to join and does no
    // harm. It must not run on the thread itself, so a handler may not destroy its own stream.
    void finish()
    {
        {
            std::lock_guard guard(lock_);
            // Set under the lock, or the thread could check the flag, miss the notification and
            // sleep until its full time is up.
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    /// Waits until `when`; false when the stream is being stopped.
    bool waitUntil(Clock::time_point when)
    {
        std::unique_lock guard(lock_);
        // The predicate is true when stopping, hence the negation. A time already past returns at
        // once, so late work is handed over without a further delay.
        return !wake_.wait_until(guard, when, [this] { return stopping_; });
    }
    bool stopping()
    {
        std::lock_guard guard(lock_);
        return stopping_;
    }

private:
    std::string path_;
    Clock::time_point lastLook_ = Clock::now();
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<bool> alive_{true};
    std::thread thread_;
};

// Plays the pictures of a movie at the pace of their time stamps.
class FileCamera final : public PacedThread {
public:
    FileCamera(const std::string& path, FrameSize size, FrameHandler onFrame)
        : PacedThread(path), decoder_(path, AVMEDIA_TYPE_VIDEO)
    {
        // Both sides must be positive for the asked size to count: 640 x 0 falls back to the
        // movie's own size.
        size_ = size.width > 0 && size.height > 0 ? size : FrameSize{decoder_.codec()->width, decoder_.codec()->height};
        if (size_.width <= 0 || size_.height <= 0)
            throw std::runtime_error(path + " has no picture size");
        begin([this, onFrame = std::move(onFrame)] { run(onFrame); });
    }
    // The thread uses decoder_ and scaler_, so it has to end before they are destroyed.
    ~FileCamera() override { finish(); }

private:
    void run(const FrameHandler& onFrame)
    {
        const Clock::time_point start = Clock::now();
        // A last time of -1 means that no frame has come yet. The step is a guess of 30 frames a
        // second until two stamps give a real one.
        double lastTime = -1, loopOffset = 0, frameStep = 1.0 / 30;
        int loop = 0;
        while (!stopping() && fileIsThere()) {
            AVFrame* frame = decoder_.next();
            if (!frame)
                return;
            if (decoder_.loops() != loop) {
                loop = decoder_.loops();
                // The new pass begins one step after the last frame. With a last time of 1.9 and a
                // step of 0.1 the offset is 2.0, so the frame stamped 0 is shown at 2.0 and time
                // does not jump back.
                loopOffset = lastTime + frameStep;
            }
            // A frame without a stamp is placed one step after the previous one, counted within
            // the current pass; the very first such frame gets 0.
            double own = frame->best_effort_timestamp == AV_NOPTS_VALUE
                             ? (lastTime < 0 ? 0 : lastTime - loopOffset + frameStep)
                             : double(frame->best_effort_timestamp) * decoder_.timeBase();
            // The first stamp of the first pass becomes zero on the stream's clock: in a movie
            // that starts at 5.0, the frame stamped 5.04 gets the time 0.04.
            if (loop == 0 && firstTime_ < 0)
                firstTime_ = own;
            double time = loopOffset + own - (firstTime_ < 0 ? 0 : firstTime_);
            // Follows the real distance between frames, for use at a loop or a bad stamp. The cap
            // of one second keeps a long still picture from becoming the step.
            if (lastTime >= 0 && time > lastTime)
                frameStep = std::min(1.0, time - lastTime);
            if (time <= lastTime)
                time = lastTime + frameStep; // keeps time going forward over odd stamps
            lastTime = time;

            VideoFrame out;
            out.width = size_.width;
            out.height = size_.height;
            out.bytesPerRow = size_t(size_.width) * 4;
            out.bytes.resize(out.bytesPerRow * size_t(size_.height));
            out.timestamp = time;
            // The call either reuses the old scaler or frees it and makes a new one when the
            // frame's size or format has changed. The old pointer is therefore released to it
            // first, or it would be freed twice.
            scaler_.reset(sws_getCachedContext(scaler_.release(), frame->width, frame->height,
                                               AVPixelFormat(frame->format), size_.width, size_.height, AV_PIX_FMT_BGRA,
                                               SWS_BILINEAR, nullptr, nullptr, nullptr));
            if (!scaler_)
                return;
            // Blue, green, red and alpha lie together in one plane, so only the first entry is
            // used.
            std::uint8_t* planes[4] = {out.bytes.data(), nullptr, nullptr, nullptr};
            int strides[4] = {int(out.bytesPerRow), 0, 0, 0};
            sws_scale(scaler_.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);

            // The picture is converted before the wait, so the work does not delay the hand-over.
            // Times count from one fixed start, so small delays do not add up. When the stream is
            // being stopped, the frame is dropped without a callback.
            if (!waitUntil(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(time))))
                return;
            onFrame(std::move(out));
        }
    }

    LoopingDecoder decoder_;
    FrameSize size_;
    std::unique_ptr<SwsContext, ScalerFreer> scaler_;
    double firstTime_ = -1;
};

// Plays the sound of a file in buffers of 1024 sample frames.
class FileMicrophone final : public PacedThread {
public:
    FileMicrophone(const std::string& path, AudioHandler onBuffer)
        : PacedThread(path), decoder_(path, AVMEDIA_TYPE_AUDIO)
    {
        AVCodecContext* codec = decoder_.codec();
        format_.sampleRate = codec->sample_rate;
        // At most two channels are delivered; the resampler mixes a file with six down to two.
        format_.channelCount = std::min(codec->ch_layout.nb_channels, 2);
        // Decoders often give each channel a plane of its own, while AudioBuffer holds interleaved
        // samples, so the packed form of the type is chosen for the output.
        AVSampleFormat packed = av_get_packed_sample_fmt(codec->sample_fmt);
        // The file's own sample type where the devices have one; other types become floats.
        switch (packed) {
        case AV_SAMPLE_FMT_U8: format_.sampleFormat = SampleFormat::uint8; break;
        case AV_SAMPLE_FMT_S16: format_.sampleFormat = SampleFormat::int16; break;
        case AV_SAMPLE_FMT_S32: format_.sampleFormat = SampleFormat::int32; break;
        default:
            format_.sampleFormat = SampleFormat::float32;
            packed = AV_SAMPLE_FMT_FLT;
            break;
        }
        if (format_.sampleRate <= 0 || format_.channelCount <= 0)
            throw std::runtime_error(path + " has no sample rate or channels");
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, format_.channelCount);
        SwrContext* raw = nullptr;
        // Input and output have the same rate, so only the channels and the sample type change. A
        // failure may leave an allocated context behind, which is freed before the throw because
        // resampler_ does not own it yet.
        if (swr_alloc_set_opts2(&raw, &outLayout, packed, format_.sampleRate, &codec->ch_layout, codec->sample_fmt,
                                codec->sample_rate, 0, nullptr) < 0 ||
            swr_init(raw) < 0) {
            swr_free(&raw);
            throw std::runtime_error("cannot convert the sound of " + path);
        }
        resampler_.reset(raw);
        outFormat_ = packed;
        begin([this, onBuffer = std::move(onBuffer)] { run(onBuffer); });
    }
    ~FileMicrophone() override { finish(); }

private:
    void run(const AudioHandler& onBuffer)
    {
        const Clock::time_point start = Clock::now();
        // For 16-bit stereo this is 1024 * 2 * 2 = 4096 bytes.
        const size_t bufferBytes = size_t(audioBufferFrames) * size_t(format_.bytesPerFrame());
        std::vector<std::uint8_t> pending;
        long long delivered = 0; // sample frames
        while (!stopping() && fileIsThere()) {
            // Decoded frames rarely hold just 1024 samples, so they are gathered until one buffer
            // is full. What is left over stays in pending, also across the end of the file, so the
            // loop plays without a gap.
            while (pending.size() < bufferBytes) {
                AVFrame* frame = decoder_.next();
                if (!frame)
                    return;
                // An upper limit that includes samples the resampler still holds. The number
                // really written is returned by swr_convert, and only that part is copied.
                int room = swr_get_out_samples(resampler_.get(), frame->nb_samples);
                std::vector<std::uint8_t> converted(size_t(room) * size_t(format_.bytesPerFrame()));
                std::uint8_t* out[1] = {converted.data()};
                int got = swr_convert(resampler_.get(), out, room, const_cast<const std::uint8_t**>(frame->data),
                                      frame->nb_samples);
                if (got < 0)
                    return;
                pending.insert(pending.end(), converted.begin(),
                               converted.begin() + long(size_t(got) * size_t(format_.bytesPerFrame())));
            }
            AudioBuffer buffer;
            buffer.format = format_;
            buffer.bytes.assign(pending.begin(), pending.begin() + long(bufferBytes));
            pending.erase(pending.begin(), pending.begin() + long(bufferBytes));
            // The start of this buffer, from the count of samples delivered before it. At 48000
            // per second the second buffer begins at 1024 / 48000, about 0.021 seconds, and is due
            // at 2048 / 48000, about 0.043.
            buffer.timestamp = double(delivered) / format_.sampleRate;
            delivered += audioBufferFrames;
            // A buffer is handed over when its last sample has been "heard".
            double due = double(delivered) / format_.sampleRate;
            if (!waitUntil(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(due))))
                return;
            onBuffer(std::move(buffer));
        }
    }

    LoopingDecoder decoder_;
    AudioFormat format_;
    AVSampleFormat outFormat_ = AV_SAMPLE_FMT_S16;
    std::unique_ptr<SwrContext, ResamplerFreer> resampler_;
};

} // namespace

// The last return serves a value outside the enumeration; the frame size is then 0, which
// frameCount checks for.
int AudioFormat::bytesPerSample() const
{
    switch (sampleFormat) {
    case SampleFormat::uint8: return 1;
    case SampleFormat::int16: return 2;
    case SampleFormat::int32:
    case SampleFormat::float32: return 4;
    }
    return 0;
}

// Counts whole frames: 4096 bytes of 16-bit stereo make 1024, and a part of a frame at the end is
// ignored. An empty format gives 0 instead of a division by zero.
int AudioBuffer::frameCount() const
{
    int bytes = format.bytesPerFrame();
    return bytes > 0 ? int(this->bytes.size() / size_t(bytes)) : 0;
}

std::unique_ptr<Stream> openCameraFile(const std::string& path, FrameSize size, FrameHandler onFrame,
                                       std::string* error)
{
    // The constructor reports a file it cannot use by throwing, so it is called inside
    // openedStream and not directly.
    return openedStream([&] { return std::make_unique<FileCamera>(path, size, std::move(onFrame)); }, error);
}

std::unique_ptr<Stream> openMicrophoneFile(const std::string& path, AudioHandler onBuffer, std::string* error)
{
    return openedStream([&] { return std::make_unique<FileMicrophone>(path, std::move(onBuffer)); }, error);
}

} // namespace plumora::devices
