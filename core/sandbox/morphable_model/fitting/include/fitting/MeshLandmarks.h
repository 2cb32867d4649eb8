#pragma once
// The 68 facial landmarks of head meshes, in mesh coordinates. A landmark without a place carries NaN: all three
// coordinates from `getMeshLandmarks`; (NaN, 0, 0) from the table for a row without a face, and x alone for a
// dropped landmark.
#include "core/Mesh.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vendrill {
class FaceDetectorCNN;
class DANV2Inference;
} // namespace vendrill

/// Renders the mesh through the camera (`pose` maps mesh into camera coordinates; no distortion), finds the face
/// on the rendering (the centred square when none is detected), runs the landmark network and lifts each landmark
/// through the depth map. With `snapToSurface` the lifted points move to the nearest surface point. The optional
/// outputs get the rendering's rectangle in the camera image, the rendering and the 2-D landmarks in its pixels.
void getMeshLandmarks(const vendrill::Mesh& mesh, const PoseRT& pose, const PinholeCamera& camera,
                      vendrill::FaceDetectorCNN& detector, vendrill::DANV2Inference& landmarksNetwork,
                      std::vector<cv::Point3f>& landmarks, bool snapToSurface, cv::Rect* renderRect, cv::Mat* rendering,
                      std::vector<cv::Point2f>* landmarks2d);

/// The landmarks of a mesh of the template topology from a table of faces and barycentric weights (`secondTopology`
/// picks the second template's face order). Without `keepAllLandmarks`, landmarks 8, 17 and 26 lose their x.
void mesh2landmarks_new(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                        std::vector<cv::Point3f>& landmarks, bool keepAllLandmarks, bool secondTopology);

/// The same from the earlier table, which drops the nose and lips too (8, 17, 26, 31 to 35 and 60 to 67).
void mesh2landmarks(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                    std::vector<cv::Point3f>& landmarks, bool keepAllLandmarks, bool secondTopology);
/// The same for a mesh file (format by its extension). Throws when it cannot be read.
void mesh2landmarks(const std::string& path, std::vector<cv::Point3f>& landmarks, bool keepAllLandmarks,
                    bool secondTopology);

/// Among the faces flagged `value`, keeps the largest edge-connected patch (the first of equals) and flags the others
/// `newValue`.
void markConnectedFaces(const std::vector<std::vector<size_t>>& faces, std::vector<uint8_t>& flags, uint8_t value,
                        uint8_t newValue);

/// The part of a mesh inside an axis-aligned box (bounds included; a vertex with a NaN is outside): the inside
/// vertices in order, and the faces whose corners are all inside, renumbered, with their texture coordinates when
/// `uvMapping` is given (then `selectedUvMapping` must be too).
void selectFacesInBoundingBox(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                              const std::vector<std::vector<cv::Point2d>>* uvMapping,
                              std::vector<cv::Point3f>& outVertices, std::vector<std::vector<size_t>>& outFaces,
                              std::vector<std::vector<cv::Point2d>>* selectedUvMapping, const cv::Point3f& minCorner,
                              const cv::Point3f& maxCorner);

/// Cuts the target mesh file down to the part that the selection mesh marks on the source mesh, by exact
/// positions: with as many source as target vertices by index, else through the target vertex's twin in the
/// source (a target vertex without one is kept). Writes a binary PLY with the weights and texture coordinates kept.
void transferSelectionApp(const std::string& selectionPath, const std::string& sourcePath,
                          const std::string& targetPath, const std::string& outputPath);
