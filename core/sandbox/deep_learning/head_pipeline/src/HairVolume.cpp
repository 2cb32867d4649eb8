#include "head_pipeline/HairVolume.h"

#include "HeadRun.h"

#include "base/Check.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/HairSegmentation.h"
#include "utils/geometry.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <unordered_map>

namespace vendrill {

namespace {

constexpr float pi = std::numbers::pi_v<float>;
constexpr uchar hairValue = 255;
/// Samples of the rays that fan out over the crown, from level on the image's left to level on its right.
constexpr int arcSamples = 181;
/// The rays are walked in steps of this many pixels.
constexpr float marchStep = 0.5f;
/// The thickness along the outline is taken as the median over this many neighbouring rays, then smoothed over
/// about as many again: a ray that slips through a gap between two strands, or along a stray patch of the mask, is
/// outvoted.
constexpr int medianRays = 9;
constexpr float outlineSmoothing = 4;
/// The thickness is smoothed over the grid by this share of its rows and of its columns (3 cells of 256, about a
/// centimetre), so that the hair's surface carries no steps.
constexpr double gridSmoothing = 3.0 / 256;
/// The skull's surface under the hair is the grid's smoothed over this share of it (12 cells of 256): wider than
/// an ear. A cell that lies below that surface moves out by its depth below it, up to `maximumFill`, once the hair
/// above it is `fillFrom` thick (metres).
constexpr double earSmoothing = 12.0 / 256;
constexpr float maximumFill = 0.01f, fillFrom = 0.004f;
/// The face's cells keep their places, and the cells beside them move the less the nearer they lie, over about this
/// share of the grid: the hair beside a cheek rises from it without a step.
constexpr double faceSmoothing = 6.0 / 256;
/// Cells that face the camera by at least this cosine, and whose pixel lies on the face, are the face.
constexpr float faceFacing = 0.f;
/// The skull comes down to the hair's top only on rays that rise at least this steeply (the sine): over the crown.
/// Beside it the hair may lie close, or the mask miss a strand against a dark wall.
constexpr float crownRise = 0.8f;
/// A cell counts wholly as hair once it has grown this far (metres).
constexpr float hairCellFrom = 0.002f, hairCellTo = 0.008f;
/// Each mending round may take the thickness at most this much past what the first reading gave, as a share and
/// in metres: where the outline cannot follow (the fading rows, the face beside it) the rounds would only heap it up.
constexpr float mendShare = 1.5f, mendReach = 0.005f;

float smoothstep(float edge0, float edge1, float x)
{
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.f, 1.f);
    return t * t * (3.f - 2.f * t);
}

cv::Point2f apply(const cv::Matx23f& m, const cv::Vec3f& v)
{
    return {m(0, 0) * v[0] + m(0, 1) * v[1] + m(0, 2) * v[2], m(1, 0) * v[0] + m(1, 1) * v[1] + m(1, 2) * v[2]};
}

float length(const cv::Point2f& p)
{
    return std::hypot(p.x, p.y);
}

/// How far along a ray the skull's outline and the photo's head reach, in pixels. The head is followed through the
/// skull and the head alike, so that skin the mask leaves out (a temple, an ear) does not end the hair beyond it.
struct Reach {
    float skull = 0;
    float head = 0;
    bool endsInHair = false; ///< the head's last pixel along the ray is hair
};

Reach march(const cv::Point2f& origin, const cv::Point2f& direction, const cv::Mat& skull, const cv::Mat& head,
            float gap)
{
    Reach reach;
    float lastAny = 0;
    bool skullGoesOn = true;
    for (float t = 0;; t += marchStep) {
        const cv::Point2f p = origin + t * direction;
        const int x = cvRound(p.x), y = cvRound(p.y);
        if (x < 0 || y < 0 || x >= skull.cols || y >= skull.rows)
            break;
        const bool inSkull = skull.at<uchar>(y, x) != 0, inHead = head.at<uchar>(y, x) != 0;
        if (skullGoesOn) {
            if (inSkull)
                reach.skull = t;
            else if (t - reach.skull > gap)
                skullGoesOn = false;
        }
        if (inHead) {
            reach.head = t;
            reach.endsInHair = head.at<uchar>(y, x) == hairValue;
        }
        if (inSkull || inHead)
            lastAny = t;
        else if (t - lastAny > gap)
            break;
    }
    return reach;
}

/// Values along the head's outline: the left side from the grid's bottom up to the centre's height, the arc over the
/// crown, the right side down again. `sideSpacing` pixels lie between two samples of a side.
struct Outline {
    cv::Point2f centre, across, down;
    float sideSpacing = 1;
    std::vector<float> left, arc, right;

    cv::Point2f sideOrigin(size_t j) const { return centre + static_cast<float>(j) * sideSpacing * down; }
    cv::Point2f arcDirection(size_t k) const
    {
        const float psi = -pi + pi * static_cast<float>(k) / (arcSamples - 1);
        return std::cos(psi) * across + std::sin(psi) * down;
    }

    std::vector<float> joined() const
    {
        std::vector<float> all(left.rbegin(), left.rend());
        all.insert(all.end(), arc.begin(), arc.end());
        all.insert(all.end(), right.begin(), right.end());
        return all;
    }
    void split(const std::vector<float>& all)
    {
        std::copy(all.begin(), all.begin() + static_cast<long>(left.size()), left.rbegin());
        std::copy(all.begin() + static_cast<long>(left.size()),
                  all.begin() + static_cast<long>(left.size() + arc.size()), arc.begin());
        std::copy(all.end() - static_cast<long>(right.size()), all.end(), right.begin());
    }

    static float at(const std::vector<float>& values, float index)
    {
        const float i = std::clamp(index, 0.f, static_cast<float>(values.size() - 1));
        const auto below = static_cast<size_t>(i);
        const size_t above = std::min(below + 1, values.size() - 1);
        const float f = i - static_cast<float>(below);
        return (1 - f) * values[below] + f * values[above];
    }
};

/// Where a cell reads its thickness on the outline.
struct CellPlace {
    cv::Vec3f direction; ///< outwards: from the centre above it, level below
    float radius = 0;    ///< how far out it lies that way
    float facing = 0;    ///< the direction's cosine with the view: -1 towards the camera, 1 away
    bool level = false;  ///< below the centre: on a side at `index` samples down
    bool right = false;
    float index = 0; ///< on the arc or down the side, in samples
    float mirrored = 0;
};

void smoothAlong(std::vector<float>& values)
{
    if (values.size() < 3)
        return;
    std::vector<float> median(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t from = i >= medianRays / 2 ? i - medianRays / 2 : 0;
        const size_t to = std::min(values.size(), i + medianRays / 2 + 1);
        std::vector<float> window(values.begin() + static_cast<long>(from), values.begin() + static_cast<long>(to));
        std::nth_element(window.begin(), window.begin() + static_cast<long>(window.size() / 2), window.end());
        median[i] = window[window.size() / 2];
    }
    cv::Mat smooth;
    cv::GaussianBlur(cv::Mat(median).reshape(1, 1), smooth, cv::Size(0, 1), outlineSmoothing, 0, cv::BORDER_REPLICATE);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = smooth.at<float>(0, static_cast<int>(i));
}

/// Blurs a map of the grid's cells (rows down the head, columns round it), across the back's seam where the columns
/// wrap round.
cv::Mat blurRoundTheHead(const cv::Mat& cells, double sigmaAcross, double sigmaDown)
{
    const int margin = cells.cols / 4;
    cv::Mat around;
    cv::copyMakeBorder(cells, around, 0, 0, margin, margin, cv::BORDER_WRAP);
    cv::GaussianBlur(around, around, cv::Size(), sigmaAcross, sigmaDown, cv::BORDER_REPLICATE);
    return around(cv::Rect(margin, 0, cells.cols, cells.rows)).clone();
}

} // namespace

cv::Point2f HairVolumeView::project(const cv::Point3f& p) const
{
    return apply(projection, cv::Vec3f(p.x, p.y, p.z)) + offset;
}

cv::Mat gridSilhouette(const std::vector<cv::Point3f>& grid, int columns, const HairVolumeView& view, cv::Size size)
{
    cv::Mat silhouette = cv::Mat::zeros(size, CV_8UC1);
    if (columns <= 0 || grid.size() < static_cast<size_t>(columns))
        return silhouette;
    const int rows = static_cast<int>(grid.size()) / columns;
    constexpr int shift = 4;
    constexpr float unit = 1 << shift;
    std::vector<cv::Point> pixels(grid.size());
    for (size_t i = 0; i < grid.size(); ++i) {
        const cv::Point2f p = view.project(grid[i]) * unit;
        pixels[i] = {cvRound(p.x), cvRound(p.y)};
    }
    for (int r = 0; r + 1 < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int c1 = (c + 1) % columns;
            const cv::Point a = pixels[size_t(r * columns + c)], b = pixels[size_t(r * columns + c1)],
                            d = pixels[size_t((r + 1) * columns + c)], e = pixels[size_t((r + 1) * columns + c1)];
            const cv::Point first[3] = {a, b, d}, second[3] = {b, e, d};
            cv::fillConvexPoly(silhouette, first, 3, cv::Scalar(255), cv::LINE_8, shift);
            cv::fillConvexPoly(silhouette, second, 3, cv::Scalar(255), cv::LINE_8, shift);
        }
    std::vector<cv::Point> crown(pixels.begin(), pixels.begin() + columns), hull;
    cv::convexHull(crown, hull);
    cv::fillConvexPoly(silhouette, hull, cv::Scalar(255), cv::LINE_8, shift);
    return silhouette;
}

HairVolume growHairVolume(const std::vector<cv::Point3f>& grid, const HairVolumeView& view, const cv::Mat& head,
                          const cv::Mat& face, const HairVolumeSettings& settings)
{
    const int columns = settings.gridColumns;
    if (columns < 3 || grid.empty() || grid.size() % static_cast<size_t>(columns) != 0 ||
        grid.size() / static_cast<size_t>(columns) < 3)
        throw std::invalid_argument("The head grid is not whole rows of " + std::to_string(columns) + " cells");
    if (head.empty() || head.type() != CV_8UC1 || face.type() != CV_8UC1 || face.size() != head.size())
        throw std::invalid_argument("The head's and the face's images must be one-channel 8-bit of one size");
    const cv::Point2f downImage = apply(view.projection, cv::Vec3f(0, 1, 0));
    const float pixelsPerMetre = length(downImage);
    if (!(pixelsPerMetre > 0) || !std::isfinite(pixelsPerMetre))
        throw std::invalid_argument("The hair's view sees nothing of the head");
    const int rows = static_cast<int>(grid.size()) / columns;

    const cv::Point3f centre(0, settings.centreHeight, 0);
    Outline outline;
    outline.centre = view.project(centre);
    outline.down = downImage * (1 / pixelsPerMetre);
    outline.across = {outline.down.y, -outline.down.x};
    float lowest = 0;
    for (const cv::Point3f& p : grid)
        lowest = std::max(lowest, (view.project(p) - outline.centre).dot(outline.down));
    const auto sideSamples = static_cast<size_t>(std::ceil(lowest / outline.sideSpacing)) + 1;
    outline.left.assign(sideSamples, 0);
    outline.right.assign(sideSamples, 0);
    outline.arc.assign(arcSamples, 0);

    // Where each cell reads its thickness.
    std::vector<CellPlace> places(grid.size());
    for (size_t i = 0; i < grid.size(); ++i) {
        const cv::Point3f& p = grid[i];
        CellPlace& place = places[i];
        place.level = p.y > centre.y;
        const cv::Point3f from = place.level ? cv::Point3f(0, p.y, 0) : centre;
        cv::Vec3f d(p.x - from.x, p.y - from.y, p.z - from.z);
        const float n = static_cast<float>(cv::norm(d));
        d = n > 1e-6f ? d / n : cv::Vec3f(0, -1, 0);
        place.direction = d;
        place.radius = n;
        place.facing = d.dot(view.view);
        const cv::Point2f seen = apply(view.projection, d);
        if (place.level) {
            place.right = seen.dot(outline.across) >= 0;
            place.index = (view.project(from) - outline.centre).dot(outline.down) / outline.sideSpacing;
            place.mirrored = place.index;
        } else {
            float psi = std::atan2(seen.dot(outline.down), seen.dot(outline.across));
            if (psi > 0)
                psi = psi > pi / 2 ? -pi : 0;
            place.index = (psi + pi) / pi * (arcSamples - 1);
            place.mirrored = (arcSamples - 1) - place.index;
        }
    }

    // The face's cells: those that face the camera and lie on the face in the photo.
    std::vector<bool> isFace(grid.size(), false);
    cv::Mat faceCells(rows, columns, CV_32FC1, cv::Scalar(0));
    for (size_t i = 0; i < grid.size(); ++i) {
        const cv::Point2f q = view.project(grid[i]);
        const int x = cvRound(q.x), y = cvRound(q.y);
        if (places[i].facing < faceFacing && x >= 0 && y >= 0 && x < face.cols && y < face.rows &&
            face.at<uchar>(y, x) != 0) {
            isFace[i] = true;
            faceCells.at<float>(static_cast<int>(i) / columns, static_cast<int>(i) % columns) = 1;
        }
    }
    const cv::Mat nearFace = blurRoundTheHead(faceCells, faceSmoothing * columns, faceSmoothing * rows);

    // The skull without its ears and hollows: the hair's surface lies that far out and its thickness beyond. An ear
    // sticks out through thin hair and lies under thick hair, and the hair spans the hollow behind it.
    cv::Mat radii(rows, columns, CV_32FC1);
    for (size_t i = 0; i < grid.size(); ++i)
        radii.at<float>(static_cast<int>(i) / columns, static_cast<int>(i) % columns) = places[i].radius;
    const cv::Mat smoothRadii = blurRoundTheHead(radii, earSmoothing * columns, earSmoothing * rows);

    // How far the photo's head and the skull reach along each ray.
    const cv::Mat skull = gridSilhouette(grid, columns, view, head.size());
    const auto measure = [&](const cv::Mat& silhouette, std::vector<float>& headReach, std::vector<float>& skullReach,
                             std::vector<float>* hairEnds = nullptr) {
        Outline reach = outline;
        Outline skulls = outline;
        Outline ends = outline;
        for (size_t j = 0; j < sideSamples; ++j) {
            const Reach l = march(outline.sideOrigin(j), -outline.across, silhouette, head, settings.gapPixels);
            const Reach r = march(outline.sideOrigin(j), outline.across, silhouette, head, settings.gapPixels);
            reach.left[j] = l.head, skulls.left[j] = l.skull, ends.left[j] = 0;
            reach.right[j] = r.head, skulls.right[j] = r.skull, ends.right[j] = 0;
        }
        for (size_t k = 0; k < static_cast<size_t>(arcSamples); ++k) {
            const Reach a = march(outline.centre, outline.arcDirection(k), silhouette, head, settings.gapPixels);
            reach.arc[k] = a.head, skulls.arc[k] = a.skull;
            // Over the crown, where the photo shows the hair's top, the skull may also come down to it.
            const float up = -outline.arcDirection(k).dot(outline.down);
            ends.arc[k] = a.endsInHair && up > crownRise ? 1.f : 0.f;
        }
        headReach = reach.joined();
        skullReach = skulls.joined();
        if (hairEnds)
            *hairEnds = ends.joined();
    };
    std::vector<float> headReach, skullReach, hairEnds;
    measure(skull, headReach, skullReach, &hairEnds);
    // Hair falls from the head's widest place: below the centre it stands out no further than above. What the mask
    // finds further out beside the cheeks is a beard, a collar or the background.
    {
        Outline reach = outline;
        reach.split(headReach);
        float widestLeft = 0, widestRight = 0;
        for (size_t k = 0; k < reach.arc.size(); ++k) {
            const float across = reach.arc[k] * outline.arcDirection(k).dot(outline.across);
            (across < 0 ? widestLeft : widestRight) = std::max(across < 0 ? widestLeft : widestRight, std::abs(across));
        }
        for (float& r : reach.left)
            r = std::min(r, widestLeft + settings.gapPixels);
        for (float& r : reach.right)
            r = std::min(r, widestRight + settings.gapPixels);
        headReach = reach.joined();
    }
    std::vector<float> thickness(headReach.size());
    for (size_t s = 0; s < thickness.size(); ++s)
        thickness[s] = std::clamp((headReach[s] - skullReach[s]) / pixelsPerMetre,
                                  hairEnds[s] > 0 ? -settings.maximumShrink : 0.f, settings.maximumThickness);
    smoothAlong(thickness);
    // Beside the eyes and the brows the hair stands off little.
    std::vector<float> limits;
    {
        Outline skulls = outline, most = outline;
        skulls.split(skullReach);
        // Heights above the centre, in pixels: the sides below it take no more than beside the eyes.
        const auto limit = [&](float heightPixels) {
            const float h = heightPixels / pixelsPerMetre;
            return settings.besideEyes + smoothstep(settings.eyesReach, settings.eyesReach + settings.eyesRamp, h) *
                                             settings.maximumThickness;
        };
        for (size_t k = 0; k < most.arc.size(); ++k)
            most.arc[k] = limit(-skulls.arc[k] * outline.arcDirection(k).dot(outline.down));
        for (size_t j = 0; j < sideSamples; ++j)
            most.left[j] = most.right[j] = limit(-static_cast<float>(j) * outline.sideSpacing);
        limits = most.joined();
    }
    const std::vector<float> first = thickness;

    HairVolume volume;
    volume.thickness.assign(grid.size(), 0);
    volume.grid = grid;
    for (int round = 0;; ++round) {
        std::vector<float> held(thickness.size());
        for (size_t s = 0; s < thickness.size(); ++s)
            held[s] = std::min(thickness[s], limits[s]);
        outline.split(held);
        cv::Mat cells(rows, columns, CV_32FC1);
        for (size_t i = 0; i < grid.size(); ++i) {
            const CellPlace& place = places[i];
            float own = 0, mirrored = 0, pole = 0;
            if (place.level) {
                own = Outline::at(place.right ? outline.right : outline.left, place.index);
                mirrored = Outline::at(place.right ? outline.left : outline.right, place.index);
                pole = 0.5f * (own + mirrored);
            } else {
                own = Outline::at(outline.arc, place.index);
                mirrored = Outline::at(outline.arc, place.mirrored);
                pole = 0.5f * (outline.arc.front() + outline.arc.back());
            }
            // Behind the outline the two sides meet: each cell takes their mean, and straight behind the centre
            // the mean of the level sides, where the arc's rays all meet.
            const float behind = smoothstep(0.f, 0.7f, place.facing);
            float t = own + behind * (0.5f * (own + mirrored) - own);
            t += smoothstep(0.75f, 1.f, place.facing) * (pole - t);
            t *= smoothstep(-settings.frontReach, 0.f, place.facing);
            cells.at<float>(static_cast<int>(i) / columns, static_cast<int>(i) % columns) = t;
        }
        const cv::Mat smooth = blurRoundTheHead(cells, gridSmoothing * columns, gridSmoothing * rows);
        for (size_t i = 0; i < grid.size(); ++i) {
            const int r = static_cast<int>(i) / columns, c = static_cast<int>(i) % columns;
            float t = smooth.at<float>(r, c);
            t *= 1.f - smoothstep(static_cast<float>(settings.firstFadeRow), static_cast<float>(settings.lastFadeRow),
                                  static_cast<float>(r));
            t *= 1.f - std::min(1.f, 2.f * nearFace.at<float>(r, c));
            if (isFace[i])
                t = 0;
            if (t > 0) {
                const float below = std::min(smoothRadii.at<float>(r, c) - places[i].radius, maximumFill);
                t = std::max(0.f, t + below) * smoothstep(0.f, fillFrom, t);
            }
            volume.thickness[i] = t;
            const cv::Vec3f& d = places[i].direction;
            volume.grid[i] = grid[i] + cv::Point3f(d[0], d[1], d[2]) * t;
        }
        if (round >= settings.rounds)
            break;
        // Mend the thickness by how far the grown outline still falls short of the photo's, or passes it.
        std::vector<float> grownHead, grownReach;
        measure(gridSilhouette(volume.grid, columns, view, head.size()), grownHead, grownReach);
        for (size_t s = 0; s < thickness.size(); ++s) {
            const float shortfall = (headReach[s] - grownReach[s]) / pixelsPerMetre;
            const float most =
                first[s] > 0 ? std::min(settings.maximumThickness, std::max(mendShare * first[s], first[s] + mendReach))
                             : 0.f;
            const float least =
                first[s] < 0 ? std::max(-settings.maximumShrink, std::min(mendShare * first[s], first[s] - mendReach))
                             : 0.f;
            thickness[s] = std::clamp(thickness[s] + (limits[s] > first[s] ? shortfall : 0.f), least, most);
        }
        smoothAlong(thickness);
    }
    // The hair's cells: those grown.
    volume.hair.assign(grid.size(), 0);
    for (size_t i = 0; i < grid.size(); ++i)
        volume.hair[i] = smoothstep(hairCellFrom, hairCellTo, volume.thickness[i]);
    // Soft edges: the hair's colour does not step from cell to cell where the photo's hair ends.
    cv::Mat share(rows, columns, CV_32FC1, volume.hair.data());
    blurRoundTheHead(share, gridSmoothing * columns / 2, gridSmoothing * rows / 2).copyTo(share);
    return volume;
}

namespace {

/// The head's image holds the hair as 255 and the face and forehead as this.
constexpr uchar skinValue = 128;
/// The hair is read at this many pixels a pixel of the segmentation's crop.
constexpr int readingScale = 2;
/// The mask's hair: its values from here up (of 255).
constexpr int hairLevel = 128;
/// The photo's head above the brows reaches up at least this share of the outer-eye distance: the forehead, which
/// the mask leaves out as much as the face.
constexpr float foreheadRise = 0.6f;

/// The mean of some of the points.
template <typename Point>
Point meanOf(const std::vector<Point>& points, int from, int to)
{
    Point sum{};
    for (int i = from; i <= to; ++i)
        sum += points[size_t(i)];
    return sum * (1.f / static_cast<float>(to - from + 1));
}

/// Where the head's paint puts the photo. The colour of a cell that faces the camera is the head crop's where the
/// mean head's cell lies seen straight on, widths set by the eyes' spacing and heights through the eyes, the nose tip
/// and the chin onto the crop's canonical places of them, and the shape fit moves the cells with their colours. The
/// avatar is thus the photo seen straight on, turned or not, and the hair belongs round the face its paint shows:
/// this is the 2 x 3 map from a cell's place across and down (x, y of the grid frame) to the photo pixel its paint
/// comes from, fitted over the cells of the face. `meanGrid` is the head before the fit and `grid` after it.
cv::Matx23d paintFrame(const HeadRun& run, const std::vector<cv::Point3f>& meanGrid,
                       const std::vector<cv::Point3f>& grid)
{
    const HeadShapeModes& modes = run.cache.headShapeModes;
    const cv::Size size = run.parameters.cylinderParams.roiSize;
    const cv::Mat canonicMat = getCanonicLandmarks_head(size);
    std::vector<cv::Point2f> canonic(headShapeLandmarks);
    for (int i = 0; i < headShapeLandmarks; ++i)
        canonic[size_t(i)] = {canonicMat.at<float>(i, 0), canonicMat.at<float>(i, 1)};
    const cv::Point2f cropRightEye = meanOf(canonic, 36, 41), cropLeftEye = meanOf(canonic, 42, 47);
    const float cropEyes = 0.5f * (cropRightEye.y + cropLeftEye.y), cropNose = canonic[30].y, cropChin = canonic[8].y,
                cropMiddle = 0.5f * (cropRightEye.x + cropLeftEye.x);
    const std::vector<cv::Point3f>& mean = modes.meanLandmarks;
    const cv::Point3f rightEye = meanOf(mean, 36, 41), leftEye = meanOf(mean, 42, 47);
    const float eyes = 0.5f * (rightEye.y + leftEye.y), nose = mean[30].y, chin = mean[8].y;
    const float pixelsPerMetre = (cropLeftEye.x - cropRightEye.x) / (leftEye.x - rightEye.x);
    CHECK(std::isfinite(pixelsPerMetre) && pixelsPerMetre > 0 && nose > eyes && chin > nose)
        << "the mean head's face points are out of order";
    const auto cropRow = [&](float y) {
        return y < nose ? cropNose + (y - nose) * (cropNose - cropEyes) / (nose - eyes)
                        : cropNose + (y - nose) * (cropChin - cropNose) / (chin - nose);
    };

    const FaceCropAlignment alignment = alignFaceCrop(run.detectedLandmarks2d, size);
    cv::Mat toPhoto;
    cv::invertAffineTransform(alignment.similarity, toPhoto);
    toPhoto.convertTo(toPhoto, CV_64F);
    std::vector<cv::Point2f> jaw(canonic.begin(), canonic.begin() + 17);
    // Least squares of the affine map over the face's cells in front, from the brows down to the chin.
    cv::Matx<double, 6, 6> normal = cv::Matx<double, 6, 6>::zeros();
    cv::Vec<double, 6> right = cv::Vec<double, 6>::all(0);
    int used = 0;
    for (size_t i = 0; i < grid.size(); ++i) {
        const cv::Point3f& m = meanGrid[i];
        if (!(m.z < 0 && std::abs(m.x) < 0.6f * std::hypot(m.x, m.z)))
            continue;
        const cv::Point2f crop(cropMiddle + m.x * pixelsPerMetre, cropRow(m.y));
        if (cv::pointPolygonTest(jaw, crop, false) <= 0 || crop.y < canonic[19].y)
            continue;
        const double alignedRow = alignment.rows.toAligned(crop.y);
        const cv::Point2d painted(
            toPhoto.at<double>(0, 0) * crop.x + toPhoto.at<double>(0, 1) * alignedRow + toPhoto.at<double>(0, 2),
            toPhoto.at<double>(1, 0) * crop.x + toPhoto.at<double>(1, 1) * alignedRow + toPhoto.at<double>(1, 2));
        const cv::Vec<double, 6> ax(grid[i].x, grid[i].y, 1, 0, 0, 0), ay(0, 0, 0, grid[i].x, grid[i].y, 1);
        normal += ax * ax.t() + ay * ay.t();
        right += ax * painted.x + ay * painted.y;
        ++used;
    }
    CHECK_GE(used, 100) << "too few of the face's cells to place the hair by";
    cv::Vec<double, 6> g;
    cv::solve(normal, right, g, cv::DECOMP_CHOLESKY);
    return {g[0], g[1], g[2], g[3], g[4], g[5]};
}

std::vector<cv::Point> hullOf(const std::vector<cv::Point2f>& points)
{
    std::vector<cv::Point> rounded, hull;
    for (const cv::Point2f& p : points)
        rounded.emplace_back(cvRound(p.x), cvRound(p.y));
    cv::convexHull(rounded, hull);
    return hull;
}

} // namespace

void segmentPhotoHair(HeadRun& run)
{
    CHECK(!run.photo.empty() && !run.detectedLandmarks2d.empty()) << "no face in the photo to find the hair around";
    HairSegmenterCNN segmenter;
    cv::Mat crop;
    cv::Ptr<cv::Mat> toCrop = cv::makePtr<cv::Mat>();
    segmenter.segment(run.photo, run.detectedLandmarks2d, crop, run.photoHair.mask, toCrop, false);
    run.photoHair.toCrop = *toCrop;
}

void growHairVolume(HeadRun& run)
{
    if (!run.headShapeFitted || run.geometryMap.empty() || run.photo.empty() ||
        run.detectedLandmarks2d.size() != static_cast<size_t>(headShapeLandmarks))
        return;
    LOG(INFO) << "Growing the hair's volume...";
    const int64 start = cv::getTickCount();
    if (run.photoHair.mask.empty())
        segmentPhotoHair(run);
    const cv::Mat& mask = run.photoHair.mask;
    CHECK(run.photoHair.toCrop.rows == 2 && run.photoHair.toCrop.cols == 3);
    cv::Mat converted;
    run.photoHair.toCrop.convertTo(converted, CV_64F);
    const cv::Matx23d toImage = cv::Matx23d(converted.ptr<double>()) * static_cast<double>(readingScale);

    // The photo's head: the mask's hair, the face and the forehead above it.
    const cv::Size size = mask.size() * readingScale;
    cv::Mat head;
    cv::resize(mask, head, size, 0, 0, cv::INTER_LINEAR);
    head = head >= hairLevel;
    std::vector<cv::Point2f> points;
    cv::transform(run.detectedLandmarks2d, points, cv::Mat(cv::Matx23f(toImage)));
    const float eyes = static_cast<float>(cv::norm(points[36] - points[45]));
    // The face with its forehead keeps its cells.
    std::vector<cv::Point2f> outline(points.begin(), points.begin() + 27);
    for (int i = 17; i < 27; ++i)
        outline.push_back(points[size_t(i)] - cv::Point2f(0, foreheadRise * eyes));
    cv::Mat face = cv::Mat::zeros(size, CV_8UC1);
    cv::fillConvexPoly(face, hullOf(outline), cv::Scalar(skinValue));
    head = cv::max(head, face);
    // Only what is joined to the face is this head's: not the hair the mask finds on the wall or another person.
    {
        cv::Mat labels;
        cv::connectedComponents(head, labels, 8, CV_32S);
        const cv::Point nose(std::clamp(cvRound(points[30].x), 0, size.width - 1),
                             std::clamp(cvRound(points[30].y), 0, size.height - 1));
        if (const int own = labels.at<int>(nose); own > 0)
            head.setTo(0, labels != own);
    }

    cv::Mat& map = run.geometryMap;
    const int rows = map.rows, columns = map.cols;
    std::vector<cv::Point3f> grid = geometryMapPoints(map);
    const HeadShapeFit& fit = run.headShape;
    const HeadShapeModes& modes = run.cache.headShapeModes;
    std::vector<cv::Point3f> meanGrid = grid;
    std::vector<float> undo(fit.coefficients.size());
    std::transform(fit.coefficients.begin(), fit.coefficients.end(), undo.begin(), [](float w) { return -w; });
    applyHeadShape(modes, undo, meanGrid);

    // The grid seen straight on where its paint puts the photo's face, and the crop of the mask.
    const cv::Matx23d paint = paintFrame(run, meanGrid, grid);
    HairVolumeView view;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c)
            (c < 2 ? view.projection(r, c) : (r == 0 ? view.offset.x : view.offset.y)) = static_cast<float>(
                toImage(r, 0) * paint(0, c) + toImage(r, 1) * paint(1, c) + (c == 2 ? toImage(r, 2) : 0));
        view.projection(r, 2) = 0;
    }
    view.view = {0, 0, 1};
    HairVolumeSettings settings;
    settings.gridColumns = columns;
    float eyeHeight = 0;
    for (int i = 36; i < 48; ++i) {
        float y = modes.meanLandmarks[size_t(i)].y;
        for (int k = 0; k < modes.modes && static_cast<size_t>(k) < fit.coefficients.size(); ++k)
            y += fit.coefficients[size_t(k)] * modes.landmarkChange(k, i).y;
        eyeHeight += y / 12;
    }
    settings.centreHeight = eyeHeight;
    const HairVolume volume = growHairVolume(grid, view, head, face, settings);
    run.skullMap = map.clone();
    run.hairVolume.create(rows, columns, CV_32FC1);
    float most = 0;
    int grown = 0;
    setGeometryMapPoints(volume.grid, map);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const size_t i = size_t(r * columns + c);
            const float t = volume.thickness[i];
            run.hairVolume.at<float>(r, c) = volume.hair[i];
            most = std::max(most, t);
            grown += t >= hairCellTo ? 1 : 0;
        }
    LOG(INFO) << "Hair volume: " << grown << " cells grown, " << 1000 * most << " mm at most, in "
              << static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency() << "s";
}

} // namespace vendrill

namespace vendrill {

namespace {

/// The grid's cells in buckets of a few millimetres, for the cell nearest a point.
class NearestCell {
public:
    explicit NearestCell(const std::vector<cv::Point3f>& cells) : cells_(cells)
    {
        for (size_t i = 0; i < cells.size(); ++i)
            buckets_[key(bucketOf(cells[i].x), bucketOf(cells[i].y), bucketOf(cells[i].z))].push_back(i);
    }

    /// The index of the cell nearest `p` within `reach` (metres), or -1.
    long find(const cv::Point3f& p) const
    {
        const int bx = bucketOf(p.x), by = bucketOf(p.y), bz = bucketOf(p.z);
        float best = reach * reach;
        long nearest = -1;
        for (int dx = -2; dx <= 2; ++dx)
            for (int dy = -2; dy <= 2; ++dy)
                for (int dz = -2; dz <= 2; ++dz) {
                    const auto found = buckets_.find(key(bx + dx, by + dy, bz + dz));
                    if (found == buckets_.end())
                        continue;
                    for (const size_t i : found->second) {
                        const cv::Point3f d = cells_[i] - p;
                        if (const float d2 = d.dot(d); d2 < best) {
                            best = d2;
                            nearest = static_cast<long>(i);
                        }
                    }
                }
        return nearest;
    }

    /// A point further from every cell than this (metres) is none of the grid's: the mouth's inside, the eyeballs'
    /// backs.
    static constexpr float reach = 0.01f;

private:
    static constexpr float bucket = reach / 2;
    static int bucketOf(float v) { return static_cast<int>(std::floor(v / bucket)); }
    static std::int64_t key(int x, int y, int z)
    {
        return (static_cast<std::int64_t>(x) * 73856093) ^ (static_cast<std::int64_t>(y) * 19349663) ^
               (static_cast<std::int64_t>(z) * 83492791);
    }

    const std::vector<cv::Point3f>& cells_;
    std::unordered_map<std::int64_t, std::vector<size_t>> buckets_;
};

/// Moves points of the head mesh's frame by the growth of the nearest cell of `from`: from the bare grid to the
/// grown one, or back. The mesh's vertices are the grid's, less the simplified ones, but the crown's are smoothed and
/// the cut and the neck's stretch move the bottom's, so the nearest cell stands in for a vertex's own.
void moveByHairGrowth(const HeadRun& run, bool grow, std::vector<cv::Point3f>& points)
{
    if (run.skullMap.empty() || run.skullMap.size() != run.geometryMap.size())
        return;
    const std::vector<cv::Point3f> grown = geometryMapPoints(run.geometryMap), bare = geometryMapPoints(run.skullMap);
    const std::vector<cv::Point3f>& from = grow ? bare : grown;
    const NearestCell cells(from);
    std::vector<cv::Point3f> inGrid;
    project3dPoints(points, run.centringPose.inv(), inGrid);
    for (cv::Point3f& p : inGrid)
        if (const long i = cells.find(p); i >= 0)
            p += (grow ? 1.f : -1.f) * (grown[size_t(i)] - bare[size_t(i)]);
    project3dPoints(inGrid, run.centringPose, points);
}

} // namespace

Mesh headWithoutHairVolume(const HeadRun& run)
{
    Mesh skull = run.mesh;
    moveByHairGrowth(run, false, skull.vertices);
    return skull;
}

void addHairVolume(const HeadRun& run, std::vector<cv::Point3f>& points)
{
    moveByHairGrowth(run, true, points);
}

} // namespace vendrill
