#pragma once

// The avatar viewers without their window: gestures become model operations, the scene viewer forwards face weights
// to its avatar, and the interactive viewer builds the scene (camera, lights, backgrounds) that is shown on screen
// and rendered off screen for the virtual camera. The window layer feeds in the pointer events and runs the inertia
// timer when asked. Main thread only. Coordinates of the view: x to the right, y downwards, in points.

#include "viewer/AvatarNode.h"
#include "viewer/AvatarRenderer.h"
#include "viewer/GlassCrack.h"
#include "viewer/SnowParticles.h"
#include "viewer/ViewMath.h"

#include "blendshapes/AvatarBlendshapes.h"
#include "scene/Image.h"
#include "scene/Math.h"
#include "scene/Node.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace plumora {

struct Point {
    double x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

/// Fits a node into a content rectangle of a view seen by a 45 degree camera.
class SCNNodeScaler {
public:
    SCNNodeScaler();

    float cameraZPos = 1.5f;
    float xScale = 1;
    float yScale = 1;
    Rect bounds{0, 0, 720, 480};
    SceneMatrix initialCameraMatrix;
    std::shared_ptr<scene::Node> node = scene::Node::make();

    /// How many times the node fits into the visible width and height. A node without extent, or empty bounds,
    /// leaves both scales as they are.
    void updateScales();
    /// Scales about the centre of clip space (keeping the proportions, with a 20 % margin), then moves to the
    /// rectangle's centre. The identity for empty bounds.
    SceneMatrix fittingMatrix(const Rect& contentArea) const;
};

/// Which gestures a viewer honours.
enum class AvatarViewerGestures { all = 0, rotate = 1, none = 2 };

enum class GestureState { possible = 0, began = 1, changed = 2, ended = 3, cancelled = 4 };

/// Receives pointer tracing.
class AvatarTranslationDelegate {
public:
    virtual ~AvatarTranslationDelegate() = default;
    /// The pointer's offset from the content area's centre, in view widths and heights.
    virtual void animateTranslation(Point offset) = 0;
    virtual void translationIsOver() = 0;
};

/// A pan as the window reports it; `translation` may be set back by the handler.
struct PanGesture {
    GestureState state = GestureState::changed;
    Point translation;
    Point velocity; ///< Points per second.
    Point location;
};

/// Gestures and their inertia; the scene operations are hooks that derived viewers fill in.
class AvatarViewer {
public:
    static constexpr double inertiaInterval = 1.0 / 60;

    virtual ~AvatarViewer() = default;

    bool useTraceAnimation = false;
    bool withAvatar = false;
    AvatarViewerGestures allowedGestures = AvatarViewerGestures::all;
    std::weak_ptr<AvatarTranslationDelegate> animationDelegate;
    /// The debug switch: when set, a pan turns the model instead of moving it.
    bool dragging = false;
    /// Told when the 60 Hz inertia timer must start (true) or stop (false); the window layer runs it and calls
    /// `inertiaTick`.
    std::function<void(bool)> inertiaTimerHook;

    virtual bool holidayMode() const { return holidayMode_; }
    virtual void setHolidayMode(bool on) { holidayMode_ = on; }
    virtual const Rect& contentAreaField() const { return contentArea_; }
    virtual void setContentAreaField(const Rect& area) { contentArea_ = area; }
    virtual const Rect& frame() const { return frame_; }
    virtual void setFrame(const Rect& frame) { frame_ = frame; }
    bool inertiaRunning() const { return inertiaRunning_; }
    Point inertiaVelocity() const { return inertiaVelocity_; }
    double previousScaleFactor() const { return previousScaleFactor_; }

    void handleSingleTap(GestureState state, Point location);
    void handleLongPressGesture(GestureState state);
    void handlePinchGesture(GestureState state, double magnification);
    /// Sets `rotation` back to 0, so that each event carries only the change.
    void handleRotateGesture(GestureState state, double& rotationRadians);
    void handlePanGesture(PanGesture& pan);
    void inertiaTick();
    void stopInertiaTimer();

    virtual void setAvatarBackgroundId(const std::string&) {}
    virtual void setAvatarBackgroundImage(std::shared_ptr<const scene::Image>) {}
    virtual void setAvatarBackgroundColor(std::optional<scene::Vec4>) {}
    virtual void processNextFrame() {}
    /// A picture of the viewer as it shows now, with or without its background: no viewer here makes one, and
    /// the virtual camera's frames come from the off-screen renderer.
    virtual std::optional<scene::Image> getCurrentImageSyncWithBackground(bool) { return std::nullopt; }
    virtual void scenePressed(Point) {}
    virtual void rotateModel(Point) {}
    virtual void rotateZModel(float) {}
    virtual void zoomModel(float) {}
    virtual void moveModel(PanGesture&) {}
    virtual void resetModelPosition() {}
    virtual void setAvatarBlendshapes(const AvatarBlendshapes&) {}
    virtual void setAvatarBlendshapes(const AvatarBlendshapes&, const scene::Mat4&) {}
    virtual void deinitialize() { stopInertiaTimer(); }

protected:
    void addInertiaRotation(Point velocity);
    void rotateWithVector(Point d);

private:
    bool holidayMode_ = false;
    Rect contentArea_;
    Rect frame_{0, 0, 720, 480};
    double previousScaleFactor_ = 0;
    Point previousRotatePoint_;
    Point inertiaVelocity_;
    bool inertiaRunning_ = false;
};

/// Holds the shown avatar (weakly), forwards its weights, and says when both the off-screen renderer and the
/// viewer's content are ready.
class SCNAvatarViewer : public AvatarViewer, public std::enable_shared_from_this<SCNAvatarViewer> {
public:
    SCNAvatarViewer();
    ~SCNAvatarViewer() override;

    bool rendererWarmed = false;
    bool viewerReady = false;
    scene::Mat4 avatarTransform;
    /// The scene and the time that the screen shows and the renderer snapshots.
    SceneView sceneView;
    std::function<void()> viewerInitializedHandler;

    const std::weak_ptr<SCNAvatarRenderer>& avatarRenderer() const { return avatarRenderer_; }
    /// Every assignment warms the renderer up: the main queue later marks it warmed.
    void setAvatarRenderer(std::weak_ptr<SCNAvatarRenderer> renderer);
    /// On the main queue's next turn: the renderer counts as warmed, and a ready viewer reports that it is
    /// initialised. Every assignment of the renderer runs it.
    void warmUpRenderer();
    std::shared_ptr<AvatarNode> avatarNode() const { return avatarNode_.lock(); }
    virtual void setAvatarNode(const std::shared_ptr<AvatarNode>& node);

    /// Advances the scene time by 1/30 s and shows the clips at the new time.
    void processNextFrame() override;
    void setAvatarBlendshapes(const AvatarBlendshapes& blendshapes) override;
    void setAvatarBlendshapes(const AvatarBlendshapes& blendshapes, const scene::Mat4& transform) override;

    /// Before a virtual-camera frame is rendered off screen: steps the render loop unless the on-screen view has
    /// stepped it within the last frame period, so that with no window shown the scene's clock, and whatever moves
    /// with it, still advances in the call.
    virtual void beginOffscreenFrame();
    /// After that frame: puts back what `beginOffscreenFrame` changed for it.
    virtual void endOffscreenFrame() {}

protected:
    /// Calls the handler once both flags are set.
    void becomeReadyIfWarmed();

private:
    std::weak_ptr<SCNAvatarRenderer> avatarRenderer_;
    std::weak_ptr<AvatarNode> avatarNode_;
    std::chrono::steady_clock::time_point lastStep_{};
};

/// The viewer that the screens show: its own camera, two shadowed directional lights and an ambient light, the
/// avatar fitted into the content area, and a background of a colour, a picture or a numbered picture with a
/// blurred copy and a matching lighting environment.
class SCN3DAvatarViewer : public SCNAvatarViewer {
public:
    /// Call `commonInit` after making the viewer.
    explicit SCN3DAvatarViewer(const Rect& frame);
    static std::shared_ptr<SCN3DAvatarViewer> make(const Rect& frame);

    SCNNodeScaler nodeScaler;
    std::shared_ptr<scene::Node> cameraNode = scene::Node::make("camera");
    std::shared_ptr<scene::Node> directionalLightNode = scene::Node::make();
    std::shared_ptr<scene::Node> directionalLight2Node = scene::Node::make();
    std::shared_ptr<scene::Node> snowNode = scene::Node::make();
    /// The falling snow of the festive mode, carried by `snowNode` while it is on.
    std::unique_ptr<SnowParticles> snowParticles = std::make_unique<SnowParticles>();
    scene::Mat4 translateCameraMatrix;
    /// How much a numbered or user background is blurred: half of it is the blur's standard deviation in pixels.
    /// The debug panel tunes it; a new picture takes the value it finds.
    float blurRadius = 5.0f;
    /// A colour or a picture; nothing clears the background.
    std::variant<std::monostate, scene::Vec4, std::shared_ptr<const scene::Image>> backgroundContent;

    void commonInit();
    /// The crack overlay, made on first use and put into the scene then.
    GlassCrack& glassCrack();
    void setContentAreaField(const Rect& area) override;
    void setFrame(const Rect& frame) override;
    void setHolidayMode(bool on) override;
    /// One step of the render loop: the scene's clock moves on, and the snow, the crack overlay and the avatar's
    /// reveal advance to it.
    void processNextFrame() override;
    void updateCameraProjection();
    void setAvatarNode(const std::shared_ptr<AvatarNode>& node) override;
    /// The call's frame is framed as a 720 x 480 view whose whole area is the content area, with
    /// `translateCameraMatrix`, whichever area of the screen shows the avatar: the camera's projection and the
    /// background's crop are those of that view while the frame renders.
    void beginOffscreenFrame() override;
    void endOffscreenFrame() override;
    /// Set by a window that shows this viewer: takes, on the main thread, each call frame over the window's own
    /// background, with the part of it that the window shows. The call's frames carry it while the window shows no
    /// more than a part of them, framed alike; otherwise the window draws its own.
    std::function<void(std::shared_ptr<const scene::Image> picture, const Rect& area)> showsCallFrames;
    /// The part of the call's frame that a screen of this viewer's frame shows, when the screen's projection is that
    /// of the call's frame cropped to the screen's sides and scaled, with the screen's background in the frame's
    /// terms; none otherwise.
    std::optional<WindowPart> partShownOnScreen(const scene::Mat4& screenProjection, const scene::Mat4& callProjection,
                                                const scene::Mat4& screenBackground) const;

    void rotateModel(Point d) override;
    void rotateZModel(float degrees) override;
    void zoomModel(float factor) override;
    void moveModel(PanGesture& pan) override;
    void resetModelPosition() override;

    virtual void applyBackground();
    /// The picture redrawn at 960 x 480, or the bundle's "environment.jpg" without one.
    virtual void loadLightingEnvironment(std::shared_ptr<const scene::Image> image);
    void setAvatarBackgroundColor(std::optional<scene::Vec4> color) override;
    void setAvatarBackgroundImage(std::shared_ptr<const scene::Image> image) override;
    /// Up to 10 characters: the bundle's picture "<id>.jpg"; longer: the user's "backgrounds/<id>.png". An id that
    /// is not a plain file name is refused.
    void setAvatarBackgroundId(const std::string& id) override;

private:
    /// How the background picture is cropped: a 720 x 480 picture by its id, or a picture of its own size.
    struct BackgroundFit {
        double width = 720, height = 480;
        bool byWidth = true; ///< crops across (pictures by id), else up and down
    };

    void buildScene();
    void applyAvatarTransform();
    /// The background's contents transform for a view of that size.
    scene::Mat4 backgroundTransform(double viewWidth, double viewHeight) const;

    std::unique_ptr<GlassCrack> glassCrack_;
    std::optional<BackgroundFit> backgroundFit_;
    std::optional<scene::Mat4> screenProjection_;
    scene::Mat4 screenBackgroundTransform_;
};

/// The folder of the user's own backgrounds: $XDG_DATA_HOME/plumora/backgrounds, or
/// ~/.local/share/plumora/backgrounds. Throws when neither variable names a folder.
std::string backgroundsFolderURL();
/// The user's background picture of that id: the backgrounds folder / id + ".png". Throws
/// `std::invalid_argument` for an id that is not a plain file name.
std::string backgroundImageURL(const std::string& id);
/// Its 76 x 76 thumbnail: id + "_thumbnail.png" beside it; the same refusal.
std::string backgroundThumbnailURL(const std::string& id);

} // namespace plumora
