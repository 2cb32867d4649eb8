#include "animated_face/ModelMerging.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/SafePath.h"
#include "base/StoredRecords.h"
#include "base/Strings.h"
#include "config/ConfigHelpers.h"
#include "core/Mesh.h"
#include "core/TextureSpace.h"
#include "deformation_transfer/DeformationTransfer.h"
#include "io/ClientInfo.h"
#include "io/ModelFormats.h"
#include "mesh_utils/Topology.h"
#include "meshing/CutMeshPlaneModifier.h"
#include "texture_tools/Recoloring.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"

#include <json/reader.h>
#include <opencv2/imgcodecs.hpp>

#include <array>
#include <cmath>
#include <fstream>
#include <map>

namespace {

using vendrill::doesDirectoryExist;
using vendrill::doesFileExist;
using vendrill::Mesh;

/// The head and the body share a seam of this many vertices.
constexpr size_t seamVertices = 42;
constexpr int textureType = CV_8UC3;

/// A head saved as vertices only takes the faces and texture points of the watertight template, whose first
/// vertices it has moved (or all of them).
void rebuildFaces(Mesh& head, const std::string& resourcesFolder)
{
    const std::string path = pathJoin(resourcesFolder, "templates/base/legacy/template_watertight.ply");
    std::vector<cv::Point3f> templateVertices;
    CHECK(quillet::loadModel(path, &templateVertices, nullptr, &head.faces, &head.parametrization.uvMapping, nullptr,
                             nullptr, nullptr))
        << "cannot read " << path;
    vendrill::denormalizeMapping(head.parametrization.uvMapping, head.parametrization.texture);
    if (head.vertices.size() < templateVertices.size()) {
        const std::vector<cv::Point3f> initial(templateVertices.begin(),
                                               templateVertices.begin() + std::ptrdiff_t(head.vertices.size()));
        transferTransform(initial, head.vertices, templateVertices, head.faces, true, 0.00001f, 0.001f, 0.000001f, 1.f,
                          0.f);
        head.vertices = templateVertices;
    } else {
        CHECK(templateVertices.size() == head.vertices.size());
    }
}

struct Hair {
    std::string folder;
    std::vector<cv::Point3f> vertices;
    size_t faceCount = 0;
};

/// The haircut the avatar chose, its computed vertices and its merge template in `mesh`; false, after a log line,
/// when any of it cannot be had.
bool loadHair(const std::string& avatarFolder, const std::string& hairId, Hair& hair, Mesh& mesh)
{
    try {
        CHECK(vendrill::isSafeRelativePath(hairId)) << "unsafe haircut name \"" << hairId << "\"";
        const std::string listPath = pathJoin(avatarFolder, "haircuts.json");
        std::ifstream fin(listPath);
        CHECK(fin.is_open()) << listPath;
        Json::Value list;
        Json::CharReaderBuilder builder;
        std::string errors;
        const bool isParsingSuccessful = Json::parseFromStream(builder, fin, &list, &errors);
        CHECK(isParsingSuccessful) << listPath;
        std::string haircutComputedCloudFilename;
        if (list.isObject() && list[hairId].isString())
            haircutComputedCloudFilename = list[hairId].asString();
        CHECK(!haircutComputedCloudFilename.empty());
        CHECK(vendrill::isSafeRelativePath(haircutComputedCloudFilename))
            << "unsafe haircut file \"" << haircutComputedCloudFilename << "\"";
        CHECK(doesDirectoryExist(hair.folder)) << hair.folder;
        const std::string haircutComputedCloudPath = pathJoin(avatarFolder, haircutComputedCloudFilename);
        const std::string haircutTemplatePath = pathJoin(hair.folder, "mesh.ply");
        const std::string mergedTemplatePath = pathJoin(hair.folder, "mesh_merged.ply");
        CHECK(doesFileExist(haircutComputedCloudPath)) << haircutComputedCloudPath;
        CHECK(doesFileExist(haircutTemplatePath)) << haircutTemplatePath;
        CHECK(doesFileExist(mergedTemplatePath)) << mergedTemplatePath;
        hair.vertices = Mesh(haircutComputedCloudPath, false, false, false).vertices;
        hair.faceCount = Mesh(haircutTemplatePath, false, false, false).faces.size();
        Mesh merged(mergedTemplatePath, false, false, true);
        CHECK(merged.parametrization.uvMapping.size() == merged.faces.size())
            << mergedTemplatePath << " has no texture point per face";
        CHECK(hair.faceCount <= merged.faces.size()) << mergedTemplatePath << " has fewer faces than the haircut";
        mesh = std::move(merged);
        return true;
    } catch (const std::exception& error) {
        LOG(ERROR) << "Wrong resource: " << hair.folder << " (" << error.what() << ")";
    }
    hair.vertices.clear();
    hair.faceCount = 0;
    return false;
}

/// Every texel of the hair takes the requested colour: under the mask shifted by the difference to its mean, and
/// the rest painted.
void recolorHair(cv::Mat& texture, const std::string& hairFolder, const cv::Scalar& colour)
{
    const std::string maskPath = pathJoin(hairFolder, "mask.png");
    const cv::Mat mask = cv::imread(maskPath, cv::IMREAD_UNCHANGED);
    CHECK(!mask.empty() && mask.type() == CV_8UC1 && mask.size() == texture.size())
        << "the hair mask " << maskPath << " is not one 8-bit channel of the texture's size";
    const cv::Scalar mean = cv::mean(texture, mask);
    recolorTexture(texture, mask, colour - mean);
    texture.setTo(colour, mask == 0);
}

/// Closes the neck with a flat cap at the level y = 0, textured with a white texel.
void cutNeck(Mesh& mesh)
{
    rotateVertices(mesh.vertices, cv::Mat(cv::Vec3d(-CV_PI / 2, 0, 0)));
    cv::Point2d capUv;
    vendrill::findUvSpaceForColor(mesh, capUv, cv::Size(2, 2), cv::Vec3b(255, 255, 255));
    Meshing::CutMeshPlaneModifier::Parameters parameters;
    parameters.reversePedestalRings = false;
    parameters.reverseCapWinding = false;
    parameters.addPedestal = false;
    parameters.cutZ = 0;
    parameters.cutThickness = 0;
    parameters.minEdgeToCircumradius = 0.3;
    parameters.capUv = capUv;
    Meshing::CutMeshPlaneModifier cutModifier(mesh, parameters, 5.0, 1.5);
    cutModifier.run();
    CHECK(cutModifier.isCuttingSuccessfully);
    rotateVertices(mesh.vertices, cv::Mat(cv::Vec3d(CV_PI / 2, 0, 0)));
}

/// The avatar's head with faces and one texture point per face corner.
Mesh loadHead(const std::string& avatarFolder, const std::string& resourcesFolder)
{
    const std::string headPath = pathJoin(avatarFolder, "model.ply");
    Mesh headMesh(headPath, false, false, true);
    CHECK(!headMesh.vertices.empty()) << "no head in " << headPath;
    if (headMesh.faces.empty())
        rebuildFaces(headMesh, resourcesFolder);
    CHECK(headMesh.parametrization.uvMapping.size() == headMesh.faces.size())
        << headPath << " has no texture point per face";
    return headMesh;
}

/// The body the avatar stands on, in the head's frame, and which neck ring of the head it joins.
struct Body {
    Mesh mesh;
    PoseRT pose;
    int cutLevelParam = 0;
};

/// Reads the body's mesh and pose and checks that it and the head have their neck seams.
void loadBody(const std::string& bodyFolder, const Mesh& headMesh, Body& body)
{
    body.mesh = Mesh(pathJoin(bodyFolder, "mesh.ply"), false, false, true);
    const std::string posePath = pathJoin(bodyFolder, "pose.yml");
    cv::FileStorage fs = vendrill::openRecordForReading(posePath);
    CHECK(fs.isOpened()) << "cannot open the file " << posePath;
    PoseRT stored;
    stored.read(fs.root());
    body.pose = stored.inv();
    if (!fs["cutLevelParam"].empty())
        body.cutLevelParam = static_cast<int>(fs["cutLevelParam"]);
    CHECK(body.cutLevelParam >= 0);
    CHECK(body.cutLevelParam <= 2);
    CHECK(body.mesh.vertices.size() >= seamVertices) << "the body has fewer vertices than its neck seam";
    CHECK(body.mesh.parametrization.uvMapping.size() == body.mesh.faces.size())
        << "the body has no texture point per face";
    CHECK(headMesh.vertices.size() >= seamVertices * size_t(body.cutLevelParam + 1))
        << "the head has no neck seam at level " << body.cutLevelParam;
}

/// Where the textures sit in the atlas: head at the top left, hair below it, body in the column to the right.
struct AtlasLayout {
    cv::Size headSize;
    int bodyColumn;
};

AtlasLayout buildAtlas(Mesh& mesh, const Mesh& headMesh, const Body* body, bool withHair)
{
    const cv::Size headSize = headMesh.parametrization.texture.size();
    const cv::Size hairSize = withHair ? mesh.parametrization.texture.size() : cv::Size(0, 0);
    const cv::Size bodySize = body ? body->mesh.parametrization.texture.size() : cv::Size(0, 0);
    const int bodyColumn = std::max(hairSize.width, headSize.width);
    cv::Mat atlas = cv::Mat::zeros(roundTextureSize(std::max(headSize.height + hairSize.height, bodySize.height)),
                                   roundTextureSize(bodyColumn + bodySize.width), textureType);
    headMesh.parametrization.texture.copyTo(atlas(cv::Rect(cv::Point(0, 0), headSize)));
    if (withHair)
        mesh.parametrization.texture.copyTo(atlas(cv::Rect(cv::Point(0, headSize.height), hairSize)));
    if (body) {
        CHECK(body->mesh.parametrization.texture.type() == textureType);
        body->mesh.parametrization.texture.copyTo(atlas(cv::Rect(cv::Point(bodyColumn, 0), bodySize)));
    }
    mesh.parametrization.texture = atlas;
    return {headSize, bodyColumn};
}

/// The head's vertices first, then the haircut's computed ones.
void placeHeadAndHair(Mesh& mesh, const Mesh& headMesh, const Hair& hair)
{
    CHECK(mesh.vertices.size() >= headMesh.vertices.size());
    CHECK(mesh.vertices.size() <= headMesh.vertices.size() + hair.vertices.size());
    for (size_t i = 0; i < mesh.vertices.size(); ++i)
        mesh.vertices[i] =
            i < headMesh.vertices.size() ? headMesh.vertices[i] : hair.vertices[i - headMesh.vertices.size()];
}

/// Head faces take the texture points of the same head face; the haircut's last faces move down below the head.
void assignTexturePoints(Mesh& mesh, const Mesh& headMesh, size_t hairFaceCount, int headHeight)
{
    // The head's faces by their corners, the first of equal ones kept.
    std::map<std::array<size_t, 3>, size_t> headFaces;
    for (size_t f = 0; f < headMesh.faces.size(); ++f)
        if (headMesh.faces[f].size() == 3)
            headFaces.emplace(std::array<size_t, 3>{headMesh.faces[f][0], headMesh.faces[f][1], headMesh.faces[f][2]},
                              f);
    auto& uvs = mesh.parametrization.uvMapping;
    uvs.resize(mesh.faces.size());
    for (size_t i = 0; i < mesh.faces.size(); ++i) {
        if (i + hairFaceCount < mesh.faces.size()) {
            const std::vector<size_t>& face = mesh.faces[i];
            if (face.size() != 3)
                continue;
            const auto match = headFaces.find({face[0], face[1], face[2]});
            if (match != headFaces.end())
                uvs[i] = headMesh.parametrization.uvMapping[match->second];
        } else {
            for (cv::Point2d& uv : uvs[i])
                uv.y += headHeight;
        }
    }
}

/// Drops the head faces below the neck ring the body joins, then welds the body's seam onto that ring.
void attachBody(Mesh& mesh, const Body& body, int bodyColumn)
{
    auto& uvs = mesh.parametrization.uvMapping;
    const Mesh& bodyMesh = body.mesh;
    const size_t seamStart = seamVertices * size_t(body.cutLevelParam);
    const size_t outputCount = mesh.vertices.size();
    if (body.cutLevelParam > 0) {
        std::vector<std::vector<size_t>> keptFaces;
        std::vector<std::vector<cv::Point2d>> keptUvs;
        for (size_t f = 0; f < mesh.faces.size(); ++f) {
            bool below = false;
            for (size_t v : mesh.faces[f])
                below = below || v < seamStart;
            if (below)
                continue;
            keptFaces.push_back(mesh.faces[f]);
            keptUvs.push_back(uvs[f]);
        }
        mesh.faces = std::move(keptFaces);
        uvs = std::move(keptUvs);
    }
    for (size_t f = 0; f < bodyMesh.faces.size(); ++f) {
        std::vector<size_t> face = bodyMesh.faces[f];
        for (size_t& v : face) {
            CHECK(v < bodyMesh.vertices.size()) << "a body face names vertex " << v;
            v = v < seamVertices ? v + seamStart : v - seamVertices + outputCount;
        }
        std::vector<cv::Point2d> faceUvs = bodyMesh.parametrization.uvMapping[f];
        for (cv::Point2d& uv : faceUvs)
            uv.x += bodyColumn;
        mesh.faces.push_back(std::move(face));
        uvs.push_back(std::move(faceUvs));
    }
    mesh.vertices.insert(mesh.vertices.end(), bodyMesh.vertices.begin() + seamVertices, bodyMesh.vertices.end());
}

} // namespace

void mergeModel(const std::string& avatarFolder, const std::string& resourcesFolder, vendrill::Mesh& mesh)
{
    const std::string hairId = vendrill::importHairName(avatarFolder);
    const std::string bodyId = vendrill::importBodyName(avatarFolder);
    const std::string hairColour = vendrill::importHairColor(avatarFolder);
    Hair hair;
    hair.folder = pathJoin(pathJoin(resourcesFolder, "haircuts"), hairId);
    CHECK(bodyId.empty() || vendrill::isSafeRelativePath(bodyId)) << "unsafe body name \"" << bodyId << "\"";
    const std::string bodyFolder = pathJoin(pathJoin(resourcesFolder, "bodies"), bodyId);

    Mesh headMesh = loadHead(avatarFolder, resourcesFolder);
    const bool withHair = !hairId.empty() && loadHair(avatarFolder, hairId, hair, mesh);
    if (!withHair) {
        mesh.vertices.resize(headMesh.vertices.size());
        mesh.faces = headMesh.faces;
        mesh.parametrization.uvMapping.resize(headMesh.faces.size());
        mesh.parametrization.texture = cv::Mat(0, 0, textureType);
    }

    Body body;
    const bool withBody = !bodyId.empty() && doesDirectoryExist(bodyFolder);
    if (withBody) {
        loadBody(bodyFolder, headMesh, body);
    } else {
        body.pose.setRvec(-0.2, 0, 0);
        body.pose.setTvec(0, 0.1, 0);
    }

    if (withHair && hairColour != "origin") {
        const cv::Scalar colour = hex2color(hairColour);
        if (std::isfinite(colour[0]) && std::isfinite(colour[1]) && std::isfinite(colour[2]) &&
            std::isfinite(colour[3]))
            recolorHair(mesh.parametrization.texture, hair.folder, colour);
    }

    CHECK(mesh.parametrization.texture.type() == textureType);
    CHECK(headMesh.parametrization.texture.type() == textureType);
    const AtlasLayout layout = buildAtlas(mesh, headMesh, withBody ? &body : nullptr, withHair);
    placeHeadAndHair(mesh, headMesh, hair);
    assignTexturePoints(mesh, headMesh, hair.faceCount, layout.headSize.height);
    if (withBody)
        attachBody(mesh, body, layout.bodyColumn);

    project3dPoints(mesh.vertices, body.pose, mesh.vertices);
    if (!withBody)
        cutNeck(mesh);
    removeUnreferencedVertices(mesh.vertices, mesh.faces);
    resizeTexture(mesh, cv::Size(4096, 4096), true);
}
