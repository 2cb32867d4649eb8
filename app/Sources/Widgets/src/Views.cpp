/*
 * Building blocks for the screens: buttons styled by role, an image view that fills its bounds, a
 * scroll area with faded sides and a styled surface. The buttons and the surface get their look
 * from the application's style sheet, while the image view paints itself.
 */
#include "widgets/Views.h"

#include "widgets/Images.h"
#include "widgets/Style.h"
#include "widgets/ViewExtensions.h"

#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace plumora {

void makeCloseButton(QPushButton* button, int side)
{
    button->setIcon(images::icon("close"));
    button->setIconSize(QSize(side / 2 + 1, side / 2 + 1));
    button->setFixedSize(side, side);
    button->setToolTip(QObject::tr("Close"));
    button->setAccessibleName(QObject::tr("Close"));
    button->setCursor(Qt::PointingHandCursor);
    style::setRole(button, "icon");
}

IFButton::IFButton(const QString& title, QWidget* parent) : QPushButton(title, parent)
{
    style::setRole(this, "primary");
    setCursor(Qt::PointingHandCursor);
}

SecondaryButton::SecondaryButton(const QString& title, QWidget* parent) : QPushButton(title, parent)
{
    style::setRole(this, "secondary");
    setCursor(Qt::PointingHandCursor);
}

FillImageView::FillImageView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

void FillImageView::setImage(QImage image)
{
    image_ = std::move(image);
    update();
}

void FillImageView::setAlpha(double alpha)
{
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    update();
}

// Picks the centred part of the picture that fills the widget without distortion. A 200 by 100
// picture in a 100 by 100 widget has scale max(0.5, 1) = 1, so the part is 100 by 100 starting at
// x = 50. The sum is done in logical units and returned in image pixels, which drawImage expects.
QRectF FillImageView::sourceRect() const
{
    if (image_.isNull() || width() <= 0 || height() <= 0)
        return {};
    const QSizeF picture = QSizeF(image_.size()) / image_.devicePixelRatio();
    const double scale = std::max(width() / picture.width(), height() / picture.height());
    const QSizeF shown(width() / scale, height() / scale);
    const QPointF origin((picture.width() - shown.width()) / 2, (picture.height() - shown.height()) / 2);
    return QRectF(origin * image_.devicePixelRatio(), shown * image_.devicePixelRatio());
}

void FillImageView::paintEvent(QPaintEvent*)
{
    if (image_.isNull() || alpha_ <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(alpha_);
    // Set through setCornerRadius; a widget without one reads as 0 and is drawn unclipped.
    const double radius = cornerRadius(this);
    if (radius > 0) {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), radius, radius);
        painter.setClipPath(clip);
    }
    painter.drawImage(QRectF(rect()), image_, sourceRect());
}

FadingScrollView::FadingScrollView(QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
}

void FadingScrollView::installFadeMask()
{
    // The minimum of 1 avoids dividing by zero before the widget has a width.
    const double width = std::max(1, this->width());
    locations_ = {0, fadeSize / width, 1 - fadeSize / width, 1};
    QLinearGradient gradient(0, 0, width, 0);
    gradient.setColorAt(locations_[0], Qt::transparent);
    gradient.setColorAt(locations_[1], Qt::black);
    gradient.setColorAt(locations_[2], Qt::black);
    gradient.setColorAt(locations_[3], Qt::transparent);
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(1);
    // The mask uses just the gradient's alpha: black keeps the content and transparent hides it.
    // It is fitted to the width at the time of the call, so it has to be installed again when the
    // width changes; setGraphicsEffect deletes the earlier effect.
    effect->setOpacityMask(QBrush(gradient));
    setGraphicsEffect(effect);
}

Surface::Surface(const char* role, QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_StyledBackground);
    // The role must match a selector in the sheet, such as "card", for a background to appear.
    style::setRole(this, role);
}

} // namespace plumora
