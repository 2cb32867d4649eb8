#include "screens/ImageConversion.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace plumora {

cv::Mat toMat(const QImage& image)
{
    if (image.isNull())
        return {};
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    // Format_ARGB32 lies in memory as B, G, R, A on little-endian machines.
    const cv::Mat view(argb.height(), argb.width(), CV_8UC4, const_cast<uchar*>(argb.constBits()),
                       size_t(argb.bytesPerLine()));
    return view.clone();
}

QImage toQImage(const cv::Mat& mat)
{
    if (mat.empty() || mat.depth() != CV_8U)
        return {};
    switch (mat.channels()) {
    case 1: return QImage(mat.data, mat.cols, mat.rows, int(mat.step), QImage::Format_Grayscale8).copy();
    case 3: return QImage(mat.data, mat.cols, mat.rows, int(mat.step), QImage::Format_BGR888).copy();
    case 4: return QImage(mat.data, mat.cols, mat.rows, int(mat.step), QImage::Format_ARGB32).copy();
    default: return {};
    }
}

QImage pastedImage(const QMimeData* pasteboard)
{
    if (!pasteboard || !pasteboard->hasImage())
        return {};
    return qvariant_cast<QImage>(pasteboard->imageData());
}

QString picturesFolder()
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    return QFileInfo(pictures).isDir() ? pictures : QDir::homePath();
}

} // namespace plumora
