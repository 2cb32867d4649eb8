#pragma once
// Small utilities that every screen shares: colours from 24-bit integers, tinting and resizing pictures, the corner
// radius rule, and the view-controller base whose loading runs once, after its owner has configured it.

#include <QColor>
#include <QImage>
#include <QList>
#include <QSizeF>
#include <QWidget>

#include <cstdint>
#include <optional>

namespace plumora {

/// 0xRRGGBB; higher bits are ignored; alpha 1.
QColor colorWithHex(std::uint32_t hex);

/// A copy in which `colour` replaces the picture's colour wherever it is opaque, keeping its alpha.
QImage tinted(const QImage& image, const QColor& colour);

/// The picture stretched to exactly (w, h) pixels, each truncated; nothing for an empty source or size.
std::optional<QImage> resized(const QImage& image, QSizeF size);

/// The radius a view takes for `radius`: cut to hundredths, never negative (12.345 gives 12.34, -3 gives 3).
double cornerRadiusFor(double radius);

/// Stores the corner radius on the widget (property "cornerRadius"); the application's views clip to it.
void setCornerRadius(QWidget* widget, double radius);
double cornerRadius(const QWidget* widget);

/// Adds each widget as a child of `view`, in order, and shows it.
void addSubviews(QWidget* view, const QList<QWidget*>& subviews);
/// Removes and deletes every child widget of `view`.
void removeSubviews(QWidget* view);

/// A screen: its content is built by `viewDidLoad`, once, the first time it is shown or asked for, so that its
/// owner can set the delegate and the input fields first. A screen calls its delegate last in a handler and touches
/// nothing of itself afterwards; an owner that ends the screen from such a call releases it with `deleteLater`, as the
/// control that sent the event is still inside it.
class ViewController : public QWidget {
    Q_OBJECT
public:
    explicit ViewController(QWidget* parent = nullptr);

    bool isViewLoaded() const { return loaded_; }
    void loadViewIfNeeded();

protected:
    virtual void viewDidLoad() {}
    virtual void viewWillAppear() {}
    virtual void viewWillLayout() {}

    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool loaded_ = false;
};

} // namespace plumora
