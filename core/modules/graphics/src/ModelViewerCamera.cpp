// The viewer's camera: fitting the models into the rendering area, the matrices, and the gestures with inertia.

#include "graphics/ModelViewerRenderer.h"

#include "GlBuffers.h"
#include "base/Check.h"

#include <algorithm>
#include <cmath>

namespace vendrill {
namespace {

// Texture corners in the same order as the corners of the quad in setVideoCapturingArea; the two
// must change together.
constexpr float kTextureRotatedVertices[8] = {0, 0, 1, 0, 0, 1, 1, 1};
constexpr float kDegrees = 0.017453292f;
constexpr float kNear = 0.01f, kFar = 1000.f;
constexpr float kCameraMargin = 1.5f;
constexpr float kFitMargin = 0.9f;
constexpr float kFlingDivisor = 3.5e7f;
constexpr float kInertiaDecay = 0.93f;
constexpr float kInertiaStop = 1e-9f;

cv::Matx44f translation(float x, float y, float z)
{
    cv::Matx44f m = cv::Matx44f::eye();
    m(0, 3) = x;
    m(1, 3) = y;
    m(2, 3) = z;
    return m;
}

cv::Matx44f scaling(float x, float y, float z)
{
    cv::Matx44f m = cv::Matx44f::eye();
    m(0, 0) = x;
    m(1, 1) = y;
    m(2, 2) = z;
    return m;
}

/// Rotation by `angle` radians about the unit axis (right-handed).
cv::Matx44f rotationAbout(cv::Vec3f axis, float angle)
{
    // A zero axis has no direction to turn about and would divide by zero below, so it yields no
    // rotation.
    const float length = static_cast<float>(cv::norm(axis));
    if (length == 0)
        return cv::Matx44f::eye();
    axis /= length;
    const float c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    const float x = axis[0], y = axis[1], z = axis[2];
    return {t * x * x + c,
            t * x * y - s * z,
            t * x * z + s * y,
            0,
            t * x * y + s * z,
            t * y * y + c,
            t * y * z - s * x,
            0,
            t * x * z - s * y,
            t * y * z + s * x,
            t * z * z + c,
            0,
            0,
            0,
            0,
            1};
}

// Builds a right-handed view matrix that looks along negative z. `up` must not be parallel to the
// line of sight, or the side vector vanishes. With the eye at (0, 0, 3.5) looking down z, the
// origin ends up at z = -3.5.
cv::Matx44f lookAt(cv::Vec3f eye, cv::Vec3f target, cv::Vec3f up)
{
    const cv::Vec3f forward = cv::normalize(target - eye);
    const cv::Vec3f side = cv::normalize(forward.cross(up));
    const cv::Vec3f upward = side.cross(forward);
    return {side[0],     side[1],     side[2],     -side.dot(eye),   upward[0], upward[1], upward[2], -upward.dot(eye),
            -forward[0], -forward[1], -forward[2], forward.dot(eye), 0,         0,         0,         1};
}

cv::Vec3f row3(const cv::Matx44f& m, int row)
{
    return {m(row, 0), m(row, 1), m(row, 2)};
}

} // namespace

using gl::deleteBuffer;
using gl::makeStaticBuffer;

// The size spans all models, but the centre is the mean of their own centres, not the middle of
// that span. Two models covering x from -1 to 1 and from 1 to 7 give a width of 8 and a centre of
// 2, not 3. Without models both stay zero.
void ModelViewerRenderer::getModelsBoundingBox(cv::Vec3f& size, cv::Vec3f& centre)
{
    LOG(INFO) << "void ModelViewerRenderer::getModelsBoundingBox(cv::Vec3f &, cv::Vec3f &)";
    size = centre = cv::Vec3f(0, 0, 0);
    if (models_.empty())
        return;
    cv::Vec3f low(models_[0]->mesh->minimum), high(models_[0]->mesh->maximum);
    for (const auto& model : models_)
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = std::min(low[axis], model->mesh->minimum[axis]);
            high[axis] = std::max(high[axis], model->mesh->maximum[axis]);
            centre[axis] += model->mesh->centre[axis];
        }
    size = high - low;
    centre /= static_cast<float>(models_.size());
}

// Fits all models into the rendering area and discards the user's turning, zooming and moving
// along with any running fling. It has to run again whenever the viewport or the area changes,
// because the scales depend on both.
void ModelViewerRenderer::ResetCameraPosition()
{
    LOG(INFO) << "void ModelViewerRenderer::ResetCameraPosition()";
    rotation_ = areaOffset_ = cv::Matx44f::eye();
    cv::Vec3f size, centre;
    getModelsBoundingBox(size, centre);
    const double t = std::tan(fieldOfView_ * M_PI / 180.0 / 2);
    float scaleX = 1, scaleY = 1, fit = 1;
    // An empty viewport or a flat extent would divide by zero, so the scale then stays 1.
    if (viewportWidth_ != 0 && viewportHeight_ != 0 && size[0] != 0 && size[1] != 0) {
        // Height visible at the distance of half the depth plus the margin. With t = 0.5 and a
        // size of 2 x 2 x 1 it is 0.5 * 2 * 2 = 2; in a 500 x 1000 viewport scaleY is then 1 and
        // scaleX 0.5, so the width decides the fit.
        const float visible = static_cast<float>(t * (0.5 * size[2] + kCameraMargin) * 2);
        scaleY = visible / size[1];
        scaleX = visible / size[0] * (static_cast<float>(viewportWidth_) / static_cast<float>(viewportHeight_));
        fit = std::min(scaleY, scaleX);
    }
    fitScale_ = scaling(fit, fit, fit);
    centring_ = translation(-centre[0], -centre[1], -centre[2]);
    view_ = lookAt({0, 0, size[2] + kCameraMargin}, {0, 0, -1}, {0, 1, 0});
    lights_[0] = {-2, 0.15f, 4};
    lights_[1] = {2, 0.15f, 4};
    lights_[2] = {1.5f, 1, 1};
    lights_[3] = {-1.5f, 1, 1};
    velocityX_ = velocityY_ = 0;
    inertia_ = false;
    resetProjectionMatrix();
    // No area has been set yet, so the whole viewport is used.
    if (areaWidth_ == 0 && areaHeight_ == 0) {
        areaCentreX_ = areaCentreY_ = 0.5f;
        areaWidth_ = areaHeight_ = 1;
    }
    // Area centres run from 0 to 1 and clip space from -1 to 1: 0.5 means no shift and 0.75 a
    // shift of 0.5.
    areaOffset_ = translation(2 * areaCentreX_ - 1, 2 * areaCentreY_ - 1, 0);
    float zoom = 1;
    if (viewportWidth_ != 0 && viewportHeight_ != 0)
        zoom = kFitMargin * std::min(scaleY * areaHeight_, areaWidth_ * scaleX) / fit;
    areaZoom_ = scaling(zoom, zoom, 1);
    matricesDirty_ = true;
}

void ModelViewerRenderer::resetProjectionMatrix()
{
    // An empty viewport has no aspect: the last projection stays rather than one of infinities.
    if (viewportWidth_ == 0 || viewportHeight_ == 0)
        return;
    const double h = fieldOfView_ * M_PI / 180.0 / 2;
    // Cotangent of half the vertical field of view; the width follows from the aspect ratio.
    // Rebuilding the matrix also discards the shifts that onMove multiplied into it.
    const float c = static_cast<float>(std::cos(h) / std::sin(h));
    projection_ = cv::Matx44f::zeros();
    projection_(0, 0) = c * static_cast<float>(viewportHeight_) / static_cast<float>(viewportWidth_);
    projection_(1, 1) = c;
    projection_(2, 2) = -(kFar + kNear) / (kFar - kNear);
    projection_(3, 2) = -1;
    projection_(2, 3) = -2 * kFar * kNear / (kFar - kNear);
    matricesDirty_ = true;
}

// Rebuilds the derived matrices only after something changed. The rightmost factor acts first:
// centre, turn, scale, view, project, then zoom and shift into the rendering area.
void ModelViewerRenderer::recalculateMatrices()
{
    if (!matricesDirty_)
        return;
    liveFrame_ = false;
    model_ = fitScale_ * rotation_ * centring_;
    modelInverseTranspose_ = model_.inv().t();
    viewInverse_ = view_.inv();
    mvp_ = areaOffset_ * areaZoom_ * projection_ * view_ * model_;
    matricesDirty_ = false;
}

// Turns about the screen's axes, however the model is already turned. Row i of rotation_ is the
// screen axis i expressed in model space, so multiplying on the right by a turn about it equals a
// turn about the screen axis on the left. Each step reads the rows again because the previous one
// changed them. Angles are in radians.
void ModelViewerRenderer::doSimpleRotation(float a, float b, float c)
{
    rotation_ = rotation_ * rotationAbout(row3(rotation_, 0), a);
    rotation_ = rotation_ * rotationAbout(row3(rotation_, 1), b);
    rotation_ = rotation_ * rotationAbout(row3(rotation_, 2), c);
    matricesDirty_ = true;
}

void ModelViewerRenderer::onRotate(float x, float y, float z)
{
    const std::lock_guard lock(renderMutex_);
    doSimpleRotation(x * kDegrees, y * kDegrees, z * kDegrees);
    clearRotationVelocity();
}

void ModelViewerRenderer::onRotate(float angle)
{
    const std::lock_guard lock(renderMutex_);
    rotation_ = rotation_ * rotationAbout(row3(rotation_, 2), angle * kDegrees);
    matricesDirty_ = true;
    clearRotationVelocity();
}

void ModelViewerRenderer::onMove(float dx, float dy)
{
    const std::lock_guard lock(renderMutex_);
    if (viewportWidth_ == 0 || viewportHeight_ == 0)
        return;
    // The shift happens in view space, before the perspective divide, and y is negated because
    // screen rows grow downwards. The aspect factors make equal drags move equally: in a 1000 x
    // 500 viewport, 100 pixels give 2 * 100 * 2 / 1000 = 0.4 across and 2 * 100 / 500 = 0.4 down.
    projection_ = projection_ * translation(2 * dx * aspectX_ / static_cast<float>(viewportWidth_),
                                            -2 * dy * aspectY_ / static_cast<float>(viewportHeight_), 0);
    matricesDirty_ = true;
    clearRotationVelocity();
}

void ModelViewerRenderer::onZoom(float factor)
{
    const std::lock_guard lock(renderMutex_);
    // Only the first three columns are scaled, so w stays 1 for points. Factors accumulate: 2
    // followed by 0.5 restores the size.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 3; ++column)
            fitScale_(row, column) *= factor;
    matricesDirty_ = true;
    clearRotationVelocity();
}

void ModelViewerRenderer::moveModel(float dx, float dy, float dz)
{
    const std::lock_guard lock(renderMutex_);
    // The offset is in the model's own units and axes, since it is applied before the turn and the
    // scale.
    centring_ = centring_ * translation(dx, dy, dz);
    matricesDirty_ = true;
    clearRotationVelocity();
}

void ModelViewerRenderer::onFling(float vx, float vy)
{
    // The result is radians per microsecond: 3500 / 3.5e7 is 0.0001 degrees, or about 1.7e-6
    // radians, per microsecond.
    velocityX_ = vx / kFlingDivisor * kDegrees;
    velocityY_ = vy / kFlingDivisor * kDegrees;
    flingTime_ = clock();
    inertia_ = true;
}

void ModelViewerRenderer::applyInertiaStep()
{
    if (!inertia_)
        return;
    const auto elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - flingTime_).count();
    const float elapsed = static_cast<float>(elapsedNs / 1000);
    // Vertical speed turns about the x axis and horizontal speed about the y axis.
    doSimpleRotation(elapsed * velocityY_, elapsed * velocityX_, 0);
    // The decay is per call, not per unit of time. A speed of 1e-6 falls below the stopping limit
    // of 1e-9 after 96 calls.
    velocityX_ *= kInertiaDecay;
    velocityY_ *= kInertiaDecay;
    if (velocityX_ > -kInertiaStop && velocityX_ < kInertiaStop && velocityY_ > -kInertiaStop &&
        velocityY_ < kInertiaStop)
        inertia_ = false;
}

cv::Vec2f ModelViewerRenderer::applyInertialRotation()
{
    applyInertiaStep();
    return {velocityX_, velocityY_};
}

void ModelViewerRenderer::clearRotationVelocity()
{
    velocityX_ = velocityY_ = 0;
    inertia_ = false;
}

void ModelViewerRenderer::onHoldEnded()
{
    const std::lock_guard lock(renderMutex_);
    ResetCameraPosition();
}

// Copies turn, scale and centring but not projection, view or rendering area, so each viewer keeps
// its own viewport settings.
void ModelViewerRenderer::ApplyMatrixFromViewer(const ModelViewerRenderer* other)
{
    const std::lock_guard lock(renderMutex_);
    if (other == nullptr)
        return;
    rotation_ = other->rotation_;
    fitScale_ = other->fitScale_;
    centring_ = other->centring_;
    matricesDirty_ = true;
}

void ModelViewerRenderer::resizeOpenGL(int width, int height)
{
    LOG(INFO) << "virtual void ModelViewerRenderer::resizeOpenGL(int, int)"
              << " " << width << " " << height;
    const std::lock_guard lock(renderMutex_);
    viewportWidth_ = width;
    viewportHeight_ = height;
    // The zero size is already stored by now, which makes the other methods skip their divisions
    // until a real size arrives.
    if (width == 0 || height == 0)
        return;
    aspectX_ = height < width ? static_cast<float>(width) / static_cast<float>(height) : 1.f;
    aspectY_ = width < height ? static_cast<float>(height) / static_cast<float>(width) : 1.f;
    ResetCameraPosition();
    glViewport(0, 0, width, height);
}

// Takes the centre and size as fractions of the viewport, with y counted from the bottom. A zero
// size is ignored and the earlier area stays.
void ModelViewerRenderer::setRenderingArea(float centreX, float centreY, float width, float height)
{
    LOG(INFO) << "void ModelViewerRenderer::setRenderingArea(float, float, float, float)"
              << " " << width << " " << height;
    const std::lock_guard lock(renderMutex_);
    if (width == 0 || height == 0)
        return;
    areaCentreX_ = centreX;
    areaCentreY_ = centreY;
    areaWidth_ = width;
    areaHeight_ = height;
    ResetCameraPosition();
}

void ModelViewerRenderer::setVideoCapturingArea(int x, int y, int width, int height)
{
    LOG(INFO) << "void ModelViewerRenderer::setVideoCapturingArea(int, int, int, int)"
              << " " << width << " " << height;
    const std::lock_guard lock(renderMutex_);
    if (width == 0 || height == 0 || viewportWidth_ == 0 || viewportHeight_ == 0)
        return;
    const float W = static_cast<float>(viewportWidth_), H = static_cast<float>(viewportHeight_);
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    // Converts pixels counted from the top left. In a 1000 x 500 viewport, a 500 x 250 area at
    // (100, 50) gets the centre (0.35, 0.65) and size 0.5 x 0.5. The call locks renderMutex_ a
    // second time, so that mutex must be recursive.
    setRenderingArea((w * 0.5f + static_cast<float>(x)) / W, 1 - (h * 0.5f + static_cast<float>(y)) / H, w / W, h / H);
    if (videoUvBuffer_ == 0)
        videoUvBuffer_ = makeStaticBuffer(kTextureRotatedVertices, sizeof kTextureRotatedVertices);
    // The positions depend on the area and are rebuilt on every call, while the texture corners
    // never change and are uploaded once.
    deleteBuffer(videoPositionBuffer_);
    // Places the whole viewport so that the captured area exactly fills -1 to 1. For the same
    // numbers x runs from -1.4 to 2.6 and y from -2.6 to 1.4; pixel column 100 then falls on -1.4
    // + 4 * 0.1 = -1.
    const float x0 = -1 - 2 * static_cast<float>(x) / w, x1 = x0 + 2 * W / w;
    const float y1 = 1 + 2 * static_cast<float>(y) / h, y0 = y1 - 2 * H / h;
    const float quad[8] = {x0, y0, x1, y0, x0, y1, x1, y1};
    std::copy(std::begin(quad), std::end(quad), videoQuad_);
    videoPositionBuffer_ = makeStaticBuffer(videoQuad_, sizeof videoQuad_);
}

} // namespace vendrill
