#pragma once

// The animated-face texturing driver and its workers: one photo and a face model fitted to it become the finished
// avatar mesh, texture, haircut and expression files. The template mesh is deformed on worker threads while the
// texture is built on the caller's thread; the workers meet the driver only at their start and join.

#include "animated_face/TexturingParams.h"
#include "config/AnimatedFacePipelineParameters.h"
#include "core/Mesh.h"
#include "fitting/AvatarContours.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <json/value.h>
#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

/// Builds the avatar in `mesh` (given empty) from the photo (8-bit BGR), its 68 landmarks and camera (both in the
/// photo's pixel indices, pixel j's centre at j) and the fitted face-model vertices (refined in place along the face
/// contours), writing the files into `outputFolder` when the parameters' `saveFiles` is set, and adding colours and
/// landmarks to `avatarInfo`. `photoMask` (255, photo size) is restricted to the rendered face and eroded. Progress
/// goes from 0.01 to 0.99. Every worker started is joined before the call returns or throws; the first failure, the
/// driver's or a worker's, is the one thrown.
void image2avatar(const cv::Mat& photo, cv::Mat& photoMask, const std::vector<cv::Point2f>& landmarks,
                  const PinholeCamera& camera, std::vector<cv::Point3f>& transformedNicpVertices,
                  const std::string& outputFolder, vendrill::Mesh& mesh, Json::Value& avatarInfo,
                  const AnimatedFacePipelineParameters& parameters, std::function<void(float)> progressCallback);

/// The face mesh seen through the photo's camera, as its visibility is judged: coverage, nearest face and depth, as
/// `renderMesh` gives them, of the photo's pixels in `rect`, each drawn through the point where the camera puts its
/// centre.
void renderPhotoView(const vendrill::Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose, cv::Rect& rect,
                     cv::Mat& mask, cv::Mat& faceIds, cv::Mat& depth);

/// Worker 1: moves the template mesh onto the fitted face model (through the matches when there are any).
void runInitialTransformMesh(vendrill::Mesh& mesh, const std::vector<MatchInfo>& matches,
                             const std::vector<cv::Point3f>& templateNicpVertices,
                             const std::vector<std::vector<size_t>>& templateNicpFaces,
                             std::vector<cv::Point3f>& transformedNicpVertices, const TexturingParams& params);

/// Worker 2: eye colours (and for the styled subtypes the template's recoloured eyes), the skin colour when
/// `skinMask` is given, the photo's pose from the landmarks and the texels' face lists.
void runInitialTransformTexture(const vendrill::Mesh& faceMesh, const cv::Mat& textureSizeImage,
                                const std::vector<cv::Point3f>& modelVertices,
                                const std::vector<std::vector<size_t>>& modelFaces, const cv::Mat& photo,
                                const std::vector<cv::Point2f>& landmarks, const PinholeCamera& camera,
                                cv::Scalar& skinColor, cv::Mat* skinMask, cv::Scalar& irisColor,
                                cv::Scalar& scleraColor, std::vector<cv::Point2f>& cleanedLandmarks,
                                std::vector<cv::Point3f>& modelLandmarks, PoseRT& photoPose,
                                std::vector<std::vector<size_t>>& pixels2faces,
                                const AnimatedFacePipelineParameters& parameters);

/// Worker 3: shrink, shape modifications, scale, neck, the level-of-detail mesh, welding; then, when files are
/// saved, the mesh, the haircuts and the expression sets. Throws when a file cannot be written.
void runFinalTransformMesh(vendrill::Mesh& mesh, vendrill::Mesh& lodMesh,
                           const std::vector<cv::Point3f>& initialTemplateVertices,
                           std::vector<cv::Point3f>* haircutsTemplateVertices, const std::string& outputDir,
                           const AnimatedFacePipelineParameters& parameters, const TexturingParams& params);

/// Writes the mesh (with `saveFullMesh` also faces and texture points, as fractions of the texture) naming
/// `texturePath` as its texture. FBX cannot be written, which throws. Throws when the file cannot be written.
void runSaveMesh(const vendrill::Mesh& mesh, const std::string& meshPath, const std::string& texturePath,
                 bool saveFullMesh);
/// One file per texture index, named in index order. Throws on an index without a name or a failed write.
void runSaveSplittedMeshes(const vendrill::Mesh& mesh, const std::string& outputDir,
                           const std::vector<std::string>& meshFilenames, bool saveFullMesh);

/// The mesh carried along the fitted face model (template NICP mesh before and after), turned into the stored
/// system, then expressed through the decomposition of the resource "templates/blendshapes.bin" (10 rounds) and
/// rebuilt to follow it exactly; writes "coeffs.json" (the decomposition's members and the photo's iris and sclera
/// colours, 0..255) and "model.ply" naming "model.jpg". Throws when a file cannot be written.
void runTransformAndDecomposition(vendrill::Mesh& mesh, const std::vector<cv::Point3f>& templateNicpVertices,
                                  const std::vector<std::vector<size_t>>& templateNicpFaces,
                                  const std::vector<cv::Point3f>& transformedNicpVertices, const cv::Mat& photo,
                                  const std::vector<cv::Point2f>& landmarks, const std::string& outputDir,
                                  bool saveFullMesh);
