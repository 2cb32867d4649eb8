/*
 * Loads the networks, templates, blendshape files and masks of the head pipeline in groups, and
 * lets other threads wait for each group. The two public loaders pick groups from the parameters
 * and the route, skipping those already published. Every group loader runs through loadGroup,
 * which stores an exception in the group instead of letting it escape. Cached data may be read
 * only after the group's wait() has returned, because that call both blocks until publication and
 * rethrows a failed load.
 */
#include "head_pipeline/CachedResources.h"

#include "HeadParameters.h"
#include "base/Check.h"
#include "base/Filenames.h"
#include "base/PipelineSubtypes.h"
#include "base/SafePath.h"
#include "base/Strings.h"
#include "head_pipeline/HeadBlendshapes.h"
#include "io/PlyFiles.h"
#include "io/TextData.h"
#include "resource_system/ResourceImage.h"
#include "resource_system/ResourceManager.h"

#include <opencv2/core/utility.hpp>

#include <stdexcept>

namespace vendrill {

namespace {

// The resource may come back unusable, so code that needs its content tests good() first.
std::unique_ptr<Resource> fetch(const std::string& name)
{
    return ResourceManager::getInstance()->getResource(name);
}

/// Whether the bytes are a JPEG stream cut before its end marker, which the decoder would fill with grey.
bool isCutJpeg(const std::string& bytes)
{
    // Where plain char is signed, the byte 0xFF reads as -1 and would never equal 0xFF; the cast
    // prevents that.
    const auto byte = [&bytes](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const size_t n = bytes.size();
    // FF D8 marks a JPEG, and FF D9 must be its last two bytes. Three bytes FF D8 FF count as cut,
    // while a PNG, starting with 89 50, is never reported.
    return n >= 2 && byte(0) == 0xFF && byte(1) == 0xD8 && (n < 4 || byte(n - 2) != 0xFF || byte(n - 1) != 0xD9);
}

/// The resource's image as stored (-1) or as colour (1); throws for a missing, cut or undecodable resource.
cv::Mat fetchImage(const std::string& name, int flags)
{
    const std::unique_ptr<Resource> resource = fetch(name);
    CHECK(resource->good()) << "Could not read resource " << name;
    const std::string bytes = resource->extractData();
    // Has to come before decoding, since a cut JPEG can still yield a non-empty image and pass the
    // check below.
    CHECK(!isCutJpeg(bytes)) << "Cut image " << name;
    cv::Mat image = bufferToImage(name, bytes, flags);
    CHECK(!image.empty()) << "Could not decode image " << name;
    return image;
}

// The stream belongs to the resource, so the caller keeps the pointer alive while reading. Passing
// the same pointer again destroys the previous resource and its stream.
std::istream& fetchStream(std::unique_ptr<Resource>& resource, const std::string& name)
{
    resource = fetch(name);
    CHECK(resource->good()) << "Could not read resource " << name;
    return resource->getStream();
}

/// Logs the start line, runs the load, publishes the group with its outcome and logs the time.
template <typename Load>
void loadGroup(ResourceGroup& group, const char* startLine, Load load)
{
    LOG(INFO) << startLine;
    const int64 start = cv::getTickCount();
    // Everything is caught so that the group is published on failure too; otherwise a waiting
    // thread would block for good. The exception goes no further, so the caller carries on with
    // its next group.
    try {
        load();
    } catch (...) {
        LOG(ERROR) << startLine << " failed";
        group.publish(std::current_exception());
        return;
    }
    group.publish();
    // Ticks divided by ticks per second, so the logged time is in seconds.
    LOG(INFO) << "done: " << static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency();
}

} // namespace

// A null pointer means success. Outcome and flag are set under one lock, so a waiter that sees the
// flag also sees the failure.
void ResourceGroup::publish(std::exception_ptr loadFailure)
{
    std::lock_guard lock(mutex);
    failure = std::move(loadFailure);
    loaded = true;
    condition.notify_one();
}

void ResourceGroup::wait()
{
    std::unique_lock lock(mutex);
    // The predicate covers a group published before the wait began, as well as spurious wake-ups.
    condition.wait(lock, [this] { return loaded; });
    // The failure stays stored, so every later wait on this group throws it again.
    if (failure)
        std::rethrow_exception(failure);
}

// True after a failed load as well, which is why shouldLoad does not try such a group again.
bool ResourceGroup::isLoaded() const
{
    std::lock_guard lock(mutex);
    return loaded;
}

std::string mainNetworkFilename(int netType)
{
    switch (netType) {
    case 0: return "net.bin";
    case 1: return "netc.bin";
    case 2: return "net_fast.bin";
    default: LOG(FATAL) << "Unknown net type!";
    }
}

CachedResources::CachedResources(const HeadPipelineParameters& parameters) : parameters(parameters) {}

std::string CachedResources::subtypeFolder() const
{
    const int subtype = subtypeOf(parameters);
    // Guards the array index on the next line against a subtype outside the name table.
    CHECK(subtype >= 0 && subtype < static_cast<int>(HeadPipelineSubtypeName.size())) << "Unknown head subtype";
    return pathJoin(filenames::templatesFolder, HeadPipelineSubtypeName[subtype]);
}

// These names serve both as filenames and as keys, so the template's own maps and the shared ones
// can be matched by name.
std::vector<std::string> CachedResources::materialMaps() const
{
    std::vector<std::string> maps;
    if (parameters.withMetallicMap)
        maps.push_back(filenames::templateMetallicMapFilename);
    if (parameters.withRoughnessMap)
        maps.push_back(filenames::templateRoughnessMapFilename);
    return maps;
}

void CachedResources::stopLoading()
{
    // Looked at only between groups: a load in progress runs to its end, and skipped groups stay
    // unpublished, so a wait on one of them would not return.
    stopped = true;
}

bool CachedResources::shouldLoad(const ResourceGroup& group) const
{
    return !group.isLoaded() && !stopped;
}

void CachedResources::loadPipelineResources()
{
    if (shouldLoad(faceNetworks))
        loadFaceNetworks();
    if (parameters.removeSmile && shouldLoad(smileRemoval))
        loadSmileRemovalNetwork();
    if (shouldLoad(mainNetwork))
        loadMainNetwork();
}

void CachedResources::loadSubtypeResources()
{
    // The route decides what is needed; a group it does not use is never published by this call.
    const HeadRoute route = routeOf(parameters);
    if (route.usesTemplate && shouldLoad(templates))
        loadTemplates();
    if (route.usesBlendshapes && shouldLoad(blendshapes))
        loadBlendshapeResources();
    if (route.usesMasks && shouldLoad(texturesAndMasks))
        loadTexturesAndMasks();
}

void CachedResources::loadFaceNetworks()
{
    loadGroup(faceNetworks, "Loading face networks resources...", [this] {
        landmarksDetector.loadResources();
        faceDetector.loadResources();
    });
}

void CachedResources::loadSmileRemovalNetwork()
{
    loadGroup(smileRemoval, "Loading remove smile resources...", [this] {
        read_net(pathJoin(filenames::deepLearingResourcesFolder, "smile_removal_net.bin"), smileRemovalNet);
    });
}

void CachedResources::loadMainNetwork()
{
    loadGroup(mainNetwork, "Loading main net resources...", [this] {
        read_net(pathJoin(filenames::deepLearingResourcesFolder, mainNetworkFilename(parameters.netType)), mainNet);
        const std::string shapeName = pathJoin(filenames::deepLearingResourcesFolder, headShapeModesFilename);
        const std::unique_ptr<Resource> shape = fetch(shapeName);
        CHECK(shape->good()) << "Could not read resource " << shapeName;
        headShapeModes = parseHeadShapeModes(shape->extractData());
    });
}

void CachedResources::loadTemplates()
{
    loadGroup(templates, "Loading nicp resources...", [this] {
        const std::string folder = subtypeFolder();
        std::unique_ptr<Resource> resource;
        quillet::loadModelFromBinPLY(fetchStream(resource, pathJoin(folder, filenames::templateNicpFilename)),
                                     &templateNicpVertices, nullptr, &templateNicpFaces, nullptr, nullptr, nullptr,
                                     nullptr, &templateNicpVerticesWeights);
        // The nicp template must bring one weight per vertex; only the full template below gets
        // default weights.
        CHECK(templateNicpVertices.size() == templateNicpVerticesWeights.size());

        // Loads straight into the cache, so a failure further down leaves the mesh partly filled;
        // waiters get the exception instead.
        Mesh& mesh = alignedTemplateMesh;
        std::string textureName;
        quillet::loadModelFromBinPLY(fetchStream(resource, pathJoin(folder, filenames::templateFullFilename)),
                                     &mesh.vertices, nullptr, &mesh.faces, &mesh.parametrization.uvMapping,
                                     &textureName, nullptr, nullptr, &mesh.verticesWeights);
        quillet::loadModelFromBinPLY(fetchStream(resource, pathJoin(folder, filenames::templateLandmarksFilename)),
                                     &templateLandmarks, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (mesh.verticesWeights.size() != mesh.vertices.size()) {
            mesh.verticesWeights.assign(mesh.vertices.size(), 1.0f);
            LOG(WARNING) << "alignedTemplateMesh vertices weights set to 1.0!";
        }

        // A template without a texture keeps fractions as texture coordinates and takes no material maps, whose
        // size could not be checked.
        if (textureName.empty())
            return;
        // The name comes from the model file, so it is tested before being used to fetch anything.
        if (!isSafeRelativePath(textureName))
            throw std::runtime_error("template texture name leaves the resource folder: " + textureName);
        // The header names the texture by its whole resource name.
        const std::unique_ptr<Resource> texture = fetch(textureName);
        // A missing texture does not fail the group: the template is then treated like one without
        // a texture, with its coordinates left as fractions.
        if (!texture->good()) {
            LOG(WARNING) << "template texture " << textureName << " is missing";
            return;
        }
        mesh.parametrization.texture = resourceToImage(*texture, -1);
        CHECK(mesh.faces.size() == mesh.parametrization.uvMapping.size());
        CHECK(!mesh.parametrization.texture.empty());
        CHECK_EQ(mesh.parametrization.texture.type(), CV_8UC3);
        // Turns the fractions into pixel positions, which takes the texture's size and must happen
        // exactly once.
        denormalizeMapping(mesh.parametrization.uvMapping, mesh.parametrization.texture);
        if (!routeOf(parameters).usesMasks)
            return;
        for (const std::string& name : materialMaps()) {
            cv::Mat map = fetchImage(pathJoin(folder, name), -1);
            // The maps are addressed with the same pixel coordinates as the texture, so a map of
            // another size would be sampled in the wrong places.
            CHECK(map.size() == mesh.parametrization.texture.size()) << name;
            mesh.additionalTextures[name] = map;
        }
    });
}

void CachedResources::loadBlendshapeResources()
{
    loadGroup(blendshapes, "Loading blendshapes resources...", [this] {
        // Duplicate set names are dropped first, so no set is fetched twice.
        for (const std::string& set : uniqueBlendshapeSetNames(parameters.blendshapeSets)) {
            if (!isSafeRelativePath(set))
                throw std::runtime_error("blendshape set name leaves the resource folder: " + set);
            const std::string setFolder = pathJoin(filenames::blendshapesFolder, set);
            for (const std::string& file :
                 {std::string("vertices.ply"), filenames::blendshapesPreprocessedModelFilename,
                  filenames::blendshapesNamesListFilename})
                loadResource(blendshapesResources, pathJoin(setFolder, file));

            // The reference survives the insertions below, because a std::map does not move its
            // existing elements.
            Resource& list = *blendshapesResources.at(pathJoin(setFolder, filenames::blendshapesNamesListFilename));
            if (!list.good())
                continue; // the precomputation reports the missing set
            std::vector<std::string> names;
            std::istream& stream = list.getStream();
            loadLinesFromTextFile(stream, names);
            // Reading to the end leaves the stream's state flags set, and a failed stream ignores
            // seekg. Clearing and rewinding lets the list be read again from the start.
            stream.clear();
            stream.seekg(0);
            for (const std::string& name : names) {
                if (!isSafeRelativePath(name))
                    throw std::runtime_error("blendshape name leaves the resource folder: " + name);
                const std::string shape = pathJoin(setFolder, filenames::blendshapesFolder, name);
                loadResource(blendshapesResources, shape);
                // A listed name is tried as written, then with the extension: "jawOpen" falls back
                // to "jawOpen.ply". The unusable first entry stays in the map, and the second is
                // stored without a test, so readers have to check good().
                if (!blendshapesResources.at(shape)->good())
                    loadResource(blendshapesResources, shape + ".ply");
            }
        }
    });
}

void CachedResources::loadTexturesAndMasks()
{
    loadGroup(texturesAndMasks, "Loading textures and masks resources...", [this] {
        const std::string folder = subtypeFolder();
        // The mask keeps its stored channels and depth, while the occlusion mask is forced to
        // colour. If any image here is missing, the whole group fails.
        templateMask = fetchImage(pathJoin(folder, filenames::templateMaskFilename), -1);
        ambientOcclusionMask = fetchImage(pathJoin(folder, filenames::ambientOcclusionsMaskFilename), 1);
        const std::string sharedFolder = pathJoin(filenames::templatesFolder, "shared");
        for (const std::string& name : materialMaps())
            sharedTextures[name] = fetchImage(pathJoin(sharedFolder, name), -1);
    });
}

void loadPipelineResources(CachedResources& cache)
{
    cache.loadPipelineResources();
}

void loadSubtypeResources(CachedResources& cache)
{
    cache.loadSubtypeResources();
}

void loadResource(std::map<std::string, std::unique_ptr<Resource>>& resources, const std::string& name)
{
    // Replaces an earlier entry of that name and stores unusable resources too, leaving the good()
    // test to the reader.
    resources[name] = fetch(name);
}

void joinThreads(std::vector<std::thread>& threads)
{
    // Joining a thread that was already joined or never started would throw, hence the test. The
    // finished threads stay in the vector, so a second call does nothing.
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
}

} // namespace vendrill
