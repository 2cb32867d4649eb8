#include "camera_plugin/Outputs.h"
#include "camera_plugin/PixelFormats.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace plumora::camera {

/// What the consumers agreed on. Several consumers of the node share its one format, so each frame is made once,
/// by the feed, whoever watches.
struct Negotiated {
    PictureFormat picture;
    PictureLayout layout = picture.layout();
};

/// A converted frame and when the assistant took it (CLOCK_MONOTONIC nanoseconds).
struct ConvertedFrame {
    std::vector<std::uint8_t> bytes;
    std::uint64_t hostTime = 0;
};

struct PipeWireCamera::State {
    WatchedChanged watchedChanged;
    PictureChanged pictureChanged;
    pw_thread_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    spa_source* tick = nullptr; ///< the frame clock, on PipeWire's thread
    std::mutex latestMutex;     ///< guards the members below
    Negotiated negotiated;
    /// Frames that wait for their tick, oldest first, and spent ones kept for their storage.
    std::deque<ConvertedFrame> waiting;
    std::vector<ConvertedFrame> spare;
    ConvertedFrame latest;      ///< the frame the next buffer gets, in the agreed format and size
    std::uint64_t sequence = 0; ///< of the buffers handed out
    /// Set when PipeWire has gone: the owner ends, so that whoever started it starts it again.
    std::atomic<bool> lost{false};
};

namespace {

struct OfferedSize {
    std::uint32_t width, height;
};
/// The assistant's size first; the larger ones are the same picture scaled up between bars.
constexpr OfferedSize offeredSizes[] = {{frameWidth, frameHeight}, {1280, 720}, {1920, 1080}};
/// Frames come at the assistant's rate, about 30 a second.
constexpr spa_fraction offeredRates[] = {{30, 1}, {30000, 1001}};
/// Frames wait at most this many ticks. One in reserve takes up the unevenness of their arrival, which programs
/// that estimate a camera's rate from the gaps between its frames (a browser does) would read as a rate above the
/// agreed one, and answer by dropping frames.
constexpr std::size_t waitingCapacity = 2;

spa_video_format spaFormat(PixelFormat format)
{
    switch (format) {
    case PixelFormat::argb: return SPA_VIDEO_FORMAT_ARGB;
    case PixelFormat::yuy2: return SPA_VIDEO_FORMAT_YUY2;
    case PixelFormat::nv12: return SPA_VIDEO_FORMAT_NV12;
    case PixelFormat::i420: return SPA_VIDEO_FORMAT_I420;
    }
    return SPA_VIDEO_FORMAT_UNKNOWN;
}

std::optional<PixelFormat> pixelFormat(std::uint32_t spa)
{
    for (const PixelFormat format : pixelFormats)
        if (spaFormat(format) == spa)
            return format;
    return std::nullopt;
}

/// Storage for one more converted frame, reusing a spent one's.
ConvertedFrame freshFrame(PipeWireCamera::State& camera)
{
    if (camera.spare.empty())
        return {};
    ConvertedFrame frame = std::move(camera.spare.back());
    camera.spare.pop_back();
    return frame;
}

/// Queues a copy of a frame for a tick, dropping the oldest of the waiting frames when they are more than a tick can
/// take. Called with the latest mutex held.
void queueFrame(PipeWireCamera::State& camera, std::span<const std::uint8_t> bytes, std::uint64_t hostTime)
{
    ConvertedFrame frame = freshFrame(camera);
    frame.bytes.assign(bytes.begin(), bytes.end());
    frame.hostTime = hostTime;
    if (camera.waiting.size() >= waitingCapacity) {
        camera.spare.push_back(std::move(camera.waiting.front()));
        camera.waiting.pop_front();
    }
    camera.waiting.push_back(std::move(frame));
}

/// The frame period of an agreed rate, in nanoseconds; the assistant's rate when the rate says nothing.
std::uint64_t framePeriod(spa_fraction rate)
{
    if (rate.num == 0 || rate.denom == 0)
        return 1'000'000'000ULL / 30;
    return 1'000'000'000ULL * rate.denom / rate.num;
}

void startTicks(PipeWireCamera::State& camera, std::uint64_t period)
{
    timespec interval{static_cast<time_t>(period / 1'000'000'000ULL), static_cast<long>(period % 1'000'000'000ULL)};
    pw_loop_update_timer(pw_thread_loop_get_loop(camera.loop), camera.tick, &interval, &interval, false);
}

/// On every tick of the frame clock, the oldest waiting frame goes out; with none waiting, none does.
void onTick(void* data, std::uint64_t)
{
    auto& camera = *static_cast<PipeWireCamera::State*>(data);
    {
        std::lock_guard lock(camera.latestMutex);
        if (camera.waiting.empty())
            return;
        camera.spare.push_back(std::move(camera.latest));
        camera.latest = std::move(camera.waiting.front());
        camera.waiting.pop_front();
    }
    pw_stream_trigger_process(camera.stream);
}

void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char*)
{
    auto& camera = *static_cast<PipeWireCamera::State*>(data);
    if (state == PW_STREAM_STATE_STREAMING)
        camera.watchedChanged(true);
    else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_UNCONNECTED || state == PW_STREAM_STATE_ERROR)
        camera.watchedChanged(false);
    if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && old != state))
        camera.lost = true;
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
{
    auto& camera = *static_cast<PipeWireCamera::State*>(data);
    if (!param || id != SPA_PARAM_Format)
        return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0)
        return;
    const std::optional<PixelFormat> format = pixelFormat(info.format);
    if (!format)
        return;
    const std::optional<PictureFormat> picture =
        pictureFormat(static_cast<std::uint32_t>(*format), info.size.width, info.size.height);
    if (!picture)
        return;
    const Negotiated agreed{*picture, picture->layout()};
    {
        std::lock_guard lock(camera.latestMutex);
        camera.negotiated = agreed;
        // Frames made for the former picture are of no use; the feed makes the next one in the new.
        for (ConvertedFrame& frame : camera.waiting)
            camera.spare.push_back(std::move(frame));
        camera.waiting.clear();
        camera.latest.bytes.clear();
    }
    camera.pictureChanged(agreed.picture);
    startTicks(camera, framePeriod(info.framerate));
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<int>(agreed.layout.bytes)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(static_cast<int>(agreed.layout.firstStride)), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // Each buffer carries the time its frame was taken, so that consumers need not stamp it on arrival.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(camera.stream, params, 2);
}

void onProcess(void* data)
{
    auto& camera = *static_cast<PipeWireCamera::State*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(camera.stream);
    if (!buffer)
        return;
    spa_data& plane = buffer->buffer->datas[0];
    {
        std::lock_guard lock(camera.latestMutex);
        const PictureLayout layout = camera.negotiated.layout;
        if (plane.data && plane.maxsize >= layout.bytes) {
            if (camera.latest.bytes.size() == layout.bytes)
                std::memcpy(plane.data, camera.latest.bytes.data(), layout.bytes);
            plane.chunk->offset = 0;
            plane.chunk->size = layout.bytes;
            plane.chunk->stride = static_cast<std::int32_t>(layout.firstStride);
        }
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
            header->flags = 0;
            header->offset = 0;
            header->pts = static_cast<std::int64_t>(camera.latest.hostTime);
            header->dts_offset = 0;
            header->seq = camera.sequence++;
        }
    }
    pw_stream_queue_buffer(camera.stream, buffer);
}

const pw_stream_events streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStateChanged;
    events.param_changed = onParamChanged;
    events.process = onProcess;
    return events;
}();

} // namespace

PipeWireCamera::PipeWireCamera(WatchedChanged watchedChanged, PictureChanged pictureChanged)
    : state_(std::make_unique<State>())
{
    state_->watchedChanged = std::move(watchedChanged);
    state_->pictureChanged = std::move(pictureChanged);
    pw_init(nullptr, nullptr);
    state_->loop = pw_thread_loop_new("plumora-camera", nullptr);
    if (!state_->loop)
        throw std::runtime_error("Cannot make the PipeWire loop");
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS,
        "Video/Source", PW_KEY_NODE_NAME, "Plumora", PW_KEY_NODE_DESCRIPTION, "Plumora", nullptr);
    state_->stream =
        pw_stream_new_simple(pw_thread_loop_get_loop(state_->loop), "Plumora", properties, &streamEvents, state_.get());
    if (!state_->stream) {
        pw_thread_loop_destroy(state_->loop);
        throw std::runtime_error("Cannot make the PipeWire stream");
    }
    state_->tick = pw_loop_add_timer(pw_thread_loop_get_loop(state_->loop), onTick, state_.get());
    if (!state_->tick) {
        pw_stream_destroy(state_->stream);
        pw_thread_loop_destroy(state_->loop);
        throw std::runtime_error("Cannot make the camera's frame clock");
    }
    startTicks(*state_, framePeriod(offeredRates[0]));

    // One fixed format a parameter, in the order of preference: a browser's PipeWire camera reads fixed values only,
    // and finds no camera at all in a parameter of choices (of layouts, or of rates).
    std::vector<std::uint8_t> storage(16384);
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<std::uint32_t>(storage.size()));
    std::vector<const spa_pod*> params;
    for (const PixelFormat format : pixelFormats)
        for (const OfferedSize offered : offeredSizes)
            for (spa_fraction rate : offeredRates) {
                spa_rectangle size = SPA_RECTANGLE(offered.width, offered.height);
                params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
                    &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                    SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                    SPA_FORMAT_VIDEO_format, SPA_POD_Id(spaFormat(format)), SPA_FORMAT_VIDEO_size,
                    SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate))));
            }

    const int connected =
        pw_stream_connect(state_->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                          params.data(), static_cast<std::uint32_t>(params.size()));
    if (connected < 0 || pw_thread_loop_start(state_->loop) < 0) {
        pw_stream_destroy(state_->stream);
        pw_thread_loop_destroy(state_->loop);
        throw std::runtime_error(std::string("Cannot offer the camera to PipeWire: ") + std::strerror(-connected));
    }
}

PipeWireCamera::~PipeWireCamera()
{
    pw_thread_loop_stop(state_->loop);
    pw_loop_destroy_source(pw_thread_loop_get_loop(state_->loop), state_->tick);
    pw_stream_destroy(state_->stream);
    pw_thread_loop_destroy(state_->loop);
}

bool PipeWireCamera::present(PictureFormat picture, std::span<const std::uint8_t> bytes, std::uint64_t hostTime)
{
    std::lock_guard lock(state_->latestMutex);
    if (picture != state_->negotiated.picture || bytes.size() != state_->negotiated.layout.bytes)
        return false;
    queueFrame(*state_, bytes, hostTime);
    return true;
}

} // namespace plumora::camera

namespace plumora::camera {

bool PipeWireCamera::lost() const
{
    return state_->lost;
}

} // namespace plumora::camera
