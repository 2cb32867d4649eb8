#include "resources/TemplateImages.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace vendrill::resources {
namespace {

// Colours, blue, green, red.
const cv::Scalar skinTone(120, 150, 205);
const cv::Scalar mouthTone(70, 62, 150);
const cv::Scalar cavityTone(75, 90, 135);
const cv::Scalar teethTone(200, 222, 232);
const cv::Scalar tongueTone(105, 105, 195);
const cv::Scalar scleraTone(218, 224, 232);
/// The iris is painted in the colour that the eye recolouring takes as the texture's own.
const cv::Scalar irisTone(38.25, 38.25, 41.38);

/// Eye mask values: the iris takes the photo's iris colour; the white blends mostly to the photo's sclera colour.
constexpr unsigned char eyesMaskIris = 255;
constexpr unsigned char eyesMaskSclera = 40;

/// Roughness of the parts; the skin's is `skinRoughness`.
constexpr double eyeRoughness = 40, teethRoughness = 90, tongueRoughness = 110;

/// Iris and pupil radii on the eyeball, metres.
constexpr double irisRadius = 0.0058, pupilRadius = 0.0019;

/// Hidden skin nearer the symmetry plane than this and in front of the skull's centre is inside the mouth, nose or
/// eye sockets; hidden skin farther out lies behind the ears, which the photo still shows.
constexpr float cavityHalfWidth = 0.05f;

std::vector<cv::Point> cornersOf(const std::vector<cv::Point2d>& uvs)
{
    std::vector<cv::Point> corners;
    for (const cv::Point2d& uv : uvs)
        corners.emplace_back(static_cast<int>(std::lround(uv.x)), static_cast<int>(std::lround(uv.y)));
    return corners;
}

void fillFace(cv::Mat& image, const std::vector<cv::Point2d>& uvs, const cv::Scalar& value)
{
    const auto corners = cornersOf(uvs);
    cv::fillConvexPoly(image, corners, value);
    cv::polylines(image, corners, true, value, 1);
}

/// Paints a face texel by texel with the colour `shade` gives at the texel's point on the head (barycentric).
void paintFaceByPoint(cv::Mat& image, const HeadTemplate& head, size_t f,
                      const std::function<cv::Vec3f(const cv::Point3f&)>& shade)
{
    const auto& uvs = head.uvs[f];
    const auto& face = head.faces[f];
    const cv::Point2d a = uvs[0], b = uvs[1], c = uvs[2];
    const double area = (b - a).cross(c - a);
    if (std::abs(area) < 1e-9) {
        fillFace(image, uvs, cv::Scalar(shade(head.vertices[face[0]])));
        return;
    }
    const cv::Rect box = cv::Rect(cv::Point(static_cast<int>(std::floor(std::min({a.x, b.x, c.x}))) - 1,
                                            static_cast<int>(std::floor(std::min({a.y, b.y, c.y}))) - 1),
                                  cv::Point(static_cast<int>(std::ceil(std::max({a.x, b.x, c.x}))) + 2,
                                            static_cast<int>(std::ceil(std::max({a.y, b.y, c.y}))) + 2)) &
                         cv::Rect(0, 0, image.cols, image.rows);
    for (int y = box.y; y < box.br().y; ++y)
        for (int x = box.x; x < box.br().x; ++x) {
            const cv::Point2d p(x + 0.5, y + 0.5);
            // Texels up to one beyond the edges too, so that no seam of the background shows between faces.
            double u = (b - p).cross(c - p) / area, v = (c - p).cross(a - p) / area;
            double w = 1 - u - v;
            const double reach = 1.5 / std::sqrt(std::abs(area));
            if (u < -reach || v < -reach || w < -reach)
                continue;
            u = std::max(u, 0.0), v = std::max(v, 0.0), w = std::max(w, 0.0);
            const double sum = u + v + w;
            const cv::Point3f point =
                (head.vertices[face[0]] * static_cast<float>(u) + head.vertices[face[1]] * static_cast<float>(v) +
                 head.vertices[face[2]] * static_cast<float>(w)) *
                static_cast<float>(1 / sum);
            const cv::Vec3f colour = shade(point);
            image.at<cv::Vec3b>(y, x) =
                cv::Vec3b(cv::saturate_cast<uchar>(colour[0]), cv::saturate_cast<uchar>(colour[1]),
                          cv::saturate_cast<uchar>(colour[2]));
        }
}

/// How far the tongue reaches, front to back, in the head's frame (metres, +y up, face towards +z).
struct TongueReach {
    float front = 0, back = 0;
};

TongueReach tongueReach(const HeadTemplate& head)
{
    TongueReach reach{-1e9f, 1e9f};
    for (size_t v = 0; v < head.vertices.size(); ++v)
        if (head.parts[v] == TemplatePart::tongue) {
            reach.front = std::max(reach.front, head.vertices[v].z);
            reach.back = std::min(reach.back, head.vertices[v].z);
        }
    return reach;
}

/// Tongue: its red deepening towards the root and at its sides, a groove down its middle, its tip lighter.
cv::Vec3f tongueShade(const cv::Point3f& p, const TongueReach& reach)
{
    const float length = std::max(reach.front - reach.back, 1e-4f);
    const float fromTip = std::clamp((reach.front - p.z) / length, 0.f, 1.f);
    const float groove = 1.f - 0.18f * std::exp(-std::pow(p.x / 0.0025f, 2.f));
    const float sides = 1.f - 0.2f * std::clamp((std::abs(p.x) - 0.012f) / 0.01f, 0.f, 1.f);
    const float depth = 1.1f - 0.55f * fromTip;
    // A fine, fixed grain of papillae.
    const float grain = 1.f + 0.03f * std::sin(p.x * 2900.f) * std::sin(p.z * 3100.f + p.y * 1700.f);
    return cv::Vec3f(tongueTone[0], tongueTone[1], tongueTone[2]) * (groove * sides * depth * grain);
}

/// Where a row of teeth lies, in the head's frame: its front, its half width, and the heights of its root (at the
/// gum) and its biting edge.
struct TeethRow {
    float front = -1e9f, halfWidth = 0, root = 0, edge = 0;
    /// The front at each height, in bins of `frontBin` from the row's lowest point: the teeth lean back.
    float bottom = 0;
    std::vector<float> fronts;
    static constexpr float frontBin = 0.001f;
    float frontAt(float y) const
    {
        if (fronts.empty())
            return front;
        const int bin = std::clamp(static_cast<int>((y - bottom) / frontBin), 0, static_cast<int>(fronts.size()) - 1);
        return fronts[static_cast<size_t>(bin)];
    }
};

TeethRow teethRow(const HeadTemplate& head, TemplatePart part)
{
    TeethRow row;
    float top = -1e9f, bottom = 1e9f;
    for (size_t v = 0; v < head.vertices.size(); ++v)
        if (head.parts[v] == part) {
            const cv::Point3f& p = head.vertices[v];
            row.front = std::max(row.front, p.z);
            row.halfWidth = std::max(row.halfWidth, std::abs(p.x));
            top = std::max(top, p.y), bottom = std::min(bottom, p.y);
        }
    row.bottom = bottom;
    row.fronts.assign(static_cast<size_t>((top - bottom) / TeethRow::frontBin) + 1, -1e9f);
    for (size_t v = 0; v < head.vertices.size(); ++v)
        if (head.parts[v] == part) {
            const cv::Point3f& p = head.vertices[v];
            float& f = row.fronts[static_cast<size_t>((p.y - bottom) / TeethRow::frontBin)];
            f = std::max(f, p.z);
        }
    for (size_t i = 0; i < row.fronts.size(); ++i)
        if (row.fronts[i] < -1e8f)
            row.fronts[i] = i > 0 ? row.fronts[i - 1] : row.front;
    // The upper teeth grow down from the gum, the lower ones up.
    const bool upper = part == TemplatePart::upperTeeth;
    row.root = upper ? top : bottom;
    row.edge = upper ? bottom : top;
    return row;
}

/// Teeth: one tooth after another round the arch (incisors, canine, premolars, molars, by their usual widths),
/// each a little rounded and parted from the next by a soft shade, the gum's pink over the roots in an arc a tooth,
/// the biting edge a little greyer, and the whole darker towards the back of the mouth.
cv::Vec3f toothShade(const cv::Point3f& p, const TeethRow& row, bool upper)
{
    // Widths round the arch from the middle, metres; the lower incisors are narrower.
    static constexpr float upperWidths[] = {0.0085f, 0.0065f, 0.0075f, 0.007f, 0.0065f, 0.010f, 0.009f, 0.0085f};
    static constexpr float lowerWidths[] = {0.0054f, 0.0059f, 0.0069f, 0.007f, 0.0071f, 0.011f, 0.0105f, 0.010f};
    const float* widths = upper ? upperWidths : lowerWidths;
    const float behind = std::max(0.f, row.frontAt(p.y) - p.z);
    const float along = std::hypot(p.x, behind);
    float start = 0, within = 0.5f, width = widths[0];
    for (size_t i = 0; i < std::size(upperWidths); ++i) {
        width = widths[i];
        if (along < start + width || i + 1 == std::size(upperWidths)) {
            within = std::clamp((along - start) / width, 0.f, 1.f);
            break;
        }
        start += width;
    }
    // The crown shows from the biting edge to the gum, which covers the rest of the row's height.
    const float crown = upper ? 0.0105f : 0.009f;
    const float fromEdge = std::abs(p.y - row.edge);
    const float toCrown = std::clamp(fromEdge / crown, 0.f, 1.5f);
    // The parting between teeth, wider towards the biting edge where the teeth's corners round off.
    const float toBorder = std::min(within, 1.f - within) * width;
    const float nearEdge = std::clamp(1.f - toCrown, 0.f, 1.f);
    // At least a texel of the teeth's charts (some 1.5 mm) wide, or the partings would not show.
    const float parting = 0.0008f + 0.0004f * nearEdge * nearEdge;
    // Along the biting edge, what the lips' parting shows of the teeth at rest, the teeth keep one tone.
    const float restEdge = std::clamp((fromEdge - 0.0025f) / 0.0015f, 0.f, 1.f);
    const float partingShade = 1.f - 0.25f * restEdge * std::exp(-std::pow(toBorder / parting, 2.f));
    // A tooth's face bulges: lighter in its middle.
    const float bulge = 1.f + restEdge * (0.07f * std::sin(static_cast<float>(CV_PI) * within) - 0.05f);
    const float depth = 1.f - 0.3f * restEdge * std::clamp(behind / 0.03f, 0.f, 1.f);
    const cv::Vec3f enamel(196, 220, 236), edge(teethTone[0], teethTone[1], teethTone[2]), gum(120, 124, 200);
    cv::Vec3f colour = edge + restEdge * (enamel - edge);
    colour *= partingShade * bulge;
    // The gum reaches nearest the edge between teeth and arcs away from it over each tooth.
    const float gumLine = 1.f - 0.15f * (1.f - std::sin(static_cast<float>(CV_PI) * within));
    const float gumShare = std::clamp((toCrown - gumLine) / 0.06f, 0.f, 1.f);
    colour += gumShare * (gum - colour);
    return colour * depth;
}

/// What the transfer does with a skin face.
enum class SkinRole { photo, rim, cavity, mouth };

SkinRole roleOf(const HeadTemplate& head, const std::vector<size_t>& face)
{
    int inside = 0;
    bool mouth = false;
    for (const size_t v : face) {
        const cv::Point3f& p = head.vertices[v];
        if (head.hidden[v] && std::abs(p.x) < cavityHalfWidth && p.z > 0.f) {
            ++inside;
            mouth |= p.y < -0.04f;
        }
    }
    if (inside == 3)
        return mouth ? SkinRole::mouth : SkinRole::cavity;
    if (inside > 0)
        return SkinRole::rim;
    return SkinRole::photo;
}

void paintEye(TemplateImages& images, const HeadTemplate& head, const std::vector<size_t>& faces)
{
    // The chart is a disk: the front pole in the middle, radius r = R sin(polar / 2).
    cv::Point2d low(1e9, 1e9), high(-1e9, -1e9);
    for (const size_t f : faces)
        for (const cv::Point2d& uv : head.uvs[f]) {
            low = {std::min(low.x, uv.x), std::min(low.y, uv.y)};
            high = {std::max(high.x, uv.x), std::max(high.y, uv.y)};
        }
    const cv::Point2d centre = 0.5 * (low + high);
    const double chartRadius = 0.5 * (high.x - low.x);
    const auto radiusAt = [&](double onEyeball) {
        return chartRadius * std::sin(0.5 * std::asin(std::min(1.0, onEyeball / head.eyeRadius)));
    };
    const double iris = radiusAt(irisRadius), pupil = radiusAt(pupilRadius);
    for (const size_t f : faces) {
        fillFace(images.texture, head.uvs[f], scleraTone);
        fillFace(images.eyesMask, head.uvs[f], cv::Scalar(eyesMaskSclera));
        fillFace(images.roughness, head.uvs[f], cv::Scalar::all(eyeRoughness));
    }
    const cv::Rect box(cv::Point(static_cast<int>(centre.x - iris) - 1, static_cast<int>(centre.y - iris) - 1),
                       cv::Point(static_cast<int>(centre.x + iris) + 2, static_cast<int>(centre.y + iris) + 2));
    for (int y = box.y; y < box.br().y; ++y)
        for (int x = box.x; x < box.br().x; ++x) {
            const double dx = x + 0.5 - centre.x, dy = y + 0.5 - centre.y, r = std::hypot(dx, dy);
            if (r > iris)
                continue;
            // Fibres around the pupil and a darker rim.
            const double angle = std::atan2(dy, dx);
            const double fibres = 0.85 + 0.15 * std::sin(23.0 * angle) * std::sin(7.0 * angle + 3.0 * r / iris);
            const double rim = r > 0.85 * iris ? 0.6 : 1.0;
            const cv::Scalar colour = r <= pupil ? cv::Scalar(8, 8, 8) : irisTone * (1.6 * fibres * rim);
            images.texture.at<cv::Vec3b>(y, x) =
                cv::Vec3b(cv::saturate_cast<uchar>(colour[0]), cv::saturate_cast<uchar>(colour[1]),
                          cv::saturate_cast<uchar>(colour[2]));
            images.eyesMask.at<uchar>(y, x) = eyesMaskIris;
        }
}

/// The mask's 4-connected regions of inpainted texels, labelled from 1 (0 is every other texel), and for each label
/// whether the region touches a transferred texel, diagonals included.
struct InpaintRegions {
    cv::Mat labels;
    std::vector<bool> bounded;
};

InpaintRegions inpaintRegions(const cv::Mat& mask)
{
    InpaintRegions regions;
    const int count = cv::connectedComponents(mask == maskInpaint, regions.labels, 4, CV_32S);
    cv::Mat nearPhoto;
    cv::dilate(mask == maskPhoto, nearPhoto, cv::Mat::ones(3, 3, CV_8UC1));
    regions.bounded.assign(static_cast<size_t>(count), false);
    for (int y = 0; y < regions.labels.rows; ++y)
        for (int x = 0; x < regions.labels.cols; ++x)
            if (nearPhoto.at<uchar>(y, x) != 0)
                regions.bounded[static_cast<size_t>(regions.labels.at<int>(y, x))] = true;
    return regions;
}

/// A rim that touches no transferred texel has nothing to be filled from: it keeps its painted cavity colour.
void keepIsolatedRims(TemplateImages& images)
{
    const InpaintRegions regions = inpaintRegions(images.mask);
    for (int y = 0; y < regions.labels.rows; ++y)
        for (int x = 0; x < regions.labels.cols; ++x) {
            const int region = regions.labels.at<int>(y, x);
            if (region > 0 && !regions.bounded[static_cast<size_t>(region)]) {
                images.mask.at<uchar>(y, x) = maskKeep;
                images.texture.at<cv::Vec3b>(y, x) =
                    cv::Vec3b(static_cast<uchar>(cavityTone[0]), static_cast<uchar>(cavityTone[1]),
                              static_cast<uchar>(cavityTone[2]));
            }
        }
}

} // namespace

TemplateImages paintTemplateImages(const HeadTemplate& head)
{
    const cv::Size size(templateTextureSide, templateTextureSide);
    TemplateImages images;
    images.texture = cv::Mat(size, CV_8UC3, skinTone);
    images.mask = cv::Mat(size, CV_8UC1, cv::Scalar(maskKeep));
    images.eyesMask = cv::Mat::zeros(size, CV_8UC1);
    images.teethMask = cv::Mat::zeros(size, CV_8UC1);
    images.ambientOcclusion = cv::Mat(size, CV_8UC3, cv::Scalar::all(255));
    images.metallic = cv::Mat(size, CV_8UC3, skinMetallic);
    images.roughness = cv::Mat(size, CV_8UC3, skinRoughness);

    // Skin: where the photo's colours go, grown a few texels past the charts; the rims are filled from around.
    cv::Mat photo = cv::Mat::zeros(size, CV_8UC1), rims = cv::Mat::zeros(size, CV_8UC1);
    cv::Mat charts = cv::Mat::zeros(size, CV_8UC1);
    std::vector<size_t> leftEye, rightEye, teeth;
    const TongueReach tongue = tongueReach(head);
    const TeethRow upperRow = teethRow(head, TemplatePart::upperTeeth),
                   lowerRow = teethRow(head, TemplatePart::lowerTeeth);
    for (size_t f = 0; f < head.faces.size(); ++f) {
        const auto& face = head.faces[f];
        const auto& uvs = head.uvs[f];
        fillFace(charts, uvs, cv::Scalar(255));
        switch (head.parts[face[0]]) {
        case TemplatePart::skin:
            switch (roleOf(head, face)) {
            case SkinRole::photo: fillFace(photo, uvs, cv::Scalar(255)); break;
            case SkinRole::rim: fillFace(rims, uvs, cv::Scalar(255)); break;
            case SkinRole::cavity: fillFace(images.texture, uvs, cavityTone); break;
            case SkinRole::mouth: fillFace(images.texture, uvs, mouthTone); break;
            }
            break;
        case TemplatePart::upperTeeth:
        case TemplatePart::lowerTeeth: {
            // The plain tone first under every tooth's chart; each is shaded after all are, so that no plain
            // outline of a face covers its neighbour's shade.
            fillFace(images.texture, uvs, teethTone);
            teeth.push_back(f);
            fillFace(images.teethMask, uvs, cv::Scalar(255));
            fillFace(images.roughness, uvs, cv::Scalar::all(teethRoughness));
            break;
        }
        case TemplatePart::tongue:
            paintFaceByPoint(images.texture, head, f,
                             [&tongue](const cv::Point3f& p) { return tongueShade(p, tongue); });
            fillFace(images.roughness, uvs, cv::Scalar::all(tongueRoughness));
            break;
        case TemplatePart::leftEye: leftEye.push_back(f); break;
        case TemplatePart::rightEye: rightEye.push_back(f); break;
        }
    }
    for (const size_t f : teeth) {
        const bool upper = head.parts[head.faces[f][0]] == TemplatePart::upperTeeth;
        const TeethRow& row = upper ? upperRow : lowerRow;
        paintFaceByPoint(images.texture, head, f,
                         [&row, upper](const cv::Point3f& p) { return toothShade(p, row, upper); });
    }
    paintEye(images, head, leftEye);
    paintEye(images, head, rightEye);

    cv::Mat grown;
    cv::dilate(photo, grown, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9)));
    grown.setTo(0, charts & ~photo);
    images.mask.setTo(maskPhoto, grown | photo);
    images.mask.setTo(maskInpaint, rims & ~photo);
    keepIsolatedRims(images);
    // The fallback texel shows skin and is kept as it is.
    images.texture(cv::Rect(fallbackTexel, cv::Size(1, 1))).setTo(skinTone);
    images.mask(cv::Rect(fallbackTexel, cv::Size(1, 1))).setTo(maskKeep);
    return images;
}

} // namespace vendrill::resources

namespace vendrill::resources {
namespace {

[[noreturn]] void broken(const std::string& rule, const std::string& detail)
{
    throw std::runtime_error("the template images break the rule \"" + rule + "\": " + detail);
}

/// Adds one to every texel whose centre lies inside the face's texture triangle.
void countCoverage(cv::Mat& counts, const std::vector<cv::Point2d>& uvs)
{
    const cv::Point2d a = uvs[0], b = uvs[1], c = uvs[2];
    const double area = (b - a).cross(c - a);
    if (area == 0.0)
        return;
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min({a.x, b.x, c.x}))));
    const int x1 = std::min(counts.cols - 1, static_cast<int>(std::ceil(std::max({a.x, b.x, c.x}))));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min({a.y, b.y, c.y}))));
    const int y1 = std::min(counts.rows - 1, static_cast<int>(std::ceil(std::max({a.y, b.y, c.y}))));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            const cv::Point2d p(x + 0.5, y + 0.5);
            const double u = (b - p).cross(c - p) / area, v = (c - p).cross(a - p) / area, w = 1.0 - u - v;
            if (u > 0.0 && v > 0.0 && w > 0.0)
                ++counts.at<std::uint16_t>(y, x);
        }
}

} // namespace

cv::Mat chartArea(TemplateLayout layout)
{
    const cv::Size size(templateTextureSide, templateTextureSide);
    if (layout == TemplateLayout::mobile) {
        cv::Mat area(size, CV_8UC1, cv::Scalar(255));
        for (const cv::Rect& reserved : reservedAreas)
            area(reserved).setTo(0);
        return area;
    }
    // The regions of the merged texture that the legacy repacking copies, less the corner that a later region
    // overwrites.
    cv::Mat area = cv::Mat::zeros(size, CV_8UC1);
    for (const cv::Rect& kept :
         {cv::Rect(448, 448, 768, 768), cv::Rect(1608, 694, 240, 256), cv::Rect(1708, 290, 240, 256),
          cv::Rect(1536, 0, 180, 300), cv::Rect(1716, 0, 332, 220)})
        area(kept).setTo(255);
    area(cv::Rect(448, 448, 368, 272)).setTo(0);
    return area;
}

double chartScale(TemplateLayout layout)
{
    return layout == TemplateLayout::mobile ? 1.0 : 0.47;
}

void checkTemplateImages(const HeadTemplate& head, const TemplateImages& images, TemplateLayout layout)
{
    const cv::Size size(templateTextureSide, templateTextureSide);
    const std::pair<const char*, const cv::Mat*> colourImages[] = {{"texture", &images.texture},
                                                                   {"ambient occlusion", &images.ambientOcclusion},
                                                                   {"metallic map", &images.metallic},
                                                                   {"roughness map", &images.roughness}};
    for (const auto& [name, image] : colourImages)
        if (image->size() != size || image->type() != CV_8UC3)
            broken("8-bit colour images of the texture's size", name);
    for (const cv::Mat* image : {&images.mask, &images.eyesMask, &images.teethMask})
        if (image->size() != size || image->type() != CV_8UC1)
            broken("8-bit one-channel masks of the texture's size", "a mask");

    const cv::Mat levels = (images.mask != maskInpaint) & (images.mask != maskKeep) &
                           (images.mask != maskPhotoMainOnly) & (images.mask != maskPhoto);
    if (cv::countNonZero(levels) != 0)
        broken("only the mask's four levels", std::to_string(cv::countNonZero(levels)) + " texels");

    if (layout == TemplateLayout::mobile && (images.mask.at<uchar>(fallbackTexel) != maskKeep ||
                                             images.texture.at<cv::Vec3b>(fallbackTexel) == cv::Vec3b(0, 0, 0)))
        broken("a kept skin-coloured fallback texel", "");

    // Charts stay clear of the areas that are overwritten later, and transferred skin is covered once.
    cv::Mat counts = cv::Mat::zeros(size, CV_16UC1);
    for (const auto& uvs : head.uvs)
        countCoverage(counts, uvs);
    const int outside = cv::countNonZero((counts > 0) & (chartArea(layout) == 0));
    if (outside != 0)
        broken("charts clear of the overwritten areas", std::to_string(outside) + " texels outside");
    if (cv::countNonZero((counts > 1) & (images.mask >= maskPhotoMainOnly)) != 0)
        broken("no overlap where the photo is transferred", "");

    // Inpainted texels are solved at full size from the transferred ones around them.
    const int inpainted = cv::countNonZero(images.mask == maskInpaint);
    if (inpainted > maximumInpaintedTexels)
        broken("few inpainted texels", std::to_string(inpainted));
    const std::vector<bool> bounded = inpaintRegions(images.mask).bounded;
    for (size_t r = 1; r < bounded.size(); ++r)
        if (!bounded[r])
            broken("inpainted texels next to transferred ones", "an isolated inpainted region");

    if (head.faces.size() >= 65535)
        broken("fewer faces than the face map can name", std::to_string(head.faces.size()));
    if ((layout == TemplateLayout::mobile && cv::countNonZero(images.eyesMask == 255) == 0) ||
        cv::countNonZero(images.teethMask) == 0)
        broken("painted irises and teeth", "");
}

} // namespace vendrill::resources
