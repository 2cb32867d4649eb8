/*
 * Works on mesh textures and on the face corners laid out on them, which are in pixels here, not
 * in the range 0 to 1. Faces are rasterised into masks, and from such a mask a free rectangle can
 * be found and painted for geometry that needs a plain colour. A separate routine wraps a
 * background image round a sphere. The sizing functions at the end derive power-of-two sides and
 * shrink or pad a texture towards them, moving the corners along with the pixels.
 */
#include "core/TextureSpace.h"

#include "base/Check.h"
#include "core/Mesh.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace vendrill {
namespace {

constexpr double sphereLongitudeSpan = 7.853981633974483; // 2.5 pi: a full turn covers 0.8 of the width
// Share of the image width that is repeated at the right edge, and also the limit below which a
// corner counts as lying left of the seam.
constexpr float repeatedFraction = 0.25f;
constexpr float seamHigh = 0.75f;

// Under the default rounding mode halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes
// 4.
std::vector<cv::Point> rounded(const std::vector<cv::Point2d>& uv)
{
    std::vector<cv::Point> corners;
    corners.reserve(uv.size());
    for (const cv::Point2d& p : uv)
        corners.emplace_back(static_cast<int>(std::nearbyint(p.x)), static_cast<int>(std::nearbyint(p.y)));
    return corners;
}

/// 1 wherever a face covers the texture, faces that leave it drawn as far as they reach into it.
cv::Mat coverageMask(const std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Size& size)
{
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    for (const std::vector<cv::Point2d>& uv : uvMapping)
        if (!uv.empty())
            cv::fillConvexPoly(mask, rounded(uv), cv::Scalar(1), cv::LINE_8, 0);
    return mask;
}

} // namespace

// Draws a face only if all its rounded corners lie inside the mask; otherwise the whole face is
// skipped, whereas coverageMask clips it. In a mask 100 pixels wide, a corner at x = 99.6 rounds
// to 100 and already rules the face out.
void fillFaceMask(const std::vector<cv::Point2d>& uv, cv::Mat& mask, const cv::Scalar& colour)
{
    const std::vector<cv::Point> corners = rounded(uv);
    if (corners.empty())
        return;
    for (const cv::Point& p : corners)
        if (p.x < 0 || p.x >= mask.cols || p.y < 0 || p.y >= mask.rows)
            return;
    cv::fillConvexPoly(mask, corners, colour, cv::LINE_8, 0);
}

void computeUvMask(const std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Size& size, cv::Mat& mask)
{
    mask = cv::Mat::zeros(size, CV_8UC1);
    for (const std::vector<cv::Point2d>& uv : uvMapping)
        fillFaceMask(uv, mask, cv::Scalar(255));
}

// Takes the first uncovered rectangle, searching from the top row down and from left to right. The
// size must be smaller than the texture in both directions, and topLeft is written only on
// success.
bool findFreeUvSpace(const Mesh& mesh, const cv::Size& size, cv::Point& topLeft)
{
    const cv::Mat& texture = mesh.parametrization.texture;
    if (texture.empty()) {
        LOG(ERROR) << "empty texture!";
        return false;
    }
    const int W = texture.cols, H = texture.rows, w = size.width, h = size.height;
    if (h >= H || w >= W)
        return false;
    cv::Mat sums;
    // Entry (y, x) of sums counts the covered pixels above and to the left of that position, so
    // four lookups give the count in a window of any size. The matrix has one row and one column
    // more than the texture.
    cv::integral(coverageMask(mesh.parametrization.uvMapping, texture.size()), sums, CV_32S);
    for (int y = 0; y < H - h; ++y)
        for (int x = 0; x < W - w; ++x) {
            const int covered =
                sums.at<int>(y + h, x + w) - sums.at<int>(y, x + w) - sums.at<int>(y + h, x) + sums.at<int>(y, x);
            if (covered == 0) {
                topLeft = cv::Point(x, y);
                return true;
            }
        }
    return false;
}

// Makes uv the centre of a patch that shows the colour, or comes closest to it. A free rectangle
// is painted; without one, the texture stays as it is and the best matching area is searched. If
// the size is not smaller than the texture in both directions, uv keeps its value.
void findUvSpaceForColor(Mesh& mesh, cv::Point2d& uv, const cv::Size& size, const cv::Vec3b& colour)
{
    cv::Point topLeft;
    cv::Mat& texture = mesh.parametrization.texture;
    const int w = size.width, h = size.height;
    if (findFreeUvSpace(mesh, size, topLeft)) {
        CHECK_EQ(texture.type(), CV_8UC3);
        texture(cv::Rect(topLeft, size)).setTo(cv::Scalar(colour[0], colour[1], colour[2]));
        // The halves are integer divisions: a 5 by 5 patch at (10, 20) gives (12, 22).
        uv = cv::Point2d(w / 2 + topLeft.x, h / 2 + topLeft.y);
        return;
    }
    LOG(WARNING) << "No free space!";
    const int W = texture.cols, H = texture.rows;
    if (w >= W)
        return;
    CHECK_EQ(texture.type(), CV_8UC3);
    float best = std::numeric_limits<float>::max();
    const cv::Vec3f target(colour[0], colour[1], colour[2]);
    // Each position sums the colour distances of w * h pixels, so the cost grows with texture area
    // times patch area. On equal scores the position found first wins.
    for (int x = 0; x < W - w; ++x)
        for (int y = 0; y < H - h; ++y) {
            float score = 0;
            for (int r = y; r < y + h; ++r)
                for (int c = x; c < x + w; ++c)
                    score += static_cast<float>(cv::norm(cv::Vec3f(texture.at<cv::Vec3b>(r, c)) - target));
            if (score < best) {
                best = score;
                uv = cv::Point2d(w / 2 + x, h / 2 + y);
            }
        }
}

// Appends the image's left quarter to its right edge, then maps longitude to x and the angle from
// the z axis to y. An image 1000 wide gives a texture 1250 wide, on which longitudes from -pi to
// pi run from x = 125 to x = 1125, exactly one image width.
void textureBackgroundSphere(const cv::Mat& image, Mesh& mesh)
{
    CHECK_EQ(image.type(), CV_8UC3);
    const int C = image.cols, R = image.rows;
    const int q = static_cast<int>(C * repeatedFraction);
    cv::Mat& texture = mesh.parametrization.texture;
    if (texture.dims != 2 || texture.type() != CV_8UC3 || texture.rows != R || texture.cols != C + q ||
        texture.data == nullptr)
        texture.create(R, C + q, CV_8UC3);
    image.copyTo(texture(cv::Rect(0, 0, C, R)));
    image(cv::Rect(0, 0, q, R)).copyTo(texture(cv::Rect(C, 0, q, R)));

    const double Wt = texture.cols, Ht = texture.rows;
    const float quarter = C * repeatedFraction;
    std::vector<std::vector<cv::Point2d>>& uvMapping = mesh.parametrization.uvMapping;
    uvMapping.assign(mesh.faces.size(), {});
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        std::vector<cv::Point2d>& uv = uvMapping[f];
        for (size_t v : mesh.faces[f]) {
            const cv::Point3f& p = mesh.vertices.at(v);
            const float phi = std::atan2(p.y, p.x);
            const double factor = std::isnan(phi) ? 0.5 : phi / sphereLongitudeSpan + 0.5;
            const double length = std::sqrt(static_cast<double>(p.x) * p.x + static_cast<double>(p.y) * p.y +
                                            static_cast<double>(p.z) * p.z);
            // Zero along +z, which lands in the top row, and pi along -z, which lands at the
            // bottom edge.
            const double theta = std::acos(p.z / length);
            uv.emplace_back(Wt * factor, Ht * theta / CV_PI);
        }
        const bool high = std::any_of(uv.begin(), uv.end(), [&](const cv::Point2d& p) { return p.x > seamHigh * C; });
        const bool low = std::any_of(uv.begin(), uv.end(), [&](const cv::Point2d& p) { return p.x < quarter; });
        // Such a face crosses the seam and would otherwise stretch back over the whole image. With
        // C = 1000, corners at 1100 and 130 become 1100 and 1130, and the repeated strip shows the
        // same pixels there.
        if (high && low)
            for (cv::Point2d& p : uv)
                if (p.x < quarter)
                    p.x += C;
    }
    // The turn has to come last, because the mapping above takes z as the polar axis.
    PoseRT turn;
    turn.setRvec(-CV_PI / 2, 0, 0);
    mesh.project3d(turn);
}

} // namespace vendrill

int roundTextureSize(int side)
{
    if (side < 3)
        return side;
    const int exponent = static_cast<int>(std::log(2.0 * side - 1) / std::log(2.0));
    return static_cast<int>(std::ldexp(1.0, exponent));
}

// The smaller side is chosen before rounding up, so the result can exceed both inputs: widths 1000
// and 1500 give 1024.
cv::Size getTextureSize(const cv::Size& a, const cv::Size& b)
{
    return {roundTextureSize(std::min(a.width, b.width)), roundTextureSize(std::min(a.height, b.height))};
}

// One scale serves both axes, so proportions hold, and the texture is never enlarged, only padded.
// A 3000 by 1000 texture with a limit of 2048 by 2048 has the target 2048 by 1024 and the scale
// 0.683, which makes it 2048 by 683; with pad, zero rows below fill it up to 1024. The corners
// need no change for padding, as the image stays at the top left.
void resizeTexture(vendrill::Mesh& mesh, const cv::Size& limit, bool pad)
{
    cv::Mat& texture = mesh.parametrization.texture;
    const int W = roundTextureSize(std::min(texture.cols, limit.width));
    const int H = roundTextureSize(std::min(texture.rows, limit.height));
    if (texture.cols == W && texture.rows == H)
        return;
    CHECK(texture.cols > 0 && texture.rows > 0) << "an empty texture cannot be resized";
    const double l = std::min(static_cast<double>(W) / texture.cols, static_cast<double>(H) / texture.rows);
    cv::Mat working = texture;
    if (l < 1) {
        cv::resize(texture, working, cv::Size(), l, l, cv::INTER_LINEAR);
        for (std::vector<cv::Point2d>& uv : mesh.parametrization.uvMapping)
            for (cv::Point2d& p : uv)
                p *= l;
    }
    if (pad && (working.cols != W || working.rows != H)) {
        cv::Mat padded = cv::Mat::zeros(H, W, texture.type());
        const cv::Rect corner(0, 0, std::min(W, working.cols), std::min(H, working.rows));
        working(corner).copyTo(padded(corner));
        texture = padded;
    } else {
        texture = working;
    }
}
