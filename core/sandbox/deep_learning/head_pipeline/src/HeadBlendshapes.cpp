/*
 * Builds sets of blendshapes for a head template and then carries them over to a finished mesh.
 * The work has two stages that share one map from set name to a pair of shape names and shapes:
 * precomputeBlendshapes fills it from resources, and computeBlendshapes, which has to run
 * afterwards, retargets those shapes in place and can save them. Both stages handle a set inside
 * its own try block, so a failing set is logged and erased from the map while the others go on.
 */
#include "head_pipeline/HeadBlendshapes.h"
#include "head_pipeline/MouthShapes.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/SafePath.h"
#include "base/Strings.h"
#include "base/WholeFile.h"
#include "core/Mesh.h"
#include "deformation_transfer/BlendshapesTransfer.h"
#include "fitting/BlendshapeRetargeting.h"
#include "io/BlendshapeFiles.h"
#include "io/PlyFiles.h"
#include "resource_system/ResourceManager.h"

#include <json/writer.h>

#include <algorithm>

namespace vendrill {
namespace {

constexpr float savedDisplacementThreshold = 1e-4f;
// Share of jawForward added to mouthClose, applied per vertex and per coordinate.
constexpr float jawForwardInMouthClose = 0.25f;
constexpr size_t mobileSetSize = 51;
const std::string baseVerticesFilename = "vertices.ply";

/// The resource from the map, fetched from the manager and kept there when the map lacks it.
Resource* findResource(std::map<std::string, std::unique_ptr<Resource>>& resources, const std::string& name)
{
    // Indexing creates an empty entry for a new name. If the manager yields nothing, the entry
    // stays null and the next call asks again. The map keeps ownership, so the returned pointer
    // holds only as long as the entry does.
    std::unique_ptr<Resource>& entry = resources[name];
    if (!entry) {
        const std::shared_ptr<ResourceManager> manager = ResourceManager::getInstance();
        if (manager)
            entry = manager->getResource(name);
    }
    return entry.get();
}

// Returns an empty vector when the resource is absent or not good; the caller tells this case by
// the size.
std::vector<cv::Point3f> setBaseVertices(std::map<std::string, std::unique_ptr<Resource>>& resources,
                                         const std::string& setFolder)
{
    std::vector<cv::Point3f> vertices;
    Resource* resource = findResource(resources, pathJoin(setFolder, baseVerticesFilename));
    if (resource && resource->good())
        quillet::loadModelFromBinPLY(resource->getStream(), &vertices, nullptr, nullptr, nullptr, nullptr, nullptr);
    return vertices;
}

// Changes mouthClose in place. With 1 in mouthClose and 4 in jawForward, a coordinate becomes 1 +
// 0.25 * 4 = 2. Running it twice on the same shapes would add the share twice.
void addJawForwardToMouthClose(const std::vector<std::string>& names, std::vector<std::vector<cv::Point3f>>& shapes)
{
    // The shapes are picked by fixed index, so the names at those positions are checked before any
    // vertex changes.
    CHECK(names[jawForwardBlendshapeIndex] == "jawForward");
    CHECK(names[mouthCloseBlendshapeIndex] == "mouthClose");
    const std::vector<cv::Point3f>& jawForward = shapes[jawForwardBlendshapeIndex];
    std::vector<cv::Point3f>& mouthClose = shapes[mouthCloseBlendshapeIndex];
    CHECK_EQ(jawForward.size(), mouthClose.size()) << "jawForward and mouthClose differ in length";
    for (size_t i = 0; i < mouthClose.size(); ++i)
        mouthClose[i] += jawForwardInMouthClose * jawForward[i];
}

void writeSetsList(const std::string& path, const Json::Value& list)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    writeFileAtomically(path, Json::writeString(builder, list) + "\n");
}

} // namespace

// Turns backslashes into slashes before comparing, so "a\b" and "a/b" give the single entry "a/b".
// The order of first appearance is kept, which computeBlendshapes relies on. Both stages use this
// function, so their map keys agree.
std::vector<std::string> uniqueBlendshapeSetNames(const std::vector<std::string>& names)
{
    std::vector<std::string> unique;
    for (std::string name : names) {
        std::replace(name.begin(), name.end(), '\\', '/');
        if (std::find(unique.begin(), unique.end(), name) == unique.end())
            unique.push_back(std::move(name));
    }
    return unique;
}

void precomputeBlendshapes(const std::vector<cv::Point3f>& loadedTemplateVertices,
                           const std::vector<cv::Point3f>& alignedTemplateVertices,
                           const std::vector<std::vector<size_t>>& templateFaces,
                           const std::vector<std::string>& blendshapeSets,
                           std::map<std::string, std::unique_ptr<Resource>>& blendshapesResources,
                           BlendshapesData& blendshapesDataMap)
{
    LOG(INFO) << "Precomputing blendshapes...";
    for (const std::string& blendshapesSetName : uniqueBlendshapeSetNames(blendshapeSets)) {
        const std::string setFolder = pathJoin(filenames::blendshapesFolder, blendshapesSetName);
        try {
            // Has to come before the name is used to fetch resources; being inside the try, a
            // refused name costs only its own set.
            CHECK(isSafeRelativePath(blendshapesSetName)) << "unsafe blendshape set name " << blendshapesSetName;
            const std::vector<cv::Point3f> baseVertices = setBaseVertices(blendshapesResources, setFolder);
            // The set's own base vertices serve as reference only if their count matches the
            // loaded template; otherwise, as with a missing file, the template itself does.
            const std::vector<cv::Point3f>& reference =
                baseVertices.size() == loadedTemplateVertices.size() ? baseVertices : loadedTemplateVertices;
            auto& [names, shapes] = blendshapesDataMap[blendshapesSetName];
            // The entry may remain from an earlier call, so both vectors are emptied before being
            // filled again.
            names.clear();
            shapes.clear();
            createBlendshapes(alignedTemplateVertices, templateFaces, reference, setFolder, names, shapes,
                              blendshapesResources);
            CHECK_EQ(names.size(), shapes.size()) << "shapes of " << setFolder;
            // Only a set of exactly 51 shapes gets the jaw share; sets of other sizes are left as
            // created.
            if (names.size() == mobileSetSize)
                addJawForwardToMouthClose(names, shapes);
        } catch (const std::exception& e) {
            LOG(ERROR) << "Can't create blendshapes set from folder: " << setFolder;
            LOG(ERROR) << e.what();
            // Drops a half-filled entry, so that the next stage doesn't take it for a complete
            // set.
            blendshapesDataMap.erase(blendshapesSetName);
        }
    }
    LOG(INFO) << "done.";
}

// The result tells only whether the list of sets could be written: a set that fails is logged and
// missing from the map, yet the function still returns true. With an empty output folder nothing
// is saved and the retargeted shapes stay in the map.
bool computeBlendshapes(const Mesh& mesh, const std::vector<cv::Point3f>& alignedTemplateVertices,
                        const std::vector<std::vector<size_t>>& templateFaces, const std::string& outputFolder,
                        const std::vector<std::string>& blendshapeSets, BlendshapesData& blendshapesDataMap)
{
    LOG(INFO) << "computeBlendshapes: start";
    Json::Value writtenSets;
    // The face tracker's set comes first and brings the open jaw, with which the speech shapes are checked too.
    std::vector<cv::Point3f> openJaw;
    for (const std::string& blendshapesSetName : uniqueBlendshapeSetNames(blendshapeSets)) {
        const std::string setFolder = pathJoin(filenames::blendshapesFolder, blendshapesSetName);
        try {
            const auto found = blendshapesDataMap.find(blendshapesSetName);
            // The conditional yields a temporary copy of the names, which the const reference
            // keeps alive for the rest of the block. A set missing from the map gives an empty
            // list, caught by the check below before the iterator is dereferenced.
            const std::vector<std::string>& blendshapesNames =
                found == blendshapesDataMap.end() ? std::vector<std::string>() : found->second.first;
            CHECK(!blendshapesNames.empty());
            retargetBlendshapes(mesh.vertices, mesh.faces, alignedTemplateVertices, templateFaces,
                                found->second.second);
            keepLipsBeforeTeeth(mesh.vertices, mesh.faces, blendshapesNames, found->second.second, openJaw);
            // Each shape needs one entry per mesh vertex, which is verified before anything is
            // saved.
            for (const std::vector<cv::Point3f>& shape : found->second.second)
                CHECK_EQ(shape.size(), mesh.vertices.size()) << "a retargeted shape of " << setFolder;
            if (!outputFolder.empty())
                saveBinBlendshapes(pathJoin(outputFolder, setFolder), blendshapesNames, found->second.second,
                                   savedDisplacementThreshold);
            // Recorded only after saving, so a set whose saving threw is not listed. The stored
            // path is relative to the output folder.
            writtenSets[blendshapesSetName] = setFolder;
        } catch (const std::exception& e) {
            LOG(ERROR) << "Can't create blendshapes set from folder: " << setFolder;
            LOG(ERROR) << e.what();
            blendshapesDataMap.erase(blendshapesSetName);
        }
    }
    bool listWritten = true;
    // If no set succeeded, the list is not written and a file from an earlier run stays as it was.
    if (!writtenSets.empty() && !outputFolder.empty()) {
        const std::string path = pathJoin(outputFolder, filenames::blendshapesSetsListFilename);
        try {
            writeSetsList(path, writtenSets);
        } catch (const std::exception& e) {
            LOG(ERROR) << "cannot open the file " << path;
            listWritten = false;
        }
    }
    LOG(INFO) << "computeBlendshapes: done.";
    return listWritten;
}

} // namespace vendrill
