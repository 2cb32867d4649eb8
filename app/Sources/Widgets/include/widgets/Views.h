#pragma once
// The application's basic views: the two button styles, an image view that fills its bounds, a scroll view whose
// content fades out at its left and right edges, and a plain rounded surface.

#include <QImage>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include <array>

namespace plumora {

/// The main action of a screen: filled with the accent colour.
class IFButton : public QPushButton {
    Q_OBJECT
public:
    explicit IFButton(const QString& title = {}, QWidget* parent = nullptr);
};

/// A quiet action: the text colour on a clear background, left-aligned, in the button's own font.
class SecondaryButton : public QPushButton {
    Q_OBJECT
public:
    explicit SecondaryButton(const QString& title = {}, QWidget* parent = nullptr);
};

/// Makes the button the cross that closes a sheet or popover: an icon button `side` points square.
void makeCloseButton(QPushButton* button, int side);

/// Shows its image covering the whole view, centred and cropped on the longer side, never letterboxed; clipped to
/// its corner radius. `alpha` fades it.
class FillImageView : public QWidget {
    Q_OBJECT
public:
    explicit FillImageView(QWidget* parent = nullptr);

    const QImage& image() const { return image_; }
    void setImage(QImage image);
    double alpha() const { return alpha_; }
    void setAlpha(double alpha);
    /// The part of the image that fills the view, in image pixels.
    QRectF sourceRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    double alpha_ = 1;
};

/// A horizontally scrolling area whose content fades to transparent over the outer `fadeSize` points. The fade is
/// built once, from the size the view has when `installFadeMask` runs.
class FadingScrollView : public QScrollArea {
    Q_OBJECT
public:
    explicit FadingScrollView(QWidget* parent = nullptr);

    double fadeSize = 20;
    void installFadeMask();
    /// Where the fade reaches full opacity and where it begins to fade out, as fractions of the width at install.
    const std::array<double, 4>& gradientLocations() const { return locations_; }

private:
    std::array<double, 4> locations_{0, 0, 1, 1};
};

/// A rounded panel in the palette's surface colour, drawn by the style sheet role given.
class Surface : public QWidget {
    Q_OBJECT
public:
    explicit Surface(const char* role = "card", QWidget* parent = nullptr);
};

} // namespace plumora
