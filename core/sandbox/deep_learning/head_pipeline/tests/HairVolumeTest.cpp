// The hair's volume grown on a made-up egg of a head, seen straight on by a known camera.
#include "head_pipeline/HairVolume.h"

#include "HeadRun.h"
#include "head_pipeline/HeadShape.h"
#include "utils/geometry.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vendrill {
namespace {

constexpr int rows = 64, columns = 64;
constexpr float pi = std::numbers::pi_v<float>;
/// The camera: 800 pixels a metre, the axis at the image's middle, the centre's height 40 pixels above it.
constexpr float scale = 800;
const cv::Size imageSize(256, 256);
const cv::Point2f middle(128, 150);

/// An egg of half-widths 7.5, 11 and 9.5 cm (x, y, z) in the grid frame: y down, the face towards -z.
cv::Point3f eggPoint(float theta, float y)
{
    const float ry = std::clamp(y / 0.11f, -0.999f, 0.999f);
    const float w = std::sqrt(1.f - ry * ry);
    return {0.075f * w * std::sin(theta), y, -0.095f * w * std::cos(theta)};
}

std::vector<cv::Point3f> egg()
{
    std::vector<cv::Point3f> grid;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            grid.push_back(eggPoint(2 * pi * c / columns - pi, -0.105f + 0.205f * r / (rows - 1)));
    return grid;
}

HairVolumeView frontView()
{
    HairVolumeView view;
    view.projection = cv::Matx23f(scale, 0, 0, 0, scale, 0);
    view.offset = middle;
    return view;
}

HairVolumeSettings settings()
{
    HairVolumeSettings s;
    s.gridColumns = columns;
    s.centreHeight = -0.01f;
    s.firstFadeRow = 52;
    s.lastFadeRow = 60;
    // The egg's whole side lies beside its eyes: the hair may grow there.
    s.besideEyes = s.maximumThickness;
    return s;
}

cv::Point pixel(float x, float y)
{
    return {cvRound(middle.x + scale * x), cvRound(middle.y + scale * y)};
}

/// The face as the photo shows it: from the brows to the chin, a little narrower than the egg.
cv::Mat faceImage()
{
    cv::Mat face = cv::Mat::zeros(imageSize, CV_8UC1);
    cv::ellipse(face, pixel(0, 0.035f), cv::Size(cvRound(scale * 0.05f), cvRound(scale * 0.06f)), 0, 0, 360,
                cv::Scalar(255), cv::FILLED);
    return face;
}

/// The photo's head: the face (128) and hair (255) that reaches `reach` beyond the egg's outline above `lowest`
/// (metres, grid frame), on the image's left half, its right half or both. Without hair the photo shows the bald
/// scalp where the egg is.
cv::Mat headImage(float reach, float lowest, bool left = true, bool right = true)
{
    cv::Mat head = faceImage() / 2;
    if (reach == 0) {
        head.setTo(128, gridSilhouette(egg(), columns, frontView(), imageSize));
        return head;
    }
    cv::Mat hair = cv::Mat::zeros(imageSize, CV_8UC1);
    cv::ellipse(hair, pixel(0, 0), cv::Size(cvRound(scale * (0.075f + reach)), cvRound(scale * (0.11f + reach))), 0, 0,
                360, cv::Scalar(255), cv::FILLED);
    hair.rowRange(pixel(0, lowest).y, imageSize.height).setTo(0);
    if (!left)
        hair.colRange(0, cvRound(middle.x)).setTo(0);
    if (!right)
        hair.colRange(cvRound(middle.x), imageSize.width).setTo(0);
    return cv::max(head, hair);
}

/// Overlap of the grid's outline with the photo's head above `lowest`.
double overlap(const std::vector<cv::Point3f>& grid, const cv::Mat& head, float lowest)
{
    const cv::Rect above(0, 0, imageSize.width, pixel(0, lowest).y);
    const cv::Mat outline = gridSilhouette(grid, columns, frontView(), imageSize), shown = head > 0;
    return static_cast<double>(cv::countNonZero(outline(above) & shown(above))) /
           cv::countNonZero(outline(above) | shown(above));
}

size_t cell(int row, int column)
{
    return static_cast<size_t>(row * columns + column);
}

TEST(HairVolume, TheScalpGrowsToThePhotosOutlineAndAsDeepBehindTheHead)
{
    const std::vector<cv::Point3f> grid = egg();
    const float lowest = 0.03f;
    const cv::Mat head = headImage(0.03f, lowest);
    const HairVolume volume = growHairVolume(grid, frontView(), head, faceImage(), settings());
    ASSERT_EQ(volume.grid.size(), grid.size());
    EXPECT_LT(overlap(grid, head, lowest), 0.75);
    EXPECT_GT(overlap(volume.grid, head, lowest), 0.9);

    // The crown and the sides grow by about the hair's reach, and so does the back behind them: a volume, not a
    // cut-out standing on the skull's front.
    const size_t crown = cell(2, 0), side = cell(28, columns / 4), back = cell(28, 0), front = cell(28, columns / 2);
    EXPECT_NEAR(volume.thickness[side], 0.03f, 0.008f);
    EXPECT_GT(volume.grid[side].x - grid[side].x, -0.035f);
    EXPECT_LT(volume.grid[side].x - grid[side].x, -0.022f);
    EXPECT_LT(volume.grid[crown].y, grid[crown].y - 0.015f);
    EXPECT_GT(volume.grid[back].z - grid[back].z, 0.02f);
    // Beside the eyes it stands off no further than asked, and the crown grows as before.
    HairVolumeSettings besideEyes = settings();
    besideEyes.besideEyes = 0.005f;
    besideEyes.eyesReach = 0.03f;
    besideEyes.eyesRamp = 0.02f;
    const HairVolume held = growHairVolume(grid, frontView(), head, faceImage(), besideEyes);
    EXPECT_LT(held.thickness[side], 0.01f);
    EXPECT_NEAR(held.grid[crown].y, volume.grid[crown].y, 0.004f);

    // The face keeps every cell it shows; the grid's bottom rows keep theirs.
    EXPECT_EQ(volume.thickness[front], 0.f);
    const cv::Mat face = faceImage();
    for (size_t i = 0; i < grid.size(); ++i) {
        const cv::Point q = pixel(grid[i].x, grid[i].y);
        if (grid[i].z < -0.03f && face.at<uchar>(q) != 0) {
            EXPECT_EQ(volume.grid[i], grid[i]) << "face cell " << i;
        }
        if (static_cast<int>(i) / columns >= settings().lastFadeRow) {
            EXPECT_EQ(volume.grid[i], grid[i]) << "bottom cell " << i;
        }
        EXPECT_LE(volume.thickness[i], settings().maximumThickness);
    }
}

TEST(HairVolume, NothingGrowsWhereThePhotoShowsNoHairBeyondTheSkull)
{
    const std::vector<cv::Point3f> grid = egg();
    struct Case {
        const char* what;
        cv::Mat head;
    };
    cv::Mat stray = headImage(0, 0);
    // A patch of hair the mask found on the wall behind, clear of the head.
    cv::circle(stray, pixel(0.13f, -0.1f), 12, cv::Scalar(255), cv::FILLED);
    const Case cases[] = {
        {"a bald head", headImage(0, 0)},
        {"a stray patch of mask", stray},
    };
    for (const Case& c : cases) {
        const HairVolume volume = growHairVolume(grid, frontView(), c.head, faceImage(), settings());
        EXPECT_EQ(volume.grid, grid) << c.what;
        EXPECT_EQ(*std::max_element(volume.thickness.begin(), volume.thickness.end()), 0.f) << c.what;
    }
}

TEST(HairVolume, WhereTheHairsTopLiesLowTheCrownComesDownALittle)
{
    const std::vector<cv::Point3f> grid = egg();
    const size_t crown = cell(1, 0);
    for (const float reach : {-0.005f, -0.03f}) {
        const HairVolume volume = growHairVolume(grid, frontView(), headImage(reach, 0.03f), faceImage(), settings());
        const float down = volume.grid[crown].y - grid[crown].y;
        EXPECT_GT(down, std::min(-reach, settings().maximumShrink) - 0.004f) << reach;
        EXPECT_LT(down, std::min(-reach, settings().maximumShrink) + 0.002f) << reach;
        // The sides, where the hair may lie close or be missed against a dark wall, stay.
        EXPECT_EQ(volume.thickness[cell(28, columns / 4)], 0.f) << reach;
    }
}

TEST(HairVolume, HairOnOneSideGrowsThatSideAndTheBackHalfAsMuch)
{
    const std::vector<cv::Point3f> grid = egg();
    // Hair falling on the image's right, the person's left (+x), down to below the jaw.
    const cv::Mat head = headImage(0.04f, 0.06f, false, true);
    const HairVolume volume = growHairVolume(grid, frontView(), head, faceImage(), settings());
    const size_t left = cell(36, 3 * columns / 4), right = cell(36, columns / 4), back = cell(36, 0);
    EXPECT_GT(volume.thickness[left], 0.03f);
    EXPECT_LT(volume.thickness[right], 0.003f);
    EXPECT_GT(volume.thickness[back], 0.25f * volume.thickness[left]);
    EXPECT_LT(volume.thickness[back], 0.75f * volume.thickness[left]);
}

// The pipeline finds the face's points on the head without its hair and fits the template to it, then grows the
// template's vertices with the hair: both ways through the centred mesh's frame, a turn and a shift off the grid's.
TEST(HairVolume, TheHeadMeshLosesItsHairAndTheFittedTemplateRegainsIt)
{
    const std::vector<cv::Point3f> skull = egg();
    const HairVolume volume = growHairVolume(skull, frontView(), headImage(0.03f, 0.03f), faceImage(), settings());
    HeadPipelineParameters parameters;
    HeadRun run(parameters, "", "", nullptr);
    run.geometryMap.create(rows, columns, CV_32FC3);
    run.skullMap.create(rows, columns, CV_32FC3);
    setGeometryMapPoints(volume.grid, run.geometryMap);
    setGeometryMapPoints(skull, run.skullMap);
    run.centringPose.setRvec(std::numbers::pi, 0, 0);
    run.centringPose.setTvec(0.01, -0.02, 0.03);
    // Every other cell, as the simplification keeps them, and one point off the head: the mouth's inside.
    std::vector<cv::Point3f> grown, bare;
    for (size_t i = 0; i < skull.size(); i += 2) {
        grown.push_back(geometryMapPoints(run.geometryMap)[i]);
        bare.push_back(geometryMapPoints(run.skullMap)[i]);
    }
    grown.push_back({0, 0.03f, -0.04f});
    bare.push_back(grown.back());
    project3dPoints(grown, run.centringPose, run.mesh.vertices);
    std::vector<cv::Point3f> expectedBare, expectedGrown = run.mesh.vertices;
    project3dPoints(bare, run.centringPose, expectedBare);

    const Mesh head = headWithoutHairVolume(run);
    std::vector<cv::Point3f> template_ = head.vertices;
    addHairVolume(run, template_);
    float most = 0;
    for (size_t i = 0; i < expectedBare.size(); ++i) {
        most = std::max(most, static_cast<float>(cv::norm(expectedGrown[i] - expectedBare[i])));
        EXPECT_LT(cv::norm(head.vertices[i] - expectedBare[i]), 1e-5) << "vertex " << i;
        EXPECT_LT(cv::norm(template_[i] - expectedGrown[i]), 1e-5) << "vertex " << i;
    }
    EXPECT_GT(most, 0.02f);
    EXPECT_EQ(head.vertices.back(), run.mesh.vertices.back());

    // Without grown hair the head is the mesh itself.
    run.skullMap.release();
    EXPECT_EQ(headWithoutHairVolume(run).vertices, run.mesh.vertices);
}

TEST(HairVolume, RefusesWhatItCannotRead)
{
    const std::vector<cv::Point3f> grid = egg();
    const cv::Mat head = headImage(0.02f, 0.03f), face = faceImage();
    HairVolumeView blind = frontView();
    blind.projection = cv::Matx23f::zeros();
    const std::vector<cv::Point3f> ragged(grid.begin(), grid.end() - 5);
    EXPECT_THROW(growHairVolume(ragged, frontView(), head, face, settings()), std::invalid_argument);
    EXPECT_THROW(growHairVolume({}, frontView(), head, face, settings()), std::invalid_argument);
    EXPECT_THROW(growHairVolume(grid, blind, head, face, settings()), std::invalid_argument);
    EXPECT_THROW(growHairVolume(grid, frontView(), cv::Mat(), face, settings()), std::invalid_argument);
    EXPECT_THROW(growHairVolume(grid, frontView(), head, face(cv::Rect(0, 0, 100, 100)), settings()),
                 std::invalid_argument);
    cv::Mat colour;
    cv::cvtColor(head, colour, cv::COLOR_GRAY2BGR);
    EXPECT_THROW(growHairVolume(grid, frontView(), colour, face, settings()), std::invalid_argument);
}

} // namespace
} // namespace vendrill
