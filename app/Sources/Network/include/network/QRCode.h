#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSizeF>
#include <QString>
#include <QUrl>

#include <optional>

namespace plumora {

/// A QR-code picture of a message, in two colours with a quiet zone of four modules.
struct QRCode {
    enum class ErrorCorrection { Low, Medium, Quartile, High };

    QByteArray data;
    QColor color{0, 0, 0};
    QColor backgroundColor{255, 255, 255};
    QSizeF size{200, 200}; ///< Of the finished picture, in points.
    ErrorCorrection errorCorrection = ErrorCorrection::Low;

    explicit QRCode(QByteArray bytes) : data(std::move(bytes)) {}
    /// Nothing when a character lies outside ISO Latin-1.
    static std::optional<QRCode> fromString(const QString& text);

    /// One pixel per module; a null image when the message does not fit a QR code.
    QImage rawImage() const;
    /// The picture scaled to `size` without interpolation.
    QImage image() const;
};

/// "L", "M", "Q" or "H".
QString letter(QRCode::ErrorCorrection level);
/// Exact, case-sensitive.
std::optional<QRCode::ErrorCorrection> errorCorrectionFromLetter(const QString& text);

/// The image scaled by the two factors, drawn without interpolation so that module edges stay sharp.
QImage scaledImage(const QImage& image, double horizontalFactor, double verticalFactor);

} // namespace plumora
