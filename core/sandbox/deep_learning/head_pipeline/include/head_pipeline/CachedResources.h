#pragma once

// Everything one head run reads from the resource folder, loaded by two background threads while the run works on
// the photo. Resources fall into groups; each group is published once under its own lock, and the run waits for a
// group only at the step that first needs it. A group whose load failed is published with the failure, which the
// waiting step rethrows, so a run never waits for a group that will not come.

#include "core/Mesh.h"
#include "engine/NetFile.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "head_pipeline/HeadShape.h"
#include "resource_system/Resource.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HeadPipelineParameters;

namespace vendrill {

/// One published group: the members it guards are written by its loader before `publish` and only read after
/// `wait` returned.
class ResourceGroup {
public:
    /// Marks the group loaded (with the failure, when there is one) and wakes the waiting thread.
    void publish(std::exception_ptr failure = nullptr);
    /// Blocks until the group is published; rethrows its load failure.
    void wait();
    bool isLoaded() const;

private:
    mutable std::mutex mutex;
    std::condition_variable condition;
    bool loaded = false;
    std::exception_ptr failure;
};

class CachedResources {
public:
    /// Loads nothing and starts no thread. The parameters must outlive the cache.
    explicit CachedResources(const HeadPipelineParameters& parameters);
    CachedResources(const CachedResources&) = delete;
    CachedResources& operator=(const CachedResources&) = delete;

    /// The face networks, the smile-removal network (only when smiles are removed) and the head network. Skips
    /// groups already loaded.
    void loadPipelineResources();
    /// The subtype's template, blendshape resources, masks and material maps, each group only when the subtype's
    /// route uses it. Skips groups already loaded.
    void loadSubtypeResources();
    /// Asks the loaders to leave the groups they have not started unloaded; a group's waiter then fails.
    void stopLoading();

    /// "templates/<subtype name>".
    std::string subtypeFolder() const;
    /// The material maps the parameters ask for: "metallic_map.jpg", then "roughness_map.jpg".
    std::vector<std::string> materialMaps() const;

    const HeadPipelineParameters& parameters;

    ResourceGroup faceNetworks;
    DANV2Inference landmarksDetector{false};
    FaceDetectorCNN faceDetector{false};

    ResourceGroup smileRemoval;
    fvec<net_layer> smileRemovalNet;

    ResourceGroup mainNetwork;
    fvec<net_layer> mainNet;
    /// The head's shape modes on the network's grid, published with the network.
    HeadShapeModes headShapeModes;

    /// The template: the fitting template and its landmarks, and the full template that the fit moves in place.
    ResourceGroup templates;
    std::vector<cv::Point3f> templateNicpVertices;
    std::vector<cv::Point3f> templateLandmarks;
    std::vector<std::vector<size_t>> templateNicpFaces;
    std::vector<float> templateNicpVerticesWeights;
    /// Texture coordinates in texture pixels when the template has a texture, else fractions.
    Mesh alignedTemplateMesh;

    ResourceGroup texturesAndMasks;
    cv::Mat templateMask;
    cv::Mat ambientOcclusionMask;
    std::map<std::string, cv::Mat> sharedTextures;

    ResourceGroup blendshapes;
    /// Undecoded resources of every requested set, by full resource name.
    std::map<std::string, std::unique_ptr<Resource>> blendshapesResources;

private:
    bool shouldLoad(const ResourceGroup& group) const;
    void loadFaceNetworks();
    void loadSmileRemovalNetwork();
    void loadMainNetwork();
    void loadTemplates();
    void loadBlendshapeResources();
    void loadTexturesAndMasks();

    std::atomic<bool> stopped{false};
};

void loadPipelineResources(CachedResources& cache);
void loadSubtypeResources(CachedResources& cache);

/// Stores the manager's resource under its name, replacing an earlier entry.
void loadResource(std::map<std::string, std::unique_ptr<Resource>>& resources, const std::string& name);

/// Joins every joinable thread of the list, in order.
void joinThreads(std::vector<std::thread>& threads);

/// The head network's file in "deep_learning" for a network kind: "net.bin", "netc.bin" or "net_fast.bin".
/// Throws for any other kind.
std::string mainNetworkFilename(int netType);
/// The head's shape modes beside the head networks in "deep_learning".
inline constexpr const char* headShapeModesFilename = "head_shape_modes.bin";

} // namespace vendrill
