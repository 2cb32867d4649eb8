/*
 * Encodes raw pictures and mono float sound through libav and interleaves both into one QuickTime
 * file. The constructor opens the encoders, then the file, then writes the header, since the
 * streams must exist before it. After that, pictures are converted and sent straight to their
 * encoder, while sound gathers until it fills an encoder frame; `drain` moves finished packets of
 * both to the file. Completion flushes the encoders before writing the trailer. The state pointer
 * doubles as a flag: null means the movie was stopped, and a movie destroyed unfinished loses its
 * file.
 */
#include "movie/MovieWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace plumora::movie {
namespace {

std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Only negative codes are failures in libav, so results that carry a count, such as the one from
// `swr_convert`, can be passed here too.
void check(int code, const std::string& what)
{
    if (code < 0)
        throw std::runtime_error(what + ": " + avError(code));
}

} // namespace

// The product is widened to long before the comparison. 640 x 480 itself takes the higher rate:
// 307200 x 10.1 = 3102720, while 320 x 240 gives 76800 x 4.05 = 311040.
long fallbackBitRate(int width, int height)
{
    const double bitsPerPixel = long(width) * height < 640L * 480 ? 4.05 : 10.1;
    return long(double(width) * double(height) * bitsPerPixel);
}

// Owns the libav objects. Members start null and the free functions accept null, so a constructor
// that throws halfway still releases what it had made.
struct MovieWriter::State {
    MovieSettings settings;
    AVFormatContext* format = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* videoStream = nullptr;
    AVStream* audioStream = nullptr;
    SwsContext* scaler = nullptr;
    SwrContext* resampler = nullptr;
    // Input rate the resampler was built for; 0 while there is none.
    int resamplerRate = 0;
    AVFrame* picture = nullptr;
    AVFrame* sound = nullptr;
    AVPacket* packet = nullptr;
    // Time of the first picture, which becomes time 0 of the movie. Negative means no picture has
    // come yet, so picture times are expected to be zero or more.
    double firstVideoTime = -1;
    std::int64_t lastVideoPts = -1;
    // Samples already at the movie's rate, waiting to fill an encoder frame.
    std::vector<float> pendingSound;
    // Position of the next sound frame, counted in samples because the audio time base is 1 /
    // `audioRate`.
    std::int64_t soundPts = 0;
    // True only while the output file is open, so that the destructor does not close it again
    // after `finish`.
    bool open = false;
    bool finished = false;

    ~State()
    {
        // The file has to be closed before the format context that holds its handle is freed.
        if (format && open && !(format->oformat->flags & AVFMT_NOFILE))
            avio_closep(&format->pb);
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
        avformat_free_context(format);
        sws_freeContext(scaler);
        swr_free(&resampler);
        av_frame_free(&picture);
        av_frame_free(&sound);
        av_packet_free(&packet);
    }

    // Writes out the packets an encoder has ready. EAGAIN means it wants more input, EOF that it
    // has been flushed; both end the loop normally.
    void drain(AVCodecContext* codec, AVStream* stream)
    {
        for (;;) {
            int r = avcodec_receive_packet(codec, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return;
            check(r, "cannot encode");
            // The muxer may choose its own stream time base when the header is written. Time 3 in
            // units of 1/30 becomes 1536 if the stream counts in 1/15360.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // The muxer takes over the packet's data and leaves the packet blank, so the same one
            // serves the next round.
            check(av_interleaved_write_frame(format, packet), "cannot write the movie");
        }
    }

    // Cuts the pending sound into encoder frames. With frames of 1024, 1600 samples give one frame
    // and leave 576 for the next call. With `flush`, the remainder goes out too, padded with
    // silence.
    void encodeSound(bool flush)
    {
        const int frameSize = audio->frame_size > 0 ? audio->frame_size : 1024;
        while (int(pendingSound.size()) >= frameSize || (flush && !pendingSound.empty())) {
            // The encoder may still hold a reference to the buffer of the previous frame; writing
            // into it directly could alter sound not yet encoded.
            check(av_frame_make_writable(sound), "cannot reuse the sound frame");
            auto* out = reinterpret_cast<float*>(sound->data[0]);
            const size_t take = std::min(pendingSound.size(), size_t(frameSize));
            std::copy(pendingSound.begin(), pendingSound.begin() + long(take), out);
            std::fill(out + take, out + frameSize, 0.0f);
            pendingSound.erase(pendingSound.begin(), pendingSound.begin() + long(take));
            sound->nb_samples = frameSize;
            sound->pts = soundPts;
            soundPts += frameSize;
            check(avcodec_send_frame(audio, sound), "cannot encode sound");
            drain(audio, audioStream);
        }
    }

    /// The H.264 encoder and the video stream: a key frame at least once a second and no B frames.
    void openVideo()
    {
        const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
        if (!h264)
            h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (!h264)
            throw std::runtime_error("no H.264 encoder");
        video = avcodec_alloc_context3(h264);
        video->width = settings.width;
        video->height = settings.height;
        video->time_base = {1, settings.framesPerSecond};
        video->framerate = {settings.framesPerSecond, 1};
        video->pix_fmt = AV_PIX_FMT_YUV420P;
        video->bit_rate = settings.bitRate > 0 ? settings.bitRate : fallbackBitRate(settings.width, settings.height);
        video->gop_size = settings.framesPerSecond;
        video->max_b_frames = 0;
        // Must be set before the encoder opens: the codec headers then go into its extradata,
        // which `avcodec_parameters_from_context` copies to the stream.
        if (format->oformat->flags & AVFMT_GLOBALHEADER)
            video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The result is ignored on purpose of the fallback: an encoder without this option simply
        // keeps its defaults.
        av_opt_set(video->priv_data, "preset", "veryfast", 0);
        check(avcodec_open2(video, h264, nullptr), "cannot open the H.264 encoder");
        videoStream = avformat_new_stream(format, nullptr);
        videoStream->time_base = video->time_base;
        check(avcodec_parameters_from_context(videoStream->codecpar, video), "cannot describe the video");
    }

    /// The AAC encoder of one channel at the settings' rate, its stream and the frame that sound is gathered in.
    void openAudio()
    {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!aac)
            throw std::runtime_error("no AAC encoder");
        audio = avcodec_alloc_context3(aac);
        // Planar float with one channel is a single plane, so mono samples can be copied unchanged
        // into `data[0]`.
        audio->sample_fmt = AV_SAMPLE_FMT_FLTP;
        audio->sample_rate = settings.audioRate;
        av_channel_layout_default(&audio->ch_layout, 1);
        audio->bit_rate = 96000;
        audio->time_base = {1, settings.audioRate};
        if (format->oformat->flags & AVFMT_GLOBALHEADER)
            audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        check(avcodec_open2(audio, aac, nullptr), "cannot open the AAC encoder");
        audioStream = avformat_new_stream(format, nullptr);
        audioStream->time_base = audio->time_base;
        check(avcodec_parameters_from_context(audioStream->codecpar, audio), "cannot describe the sound");
        sound = av_frame_alloc();
        sound->format = AV_SAMPLE_FMT_FLTP;
        sound->sample_rate = settings.audioRate;
        av_channel_layout_default(&sound->ch_layout, 1);
        // The frame size is known only once the encoder is open. The fallback of 1024 must match
        // the one in `encodeSound`, which fills this buffer.
        sound->nb_samples = audio->frame_size > 0 ? audio->frame_size : 1024;
        check(av_frame_get_buffer(sound, 0), "cannot make a sound frame");
    }

    /// The picture that frames are converted into, the packet encoders fill, and the converter.
    void makePicture()
    {
        picture = av_frame_alloc();
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = settings.width;
        picture->height = settings.height;
        check(av_frame_get_buffer(picture, 0), "cannot make a picture");
        packet = av_packet_alloc();
        // Our frames are X, R, G, B in memory, which libav names ARGB.
        scaler = sws_getContext(settings.width, settings.height, AV_PIX_FMT_ARGB, settings.width, settings.height,
                                AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler)
            throw std::runtime_error("cannot convert pictures");
    }
};

MovieWriter::MovieWriter(const std::string& path, MovieSettings settings)
    : path_(path), state_(std::make_unique<State>())
{
    State& s = *state_;
    s.settings = settings;
    // YUV 4:2:0 stores colour at half the width and height, hence the even sizes.
    if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 || settings.height % 2)
        throw std::runtime_error("a movie needs an even, positive size");
    check(avformat_alloc_output_context2(&s.format, nullptr, "mov", path.c_str()), "cannot make " + path);
    s.openVideo();
    if (settings.withAudio)
        s.openAudio();
    s.makePicture();
    if (!(s.format->oformat->flags & AVFMT_NOFILE))
        check(avio_open(&s.format->pb, path.c_str(), AVIO_FLAG_WRITE), "cannot write " + path);
    s.open = true;
    if (int r = avformat_write_header(s.format, nullptr); r < 0) {
        // The file was made or emptied when it opened: what stays behind is no movie.
        state_.reset();
        std::remove(path.c_str());
        // `r` outlives the state, so the error can still be reported after the clean-up. The
        // removal is done here because a destructor does not run for an object whose constructor
        // throws.
        check(r, "cannot start " + path);
    }
}

MovieWriter::~MovieWriter()
{
    if (state_ && !state_->finished)
        abort();
}

void MovieWriter::appendVideo(const std::uint8_t* pixels, size_t bytesPerRow, double seconds)
{
    if (!state_)
        throw std::logic_error("the movie was stopped");
    State& s = *state_;
    if (s.finished)
        throw std::logic_error("the movie is finished");
    if (s.firstVideoTime < 0)
        s.firstVideoTime = seconds;
    // Times become frame numbers: at 30 frames a second, with the first picture at 5.0, one at 5.1
    // gets 3. One at 5.01 rounds to 0, which is taken, and moves to 1.
    std::int64_t pts = std::llround((seconds - s.firstVideoTime) * s.settings.framesPerSecond);
    if (pts <= s.lastVideoPts)
        pts = s.lastVideoPts + 1; // time runs forward in the file
    s.lastVideoPts = pts;
    check(av_frame_make_writable(s.picture), "cannot reuse the picture");
    const std::uint8_t* planes[1] = {pixels};
    const int strides[1] = {int(bytesPerRow)};
    sws_scale(s.scaler, planes, strides, 0, s.settings.height, s.picture->data, s.picture->linesize);
    s.picture->pts = pts;
    check(avcodec_send_frame(s.video, s.picture), "cannot encode a picture");
    s.drain(s.video, s.videoStream);
}

void MovieWriter::appendAudio(const float* samples, int count, int rate)
{
    if (!state_)
        return;
    State& s = *state_;
    if (!s.audio || s.finished || s.firstVideoTime < 0 || count <= 0 || rate <= 0)
        return;
    if (rate == s.settings.audioRate) {
        s.pendingSound.insert(s.pendingSound.end(), samples, samples + count);
    } else {
        // The resampler is kept between calls at one rate because it holds back samples for its
        // filter; a new rate needs a new one.
        if (s.resamplerRate != rate) {
            swr_free(&s.resampler);
            AVChannelLayout mono;
            av_channel_layout_default(&mono, 1);
            check(swr_alloc_set_opts2(&s.resampler, &mono, AV_SAMPLE_FMT_FLT, s.settings.audioRate, &mono,
                                      AV_SAMPLE_FMT_FLT, rate, 0, nullptr),
                  "cannot convert sound");
            check(swr_init(s.resampler), "cannot convert sound");
            s.resamplerRate = rate;
        }
        // An upper bound, including samples held back earlier. `got` is the number really written,
        // and only those are kept.
        int room = swr_get_out_samples(s.resampler, count);
        std::vector<float> converted(size_t(std::max(room, 0)));
        std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(converted.data())};
        const std::uint8_t* in[1] = {reinterpret_cast<const std::uint8_t*>(samples)};
        int got = swr_convert(s.resampler, out, room, in, count);
        check(got, "cannot convert sound");
        s.pendingSound.insert(s.pendingSound.end(), converted.begin(), converted.begin() + got);
    }
    s.encodeSound(false);
}

void MovieWriter::finish()
{
    if (!state_)
        throw std::logic_error("the movie was stopped");
    State& s = *state_;
    if (s.finished)
        return;
    if (s.audio) {
        s.encodeSound(true);
        // A null frame tells the encoder that no more input follows, so `drain` then runs until
        // EOF.
        avcodec_send_frame(s.audio, nullptr);
        s.drain(s.audio, s.audioStream);
    }
    avcodec_send_frame(s.video, nullptr);
    s.drain(s.video, s.videoStream);
    check(av_write_trailer(s.format), "cannot complete " + path_);
    // Set only after the trailer is written: if an earlier step throws, the destructor still
    // removes the incomplete file.
    s.finished = true;
    if (!(s.format->oformat->flags & AVFMT_NOFILE))
        avio_closep(&s.format->pb);
    s.open = false;
}

// The state stays set after `finish`, so this removes a completed movie as well. A second call
// does nothing.
void MovieWriter::abort()
{
    if (!state_)
        return;
    state_->finished = true;
    // Closes the file before it is removed, and makes later calls see the movie as stopped.
    state_.reset();
    std::remove(path_.c_str());
}

} // namespace plumora::movie
