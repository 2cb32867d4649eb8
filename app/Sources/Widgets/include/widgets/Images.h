#pragma once
// The application's pictures and icons, drawn as vectors so they stay sharp at every scale factor. Names follow the
// asset catalogue: "addIcon", "editIcon", "logoutIcon", "arIcon", "micIcon", "newAvatarBack", "dragAndDrop",
// "figure", "testImageOnboarding", and the small icons "close", "reset", "share", "phone", "download", "remove",
// "warning", "logo", and the glasses of the customization drawer, "no_glasses" and "glasses00" to "glasses15".

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRectF>
#include <QString>

class QPainter;

namespace plumora::images {

/// Whether a picture of that name exists.
bool has(const QString& name);

/// Draws the picture into the rectangle; icons are drawn in `colour` (the palette's text colour when invalid).
/// Unknown names draw nothing.
void paint(QPainter& painter, const QString& name, const QRectF& rect, QColor colour = {});

/// The picture at `size` points and `scale` pixels per point; a null image for an unknown name.
QImage image(const QString& name, QSize size, qreal scale = 1, QColor colour = {});

/// An icon that is drawn anew at whatever size and scale it is asked for; a null icon for an unknown name.
QIcon icon(const QString& name, QColor colour = {});

} // namespace plumora::images
