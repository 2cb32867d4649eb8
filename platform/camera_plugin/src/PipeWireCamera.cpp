#include "camera_plugin/Outputs.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace plumora::camera {

struct PipeWireCamera::State {
    WatchedChanged watchedChanged;
    pw_thread_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::mutex latestMutex;
    std::vector<std::uint8_t> latest; ///< the frame the next buffer gets
    bool fresh = false;
};

namespace {

constexpr int framesPerSecond = 30;

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*)
{
    auto& camera = *static_cast<PipeWireCamera::State*>(data);
    if (state == PW_STREAM_STATE_STREAMING)
        camera.watchedChanged(true);
    else if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_UNCONNECTED || state == PW_STREAM_STATE_ERROR)
        camera.watchedChanged(false);
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param)
{
    auto& camera = *static_cast<PipeWireCamera::State*>(data);
    if (!param || id != SPA_PARAM_Format)
        return;
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<int>(frameBytes)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<int>(frameStride)),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(camera.stream, params, 1);
}

void onProcess(void* data)
{
    auto& camera = *static_cast<PipeWireCamera::State*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(camera.stream);
    if (!buffer)
        return;
    spa_data& plane = buffer->buffer->datas[0];
    if (plane.data && plane.maxsize >= frameBytes) {
        std::lock_guard lock(camera.latestMutex);
        if (camera.latest.size() == frameBytes)
            std::memcpy(plane.data, camera.latest.data(), frameBytes);
        camera.fresh = false;
        plane.chunk->offset = 0;
        plane.chunk->size = frameBytes;
        plane.chunk->stride = static_cast<std::int32_t>(frameStride);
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

PipeWireCamera::PipeWireCamera(WatchedChanged watchedChanged) : state_(std::make_unique<State>())
{
    state_->watchedChanged = std::move(watchedChanged);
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

    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_rectangle size = SPA_RECTANGLE(frameWidth, frameHeight);
    spa_fraction rate = SPA_FRACTION(framesPerSecond, 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_ARGB), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate)));

    const int connected =
        pw_stream_connect(state_->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (connected < 0 || pw_thread_loop_start(state_->loop) < 0) {
        pw_stream_destroy(state_->stream);
        pw_thread_loop_destroy(state_->loop);
        throw std::runtime_error(std::string("Cannot offer the camera to PipeWire: ") + std::strerror(-connected));
    }
}

PipeWireCamera::~PipeWireCamera()
{
    pw_thread_loop_stop(state_->loop);
    pw_stream_destroy(state_->stream);
    pw_thread_loop_destroy(state_->loop);
}

void PipeWireCamera::present(std::span<const std::uint8_t> pixels)
{
    if (pixels.size() != frameBytes)
        return;
    {
        std::lock_guard lock(state_->latestMutex);
        state_->latest.assign(pixels.begin(), pixels.end());
        state_->fresh = true;
    }
    pw_thread_loop_lock(state_->loop);
    pw_stream_trigger_process(state_->stream);
    pw_thread_loop_unlock(state_->loop);
}

} // namespace plumora::camera
