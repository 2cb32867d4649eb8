#include "HeadRun.h"

#include "head_pipeline/HeadColours.h"
#include "head_pipeline/NeckSkin.h"

#include "base/Check.h"
#include "face_analysis/HairSegmentation.h"
#include "texture_tools/TextureBlending.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vendrill {

namespace {

constexpr float pi = std::numbers::pi_v<float>;

float smoothstep(float edge0, float edge1, float x)
{
    const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.f, 1.f);
    return t * t * (3.f - 2.f * t);
}

/// Facing at which a cell's colour begins to count and at which it counts fully: a cell turned further away than
/// about 70 degrees is seen at the face's outline, where the network mixes in its hidden places.
constexpr float facingFrom = 0.35f, facingTo = 0.7f;
/// The face's features, whose colours are kept whatever they are: from the brows (in lengths from the nose tip to
/// the chin, above the nose tip) down to the chin, as far round as they face the camera by this much and lie within
/// this angle of the face's middle (radians). Above them the forehead keeps only the colours of skin and hair.
constexpr float faceTop = 0.85f, faceFacing = 0.5f, faceAngle = 0.62f;
/// Cells that face down by this much belong to the jaw's underside, which a photo hardly shows.
constexpr float undersideFrom = 0.4f, undersideTo = 0.75f;
/// Colour differences (CIE 1976) from the skin and the hair within which a cell's colour is the person's, and beyond
/// which it is something else. Hair counts above the brows and above the hairline; below them a colour near the
/// hair's is a shadow, an ear's fold or a glasses arm.
constexpr float personFrom = 8, personTo = 14;
/// Cells are judged by the colour of their neighbourhood over about this many cells (some 5 to 10 mm).
constexpr int judgedReach = 4;
/// A hair colour this near the skin's is taken for the skin: the segmentation found skin beside the hair.
constexpr double hairLikeSkin = 8;
/// The neck begins at the chin's height and is wholly neck this far below it (metres).
constexpr float neckFrom = 0.f, neckTo = 0.008f;
/// The hairline's height, in lengths from the nose tip to the chin below the nose tip (negative: above): at the front,
/// over the ears and at the nape, with a soft edge (metres).
constexpr float hairlineFront = -1.9f, hairlineSide = -1.0f, hairlineBack = 0.4f, hairlineSoftness = 0.003f;
/// The membrane is solved on a grid of this size, with this pull towards the fade colours: its colours fade over
/// about 1 / sqrt(pull) cells, some 2 to 4 cm.
constexpr int solveSide = 256;
/// The weight of a kept colour: the solve follows it within a level.
constexpr float keptWeight = 0.999f;
constexpr float fadePull = 0.003f;
/// The photo's face is blended into the fill where the photo sees the head ever more obliquely: cells facing the
/// camera by the second of these or more keep the photo's colours as they are, and down to the first its tone and
/// shading give way to the fill as that runs on from the cells that face the camera, and only the photo's fine
/// detail (pores, creases) stays where its colours are kept. The face's features, between the brows and the chin and
/// within the angles (radians) of its middle, stay whole however they face (the sides of the nose).
constexpr float borderFrom = 0.4f, borderTo = 0.8f, featuresFrom = 0.5f, featuresTo = 0.7f;
/// The detail's scale, in cells (a cell is about 2 mm round the head): finer than a lit rim along the jaw; and its
/// largest change of a colour, in levels, beyond which it is an edge (a rim, a shadow's border), not detail.
constexpr float detailCells = 2, detailLevels = 8;
/// A light from one side is measured on the face's skin as the difference of its brightness to the mirrored place's,
/// over about this many cells, and taken out between these heights (in lengths from the nose tip to the chin, from
/// above the brows to below the chin) and within an angle from the face's middle (radians).
constexpr float halvesCells = 8, halvesTop = -1.2f, halvesBottom = 1.4f, halvesAngle = 1.25f;
/// Cells whose a* and b* lie this near the skin's and whose L* lies within the second of its count as the face's skin
/// for the measure.
constexpr float halvesSkin = 12, halvesLightness = 40;

cv::Vec3f toLab(const cv::Scalar& bgr)
{
    cv::Mat pixel(1, 1, CV_32FC3,
                  cv::Scalar(std::clamp(bgr[0], 0., 255.) / 255, std::clamp(bgr[1], 0., 255.) / 255,
                             std::clamp(bgr[2], 0., 255.) / 255));
    cv::cvtColor(pixel, pixel, cv::COLOR_BGR2Lab);
    return pixel.at<cv::Vec3f>(0, 0);
}

/// The grid point of a cell, rows clamped at the ends and columns wrapping round the head.
cv::Point3f gridPoint(const cv::Mat& geometryMap, int row, int column)
{
    row = std::clamp(row, 0, geometryMap.rows - 1);
    column = (column + geometryMap.cols) % geometryMap.cols;
    const cv::Vec3f& cell = geometryMap.at<cv::Vec3f>(row, column);
    return {cell[2] * std::sin(cell[0]), cell[1], -cell[2] * std::cos(cell[0])};
}

/// The outward unit normal of each cell, CV_32FC3 (x, y growing downwards, z towards the back).
cv::Mat cellNormals(const cv::Mat& geometryMap)
{
    CHECK_EQ(geometryMap.type(), CV_32FC3);
    cv::Mat normals(geometryMap.size(), CV_32FC3);
    for (int row = 0; row < geometryMap.rows; ++row)
        for (int column = 0; column < geometryMap.cols; ++column) {
            const cv::Point3f across =
                gridPoint(geometryMap, row, column + 1) - gridPoint(geometryMap, row, column - 1);
            const cv::Point3f down = gridPoint(geometryMap, row + 1, column) - gridPoint(geometryMap, row - 1, column);
            const cv::Point3f normal = down.cross(across);
            const float length = std::sqrt(normal.dot(normal));
            normals.at<cv::Vec3f>(row, column) =
                length > 0 ? cv::Vec3f(normal.x, normal.y, normal.z) / length : cv::Vec3f(0, 0, 0);
        }
    return normals;
}

/// The cell's colour: the mean of its block of texels.
cv::Vec3f cellColour(const cv::Mat& gridImage, int row, int column, int scale)
{
    cv::Vec3f sum(0, 0, 0);
    for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx)
            sum += cv::Vec3f(gridImage.at<cv::Vec3b>(row * scale + dy, column * scale + dx));
    return sum * (1.f / static_cast<float>(scale * scale));
}

void checkHairVolume(const HeadColourReferences& colours, const cv::Mat& geometryMap)
{
    CHECK(colours.hairVolume.empty() ||
          (colours.hairVolume.type() == CV_32FC1 && colours.hairVolume.size() == geometryMap.size()))
        << "the hair volume is not one share a cell of the grid";
}

/// How much a cell is grown hair volume.
float hairVolumeAt(const HeadColourReferences& colours, int row, int column)
{
    return colours.hairVolume.empty() ? 0.f : colours.hairVolume.at<float>(row, column);
}

int blockScale(const cv::Mat& gridImage, const cv::Mat& geometryMap)
{
    CHECK_EQ(gridImage.type(), CV_8UC3);
    CHECK_EQ(geometryMap.type(), CV_32FC3);
    CHECK(!geometryMap.empty());
    const int scale = gridImage.cols / geometryMap.cols;
    CHECK(scale > 0 && gridImage.cols == scale * geometryMap.cols && gridImage.rows == scale * geometryMap.rows)
        << "the colour map holds whole blocks of texels a cell";
    return scale;
}

/// The hairline's height (growing downwards) at an angle about the axis.
float hairline(float theta, const FaceHeights& face)
{
    const float unit = face.chin - face.nose;
    const float s = std::abs(theta) / pi;
    const float front = smoothstep(0.12f, 0.45f, s), back = smoothstep(0.55f, 0.75f, s);
    const float lengths = hairlineFront + front * (hairlineSide - hairlineFront) + back * (hairlineBack - hairlineSide);
    return face.nose + lengths * unit;
}

} // namespace

double colourDifference(const cv::Scalar& a, const cv::Scalar& b)
{
    return cv::norm(toLab(a) - toLab(b));
}

cv::Mat cellFacing(const cv::Mat& geometryMap)
{
    const cv::Mat normals = cellNormals(geometryMap);
    cv::Mat facing(geometryMap.size(), CV_32FC1);
    for (int row = 0; row < geometryMap.rows; ++row)
        for (int column = 0; column < geometryMap.cols; ++column)
            facing.at<float>(row, column) = std::max(0.f, -normals.at<cv::Vec3f>(row, column)[2]);
    return facing;
}

cv::Mat keptColourWeights(const cv::Mat& geometryMap, const cv::Mat& gridImage, const HeadColourReferences& colours,
                          const FaceHeights& face)
{
    const int scale = blockScale(gridImage, geometryMap);
    checkHairVolume(colours, geometryMap);
    if (!face.found())
        throw std::invalid_argument("No nose tip above a chin to tell the face from the rest of the head");
    cv::Mat weights = cv::Mat::zeros(geometryMap.size(), CV_32FC1);
    const float unit = face.chin - face.nose;
    const cv::Mat normals = cellNormals(geometryMap);
    const cv::Vec3f skin = toLab(colours.skin);
    const cv::Vec3f hair = colours.hasHair() ? toLab(colours.hair) : skin;
    cv::Mat lab(geometryMap.size(), CV_32FC3);
    for (int row = 0; row < geometryMap.rows; ++row)
        for (int column = 0; column < geometryMap.cols; ++column)
            lab.at<cv::Vec3f>(row, column) = cellColour(gridImage, row, column, scale) * (1.f / 255);
    cv::cvtColor(lab, lab, cv::COLOR_BGR2Lab);
    // Pores, creases and a glint do not make a cell someone else's colour: the cells are judged by their
    // neighbourhood's, round the head across the back's seam.
    cv::Mat around;
    cv::copyMakeBorder(lab, around, 0, 0, judgedReach, judgedReach, cv::BORDER_WRAP);
    cv::GaussianBlur(around, around, cv::Size(), judgedReach / 2.0, judgedReach / 2.0, cv::BORDER_REPLICATE);
    around(cv::Rect(judgedReach, 0, lab.cols, lab.rows)).copyTo(lab);
    for (int row = 0; row < geometryMap.rows; ++row)
        for (int column = 0; column < geometryMap.cols; ++column) {
            const cv::Vec3f& cell = geometryMap.at<cv::Vec3f>(row, column);
            const float y = cell[1];
            const cv::Vec3f& normal = normals.at<cv::Vec3f>(row, column);
            const float f = std::max(0.f, -normal[2]);
            float& w = weights.at<float>(row, column);
            if (f >= faceFacing && std::abs(cell[0]) <= faceAngle && y >= face.nose - faceTop * unit &&
                y <= face.chin) {
                w = 1;
                continue;
            }
            const cv::Vec3f& c = lab.at<cv::Vec3f>(row, column);
            const float volume = hairVolumeAt(colours, row, column);
            const bool hairMayShow = volume > 0 || y < face.nose - faceTop * unit || y < hairline(cell[0], face);
            // On the hair's volume a skin colour is the skull's the network painted there, not the person's.
            const double near =
                std::min(volume < 0.5f ? cv::norm(c - skin) : 1e9, hairMayShow ? cv::norm(c - hair) : 1e9);
            const float person = 1.f - smoothstep(personFrom, personTo, static_cast<float>(near));
            const float neck = std::max(smoothstep(face.chin + neckFrom, face.chin + neckTo, y),
                                        smoothstep(undersideFrom, undersideTo, normal[1]));
            // Below 1, so that the cell takes part in the solve.
            w = person * smoothstep(facingFrom, facingTo, f) * (1.f - neck);
        }
    // The kept colours give way gradually also beside a cell that is not the person's, which keeps none; the face's
    // features stay whole.
    const cv::Mat features = weights >= 1.f;
    cv::Mat soft;
    cv::copyMakeBorder(weights, soft, 0, 0, judgedReach, judgedReach, cv::BORDER_WRAP);
    cv::GaussianBlur(soft, soft, cv::Size(), judgedReach / 2.0, judgedReach / 2.0, cv::BORDER_REPLICATE);
    cv::min(weights, soft(cv::Rect(judgedReach, 0, weights.cols, weights.rows)), weights);
    // Below 1, so that every cell takes part in the solve and the membrane holds on to the features.
    cv::min(cv::max(weights, 0.f), keptWeight, weights);
    weights.setTo(keptWeight, features);
    return weights;
}

cv::Mat fadeColours(const cv::Mat& geometryMap, const HeadColourReferences& colours, const FaceHeights& face)
{
    CHECK_EQ(geometryMap.type(), CV_32FC3);
    checkHairVolume(colours, geometryMap);
    if (!face.found())
        throw std::invalid_argument("No nose tip above a chin to set the hairline by");
    cv::Mat fade(geometryMap.size(), CV_8UC3, colours.skin);
    if (!colours.hasHair())
        return fade;
    for (int row = 0; row < geometryMap.rows; ++row)
        for (int column = 0; column < geometryMap.cols; ++column) {
            const cv::Vec3f& cell = geometryMap.at<cv::Vec3f>(row, column);
            const float line = hairline(cell[0], face);
            const float h = std::max(1.f - smoothstep(line - hairlineSoftness, line + hairlineSoftness, cell[1]),
                                     hairVolumeAt(colours, row, column));
            cv::Vec3b& texel = fade.at<cv::Vec3b>(row, column);
            for (int c = 0; c < 3; ++c)
                texel[c] = cv::saturate_cast<uchar>((1 - h) * colours.skin[c] + h * colours.hair[c]);
        }
    return fade;
}

cv::Mat faceBorderShare(const cv::Mat& geometryMap, const FaceHeights& face)
{
    if (!face.found())
        throw std::invalid_argument("No nose tip above a chin to tell the face's features by");
    const cv::Mat facing = cellFacing(geometryMap);
    const float top = face.nose - faceTop * (face.chin - face.nose);
    cv::Mat share(geometryMap.size(), CV_32FC1);
    for (int row = 0; row < geometryMap.rows; ++row)
        for (int column = 0; column < geometryMap.cols; ++column) {
            const cv::Vec3f& cell = geometryMap.at<cv::Vec3f>(row, column);
            const bool featureRows = cell[1] >= top && cell[1] <= face.chin;
            const float feature = featureRows ? 1.f - smoothstep(featuresFrom, featuresTo, std::abs(cell[0])) : 0.f;
            share.at<float>(row, column) =
                std::max(feature, smoothstep(borderFrom, borderTo, facing.at<float>(row, column)));
        }
    return share;
}

namespace {

/// Blurs an image of the colour map's layout, round the head across the back's seam.
cv::Mat blurRound(const cv::Mat& image, double sigma)
{
    const int margin = static_cast<int>(std::ceil(3 * sigma));
    cv::Mat around;
    cv::copyMakeBorder(image, around, 0, 0, margin, margin, cv::BORDER_WRAP);
    cv::GaussianBlur(around, around, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
    return around(cv::Rect(margin, 0, image.cols, image.rows)).clone();
}

} // namespace

void evenFaceHalves(cv::Mat& gridImage, const cv::Mat& geometryMap, const HeadColourReferences& colours,
                    const FaceHeights& face)
{
    const int scale = blockScale(gridImage, geometryMap);
    if (!face.found())
        throw std::invalid_argument("No nose tip above a chin to tell the face's halves by");
    const int rows = geometryMap.rows, columns = geometryMap.cols;
    const cv::Vec3f skin = toLab(colours.skin);
    // The cells' log brightness and how much each is the face's skin.
    cv::Mat brightness(geometryMap.size(), CV_32FC1), isSkin(geometryMap.size(), CV_32FC1);
    cv::Mat lab(geometryMap.size(), CV_32FC3);
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            const cv::Vec3f c = cellColour(gridImage, row, column, scale);
            brightness.at<float>(row, column) = std::log(0.114f * c[0] + 0.587f * c[1] + 0.299f * c[2] + 1.f);
            lab.at<cv::Vec3f>(row, column) = c * (1.f / 255);
        }
    cv::cvtColor(lab, lab, cv::COLOR_BGR2Lab);
    const float unit = face.chin - face.nose;
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            const cv::Vec3f& cell = geometryMap.at<cv::Vec3f>(row, column);
            const bool inFace = std::abs(cell[0]) < halvesAngle && cell[1] > face.nose + halvesTop * unit &&
                                cell[1] < face.nose + halvesBottom * unit;
            // Judged by its hue and colourfulness: the light changes the skin's lightness, not its kind.
            const cv::Vec3f& c = lab.at<cv::Vec3f>(row, column);
            const float chroma = std::hypot(c[1] - skin[1], c[2] - skin[2]);
            isSkin.at<float>(row, column) =
                inFace && chroma < halvesSkin && std::abs(c[0] - skin[0]) < halvesLightness ? 1.f : 0.f;
        }
    // The skin's brightness over its neighbourhood.
    cv::Mat weighted = brightness.mul(isSkin);
    const cv::Mat sum = blurRound(weighted, halvesCells), count = blurRound(isSkin, halvesCells);
    // Half the difference to the mirrored place, where both sides hold enough skin: the cell at -theta is found on
    // the row by its angle.
    cv::Mat correction = cv::Mat::zeros(geometryMap.size(), CV_32FC1),
            known = cv::Mat::zeros(geometryMap.size(), CV_32FC1);
    constexpr float enough = 0.2f;
    for (int row = 0; row < rows; ++row) {
        std::vector<std::pair<float, int>> angles;
        for (int column = 0; column < columns; ++column)
            angles.emplace_back(geometryMap.at<cv::Vec3f>(row, column)[0], column);
        std::sort(angles.begin(), angles.end());
        for (int column = 0; column < columns; ++column) {
            const float theta = geometryMap.at<cv::Vec3f>(row, column)[0];
            if (std::abs(theta) >= halvesAngle || count.at<float>(row, column) < enough)
                continue;
            const auto mirror = std::lower_bound(angles.begin(), angles.end(), std::make_pair(-theta, -1));
            if (mirror == angles.end())
                continue;
            const int other = mirror->second;
            if (count.at<float>(row, other) < enough)
                continue;
            const float here = sum.at<float>(row, column) / count.at<float>(row, column);
            const float there = sum.at<float>(row, other) / count.at<float>(row, other);
            correction.at<float>(row, column) = 0.5f * (there - here);
            known.at<float>(row, column) = 1;
        }
    }
    // Smoothed, and carried on a little beyond where it was measured, so that it leaves no edge.
    cv::Mat smoothed = blurRound(correction, halvesCells), reach = blurRound(known, halvesCells);
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            const float r = reach.at<float>(row, column);
            const float c = r > 0.05f ? smoothed.at<float>(row, column) / r * std::min(1.f, 2.f * r) : 0.f;
            smoothed.at<float>(row, column) = c;
        }
    cv::Mat factor;
    cv::resize(smoothed, factor, gridImage.size(), 0, 0, cv::INTER_LINEAR);
    cv::exp(factor, factor);
    for (int y = 0; y < gridImage.rows; ++y)
        for (int x = 0; x < gridImage.cols; ++x) {
            cv::Vec3b& texel = gridImage.at<cv::Vec3b>(y, x);
            const float f = factor.at<float>(y, x);
            for (int c = 0; c < 3; ++c)
                texel[c] = cv::saturate_cast<uchar>(f * static_cast<float>(texel[c]));
        }
}

void evenHeadColours(cv::Mat& gridImage, const cv::Mat& geometryMap, const HeadColourReferences& colours,
                     const FaceHeights& face)
{
    CHECK(colours.skin[0] >= 0 && colours.skin[1] >= 0 && colours.skin[2] >= 0) << "no skin colour to fade into";

    const int scale = blockScale(gridImage, geometryMap);
    evenFaceHalves(gridImage, geometryMap, colours, face);
    const cv::Mat cellWeights = keptColourWeights(geometryMap, gridImage, colours, face);
    const cv::Mat share = faceBorderShare(geometryMap, face);
    cv::Mat weights, fade, middleWeights, shareUp;
    cv::resize(cellWeights, weights, gridImage.size(), 0, 0, cv::INTER_NEAREST);
    cv::resize(fadeColours(geometryMap, colours, face), fade, gridImage.size(), 0, 0, cv::INTER_NEAREST);
    cv::resize(share, shareUp, gridImage.size(), 0, 0, cv::INTER_LINEAR);
    const cv::Size solve(std::min(solveSide, gridImage.cols), std::min(solveSide, gridImage.rows));

    // What the photo shows, kept by its weights, and the rest solved from it.
    cv::Mat kept = gridImage.clone();
    blendTextures(kept, fade, weights, solve, 1.f, fadePull, true, false, nullptr);
    // The fill as it runs on from the face's middle alone, without the tone and shading of the cheeks' sides.
    cv::Mat fill = gridImage.clone();
    weights.copyTo(middleWeights);
    middleWeights.setTo(0.f, shareUp < 1.f);
    blendTextures(fill, fade, middleWeights, solve, 1.f, fadePull, true, false, nullptr);

    // The photo's fine detail, where its colours are kept.
    cv::Mat photoF, keptF, fillF;
    gridImage.convertTo(photoF, CV_32FC3);
    kept.convertTo(keptF, CV_32FC3);
    fill.convertTo(fillF, CV_32FC3);
    cv::Mat detail = photoF - blurRound(photoF, detailCells * scale);
    cv::min(cv::max(detail, -detailLevels), detailLevels, detail);
    for (int y = 0; y < gridImage.rows; ++y)
        for (int x = 0; x < gridImage.cols; ++x) {
            const float g = shareUp.at<float>(y, x);
            if (g >= 1.f) {
                gridImage.at<cv::Vec3b>(y, x) = kept.at<cv::Vec3b>(y, x);
                continue;
            }
            const cv::Vec3f aside = fillF.at<cv::Vec3f>(y, x) + weights.at<float>(y, x) * detail.at<cv::Vec3f>(y, x);
            const cv::Vec3f mixed = g * keptF.at<cv::Vec3f>(y, x) + (1.f - g) * aside;
            gridImage.at<cv::Vec3b>(y, x) =
                cv::Vec3b(cv::saturate_cast<uchar>(mixed[0]), cv::saturate_cast<uchar>(mixed[1]),
                          cv::saturate_cast<uchar>(mixed[2]));
        }
}

void measureCropHair(HeadRun& run)
{
    CHECK(!run.faceCrop.empty()) << "no head crop to find the hair in";
    // The segmentation's crop is the head crop at half size.
    HairSegmenterCNN segmenter;
    cv::Mat crop, mask;
    cv::resize(run.faceCrop, crop, cv::Size(segmenter.getResolution(), segmenter.getResolution()), 0, 0,
               cv::INTER_AREA);
    segmenter.segmentROI(crop, mask, false);
    run.cropHair = estimateHairColor(crop, mask, false);
}

void evenHeadColours(HeadRun& run)
{
    if (run.colourMap.empty() || run.geometryMap.empty())
        return;
    LOG(INFO) << "Evening the head's colours...";
    // A fitted head whose profile does not turn under at the chin takes the fitted face's chin point.
    const FaceHeights face = frontProfileHeights(run.geometryMap, run.fittedChin.y);
    if (!face.found())
        throw std::runtime_error("The head grid shows no chin below its nose, nor does the fitted face");
    if (face.chinFromPoint)
        LOG(INFO) << "The head grid's profile does not turn under: the chin is the fitted face's, at " << face.chin;
    HeadColourReferences colours;
    colours.skin =
        cheekColour(run.colourMap, cv::Rect(0, 0, run.colourMap.cols, run.colourMap.rows), run.geometryMap, face);
    if (std::isnan(colours.skin[0]))
        throw std::runtime_error("The head grid shows no cheeks to take the skin's colour from");
    if (!run.cropHair)
        measureCropHair(run);
    colours.hair = *run.cropHair;
    if (colours.hasHair() && colourDifference(colours.hair, colours.skin) < hairLikeSkin)
        colours.hair = cv::Scalar::all(-1);
    colours.hairVolume = run.hairVolume;
    LOG(INFO) << "Skin colour " << colours.skin << ", hair colour " << colours.hair;
    evenHeadColours(run.colourMap, run.geometryMap, colours, face);
    LOG(INFO) << "done.";
}

} // namespace vendrill
