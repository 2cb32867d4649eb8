/*
 * Helpers for colours, images, corner radii and child widgets, plus a base class for screens that
 * sets itself up on first show. The corner radius lives in a dynamic property, so any widget can
 * carry one, but its painting code must read it.
 */
#include "widgets/ViewExtensions.h"

#include <QPainter>
#include <QResizeEvent>
#include <QShowEvent>

#include <cmath>

namespace plumora {

// Reads 0xRRGGBB and ignores the top byte: 0x744BD8 gives 116, 75 and 216, fully opaque.
QColor colorWithHex(std::uint32_t hex)
{
    return QColor::fromRgbF(float((hex >> 16) & 0xFF) / 255.0f, float((hex >> 8) & 0xFF) / 255.0f,
                            float(hex & 0xFF) / 255.0f, 1.0f);
}

QImage tinted(const QImage& image, const QColor& colour)
{
    QImage copy = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&copy);
    // SourceAtop keeps the image's own alpha, so the colour lands on its shape and not around it.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(copy.rect(), colour);
    return copy;
}

std::optional<QImage> resized(const QImage& image, QSizeF size)
{
    const int width = int(size.width());
    const int height = int(size.height());
    if (image.isNull() || width <= 0 || height <= 0)
        return std::nullopt;
    QImage result = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (result.isNull())
        return std::nullopt;
    return result;
}

double cornerRadiusFor(double radius)
{
    // Cuts to hundredths and drops the sign: -12.345 becomes 12.34.
    return std::abs(double(std::int64_t(radius * 100))) / 100;
}

void setCornerRadius(QWidget* widget, double radius)
{
    widget->setProperty("cornerRadius", cornerRadiusFor(radius));
    widget->update();
}

double cornerRadius(const QWidget* widget)
{
    return widget->property("cornerRadius").toDouble();
}

void addSubviews(QWidget* view, const QList<QWidget*>& subviews)
{
    for (QWidget* subview : subviews) {
        subview->setParent(view);
        // Changing the parent hides a widget, so it must be shown again.
        subview->show();
    }
}

void removeSubviews(QWidget* view)
{
    const auto children = view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) {
        child->hide();
        child->setParent(nullptr);
        // Deletion waits for the event loop, so a child may be removed from within its own signal
        // handler.
        child->deleteLater();
    }
}

ViewController::ViewController(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_StyledBackground);
    setProperty("role", "screen");
}

void ViewController::loadViewIfNeeded()
{
    if (loaded_)
        return;
    // Set first, so that a nested call from viewDidLoad does not load twice.
    loaded_ = true;
    viewDidLoad();
}

void ViewController::showEvent(QShowEvent* event)
{
    loadViewIfNeeded();
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, such as on restoring a minimised window, and
    // do not count as appearing.
    if (!event->spontaneous())
        viewWillAppear();
}

void ViewController::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (loaded_)
        viewWillLayout();
}

} // namespace plumora
