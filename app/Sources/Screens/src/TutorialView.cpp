/*
 * Paints a three-scene animation whose frames, for a given widget size, depend only on the
 * playback position in seconds. play() starts a clock and a timer; the timer just asks for
 * repaints, while paintEvent() reads position(), picks the scene and draws it at its local time
 * from 0 to 1. Late ticks therefore skip frames without slowing playback. seek() stops both and
 * holds a still frame.
 */
#include "screens/TutorialView.h"

#include "widgets/Images.h"
#include "widgets/Style.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace plumora {
namespace {

// Eases 0 to 1 with zero slope at both ends: 0.25 gives 0.15625. The clamp lets callers pass
// overshooting times, such as local * 5, which then hold at 0 or 1.
double smooth(double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

void drawCaption(QPainter& painter, const QRectF& area, const QString& text, double opacity)
{
    painter.save();
    // Opacity set here replaces the painter's value instead of multiplying with it, so the scene's
    // fade has to be passed in.
    painter.setOpacity(opacity);
    QFont font = painter.font();
    font.setPixelSize(int(area.height() * 0.065));
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(area.left(), area.bottom() - area.height() * 0.3, area.width(), area.height() * 0.12),
                     Qt::AlignCenter, text);
    painter.restore();
}

/// Scene one: a phone frames a face and flashes.
void drawSelfie(QPainter& painter, const QRectF& area, double t)
{
    const double side = area.width() * 0.36;
    const QRectF phone(area.center().x() - side * 0.32, area.top() + area.height() * 0.2, side * 0.64, side * 1.05);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x2B, 0x22, 0x40));
    painter.drawRoundedRect(phone, side * 0.08, side * 0.08);
    const QRectF screen = phone.adjusted(side * 0.04, side * 0.06, -side * 0.04, -side * 0.1);
    images::paint(painter, "testImageOnboarding", screen);
    // The flash peaks at t = 0.6 and is gone 0.125 to either side; at t = 0.55 it is 0.6, an alpha
    // of about 138.
    const double flash = std::max(0.0, 1 - std::abs(t - 0.6) * 8);
    if (flash > 0) {
        painter.setBrush(QColor(255, 255, 255, int(230 * flash)));
        painter.drawRect(screen);
    }
}

/// Scene two: the portrait turns into a mesh, then into the avatar.
void drawMesh(QPainter& painter, const QRectF& area, double t)
{
    const double side = area.width() * 0.42;
    const QRectF head(area.center().x() - side / 2, area.top() + area.height() * 0.16, side, side);
    images::paint(painter, "testImageOnboarding", head);
    painter.save();
    QPainterPath clip;
    clip.addEllipse(head);
    painter.setClipPath(clip);
    // The lines stay at alpha 180 until t is about 0.29, then fade to nothing at t = 1, leaving
    // the plain picture.
    painter.setPen(QPen(QColor(255, 255, 255, int(180 * (1 - smooth(t * 1.4 - 0.4)))), 1));
    const double step = side / 9;
    // The sweep reaches the bottom of the head at t = 0.625; past that the grid is complete.
    const double sweep = head.top() + head.height() * smooth(t * 1.6);
    for (double y = head.top(); y < sweep; y += step)
        painter.drawLine(QPointF(head.left(), y), QPointF(head.right(), y + step * 0.4));
    for (double x = head.left(); x < head.right(); x += step)
        painter.drawLine(QPointF(x, head.top()), QPointF(x + step * 0.3, std::min(sweep, head.bottom())));
    painter.restore();
}

/// Scene three: a call window shows the avatar, with the camera badge.
void drawCall(QPainter& painter, const QRectF& area, double t)
{
    const double width = area.width() * 0.56;
    const QRectF window(area.center().x() - width / 2, area.top() + area.height() * 0.2, width, width * 0.66);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1E, 0x19, 0x2C));
    painter.drawRoundedRect(window, 8, 8);
    const QRectF tile = window.adjusted(6, 6, -6, -6);
    painter.save();
    QPainterPath clip;
    clip.addRoundedRect(tile, 5, 5);
    painter.setClipPath(clip);
    const double bob = std::sin(t * 9) * tile.height() * 0.015;
    images::paint(painter, "testImageOnboarding", tile.translated(0, bob));
    painter.restore();
    const QRectF badge(window.right() - 30, window.bottom() - 30, 22, 22);
    painter.setBrush(style::palette().accent);
    painter.drawEllipse(badge);
    images::paint(painter, "arIcon", badge.adjusted(4, 4, -4, -4), Qt::white);
}

} // namespace

TutorialView::TutorialView(QWidget* parent) : QWidget(parent)
{
    setAccessibleName(tr("Tutorial video"));
    timer_.setInterval(33);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // The update after the stop still paints the end position.
        if (position() >= sceneSeconds * sceneCount)
            timer_.stop();
        update();
    });
}

void TutorialView::play()
{
    offset_ = 0;
    clock_.start();
    timer_.start();
}

double TutorialView::position() const
{
    const double played = clock_.isValid() ? clock_.elapsed() / 1000.0 : 0;
    return std::min(offset_ + played, sceneSeconds * sceneCount);
}

void TutorialView::seek(double seconds)
{
    timer_.stop();
    // With the clock invalid, position() returns the offset alone, so the frame stays put.
    clock_.invalidate();
    offset_ = seconds;
    update();
}

void TutorialView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area(rect());
    QLinearGradient background(area.topLeft(), area.bottomRight());
    background.setColorAt(0, QColor(0x8E, 0x62, 0xEC));
    background.setColorAt(1, QColor(0x4B, 0x2A, 0xA6));
    painter.fillRect(area, background);

    const double time = position();
    // At the very end the division gives sceneCount itself; the limit keeps the last scene, with
    // local = 1.
    const int scene = std::min(int(time / sceneSeconds), sceneCount - 1);
    const double local = (time - scene * sceneSeconds) / sceneSeconds;
    // Each scene fades in over its first fifth and out over its last, except the final one, which
    // stays on screen after playback.
    const double fade = smooth(local * 5) * (scene == sceneCount - 1 ? 1 : smooth((1 - local) * 5));
    painter.setOpacity(fade);
    static const char* captions[sceneCount] = {"1. Take a selfie", "2. Get your 3D avatar",
                                               "3. Join calls as your avatar"};
    switch (scene) {
    case 0: drawSelfie(painter, area, local); break;
    case 1: drawMesh(painter, area, local); break;
    default: drawCall(painter, area, local); break;
    }
    drawCaption(painter, area, tr(captions[scene]), fade);
}

} // namespace plumora
