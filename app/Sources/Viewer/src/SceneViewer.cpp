/*
 * Shows a 3D avatar in a scene and turns gestures, background choices and frame requests into
 * changes of that scene. AvatarViewer interprets gestures and lets a flick run on;
 * SCN3DAvatarViewer folds the resulting turns, zooms and moves into avatarTransform and applies
 * that to the node. SCNNodeScaler supplies the scale and the projection that fit the avatar into
 * the content area. For rendering off screen, beginOffscreenFrame swaps in the projection and
 * background of the call frame, and endOffscreenFrame has to follow to bring the screen's own
 * back. Slow work runs on serial queues that hold the viewer weakly and hand their results to the
 * main queue.
 */
#include "viewer/SceneViewer.h"

#include "base/Check.h"
#include "base/UserFolders.h"
#include "kit/AvatarModel.h"
#include "kit/Queues.h"
#include "kit/TarnwickWrapper.h"
#include "scene/Light.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace plumora {
namespace {

constexpr double degree = 0.017453292519943295;
constexpr float halfFieldOfViewTangent = 0.41421354f; // tan 22.5 degrees
// The avatar fills four fifths of the area it is fitted into.
constexpr float fittingMargin = 0.8f;
constexpr int environmentWidth = 960;
constexpr int environmentHeight = 480;

/// Degrees as the platform turns them into radians: through a 32-bit float.
double radians(double degrees)
{
    return static_cast<double>(static_cast<float>(degrees * degree));
}

scene::Mat4 rotation(double angle, const scene::Vec3& axis)
{
    return scene::Mat4::rotation(axis, static_cast<float>(angle));
}

std::shared_ptr<const scene::Image> loadImage(const std::string& path)
{
    try {
        return scene::Image::load(path);
    } catch (const std::exception& error) {
        LOG(WARNING) << error.what();
        return nullptr;
    }
}

// Null both when the bundle lacks the resource and when the picture cannot be loaded; callers
// treat the two alike.
std::shared_ptr<const scene::Image> bundleImage(const std::string& name)
{
    const std::optional<std::string> path = kit::pathForResource(name);
    return path ? loadImage(*path) : nullptr;
}

// Stretches to the given size without keeping the proportions, and expects four bytes per pixel.
std::shared_ptr<const scene::Image> resized(const scene::Image& image, int width, int height)
{
    if (image.width <= 0 || image.height <= 0)
        return nullptr;
    // This matrix only wraps the image's memory and is just read from, which is why the const can
    // be cast away.
    const cv::Mat source(image.height, image.width, CV_8UC4, const_cast<std::uint8_t*>(image.rgba.data()));
    auto result = std::make_shared<scene::Image>();
    result->width = width;
    result->height = height;
    result->rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    cv::Mat target(height, width, CV_8UC4, result->rgba.data());
    // The target already has the requested size and type, so OpenCV writes into its memory, which
    // is that of result. With a mismatch it would allocate a new buffer and result would stay
    // empty.
    cv::resize(source, target, target.size(), 0, 0, cv::INTER_AREA);
    return result;
}

void addLight(scene::Node& root, const std::shared_ptr<scene::Node>& node, float yaw)
{
    node->light = std::make_shared<scene::Light>();
    node->light->type = scene::LightType::directional;
    node->light->intensity = 500;
    node->light->castsShadow = true;
    node->light->shadowColor = {0, 0, 0, 1};
    node->light->shadowRadius = 3;
    node->setPosition({-0.282f, 0.811f, 0.912f});
    // Angles are in radians: tilted down by 10 degrees and turned sideways by yaw.
    node->setEulerAngles({-0.17453292519943295f, yaw, 0});
    root.addChild(node);
}

} // namespace

SCNNodeScaler::SCNNodeScaler() : initialCameraMatrix(perspectiveMatrix(45, 720, 480)) {}

// Works out how much the node must grow to fill the view's height and width. The node has to be
// set beforehand. Without a usable box or view the earlier scales stay as they are.
void SCNNodeScaler::updateScales()
{
    const std::optional<scene::BoundingBox> box = node->boundingBox();
    // Written as a negated comparison so that NaN is turned away as well.
    if (!box || !(bounds.width > 0) || !(bounds.height > 0))
        return;
    const float w = static_cast<float>(static_cast<double>(box->max.x) - box->min.x);
    const float h = static_cast<float>(static_cast<double>(box->max.y) - box->min.y);
    const float d = static_cast<float>(static_cast<double>(box->max.z) - box->min.z);
    // A flat node without depth is fine, but zero width or height would divide by zero below.
    if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h) || !std::isfinite(d))
        return;
    // The visible height where the node's middle stands: a head made deeper by its hair behind it is no larger.
    const float visible = cameraZPos * 2 * halfFieldOfViewTangent;
    // With cameraZPos at 1.5 about 1.243 units are visible from top to bottom, so a node 0.5 high
    // gets a yScale of about 2.49. The visible width is that height times the view's aspect ratio.
    yScale = visible / h;
    xScale = static_cast<float>(bounds.width / bounds.height) * (visible / w);
}

// Gives the scale and shift, in clip space, that bring the avatar into r, a rectangle in view
// coordinates with y pointing down. It is multiplied onto the projection, so the avatar's own
// transform is not touched.
SceneMatrix SCNNodeScaler::fittingMatrix(const Rect& r) const
{
    if (!(bounds.width > 0) || !(bounds.height > 0))
        return {};
    const double nx = r.x / bounds.width, ny = r.y / bounds.height;
    const double nw = r.width / bounds.width, nh = r.height / bounds.height;
    // Maps the rectangle's centre from 0..1 to -1..1. In a 720 x 480 view the right half has its
    // centre at 0.75 of the width, which gives tx 0.5 and ty 0.
    const float tx = static_cast<float>(2 * (nx + nw / 2) - 1);
    const float ty = static_cast<float>(-(2 * (ny + nh / 2) - 1));
    const float width = static_cast<float>(nw) * xScale, height = static_cast<float>(nh) * yScale;
    // The avatar itself already carries the smaller of the two scales from resetModelPosition, so
    // that one is divided out again. With xScale 3 and yScale 2 the whole view gives 2 / 2 * 0.8 =
    // 0.8, and its right half gives 1.5 / 2 * 0.8 = 0.6.
    const float s = (width <= height ? width : height) / std::min(xScale, yScale) * fittingMargin;
    SceneMatrix scale, move;
    scale(0, 0) = s;
    scale(1, 1) = s;
    move(3, 0) = tx;
    move(3, 1) = ty;
    // In row-vector order the scale comes first, so the shift is not scaled with it.
    return scale * move;
}

void AvatarViewer::handleSingleTap(GestureState state, Point location)
{
    if (!withAvatar)
        return;
    // Any touch halts a spin that is still running, whatever the gesture goes on to do. The other
    // handlers do the same.
    stopInertiaTimer();
    if (state == GestureState::ended)
        scenePressed(location);
}

void AvatarViewer::handleLongPressGesture(GestureState state)
{
    if (!withAvatar || state != GestureState::began)
        return;
    stopInertiaTimer();
    if (allowedGestures != AvatarViewerGestures::none)
        resetModelPosition();
}

// The magnification counts from the start of the gesture, so each event is turned into a factor
// relative to the one before. Going from 0 to 0.1 and on to 0.25 zooms by 1.1 and then by 1.15.
void AvatarViewer::handlePinchGesture(GestureState state, double magnification)
{
    if (!withAvatar)
        return;
    stopInertiaTimer();
    if (state == GestureState::began) {
        previousScaleFactor_ = 0;
        return;
    }
    if (state == GestureState::ended)
        return;
    const float factor = static_cast<float>(1 - (previousScaleFactor_ - magnification));
    // Remembered even when zooming is not allowed, so that enabling it in the middle of a gesture
    // does not cause a jump.
    previousScaleFactor_ = magnification;
    if (allowedGestures == AvatarViewerGestures::all)
        zoomModel(factor);
}

void AvatarViewer::handleRotateGesture(GestureState state, double& rotationRadians)
{
    if (!withAvatar)
        return;
    stopInertiaTimer();
    if (state == GestureState::began || state == GestureState::ended)
        return;
    if (allowedGestures == AvatarViewerGestures::all)
        rotateZModel(static_cast<float>(-rotationRadians / degree));
    // Handed back as zero so that the next event carries only the turn made since this one. This
    // happens even if turning is not allowed, otherwise the angle would pile up.
    rotationRadians = 0;
}

// One gesture serves three purposes. Without dragging it moves the avatar; with dragging it either
// reports an offset to the delegate, under useTraceAnimation, or turns the avatar and lets it spin
// on when the finger lifts.
void AvatarViewer::handlePanGesture(PanGesture& pan)
{
    if (!withAvatar)
        return;
    stopInertiaTimer();
    if (!dragging) {
        if (allowedGestures == AvatarViewerGestures::all)
            moveModel(pan);
        return;
    }
    if (pan.state == GestureState::began) {
        previousRotatePoint_ = pan.translation;
        return;
    }
    if (allowedGestures == AvatarViewerGestures::none)
        return;
    const std::shared_ptr<AvatarTranslationDelegate> delegate = animationDelegate.lock();
    if (pan.state == GestureState::ended) {
        if (useTraceAnimation) {
            if (delegate)
                delegate->translationIsOver();
        } else {
            addInertiaRotation(pan.velocity);
        }
        return;
    }
    if (useTraceAnimation) {
        const Rect& area = contentAreaField();
        // The distance from the centre of the content area as a fraction of the frame. In a 720 x
        // 480 view filled by its area, a finger at (540, 240) gives (0.25, 0).
        const Point offset{(pan.location.x - (area.x + 0.5 * area.width)) / frame().width,
                           (pan.location.y - (area.y + 0.5 * area.height)) / frame().height};
        if (delegate)
            delegate->animateTranslation(offset);
        return;
    }
    // Previous minus current, so a drag to the right from 10 to 16 gives -6. inertiaTick divides
    // by a negative number to keep the same sign.
    const Point d{previousRotatePoint_.x - pan.translation.x, previousRotatePoint_.y - pan.translation.y};
    previousRotatePoint_ = pan.translation;
    rotateWithVector(d);
}

void AvatarViewer::rotateWithVector(Point d)
{
    if (allowedGestures != AvatarViewerGestures::none)
        rotateModel(d);
}

// The viewer has no timer of its own. The hook is told when a spin begins and ends, and
// inertiaTick has to be called from outside in between.
void AvatarViewer::addInertiaRotation(Point velocity)
{
    inertiaVelocity_ = velocity;
    inertiaRunning_ = true;
    if (inertiaTimerHook)
        inertiaTimerHook(true);
}

void AvatarViewer::inertiaTick()
{
    if (!inertiaRunning_)
        return;
    Point v = inertiaVelocity_;
    const float speed = std::sqrt(static_cast<float>(v.x * v.x + v.y * v.y));
    // Slower spins lose speed faster, down to a factor of 0.92. At 1000 the factor is 0.98 and
    // leaves 980, while at 100 it would be 0.89 and is raised to 0.92. A speed of zero gives minus
    // infinity, which is raised likewise, and the spin then ends below.
    double k = static_cast<double>(-10.0f / speed) + 0.99;
    k = std::max(k, 0.92);
    v = {k * v.x, k * v.y};
    inertiaVelocity_ = v;
    if (std::fabs(v.x) + std::fabs(v.y) > 50)
        rotateWithVector({v.x / -245 * M_PI * 2, v.y / -245 * M_PI * 2});
    else
        stopInertiaTimer();
}

void AvatarViewer::stopInertiaTimer()
{
    // The hook hears about the end of a spin once, although every gesture event calls this.
    if (!inertiaRunning_)
        return;
    inertiaRunning_ = false;
    if (inertiaTimerHook)
        inertiaTimerHook(false);
}

SCNAvatarViewer::SCNAvatarViewer()
{
    sceneView.scene = std::make_shared<scene::Scene>();
}

SCNAvatarViewer::~SCNAvatarViewer()
{
    sceneView.scene.reset();
    std::fprintf(stderr, "deinit SCNAvatarViewer\n");
}

void SCNAvatarViewer::setAvatarRenderer(std::weak_ptr<SCNAvatarRenderer> renderer)
{
    avatarRenderer_ = std::move(renderer);
    warmUpRenderer();
}

// Sets rendererWarmed from the main queue, not at once. The viewer counts as initialized when both
// this and viewerReady hold; whichever comes second calls the handler. The weak pointer lets the
// viewer go away before the queue gets there.
void SCNAvatarViewer::warmUpRenderer()
{
    kit::MainQueue::post([weak = weak_from_this()] {
        if (const std::shared_ptr<SCNAvatarViewer> viewer = weak.lock()) {
            viewer->rendererWarmed = true;
            if (viewer->viewerReady && viewer->viewerInitializedHandler)
                viewer->viewerInitializedHandler();
        }
    });
}

// Comes with every applyBackground, so once the renderer is warm the handler runs again on each
// later change of background.
void SCNAvatarViewer::becomeReadyIfWarmed()
{
    viewerReady = true;
    if (rendererWarmed && viewerInitializedHandler)
        viewerInitializedHandler();
}

void SCNAvatarViewer::setAvatarNode(const std::shared_ptr<AvatarNode>& node)
{
    if (const std::shared_ptr<AvatarNode> current = avatarNode_.lock())
        current->node()->removeFromParent();
    withAvatar = true;
    useTraceAnimation = false;
    // Held weakly, so whoever made the avatar has to keep it alive. Once it is gone, blendshapes
    // sent here are dropped.
    avatarNode_ = node;
}

void SCNAvatarViewer::processNextFrame()
{
    lastStep_ = std::chrono::steady_clock::now();
    // Scene time moves by a fixed thirtieth of a second per step, however much real time has
    // passed. Animations therefore depend on how many frames are stepped.
    sceneView.sceneTime += 1.0 / 30;
    if (sceneView.animationPlayer)
        sceneView.animationPlayer->apply(sceneView.sceneTime);
}

void SCNAvatarViewer::beginOffscreenFrame()
{
    // Advances the scene only if the last step is at least a thirtieth of a second old. Frames
    // requested faster than that share one step and do not speed up the animation.
    if (std::chrono::steady_clock::now() - lastStep_ >= std::chrono::microseconds(33'333))
        processNextFrame();
}

void SCNAvatarViewer::setAvatarBlendshapes(const AvatarBlendshapes& blendshapes)
{
    if (const std::shared_ptr<AvatarNode> node = avatarNode_.lock())
        node->setBlendshapes(blendshapes);
}

void SCNAvatarViewer::setAvatarBlendshapes(const AvatarBlendshapes& blendshapes, const scene::Mat4& transform)
{
    if (const std::shared_ptr<AvatarNode> node = avatarNode_.lock())
        node->setBlendshapes(blendshapes, transform);
}

SCN3DAvatarViewer::SCN3DAvatarViewer(const Rect& frame)
{
    AvatarViewer::setFrame(frame);
}

// Viewers must be created here. commonInit takes a weak pointer to the viewer, which would still
// be empty inside the constructor because no shared pointer owns the object yet.
std::shared_ptr<SCN3DAvatarViewer> SCN3DAvatarViewer::make(const Rect& frame)
{
    auto viewer = std::make_shared<SCN3DAvatarViewer>(frame);
    viewer->commonInit();
    return viewer;
}

void SCN3DAvatarViewer::commonInit()
{
    const Rect& bounds = frame();
    nodeScaler.bounds = {0, 0, bounds.width, bounds.height};
    nodeScaler.initialCameraMatrix = perspectiveMatrix(45, bounds.width, bounds.height);
    buildScene();
    // The crack overlay joins the scene a second later, so that the first frames come without it.
    static kit::SerialQueue timer("com.vendrill.plumora.viewerTimer");
    // The wait blocks this queue's thread, not the main one. All viewers share the queue, so the
    // overlays of viewers made together appear one after another.
    timer.async([weak = weak_from_this()] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        kit::MainQueue::post([weak] {
            if (const auto viewer = std::static_pointer_cast<SCN3DAvatarViewer>(weak.lock()))
                viewer->glassCrack();
        });
    });
}

void SCN3DAvatarViewer::buildScene()
{
    sceneView.scene = std::make_shared<scene::Scene>();
    scene::Node& root = *sceneView.scene->rootNode();
    cameraNode->camera = std::make_shared<scene::Camera>();
    cameraNode->camera->zNear = 0.001f;
    cameraNode->camera->zFar = 100;
    cameraNode->camera->saturation = 1.2f;
    // The avatar shows its texture's own colours; the camera's saturation shapes the background.
    cameraNode->camera->saturatesSurfaces = false;
    cameraNode->setPosition({0, 0, 1.5f});
    root.addChild(cameraNode);
    sceneView.pointOfView = cameraNode;
    // The two lights stand in the same place and are turned 20 degrees to either side.
    addLight(root, directionalLightNode, -0.3490658503988659f);
    addLight(root, directionalLight2Node, 0.3490658503988659f);
    auto ambient = scene::Node::make();
    ambient->light = std::make_shared<scene::Light>();
    ambient->light->type = scene::LightType::ambient;
    ambient->light->intensity = 100;
    ambient->setPosition({1, 1, 1});
    root.addChild(ambient);
}

// Creates the overlay at the first call, whether that is the delayed one from commonInit or an
// earlier use, and adds it to the scene that exists at that moment.
GlassCrack& SCN3DAvatarViewer::glassCrack()
{
    if (!glassCrack_) {
        glassCrack_ = std::make_unique<GlassCrack>();
        if (sceneView.scene)
            sceneView.scene->rootNode()->addChild(glassCrack_->node());
    }
    return *glassCrack_;
}

void SCN3DAvatarViewer::setContentAreaField(const Rect& area)
{
    AvatarViewer::setContentAreaField(area);
    updateCameraProjection();
}

// Updates the scaler only. The camera takes on the new proportions at the next
// updateCameraProjection, which setContentAreaField and setAvatarNode call.
void SCN3DAvatarViewer::setFrame(const Rect& frame)
{
    AvatarViewer::setFrame(frame);
    nodeScaler.bounds = {0, 0, frame.width, frame.height};
    nodeScaler.initialCameraMatrix = perspectiveMatrix(45, frame.width, frame.height);
}

void SCN3DAvatarViewer::updateCameraProjection()
{
    if (!cameraNode->camera)
        return;
    const SceneMatrix fit = nodeScaler.fittingMatrix(contentAreaField());
    cameraNode->camera->projectionTransform = (nodeScaler.initialCameraMatrix * fit).toScene() * translateCameraMatrix;
}

// Sets the camera and background up for the call frame after putting the screen's values aside.
// Calls must not be nested: a second one before endOffscreenFrame would save the call's values as
// the screen's.
void SCN3DAvatarViewer::beginOffscreenFrame()
{
    SCNAvatarViewer::beginOffscreenFrame();
    if (!sceneView.scene || !cameraNode->camera)
        return;
    // A scaler of a new 720 x 480 view, fitting into all of it. The avatar's own scale stays: for a head taller
    // than wide it follows the visible height, which is the same in every view of this camera.
    const SCNNodeScaler call;
    screenProjection_ = cameraNode->camera->projectionTransform;
    // Fitting into the whole view cancels the scaler's own scales and leaves just the margin, so
    // this scaler needs neither a node nor updateScales.
    cameraNode->camera->projectionTransform =
        (call.initialCameraMatrix * call.fittingMatrix(call.bounds)).toScene() * translateCameraMatrix;
    screenBackgroundTransform_ = sceneView.scene->background.contentsTransform;
    if (backgroundFit_)
        sceneView.scene->background.contentsTransform =
            backgroundTransform(SCNAvatarRenderer::renderWidth, SCNAvatarRenderer::renderHeight);
    sceneView.windowPart.reset();
    if (showsCallFrames && screenProjection_)
        if ((sceneView.windowPart = partShownOnScreen(*screenProjection_, *cameraNode->camera->projectionTransform,
                                                      screenBackgroundTransform_)))
            sceneView.windowPart->take = showsCallFrames;
}

// Finds out whether the screen shows exactly a middle strip of the call frame, in which case the
// picture can be taken from that frame. The result is empty if the two views differ in more than
// their width.
std::optional<WindowPart> SCN3DAvatarViewer::partShownOnScreen(const scene::Mat4& screenProjection,
                                                               const scene::Mat4& callProjection,
                                                               const scene::Mat4& screenBackground) const
{
    constexpr double callWidth = SCNAvatarRenderer::renderWidth, callHeight = SCNAvatarRenderer::renderHeight;
    const double width = frame().width, height = frame().height;
    if (!(width > 0) || !(height > 0))
        return std::nullopt;
    // The screen shows the frame's whole height and, across, as much as its sides leave.
    const double areaWidth = callHeight * width / height;
    // A screen wider in proportion than the frame would need parts the frame does not have. The
    // small allowance absorbs rounding when both have the same proportions.
    if (areaWidth > callWidth * (1 + 1e-6))
        return std::nullopt;
    // Then a point lies on the screen as on the frame when its clip x is the frame's times `across`, and the rest of
    // its clip coordinates are the frame's (the projections' matrices are row-vector, so x is their first column).
    const float across = static_cast<float>(callWidth * height / (callHeight * width));
    // Allows an absolute and a relative difference, since the two matrices come from separate
    // float calculations and entries near zero would fail a purely relative test.
    const auto near = [](float a, float b) {
        return std::abs(a - b) <= 1e-5f + 1e-4f * std::max(std::abs(a), std::abs(b));
    };
    for (int row = 0; row < 4; ++row) {
        if (!near(screenProjection(row, 0), across * callProjection(row, 0)))
            return std::nullopt;
        for (int column = 1; column < 4; ++column)
            if (!near(screenProjection(row, column), callProjection(row, column)))
                return std::nullopt;
    }
    WindowPart part;
    // With a 720 x 480 frame and a screen of 360 x 480 the strip is 360 wide and starts at 180.
    part.area = {(callWidth - areaWidth) / 2, 0, areaWidth, callHeight};
    // The background's coordinates run from 0 to 1 across the screen, which is the area's width of the frame.
    scene::Mat4 toScreen = scene::Mat4::scaling({static_cast<float>(callWidth / areaWidth), 1, 1});
    // In the same example the frame's coordinate is doubled and lowered by 0.5, so 0.25 becomes 0
    // and 0.75 becomes 1, the edges of the strip.
    toScreen(3, 0) = static_cast<float>(-part.area.x / areaWidth);
    part.backgroundTransform = toScreen * screenBackground;
    return part;
}

void SCN3DAvatarViewer::endOffscreenFrame()
{
    if (!sceneView.scene || !cameraNode->camera)
        return;
    cameraNode->camera->projectionTransform = screenProjection_;
    sceneView.scene->background.contentsTransform = screenBackgroundTransform_;
    sceneView.windowPart.reset();
}

// Stretches the background's coordinates along one axis so that the picture keeps its proportions.
// A 960 x 480 picture in a 720 x 480 view gets 0.75 across with byWidth, which shows three
// quarters of its width, and otherwise about 1.33 down, where the picture covers three quarters of
// the height.
scene::Mat4 SCN3DAvatarViewer::backgroundTransform(double viewWidth, double viewHeight) const
{
    scene::Mat4 transform = scene::Mat4::identity();
    if (!backgroundFit_ || viewWidth <= 0 || viewHeight <= 0)
        return transform;
    const BackgroundFit& fit = *backgroundFit_;
    if (fit.byWidth)
        transform.m[0] = static_cast<float>(1 / ((viewHeight / fit.height) * fit.width / viewWidth));
    else
        transform.m[5] = static_cast<float>(1 / ((viewWidth / fit.width) * fit.height / viewHeight));
    return transform;
}

void SCN3DAvatarViewer::setAvatarNode(const std::shared_ptr<AvatarNode>& node)
{
    SCNAvatarViewer::setAvatarNode(node);
    if (!node)
        return;
    const std::shared_ptr<scene::Node>& shown = node->node();
    // The pivot goes to the middle of the box, so that turning and zooming happen around the
    // avatar's centre. It has to be in place before resetModelPosition, whose transforms are built
    // on it.
    if (const std::optional<scene::BoundingBox> box = shown->boundingBox())
        shown->setPivot(scene::Mat4::translation((box->min + box->max) * 0.5f));
    shown->castsShadow = true;
    if (sceneView.scene)
        sceneView.scene->rootNode()->addChild(shown);
    // The avatar may outlive the viewer, so its handler holds the viewer weakly.
    node->avatarUpdateHandler = [weak = std::weak_ptr<SCNAvatarViewer>(shared_from_this())] {
        if (const auto viewer = weak.lock())
            viewer->resetModelPosition();
    };
    // The order matters: this call computes the scales from the new node, and
    // updateCameraProjection then fits with them.
    resetModelPosition();
    updateCameraProjection();
}

namespace {

/// Gives the node this transform after its pivot: the node's own transform view folds the pivot in.
void placeAfterPivot(scene::Node& node, const scene::Mat4& transform)
{
    node.setTransform(scene::inverse(node.pivot()) * transform);
}

} // namespace

// avatarTransform is the one record of where the avatar stands. Gestures change it and then come
// here, so a transform set directly on the node is lost at the next gesture.
void SCN3DAvatarViewer::applyAvatarTransform()
{
    if (const std::shared_ptr<AvatarNode> node = avatarNode())
        placeAfterPivot(*node->node(), avatarTransform);
}

void SCN3DAvatarViewer::rotateModel(Point d)
{
    // Vertical movement tips the avatar around its x axis and horizontal movement turns it around
    // y, a third of a degree per unit. Multiplying from the left applies the turn before the
    // existing scale and shift, so the avatar turns in place.
    avatarTransform = rotation(radians(static_cast<float>(d.y / 3)), {1, 0, 0}) * avatarTransform;
    applyAvatarTransform();
    avatarTransform = rotation(radians(static_cast<float>(d.x / 3)), {0, 1, 0}) * avatarTransform;
    applyAvatarTransform();
}

void SCN3DAvatarViewer::rotateZModel(float degrees)
{
    avatarTransform = rotation(radians(degrees), {0, 0, 1}) * avatarTransform;
    applyAvatarTransform();
}

void SCN3DAvatarViewer::zoomModel(float factor)
{
    avatarTransform = scene::Mat4::scaling({factor, factor, factor}) * avatarTransform;
    applyAvatarTransform();
}

void SCN3DAvatarViewer::moveModel(PanGesture& pan)
{
    const double width = frame().width, height = frame().height;
    if (width > 0 && height > 0) {
        const double kx = width > height ? width / height : 1;
        const double ky = height > width ? height / width : 1;
        // Together with kx and ky both axes are divided by the shorter side, so equal drags move
        // the avatar equally far either way. In a 720 x 480 view 72 points across give -2 * 72 *
        // 1.5 / 720 = -0.3.
        avatarTransform.m[12] += static_cast<float>(-2 * pan.translation.x * kx / width);
        avatarTransform.m[13] += static_cast<float>(2 * pan.translation.y * ky / height);
        applyAvatarTransform();
    }
    // Cleared so that the next event brings only the distance added since, as the moves are summed
    // up in the matrix.
    pan.translation = {};
}

// Drops all turns, zooms and moves, and puts the avatar in the middle at the size that fits the
// view.
void SCN3DAvatarViewer::resetModelPosition()
{
    const std::shared_ptr<AvatarNode> node = avatarNode();
    float s = 1;
    if (node) {
        // The old transform has to go first, because the centre is converted to scene coordinates
        // below and would otherwise still contain the earlier gestures.
        placeAfterPivot(*node->node(), scene::Mat4::identity());
        nodeScaler.node = node->node();
        nodeScaler.updateScales();
        // The smaller scale makes the avatar fit in both directions.
        s = nodeScaler.yScale < nodeScaler.xScale ? nodeScaler.yScale : nodeScaler.xScale;
    }
    if (!sceneView.scene || !node)
        return;
    const scene::BoundingSphere sphere = node->node()->boundingSphere();
    const scene::Vec3 p = node->node()->convertPositionTo(sphere.center, sceneView.scene->rootNode().get());
    avatarTransform = scene::Mat4::scaling({s, s, s}) * scene::Mat4::translation(-p);
    applyAvatarTransform();
}

// Brings the scene in line with backgroundContent. Image and colour are reset first, so empty
// content or a null image ends up as plain black. It also marks the viewer as ready, so a viewer
// counts as initialized only after some background has been applied.
void SCN3DAvatarViewer::applyBackground()
{
    if (sceneView.scene) {
        scene::Background& background = sceneView.scene->background;
        background.image.reset();
        background.color = {0, 0, 0, 1};
        if (const auto* color = std::get_if<scene::Vec4>(&backgroundContent))
            background.color = *color;
        else if (const auto* image = std::get_if<std::shared_ptr<const scene::Image>>(&backgroundContent))
            background.image = *image;
    }
    becomeReadyIfWarmed();
}

void SCN3DAvatarViewer::loadLightingEnvironment(std::shared_ptr<const scene::Image> image)
{
    // The redraw takes a while on large pictures, so it runs off the main thread; the scene takes the result there.
    static kit::SerialQueue queue("com.vendrill.plumora.lightingEnvironment");
    // The queue takes one job at a time, so pictures requested in quick succession are finished in
    // the order of the requests.
    queue.async([weak = weak_from_this(), image = std::move(image)] {
        std::shared_ptr<const scene::Image> environment =
            image ? resized(*image, environmentWidth, environmentHeight) : nullptr;
        // Covers both a call without an image and a picture with no pixels, for which resized
        // returns null.
        if (!environment)
            environment = bundleImage("environment.jpg");
        kit::MainQueue::post([weak, environment] {
            const auto viewer = std::static_pointer_cast<SCN3DAvatarViewer>(weak.lock());
            if (viewer && viewer->sceneView.scene) {
                viewer->sceneView.scene->lightingEnvironment.image = environment;
                viewer->sceneView.scene->lightingEnvironment.intensity = 1;
                // The two lights and the ambient light already give a face turned to the camera its texture's
                // colour; the surroundings show in the reflections.
                viewer->sceneView.scene->lightingEnvironment.lightsSurfaces = false;
            }
        });
    });
}

void SCN3DAvatarViewer::setAvatarBackgroundColor(std::optional<scene::Vec4> color)
{
    backgroundContent = color ? decltype(backgroundContent)(*color) : decltype(backgroundContent)();
    if (cameraNode->camera)
        cameraNode->camera->saturation = color ? 1.1f : 1.0f;
    // A colour has no surroundings to reflect, so the bundled ones are loaded, unless the scene
    // already has an environment, which is then kept.
    if (!sceneView.scene || !sceneView.scene->lightingEnvironment.image)
        loadLightingEnvironment(nullptr);
    applyBackground();
}

void SCN3DAvatarViewer::setAvatarBackgroundImage(std::shared_ptr<const scene::Image> image)
{
    backgroundContent = image;
    if (sceneView.scene && image && image->width > 0 && image->height > 0) {
        backgroundFit_ = BackgroundFit{double(image->width), double(image->height), false};
        sceneView.scene->background.contentsTransform = backgroundTransform(frame().width, frame().height);
    }
    // A picture passed in directly is only shown; the reflections come from the bundled
    // environment. With setAvatarBackgroundId the picture itself provides them.
    loadLightingEnvironment(nullptr);
    applyBackground();
}

void SCN3DAvatarViewer::setAvatarBackgroundId(const std::string& id)
{
    if (!kit::isPlainName(id)) {
        LOG(WARNING) << "The background \"" << id << "\" is not a plain name";
        return;
    }
    // The length of the id decides where the picture is looked up: up to 10 characters mean a
    // bundled JPEG, longer ids a PNG in the user's backgrounds folder.
    const std::shared_ptr<const scene::Image> image =
        id.size() < 11 ? bundleImage(id + ".jpg") : loadImage(backgroundImageURL(id));
    if (sceneView.scene) {
        backgroundFit_ = BackgroundFit{};
        sceneView.scene->background.contentsTransform = backgroundTransform(frame().width, frame().height);
    }
    if (!image)
        return;
    // Half the blur radius is the standard deviation, and the filter reaches three of them.
    backgroundContent = scene::blurred(*image, 3 * blurRadius * 0.5f);
    // Passes on the sharp picture, not the blurred copy that is shown behind the avatar.
    loadLightingEnvironment(image);
    applyBackground();
}

void SCN3DAvatarViewer::processNextFrame()
{
    // The base class has to go first, since it advances the scene time that snow, crack and reveal
    // are updated with.
    SCNAvatarViewer::processNextFrame();
    const double now = sceneView.sceneTime;
    if (snowParticles && snowNode->parent())
        snowParticles->update(now);
    if (glassCrack_)
        glassCrack_->update(now);
    if (const std::shared_ptr<AvatarNode> node = avatarNode())
        node->updateReveal(now);
}

void SCN3DAvatarViewer::setHolidayMode(bool on)
{
    AvatarViewer::setHolidayMode(on);
    if (on) {
        if (sceneView.scene) {
            // Set on the scene only. backgroundContent keeps the user's choice, and
            // applyBackground brings it back when the mode is turned off.
            sceneView.scene->background.image = bundleImage("holiday_ny.jpg");
        }
        if (snowParticles) {
            std::random_device seed;
            // The snow drifts sideways with a strength and direction drawn anew each time the mode
            // is turned on.
            std::uniform_real_distribution<float> wind(-1, 1);
            snowParticles->acceleration = {wind(seed), 0, 0};
        }
        snowNode->setPosition({0, 2, -0.3f});
        if (snowParticles)
            snowNode->addChild(snowParticles->node());
        if (sceneView.scene)
            sceneView.scene->rootNode()->addChild(snowNode);
        return;
    }
    applyBackground();
    snowNode->removeFromParent();
    // Takes the first child each time instead of iterating, because removing a child changes the
    // very list being walked.
    while (!snowNode->children().empty())
        snowNode->children().front()->removeFromParent();
    if (snowParticles)
        snowParticles->reset();
}

// Despite its name this returns a plain file path, as do the two functions below.
std::string backgroundsFolderURL()
{
    return vendrill::userFolder("XDG_DATA_HOME", ".local/share", "a folder for the backgrounds") +
           "/plumora/backgrounds";
}

namespace {
// Refuses ids that could point outside the backgrounds folder, by throwing invalid_argument. The
// ending is checked along with the id, as both together form the file name.
std::string backgroundFile(const std::string& id, const std::string& ending)
{
    if (!kit::isPlainName(id + ending) || id.find("..") != std::string::npos)
        throw std::invalid_argument("The background id \"" + id + "\" is not a plain file name");
    return backgroundsFolderURL() + "/" + id + ending;
}
} // namespace

std::string backgroundImageURL(const std::string& id)
{
    return backgroundFile(id, ".png");
}

std::string backgroundThumbnailURL(const std::string& id)
{
    return backgroundFile(id, "_thumbnail.png");
}

} // namespace plumora
