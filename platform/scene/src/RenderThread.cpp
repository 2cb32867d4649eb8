#include "scene/RenderThread.h"

#include "scene/SceneCopy.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace plumora::scene {

struct RenderThread::State {
    struct Frame {
        int width = 0, height = 0;
        PixelLayout layout = PixelLayout::rgba;
        std::uint8_t* pixels = nullptr;
        size_t bytesPerRow = 0;
        Done done;
        BackgroundVariant* variant = nullptr;
    };

    State(int samples, Priority priority) : samples(samples), priority(priority), thread([this] { run(); }) {}

    ~State()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }

    void run()
    {
        // The driver shades vertices and sorts triangles into tiles on the thread that draws; a background thread
        // does that after the others.
        if (priority == Priority::background) {
            const auto self = static_cast<id_t>(syscall(SYS_gettid));
            errno = 0;
            const int nice = getpriority(PRIO_PROCESS, self);
            if (errno == 0)
                setpriority(PRIO_PROCESS, self, std::min(nice + backgroundNiceness, 19));
        }
        std::unique_ptr<Renderer> renderer;
        std::optional<std::string> failure;
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [this] { return stopping || frame.has_value(); });
            if (!frame)
                return; // stopping with nothing in hand
            Frame drawn = std::move(*frame);
            guard.unlock();
            // The copy is ours until the frame is done: `render` refuses to touch it meanwhile.
            std::optional<std::string> error = failure;
            if (!renderer && !failure) {
                try {
                    renderer = std::make_unique<Renderer>(samples);
                } catch (const std::exception& problem) {
                    failure = error = problem.what();
                    noOpenGl = true;
                }
            }
            if (renderer) {
                try {
                    renderer->render(copy.scene(), copy.pointOfView(), drawn.width, drawn.height, drawn.layout,
                                     drawn.pixels, drawn.bytesPerRow, drawn.variant);
                } catch (const std::exception& problem) {
                    error = problem.what();
                }
            }
            if (drawn.done)
                drawn.done(error);
            guard.lock();
            frame.reset();
            changed.notify_all();
        }
    }

    static constexpr int backgroundNiceness = 10;
    const int samples;
    const Priority priority;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::optional<Frame> frame; ///< The frame in hand, from the copy until its `done` has run.
    bool stopping = false;
    std::atomic<bool> noOpenGl{false};
    SceneCopy copy;
    std::thread thread; ///< Last, so that it starts after the rest is made.
};

RenderThread::RenderThread(int requestedSamples, Priority priority)
    : state_(std::make_unique<State>(requestedSamples, priority))
{}

RenderThread::~RenderThread()
{
    wait();
}

bool RenderThread::isBusy() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->frame.has_value();
}

bool RenderThread::render(const Scene& scene, const Node* pointOfView, int width, int height, PixelLayout layout,
                          std::uint8_t* pixels, size_t bytesPerRow, Done done, BackgroundVariant* variant)
{
    if (width <= 0 || height <= 0 || pixels == nullptr || bytesPerRow < static_cast<size_t>(width) * 4 ||
        bytesPerRow % 4 != 0)
        throw std::invalid_argument("A frame needs a positive size, pixels and rows of at least 4 bytes per pixel");
    if (isBusy())
        return false;
    // Only this thread hands out frames, so the render thread stays idle while the copy is brought up to date.
    state_->copy.update(scene, pointOfView);
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->frame = State::Frame{width, height, layout, pixels, bytesPerRow, std::move(done), variant};
    }
    state_->changed.notify_all();
    return true;
}

bool RenderThread::hasNoOpenGl() const
{
    return state_->noOpenGl;
}

void RenderThread::wait() const
{
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->changed.wait(guard, [this] { return !state_->frame.has_value(); });
}

} // namespace plumora::scene
