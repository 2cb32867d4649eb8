/*
 * Draws a scene into pooled pixel buffers on render threads and passes the newest finished picture
 * to a sink. renderFrame settles time and camera through prepare, takes an idle lane and a buffer,
 * and leaves the drawing to the lane. The lane's callback puts the result into a list under a lock
 * and posts a task that runs deliver, which keeps the latest frame and drops the rest. Frames are
 * dropped, not queued, while lanes, buffers or the sink are busy.
 */
#include "viewer/AvatarRenderer.h"

#include "base/Check.h"
#include "kit/Queues.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace plumora {

// Negative sizes count as 0, and a maximum below the minimum is raised to it: 3 and 2 give a limit
// of 3. The minimum is allocated here; take makes further buffers on demand.
PixelBufferPool::PixelBufferPool(int width, int height, size_t minimumCount, size_t maximumCount)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), maximumCount_(std::max(minimumCount, maximumCount)),
      shelf_(std::make_shared<Shelf>())
{
    for (size_t i = 0; i < minimumCount; ++i)
        shelf_->free.push_back(makeBuffer());
}

std::unique_ptr<PixelBuffer> PixelBufferPool::makeBuffer() const
{
    auto buffer = std::make_unique<PixelBuffer>();
    buffer->width = width_;
    buffer->height = height_;
    // Rows have no padding: a width of 100 gives 400 bytes.
    buffer->bytesPerRow = static_cast<size_t>(width_) * 4;
    buffer->bytes.assign(buffer->bytesPerRow * static_cast<size_t>(height_), 0);
    return buffer;
}

// Gives null when the limit is out. The count goes up under the same lock as the check, so two
// threads cannot both get the last place; allocation happens outside it. The deleter puts the
// buffer back on the shelf instead of freeing it, and a reused buffer still holds its old pixels.
std::shared_ptr<PixelBuffer> PixelBufferPool::take()
{
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard<std::mutex> guard(shelf_->lock);
        if (shelf_->out >= maximumCount_)
            return nullptr;
        if (!shelf_->free.empty()) {
            buffer = std::move(shelf_->free.back());
            shelf_->free.pop_back();
        }
        ++shelf_->out;
    }
    if (!buffer)
        buffer = makeBuffer();
    // The sink may let the buffer go on another thread; the shelf outlives the pool for that.
    return std::shared_ptr<PixelBuffer>(buffer.release(), [shelf = shelf_](PixelBuffer* returned) {
        std::lock_guard<std::mutex> guard(shelf->lock);
        --shelf->out;
        shelf->free.emplace_back(returned);
    });
}

SCNAvatarRenderer::SCNAvatarRenderer() : self_(std::make_shared<SCNAvatarRenderer*>(this))
{
    for (auto& lane : lanes_)
        lane = std::make_unique<scene::RenderThread>(antialiasingSamples);
    setContentAreaField({0, 0, renderWidth, renderHeight});
}

// The shared back pointer is cleared before the wait, so a delivery that was posted but runs after
// this finds null and leaves the renderer alone. The task reads that pointer without a lock, so it
// must not overlap with destruction.
SCNAvatarRenderer::~SCNAvatarRenderer()
{
    *self_ = nullptr;
    for (auto& lane : lanes_)
        lane->wait();
    LOG(INFO) << "deinit SCNAvatarRenderer";
}

// Another area means a new pool. Buffers still out from the old one go back to its shelf, which
// lives until the last of them returns.
void SCNAvatarRenderer::setContentAreaField(const Rect& area)
{
    if (area == contentArea_)
        return;
    contentArea_ = area;
    pool_ = std::make_unique<PixelBufferPool>(static_cast<int>(area.width), static_cast<int>(area.height),
                                              minimumBufferCount, maximumBufferCount);
    ++poolGeneration_;
}

// Sets the time first, then poses the scene for it, then picks the camera. A missing view or scene
// gives false with pointOfView_ null. That pointer owns nothing, so it is set anew for each
// drawing.
bool SCNAvatarRenderer::prepare(const SceneView* view, double sceneTime, bool useViewTime)
{
    sceneTime_ = useViewTime ? (view != nullptr ? view->sceneTime : 0.0) : sceneTime;
    pointOfView_ = nullptr;
    if (view == nullptr || !view->scene)
        return false;
    if (view->animationPlayer)
        view->animationPlayer->apply(sceneTime_);
    pointOfView_ = view->pointOfView.get();
    // A camera that the scene puts straight under its root as "rendererCamera" overrides the viewer's; the last wins.
    for (const auto& child : view->scene->rootNode()->children())
        if (child->name == "rendererCamera")
            pointOfView_ = child.get();
    return true;
}

std::shared_ptr<PixelBuffer> SCNAvatarRenderer::takeBuffer()
{
    std::shared_ptr<PixelBuffer> buffer = pool_ ? pool_->take() : nullptr;
    if (!buffer && pool_)
        LOG(WARNING) << "Could not get pixel buffer from asset writer input; dropping frame...";
    return buffer;
}

void SCNAvatarRenderer::renderFrame(const SceneView* view, double sceneTime, bool useViewTime, double timestamp)
{
    if (!prepare(view, sceneTime, useViewTime))
        return;
    scene::RenderThread* lane = nullptr;
    for (auto& candidate : lanes_)
        if (!candidate->isBusy()) {
            lane = candidate.get();
            break;
        }
    if (lane == nullptr)
        return; // every lane is drawing; the next animated frame is newer than this one would be
    std::shared_ptr<PixelBuffer> buffer = takeBuffer();
    if (!buffer)
        return;
    if (buffer->width < renderWidth || buffer->height < renderHeight) {
        // A pool of another size gets the frame's top left, copied from a picture drawn here.
        buffer.reset();
        // The buffer went back first, as makePixelBuffer takes one itself and would otherwise need
        // a second from the pool. prepare has settled the time already, so sceneTime_ is passed on
        // as it is.
        if (const std::optional<scene::Image> image = snapshot(view, sceneTime_, false))
            if ((buffer = makePixelBuffer(*image))) {
                std::lock_guard<std::mutex> guard(finished_->lock);
                // Zero seconds mark a frame that was not timed; deliver then leaves renderFPS_
                // alone.
                finished_->frames.push_back({std::move(buffer), timestamp, 0});
            }
        deliver();
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    // A window that shows a part of this frame gets the frame again over its own background: the surfaces are drawn
    // once for both.
    std::shared_ptr<scene::Image> windowPicture;
    std::shared_ptr<scene::BackgroundVariant> variant;
    std::optional<WindowPart> windowPart = view->windowPart;
    // A camera of the scene's own frames the call as no window does.
    if (windowPart && windowPart->take && pointOfView_ == view->pointOfView.get()) {
        windowPicture = std::make_shared<scene::Image>();
        windowPicture->width = renderWidth;
        windowPicture->height = renderHeight;
        // Sized before its address goes into the variant; a later resize could move the pixels
        // away from that pointer.
        windowPicture->rgba.resize(size_t{renderWidth} * renderHeight * 4);
        variant = std::make_shared<scene::BackgroundVariant>(
            scene::BackgroundVariant{windowPart->backgroundTransform, windowPicture->rgba.data(), false});
    } else {
        windowPart.reset();
    }
    // These raw pointers are read before their owners move into the callback, which leaves the
    // locals null. The callback then keeps the memory alive.
    scene::BackgroundVariant* variantPointer = variant.get();
    std::uint8_t* pixels = buffer->bytes.data();
    const size_t bytesPerRow = buffer->bytesPerRow;
    std::function<void(std::function<void()>)> post = mainPoster_;
    if (!post)
        post = [](std::function<void()> task) { kit::MainQueue::post(std::move(task)); };
    // Uses captured state alone, not the renderer's members; the posted task reaches the renderer
    // through the weak pointer.
    auto done = [finished = finished_, self = std::weak_ptr<SCNAvatarRenderer*>(self_), buffer = std::move(buffer),
                 timestamp, start, post = std::move(post), windowPicture = std::move(windowPicture),
                 variant = std::move(variant),
                 windowPart = std::move(windowPart)](const std::optional<std::string>& error) mutable {
        if (error) {
            LOG(ERROR) << "Cannot render the avatar frame: " << *error;
            return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        {
            std::lock_guard<std::mutex> guard(finished->lock);
            DoneFrame frame{std::move(buffer), timestamp, seconds, nullptr, std::nullopt};
            if (variant && variant->drawn) {
                frame.windowPicture = std::move(windowPicture);
                frame.windowPart = std::move(windowPart);
            }
            finished->frames.push_back(std::move(frame));
        }
        // Posted after the lock is released: deliver takes the same lock, so a poster that runs
        // its task at once would block on it.
        post([self] {
            if (const auto renderer = self.lock(); renderer && *renderer)
                (*renderer)->deliver();
        });
    };
    lane->render(*view->scene, pointOfView_, renderWidth, renderHeight, scene::PixelLayout::xrgb, pixels, bytesPerRow,
                 std::move(done), variantPointer);
}

// Waits for the lanes, then delivers on the calling thread. A task posted earlier that finds the
// list empty just returns.
void SCNAvatarRenderer::finishFrames()
{
    for (auto& lane : lanes_)
        lane->wait();
    deliver();
}

void SCNAvatarRenderer::deliver()
{
    std::vector<DoneFrame> frames;
    {
        std::lock_guard<std::mutex> guard(finished_->lock);
        frames.swap(finished_->frames);
    }
    if (frames.empty())
        return;
    // Lanes may finish out of order. With frames 2 and 3 waiting, 3 goes on and 2 is dropped; once
    // the sink has taken 3, a late 2.5 is dropped by the next check.
    DoneFrame& newest = *std::max_element(
        frames.begin(), frames.end(), [](const DoneFrame& a, const DoneFrame& b) { return a.timestamp < b.timestamp; });
    if (lastTimestamp_ && newest.timestamp < *lastTimestamp_)
        return;
    // A frame that took 0.02 seconds gives 50: the speed of drawing, not the rate of delivery.
    if (newest.seconds > 0)
        renderFPS_ = 1 / newest.seconds;
    // Comes before the sink is asked, so a busy sink does not hold up the window.
    if (newest.windowPart && newest.windowPicture)
        newest.windowPart->take(std::move(newest.windowPicture), newest.windowPart->area);
    const auto delegate = delegate_.lock();
    FrameSink* sink = delegate ? delegate->assetGenerator() : nullptr;
    if (sink == nullptr || sink->isBusy())
        return;
    lastTimestamp_ = newest.timestamp;
    sink->appendVideoSampleBuffer(std::move(newest.buffer), newest.timestamp);
}

// Made on first use. A failure is remembered, so it is logged once and later calls get null
// without a new attempt.
scene::Renderer* SCNAvatarRenderer::snapshotRenderer()
{
    if (!renderer_ && !rendererFailed_) {
        try {
            renderer_ = std::make_unique<scene::Renderer>(antialiasingSamples);
        } catch (const std::exception& error) {
            LOG(ERROR) << "The avatar renderer has no OpenGL: " << error.what();
            rendererFailed_ = true;
        }
    }
    return renderer_.get();
}

// Runs prepare, so it also applies the view's animation and replaces pointOfView_. Gives nothing
// without a scene or renderer, or when drawing throws.
std::optional<scene::Image> SCNAvatarRenderer::snapshot(const SceneView* view, double sceneTime, bool useViewTime)
{
    if (!prepare(view, sceneTime, useViewTime) || snapshotRenderer() == nullptr)
        return std::nullopt;
    try {
        return renderer_->render(*view->scene, pointOfView_, renderWidth, renderHeight);
    } catch (const std::exception& error) {
        LOG(ERROR) << "Cannot render the avatar frame: " << error.what();
        return std::nullopt;
    }
}

std::shared_ptr<PixelBuffer> SCNAvatarRenderer::makePixelBuffer(const scene::Image& image)
{
    std::shared_ptr<PixelBuffer> buffer = takeBuffer();
    if (!buffer)
        return nullptr;
    const int width = std::min(image.width, buffer->width);
    const int height = std::min(image.height, buffer->height);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* from = &image.rgba[static_cast<size_t>(y) * static_cast<size_t>(image.width) * 4];
        std::uint8_t* to = &buffer->bytes[static_cast<size_t>(y) * buffer->bytesPerRow];
        for (int x = 0; x < width; ++x, from += 4, to += 4) {
            // The alpha byte leads and is fixed: RGBA 10, 20, 30, 40 becomes 255, 10, 20, 30.
            to[0] = 255;
            to[1] = from[0], to[2] = from[1], to[3] = from[2];
        }
    }
    return buffer;
}

} // namespace plumora
