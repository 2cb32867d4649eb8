// The subtypes made for clients' meshes, which do not ship, run on resources derived here from the shipped
// template: each distinct branch of their settings (haircuts made in a space of their own and a resized texture,
// welding, split meshes, client transfer with layers and an enciphered level-of-detail mesh, shrunk pieces with many
// textures, anchors given through "matches.bin") goes through the texturing driver or its workers.

#include "animated_face/AnimatedFaceTexturing.h"

#include "base/Filenames.h"
#include "base/Process.h"
#include "base/Strings.h"
#include "base/WholeFile.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Rendering.h"
#include "mesh_utils/Topology.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <resource_system/InstalledResources.h>
#include <test_support/Files.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

namespace {

using vendrill::Mesh;

const std::string shippedFolder = "templates/vendrill/legacy_styled";

/// The shipped template in plain form, to be changed for a subtype.
struct Template {
    std::vector<cv::Point3f> vertices;
    quillet::Faces faces;
    quillet::UvMapping uvs; ///< fractions
    std::vector<float> weights;
    std::vector<std::string> textureNames;
    std::vector<int> faceTextureIndices;

    /// Unreferenced vertices, so that the subtype's extra edges name vertices that exist: a grid behind the head
    /// whose step is just under the smallest neighbourhood radius, so that each has a few neighbours and none many.
    void growTo(size_t count)
    {
        constexpr float step = 0.0009f;
        for (size_t k = 0; vertices.size() < count; ++k) {
            vertices.emplace_back(step * float(k % 21), 0.4f + step * float(k / 21 % 21),
                                  -0.5f - step * float(k / 441));
            weights.push_back(0.f);
        }
    }
    /// Small separate triangles up the back of the head, so that the mesh has `count` pieces.
    void addPieces(int count)
    {
        for (int i = 0; i < count; ++i) {
            const auto first = vertices.size();
            const float y = 0.3f + 0.01f * float(i);
            for (const cv::Point3f& p :
                 {cv::Point3f(0, y, -0.3f), cv::Point3f(0.005f, y, -0.3f), cv::Point3f(0, y + 0.005f, -0.3f)}) {
                vertices.push_back(p);
                weights.push_back(0.f);
            }
            faces.push_back({first, first + 1, first + 2});
            uvs.push_back({cv::Point2d(0.6, 0.8), cv::Point2d(0.61, 0.8), cv::Point2d(0.6, 0.81)});
            if (!faceTextureIndices.empty())
                faceTextureIndices.push_back(0);
        }
    }
};

class Subtypes : public testing::Test {
protected:
    std::string shippedBytes(const std::string& name) const { return shipped->getResource(name)->extractData(); }

    Template shippedTemplate() const
    {
        Template t;
        const auto full = shipped->getResource(pathJoin(shippedFolder, filenames::templateFullFilename));
        quillet::loadModelFromBinPLY(full->getStream(), &t.vertices, nullptr, &t.faces, &t.uvs, nullptr, nullptr,
                                     nullptr, &t.weights);
        return t;
    }

    /// Writes a template mesh whose header names the texture by its resource name.
    static void writeTemplate(const std::string& path, const Template& t, const std::string& textureResource)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        quillet::saveModelToBinPLY(path, &t.vertices, nullptr, &t.faces, &t.uvs, "texture_name.png", nullptr, nullptr,
                                   nullptr, quillet::PhysicalUnits::meters, false, nullptr, &t.weights,
                                   t.textureNames.empty() ? nullptr : &t.textureNames,
                                   t.faceTextureIndices.empty() ? nullptr : &t.faceTextureIndices);
        // The first texture named is the one read: it becomes the texture's whole resource name.
        std::string bytes = vendrill::readFile(path);
        const auto at = bytes.find("comment TextureFile ");
        ASSERT_NE(at, std::string::npos);
        const auto end = bytes.find('\n', at);
        bytes.replace(at, end - at, "comment TextureFile " + textureResource);
        vendrill::writeFileAtomically(path, bytes);
    }

    /// The derived folder of a subtype: the shipped files, the changed template and the extras it reads.
    void derive(AnimatedFacePipelineSubtype subtype, const Template& t, const cv::Rect& mainRect)
    {
        const std::string folderName =
            pathJoin(filenames::templatesFolder, animatedFacePipelineSubtype2string(subtype));
        const std::string folder = root / folderName;
        std::filesystem::create_directories(folder);
        for (const std::string& file : {filenames::templateNicpFilename, filenames::templateMaskFilename,
                                        filenames::ambientOcclusionsMaskFilename, std::string("template_texture.png")})
            vendrill::writeFileAtomically(pathJoin(folder, file), shippedBytes(pathJoin(shippedFolder, file)));
        writeTemplate(pathJoin(folder, filenames::templateFullFilename), t,
                      pathJoin(folderName, "template_texture.png"));
        cv::imwrite(pathJoin(folder, filenames::templateSkinBlendingMaskFilename),
                    cv::Mat(mainRect.size(), CV_8UC1, cv::Scalar(0)));
    }

    /// An additional texture: a skin-coloured picture and its full mask.
    void addTexture(AnimatedFacePipelineSubtype subtype, const std::string& name)
    {
        const std::string folder =
            root / pathJoin(filenames::templatesFolder, animatedFacePipelineSubtype2string(subtype),
                            filenames::additionalTexturesFolder, name);
        std::filesystem::create_directories(folder);
        cv::imwrite(folder + "/texture.jpg", cv::Mat(256, 256, CV_8UC3, cv::Scalar(124, 145, 178)));
        cv::imwrite(folder + "/mask.png", cv::Mat(256, 256, CV_8UC1, cv::Scalar(255)));
    }

    /// A shipped haircut moved into another space, as a client's haircuts come made for their own figure.
    void addMovedHaircut(const std::string& name, const std::function<cv::Point3f(const cv::Point3f&)>& move)
    {
        const std::string folder = pathJoin(filenames::haircutsFolder, name);
        std::vector<cv::Point3f> vertices;
        quillet::Faces faces;
        quillet::UvMapping uvs;
        std::vector<float> weights;
        const auto mesh = shipped->getResource(pathJoin(folder, filenames::haircutTemplateFilename));
        quillet::loadModelFromBinPLY(mesh->getStream(), &vertices, nullptr, &faces, &uvs, nullptr, nullptr, nullptr,
                                     &weights);
        for (cv::Point3f& v : vertices)
            v = move(v);
        std::filesystem::create_directories(root / folder);
        quillet::saveModelToBinPLY(root / pathJoin(folder, filenames::haircutTemplateFilename), &vertices, nullptr,
                                   &faces, &uvs, "texture.png", nullptr, nullptr, nullptr,
                                   quillet::PhysicalUnits::meters, false, nullptr, &weights);
    }

    /// The first `count` shapes of a shipped expression set, their vertices changed alike, as a set of its own.
    void addGrownShapeSet(const std::string& from, const std::string& to, size_t count,
                          const std::function<void(std::vector<cv::Point3f>&)>& grow)
    {
        const std::string source = pathJoin(filenames::blendshapesFolder, from);
        const std::string target = root / pathJoin(filenames::blendshapesFolder, to);
        std::istringstream list(shippedBytes(pathJoin(source, "list.txt")));
        std::string names, name;
        std::filesystem::create_directories(target + "/blendshapes");
        for (size_t i = 0; i < count && std::getline(list, name); ++i) {
            std::vector<cv::Point3f> vertices;
            quillet::Faces faces;
            const auto shape = shipped->getResource(pathJoin(source, "blendshapes/" + name + ".ply"));
            quillet::loadModelFromBinPLY(shape->getStream(), &vertices, nullptr, &faces, nullptr, nullptr, nullptr);
            grow(vertices);
            quillet::saveModelToBinPLY(target + "/blendshapes/" + name + ".ply", &vertices, nullptr, &faces, nullptr,
                                       "", nullptr, nullptr, nullptr, quillet::PhysicalUnits::meters, false);
            names += name + "\n";
        }
        vendrill::writeFileAtomically(target + "/list.txt", names);
    }

    const vendrill::InstalledResources shipped = vendrill::InstalledResources::enciphered(ANIMATED_FACE_RESOURCES);
    test_support::TemporaryDirectory root;
    test_support::TemporaryDirectory output;
};

/// A face rendered from the shipped template with the template's own texture laid over a photo's colours.
struct Photo {
    cv::Mat image;
    std::vector<cv::Point2f> landmarks;
    PinholeCamera camera{30.f, cv::Size(960, 960)};
};

Photo portrait()
{
    Photo photo;
    photo.image = cv::imread(test_support::astronautPortrait);
    cv::resize(photo.image, photo.image, photo.camera.imageSize, 0, 0, cv::INTER_CUBIC);
    vendrill::FaceDetectorCNN detector(true);
    vendrill::DANV2Inference network(true);
    vendrill::rawImage2landmarksForAvatar(photo.image, detector, network, photo.landmarks, nullptr, nullptr, 1.0f);
    return photo;
}

TEST_F(Subtypes, eachClientBranchRunsOnDerivedResources)
{
    const Photo photo = portrait();
    ASSERT_EQ(photo.landmarks.size(), 68u);
    std::vector<cv::Point3f> nicp;
    {
        const auto resource = shipped->getResource(pathJoin(shippedFolder, filenames::templateNicpFilename));
        quillet::loadModelFromBinPLY(resource->getStream(), &nicp, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    using S = AnimatedFacePipelineSubtype;
    struct Case {
        S subtype;
        std::function<void(Template&)> change;
        std::function<void(const std::string& folder, const Mesh& avatar)> expect;
        std::function<void(AnimatedFacePipelineParameters&)> ask = [](AnimatedFacePipelineParameters&) {};
    };
    const cv::Rect square(0, 0, 1536, 1536), wide(0, 0, 2048, 1024), whole(0, 0, 2048, 2048);
    // The haircuts of the figure with a body are made in a space of their own: larger, turned and moved.
    cv::Matx33f turn;
    cv::Rodrigues(cv::Vec3f(0.f, 0.4f, 0.f), turn);
    const auto haircutSpace = [&](const cv::Point3f& v) { return turn * (1.3f * v) + cv::Point3f(0.2f, -0.1f, 0.05f); };
    size_t lodVertices = 0;                   // of the client's level-of-detail mesh
    size_t weldedFirst = 0, weldedSecond = 0; // a vertex and its copy in the template of the welding subtype
    Template shrinkTemplate;                  // the template with pieces, and which faces are pieces 33 and 34
    std::vector<size_t> shrunkFaces, keptFace;
    const std::vector<Case> cases = {
        {S::legacyWithBody,
         [&](Template& t) {
             Template haircuts = t;
             for (cv::Point3f& v : haircuts.vertices)
                 v = haircutSpace(v);
             derive(S::legacyWithBody, t, square);
             writeTemplate(root / "templates/offline_international/legacy_with_body/template_haircuts.ply", haircuts,
                           "none");
             addTexture(S::legacyWithBody, "body");
             addMovedHaircut("base/buzz", haircutSpace);
         },
         [](const std::string& folder, const Mesh& avatar) {
             EXPECT_TRUE(std::filesystem::exists(folder + "/body.jpg"));
             // The haircut, fitted through the template in its own space, sits on the avatar's scalp.
             std::vector<cv::Point3f> hair;
             ASSERT_TRUE(quillet::loadModelFromBinPLY(folder + "/haircuts/cloud_buzz.ply", &hair, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr));
             ASSERT_FALSE(hair.empty());
             std::vector<double> distances;
             for (size_t i = 0; i < hair.size(); i += 7) {
                 double nearest = 1e9;
                 for (const cv::Point3f& v : avatar.vertices)
                     nearest = std::min(nearest, cv::norm(v - hair[i]));
                 distances.push_back(nearest);
             }
             std::nth_element(distances.begin(), distances.begin() + long(distances.size() / 2), distances.end());
             EXPECT_LT(distances[distances.size() / 2], 0.01);
             EXPECT_EQ(cv::imread(folder + "/model.jpg").size(), cv::Size(1024, 1024));
             EXPECT_EQ(avatar.parametrization.texture.size(), cv::Size(1024, 1024));
             // The texture points went along with the texture to its new size.
             double largest = 0;
             for (const auto& face : avatar.parametrization.uvMapping)
                 for (const cv::Point2d& uv : face)
                     largest = std::max({largest, uv.x, uv.y});
             EXPECT_LE(largest, 1024.0);
             EXPECT_GT(largest, 700.0);
         },
         [](AnimatedFacePipelineParameters& parameters) { parameters.haircuts = {"base/buzz"}; }},
        {S::zoV1,
         [&](Template& t) {
             // A copy of a vertex with a face of its own: the two meet again in the avatar.
             weldedFirst = t.faces[0][0];
             weldedSecond = t.vertices.size();
             t.vertices.push_back(t.vertices[weldedFirst]);
             t.weights.push_back(t.weights[weldedFirst]);
             t.faces.push_back({weldedSecond, t.faces[0][1], t.faces[0][2]});
             t.uvs.push_back(t.uvs[0]);
             derive(S::zoV1, t, wide);
         },
         [&](const std::string& folder, const Mesh& avatar) {
             EXPECT_TRUE(std::filesystem::exists(folder + "/model.ply"));
             ASSERT_GT(avatar.vertices.size(), weldedSecond);
             EXPECT_EQ(avatar.vertices[weldedSecond], avatar.vertices[weldedFirst]);
         }},
        {S::umaMaleV1,
         [&](Template& t) {
             t.textureNames = {"templates/uma/male_v1/template_texture.png", "eyes.jpg", "mouth.jpg"};
             for (size_t f = 0; f < t.faces.size(); ++f) {
                 const bool photoFace =
                     std::all_of(t.faces[f].begin(), t.faces[f].end(), [&](size_t v) { return t.weights[v] < 0; });
                 const bool eye = t.uvs[f][0].y > 0.75 && t.uvs[f][0].x < 0.25;
                 t.faceTextureIndices.push_back(photoFace ? 0 : eye ? 1 : 2);
             }
             derive(S::umaMaleV1, t, wide);
             addTexture(S::umaMaleV1, "body");
             addTexture(S::umaMaleV1, "eyes");
         },
         [](const std::string& folder, const Mesh&) {
             for (const char* file : {"head.ply", "eyes.ply", "mouth.ply", "head.jpg"})
                 EXPECT_TRUE(std::filesystem::exists(folder + "/" + file)) << file;
             EXPECT_FALSE(std::filesystem::exists(folder + "/model.ply"));
         }},
        {S::tolvikV3,
         [&](Template& t) {
             t.growTo(11780);
             derive(S::tolvikV3, t, square);
             const std::string folder = root / "templates/tolvik/tolvik_v3";
             writeTemplate(folder + "/template_transfer_texture.ply", t, "none");
             // The level-of-detail mesh has vertices of its own (the shipped ones and the centres of a few faces
             // split in three), and an expression set made for it.
             Template lod = shippedTemplate();
             const size_t shippedVertices = lod.vertices.size();
             std::vector<std::vector<size_t>> split;
             for (size_t f = 0; f < 4000; f += 400) {
                 const std::vector<size_t> face = lod.faces[f];
                 const std::vector<cv::Point2d> uv = lod.uvs[f];
                 const size_t centre = lod.vertices.size();
                 lod.vertices.push_back((lod.vertices[face[0]] + lod.vertices[face[1]] + lod.vertices[face[2]]) / 3);
                 lod.weights.push_back(lod.weights[face[0]]);
                 const cv::Point2d middle = (uv[0] + uv[1] + uv[2]) / 3;
                 lod.faces[f] = {face[0], face[1], centre};
                 lod.uvs[f] = {uv[0], uv[1], middle};
                 lod.faces.push_back({face[1], face[2], centre});
                 lod.uvs.push_back({uv[1], uv[2], middle});
                 lod.faces.push_back({face[2], face[0], centre});
                 lod.uvs.push_back({uv[2], uv[0], middle});
                 split.push_back(face);
             }
             lodVertices = lod.vertices.size();
             writeTemplate(folder + "/LOD/LOD0.ply", lod, "none");
             addGrownShapeSet("base/mobile_51", "client/three", 3, [&](std::vector<cv::Point3f>& vertices) {
                 ASSERT_EQ(vertices.size(), shippedVertices);
                 for (const std::vector<size_t>& face : split)
                     vertices.push_back((vertices[face[0]] + vertices[face[1]] + vertices[face[2]]) / 3);
             });
         },
         [&](const std::string& folder, const Mesh& avatar) {
             // The level-of-detail mesh comes back, textured, and carries the expressions; no layer files are left
             // behind.
             EXPECT_NE(lodVertices, 11780u);
             EXPECT_EQ(avatar.vertices.size(), lodVertices);
             EXPECT_NE(vendrill::readFile(folder + "/blendshapes.json").find("\"client/three\""), std::string::npos);
             size_t shapes = 0;
             for (const auto& entry : std::filesystem::directory_iterator(folder + "/blendshapes/client/three")) {
                 EXPECT_EQ(entry.file_size(), lodVertices * 12) << entry.path();
                 ++shapes;
             }
             EXPECT_EQ(shapes, 3u);
             EXPECT_FALSE(avatar.parametrization.texture.empty());
             EXPECT_FALSE(std::filesystem::exists(folder + "/texture_layers"));
             // It is the mesh written, enciphered as asked.
             // The layered file: the flattened picture, then the layers from the bottom up.
             std::string layers;
             EXPECT_EQ(vendrill::runProgram({"identify", "-format", "%l,", folder + "/texture_layers.psd"}, &layers),
                       0);
             EXPECT_EQ(layers, ",base_skin,face_skin,AO,");
             EXPECT_TRUE(avatar.needEncryption);
             EXPECT_NE(vendrill::readFile(folder + "/model.ply").substr(0, 3), "ply");
         },
         [](AnimatedFacePipelineParameters& parameters) {
             parameters.needEncryption = true;
             parameters.blendshapeSets = {"client/three"};
         }},
        {S::daz3dMale,
         [&](Template& t) {
             t.growTo(16043);
             t.textureNames = {"templates/daz3d/male/template_texture.png"};
             t.addPieces(30);
             // Which pieces the subtype shrinks, and one it leaves.
             std::vector<std::vector<std::vector<size_t>>> components;
             findMeshConnectedComponents(t.vertices.size(), t.faces, components);
             ASSERT_GE(components.size(), 35u);
             for (size_t c : {33, 34}) {
                 ASSERT_EQ(components[c].size(), 1u) << "component " << c << " is not one of the added pieces";
                 shrunkFaces.push_back(
                     size_t(std::find(t.faces.begin(), t.faces.end(), components[c][0]) - t.faces.begin()));
             }
             ASSERT_EQ(components.back().size(), 1u);
             keptFace = {size_t(std::find(t.faces.begin(), t.faces.end(), components.back()[0]) - t.faces.begin())};
             shrinkTemplate = t;
             derive(S::daz3dMale, t, whole);
             for (const char* name : {"g8mbasearmsmapd_1004", "g8mbaseeyesmap02d_1007", "g8mbaselegsmapd_1003",
                                      "g8mbasemouthmapd_1005", "g8mbasetorsomapd_1002"})
                 addTexture(S::daz3dMale, name);
         },
         [&](const std::string& folder, const Mesh& avatar) {
             EXPECT_TRUE(std::filesystem::exists(folder + "/model.obj"));
             EXPECT_EQ(cv::imread(folder + "/g8mbasefacemapd01_1001.jpg").size(), cv::Size(4096, 4096));
             // Pieces 33 and 34 come out smaller by the shrink factor than the piece left as it was.
             const auto growth = [&](size_t f) {
                 const auto& face = shrinkTemplate.faces[f];
                 return cv::norm(avatar.vertices[face[1]] - avatar.vertices[face[0]]) /
                        cv::norm(shrinkTemplate.vertices[face[1]] - shrinkTemplate.vertices[face[0]]);
             };
             for (size_t f : shrunkFaces)
                 EXPECT_NEAR(growth(f) / growth(keptFace[0]), 0.975, 0.005);
         }},
    };
    for (const Case& c : cases) {
        Template t = shippedTemplate();
        c.change(t);
        AnimatedFacePipelineParameters parameters;
        parameters.subtype = c.subtype;
        parameters.saveFullMesh = true;
        parameters.withSmoothEyelashesTexture = true;
        parameters.withLipsMask = true;
        c.ask(parameters);
        const std::string folder = output / animatedFacePipelineSubtype2string(c.subtype);
        std::filesystem::create_directories(folder);
        cv::Mat photoMask(photo.image.size(), CV_8UC1, cv::Scalar(255));
        std::vector<cv::Point3f> fitted = nicp;
        Mesh avatar;
        Json::Value info(Json::objectValue);
        {
            // The derived folder serves the run; the shipped one serves again for the checks.
            const vendrill::InstalledResources derived(root.path());
            EXPECT_NO_THROW(image2avatar(photo.image, photoMask, photo.landmarks, photo.camera, fitted, folder, avatar,
                                         info, parameters, [](float) {}))
                << animatedFacePipelineSubtype2string(c.subtype);
        }
        c.expect(folder, avatar);
        // The smoothed eyelashes go with the texture as written, resized or not.
        const cv::Mat eyelashes = cv::imread(folder + "/smooth_eyelashes_texture.jpg");
        EXPECT_EQ(eyelashes.size(), avatar.parametrization.texture.size())
            << animatedFacePipelineSubtype2string(c.subtype);
        EXPECT_TRUE(std::filesystem::exists(folder + "/lips_mask.png"));
    }
}

/// A client's template whose anchors are not the fitted model's vertices, only points on its faces, lists them in
/// "matches.bin". Anchors stated that way, through the second or the third corner of a face, must land where the
/// anchors that are the model's vertices land.
TEST_F(Subtypes, matchedAnchorsLandWhereSharedVerticesDo)
{
    Mesh templateMesh;
    std::vector<cv::Point3f> nicp;
    quillet::Faces nicpFaces;
    {
        const auto full = shipped->getResource(pathJoin(shippedFolder, filenames::templateFullFilename));
        quillet::loadModelFromBinPLY(full->getStream(), &templateMesh.vertices, nullptr, &templateMesh.faces, nullptr,
                                     nullptr, nullptr, nullptr, &templateMesh.verticesWeights);
        const auto resource = shipped->getResource(pathJoin(shippedFolder, filenames::templateNicpFilename));
        quillet::loadModelFromBinPLY(resource->getStream(), &nicp, nullptr, &nicpFaces, nullptr, nullptr, nullptr);
    }
    // A fitted face that differs from the template's by more than a similarity.
    std::vector<cv::Point3f> fitted = nicp;
    for (cv::Point3f& v : fitted)
        v += cv::Point3f(0.006f * std::sin(40 * v.y), 0.004f * std::cos(30 * v.x), 0.f);

    // Each anchor through a face of the model that has it as its second or third corner, by turns.
    std::vector<MatchInfo> matches;
    for (size_t v = 0; v < templateMesh.vertices.size(); ++v) {
        if (!(templateMesh.verticesWeights[v] < 0))
            continue;
        const auto n = std::find(nicp.begin(), nicp.end(), templateMesh.vertices[v]);
        if (n == nicp.end())
            continue;
        const size_t corner = 1 + matches.size() % 2;
        for (size_t f = 0; f < nicpFaces.size(); ++f)
            if (nicpFaces[f][corner] == size_t(n - nicp.begin())) {
                matches.push_back({std::int32_t(v), std::int32_t(f), corner == 1 ? 1.f : 0.f, corner == 2 ? 1.f : 0.f});
                break;
            }
    }
    ASSERT_GT(matches.size(), 500u);
    std::string bytes(sizeof(std::int32_t), '\0');
    const auto count = std::int32_t(matches.size());
    std::memcpy(bytes.data(), &count, sizeof count);
    for (const MatchInfo& match : matches)
        bytes.append(reinterpret_cast<const char*>(&match), sizeof match);
    std::vector<MatchInfo> read;
    {
        std::istringstream stream(bytes);
        loadMatchesInfo(stream, read);
    }
    ASSERT_EQ(read.size(), matches.size());

    const TexturingParams params(AnimatedFacePipelineSubtype::vendrillLegacyStyled, MeshFormat::ply);
    Mesh shared = templateMesh, matched = templateMesh;
    std::vector<cv::Point3f> fittedShared = fitted, fittedMatched = fitted;
    runInitialTransformMesh(shared, {}, nicp, nicpFaces, fittedShared, params);
    runInitialTransformMesh(matched, read, nicp, nicpFaces, fittedMatched, params);
    double largest = 0, moved = 0;
    for (const MatchInfo& match : read) {
        const auto v = size_t(match.meshVertexIndex);
        largest = std::max(largest, cv::norm(shared.vertices[v] - matched.vertices[v]));
        moved = std::max(moved, cv::norm(shared.vertices[v] - templateMesh.vertices[v]));
    }
    // The two differ only by the similarity fitted first (all model vertices, or the anchors alone); a corner or
    // an edge weight taken wrongly moves anchors by a whole edge of the model, over 1 cm.
    EXPECT_GT(moved, 0.005);
    EXPECT_LT(largest, 0.002);
}

} // namespace
