#pragma once
// Ties between an avatar head mesh and the head templates of the texturing stage: the contour lines of the NICP
// template, the template matches ("matches.bin") and the cut of the avatar along a template submesh.
//
// Matches file, little-endian: int32 record count, then 16-byte records of the fields below in order.
#include "core/Mesh.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

/// One head template mesh vertex tied to the point c0 + a (c1 - c0) + b (c2 - c0) of a triangle of the NICP template.
struct MatchInfo {
    std::int32_t meshVertexIndex = 0;
    std::int32_t templateFaceIndex = 0;
    float edgeWeight1 = 0; ///< a, along c0 -> c1
    float edgeWeight2 = 0; ///< b, along c0 -> c2
};

/// The eleven contours of seven NICP template vertices each.
void initializeAvatarContours(std::vector<std::vector<size_t>>& contours);

/// Re-places the contour vertices of the transformed template at the relative arc lengths they have on the template.
/// Throws when either list lacks a contour vertex.
void refindAlongContoursForAvatar(const std::vector<cv::Point3f>& templateNicpVertices,
                                  std::vector<cv::Point3f>& transformedNicpVertices);

/// A stream too short for the count gives an empty list; records that the bytes cannot hold throw.
void loadMatchesInfo(std::istream& stream, std::vector<MatchInfo>& matches);
void loadMatchesInfo(const std::string& path, std::vector<MatchInfo>& matches);
/// Throws when the file cannot be written.
void saveMatchesInfo(const std::string& path, const std::vector<MatchInfo>& matches);

/// The avatar faces whose centres lie within 1 cm of template faces that the submesh lists (same corners in the same
/// order), without those that hold a vertex no other selected face uses.
void extractSubmesh(const vendrill::Mesh& mesh, const std::vector<cv::Point3f>& templateVertices,
                    const std::vector<std::vector<size_t>>& templateFaces,
                    const std::vector<std::vector<size_t>>& templateSubmeshFaces,
                    std::vector<std::vector<size_t>>& faces);
