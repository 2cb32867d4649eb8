#pragma once

// Skeletons, skinning, scene nodes and animations as the model files carry them between readers and writers.
// Quaternions are (x, y, z, w); key times are seconds.

#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <map>
#include <string>
#include <vector>

namespace vendrill {

/// One bone. Its local transform is translation, then rotation, then scale (T R S), relative to the parent.
struct Bone {
    Bone();
    Bone(const Bone& other);
    Bone& operator=(const Bone& other);
    Bone(Bone&&) noexcept = default;
    Bone& operator=(Bone&&) noexcept = default;
    ~Bone() = default;

    std::string name;
    int parent = -1;           ///< key of the parent bone in the same map; -1 for none
    std::vector<int> children; ///< keys of the child bones, each once
    /// 4 x 4 CV_32F, the 16 values in the column-major order of a glTF file: read row by row it is the transpose
    /// of the inverse bind matrix.
    cv::Mat inverseBindMatrix;
    cv::Mat extraMatrix; ///< empty; carried along with the rest
    cv::Mat translation; ///< 3 x 1 CV_32F
    cv::Mat rotation;    ///< 4 x 1 CV_32F quaternion x, y, z, w
    cv::Mat scale;       ///< 3 x 1 CV_32F
};

/// One skinning influence of a vertex.
struct BoneLink {
    int boneIndex = 0; ///< position in `BonesData::joints` (glTF); the bone id for SMD files
    float weight = 0;
};

struct BonesData {
    int rootBone = -1;                        ///< key of the root bone, -1 while none is set
    std::map<int, Bone> bones;                ///< the joints and all their ancestors, by glTF node index or SMD id
    std::vector<std::vector<BoneLink>> links; ///< per vertex; glTF data has four links a vertex
    std::vector<int> joints;                  ///< the skin's joints as glTF node indices
};

/// One scene node.
struct Node {
    std::string name;
    std::vector<int> children;
    PoseRT pose; ///< local rotation and translation relative to the parent
    cv::Point3f scale{1, 1, 1};
    bool isJoint = false;
    PoseRT inverseBindPose; ///< identity for nodes that are not joints
    int mesh = -1;
    int skin = -1;
};

/// The animated properties of one node; lists that are not empty hold one entry per key time.
struct NodeAnimation {
    int timeframeId = 0; ///< index into `Animation::timeframes`
    std::vector<PoseRT> poses;
    std::vector<cv::Point3f> scales;
    std::vector<float> quaternions;                    ///< four floats x, y, z, w per key
    std::vector<std::vector<float>> blendshapesCoeffs; ///< per key, one weight per morph target
};

struct Animation {
    std::string name;
    std::vector<std::vector<float>> timeframes; ///< ascending key times, shared by channels
    std::vector<NodeAnimation> nodesAnimation;  ///< indexed by node
};

/// Per key time, the full state of every bone keyed at that time.
using BoneAnimation = std::map<float, std::map<int, Bone>>;

} // namespace vendrill
