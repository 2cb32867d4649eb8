/*
 * Tests the mesh deformation functions on small grids whose results can be worked out. The main
 * check writes the same equations densely in double precision and compares displacements; the
 * others use hand-made motions, such as a lift, a rigid turn or an affine map, and look at how
 * held and free vertices end up. Edge cases run alongside: duplicate template points, pieces
 * without an anchor, NaN weights and positions, and arguments of mismatched length.
 */
#include "deformation_transfer/DeformationTransfer.h"

#include "TestMeshes.h"
#include "base/Check.h"
#include "deformation_transfer/VertexNeighborhoods.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();

/// A smooth bend of the plane: z grows with the square of x, and y shears a little.
cv::Point3f bend(const cv::Point3f& p)
{
    // For example, (0.02, 0, 0) goes to (0.02, 0.002, 0.0002). The map is not affine, so the free
    // vertices cannot be right by a plain translation or turn.
    return {p.x, p.y + 0.1f * p.x, p.z + 0.5f * p.x * p.x};
}

/// The free displacements of `transferTransform` from its rows written out densely and solved in double precision.
std::vector<cv::Point3d> denseTransfer(const std::vector<cv::Point3f>& positions, const std::vector<bool>& anchor,
                                       const std::vector<cv::Point3f>& anchorTargets,
                                       const std::vector<std::vector<size_t>>& faces, float edgeWeight,
                                       float minEdgeLength, float shapeSmoothing, float damping)
{
    const size_t n = positions.size();
    VertexNeighborhoods lists;
    // Radius 0 leaves face edges as the only neighbours.
    computeVerticesNeighborhoods(positions, faces, lists, 0.0f);
    std::vector<int> row(n, -1);
    int rows = 0;
    // Only free vertices get an unknown; anchors keep -1 and must not be used as a row.
    for (size_t i = 0; i < n; ++i)
        if (!anchor[i])
            row[i] = rows++;
    Eigen::MatrixXd matrix = Eigen::MatrixXd::Zero(rows, rows);
    Eigen::MatrixXd right = Eigen::MatrixXd::Zero(rows, 3);
    for (size_t k = 0; k < n; ++k) {
        if (anchor[k])
            continue;
        Eigen::VectorXd b = Eigen::VectorXd::Zero(long(n));
        Eigen::VectorXd w = Eigen::VectorXd::Zero(long(n));
        // `b` becomes row k of L^T L, where L takes from each vertex the mean of its neighbours.
        // For two vertices linked only to each other, row 0 starts at 1, gains 1 through the
        // neighbour's list and loses 2 at the neighbour, giving (2, -2).
        b[long(k)] = 1;
        for (size_t j : lists[k]) {
            const double c = 1.0 / double(lists[j].size());
            for (size_t v : lists[j])
                b[long(v)] += c * c;
            b[long(j)] -= c + 1.0 / double(lists[k].size());
        }
        w[long(k)] = damping;
        for (size_t j : lists[k]) {
            // The lower bound on the length keeps the weight finite when two neighbours coincide.
            // With edgeWeight 0.0001, an edge of 0.01 weighs 1 and one of 0.02 weighs 0.25.
            const double length = std::max(cv::norm(cv::Point3d(positions[k] - positions[j])), double(minEdgeLength));
            const double e = edgeWeight / (length * length);
            // The edge is taken off the neighbour and added to the diagonal, so without damping
            // these terms ignore a common translation of all vertices.
            w[long(j)] -= e;
            w[long(k)] += e;
        }
        for (size_t v = 0; v < n; ++v) {
            const double x = b[long(v)] + w[long(v)];
            const Eigen::Vector3d p(positions[v].x, positions[v].y, positions[v].z);
            if (anchor[v]) {
                const Eigen::Vector3d t(anchorTargets[v].x, anchorTargets[v].y, anchorTargets[v].z);
                // An anchor's displacement t - p is known, so its term moves to the right side
                // with the sign turned.
                right.row(row[k]) += (p - t).transpose() * x;
            } else {
                matrix(row[k], row[v]) = x;
            }
            // Smoothing acts on the starting positions through `b` alone, and anchors count as
            // well. At 0 only the displacement is made smooth; at 1 the final shape is. Edge and
            // damping terms act on displacements in either case.
            right.row(row[k]) -= shapeSmoothing * b[long(v)] * p.transpose();
        }
    }
    const Eigen::MatrixXd solution = matrix.ldlt().solve(right);
    // Anchors stay at zero here although they do move, so the caller must skip them when
    // comparing.
    std::vector<cv::Point3d> displacements(n);
    for (size_t i = 0; i < n; ++i)
        if (!anchor[i])
            displacements[i] = {solution(row[i], 0), solution(row[i], 1), solution(row[i], 2)};
    return displacements;
}

TEST(TransferTransform, MatchesTheDenseDoubleSolution)
{
    const GridMesh grid = makeGrid(5, 10, 0.01f);
    ASSERT_EQ(grid.vertices.size(), 50u);
    // The template holds the border of the grid; the inner vertices are free.
    std::vector<cv::Point3f> initial;
    std::vector<cv::Point3f> transformed;
    std::vector<bool> anchor(50, false);
    std::vector<cv::Point3f> targets(50);
    for (size_t r = 0; r < 5; ++r)
        for (size_t c = 0; c < 10; ++c)
            if (r == 0 || r == 4 || c == 0 || c == 9) {
                const size_t i = grid.index(r, c);
                initial.push_back(grid.vertices[i]);
                transformed.push_back(bend(grid.vertices[i]));
                anchor[i] = true;
                targets[i] = transformed.back();
            }
    struct Case {
        float edgeWeight, shapeSmoothing, damping;
    };
    // From the bare smooth displacement, to full smoothing of the shape with edge terms, to all
    // terms together with damping.
    for (const Case& c : {Case{0.0f, 0.0f, 0.0f}, Case{0.00001f, 1.0f, 0.0f}, Case{0.0001f, 0.5f, 0.1f}}) {
        SCOPED_TRACE(testing::Message() << c.edgeWeight << " " << c.shapeSmoothing << " " << c.damping);
        // Give the free region a shape of its own, which the smoothing term fairs.
        std::vector<cv::Point3f> vertices = grid.vertices;
        for (size_t i = 0; i < 50; ++i)
            if (!anchor[i])
                vertices[i].z = 0.002f * float(i % 3);
        // The transfer overwrites its input, and both the dense solution and the displacements
        // below need the starting positions.
        const std::vector<cv::Point3f> before = vertices;
        const std::vector<cv::Point3d> expected =
            denseTransfer(before, anchor, targets, grid.faces, c.edgeWeight, 0.000001f, c.shapeSmoothing, c.damping);
        transferTransform(initial, transformed, vertices, grid.faces, false, c.edgeWeight, 0.0f, 0.000001f,
                          c.shapeSmoothing, c.damping);
        double worst = 0;
        for (size_t i = 0; i < 50; ++i) {
            if (anchor[i]) {
                // Anchors are assigned their target, not solved for, so the comparison is exact.
                EXPECT_EQ(vertices[i], targets[i]);
                continue;
            }
            worst = std::max(worst, cv::norm(cv::Point3d(vertices[i]) - cv::Point3d(before[i]) - expected[i]));
        }
        EXPECT_LT(worst, 1e-6);
    }
}

TEST(TransferTransform, AnchorsTakeTheLowestEqualTemplateVertex)
{
    // The first two template points coincide but move to x = 5 and x = 6; the mesh vertex there
    // must take the lower index, hence 5.
    const std::vector<cv::Point3f> initial = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}};
    const std::vector<cv::Point3f> transformed = {{5, 0, 0}, {6, 0, 0}, {7, 0, 0}};
    std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}};
    transferTransform(initial, transformed, vertices, {}, false, 0, 0, 0, 0, 0);
    EXPECT_EQ(vertices[0], cv::Point3f(5, 0, 0));
    EXPECT_EQ(vertices[1], cv::Point3f(7, 0, 0));

    // An empty mesh is accepted and stays empty, whereas three template points without their
    // transformed counterparts must throw.
    std::vector<cv::Point3f> none;
    transferTransform(initial, transformed, none, {}, true, 0, 0, 0, 0, 0);
    EXPECT_TRUE(none.empty());
    EXPECT_THROW(transferTransform(initial, {}, vertices, {}, false, 0, 0, 0, 0, 0), vendrill::CheckFailure);
}

TEST(TransferTransform, UnheldVerticesKeepTheirPositions)
{
    // 0-1 is anchored through 0; 2 is free without neighbours; 3-4 is a free piece without anchor; and 1 differs
    // from a template vertex by one unit in the last place, so it is no anchor.
    const float nextToOne = std::nextafter(1.0f, 2.0f);
    const std::vector<cv::Point3f> initial = {{0, 0, 0}, {nextToOne, 0, 0}};
    const std::vector<cv::Point3f> transformed = {{0, 0, 1}, {1, 0, 1}};
    const std::vector<cv::Point3f> start = {{0, 0, 0}, {1, 0, 0}, {3, 3, 3}, {5, 0, 0}, {6, 0, 0}};
    std::vector<cv::Point3f> vertices = start;
    // Faces with two corners serve as plain edges. Vertices 2, 3 and 4 have no anchor to fix them,
    // so their equations would have no single solution.
    transferTransform(initial, transformed, vertices, {{0, 1}, {3, 4}}, false, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f);
    EXPECT_EQ(vertices[0], cv::Point3f(0, 0, 1));
    // By the rows of denseTransfer, smoothing at 1 also draws x towards the anchor's 0, so only z
    // follows the plain lift from 0 to 1.
    EXPECT_NEAR(vertices[1].z, 1.0f, 1e-5) << "the free vertex follows its anchor";
    EXPECT_EQ(vertices[2], start[2]);
    EXPECT_EQ(vertices[3], start[3]);
    EXPECT_EQ(vertices[4], start[4]);
}

TEST(TransferTransform, SecondMeshFollowsTheTemplateAndKeepsItsLength)
{
    const GridMesh templ = makeGrid(6, 6, 0.01f);
    std::vector<cv::Point3f> transformed;
    for (const cv::Point3f& p : templ.vertices)
        transformed.push_back(p + cv::Point3f(0, 0, 0.02f));
    // A smaller grid floating 1 mm above the template, between its vertices.
    GridMesh mesh = makeGrid(3, 3, 0.01f);
    for (cv::Point3f& p : mesh.vertices)
        p += cv::Point3f(0.015f, 0.015f, 0.001f);
    for (bool fromTemplate : {true, false}) {
        std::vector<cv::Point3f> vertices = mesh.vertices;
        transferTransform2(templ.vertices, templ.faces, transformed, vertices, mesh.faces, false, 0.0001f, 0.005f, 0.0f,
                           0.000001f, 0.0f, 0.0f, fromTemplate);
        ASSERT_EQ(vertices.size(), mesh.vertices.size());
        // The template rises by 0.02 and the mesh starts at 0.001, so 0.021 means it followed the
        // lift and kept its gap.
        for (size_t i = 0; i < vertices.size(); ++i)
            EXPECT_NEAR(vertices[i].z, 0.021f, 1e-4) << i;
    }
    // A self-neighbour fails inside the solve; the appended template must not leak out.
    std::vector<cv::Point3f> vertices = mesh.vertices;
    std::vector<std::vector<size_t>> broken = mesh.faces;
    broken.push_back({0, 0, 1});
    EXPECT_THROW(transferTransform2(templ.vertices, templ.faces, transformed, vertices, broken, false, 0.0001f, 0.005f,
                                    0.0f, 0.000001f, 0.0f, 0.0f, true),
                 vendrill::CheckFailure);
    // The vertex list must be back at its own length after the exception too, not only after a
    // normal return.
    EXPECT_EQ(vertices.size(), mesh.vertices.size());
}

TEST(YaTransferTransform, WeightedVerticesReachTheirTargetsAndThePoseIsRigid)
{
    GridMesh grid = makeGrid(6, 6, 0.01f);
    grid.vertices.emplace_back(1, 1, 1); // a piece of its own, without a weighted vertex
    grid.vertices.emplace_back(1.01f, 1, 1);
    // A face of two corners links 36 and 37 to each other and to nothing else.
    grid.faces.push_back({36, 37});
    const cv::Vec3d rotation(0.1, -0.2, 0.3);
    PoseRT motion;
    motion.setRvec(cv::Mat(rotation));
    std::vector<cv::Point3f> targets(grid.vertices.size());
    std::vector<float> weights(grid.vertices.size(), 0.0f);
    for (size_t i = 0; i < 36; ++i) {
        const cv::Mat p = motion.getRotationMatrix(CV_64F) * cv::Mat(cv::Point3d(grid.vertices[i]));
        // The target is the turned vertex lifted by 0.05, one rigid motion for the whole grid.
        targets[i] = cv::Point3f(float(p.at<double>(0)), float(p.at<double>(1)), float(p.at<double>(2)) + 0.05f);
        // Picks 0, 5, 10 and so on up to 35, eight vertices, with 15 weighted double. Setting 5 to
        // NaN below leaves seven.
        if (i % 5 == 0)
            weights[i] = i == 15 ? 2.0f : 1.0f;
    }
    weights[5] = nan; // not above 0: free
    // Pulls the heaviest target 3 mm off the rigid motion, so the pose can only fit approximately.
    // That is why the rotation has a tolerance while weighted vertices must still hit their
    // targets exactly.
    targets[15].z += 0.003f;
    std::vector<cv::Point3f> vertices = grid.vertices;
    PoseRT pose;
    yaTransferTransform(vertices, grid.faces, targets, weights, true, 0.0001f, 0.0f, 0.000001f, 0.0f, &pose);
    for (size_t i = 0; i < 36; ++i) {
        if (weights[i] > 0)
            EXPECT_EQ(vertices[i], targets[i]);
        else
            EXPECT_LT(cv::norm(vertices[i] - targets[i]), 0.003) << i;
    }
    EXPECT_LT(cv::norm(pose.getRvec() - cv::Mat(rotation)), 0.05);
    // Nothing weighted holds this piece, so it is only required to stay finite; its targets were
    // never filled in.
    for (size_t i : {36u, 37u})
        EXPECT_TRUE(std::isfinite(vertices[i].x) && std::isfinite(vertices[i].z));
}

TEST(RegularizeMesh, BoundaryOffsetsSpreadOverTheFreeVertices)
{
    const GridMesh grid = makeGrid(5, 5, 0.01f);
    std::vector<cv::Point3f> vertices = grid.vertices;
    std::vector<float> weights(25, 0.0f);
    for (size_t c = 0; c < 5; ++c) {
        // Three kinds of weight meet in this test: NaN keeps the vertex where it is, a negative
        // one snaps it to the template, and the zeros in between leave it free.
        vertices[grid.index(0, c)].z = 0.01f; // kept as it is (NaN)
        weights[grid.index(0, c)] = nan;
        weights[grid.index(4, c)] = -1.0f; // snapped to the template
        vertices[grid.index(4, c)].z = 0.5f;
    }
    regularizeMesh(grid.vertices, vertices, weights, grid.faces, AlignType(2), 1e-5f, 0.0f, 0.0001f);
    for (size_t r = 0; r < 5; ++r) {
        const float z = vertices[grid.index(r, 2)].z;
        // Offsets fall evenly from the kept row to the snapped one: 0.01 at row 0, 0.005 at row 2
        // and 0 at row 4.
        EXPECT_NEAR(z, 0.01f * float(4 - r) / 4, 1.5e-3) << "a membrane between the two boundaries, row " << r;
    }
    EXPECT_EQ(vertices[grid.index(4, 0)].z, 0.0f);

    // The template is first aligned to the vertices, which here are its copy at twice the size,
    // moved by 1. Snapping every vertex to the aligned template must therefore leave each where it
    // was, which fails if scale or shift is not recovered.
    std::vector<cv::Point3f> shifted = grid.vertices;
    for (cv::Point3f& p : shifted)
        p = p * 2.0f + cv::Point3f(1, 0, 0);
    std::vector<cv::Point3f> snapped = shifted;
    regularizeMesh(grid.vertices, snapped, std::vector<float>(25, -1.0f), grid.faces, ALIGN_TEMPLATE_TO_VERTICES, 1e-5f,
                   0.0f, 0.0001f);
    for (size_t i = 0; i < 25; ++i)
        EXPECT_LT(cv::norm(snapped[i] - shifted[i]), 1e-5);
    // An empty weight list for 25 vertices must throw.
    EXPECT_THROW(regularizeMesh(grid.vertices, snapped, {}, grid.faces, AlignType(2), 1, 0, 0), vendrill::CheckFailure);
}

TEST(ExtractTransform, RecoversAGlobalAffineDeformation)
{
    const GridMesh grid = makeGrid(6, 6, 0.01f);
    std::vector<cv::Point3f> transformed;
    for (const cv::Point3f& p : grid.vertices)
        transformed.emplace_back(p.x + 0.2f * p.y + 0.01f, 0.9f * p.y, p.z + 0.3f * p.x);
    // One unusable target must not spoil the transforms of the other vertices, which are all
    // checked below.
    transformed[5].x = nan;
    cv::Mat transforms;
    extractTransform(grid.vertices, grid.faces, transformed, transforms, 0.001f, 0.0001f, -2);
    // Each vertex owns four consecutive rows of three floats: the factors of x, y and z, then the
    // constant part.
    ASSERT_EQ(transforms.rows, 4 * 36);
    ASSERT_EQ(transforms.type(), CV_32FC3);
    for (size_t i = 0; i < 36; ++i) {
        if (i == 5)
            continue;
        const cv::Point3f& p = grid.vertices[i];
        const float h[4] = {p.x, p.y, p.z, 1.0f};
        cv::Vec3f d(0, 0, 0);
        // The sum gives a displacement, which is why p is added before comparing. One exact answer
        // for this deformation is (0, 0, 0.3) for x, (0.2, -0.1, 0) for y, zero for z and (0.01,
        // 0, 0) as the constant.
        for (int k = 0; k < 4; ++k)
            d += transforms.at<cv::Vec3f>(int(4 * i) + k) * h[k];
        EXPECT_LT(cv::norm(cv::Vec3f(p + cv::Point3f(d)) - cv::Vec3f(transformed[i])), 2e-4) << i;
    }
}

} // namespace
