/*
 * Builds a small synthetic avatar and resource folder on disk, runs mergeModel on them and checks
 * the merged mesh against positions and counts worked out from the same shapes. Head, hair and
 * body each have a texture of one flat colour, so the texel under a face tells which part the face
 * came from. Each test first writes client_info.json to choose the parts and the hair colour, and
 * adds a body where it needs one, before it merges. Expected positions come from applying the
 * poses here to the source vertices, since the merge may renumber them.
 */
#include "animated_face/ModelMerging.h"

#include "core/Mesh.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <test_support/Files.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace {

using vendrill::Mesh;

// With 8 rings the head has 8 * 42 + 1 = 337 vertices and 7 * 42 * 2 + 42 = 630 faces. The counts
// expected in the tests follow from these.
constexpr int ringSize = 42;
constexpr int rings = 8;
// The head's sides are deliberately no powers of two, so that padding of the atlas shows: 60 x 30
// has to grow to 64 x 32.
const cv::Size headTextureSize(60, 30), hairTextureSize(16, 16), bodyTextureSize(32, 32);
// The colours are in BGR order and must differ from each other, from the white of the neck cap and
// from the black padding, or counting faces by texel would mix the parts up.
const cv::Vec3b headColour(10, 20, 200), hairColour(0, 200, 0), bodyColour(100, 100, 100);

/// Rings of 42 vertices from the bottom of the neck (ring 0, y = -0.25) up to the crown (y = 0.15), closed by one
/// top vertex; faces wind outwards. Every face maps into the texture's top-left 22 x 22 texels.
Mesh headCylinder()
{
    Mesh mesh;
    for (int r = 0; r < rings; ++r)
        for (int k = 0; k < ringSize; ++k) {
            const double a = 2 * CV_PI * k / ringSize;
            // Rings are about 5.7 cm apart: ring 0 lies at -0.25, ring 1 at -0.193 and ring 7 at
            // 0.15.
            mesh.vertices.emplace_back(float(0.08 * std::cos(a)), float(-0.25 + 0.4 * r / (rings - 1)),
                                       float(0.08 * std::sin(a)));
        }
    // The crown is added last, and the tests rely on finding it with vertices.back().
    mesh.vertices.emplace_back(0.f, 0.2f, 0.f);
    const size_t top = mesh.vertices.size() - 1;
    for (int r = 0; r + 1 < rings; ++r)
        for (int k = 0; k < ringSize; ++k) {
            // The modulo closes the ring: after vertex 41 comes vertex 0 of the same ring.
            const size_t a = size_t(r * ringSize + k), b = size_t(r * ringSize + (k + 1) % ringSize);
            mesh.faces.push_back({a, a + ringSize, b});
            mesh.faces.push_back({b, a + ringSize, b + ringSize});
        }
    for (int k = 0; k < ringSize; ++k)
        mesh.faces.push_back(
            {size_t((rings - 1) * ringSize + k), top, size_t((rings - 1) * ringSize + (k + 1) % ringSize)});
    for (size_t f = 0; f < mesh.faces.size(); ++f) {
        // Faces walk over a 20 x 20 grid of texels and start again after 400. Face 45 gets u = 2 +
        // 5 = 7 and v = 2 + 2 = 4. The rest of the texture stays unused, which leaves room for the
        // cap's white texel.
        const double u = 2.0 + double(f % 20), v = 2.0 + double(f / 20 % 20);
        mesh.parametrization.uvMapping.push_back({{u, v}, {u + 1, v}, {u, v + 1}});
    }
    mesh.parametrization.texture = cv::Mat(headTextureSize, CV_8UC3, cv::Scalar(headColour));
    return mesh;
}

/// A pyramid over the crown.
Mesh hairCap()
{
    Mesh mesh;
    mesh.vertices = {{-0.09f, 0.16f, -0.09f},
                     {0.09f, 0.16f, -0.09f},
                     {0.09f, 0.16f, 0.09f},
                     {-0.09f, 0.16f, 0.09f},
                     {0.f, 0.25f, 0.f}};
    mesh.faces = {{0, 4, 1}, {1, 4, 2}, {2, 4, 3}, {3, 4, 0}};
    // Texture points are in pixels. The first corners fall on columns 2, 5, 8 and 11, so two faces
    // read the left half of the hair mask and two the right half.
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        mesh.parametrization.uvMapping.push_back({{2.0 + 3 * f, 2.0}, {3.0 + 3 * f, 2.0}, {2.0 + 3 * f, 10.0}});
    mesh.parametrization.texture = cv::Mat(hairTextureSize, CV_8UC3, cv::Scalar(hairColour));
    return mesh;
}

// The avatar's own copy of the haircut is moved by this much against the one in the resources. One
// centimetre is far above the tolerance of 1e-6, so a merge that took the wrong copy would fail.
const cv::Point3f hairShift(0.f, 0.01f, 0.f);

/// Ring `level` of the head, then a ring 10 cm lower, joined.
Mesh bodyFor(const Mesh& head, int level)
{
    Mesh mesh;
    // The upper ring repeats the head's vertices exactly, in the same order, so that the two
    // meshes can be joined there.
    for (int k = 0; k < ringSize; ++k)
        mesh.vertices.push_back(head.vertices[size_t(level * ringSize + k)]);
    for (int k = 0; k < ringSize; ++k)
        mesh.vertices.push_back(mesh.vertices[size_t(k)] + cv::Point3f(0.f, -0.1f, 0.f));
    for (int k = 0; k < ringSize; ++k) {
        // Here a and b lie on the lower ring, and subtracting ringSize gives the vertex above. The
        // winding therefore matches the head's.
        const size_t a = size_t(ringSize + k), b = size_t(ringSize + (k + 1) % ringSize);
        mesh.faces.push_back({a, a - ringSize, b});
        mesh.faces.push_back({b, a - ringSize, b - ringSize});
    }
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        mesh.parametrization.uvMapping.push_back({{4.0, 4.0}, {20.0, 4.0}, {4.0, 20.0}});
    mesh.parametrization.texture = cv::Mat(bodyTextureSize, CV_8UC3, cv::Scalar(bodyColour));
    return mesh;
}

// This is the pose stored with the body. A merged avatar is expected under its inverse, so the
// rotation and the offset are both nonzero to tell the two apart.
PoseRT bodyPose()
{
    PoseRT pose;
    pose.setRvec(0.1, 0.2, 0.0);
    pose.setTvec(0.0, 0.3, -0.05);
    return pose;
}

void save(const Mesh& mesh, const std::string& path, const std::string& texture)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The texture is placed beside the mesh. With an empty name an empty path is passed on instead
    // of the folder.
    mesh.save(path, texture.empty() ? "" : (std::filesystem::path(path).parent_path() / texture).string(), true, false);
}

/// An avatar folder and a resource folder holding one head, one haircut "base/cap" and one body "standing".
class Merging : public testing::Test {
protected:
    void SetUp() override
    {
        save(head, avatar / "model.ply", "model.png");
        Mesh computed = hair;
        // Only the avatar's copy is shifted; the resource meshes below keep the original position.
        for (cv::Point3f& v : computed.vertices)
            v += hairShift;
        save(computed, avatar / "haircuts/model_cap.ply", "");
        test_support::writeFile(avatar / "haircuts.json", R"({"base/cap": "haircuts/model_cap.ply"})");

        const std::string cut = resources / "haircuts/base/cap";
        save(hair, cut + "/mesh.ply", "");
        Mesh merged = head;
        // The merged mesh carries the hair's texture alone, so the head's faces have no place in
        // it and get zero coordinates, one triple for each face to keep the mapping as long as the
        // face list.
        merged.parametrization.uvMapping.assign(head.faces.size(), {{0, 0}, {0, 0}, {0, 0}});
        for (const cv::Point3f& v : hair.vertices)
            merged.vertices.push_back(v);
        for (size_t f = 0; f < hair.faces.size(); ++f) {
            std::vector<size_t> face = hair.faces[f];
            for (size_t& v : face)
                v += head.vertices.size();
            merged.faces.push_back(face);
            merged.parametrization.uvMapping.push_back(hair.parametrization.uvMapping[f]);
        }
        merged.parametrization.texture = hair.parametrization.texture;
        save(merged, cut + "/mesh_merged.ply", "texture.png");
        // The hair mask: the left half is hair, the right half is painted whole.
        cv::Mat mask(hairTextureSize, CV_8UC1, cv::Scalar(0));
        mask.colRange(0, hairTextureSize.width / 2).setTo(255);
        cv::imwrite(cut + "/mask.png", mask);
    }

    // Replaces the whole file, so a test can call it again between merges. The values are inserted
    // unescaped and must not contain quotes or backslashes.
    void clientInfo(const std::string& hairId, const std::string& bodyId, const std::string& colour)
    {
        test_support::writeFile(avatar / "client_info.json", "{\"haircut_id\": \"" + hairId + "\", \"body_id\": \"" +
                                                                 bodyId + "\", \"haircut_color\": \"" + colour + "\"}");
    }

    // The first argument picks the head ring the mesh is built on, the second the level written to
    // pose.yml. A valid body has both equal. A second call overwrites the first body.
    void addBody(int level, int storedLevel)
    {
        const std::string folder = resources / "bodies/standing";
        save(bodyFor(head, level), folder + "/mesh.ply", "body.png");
        // The storage is closed when it goes out of scope at the end of this method, so the file
        // is complete before a merge reads it.
        cv::FileStorage fs(folder + "/pose.yml", cv::FileStorage::WRITE);
        bodyPose().write(fs);
        fs << "cutLevelParam" << storedLevel;
    }

    Mesh head = headCylinder();
    Mesh hair = hairCap();
    test_support::TemporaryDirectory avatar, resources;
};

// Where a head without a body is expected to stand. The crown (0, 0.2, 0) moves to about (0,
// 0.296, -0.040).
PoseRT standingPose()
{
    PoseRT pose;
    pose.setRvec(-0.2, 0, 0);
    pose.setTvec(0, 0.1, 0);
    return pose;
}

cv::Point3f posed(const PoseRT& pose, const cv::Point3f& p)
{
    // Computed in double and rounded to float only at the end, which keeps the error well below
    // the 1e-6 the tests allow.
    cv::Mat moved = pose.getRotationMatrix() * cv::Mat(cv::Vec3d(p.x, p.y, p.z)) + pose.getTvec();
    return {float(moved.at<double>(0)), float(moved.at<double>(1)), float(moved.at<double>(2))};
}

size_t nearestVertex(const Mesh& mesh, const cv::Point3f& p, double& distance)
{
    size_t best = 0;
    // For an empty mesh the distance stays at this large value, so a check for closeness fails
    // rather than passes.
    distance = 1e9;
    for (size_t v = 0; v < mesh.vertices.size(); ++v)
        if (cv::norm(mesh.vertices[v] - p) < distance) {
            distance = cv::norm(mesh.vertices[v] - p);
            best = v;
        }
    return best;
}

/// The texel under a face's first corner.
cv::Vec3b texelOf(const Mesh& mesh, size_t face)
{
    // The coordinates are pixels and are truncated to the texel. The row comes first in at(),
    // hence y before x.
    const cv::Point2d uv = mesh.parametrization.uvMapping[face][0];
    return mesh.parametrization.texture.at<cv::Vec3b>(int(uv.y), int(uv.x));
}

TEST_F(Merging, headAloneIsPlacedStandingCutAtTheNeckAndCappedWithAWhiteTexel)
{
    clientInfo("", "", "");
    Mesh merged;
    mergeModel(avatar.path(), resources.path(), merged);

    const cv::Mat& texture = merged.parametrization.texture;
    // The atlas is the head texture alone, padded to sides of powers of two.
    ASSERT_EQ(texture.size(), cv::Size(64, 32));
    ASSERT_EQ(texture.type(), CV_8UC3);
    ASSERT_EQ(merged.faces.size(), merged.parametrization.uvMapping.size());
    // The standing pose lifts the head by 10 cm and tilts it; the cut keeps what is above y = 0 and caps it.
    const PoseRT pose = standingPose();
    // Rings 0 to 2 end up below y = 0 and rings 3 to 7 above it, so 5 * 42 + 1 = 211 of the 337
    // vertices count as kept. The cut may add vertices along its edge, which is why the count
    // below is only a lower bound.
    size_t kept = 0;
    for (const cv::Point3f& v : head.vertices)
        if (posed(pose, v).y > 0)
            ++kept;
    // Vertices made by the cut lie on the plane itself, so rounding may put them slightly below
    // zero.
    for (const cv::Point3f& v : merged.vertices)
        EXPECT_GT(v.y, -1e-4f);
    double distance = 0;
    nearestVertex(merged, posed(pose, head.vertices.back()), distance);
    EXPECT_LT(distance, 1e-6) << "the crown did not move with the standing pose";
    EXPECT_GE(merged.vertices.size(), kept);
    EXPECT_LT(merged.vertices.size(), head.vertices.size());
    size_t white = 0, skin = 0;
    for (size_t f = 0; f < merged.faces.size(); ++f) {
        const cv::Vec3b texel = texelOf(merged, f);
        white += texel == cv::Vec3b(255, 255, 255) ? 1 : 0;
        skin += texel == headColour ? 1 : 0;
    }
    EXPECT_GT(white, 3u) << "the neck has no cap on a white texel";
    // Together the two colours must account for each face, so none may read the black padding or a
    // texel of some other colour.
    EXPECT_EQ(white + skin, merged.faces.size());
    // The cap's texel lies on the head's unused texels; the padding is black.
    EXPECT_EQ(cv::countNonZero(texture.reshape(1)), cv::countNonZero(head.parametrization.texture.reshape(1)));
}

TEST_F(Merging, haircutJoinsTheHeadInOneAtlasInTheRequestedColour)
{
    struct Case {
        std::string colour;
        cv::Vec3b hairTexel;
    };
    // The colour is red, green, blue in hex while the texel is BGR: ff8000 gives (0, 0x80 = 128,
    // 255). The other two cases must leave the hair texture as it is.
    for (const Case& c :
         {Case{"ff8000", cv::Vec3b(0, 128, 255)}, Case{"origin", hairColour}, Case{"not a colour", hairColour}}) {
        SCOPED_TRACE(c.colour);
        clientInfo("base/cap", "", c.colour);
        Mesh merged;
        mergeModel(avatar.path(), resources.path(), merged);
        const PoseRT pose = standingPose();
        // The hair's own vertices are the transferred ones, placed with the head.
        for (const cv::Point3f& v : hair.vertices) {
            double distance = 0;
            nearestVertex(merged, posed(pose, v + hairShift), distance);
            EXPECT_LT(distance, 1e-6);
        }
        // Hair faces read the hair texture below the head's, the whole of it in the requested colour.
        const cv::Mat hairArea =
            merged.parametrization.texture(cv::Rect(cv::Point(0, headTextureSize.height), hairTextureSize));
        // The maximum norm of zero demands equality in every texel, so both halves of the mask
        // must have been recoloured.
        EXPECT_EQ(cv::norm(hairArea, cv::Mat(hairTextureSize, CV_8UC3, cv::Scalar(c.hairTexel)), cv::NORM_INF), 0);
        size_t hairFaces = 0;
        for (size_t f = 0; f < merged.faces.size(); ++f) {
            if (texelOf(merged, f) != c.hairTexel)
                continue;
            ++hairFaces;
            for (const cv::Point2d& uv : merged.parametrization.uvMapping[f])
                EXPECT_GE(uv.y, headTextureSize.height);
        }
        // The hair sits entirely above the cut, so its four faces must all survive.
        EXPECT_EQ(hairFaces, hair.faces.size());
    }
}

TEST_F(Merging, aMissingHaircutLeavesTheHeadAlone)
{
    clientInfo("base/missing", "", "ff0000");
    Mesh merged;
    mergeModel(avatar.path(), resources.path(), merged);
    for (size_t f = 0; f < merged.faces.size(); ++f)
        EXPECT_NE(texelOf(merged, f), hairColour);
    // Now the haircut exists in the resources but the avatar has no list naming it. The result
    // must match the first merge, where the id itself was unknown.
    std::filesystem::remove(avatar / "haircuts.json");
    clientInfo("base/cap", "", "");
    Mesh withoutList;
    mergeModel(avatar.path(), resources.path(), withoutList);
    EXPECT_EQ(withoutList.vertices.size(), merged.vertices.size());
}

TEST_F(Merging, bodyIsWeldedAtTheNeckRingOfItsLevelAndNothingIsCut)
{
    addBody(1, 1);
    clientInfo("", "standing", "");
    Mesh merged;
    mergeModel(avatar.path(), resources.path(), merged);
    // The head's ring 0 is gone with its faces; the body's lower ring is added; the seam is the head's ring 1.
    EXPECT_EQ(merged.vertices.size(), head.vertices.size());
    // With a body the avatar is placed by the inverse of the stored pose, not by the standing
    // pose.
    const PoseRT pose = bodyPose().inv();
    const Mesh body = bodyFor(head, 1);
    for (int k = 0; k < ringSize; ++k) {
        double distance = 0;
        nearestVertex(merged, posed(pose, body.vertices[size_t(ringSize + k)]), distance);
        EXPECT_LT(distance, 1e-6);
        nearestVertex(merged, posed(pose, head.vertices[size_t(k)]), distance);
        // The nearest vertices that may remain are over 4 cm away: ring 1 is 5.7 cm above ring 0,
        // and the body's lower ring 4.3 cm below it.
        EXPECT_GT(distance, 0.01) << "a vertex of the replaced neck is left";
    }
    size_t bodyFaces = 0, white = 0;
    for (size_t f = 0; f < merged.faces.size(); ++f) {
        bodyFaces += texelOf(merged, f) == bodyColour ? 1 : 0;
        white += texelOf(merged, f) == cv::Vec3b(255, 255, 255) ? 1 : 0;
        if (texelOf(merged, f) == bodyColour) {
            // The body's texture lies to the right of the head's in the atlas, so its column 4
            // becomes 64 or more.
            for (const cv::Point2d& uv : merged.parametrization.uvMapping[f])
                EXPECT_GE(uv.x, headTextureSize.width);
        }
    }
    EXPECT_EQ(bodyFaces, body.faces.size());
    EXPECT_EQ(white, 0u) << "a body avatar must not be capped";
    // Removing ring 0 takes away 84 faces and the body brings 84, so the total is 630 again.
    EXPECT_EQ(merged.faces.size(), head.faces.size() - 2 * ringSize + body.faces.size());
}

TEST_F(Merging, refusesBadBodiesAndPoses)
{
    addBody(1, 1);
    // A valid body is already in place, so the id that climbs out of the bodies folder is what
    // must cause the refusal.
    clientInfo("", "../standing", "");
    Mesh merged;
    EXPECT_THROW(mergeModel(avatar.path(), resources.path(), merged), std::exception);
    clientInfo("", "standing", "");
    // The mesh still starts at ring 1 while the file now says level 3, so the two do not meet.
    addBody(1, 3);
    EXPECT_THROW(mergeModel(avatar.path(), resources.path(), merged), std::exception);
    // This case comes last because addBody would write the pose file again.
    std::filesystem::remove(resources / "bodies/standing/pose.yml");
    EXPECT_THROW(mergeModel(avatar.path(), resources.path(), merged), std::exception);
}

TEST_F(Merging, anAvatarSavedWithoutFacesIsRebuiltOnTheWatertightTemplate)
{
    clientInfo("", "", "");
    Mesh whole;
    // The reference has to be merged first, since model.ply is overwritten below with a mesh that
    // has no faces.
    mergeModel(avatar.path(), resources.path(), whole);

    // The template takes the head's own faces and texture points, so the rebuilt avatar must equal
    // the reference, down to the order of vertices and faces.
    save(head, resources / "templates/base/legacy/template_watertight.ply", "watertight.png");
    Mesh pointsOnly = head;
    pointsOnly.faces.clear();
    pointsOnly.parametrization.uvMapping.clear();
    save(pointsOnly, avatar / "model.ply", "model.png");
    Mesh rebuilt;
    mergeModel(avatar.path(), resources.path(), rebuilt);
    ASSERT_EQ(rebuilt.vertices.size(), whole.vertices.size());
    for (size_t v = 0; v < whole.vertices.size(); ++v)
        EXPECT_LT(cv::norm(rebuilt.vertices[v] - whole.vertices[v]), 1e-6);
    EXPECT_EQ(rebuilt.faces, whole.faces);
}

} // namespace
