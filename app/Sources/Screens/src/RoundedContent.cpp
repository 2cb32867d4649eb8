/*
 * Stacks children that each fill the whole container and makes its corners look round. The
 * children are not clipped: a mask widget on top paints the window colour over their corners, so
 * it has to be raised whenever a child is added.
 */
#include "screens/RoundedContent.h"

#include "widgets/Style.h"
#include "widgets/ViewExtensions.h"

#include <QChildEvent>
#include <QPainter>
#include <QPainterPath>

namespace plumora {
namespace {

class CornerMask : public QWidget {
public:
    explicit CornerMask(QWidget* parent) : QWidget(parent)
    {
        // The mask covers everything, so clicks must pass through it to the content below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const double radius = cornerRadius(parentWidget());
        if (radius <= 0)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath outside;
        // One pixel larger on each side, so that smoothing leaves no faint line of content along
        // the edge.
        outside.addRect(QRectF(rect()).adjusted(-1, -1, 1, 1));
        QPainterPath inside;
        inside.addRoundedRect(QRectF(rect()), radius, radius);
        painter.fillPath(outside.subtracted(inside), style::palette().window);
        painter.setPen(QPen(style::palette().border, 1));
        // Moved in by half a pixel, so that the pen of width 1 falls on whole pixels.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    }
};

} // namespace

RoundedContent::RoundedContent(QWidget* parent) : QWidget(parent)
{
    corners_ = new CornerMask(this);
    setAttribute(Qt::WA_StyledBackground);
}

void RoundedContent::addContent(QWidget* child)
{
    child->setParent(this);
    child->setGeometry(rect());
    child->show();
    corners_->raise();
}

void RoundedContent::clearContent()
{
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // The mask is made once, in the constructor, and has to outlive the content.
        if (child == corners_)
            continue;
        child->hide();
        child->setParent(nullptr);
        child->deleteLater();
    }
}

void RoundedContent::updateCorners()
{
    corners_->raise();
    corners_->update();
}

void RoundedContent::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->setGeometry(rect());
}

void RoundedContent::childEvent(QChildEvent* event)
{
    QWidget::childEvent(event);
    // While the constructor creates the mask, this event arrives before corners_ is assigned.
    if (event->added() && corners_)
        corners_->raise();
}

} // namespace plumora
