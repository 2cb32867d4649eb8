#pragma once

// The open body mesh and its morph targets, read from the unpacked body package.
//
// Frame of everything given here (the head frame of our templates): metres, +y up, the face looks towards +z, +x is
// the body's own left, and the origin lies near the middle of the head: on the symmetry plane, at the height of the
// eyeball centres, halfway between the front and the back of the skull at that height.

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace vendrill::resources {

/// Files of the body package that the loader reads, relative to the package's root.
inline constexpr const char* openBodyMeshFile = "public/data/models/human_full_size.json";
inline constexpr const char* openBodyTargetsFile = "public/data/targets/targets.bin";
inline constexpr const char* openBodyTargetListFile = "src/json/targets/target-list.json";

/// One quad of the body. Corners run counter-clockwise seen from outside.
struct OpenBodyFace {
    std::array<int, 4> vertices{};
    /// Index into `OpenBody::materialNames()`; 0 is the skin.
    int material = 0;
    /// Texture coordinates per corner, 0..1, v rising upwards in the body's texture.
    std::array<cv::Point2f, 4> uvs{};
};

/// Offsets of every body vertex, metres, head frame.
using BodyOffsets = std::vector<cv::Point3f>;

class OpenBody {
public:
    /// Reads the mesh and the target list from `packageFolder`; the targets themselves are read on demand. Throws
    /// std::runtime_error naming the file on anything missing or malformed.
    explicit OpenBody(const std::string& packageFolder);

    const std::vector<cv::Point3f>& vertices() const { return vertices_; }
    const std::vector<OpenBodyFace>& faces() const { return faces_; }

    /// Names of the body's materials ("body", "helper-tongue", "helper-l-eye", ...), indexed by face material.
    const std::vector<std::string>& materialNames() const { return materialNames_; }
    /// Index of a material by name; throws std::runtime_error when there is none of that name.
    int material(const std::string& name) const;

    /// Where the head frame's origin lies in the body's own coordinates (decimetres, feet down).
    cv::Point3f originInBody() const { return originInBody_; }

    /// Names of the morph targets, sorted, as the package lists them without "data/targets/" and ".target", such as
    /// "expression/units/caucasian/mouth-open".
    std::vector<std::string> targetNames() const;
    bool hasTarget(const std::string& name) const { return targetIndex_.count(name) != 0; }

    /// The named target's offsets at full weight, one per body vertex. Throws std::runtime_error for an unknown name
    /// or a short targets file.
    BodyOffsets morphTarget(const std::string& name) const;

private:
    std::vector<cv::Point3f> vertices_;
    std::vector<OpenBodyFace> faces_;
    std::vector<std::string> materialNames_;
    cv::Point3f originInBody_;
    std::map<std::string, std::size_t> targetIndex_;
    std::string targetsPath_;
};

/// The distinct vertices that the faces of one material use, sorted.
std::vector<int> verticesOfMaterial(const OpenBody& body, int material);

} // namespace vendrill::resources
