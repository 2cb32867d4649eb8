/*
 * Tests carrying blendshapes from a made head to a scaled, widened and turned copy of it, where
 * the expected offset is known at each vertex. The fixture builds the head, writes its shapes in
 * two stored forms into a temporary folder and serves that folder to the resource manager; the
 * tests then name a set, run the transfer and compare offsets. Other tests cover weighted shape
 * modifications, broken sets that must throw, and the gradient solve on a tiny strip without
 * files.
 */
#include "deformation_transfer/BlendshapesTransfer.h"

#include "base/Check.h"
#include "base/Types.h"
#include "io/PlyFiles.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"
#include "test_support/Gradients.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

using test_support::gradientRightSide;

using Faces = std::vector<std::vector<size_t>>;

struct Sphere {
    std::vector<cv::Point3f> vertices;
    Faces faces;
};

/// An icosahedron split `levels` times onto a sphere of the given radius.
Sphere makeIcosphere(int levels, float radius)
{
    // The golden ratio places the twelve corners of a regular icosahedron. Each level turns a
    // triangle into four, so `levels` = 4 gives 20 * 256 = 5120 faces and 2562 vertices.
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    std::vector<cv::Point3f> v = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                                  {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    for (cv::Point3f& p : v)
        p *= 1.0f / std::sqrt(p.dot(p));
    Faces faces = {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                   {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                   {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
    for (int level = 0; level < levels; ++level) {
        // Two triangles share each edge and name its ends in opposite order. The sorted key makes
        // both use one middle vertex; without it the surface would come apart along the edges. The
        // map starts empty at each level, as the edges are new.
        std::map<std::pair<size_t, size_t>, size_t> middles;
        const auto middle = [&](size_t a, size_t b) {
            const auto [found, inserted] = middles.try_emplace(std::minmax(a, b), v.size());
            if (inserted) {
                const cv::Point3f m = (v[a] + v[b]) * 0.5f;
                // Middles are pushed out to the unit sphere at once, so the next level splits
                // points already on it; the radius is applied only at the end.
                v.push_back(m * (1.0f / std::sqrt(m.dot(m))));
            }
            return found->second;
        };
        Faces split;
        for (const std::vector<size_t>& f : faces) {
            const size_t ab = middle(f[0], f[1]), bc = middle(f[1], f[2]), ca = middle(f[2], f[0]);
            // Three corner triangles and the central one, all wound like the parent, so face
            // orientation survives the split.
            split.insert(split.end(), {{f[0], ab, ca}, {f[1], bc, ab}, {f[2], ca, bc}, {ab, bc, ca}});
        }
        faces.swap(split);
    }
    for (cv::Point3f& p : v)
        p *= radius;
    return {v, faces};
}

// Rises smoothly from 0 at `low` to 1 at `high`. `low` may be the larger bound, which makes it
// fall: with 0.3 and 0.12, x = 0.21 gives t = 0.5 and the result 0.5. The bounds must differ.
float smoothstep(float low, float high, float x)
{
    const float t = std::clamp((x - low) / (high - low), 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
}

/// A made head: a 10 cm sphere with open eyes (4 mm sockets), a jaw that can open and a lid that can shut.
struct MadeHead {
    MadeHead()
    {
        const Sphere sphere = makeIcosphere(4, 0.1f);
        faces = sphere.faces;
        const cv::Point3f eye =
            cv::Point3f(0.35f, 0.35f, 0.87f) * (1.0f / std::sqrt(0.35f * 0.35f * 2 + 0.87f * 0.87f));
        const cv::Point3f otherEye(-eye.x, eye.y, eye.z);
        for (const cv::Point3f& p : sphere.vertices) {
            const auto angleTo = [&](const cv::Point3f& e) {
                // The vertex lies 0.1 from the centre and `e` has length one, so the quotient is
                // the cosine of the angle. The clamp keeps rounding from taking it past 1, where
                // acos returns NaN.
                return std::acos(std::clamp(p.dot(e) / 0.1f, -1.0f, 1.0f));
            };
            const float angle = angleTo(eye);
            // Two open eyes keep the head symmetric; the shape shuts the left one.
            const float socket = 0.004f * smoothstep(0.3f, 0.12f, std::min(angle, angleTo(otherEye)));
            // The socket is 4 mm deep within 0.12 rad of an eye and fades out at 0.3 rad, so at
            // its deepest the point is multiplied by 0.96.
            neutral.push_back(socket > 0 ? p * (1.0f - socket / 0.1f) : p);
            // Shutting puts the socket of one eye back on the sphere. The eyes are about 0.71 rad
            // apart, so the 0.3 rad limit does not reach the other socket. Reads neutral.back(),
            // so neutral must be filled first.
            shut.push_back(socket > 0 && angle < 0.3f ? p : neutral.back());
            eyeAngle.push_back(angle);
            otherEyeAngle.push_back(angleTo(otherEye));
            // The jaw turns down about a hinge at the back, weighted towards the chin.
            const float weight = smoothstep(-0.02f, -0.06f, p.y) * smoothstep(-0.03f, 0.02f, p.z);
            jawWeight.push_back(weight);
            const cv::Point3f hinge(0, -0.01f, -0.03f);
            const float turn = 0.25f * weight;
            const cv::Point3f q = neutral.back() - hinge;
            const cv::Point3f turned(q.x, q.y * std::cos(turn) - q.z * std::sin(turn),
                                     q.y * std::sin(turn) + q.z * std::cos(turn));
            // Unweighted vertices are copied, not passed through the hinge arithmetic, so their
            // offset is exactly zero rather than a rounding error.
            open.push_back(weight > 0 ? turned + hinge : neutral.back());
        }
        // Pins only vertices that stay put in both shapes: they carry no jaw weight, and the
        // sockets end near y = 0.061, below the 0.08 limit, and well in front of the back of the
        // head.
        for (size_t i = 0; i < neutral.size(); ++i)
            if (jawWeight[i] == 0 && (neutral[i].z < -0.05f || neutral[i].y > 0.08f))
                pinned.push_back(int(i));
        pose.setRvec(cv::Mat(cv::Vec3d(0.3, -0.4, 0.2)));
        pose.setTvec(cv::Mat(cv::Vec3d(0.1, 0.2, -0.3)));
        // toMesh reads the pose, so this loop must follow the two setters.
        for (const cv::Point3f& p : neutral)
            mesh.push_back(toMesh(p));
    }

    /// The target head: scaled, widened and turned.
    cv::Point3f toMesh(const cv::Point3f& p) const
    {
        cv::Point3f out;
        // The widening by 1.1 comes before the pose, so it runs along the head's own x axis and
        // not along that of the turned result.
        project3dPoints(cv::Point3f(1.1f * p.x, p.y, p.z), 1.3f, pose, out);
        return out;
    }

    /// At least 4 cm from the jaw's moving part and well away from both eyes.
    bool isFar(size_t i) const
    {
        // Jaw weight starts below y = -0.02, which leaves 4 cm up to 0.02. Sockets end at 0.3 rad,
        // so 0.6 leaves another 0.3 rad, about 3 cm along the sphere.
        return jawWeight[i] == 0 && neutral[i].y > 0.02f && eyeAngle[i] > 0.6f && otherEyeAngle[i] > 0.6f;
    }

    // These arrays run parallel: index i is the same sphere vertex in all of them and in the
    // faces. `mesh` is the neutral shape moved by toMesh; the angles are in radians.
    std::vector<cv::Point3f> neutral, shut, open, mesh;
    std::vector<float> eyeAngle, otherEyeAngle, jawWeight;
    std::vector<int> pinned;
    Faces faces;
    PoseRT pose;
};

/// The path, with its folder made.
const std::string& withFolder(const std::string& path)
{
    // The result is the argument itself, so a temporary path passed in lasts only to the end of
    // the calling expression.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
}

// Writes rows and columns as 64-bit integers, then the doubles column by column, the default order
// of Eigen. A 9 by 3 matrix takes 16 + 216 = 232 bytes. A failed assertion leaves this function
// only, not the test that called it.
void writeDenseBin(const std::string& path, const Eigen::MatrixXd& matrix)
{
    std::ofstream out(withFolder(path), std::ios::binary);
    const std::int64_t size[2] = {matrix.rows(), matrix.cols()};
    out.write(reinterpret_cast<const char*>(size), sizeof size);
    out.write(reinterpret_cast<const char*>(matrix.data()), std::streamsize(matrix.size() * sizeof(double)));
    ASSERT_TRUE(out.good());
}

void writeDataYml(const std::string& path, size_t verticesNum, const std::vector<int>& pinned, const Faces& faces,
                  int columns = 3)
{
    // Only three corners are copied; with `columns` = 4 the last column stays 0, which serves the
    // case of faces with four corners.
    cv::Mat facesIntMat(int(faces.size()), columns, CV_32S, cv::Scalar(0));
    for (size_t f = 0; f < faces.size(); ++f)
        for (int j = 0; j < 3; ++j)
            facesIntMat.at<int>(int(f), j) = int(faces[f][size_t(j)]);
    cv::FileStorage storage(withFolder(path), cv::FileStorage::WRITE);
    storage << "verticesNum" << int(verticesNum) << "fixedVertexIndices" << pinned << "facesIntMat" << facesIntMat;
}

/// Serves a folder through the process-wide resource manager while it lives.
class ServedFolder {
public:
    std::string operator/(const std::string& name) const { return folder_ / name; }

private:
    test_support::TemporaryDirectory folder_;
    // Must be declared after folder_: it is built from the folder's path and has to be destroyed
    // before the folder goes.
    const vendrill::InstalledResources served_{folder_.path()};
};

class BlendshapesTransfer : public testing::Test {
protected:
    void SetUp() override
    {
        // One list is split by newlines and the other by a space, so both separators are
        // exercised. The meshes set holds whole shapes and no data.yml.
        test_support::writeFile(folder / "gradients/list.txt", "jawOpen\neyeBlinkLeft\n");
        writeDataYml(folder / "gradients/data.yml", head.neutral.size(), head.pinned, head.faces);
        writeDenseBin(folder / "gradients/blendshapes/jawOpen", gradientRightSide(head.neutral, head.open, head.faces));
        writeDenseBin(folder / "gradients/blendshapes/eyeBlinkLeft",
                      gradientRightSide(head.neutral, head.shut, head.faces));
        test_support::writeFile(folder / "meshes/list.txt", "jawOpen eyeBlinkLeft");
        for (const auto& [name, shape] : {std::pair{"jawOpen", &head.open}, std::pair{"eyeBlinkLeft", &head.shut}})
            quillet::saveModelToBinPLY(withFolder(folder / ("meshes/blendshapes/" + std::string(name) + ".ply")), shape,
                                       nullptr, &head.faces, nullptr, "", nullptr, nullptr, nullptr,
                                       vendrill::PhysicalUnits::meters, false);
    }

    /// Checks that the carried shapes open the jaw, shut the lid and leave the rest of the head alone.
    void expectCarried(const std::vector<std::string>& names, const std::vector<std::vector<cv::Point3f>>& deltas)
    {
        ASSERT_EQ(names, (std::vector<std::string>{"jawOpen", "eyeBlinkLeft"}));
        ASSERT_EQ(deltas.size(), 2u);
        const std::vector<cv::Point3f>* expectedShapes[2] = {&head.open, &head.shut};
        for (size_t s = 0; s < 2; ++s) {
            SCOPED_TRACE(names[s]);
            ASSERT_EQ(deltas[s].size(), head.mesh.size());
            size_t mostMoved = 0;
            double far = 0;
            for (size_t i = 0; i < head.mesh.size(); ++i) {
                const cv::Point3f expected = head.toMesh((*expectedShapes[s])[i]) - head.mesh[i];
                // Finds the vertex the shape should move most. Judging the transfer there avoids
                // ratios over offsets near zero.
                if (cv::norm(expected) > cv::norm(head.toMesh((*expectedShapes[s])[mostMoved]) - head.mesh[mostMoved]))
                    mostMoved = i;
                if (head.isFar(i))
                    far = std::max(far, cv::norm(deltas[s][i]));
            }
            const cv::Point3f expected = head.toMesh((*expectedShapes[s])[mostMoved]) - head.mesh[mostMoved];
            const cv::Point3f& carried = deltas[s][mostMoved];
            // Guards the ratios below against a shape that hardly moves: the lid's 4 mm grows to
            // at least about 5.2 mm at scale 1.3.
            EXPECT_GT(cv::norm(expected), 0.004);
            // The first ratio is the share of the expected move that was made, the second check
            // bounds the error in any direction. A carried offset of 0.8 times the expected one
            // passes both; 1.4 times passes the first and fails the second.
            EXPECT_GT(carried.dot(expected) / expected.dot(expected), 0.75) << carried << " for " << expected;
            EXPECT_LT(cv::norm(carried - expected), 0.35 * cv::norm(expected)) << carried << " for " << expected;
            EXPECT_LT(far, 0.0001);
        }
    }

    MadeHead head;
    ServedFolder folder;
};

TEST_F(BlendshapesTransfer, BothStoredFormsOpenTheJawAndShutTheLidOnAnotherHead)
{
    for (const char* set : {"gradients", "meshes"}) {
        SCOPED_TRACE(set);
        BlendshapesResourceCache cache; // filled from the resource manager
        std::vector<std::string> names;
        std::vector<std::vector<cv::Point3f>> deltas;
        createBlendshapes(head.mesh, head.faces, head.neutral, set, names, deltas, cache);
        expectCarried(names, deltas);
        EXPECT_TRUE(cache.count(std::string(set) + "/list.txt"));
    }
}

TEST_F(BlendshapesTransfer, ShapeModificationsAddTheirWeightedOffsets)
{
    writeDataYml(folder / "modifications/wide/data.yml", head.neutral.size(), head.pinned, head.faces);
    writeDenseBin(folder / "modifications/wide/right_side.bin", gradientRightSide(head.neutral, head.open, head.faces));
    BlendshapesResourceCache cache;
    std::vector<cv::Point3f> vertices = head.mesh;
    // Weight -1 subtracts the shape's offset, so the result should be the mesh minus what
    // createBlendshapes returns for the same folder.
    applyShapeModifications(vertices, head.faces, head.neutral, "modifications", {{"absent", 0.0f}, {"wide", -1.0f}},
                            cache);
    EXPECT_FALSE(cache.count("modifications/absent/data.yml")) << "a zero weight reads nothing";
    std::vector<std::string> names;
    std::vector<std::vector<cv::Point3f>> deltas;
    BlendshapesResourceCache fresh; // a stream once read is spent
    createBlendshapes(head.mesh, head.faces, head.neutral, "modifications/wide", names, deltas, fresh);
    // The folder has right_side.bin but no list.txt, so its single shape comes back without a
    // name, in deltas[0].
    EXPECT_TRUE(names.empty());
    // The step of 97 samples 27 of the 2562 vertices.
    for (size_t i = 0; i < vertices.size(); i += 97)
        EXPECT_LT(cv::norm(vertices[i] - (head.mesh[i] - deltas[0][i])), 1e-6);
}

TEST_F(BlendshapesTransfer, BrokenSetsFailWithAReason)
{
    const Eigen::MatrixXd right = gradientRightSide(head.neutral, head.open, head.faces);
    std::vector<int> twice = head.pinned;
    twice.push_back(head.pinned.front());
    // `make` receives the full path of a set's folder and writes there what the case needs; the
    // transfer gets only the set's name.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"gradients without data.yml", [&](const std::string& set) { writeDenseBin(set + "/right_side.bin", right); }},
        {"a name that climbs out",
         [&](const std::string& set) { test_support::writeFile(set + "/list.txt", "../../etc/passwd"); }},
        {"an absolute name",
         [&](const std::string& set) { test_support::writeFile(set + "/list.txt", "/etc/passwd"); }},
        {"an empty name list", [&](const std::string& set) { test_support::writeFile(set + "/list.txt", " \n"); }},
        {"a missing shape", [&](const std::string& set) { test_support::writeFile(set + "/list.txt", "gone"); }},
        {"another vertex count",
         [&](const std::string& set) {
             writeDataYml(set + "/data.yml", 7, head.pinned, head.faces);
             writeDenseBin(set + "/right_side.bin", right);
         }},
        {"four corners",
         [&](const std::string& set) {
             writeDataYml(set + "/data.yml", head.neutral.size(), head.pinned, head.faces, 4);
             writeDenseBin(set + "/right_side.bin", right);
         }},
        {"a pinned vertex twice",
         [&](const std::string& set) {
             writeDataYml(set + "/data.yml", head.neutral.size(), twice, head.faces);
             writeDenseBin(set + "/right_side.bin", right);
         }},
        {"a pinned vertex that does not exist",
         [&](const std::string& set) {
             // The index equals the vertex count, one past the last valid one.
             writeDataYml(set + "/data.yml", head.neutral.size(), {int(head.neutral.size())}, head.faces);
             writeDenseBin(set + "/right_side.bin", right);
         }},
        {"a short right-hand side",
         [&](const std::string& set) {
             writeDataYml(set + "/data.yml", head.neutral.size(), head.pinned, head.faces);
             // Header and data agree with each other here; only the row count is too small for the
             // faces in data.yml.
             writeDenseBin(set + "/right_side.bin", right.topRows(right.rows() - 3));
         }},
        {"a truncated right-hand side",
         [&](const std::string& set) {
             writeDataYml(set + "/data.yml", head.neutral.size(), head.pinned, head.faces);
             writeDenseBin(set + "/right_side.bin", right);
             // Cutting 8 bytes drops the last double while the header still declares the full
             // size.
             const std::string bytes = test_support::readFile(set + "/right_side.bin");
             test_support::writeFile(set + "/right_side.bin", bytes.substr(0, bytes.size() - 8));
         }},
        {"a huge declared size",
         [&](const std::string& set) {
             writeDataYml(set + "/data.yml", head.neutral.size(), head.pinned, head.faces);
             // 2^40 rows by 2^40 columns make 2^80 elements, a product that does not fit in 64
             // bits, and no data follows the header.
             const std::int64_t size[2] = {std::int64_t(1) << 40, std::int64_t(1) << 40};
             test_support::writeFile(set + "/right_side.bin",
                                     std::string(reinterpret_cast<const char*>(size), sizeof size));
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder and a cache of its own for each case, so nothing written or read earlier can
        // decide the outcome.
        const std::string set = "broken" + std::to_string(index++);
        c.make(folder / set);
        BlendshapesResourceCache cache;
        std::vector<std::string> names;
        std::vector<std::vector<cv::Point3f>> deltas;
        EXPECT_ANY_THROW(createBlendshapes(head.mesh, head.faces, head.neutral, set, names, deltas, cache));
    }
}

TEST(GradientTransfer, FacesWithoutAreaAddNothingAndFilledShapesStay)
{
    // A strip of two triangles plus one collapsed face; vertex 0 is pinned.
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const Faces faces = {{0, 1, 2}, {1, 3, 2}, {1, 1, 2}};
    Eigen::MatrixXd identity = Eigen::MatrixXd::Zero(9, 3);
    for (int f = 0; f < 3; ++f)
        identity.block(3 * f, 0, 3, 3) = 2 * Eigen::Matrix3d::Identity(); // every face doubled in size
    std::vector<std::vector<cv::Point3f>> shapes(2);
    // This shape already has its four points and gets an empty matrix; it must come back
    // untouched.
    shapes[1] = {cv::Point3f(9, 9, 9), {}, {}, {}};
    transferMeshDeformationBijection(vertices, faces, {0}, {identity, Eigen::MatrixXd()}, shapes);
    // Vertex 0 is pinned at the origin, so doubling happens about it: (1, 1, 0) goes to (2, 2, 0).
    // The result holds positions, not offsets.
    for (size_t i = 0; i < vertices.size(); ++i)
        EXPECT_LT(cv::norm(shapes[0][i] - vertices[i] * 2.0f), 1e-5) << i;
    EXPECT_EQ(shapes[1][0], cv::Point3f(9, 9, 9));

    // One point for four vertices is neither an empty shape nor a filled one, so the call must
    // throw.
    std::vector<std::vector<cv::Point3f>> wrong = {{cv::Point3f()}};
    EXPECT_THROW(transferMeshDeformationBijection(vertices, faces, {0}, {identity}, wrong), vendrill::CheckFailure);
}

} // namespace
