/*
 * Draws text as a QR code image. fromString() turns the text into bytes, rawImage() encodes them
 * with libqrencode at one pixel per module, and image() enlarges that to the wanted size. The
 * letter functions convert the error correction level to and from its usual one-letter name.
 */
#include "network/QRCode.h"

#include <QPainter>

#include <memory>
#include <qrencode.h>

namespace plumora {
namespace {

// Blank modules on each side; readers need this margin to find the code.
constexpr int quietZone = 4;

QRecLevel encoderLevel(QRCode::ErrorCorrection level)
{
    switch (level) {
    case QRCode::ErrorCorrection::Low: return QR_ECLEVEL_L;
    case QRCode::ErrorCorrection::Medium: return QR_ECLEVEL_M;
    case QRCode::ErrorCorrection::Quartile: return QR_ECLEVEL_Q;
    case QRCode::ErrorCorrection::High: return QR_ECLEVEL_H;
    }
    return QR_ECLEVEL_L;
}

} // namespace

// Takes one byte per character, so only Latin-1 text fits: "é" becomes the byte 0xE9, while "€"
// (U+20AC) gives nothing instead of a damaged code.
std::optional<QRCode> QRCode::fromString(const QString& text)
{
    QByteArray bytes;
    for (const QChar c : text) {
        if (c.unicode() > 0xFF)
            return std::nullopt;
        bytes.append(static_cast<char>(c.unicode()));
    }
    return QRCode(std::move(bytes));
}

QImage QRCode::rawImage() const
{
    // The library allocates the code and the unique_ptr frees it on each way out. Version 0 lets
    // the library pick the smallest symbol that holds the data.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.constData()), 0,
                          encoderLevel(errorCorrection)),
        &QRcode_free);
    // Encoding fails when, for example, the data is too long for any symbol; the caller then gets
    // a null image.
    if (!code)
        return {};
    // The smallest symbol is 21 modules wide, which gives 21 + 2 * 4 = 29 pixels.
    const int side = code->width + 2 * quietZone;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(backgroundColor);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1) // the low bit marks a dark module
                image.setPixelColor(x + quietZone, y + quietZone, color);
    return image;
}

QImage QRCode::image() const
{
    const QImage raw = rawImage();
    if (raw.isNull())
        return {};
    return scaledImage(raw, size.width() / raw.width(), size.height() / raw.height());
}

QString letter(QRCode::ErrorCorrection level)
{
    // Indexed by the enum's value, so the letters must stay in the order of the enumerators.
    static const char* const letters[] = {"L", "M", "Q", "H"};
    return letters[static_cast<int>(level)];
}

// Matches exactly one capital letter; "l" or an empty text gives nothing.
std::optional<QRCode::ErrorCorrection> errorCorrectionFromLetter(const QString& text)
{
    for (const auto level : {QRCode::ErrorCorrection::Low, QRCode::ErrorCorrection::Medium,
                             QRCode::ErrorCorrection::Quartile, QRCode::ErrorCorrection::High})
        if (letter(level) == text)
            return level;
    return std::nullopt;
}

QImage scaledImage(const QImage& image, double horizontalFactor, double verticalFactor)
{
    // Fractions of a pixel are cut off: a width of 29 with factor 2.5 gives 72, not 72.5.
    const QSize target(static_cast<int>(image.width() * horizontalFactor),
                       static_cast<int>(image.height() * verticalFactor));
    QImage scaled(target, QImage::Format_RGB32);
    QPainter painter(&scaled);
    // Smoothing would blur the edges between dark and light modules into grey.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRect(QPoint(0, 0), target), image);
    return scaled;
}

} // namespace plumora
