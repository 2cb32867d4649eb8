#pragma once

// The expression sets as the library reads them, the checks that a set must pass, and pictures of it.
//
// A set folder holds "list.txt" (the names, one a line), "vertices.ply" (the neutral head) and per shape
// blendshapes/<name>.ply: the neutral head deformed by the shape at full weight. Offsets shorter than 0.1 mm are
// written as none, so that every vertex a shape does not move is bit-equal to the neutral one.

#include "resources/Expressions.h"

#include <opencv2/core.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace vendrill::resources {

/// A resource that breaks one of the rules the library's pipelines depend on. `what()` starts with the rule's name.
class RuleBreach : public std::runtime_error {
public:
    RuleBreach(const std::string& rule, const std::string& detail);
    const std::string& rule() const { return rule_; }

private:
    std::string rule_;
};

inline constexpr const char* blendshapeSetRule = "blendshape sets";
/// Offsets shorter than this are written as none.
inline constexpr float smallestOffset = 0.0001f;

/// Writes the set into `folder` (created when missing) for the neutral head. Throws RuleBreach before writing when
/// the set breaks a rule that the files alone can show.
void writeShapeSet(const std::string& folder, const MappedHead& head, const ShapeSet& set);

/// Checks a set on its head: names in the expected order, one finite offset per vertex, no two shapes alike, every
/// shape but silence visible, each "Left" shape on the avatar's left and each "Right" one on its right, and each
/// blink closing its lid, also after the shapes are carried over onto a differently shaped head. Throws RuleBreach.
void checkShapeSet(const MappedHead& head, const Eyeballs& eyeballs, const ShapeSet& set,
                   const std::vector<std::string>& expectedNames);

/// The eyeball pixels that show in a frontal picture of the head, for the left and the right eye.
std::pair<int, int> visibleEyeballPixels(const MappedHead& head, const Eyeballs& eyeballs,
                                         const std::vector<cv::Point3f>& vertices);

/// A shaded picture of the head (vertices in its own order) turned `yawDegrees` about the vertical axis (positive
/// turns the face towards the avatar's left), the face filling most of a `size` square; zoomed in, the mouth, or with a
/// negative zoom the eyes.
cv::Mat renderHead(const MappedHead& head, const std::vector<cv::Point3f>& vertices, float yawDegrees, int size,
                   float zoom = 1.f);

/// All shapes at full weight, each from the front and at 35 degrees, labelled; the neutral head first.
cv::Mat contactSheet(const MappedHead& head, const std::vector<ShapeSet>& sets, int tileSize, int pairsPerRow = 6,
                     float zoom = 1.f);

} // namespace vendrill::resources
