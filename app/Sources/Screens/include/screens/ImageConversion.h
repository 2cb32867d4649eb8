#pragma once
// Pictures cross between the screens (QImage) and the kit (8-bit BGR or BGRA matrices).

#include <QImage>
#include <QMimeData>
#include <QString>

#include <opencv2/core.hpp>

namespace plumora {

/// A BGRA copy of the picture; empty for a null image.
cv::Mat toMat(const QImage& image);
/// A copy of an 8-bit one-, three- (BGR) or four-channel (BGRA) matrix; null for anything else.
QImage toQImage(const cv::Mat& mat);
/// The picture a paste or a hand-over carries; null when there is none or it does not decode.
QImage pastedImage(const QMimeData* pasteboard);
/// The folder in which a dialog that chooses a picture opens: the user's pictures folder, or the home folder when
/// there is none (a dialog told to open in a missing folder offers that folder's name as the file to open).
QString picturesFolder();

} // namespace plumora
