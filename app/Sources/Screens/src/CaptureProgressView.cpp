/*
 * Draws a ring of bars around a round picture and passes button presses and pasted images on to
 * handlers set from outside. The ring and the picture take their geometry from the widget's width:
 * resizeEvent fits the picture inside the ring, and ringBars gives paintEvent the centre and angle
 * of each bar. The camera button opens a menu that is filled by one function shared between all
 * instances.
 */
#include "screens/CaptureProgressView.h"
#include "screens/ImageConversion.h"

#include "widgets/Images.h"
#include "widgets/Style.h"
#include "widgets/ViewExtensions.h"
#include "widgets/Views.h"

#include "settings/AnalyticsProvider.h"

#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>

#include <cmath>
#include <numbers>

namespace plumora {

// Returns a reference, so assigning to the result installs the filler. Until then it is empty and
// the camera button opens nothing.
std::function<void(QMenu&)>& CaptureProgressView::fillCameraMenu()
{
    static std::function<void(QMenu&)> fill;
    return fill;
}

CaptureProgressView::CaptureProgressView(QWidget* parent)
    : QWidget(parent), imageView_(new FillImageView(this)), cameraButton_(new QPushButton(this))
{
    imageView_->setObjectName("imageView");
    cameraButton_->setObjectName("cameraButton");
    imageView_->setImage(images::image("figure", QSize(200, 200), 2));
    cameraButton_->setIcon(images::icon("arIcon"));
    cameraButton_->setAccessibleName(tr("Choose a camera"));
    style::setRole(cameraButton_, "icon");
    connect(cameraButton_, &QPushButton::clicked, this, &CaptureProgressView::showMenuPressed);
    resize(240, 320);
}

void CaptureProgressView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The ring is a square at the top; the picture sits inside it.
    const double side = width();
    // The inset counts the bars at their greatest height, so the picture keeps its size and stays
    // clear of them while currentLayerHeight changes.
    const double inner = side - 2 * (11 + margin + layerMaxHeight);
    imageView_->setGeometry(int((side - inner) / 2), int((side - inner) / 2), int(inner), int(inner));
    setCornerRadius(imageView_, inner / 2);
    cameraButton_->move(width() - cameraButton_->width() - 4, height() - cameraButton_->height() - 4);
}

std::vector<std::pair<QPointF, double>> CaptureProgressView::ringBars() const
{
    std::vector<std::pair<QPointF, double>> bars;
    const double side = width();
    const QPointF centre(side / 2, side / 2);
    // Each bar stands 11 + margin points in from the ring's edge, turned 6 degrees further than the one before.
    const double radius = side / 2 - (11 + margin) - currentLayerHeight / 2;
    for (int i = 0; i < instanceCount; ++i) {
        const double angle = 2 * std::numbers::pi * i / instanceCount;
        // Angles run clockwise from the top: 0 gives the offset (0, -1), and a quarter turn gives
        // (1, 0), the right-hand side.
        bars.emplace_back(centre + QPointF(std::sin(angle), -std::cos(angle)) * radius, angle);
    }
    return bars;
}

void CaptureProgressView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(style::palette().accent);
    for (const auto& [centre, angle] : ringBars()) {
        painter.save();
        painter.translate(centre);
        // ringBars gives radians, while QPainter turns by degrees. The save and restore around
        // each bar keep the turns from adding up.
        painter.rotate(angle * 180 / std::numbers::pi);
        painter.drawRoundedRect(QRectF(-layerWidth / 2, -currentLayerHeight / 2, layerWidth, currentLayerHeight), 2, 2);
        painter.restore();
    }
}

void CaptureProgressView::startButtonPressed()
{
    if (startHandler)
        startHandler();
}

void CaptureProgressView::shotButtonPressed()
{
    if (shotHandler)
        shotHandler();
}

void CaptureProgressView::finishButtonPressed()
{
    if (finishHandler)
        finishHandler();
}

void CaptureProgressView::retakeButtonPressed()
{
    // The placeholder goes in before the handler runs, so a picture set by the handler is not
    // overwritten.
    imageView_->setImage(images::image("figure", QSize(200, 200), 2));
    if (retakeHandler)
        retakeHandler();
}

void CaptureProgressView::showMenuPressed()
{
    QMenu menu(this);
    if (fillCameraMenu())
        fillCameraMenu()(menu);
    if (menu.isEmpty())
        return;
    setFocus();
    menu.exec(cameraButton_->mapToGlobal(QPoint(0, cameraButton_->height())));
}

QObject* CaptureProgressView::validRequestor(const QString&, const QString& returnType)
{
    // Only the return type decides; the send type is ignored.
    return returnType == "public.jpeg" ? this : nullptr;
}

bool CaptureProgressView::readSelectionFromPasteboard(const QMimeData* pasteboard)
{
    const QImage image = pastedImage(pasteboard);
    if (image.isNull())
        return false;
    AnalyticsProvider::logEvent("Avatar Generation", "From iPhone Used");
    if (imageHandler)
        imageHandler(image);
    // True means the pasteboard held a readable image, even when no imageHandler is set to take
    // it.
    return true;
}

CapturePreviewView::CapturePreviewView(QWidget* parent) : QWidget(parent)
{
    // Without this attribute a plain QWidget subclass does not paint the background its style
    // sheet gives it.
    setAttribute(Qt::WA_StyledBackground);
}

} // namespace plumora
