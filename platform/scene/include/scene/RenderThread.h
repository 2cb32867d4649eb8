#pragma once

#include "scene/Renderer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plumora::scene {

class Node;
class Scene;

/// Draws frames on a thread of its own, with an OpenGL context of its own, from a copy of the scene taken when the
/// frame is asked for, so that the asking thread never waits for the rasteriser. It draws one frame at a time: a
/// frame asked for while it draws is refused, since the scene it would show is already old when its turn comes.
/// Ask from one thread, the one that changes the scene.
class RenderThread {
public:
    /// Runs on the render thread once the pixels are written; the text says why they are not.
    using Done = std::function<void(const std::optional<std::string>& error)>;

    /// How the system schedules the thread: a background thread yields the processor to the others of the program
    /// when they want it. The rasteriser's own threads, which every context of the program shares, keep theirs.
    enum class Priority { normal, background };

    /// The context is made on the thread when the first frame comes; without usable OpenGL every frame ends with
    /// the reason. `requestedSamples` as for `Renderer`.
    explicit RenderThread(int requestedSamples = 4, Priority priority = Priority::normal);
    /// Waits for the frame in hand.
    ~RenderThread();
    RenderThread(const RenderThread&) = delete;
    RenderThread& operator=(const RenderThread&) = delete;

    /// Whether a frame is being drawn.
    bool isBusy() const;
    /// Whether the context could not be made; every frame then fails.
    bool hasNoOpenGl() const;

    /// Copies what the scene shows from `pointOfView` (as `Renderer::render` takes it) and starts drawing it into
    /// `pixels`, which must stay as they are until `done` has run; and the variant, when one is asked for, which
    /// must live as long. False, and nothing happens, while another frame is being drawn. Throws
    /// `std::invalid_argument` for a size or row length that cannot hold the frame.
    bool render(const Scene& scene, const Node* pointOfView, int width, int height, PixelLayout layout,
                std::uint8_t* pixels, size_t bytesPerRow, Done done, BackgroundVariant* variant = nullptr);

    /// Waits until the frame in hand, if any, is done.
    void wait() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace plumora::scene
