/*
 * Takes a widget's picture in a fixed order: let the event loop turn, bring animations to their
 * end, repaint the children, then grab.
 */
#include "Pictures.h"

#include <QAbstractAnimation>
#include <QEventLoop>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

namespace plumora::gallery {

void settle(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

void restAnimations(QWidget& widget)
{
    for (QAbstractAnimation* animation : widget.findChildren<QAbstractAnimation*>()) {
        const int end = animation->totalDuration();
        // An animation that loops forever has a total duration of -1, so `end > 0` leaves it
        // alone.
        if (!animation->group() && animation->state() == QAbstractAnimation::Running && end > 0)
            animation->setCurrentTime(end);
    }
}

QImage picture(QWidget& widget)
{
    settle();
    restAnimations(widget);
    for (QWidget* child : widget.findChildren<QWidget*>())
        child->repaint();
    return widget.grab().toImage();
}

} // namespace plumora::gallery
