#pragma once

#include "viewer/AnimationPlayer.h"

#include "scene/Image.h"
#include "scene/Node.h"
#include "scene/RenderThread.h"
#include "scene/Renderer.h"
#include "scene/Scene.h"

#include <array>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace plumora {

/// One video frame: width x height pixels of 4 bytes X, R, G, B with X = 255, rows `bytesPerRow` apart, top first.
struct PixelBuffer {
    int width = 0;
    int height = 0;
    size_t bytesPerRow = 0;
    std::vector<std::uint8_t> bytes;
};

/// Reusable buffers of one size. A buffer goes back to the pool when its last holder lets it go, also after the pool
/// itself has gone.
class PixelBufferPool {
public:
    PixelBufferPool(int width, int height, size_t minimumCount, size_t maximumCount);

    /// A free buffer, or null when `maximumCount` buffers are out.
    std::shared_ptr<PixelBuffer> take();
    int width() const { return width_; }
    int height() const { return height_; }

private:
    struct Shelf {
        std::mutex lock;
        std::vector<std::unique_ptr<PixelBuffer>> free;
        size_t out = 0;
    };
    std::unique_ptr<PixelBuffer> makeBuffer() const;

    int width_, height_;
    size_t maximumCount_;
    std::shared_ptr<Shelf> shelf_;
};

/// Receives the rendered frames (the virtual-camera sink).
class FrameSink {
public:
    virtual ~FrameSink() = default;
    /// `timestamp` is the caller's, in seconds.
    virtual void appendVideoSampleBuffer(std::shared_ptr<PixelBuffer> buffer, double timestamp) = 0;
    /// Whether a frame handed in now would disturb the one still on its way.
    virtual bool isBusy() const { return false; }
};

class AvatarRendererDelegate {
public:
    virtual ~AvatarRendererDelegate() = default;
    /// The sink for the frames, or null to drop them.
    virtual FrameSink* assetGenerator() = 0;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

/// The part of the call's frame that a window showing the same scene shows, when it shows no more than a part of
/// it: the window then takes its picture from the call's frames instead of drawing its own.
struct WindowPart {
    /// In the call frame's pixels, top left first.
    Rect area;
    /// The window's background, in the call frame's terms (as `scene::Background::contentsTransform`).
    scene::Mat4 backgroundTransform;
    /// Takes the call's frame over the window's background (R, G, B, A), on the main thread.
    std::function<void(std::shared_ptr<const scene::Image> picture, const Rect& area)> take;
};

/// What a viewer shows.
struct SceneView {
    std::shared_ptr<scene::Scene> scene;
    std::shared_ptr<scene::Node> pointOfView;
    double sceneTime = 0; ///< The viewer's own clock, in seconds.
    /// The clips attached to the scene's nodes; every render writes their values at its scene time.
    std::shared_ptr<AnimationPlayer> animationPlayer = std::make_shared<AnimationPlayer>();
    /// Set while the call's frame of this view is asked for, when a window shows a part of it.
    std::optional<WindowPart> windowPart;
};

/// Renders a viewer's scene off screen at 720 x 480 for the virtual camera, into buffers of its own pool, and hands
/// them with the caller's timestamp to its delegate's sink. Multisampling takes the most samples the driver offers up
/// to 16. Use it on the main thread: the frames are drawn on threads of their own, from a copy of the scene taken
/// when the frame is asked for, and reach the sink on the main thread, in the order of their timestamps.
class SCNAvatarRenderer {
public:
    static constexpr int renderWidth = 720;
    static constexpr int renderHeight = 480;
    static constexpr int antialiasingSamples = 16;
    static constexpr size_t minimumBufferCount = 4;
    static constexpr size_t maximumBufferCount = 8;
    /// Frames drawn side by side: a frame takes longer than a frame's period on a software rasteriser, and the
    /// rasteriser's own threads leave cores idle at its waits.
    static constexpr size_t renderLanes = 2;

    /// Without usable OpenGL the renderer logs why and renders nothing.
    SCNAvatarRenderer();
    ~SCNAvatarRenderer();
    SCNAvatarRenderer(const SCNAvatarRenderer&) = delete;
    SCNAvatarRenderer& operator=(const SCNAvatarRenderer&) = delete;

    void setRendererDelegate(std::weak_ptr<AvatarRendererDelegate> delegate) { delegate_ = std::move(delegate); }
    /// How a drawn frame gets back to the main thread; the kit's main queue unless set.
    void setMainPoster(std::function<void(std::function<void()>)> poster) { mainPoster_ = std::move(poster); }

    const Rect& contentAreaField() const { return contentArea_; }
    /// Rebuilds the pool for the new size, unless the area is unchanged.
    void setContentAreaField(const Rect& area);

    /// Starts one frame; it reaches the sink from the main queue once drawn. Nothing happens without a view, a free
    /// buffer, a free lane or OpenGL; a frame drawn after a later one, or while the sink is busy, is dropped.
    void renderFrame(const SceneView* view, double sceneTime, bool useViewTime, double timestamp);
    /// Waits for the frames being drawn and hands those that are done to the sink now.
    void finishFrames();

    /// The frame as a picture, or nothing without a view or OpenGL.
    std::optional<scene::Image> snapshot(const SceneView* view, double sceneTime, bool useViewTime);

    /// Copies a picture into a pool buffer (clipped to it); null when the pool has no free buffer.
    std::shared_ptr<PixelBuffer> makePixelBuffer(const scene::Image& image);

    /// Frames per second that the last frame's render and copy time allows, over all lanes.
    double renderFPS() const { return renderFPS_; }
    /// The scene time and point of view of the last render.
    double sceneTime() const { return sceneTime_; }
    const scene::Node* pointOfView() const { return pointOfView_; }
    /// Counts the pools built so far.
    int poolGeneration() const { return poolGeneration_; }

private:
    /// Chooses the point of view and the time; false when there is nothing to render.
    bool prepare(const SceneView* view, double sceneTime, bool useViewTime);
    std::shared_ptr<PixelBuffer> takeBuffer();
    scene::Renderer* snapshotRenderer();

    struct DoneFrame {
        std::shared_ptr<PixelBuffer> buffer;
        double timestamp = 0;
        double seconds = 0;
        /// The same frame over the window's background, when a window asked for it and it could be drawn.
        std::shared_ptr<const scene::Image> windowPicture;
        std::optional<WindowPart> windowPart;
    };
    /// Frames drawn and not yet handed on, shared with the lanes.
    struct Finished {
        std::mutex lock;
        std::vector<DoneFrame> frames;
    };
    /// Hands the newest drawn frame on, unless the sink is busy or it is older than one handed on before; the others
    /// are dropped. A window that asked for its part gets it even when the sink is busy.
    void deliver();

    std::array<std::unique_ptr<scene::RenderThread>, renderLanes> lanes_;
    std::shared_ptr<Finished> finished_ = std::make_shared<Finished>();
    std::function<void(std::function<void()>)> mainPoster_;
    std::shared_ptr<SCNAvatarRenderer*> self_; ///< Cleared on destruction, for the queued deliveries.
    std::optional<double> lastTimestamp_;
    std::unique_ptr<scene::Renderer> renderer_;
    bool rendererFailed_ = false;
    std::weak_ptr<AvatarRendererDelegate> delegate_;
    Rect contentArea_{0, 0, 100, 100};
    std::unique_ptr<PixelBufferPool> pool_;
    int poolGeneration_ = 0;
    double renderFPS_ = 0;
    double sceneTime_ = 0;
    const scene::Node* pointOfView_ = nullptr;
};

} // namespace plumora
