/*
 * Writes small PCA models to a temporary folder, loads them through PcaModel and checks that
 * coefficients turn into vertices and back. The mean and the components have to be on disk before
 * a PcaModel is built, and both must describe the same vertices with the same weights. A full
 * coefficient column holds the component weights, then the scale, three rotation and three
 * translation values. The PcaModelFitting tests use no files: they hand the mean and the component
 * vectors straight to transformPcaModelToTarget, together with a target surface.
 */
#include "fitting/PcaModel.h"

#include "TestShapes.h"
#include "core/ClosestPointFinder.h"
#include "io/PlyFiles.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace {

// Two components that no similarity can imitate (no mean shift, turn or growth on a sphere): one flattens the
// sphere along z, one stretches x against y.
cv::Point3f squash(const cv::Point3f& p)
{
    // The factors 0.2 + 0.2 - 0.4 add up to 0, so to first order the sphere does not grow. The
    // pole (0, 0, 0.1) moves by -0.04 and the equator point (0.1, 0, 0) by 0.02.
    return {0.2f * p.x, 0.2f * p.y, -0.4f * p.z};
}
cv::Point3f stretch(const cv::Point3f& p)
{
    // Multiplied with squash this gives 0.04 * (x * x - y * y), which sums to 0 over a sphere, so
    // the two components can be told apart in a fit.
    return {0.2f * p.x, -0.2f * p.y, 0};
}

/// A small model on an icosphere with the two components, and its folder served as the resources.
class PcaFolder : public testing::Test {
protected:
    // The folder has to exist before the write helpers put their files into it.
    void SetUp() override { std::filesystem::create_directories(folder_ / "pca"); }

    // An empty weight list writes a mean without vertex weights. Components that go with such a
    // mean are written with weights of 1.
    void writeMean(const std::vector<float>& weights, const std::vector<cv::Vec4b>* colors = nullptr)
    {
        quillet::saveModelToBinPLY(folder_ / "pca/mean.ply", &sphere_.vertices, nullptr, &sphere_.faces, nullptr, "",
                                   nullptr, nullptr, nullptr, vendrill::PhysicalUnits(1), false, colors,
                                   weights.empty() ? nullptr : &weights);
    }

    /// The components in the weighted space, 16-bit with one scale.
    void writeBinaryComponents(const std::vector<float>& weights, size_t cutBytes = 0)
    {
        // One step of the 16-bit values is 1e-5. The largest value here is 0.4 * 0.1 * 2 = 0.08,
        // stored as 8000 and well inside the limit of 32767; rounding costs at most 5e-6 per
        // coordinate.
        const double scale = 1e-5;
        std::string bytes;
        // Appends the raw bytes of a value, so its type decides the width in the file. The casts
        // below are therefore part of the format.
        const auto put = [&](const auto& value) { bytes.append(reinterpret_cast<const char*>(&value), sizeof value); };
        put(std::int32_t(sphere_.vertices.size()));
        put(std::int32_t(2));
        put(std::int32_t(3));
        put(scale);
        // The order is vertex, then component, then x, y, z. Both components of a vertex lie side
        // by side, 12 bytes per vertex.
        for (size_t i = 0; i < sphere_.vertices.size(); ++i)
            for (const auto& component : {squash, stretch}) {
                // Stored multiplied by the vertex weight, which the model has to take out again
                // with the weights from the mean file.
                const cv::Point3f c = component(sphere_.vertices[i]) * weights[i];
                for (float value : {c.x, c.y, c.z})
                    put(std::int16_t(std::lround(value / scale)));
            }
        // Cutting from the end leaves the header whole, so the counts promise more data than the
        // file holds.
        test_support::writeFile(folder_ / "pca/pca_model.bin", bytes.substr(0, bytes.size() - cutBytes));
    }

    // Uneven weights make a mistake visible: if the weight were not taken out, the components
    // would come out doubled at every third vertex.
    std::vector<float> weights() const
    {
        std::vector<float> w(sphere_.vertices.size(), 1.f);
        for (size_t i = 0; i < w.size(); i += 3)
            w[i] = 2.f;
        return w;
    }

    // Not const, because BrokenModelsFailAtLoad swaps in a coarser sphere to write a mean that
    // does not fit the components.
    Shape sphere_ = makeIcosphere(2, 0.1f);
    test_support::TemporaryDirectory folder_;
    // Declared after folder_, whose path it needs, so it is built later and destroyed earlier. It
    // lets the tests name the model files relative to the folder, as in "pca/mean.ply".
    const vendrill::InstalledResources served_{folder_.path()};
};

TEST_F(PcaFolder, CoefficientsRebuildThePlacedFaceAndFitBack)
{
    writeMean(weights());
    writeBinaryComponents(weights());
    const PcaModel model("pca/mean.ply", "pca/pca_model.bin");
    ASSERT_EQ(model.getComponentsCount(), 2);
    // 2 component weights + 1 scale + 3 rotation + 3 translation values.
    ASSERT_EQ(model.getCoeffsLenght(), 9);

    std::vector<cv::Point3f> vertices;
    model.coeffs2model(cv::Mat(cv::Mat::zeros(2, 1, CV_32F)), vertices, nullptr);
    for (size_t i = 0; i < vertices.size(); ++i)
        EXPECT_LT(cv::norm(vertices[i] - sphere_.vertices[i]), 1e-6) << "a short column is scale 1, no pose";

    // +1 adds and -1 subtracts a component in the mesh's own units, whatever the vertex weight.
    model.coeffs2model(cv::Mat(cv::Matx21f(1, -1)), vertices, nullptr);
    for (size_t i = 0; i < vertices.size(); ++i) {
        const cv::Point3f expected = sphere_.vertices[i] + squash(sphere_.vertices[i]) - stretch(sphere_.vertices[i]);
        // Each component may be off by 5e-6 per coordinate from the 16-bit rounding. Two of them
        // give 1e-5, at most about 1.73e-5 as a distance, which is just inside the bound.
        EXPECT_LT(cv::norm(vertices[i] - expected), 2e-5) << i;
    }

    // A placed face: the fit takes out scale and pose and finds the component weights again.
    PoseRT pose;
    pose.setRvec(0.1, -0.2, 0.3);
    pose.setTvec(0.01, 0.02, -0.5);
    // The elements are the two weights, the scale 1.3, and then the same rotation and translation
    // as in the pose above. The two must be changed together.
    cv::Mat coeffs = (cv::Mat_<float>(9, 1) << 0.5f, 0.25f, 1.3f, 0.1f, -0.2f, 0.3f, 0.01f, 0.02f, -0.5f);
    model.coeffs2model(coeffs, vertices, nullptr);
    std::vector<cv::Point3f> reference;
    std::vector<cv::Point3f> shape = sphere_.vertices;
    // The right side is worked out before p changes, so both components act on the original point:
    // (0.1, 0, 0) moves by 0.5 * 0.02 + 0.25 * 0.02 to x = 0.115.
    for (cv::Point3f& p : shape)
        p += 0.5f * squash(p) + 0.25f * stretch(p);
    project3dPoints(shape, 1.3f, pose, reference);
    for (size_t i = 0; i < vertices.size(); ++i)
        EXPECT_LT(cv::norm(vertices[i] - reference[i]), 2e-5) << i;

    cv::Mat fitted;
    model.model2coeffs(sphere_.vertices, {}, fitted);
    ASSERT_EQ(fitted.rows, 9);
    EXPECT_NEAR(fitted.at<float>(2), 1.0, 1e-5);
    // Element 2 is left out because it is the scale, checked above against 1.
    for (int k : {0, 1, 3, 4, 5, 6, 7, 8})
        EXPECT_NEAR(fitted.at<float>(k), 0.0, 1e-5) << "the mean itself, element " << k;

    model.model2coeffs(vertices, {}, fitted);
    EXPECT_NEAR(fitted.at<float>(0), 0.5, 0.01);
    EXPECT_NEAR(fitted.at<float>(1), 0.25, 0.01);
    EXPECT_NEAR(fitted.at<float>(2), 1.3, 0.03);
    EXPECT_NEAR(fitted.at<float>(5), 0.3, 0.01);
    std::vector<cv::Point3f> refitted;
    model.coeffs2model(fitted, refitted, nullptr);
    // Small errors in weights, scale and pose can offset one another, so the worst vertex distance
    // judges them together. It also covers the five pose elements not compared above.
    double worst = 0;
    for (size_t i = 0; i < vertices.size(); ++i)
        worst = std::max(worst, cv::norm(refitted[i] - vertices[i]));
    EXPECT_LT(worst, 0.002) << "the refitted face lies on the original";

    // Longer than K but short of the pose: element K becomes the scale 1.
    const cv::Mat padded = model.padPcaCoefficients(cv::Mat(cv::Matx31f(0.1f, 0.2f, 7.f)));
    EXPECT_EQ(padded.rows, 9);
    EXPECT_EQ(padded.at<float>(2), 1.f);
    EXPECT_EQ(padded.at<float>(1), 0.2f);
}

TEST_F(PcaFolder, CoefficientFilesRoundTripThroughMeshFiles)
{
    writeMean({});
    writeBinaryComponents(std::vector<float>(sphere_.vertices.size(), 1.f));
    const PcaModel model("pca/mean.ply", "pca/pca_model.bin");

    // A blank line in the middle is a 0; the final newline adds nothing.
    test_support::writeFile(folder_ / "coeffs.csv", "0.5\n\n1.5\n");
    cv::Mat coeffs;
    model.loadCoeffs(folder_ / "coeffs.csv", coeffs);
    ASSERT_EQ(coeffs.rows, 9);
    EXPECT_EQ(coeffs.at<float>(0), 0.5f);
    EXPECT_EQ(coeffs.at<float>(1), 0.f);
    EXPECT_EQ(coeffs.at<float>(2), 1.f) << "the third value lands on the scale, which padding sets to 1";

    // Goes from coefficients to a mesh file and back to coefficients. The fit is written as YAML
    // and read by the same loadCoeffs that took the CSV file.
    model.coeffs2model(folder_ / "coeffs.csv", folder_ / "face.ply");
    model.model2coeffs(folder_ / "face.ply", folder_ / "fit.yml");
    cv::Mat fitted;
    model.loadCoeffs(folder_ / "fit.yml", fitted);
    ASSERT_EQ(fitted.rows, 9);
    EXPECT_NEAR(fitted.at<float>(0), 0.5, 0.01);

    EXPECT_THROW(model.loadCoeffs(folder_ / "absent.csv", coeffs), std::exception) << "a missing file is no mean face";
    // One row more than the 9 the model uses; short columns are padded, long ones refused.
    EXPECT_THROW(model.coeffs2model(cv::Mat(cv::Mat::zeros(10, 1, CV_32F)), folder_ / "x.ply"), std::exception)
        << "too long a column";
}

TEST_F(PcaFolder, ColoursComeBackBlueGreenRed)
{
    std::vector<cv::Vec4b> colors;
    // The channels differ from one another and change along the vertices, so swapped channels or
    // mixed-up vertices would show. Values stay between 40 and 201, which leaves room to brighten.
    for (size_t i = 0; i < sphere_.vertices.size(); ++i)
        colors.emplace_back(uchar(40 + i % 200), uchar(200 - i % 150), 90, 255);
    writeMean({}, &colors);
    // Positions and colours; the only component changes the lightness.
    cv::Mat components(int(sphere_.vertices.size()), 1, CV_32FC(6), cv::Scalar::all(0));
    for (int i = 0; i < components.rows; ++i)
        components.at<cv::Vec<float, 6>>(i)[3] = 5.f;
    cv::FileStorage storage(folder_ / "pca/pca_model.yml", cv::FileStorage::WRITE);
    storage << "pca_geometry" << 1 << "pca_texture" << 1 << "color_weight" << 0.5f << "pca_model" << components;
    // Closes the file, so that its content is complete before the model reads it.
    storage.release();
    const PcaModel model("pca/mean.ply", "pca/pca_model.yml");
    // 1 component weight + 7 values for scale and pose.
    EXPECT_EQ(model.getCoeffsLenght(), 8);

    cv::Mat coeffs;
    model.model2coeffs(sphere_.vertices, colors, coeffs);
    EXPECT_NEAR(coeffs.at<float>(0), 0.0, 1e-3);
    std::vector<cv::Point3f> vertices;
    std::vector<cv::Vec3b> bgr;
    model.coeffs2model(coeffs, vertices, &bgr);
    ASSERT_EQ(bgr.size(), colors.size());
    // The mean's colours are stored red first, so channel c is compared with 2 - c: blue, at index
    // 0, must be 90. One level is allowed for rounding in the colour conversion.
    for (size_t i = 0; i < colors.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(bgr[i][c], colors[i][2 - c], 1) << i;

    // Brighter by the component: every channel rises.
    coeffs.at<float>(0) = 2.f;
    model.coeffs2model(coeffs, vertices, &bgr);
    // Vertex 0 starts at 40 + 200 + 90 = 330, so the new sum has to exceed 360.
    EXPECT_GT(bgr[0][0] + bgr[0][1] + bgr[0][2], colors[0][0] + colors[0][1] + colors[0][2] + 30);
}

TEST_F(PcaFolder, BrokenModelsFailAtLoad)
{
    const std::vector<float> ones(sphere_.vertices.size(), 1.f);
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"short component data", [&] { writeMean(ones), writeBinaryComponents(ones, 2); }},
        {"a zero weight",
         [&] {
             // The components are stored multiplied by the weight, and a weight of 0 cannot be
             // divided out again.
             std::vector<float> w = ones;
             w[7] = 0.f;
             writeMean(w);
             writeBinaryComponents(ones);
         }},
        {"components of another mesh",
         [&] {
             // The components are written for 162 vertices. The mean is then overwritten with the
             // 42 vertices of the coarser sphere, so the two files disagree.
             writeMean(ones);
             writeBinaryComponents(ones);
             sphere_ = makeIcosphere(1, 0.1f);
             writeMean(std::vector<float>(sphere_.vertices.size(), 1.f));
         }},
    };
    for (const auto& [name, prepare] : cases) {
        // Restores the sphere before each case, since the last one replaces it. Each case writes
        // both files anew, so nothing is carried over from the case before.
        sphere_ = makeIcosphere(2, 0.1f);
        prepare();
        EXPECT_THROW(PcaModel("pca/mean.ply", "pca/pca_model.bin"), std::exception) << name;
    }
}

/// The model placed by a similarity and shaped by two weights, as a fine target surface.
Shape placedModel(const Shape& base, float a, float b, float scale, const PoseRT& pose)
{
    Shape shape = base;
    // The factor 30 matches the components of the test below. With a = 0.02 and b = -0.0167 the
    // axes are stretched by about 1.02, 1.22 and 0.76; these stay positive, so the faces keep
    // their winding.
    for (cv::Point3f& p : shape.vertices)
        p += a * 30.f * squash(p) + b * 30.f * stretch(p);
    std::vector<cv::Point3f> placed;
    project3dPoints(shape.vertices, scale, pose, placed);
    shape.vertices = placed;
    return shape;
}

TEST(PcaModelFitting, RecoversShapeAndPlacementOfAFineTarget)
{
    const Shape coarse = makeIcosphere(2, 0.1f);
    std::vector<std::vector<cv::Point3f>> components(2);
    for (const cv::Point3f& p : coarse.vertices) {
        // Large components with small weights, as a model in natural units has them: the data term then outweighs
        // the pull of the weights towards zero.
        components[0].push_back(30.f * squash(p));
        components[1].push_back(30.f * stretch(p));
    }
    PoseRT pose;
    pose.setRvec(0.05, 0.1, -0.05);
    pose.setTvec(0.005, -0.004, 0.003);
    // Level 5 keeps the 162 vertices of level 2 at its start, so the right weights and placement
    // put the coarse model onto the target's surface.
    const Shape target = placedModel(makeIcosphere(5, 0.1f), 0.02f, -0.0167f, 1.1f, pose);
    const ClosestPointFinder finder(target.vertices, target.faces);
    const auto meanSurfaceError = [&](const std::vector<cv::Point3f>& points) {
        double sum = 0;
        for (const cv::Point3f& p : points)
            sum += cv::norm(finder.getClosestPoint(p) - p);
        return sum / double(points.size());
    };

    std::vector<cv::Point3f> result;
    // The start is scale 1 and a default pose. The target's longest half axis is about 0.134
    // against 0.1, and it is shifted by 7 mm, so vertices begin roughly 4 cm away at worst, within
    // the 5 cm matching distance.
    transformPcaModelToTarget(target.vertices, target.faces, coarse.vertices, components, result, 1.0, PoseRT());
    ASSERT_EQ(result.size(), coarse.vertices.size());
    const double mean = meanSurfaceError(result);
    RecordProperty("meanSurfaceErrorMm", std::to_string(mean * 1000));
    EXPECT_LT(mean, 0.0005);

    // Without components the similarity alone is fitted; it cannot follow the squash.
    std::vector<cv::Point3f> rigid;
    transformPcaModelToTarget(target.vertices, target.faces, coarse.vertices, {}, rigid, 1.0, PoseRT());
    const double rigidMean = meanSurfaceError(rigid);
    RecordProperty("similarityOnlyErrorMm", std::to_string(rigidMean * 1000));
    // Shows that the components do the work: without them the error must be more than four times
    // larger.
    EXPECT_GT(rigidMean, 4 * mean);
}

TEST(PcaModelFitting, TooFewMatchesFail)
{
    const Shape target = makeIcosphere(3, 0.1f);
    std::vector<cv::Point3f> result;
    // Turns the exception into its text so that the wording can be checked. If nothing is thrown,
    // "no failure" comes back, which does not contain the expected words and fails the test.
    const auto message = [&](const std::vector<cv::Point3f>& mean, const PoseRT& pose) {
        try {
            transformPcaModelToTarget(target.vertices, target.faces, mean, {}, result, 1.0, pose);
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
        return std::string("no failure");
    };
    EXPECT_NE(message({}, PoseRT()).find("Matched 0 vertices!"), std::string::npos);
    PoseRT far;
    // Two spheres of radius 0.1 with centres 0.5 apart leave a gap of 0.3, so no vertex is close
    // enough to match.
    far.setTvec(0.5, 0, 0);
    EXPECT_NE(message(makeIcosphere(2, 0.1f).vertices, far).find("Matched 0 vertices!"), std::string::npos)
        << "points 5 cm or more from the surface are not matched";
    const Shape model = makeIcosphere(2, 0.1f);
    // The single component holds one point, while the mean has 162 vertices.
    EXPECT_THROW(transformPcaModelToTarget(target.vertices, target.faces, model.vertices, {{cv::Point3f()}}, result,
                                           1.0, PoseRT()),
                 std::exception)
        << "a component of the wrong length";
}

} // namespace
