/*
 * Turns camera pictures upright and maps points back, reshapes face rectangles, resizes and warps
 * images, and reads float matrices from text. applySimilarityToImage hands its shrinking to
 * resizeImagePyramidal, so strong reductions go through the same halving steps in both. The
 * functions keep no state between calls.
 */
#include "ImageHelpers.h"

#include "base/Check.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace vendrill::face_analysis {

void orientImage(const cv::Mat& in, DeviceOrientation orientation, cv::Mat& out)
{
    switch (orientation) {
    case DeviceOrientation::portrait: cv::rotate(in, out, cv::ROTATE_90_CLOCKWISE); break;
    case DeviceOrientation::portraitUpsideDown: cv::rotate(in, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    case DeviceOrientation::landscapeRight: cv::rotate(in, out, cv::ROTATE_180); break;
    case DeviceOrientation::landscapeLeft:
    case DeviceOrientation::faceUp:
    // The assignment copies the matrix header, so out shares its pixels with in, and writing to
    // one changes the other.
    case DeviceOrientation::faceDown: out = in; break;
    default: LOG(WARNING) << "Unknown device orientation"; out = in;
    }
}

// Here size is that of the picture before orientImage, not of the upright one. In portrait a 640 x
// 480 picture becomes 480 x 640 and its corner (0, 0) lands on (479, 0); the formula gives back
// (0, 480 - 479 - 1) = (0, 0).
cv::Point2f deorientPoint(cv::Point2f p, const cv::Size& size, DeviceOrientation orientation)
{
    const auto width = static_cast<float>(size.width), height = static_cast<float>(size.height);
    switch (orientation) {
    case DeviceOrientation::portrait: return {p.y, height - p.x - 1};
    case DeviceOrientation::portraitUpsideDown: return {width - p.y - 1, p.x};
    case DeviceOrientation::landscapeRight: return {width - p.x - 1, height - p.y - 1};
    default: return p;
    }
}

cv::Rect rect2square(const cv::Rect& r)
{
    const int side = std::max(r.width, r.height);
    return {static_cast<int>(r.x - (side - r.width) * 0.5), static_cast<int>(r.y - (side - r.height) * 0.5), side,
            side};
}

cv::Rect scaleRect(const cv::Rect& r, float s)
{
    // Half of the growth goes to either side: with s = 1.5, x = 50 and width 100 become x = 25 and
    // width 150.
    const double d = (s - 1.0) * 0.5;
    return {static_cast<int>(r.x - r.width * d), static_cast<int>(r.y - r.height * d),
            static_cast<int>(static_cast<float>(r.width) * s), static_cast<int>(static_cast<float>(r.height) * s)};
}

cv::Mat resizeImagePyramidal(const cv::Mat& src, const cv::Size& size, double fx, double fy, int interpolation)
{
    CHECK(!src.empty());
    cv::Size target = size;
    if (size.width > 0 && size.height > 0 && fx == 0 && fy == 0) {
    } else if (size == cv::Size() && fx > 0 && fy > 0) {
        target = {static_cast<int>(std::lround(src.cols * fx)), static_cast<int>(std::lround(src.rows * fy))};
        CHECK(target.width > 0 && target.height > 0) << "the scaled size is empty";
    } else {
        LOG(FATAL) << "Give either a size or two scale factors";
    }
    cv::Mat current = src;
    if (target.width > src.cols || target.height > src.rows) {
        LOG(WARNING) << "resizeImagePyramidal is used to scale up. But pyramidal way was tested to scale down only. So "
                        "cv::resize with given interpolation will be applied once.";
    } else {
        // A side of 1000 with target 112 goes to 500, 250 and 125, and the last resize does 125 to
        // 112. Rounding up keeps a halved side above the target, so that resize does not enlarge.
        while (target.width * 2 < current.cols && target.height * 2 < current.rows) {
            cv::Mat half;
            cv::resize(current, half, cv::Size((current.cols + 1) / 2, (current.rows + 1) / 2), 0, 0, interpolation);
            current = half;
        }
    }
    cv::Mat result;
    cv::resize(current, result, target, 0, 0, interpolation);
    return result;
}

cv::Mat applySimilarityToImage(const cv::Mat& image, const cv::Mat& similarity, const cv::Size& size,
                               const cv::Scalar& border, int interpolation)
{
    CHECK(!image.empty());
    CHECK(size.width > 0 && size.height > 0);
    CHECK(similarity.rows == 2 && similarity.cols == 3 && similarity.type() == CV_64F)
        << "This is not similarity matrix.";
    const cv::Matx23d t = similarity;
    // A rotation with one uniform scale has the form [a -b; b a], so mirroring, shear and unequal
    // scales fail here.
    CHECK(std::abs(t(0, 0) - t(1, 1)) < 1e-6 * (1 + std::abs(t(0, 0))) &&
          std::abs(t(0, 1) + t(1, 0)) < 1e-6 * (1 + std::abs(t(0, 1))))
        << "This is not similarity matrix.";
    const double scale = std::hypot(t(0, 0), t(1, 0));
    CHECK(scale > 0) << "This is not similarity matrix.";
    if (scale >= 1) {
        cv::Mat out;
        cv::warpAffine(image, out, similarity, size, interpolation, cv::BORDER_CONSTANT, border);
        return out;
    }
    // Warp at full resolution, then shrink, so that the crop does not alias.
    const cv::Mat unscaled = similarity / scale;
    const cv::Size large(static_cast<int>(std::ceil(size.width / scale)),
                         static_cast<int>(std::ceil(size.height / scale)));
    cv::Mat warped;
    cv::warpAffine(image, warped, unscaled, large, interpolation, cv::BORDER_CONSTANT, border);
    const cv::Mat shrunk = resizeImagePyramidal(warped, cv::Size(), scale, scale, interpolation);
    // Rounding can leave shrunk a pixel larger than size: a side of 10 at scale 0.9 is warped at
    // 12 and shrinks to lround(10.8) = 11, so just the common part is copied.
    cv::Mat out(size, image.type(), border);
    const cv::Rect common = cv::Rect(0, 0, shrunk.cols, shrunk.rows) & cv::Rect(0, 0, size.width, size.height);
    shrunk(common).copyTo(out(common));
    return out;
}

cv::Mat loadFloatMatFromStream(std::istream& stream, int rows, int cols)
{
    CHECK(rows > 0 && cols > 0);
    cv::Mat values(rows, cols, CV_32F);
    for (int i = 0; i < rows * cols; ++i) {
        // Tested before the read, so text that ends right after the last number passes; the check
        // after the loop catches a failure of the last read.
        CHECK(stream.good());
        stream >> values.ptr<float>()[i];
    }
    CHECK(!stream.fail()) << "the stream ends before " << rows * cols << " numbers";
    return values;
}

} // namespace vendrill::face_analysis
