/*
 * The stylization is tested from its parts up to the whole run. Small flat grids show how the
 * displacement transfer balances detail against weights, and hand-made lists show how landmark
 * pairs are cleaned. The fixture then writes a complete stylization folder, with templates, neck
 * and cartoon data made from one sphere, and the last tests run it on an avatar. The order of
 * vertices ties these pieces together: the avatar begins with the vertices of the used template,
 * and the pinned indices count in the full template.
 */
#include "fitting/MeshStylization.h"

#include "TestShapes.h"
#include "io/PlyFiles.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"
#include "test_support/Gradients.h"

#include <Eigen/Dense>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

using test_support::gradientRightSide;

/// A flat grid of side x side vertices, 1 cm apart.
Shape makeGrid(size_t side)
{
    Shape grid;
    for (size_t y = 0; y < side; ++y)
        for (size_t x = 0; x < side; ++x)
            grid.vertices.emplace_back(0.01f * float(x), 0.01f * float(y), 0.f);
    // Writing y + 1 < side instead of y < side - 1 keeps a side of 0 from wrapping round. Both
    // triangles of a cell are wound counter-clockwise seen from +z and share the diagonal from a +
    // 1 to a + side.
    for (size_t y = 0; y + 1 < side; ++y)
        for (size_t x = 0; x + 1 < side; ++x) {
            const size_t a = y * side + x;
            grid.faces.push_back({a, a + 1, a + side});
            grid.faces.push_back({a + 1, a + side + 1, a + side});
        }
    return grid;
}

TEST(MeshStylization, TransfersTheDetailOfTheDifferenceHeldBackByTheWeights)
{
    const Shape grid = makeGrid(9);
    // For 9 x 9 vertices n / 2 is 40, which is row 4, column 4: the true middle, as far from the
    // border as possible. An even side would not give a middle vertex.
    const size_t n = grid.vertices.size(), centre = n / 2;
    std::vector<cv::Point3f> vertices = grid.vertices;
    transferStylization(vertices, grid.vertices, std::vector<float>(n, 1.f), grid.faces, 0.f, 1e-5f, 1e-4f);
    EXPECT_EQ(vertices, grid.vertices) << "no difference, no move";

    // A bump of 1 cm at the centre. With feeble weights the relative heights follow it; a strong weight on the
    // centre keeps it down.
    std::vector<cv::Point3f> bumped = grid.vertices;
    bumped[centre].z = 0.01f;
    // The transfer works in place, so the start shape is restored before each call.
    vertices = grid.vertices;
    transferStylization(vertices, bumped, std::vector<float>(n, 1e-6f), grid.faces, 0.f, 1e-5f, 1e-4f);
    // Heights are read against the corner vertex, so a common shift of the whole sheet does not
    // count. The neighbour must stay level with the corner, which shows that the bump is not
    // smeared out.
    EXPECT_NEAR(vertices[centre].z - vertices[0].z, 0.01, 5e-4);
    EXPECT_NEAR(vertices[centre + 1].z - vertices[0].z, 0.0, 5e-4);
    std::vector<float> held(n, 1e-6f);
    held[centre] = 1e6f;
    vertices = grid.vertices;
    transferStylization(vertices, bumped, held, grid.faces, 0.f, 1e-5f, 1e-4f);
    EXPECT_LT(std::abs(vertices[centre].z), 1e-4);

    // A vertex of weight 0 without neighbours takes its own difference whole.
    Shape lone = grid;
    // The added vertex is in no face, so no neighbour ties it to the grid, and its weight of 0
    // does not hold it back.
    lone.vertices.emplace_back(1.f, 1.f, 1.f);
    std::vector<cv::Point3f> target = lone.vertices;
    target.back() += cv::Point3f(0.1f, 0.2f, 0.3f);
    std::vector<float> weights(lone.vertices.size(), 1.f);
    weights.back() = 0.f;
    vertices = lone.vertices;
    transferStylization(vertices, target, weights, lone.faces, 0.f, 1e-5f, 1e-4f);
    EXPECT_LT(cv::norm(vertices.back() - target.back()), 1e-6);
}

// Weights that are all zero, a weight list one short and a target of another size are each
// refused, and the vertices must still be untouched after the three failures.
TEST(MeshStylization, TransferRefusesWhatItCannotSolve)
{
    const Shape grid = makeGrid(4);
    const size_t n = grid.vertices.size();
    std::vector<cv::Point3f> vertices = grid.vertices;
    EXPECT_THROW(
        transferStylization(vertices, grid.vertices, std::vector<float>(n, 0.f), grid.faces, 0.f, 1e-5f, 1e-4f),
        std::exception)
        << "a piece without a positive weight has no defined displacement";
    EXPECT_THROW(
        transferStylization(vertices, grid.vertices, std::vector<float>(n - 1, 1.f), grid.faces, 0.f, 1e-5f, 1e-4f),
        std::exception);
    EXPECT_THROW(
        transferStylization(vertices, {grid.vertices[0]}, std::vector<float>(n, 1.f), grid.faces, 0.f, 1e-5f, 1e-4f),
        std::exception);
    EXPECT_EQ(vertices, grid.vertices);
}

TEST(MeshStylization, CleanLandmarksDropsPairsWithANaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Pair 1 falls by its 2D point and pair 2 by its 3D point, so a NaN on either side removes
    // both partners and the lists stay aligned. Infinity is no NaN, and pair 4 stays.
    std::vector<cv::Point2f> flat = {{1, 1}, {nan, 2}, {3, 3}, {4, 4}, {inf, 5}};
    std::vector<cv::Point3f> deep = {{1, 1, 1}, {2, 2, 2}, {3, 3, nan}, {4, 4, 4}, {5, 5, 5}};
    cleanLandmarks(flat, deep);
    EXPECT_EQ(flat, (std::vector<cv::Point2f>{{1, 1}, {4, 4}, {inf, 5}}));
    EXPECT_EQ(deep, (std::vector<cv::Point3f>{{1, 1, 1}, {4, 4, 4}, {5, 5, 5}}));
    std::vector<cv::Point2f> noFlat;
    std::vector<cv::Point3f> noDeep;
    cleanLandmarks(noFlat, noDeep);
    EXPECT_TRUE(noFlat.empty() && noDeep.empty());
    // Three points are left in the first list and none in the second, so there are no pairs to
    // speak of.
    EXPECT_THROW(cleanLandmarks(flat, noDeep), std::exception);
}

void savePly(const std::string& path, const std::vector<cv::Point3f>& vertices,
             const std::vector<std::vector<size_t>>& faces)
{
    quillet::saveModelToBinPLY(path, &vertices, nullptr, &faces, nullptr, "", nullptr, nullptr, nullptr,
                               vendrill::PhysicalUnits(1), false);
}

/// The part of a mesh on the kept vertices, renumbered in their order, with the faces that lie wholly on them.
Shape subset(const Shape& shape, const std::vector<size_t>& kept)
{
    Shape part;
    // SIZE_MAX marks a vertex that is left out. Keeping {5, 2} gives index[5] = 0 and index[2] =
    // 1, so the order of the list decides the new numbering. The list must be free of duplicates,
    // or a vertex would be stored twice with the faces on its last copy.
    std::vector<size_t> index(shape.vertices.size(), SIZE_MAX);
    for (size_t i : kept) {
        index[i] = part.vertices.size();
        part.vertices.push_back(shape.vertices[i]);
    }
    for (const std::vector<size_t>& f : shape.faces)
        if (std::all_of(f.begin(), f.end(), [&](size_t v) { return index[v] != SIZE_MAX; }))
            part.faces.push_back({index[f[0]], index[f[1]], index[f[2]]});
    return part;
}

/// A stylization folder over a sphere head: the used template is its upper part, the neck its lowest rings, and the
/// cartoon modification swells the top of the head. The avatar is the full head in the used template's order,
/// grown by 5 %.
class StylizationFolder : public testing::Test {
protected:
    void SetUp() override
    {
        std::vector<size_t> upper, rest, neck, all;
        // The cuts at -0.05 and -0.07 leave a band that is in neither the used template nor the
        // neck, so these two share no vertex.
        for (size_t i = 0; i < full_.vertices.size(); ++i) {
            (full_.vertices[i].z > -0.05f ? upper : rest).push_back(i);
            if (full_.vertices[i].z < -0.07f)
                neck.push_back(i);
        }
        used_ = subset(full_, upper);
        // The used template's vertices come first and in the same order, so vertex i of the used
        // template is vertex i of the avatar; the remaining ones follow.
        all = upper;
        all.insert(all.end(), rest.begin(), rest.end());
        avatar_ = subset(full_, all);
        for (cv::Point3f& p : avatar_.vertices)
            p *= 1.05f;
        savePly(folder_ / "template_final.ply", used_.vertices, used_.faces);
        savePly(folder_ / "template_head_full.ply", full_.vertices, full_.faces);
        const Shape neckShape = subset(full_, neck);
        savePly(folder_ / "template_head_full_neck.ply", neckShape.vertices, neckShape.faces);

        std::vector<cv::Point3f> cartoon = full_.vertices;
        // The factor rises linearly with height: 1 up to z = 0, 1.15 at z = 0.05 and 1.3 at the
        // crown. The lower half, and with it the neck, does not change.
        for (cv::Point3f& p : cartoon)
            p *= 1.f + 0.3f * std::clamp(p.z / 0.1f, 0.f, 1.f);
        const std::string set = folder_ / "vendrill/cartoonish_v0.3";
        std::filesystem::create_directories(set);
        cv::Mat facesIntMat(int(full_.faces.size()), 3, CV_32S);
        for (size_t f = 0; f < full_.faces.size(); ++f)
            for (int j = 0; j < 3; ++j)
                facesIntMat.at<int>(int(f), j) = int(full_.faces[f][size_t(j)]);
        // These are indices into the full template, not into the neck file, whose vertices are
        // renumbered.
        std::vector<int> pinned;
        for (size_t i : neck)
            pinned.push_back(int(i));
        cv::FileStorage storage(set + "/data.yml", cv::FileStorage::WRITE);
        storage << "verticesNum" << int(full_.vertices.size()) << "fixedVertexIndices" << pinned << "facesIntMat"
                << facesIntMat;
        storage.release();
        const Eigen::MatrixXd right = gradientRightSide(full_.vertices, cartoon, full_.faces);
        std::ofstream out(set + "/right_side.bin", std::ios::binary);
        // The file holds two 64-bit integers, rows and columns, and then the doubles in Eigen's
        // default column-major order. A reader has to agree on both the header and the order.
        const std::int64_t size[2] = {right.rows(), right.cols()};
        out.write(reinterpret_cast<const char*>(size), sizeof size);
        out.write(reinterpret_cast<const char*>(right.data()), std::streamsize(right.size() * sizeof(double)));
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // half-written folder.
        ASSERT_TRUE(out.good());
        out.close();
    }

    // Each call returns a fresh copy, since the stylization changes the mesh it is given and the
    // tests compare against avatar_.
    vendrill::Mesh avatar() const
    {
        vendrill::Mesh mesh;
        mesh.vertices = avatar_.vertices;
        mesh.faces = avatar_.faces;
        return mesh;
    }

    // The members are built anew for each test, so a test may overwrite files in the folder
    // without affecting the others.
    Shape full_ = makeUvSphere(24, 32, 0.1f);
    Shape used_, avatar_;
    test_support::TemporaryDirectory folder_;
    const vendrill::InstalledResources served_{""};
};

TEST_F(StylizationFolder, SwellsTheTopAndBlendsByTheCoefficient)
{
    vendrill::Mesh mesh = avatar();
    runMeshStylization(mesh, folder_.path(), 0.f);
    EXPECT_EQ(mesh.vertices, avatar_.vertices) << "coefficient 0 keeps the shape";

    mesh = avatar();
    runMeshStylization(mesh, folder_.path(), 1.f);
    ASSERT_EQ(mesh.vertices.size(), avatar_.vertices.size());
    EXPECT_EQ(mesh.faces, avatar_.faces);
    double top = 0, side = 0;
    size_t topCount = 0, sideCount = 0;
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        ASSERT_TRUE(std::isfinite(mesh.vertices[i].x) && std::isfinite(mesh.vertices[i].y) &&
                    std::isfinite(mesh.vertices[i].z));
        // Growth is the ratio of distances from the origin, so the avatar's own 5 % cancels out.
        const double grown = cv::norm(mesh.vertices[i]) / cv::norm(avatar_.vertices[i]);
        if (avatar_.vertices[i].z > 0.09f)
            top += grown, ++topCount;
        else if (std::abs(avatar_.vertices[i].z) < 0.01f)
            side += grown, ++sideCount;
    }
    // If a group were empty, 0 / 0 would give NaN and the comparisons below would fail, so a
    // sphere without samples there cannot pass.
    top /= double(topCount);
    side /= double(sideCount);
    RecordProperty("topGrowth", std::to_string(top));
    RecordProperty("sideGrowth", std::to_string(side));
    // The squeeze towards y = 0 pulls the equator in while the crown swells: the shape changes, not just its size.
    EXPECT_GT(top, 1.05) << "the crown swells";
    EXPECT_GT(top / side, 1.2);

    // The coefficient blends linearly between the avatar and the full result, so 0.5 must land on
    // the midpoint; each 37th vertex is sampled.
    vendrill::Mesh half = avatar();
    runMeshStylization(half, folder_.path(), 0.5f);
    for (size_t i = 0; i < half.vertices.size(); i += 37)
        EXPECT_LT(cv::norm(half.vertices[i] - (avatar_.vertices[i] + mesh.vertices[i]) * 0.5f), 1e-5) << i;
}

TEST_F(StylizationFolder, RefusesMismatchedTemplatesBeforeTouchingTheMesh)
{
    vendrill::Mesh small;
    small.vertices = used_.vertices;
    small.faces = used_.faces;
    // Returns the error's text after checking that the vertices were not changed. The tests look
    // for the failed condition in that text, so renaming the variables in that condition breaks
    // them.
    const auto failure = [&](vendrill::Mesh& mesh) {
        const std::vector<cv::Point3f> before = mesh.vertices;
        try {
            runMeshStylization(mesh, folder_.path(), 1.f);
        } catch (const std::exception& error) {
            EXPECT_EQ(mesh.vertices, before);
            return std::string(error.what());
        }
        return std::string("no failure");
    };
    // This mesh has exactly as many vertices as the used template, the largest count that the
    // strict comparison still refuses.
    EXPECT_NE(failure(small).find("mesh.vertices.size() > usedTemplateMesh.vertices.size()"), std::string::npos);
    // The first point is a vertex of the full template and the second is far from all of them, so
    // one unmatched neck vertex is enough to stop the run. With two vertices the file's one face
    // has to repeat an index.
    std::vector<cv::Point3f> neck = {full_.vertices.back(), cv::Point3f(5, 5, 5)};
    savePly(folder_ / "template_head_full_neck.ply", neck, {{0, 1, 0}});
    vendrill::Mesh mesh = avatar();
    EXPECT_NE(failure(mesh).find("isMatched"), std::string::npos);
}

} // namespace
