/*
 * Checks one whole run of the decomposition on synthetic data whose answer is known beforehand.
 * The helpers build a closed sphere as the template, two displacement fields over it, their binary
 * file form and a photo with two coloured eyes. The test deforms the sphere by known weights, runs
 * the code against a temporary folder, then reads back the JSON coefficients and the mesh left
 * there. The file and the expected shape take their displacements from the same function, so they
 * cannot drift apart.
 */
#include "animated_face/AnimatedFaceTexturing.h"

#include "io/ModelFormats.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

#include <cmath>
#include <sstream>

namespace {

using vendrill::Mesh;

/// A sphere of 10 cm radius, rings of 24 vertices from pole to pole.
Mesh sphere()
{
    Mesh mesh;
    // Two poles, each stored once, and 13 inner rings of 24 make 314 vertices. The faces number 24
    // + 12 * 48 + 24 = 624.
    constexpr int rings = 14, around = 24;
    mesh.vertices.emplace_back(0.f, 0.1f, 0.f);
    for (int r = 1; r < rings; ++r)
        for (int k = 0; k < around; ++k) {
            const double polar = CV_PI * r / rings, a = 2 * CV_PI * k / around;
            mesh.vertices.emplace_back(float(0.1 * std::sin(polar) * std::cos(a)), float(0.1 * std::cos(polar)),
                                       float(0.1 * std::sin(polar) * std::sin(a)));
        }
    mesh.vertices.emplace_back(0.f, -0.1f, 0.f);
    // Rings count from 1 because vertex 0 is the pole. The modulo closes a ring: at(1, 24) gives
    // 1, the same vertex as at(1, 0).
    const auto at = [&](int r, int k) { return size_t(1 + (r - 1) * around + (k % around)); };
    // Triangles here and below list their corners counter-clockwise as seen from outside, so their
    // normals point outwards.
    for (int k = 0; k < around; ++k)
        mesh.faces.push_back({0, at(1, k + 1), at(1, k)});
    for (int r = 1; r + 1 < rings; ++r)
        for (int k = 0; k < around; ++k) {
            mesh.faces.push_back({at(r, k), at(r, k + 1), at(r + 1, k)});
            mesh.faces.push_back({at(r, k + 1), at(r + 1, k + 1), at(r + 1, k)});
        }
    for (int k = 0; k < around; ++k)
        mesh.faces.push_back({mesh.vertices.size() - 1, at(rings - 1, k), at(rings - 1, k + 1)});
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        mesh.parametrization.uvMapping.push_back({{10, 10}, {20, 10}, {10, 20}});
    mesh.parametrization.texture = cv::Mat(64, 64, CV_8UC3, cv::Scalar(90, 90, 90));
    return mesh;
}

/// Two components over every vertex: a stretch along y and a bulge at the front.
std::vector<std::vector<cv::Point3f>> components(const std::vector<cv::Point3f>& mean)
{
    std::vector<std::vector<cv::Point3f>> result(2, std::vector<cv::Point3f>(mean.size()));
    for (size_t v = 0; v < mean.size(); ++v) {
        result[0][v] = cv::Point3f(0.f, 0.3f * mean[v].y, 0.f);
        // The bulge fades with the distance from (0, 0, 0.1): 2 cm at that point, 2 / e or about
        // 0.7 cm at 3 cm from it.
        const float front = std::exp(-float(cv::norm(mean[v] - cv::Point3f(0.f, 0.f, 0.1f))) / 0.03f);
        result[1][v] = cv::Point3f(0.f, 0.f, 0.02f * front);
    }
    return result;
}

// A text header gives the component count, the vertex count and the names; raw int32 vertex
// indices, the mean and the components follow in native byte order. For 314 vertices the binary
// part takes 1256 + 3 * 3768 = 12560 bytes. The names must keep the order in which `components`
// returns its fields.
std::string decompositionData(const std::vector<cv::Point3f>& mean)
{
    std::string bytes = "2\n" + std::to_string(mean.size()) + "\nstretch\nbulge\n";
    const auto put = [&](const void* data, size_t size) { bytes.append(static_cast<const char*>(data), size); };
    for (std::int32_t v = 0; v < std::int32_t(mean.size()); ++v)
        put(&v, sizeof v);
    put(mean.data(), mean.size() * sizeof(cv::Point3f));
    for (const auto& component : components(mean))
        put(component.data(), component.size() * sizeof(cv::Point3f));
    return bytes;
}

/// The 68 points of two eyes on a grey photo whose eyes are painted: sclera in the corners, iris in the middle.
void paintedEyes(cv::Mat& photo, std::vector<cv::Point2f>& landmarks, const cv::Scalar& iris, const cv::Scalar& sclera)
{
    photo = cv::Mat(400, 400, CV_8UC3, sclera);
    // Only points 36 to 47 get eye positions below; the others stay on this one spot.
    landmarks.assign(68, cv::Point2f(200, 300));
    for (int eye = 0; eye < 2; ++eye) {
        const float x = eye == 0 ? 120.f : 240.f;
        const cv::Point2f points[6] = {{x, 150},      {x + 15, 140}, {x + 25, 140},
                                       {x + 40, 150}, {x + 25, 160}, {x + 15, 160}};
        for (int i = 0; i < 6; ++i)
            landmarks[size_t(36 + 6 * eye + i)] = points[i];
        // Covers columns x + 15 to x + 25 and rows 140 to 160 inclusive, so it just reaches the
        // four lid points.
        cv::rectangle(photo, cv::Rect(int(x) + 15, 140, 11, 21), iris, -1);
    }
}

TEST(TransformAndDecomposition, recoversTheComponentsAndTheTurnOfAKnownShape)
{
    test_support::TemporaryDirectory folder;
    const Mesh initial = sphere();
    test_support::writeFile(folder / "templates/blendshapes.bin", decompositionData(initial.vertices));

    // The fit moved the template by 0.6 of the stretch and none of the bulge.
    const auto basis = components(initial.vertices);
    std::vector<cv::Point3f> transformed = initial.vertices;
    // The stretch is 0.3 y, so a weight of 0.6 scales y by 1.18: the pole goes from 0.1 to 0.118.
    for (size_t v = 0; v < transformed.size(); ++v)
        transformed[v] += 0.6f * basis[0][v];
    Mesh mesh = initial;
    const cv::Scalar iris(40, 90, 30), sclera(200, 210, 220);
    cv::Mat photo;
    std::vector<cv::Point2f> landmarks;
    paintedEyes(photo, landmarks, iris, sclera);
    {
        const vendrill::InstalledResources served(folder.path());
        runTransformAndDecomposition(mesh, initial.vertices, initial.faces, transformed, photo, landmarks,
                                     folder.path(), true);
    }

    Json::Value coefficients;
    const std::string bytes = test_support::readFile(folder / "coeffs.json");
    EXPECT_EQ(bytes.find('\n'), std::string::npos) << "the coefficients stand on one line";
    std::istringstream text(bytes);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &coefficients, nullptr));
    EXPECT_NEAR(coefficients["stretch"].asDouble(), 0.6, 0.03);
    EXPECT_NEAR(coefficients["bulge"].asDouble(), 0.0, 0.03);
    EXPECT_NEAR(coefficients["scale"].asDouble(), 1.0, 0.01);
    // The stored system turns the mesh half a turn about x.
    cv::Mat rotation;
    // Matrices are compared because a half turn has two rotation vectors, (pi, 0, 0) and (-pi, 0,
    // 0), with the same matrix.
    cv::Rodrigues(cv::Vec3d(coefficients["rigidPoseRvecX"].asDouble(), coefficients["rigidPoseRvecY"].asDouble(),
                            coefficients["rigidPoseRvecZ"].asDouble()),
                  rotation);
    EXPECT_LT(cv::norm(rotation, cv::Mat(cv::Matx33d(1, 0, 0, 0, -1, 0, 0, 0, -1))), 0.02);
    const char* channels[] = {"Blue", "Green", "Red"};
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(coefficients[std::string("eyesIrisColor") + channels[c]].asDouble(), iris[c], 1) << channels[c];
        EXPECT_NEAR(coefficients[std::string("eyesScleraColor") + channels[c]].asDouble(), sclera[c], 1);
    }

    // The written mesh is the template rebuilt on the placed model: the stretched sphere, turned.
    std::vector<cv::Point3f> written;
    quillet::Faces faces;
    ASSERT_TRUE(
        quillet::loadModel(folder / "model.ply", &written, nullptr, &faces, nullptr, nullptr, nullptr, nullptr));
    // Stops the test on a mismatch, since the loop below uses indices of `written` in
    // `transformed`.
    ASSERT_EQ(written.size(), transformed.size());
    EXPECT_EQ(faces.size(), initial.faces.size());
    for (size_t v = 1; v < written.size(); ++v) {
        // Distances to vertex 0 survive any turn or shift, so the shape is checked apart from its
        // pose. Between the poles 0.236 is expected.
        const double expected = cv::norm(transformed[v] - transformed[0]);
        EXPECT_NEAR(cv::norm(written[v] - written[0]), expected, 0.001) << v;
        // Positions are compared directly here: the run must leave the caller's mesh placed as in
        // the file.
        EXPECT_LT(cv::norm(written[v] - mesh.vertices[v]), 1e-6);
    }
}

} // namespace
