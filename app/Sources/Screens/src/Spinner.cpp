/*
 * Draws a turning arc over a faint ring; startAnimation() shows the widget and runs the timer that
 * advances the angle and repaints, and stopAnimation() hides it again.
 */
#include "screens/Spinner.h"

#include "widgets/Style.h"

#include <QPainter>

namespace plumora {

Spinner::Spinner(QWidget* parent, int diameter) : QWidget(parent)
{
    setFixedSize(diameter, diameter);
    setAccessibleName(tr("Working"));
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 8) % 360;
        update();
    });
    hide();
}

void Spinner::startAnimation()
{
    show();
    timer_.start();
}

void Spinner::stopAnimation()
{
    timer_.stop();
    hide();
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(style::palette().accentSoft, 2.5));
    painter.drawEllipse(ring);
    painter.setPen(QPen(style::palette().accent, 2.5, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, anticlockwise; the minus sign makes the arc
    // turn clockwise, 45 ticks to a turn.
    painter.drawArc(ring, -angle_ * 16, 100 * 16);
}

} // namespace plumora
