#include "widgets/AvatarView.h"

#include "scene/RenderThread.h"
#include "scene/Scene.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QWindow>

#include <chrono>
#include <functional>
#include <iostream>

namespace plumora {
namespace {

/// How long the view keeps showing the call's last frame before it draws its own again: longer than the gap between
/// two call frames on a slow machine, so that the view does not take turns with the call.
constexpr qint64 callFrameHoldMilliseconds = 500;

qint64 monotonicMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

AvatarView::AvatarView(std::shared_ptr<SCN3DAvatarViewer> viewer, QWidget* parent)
    : QWidget(parent), viewer_(std::move(viewer))
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setAccessibleName(tr("Avatar preview"));
    frameTimer_.setInterval(33);
    connect(&frameTimer_, &QTimer::timeout, this, &AvatarView::step);
    setupGestures();
}

void AvatarView::setupGestures()
{
    // Pointer events arrive only while a button is down; the inertia timer runs while the viewer asks for it.
    setMouseTracking(false);
    inertiaTimer_.setInterval(int(AvatarViewer::inertiaInterval * 1000));
    connect(&inertiaTimer_, &QTimer::timeout, this, [this] {
        if (viewer_)
            viewer_->inertiaTick();
    });
    if (viewer_) {
        QPointer<AvatarView> guard(this);
        viewer_->inertiaTimerHook = [guard](bool run) {
            if (!guard)
                return;
            if (run)
                guard->inertiaTimer_.start();
            else
                guard->inertiaTimer_.stop();
        };
    }
}

AvatarView::~AvatarView()
{
    renderThread_.reset(); // waits for the picture in hand, which is drawn into this view's memory
    if (viewer_)
        viewer_->inertiaTimerHook = nullptr;
    watchCallFrames(false);
}

void AvatarView::watchCallFrames(bool watch)
{
    if (!viewer_)
        return;
    if (!watch) {
        viewer_->showsCallFrames = nullptr;
        return;
    }
    QPointer<AvatarView> guard(this);
    viewer_->showsCallFrames = [guard](std::shared_ptr<const scene::Image> picture, const Rect& area) {
        if (guard)
            guard->takeCallFrame(std::move(picture), QRectF(area.x, area.y, area.width, area.height));
    };
}

bool AvatarView::showsCallFrames() const
{
    return callFrame_ && monotonicMilliseconds() - callFrameTime_ < callFrameHoldMilliseconds;
}

void AvatarView::takeCallFrame(std::shared_ptr<const scene::Image> picture, QRectF part)
{
    if (!picture || !canBeSeen())
        return;
    callFrame_ = std::move(picture);
    callFramePart_ = part;
    callFrameTime_ = monotonicMilliseconds();
    // The view's own picture is old now: it is drawn anew once the call's frames stop.
    askedDigest_ = 0;
    update();
}

void AvatarView::setMirrored(bool mirrored)
{
    mirrored_ = mirrored;
    update();
}

void AvatarView::setAlpha(double alpha)
{
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    setAttribute(Qt::WA_TransparentForMouseEvents, alpha_ == 0);
    update();
}

bool AvatarView::canBeSeen() const
{
    if (!isVisible() || alpha_ == 0 || width() <= 0 || height() <= 0 || visibleRegion().isEmpty())
        return false;
    const QWidget* top = window();
    if (top->isMinimized())
        return false;
    const QWindow* handle = top->windowHandle();
    return handle == nullptr || handle->isExposed();
}

void AvatarView::step()
{
    if (!viewer_ || !viewer_->sceneView.scene)
        return;
    viewer_->processNextFrame();
    renderNow();
}

bool AvatarView::event(QEvent* event)
{
    // A window that shows again, or a part of it that comes out from under another, is drawn at the next step
    // only if the scene changed meanwhile; until then the last frame is painted.
    if (event->type() == QEvent::WindowStateChange || event->type() == QEvent::Expose)
        update();
    return QWidget::event(event);
}

void AvatarView::renderNow()
{
    if (!viewer_ || !viewer_->sceneView.scene || rendererFailed_ || !canBeSeen() || showsCallFrames())
        return;
    if (!renderThread_)
        // The call's frames come first: the preview takes the processor only when they leave it free.
        renderThread_ = std::make_unique<scene::RenderThread>(4, scene::RenderThread::Priority::background);
    const qreal scale = devicePixelRatioF();
    const int pixelWidth = std::max(1, int(width() * scale));
    const int pixelHeight = std::max(1, int(height() * scale));
    const std::uint64_t digest =
        viewer_->sceneView.scene->digest() ^ std::hash<const void*>()(viewer_->sceneView.pointOfView.get());
    const QImage& latest = drawing_.isNull() ? frame_ : drawing_;
    if (!latest.isNull() && digest == askedDigest_ && latest.width() == pixelWidth && latest.height() == pixelHeight &&
        latest.devicePixelRatio() == scale)
        return;
    if (renderThread_->isBusy()) {
        redrawWhenDone_ = true;
        return;
    }
    drawing_ = QImage(pixelWidth, pixelHeight, QImage::Format_RGBA8888);
    drawing_.setDevicePixelRatio(scale);
    askedDigest_ = digest;
    renderThread_->render(
        *viewer_->sceneView.scene, viewer_->sceneView.pointOfView.get(), pixelWidth, pixelHeight,
        scene::PixelLayout::rgba, drawing_.bits(), size_t(drawing_.bytesPerLine()),
        [this, digest](const std::optional<std::string>& error) {
            // The view outlives its render thread, so the call reaches it or is dropped with it.
            QMetaObject::invokeMethod(
                this, [this, digest, text = QString::fromStdString(error.value_or(""))] { takeFrame(digest, text); },
                Qt::QueuedConnection);
        });
}

void AvatarView::takeFrame(std::uint64_t digest, const QString& error)
{
    if (drawing_.isNull())
        return;
    QImage drawn = std::move(drawing_);
    drawing_ = QImage();
    if (!error.isEmpty()) {
        std::cerr << "Cannot draw the avatar preview: " << error.toStdString() << '\n';
        rendererFailed_ = renderThread_->hasNoOpenGl();
        askedDigest_ = 0;
        return;
    }
    frame_ = std::move(drawn);
    drawnDigest_ = digest;
    ++framesDrawn_;
    update();
    if (redrawWhenDone_) {
        redrawWhenDone_ = false;
        renderNow();
    }
}

void AvatarView::finishFrame()
{
    // Taking a picture may start the next, when the scene changed while it was drawn.
    while (renderThread_ && !drawing_.isNull()) {
        renderThread_->wait();
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
}

void AvatarView::paintEvent(QPaintEvent*)
{
    const bool call = showsCallFrames();
    if ((frame_.isNull() && !call) || alpha_ == 0)
        return;
    QPainter painter(this);
    painter.setOpacity(alpha_);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (mirrored_) {
        painter.translate(width(), 0);
        painter.scale(-1, 1);
    }
    if (!call) {
        painter.drawImage(QRectF(rect()), frame_);
        return;
    }
    const QImage picture(callFrame_->rgba.data(), callFrame_->width, callFrame_->height, callFrame_->width * 4,
                         QImage::Format_RGBA8888);
    painter.drawImage(QRectF(rect()), picture, callFramePart_);
}

void AvatarView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!viewer_)
        return;
    viewer_->setFrame(Rect{0, 0, double(width()), double(height())});
    // The projection follows the new aspect ratio at once, or the avatar would be stretched.
    viewer_->updateCameraProjection();
    renderNow();
}

void AvatarView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    frameTimer_.start();
    watchCallFrames(true);
}

void AvatarView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    frameTimer_.stop();
    watchCallFrames(false);
}

PanGesture AvatarView::panAt(QPointF position, GestureState state) const
{
    // The picture may be mirrored; the gestures act on the scene as the user sees it.
    const double sign = mirrored_ ? -1 : 1;
    PanGesture pan;
    pan.state = state;
    pan.translation = Point{sign * (position.x() - pressPosition_.x()), position.y() - pressPosition_.y()};
    pan.velocity = Point{sign * velocity_.x(), velocity_.y()};
    pan.location = Point{mirrored_ ? width() - position.x() : position.x(), position.y()};
    return pan;
}

void AvatarView::mousePressEvent(QMouseEvent* event)
{
    if (!viewer_ || event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    panning_ = true;
    pressPosition_ = lastPosition_ = event->position();
    lastMoveTime_ = QDateTime::currentMSecsSinceEpoch();
    velocity_ = {};
    PanGesture pan = panAt(event->position(), GestureState::began);
    viewer_->handlePanGesture(pan);
}

void AvatarView::mouseMoveEvent(QMouseEvent* event)
{
    if (!panning_)
        return QWidget::mouseMoveEvent(event);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const double seconds = std::max<qint64>(1, now - lastMoveTime_) / 1000.0;
    velocity_ = (event->position() - lastPosition_) / seconds;
    lastPosition_ = event->position();
    lastMoveTime_ = now;
    PanGesture pan = panAt(event->position(), GestureState::changed);
    viewer_->handlePanGesture(pan);
    renderNow();
}

void AvatarView::mouseReleaseEvent(QMouseEvent* event)
{
    if (!panning_)
        return QWidget::mouseReleaseEvent(event);
    panning_ = false;
    PanGesture pan = panAt(event->position(), GestureState::ended);
    viewer_->handlePanGesture(pan);
}

void AvatarView::wheelEvent(QWheelEvent* event)
{
    if (!viewer_)
        return;
    const double steps = event->angleDelta().y() / 120.0;
    double magnification = steps * 0.1;
    viewer_->handlePinchGesture(GestureState::changed, magnification);
    renderNow();
    event->accept();
}

} // namespace plumora
