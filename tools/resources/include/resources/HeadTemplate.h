#pragma once

// The head template: head, neck and the top of the shoulders of the open body, with the mouth cavity, teeth, tongue
// and two eyeballs, in the head frame of `OpenBody` (metres, +y up, face towards +z, +x the head's left).

#include "resources/OpenBody.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace vendrill::resources {

/// Body vertices of the 68 face points in their standard order, found once with our face networks on a flat-shaded
/// front rendering of the skin, the way the pipeline finds them on a predicted head. -1: a jaw point on the
/// silhouette, which the fit leaves out.
inline constexpr std::array<int, 68> landmarkBodyVertices{
    -1,   -1,   -1,    -1,   -1,   -1,   5165, 5167, 5211, 11824, 11833, -1,   -1,   -1,   -1,   -1,   -1,
    5261, 5260, 231,   223,  208,  6983, 6980, 7004, 7005, 11869, 133,   5063, 5134, 5054, 288,  332,  311,
    7093, 7088, 4851,  1057, 55,   64,   1097, 1068, 6851, 7791,  7775,  7753, 7760, 7789, 412,  5352, 457,
    455,  7219, 11954, 7174, 7239, 7245, 496,  490,  484,  415,   462,   468,  7221, 7246, 7228, 523,  517};

/// Fixed vertices of the full template: the level of the head joint and the level of the chest.
inline constexpr int headLevelVertex = 2309;
inline constexpr int chestLevelVertex = 2477;
/// Each eyeball is a piece of exactly this many faces; no other piece has as many.
inline constexpr int eyeballFaces = 840;
/// Layer labels of the scalp and of the ears.
inline constexpr float scalpLayer = 0.f;
inline constexpr float earLayer = 1.f;
/// Side of the template texture and of its masks, in pixels.
inline constexpr int templateTextureSide = 2048;

enum class TemplatePart { skin, upperTeeth, lowerTeeth, tongue, leftEye, rightEye };

using TriangleFaces = std::vector<std::vector<size_t>>;
/// Per face, one texture point per corner, in texture pixels (x right, y down).
using CornerUvs = std::vector<std::vector<cv::Point2d>>;

struct HeadTemplate {
    std::vector<cv::Point3f> vertices;
    /// Triangles, counter-clockwise seen from outside.
    TriangleFaces faces;
    CornerUvs uvs;
    std::vector<TemplatePart> parts;
    /// The body vertex each template vertex comes from, or -1 for a vertex the body does not have (the eyeballs).
    std::vector<int> bodyVertex;
    /// Layer label per vertex: `scalpLayer` where hair grows, `earLayer` on the ears, NaN elsewhere. The pipeline
    /// keeps the layer that lies closest to the predicted head and drops the faces of every lower one, so a scalp
    /// that the fit could not lay onto the predicted hair gives way to the predicted head's own surface.
    std::vector<float> layers;
    /// Weight of each skin vertex in the fit: 1 where it is pulled onto the predicted head, 0 where it only follows
    /// (ears, mouth and eye rims, the insides of the mouth and the eye sockets).
    std::vector<float> fitWeights;
    /// Per skin vertex: true where it cannot be seen from outside (the insides of the mouth, nostrils and eye
    /// sockets, and what the ears hide).
    std::vector<bool> hidden;
    /// The 68 face points, standard order, on the skin; NaN for the points of the jaw that lie on the silhouette.
    std::vector<cv::Point3f> landmarks;
    /// Centres of the eyeballs, left then right.
    std::array<cv::Point3f, 2> eyeCentres;
    float eyeRadius = 0.f;
};

/// Texture layouts: the mobile template's, and the legacy template's, whose charts lie in the few areas that its
/// repacking keeps.
enum class TemplateLayout { mobile, legacy };

/// Builds the template from the body, in the mobile layout. Throws std::runtime_error when the body does not give a
/// sound template.
HeadTemplate buildHeadTemplate(const OpenBody& body);

/// The same template with its charts packed for another layout.
HeadTemplate withLayout(const HeadTemplate& head, TemplateLayout layout);

/// The fit template: the skin piece alone, same vertices in the same order as in the full template (so that its
/// weighted vertices equal the full template's bit for bit), with its weights.
struct FitTemplate {
    std::vector<cv::Point3f> vertices;
    TriangleFaces faces;
    std::vector<float> weights;
};
FitTemplate fitTemplateOf(const HeadTemplate& head);

/// Checks every rule that the pipeline relies on and throws std::runtime_error naming the first broken rule.
void checkHeadTemplate(const HeadTemplate& head);

/// How far along `direction` from `origin` the ray meets the triangle (a, b, c), in units of `direction`'s length;
/// NaN when it misses it or runs parallel to it. Negative distances lie behind the origin.
float rayTriangleDistance(const cv::Point3f& origin, const cv::Point3f& direction, const cv::Point3f& a,
                          const cv::Point3f& b, const cv::Point3f& c);

} // namespace vendrill::resources
