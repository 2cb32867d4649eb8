#pragma once
// The on-screen face of a 3D avatar viewer: steps the viewer's scene 30 times a second while the widget is visible
// and draws it off screen, on a render thread of its own, at the widget's size and scale whenever what it shows has
// changed and some of it can be seen, and turns pointer and wheel events into the viewer's gestures. While the call's
// frames are drawn of the same scene and frame it alike, it shows its part of them instead of drawing its own.

#include "viewer/SceneViewer.h"

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>

namespace plumora::scene {
class RenderThread;
}

namespace plumora {

class AvatarView : public QWidget {
    Q_OBJECT
public:
    explicit AvatarView(std::shared_ptr<SCN3DAvatarViewer> viewer, QWidget* parent = nullptr);
    ~AvatarView() override;

    const std::shared_ptr<SCN3DAvatarViewer>& viewer() const { return viewer_; }
    /// Shows the picture mirrored left to right, as a mirror would; the viewer's scene stays as it is.
    void setMirrored(bool mirrored);
    bool isMirrored() const { return mirrored_; }
    /// 0 hides the view's picture, 1 shows it.
    void setAlpha(double alpha);
    double alpha() const { return alpha_; }
    /// The last picture drawn, in device pixels; null before the first.
    const QImage& lastFrame() const { return frame_; }
    /// Starts drawing the scene, unless the view cannot be seen or shows the scene as it is; a change that comes
    /// while a picture is being drawn is drawn after it. The picture is painted once drawn.
    void renderNow();
    /// Waits for the pictures being drawn, if any, and takes them.
    void finishFrame();
    /// Whether some of the view can be seen: shown, not transparent, in a window that is neither minimized nor
    /// covered nor unmapped.
    bool canBeSeen() const;
    /// The frames drawn so far.
    int framesDrawn() const { return framesDrawn_; }
    /// Whether the view shows the call's frames now, instead of its own.
    bool showsCallFrames() const;
    /// The call's last frame that the view took (R, G, B, A), and the part of it that the view shows.
    const std::shared_ptr<const scene::Image>& callFrame() const { return callFrame_; }
    QRectF callFramePart() const { return callFramePart_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    /// Turns the pointer and wheel events into the viewer's gestures and runs its inertia timer.
    void setupGestures();
    PanGesture panAt(QPointF position, GestureState state) const;
    /// One step of the scene's clock, then a frame when one is needed.
    void step();
    /// Takes the picture that the render thread has drawn.
    void takeFrame(std::uint64_t digest, const QString& error);
    /// Takes a call frame over this view's background, of which the view shows the part.
    void takeCallFrame(std::shared_ptr<const scene::Image> picture, QRectF part);
    /// Offers to show the call's frames while the view can be seen, and stops.
    void watchCallFrames(bool watch);

    std::shared_ptr<SCN3DAvatarViewer> viewer_;
    std::unique_ptr<scene::RenderThread> renderThread_;
    bool rendererFailed_ = false;
    QImage drawing_;                ///< The picture being drawn.
    std::uint64_t askedDigest_ = 0; ///< Of the scene as last handed to the render thread.
    bool redrawWhenDone_ = false;
    bool mirrored_ = false;
    double alpha_ = 1;
    QImage frame_;
    std::uint64_t drawnDigest_ = 0; ///< Of the scene as `frame_` shows it.
    int framesDrawn_ = 0;
    std::shared_ptr<const scene::Image> callFrame_;
    QRectF callFramePart_;
    qint64 callFrameTime_ = 0; ///< When the last call frame came, in milliseconds of the monotonic clock.
    QTimer frameTimer_;
    QTimer inertiaTimer_;
    QPointF pressPosition_;
    QPointF lastPosition_;
    qint64 lastMoveTime_ = 0;
    QPointF velocity_;
    bool panning_ = false;
};

} // namespace plumora
