#pragma once

// The head's expressions: the 51 face shapes of the face tracker and the 15 mouth shapes of speech.
//
// They are composed on the open body's own vertices from its expression units (each a morph target of one facial
// action), split into left and right halves with smooth masks where the units are symmetric, and sculpted with
// smooth masks where no unit fits. Gathering them onto a template through its per-vertex body map gives the
// shapes in the template's order; the eyeballs, which turn rather than deform, are turned there.
//
// Frame: metres, +y up, face towards +z, +x the avatar's left.

#include "resources/OpenBody.h"

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

namespace vendrill::resources {

/// The face tracker's shape names, sorted by name.
extern const std::array<const char*, 51> mobileShapeNames;
/// The mouth shapes in our lip-sync order; silence comes last.
extern const std::array<const char*, 15> visemeNames;

/// A set of shapes: one offset per vertex and shape, in metres.
struct ShapeSet {
    std::vector<std::string> names;
    std::vector<std::vector<cv::Point3f>> offsets;
};

/// What each body vertex belongs to, as far as the expressions care.
enum class FaceRegion { skin, upperTeeth, lowerTeeth, tongue, eye, other };

/// The body's vertices, their parts and the expression units ("mouth-open", "eye-left-closure", ...).
struct ExpressionBody {
    std::vector<cv::Point3f> vertices;
    std::vector<FaceRegion> parts;
    /// The vertices that share an edge of the skin with each vertex.
    std::vector<std::vector<int>> skinNeighbours;
    /// The faces of the teeth and the tongue (a triangle repeats its last corner).
    std::vector<std::array<int, 4>> mouthPartFaces;
    std::vector<std::string> unitNames;
    std::vector<std::vector<cv::Point3f>> units;

    /// The unit's offsets; throws std::runtime_error naming a unit that the body lacks.
    const std::vector<cv::Point3f>& unit(const std::string& name) const;
};

/// Reads the vertices, parts and expression units of one of the body's ethnic variants ("caucasian").
ExpressionBody loadExpressionBody(const OpenBody& body, const std::string& variant = "caucasian");

/// The two sets on the body's vertices, in their name orders. The eyeballs do not move here.
ShapeSet composeMobileShapes(const ExpressionBody& body);
ShapeSet composeVisemes(const ExpressionBody& body);

/// A head mesh in the template's vertex order with, per vertex, the body vertex that it stands for (-1: none).
struct MappedHead {
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<int> bodyVertex;
};

/// The vertices of the two eyeballs, the pieces of exactly 840 faces, told apart by the sign of x. Throws when
/// there are not exactly one left and one right.
struct Eyeballs {
    std::vector<size_t> left, right;
};
Eyeballs findEyeballs(const MappedHead& head);

/// The set on the head's vertices. A vertex without a body vertex takes the offsets of the nearest vertex that has
/// one; eyeball vertices take none, and the eye-look shapes turn the eyeballs about their centres.
ShapeSet gatherOntoHead(const ShapeSet& onBody, const MappedHead& head, const Eyeballs& eyeballs);

} // namespace vendrill::resources
