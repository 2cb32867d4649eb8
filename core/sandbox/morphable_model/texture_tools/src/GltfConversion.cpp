/*
 * Writes an avatar as glTF, with the skeleton and animations of a template rig fitted to the
 * avatar's own joint positions. The folder overload loads the data from disk and passes it to the
 * other one, which checks sizes, moves the template joints, splits vertices along texture seams
 * and feeds the writer. Bone records arrive per original vertex and are spread over the split ones
 * through a source index. Problems surface as failed checks, not through the return value, which
 * is 0.
 */
#include "texture_tools/GltfConversion.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/Strings.h"
#include "config/PipelineSubtypes.h"
#include "core/SkeletonFiles.h"
#include "io/BlendshapeFiles.h"
#include "io/Gltf.h"
#include "io/GltfReader.h"
#include "io/ModelFormats.h"
#include "mesh_utils/TextureCoordinates.h"
#include "resource_system/ResourceManager.h"

#include <deque>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>

namespace {

constexpr size_t mobileBlendshapeCount = 51;
constexpr int linksPerVertex = 4;

// What is taken from the template. The vertex links in bones belong to the template's own mesh and
// are replaced during the conversion.
struct TemplateRig {
    vendrill::BonesData bones;
    std::vector<vendrill::Node> nodes;
    std::vector<vendrill::Animation> animations;
};

TemplateRig readTemplateRig()
{
    const auto manager = vendrill::ResourceManager::getInstance();
    CHECK(manager != nullptr) << "no resource manager";
    // Every avatar takes the rig of the mobile head, whatever it was made with.
    const std::string folder =
        pathJoin(filenames::templatesFolder, headPipelineSubtype2string(HeadPipelineSubtype::baseMobile));
    // The two resources own the streams that the map below only points to, so they have to live
    // until the reader is done.
    std::unique_ptr<vendrill::Resource> document =
        manager->getResource(pathJoin(folder, filenames::templateGltfFilename));
    std::unique_ptr<vendrill::Resource> buffer =
        manager->getResource(pathJoin(folder, filenames::templateGltfBufferFilename));
    std::map<std::string, std::istream*> streams{{filenames::templateGltfFilename, &document->getStream()},
                                                 {filenames::templateGltfBufferFilename, &buffer->getStream()}};
    vendrill::GltfReader reader(filenames::templateGltfFilename, streams);
    CHECK(reader.good()) << "cannot read the template glTF";
    TemplateRig rig;
    reader.GetMesh(nullptr, nullptr, nullptr, nullptr, nullptr, &rig.bones, nullptr, &rig.nodes, &rig.animations);
    return rig;
}

/// Moves every node to its new position, keeping its world rotation, and rewrites the local and inverse bind
/// transforms. Throws when the children lists are not a forest.
void moveJoints(std::vector<vendrill::Node>& nodes, const std::vector<cv::Point3f>& nodesPoints)
{
    const size_t count = nodes.size();
    // A child listed by two parents keeps the later one here; the walk and the flag check below
    // reject such a tree.
    std::vector<int> parents(count, -1);
    for (size_t j = 0; j < count; ++j)
        for (int child : nodes[j].children) {
            CHECK(child >= 0 && size_t(child) < count) << "node " << j << " names a child " << child << " of " << count;
            parents[size_t(child)] = int(j);
        }
    std::vector<bool> nodesFlags(count, false);
    std::vector<PoseRT> world(count);
    // Walks down from each root, so a parent's world pose is known before its children's. A closed
    // ring of nodes has no root and is never entered; the flag check further down catches it.
    for (size_t root = 0; root < count; ++root) {
        if (nodesFlags[root] || parents[root] != -1)
            continue;
        std::deque<std::pair<size_t, PoseRT>> queue{{root, PoseRT()}};
        while (!queue.empty()) {
            auto [n, parentWorld] = std::move(queue.front());
            queue.pop_front();
            CHECK(!nodesFlags[n]) << "node " << n << " is reached twice: the node tree has a cycle";
            world[n] = parentWorld * nodes[n].pose;
            nodesFlags[n] = true;
            for (int child : nodes[n].children)
                queue.emplace_back(size_t(child), world[n]);
        }
    }
    // Only the translation is replaced. All world poses are moved before any local one is derived,
    // since a local pose needs the parent's new position too.
    for (size_t n = 0; n < count; ++n)
        world[n].setTvec(double(nodesPoints[n].x), double(nodesPoints[n].y), double(nodesPoints[n].z));
    for (size_t nodeIndex = 0; nodeIndex < count; ++nodeIndex) {
        CHECK(nodesFlags[nodeIndex]);
        vendrill::Node& node = nodes[nodeIndex];
        // For unrotated nodes with the parent at (0, 1, 0) and the child at (0, 3, 0) the child's
        // local translation becomes (0, 2, 0).
        node.pose =
            parents[nodeIndex] < 0 ? world[nodeIndex] : world[size_t(parents[nodeIndex])].inv() * world[nodeIndex];
        // The inverse bind pose takes a vertex from model space to the joint's space, so it has to
        // follow the moved joint or the mesh would be deformed at rest.
        if (node.isJoint)
            node.inverseBindPose = world[nodeIndex].inv();
    }
}

} // namespace

// The mesh arguments are passed on to the splitting by reference, so afterwards the caller's
// vertices may no longer match the bone arrays. nodesPoints must follow the order of the
// template's nodes.
int convertAvatarToGLTF(std::vector<cv::Point3f>& vertices, std::vector<std::vector<size_t>>& faces,
                        std::vector<std::vector<cv::Point2d>>& uvMapping, const std::string& texturePath,
                        std::vector<std::vector<cv::Point3f>>& blendshapes,
                        const std::vector<cv::Vec<float, 4>>& verticesBonesWeights,
                        const std::vector<cv::Vec<int, 4>>& verticesBonesIndices,
                        const std::vector<cv::Point3f>& nodesPoints, const std::string& outputFolder)
{
    CHECK_EQ(verticesBonesWeights.size(), vertices.size()) << "one bone-weight record per vertex";
    CHECK_EQ(verticesBonesIndices.size(), vertices.size()) << "one bone-index record per vertex";
    CHECK_EQ(uvMapping.size(), faces.size()) << "each face needs its texture coordinates";
    for (const auto& shape : blendshapes)
        CHECK_EQ(shape.size(), vertices.size()) << "one blendshape point per vertex";
    if (!vendrill::doesDirectoryExist(outputFolder))
        std::filesystem::create_directories(outputFolder);

    TemplateRig rig = readTemplateRig();
    CHECK(nodesPoints.size() == rig.nodes.size());
    moveJoints(rig.nodes, nodesPoints);

    // glTF keeps one set of texture coordinates per vertex, so a vertex on a seam has to be
    // duplicated. sourceIndices gives the original of a new vertex: if vertex 900 is a copy of 12,
    // it takes the bone links of 12.
    std::vector<size_t> sourceIndices;
    splitVerticesByUvMapping(vertices, faces, uvMapping, &blendshapes, &sourceIndices);
    rig.bones.links.assign(vertices.size(), std::vector<vendrill::BoneLink>(linksPerVertex));
    for (size_t v = 0; v < vertices.size(); ++v)
        for (int k = 0; k < linksPerVertex; ++k)
            rig.bones.links[v][size_t(k)] = {verticesBonesIndices[sourceIndices[v]][k],
                                             verticesBonesWeights[sourceIndices[v]][k]};

    vendrill::GltfWriter writer;
    const std::int32_t model = writer.AddModel(&vertices, &faces, &uvMapping, nullptr);
    // Only the bare file name is stored, so a viewer will look for the picture beside the glTF.
    writer.AddTexture(model, vendrill::extractBasename(texturePath, "/\\"));
    writer.AddBlendshapes(model, blendshapes, nullptr);
    writer.AddSkeleton(model, rig.nodes, rig.bones);
    writer.AddAnimations(model, rig.animations);
    const std::filesystem::path folder(outputFolder);
    writer.WriteToFile((folder / filenames::avatarMeshGltfFilename).string(),
                       (folder / filenames::avatarBufferGltfFilename).string(),
                       (folder / filenames::animationsBufferGltfFilename).string());
    return 0;
}

int convertAvatarToGLTF(const std::string& avatarFolder, const std::string& outputFolder)
{
    const std::filesystem::path folder(avatarFolder);
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvMapping;
    std::string texturePath;
    CHECK(quillet::loadModel((folder / filenames::avatarMeshFilename).string(), &vertices, nullptr, &faces, &uvMapping,
                             nullptr, &texturePath, nullptr))
        << "cannot read the avatar mesh in " << avatarFolder;

    const std::string shapesFolder = (folder / "blendshapes" / "base" / "mobile_51").string();
    std::vector<std::string> blendshapesNames;
    vendrill::listFilesInDirectory(shapesFolder, blendshapesNames);
    // An extra or absent file in the folder already fails here.
    CHECK(blendshapesNames.size() == mobileBlendshapeCount);
    for (std::string& name : blendshapesNames) {
        // The loader gets names without extension: "jaw.bin" becomes "jaw", while a bare ".bin" is
        // refused because nothing would be left.
        CHECK(name.size() > 4 && name.ends_with(".bin")) << "not a blendshape file: " << name;
        name.resize(name.size() - 4);
    }
    std::vector<std::vector<cv::Point3f>> blendshapes;
    CHECK(loadBinBlendshapes(shapesFolder, vertices.size(), blendshapesNames, blendshapes))
        << "cannot read the blendshapes in " << shapesFolder;

    std::vector<cv::Point3f> nodesPoints;
    std::vector<std::vector<size_t>> bones;
    std::vector<cv::Vec<float, 4>> weights;
    std::vector<cv::Vec<int, 4>> indices;
    loadSkeletonData((folder / filenames::skeletonDataFilename).string(), nodesPoints, bones, weights, indices);
    return convertAvatarToGLTF(vertices, faces, uvMapping, texturePath, blendshapes, weights, indices, nodesPoints,
                               outputFolder);
}
