#pragma once

// The animated-face pipeline's resources, made from the open body's head: its full and fit templates, their images,
// the morphable face model, the geometry network, the expression sets, haircuts and shape modifications.
//
// The library carries fixed tables tied to these meshes: the faces of its 68 face points (fit and full template), the
// eleven cheek contours of the fit template and the lid-to-eyeball links of the full template. The builder reorders
// our vertices and faces so that those numbers land on the features they stand for.
//
// Frame: that of `OpenBody` (metres, +y up, the face towards +z, +x the head's left).

#include "resources/ExpressionFiles.h"
#include "resources/GraphModel.h"
#include "resources/HeadTemplate.h"
#include "resources/TemplateImages.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace vendrill::resources {

/// The pipeline's subtypes that ship, with their template folders.
inline constexpr const char* animatedFaceStyledFolder = "templates/vendrill/legacy_styled";
inline constexpr const char* animatedFaceLegacyFolder = "templates/base/legacy";

/// Texture layout: the photo's rectangle, the eye picture and the side of the square texture.
inline const cv::Rect animatedFacePhotoRect{0, 0, 1536, 1536};
inline const cv::Rect animatedFaceEyeRect{0, 1536, 512, 512};
/// Centre of the eye picture inside its rectangle, and its radii in pixels.
inline const cv::Point animatedFaceEyeCentre{255, 256};
inline constexpr int animatedFaceIrisRadius = 100;
inline constexpr int animatedFaceScleraRadius = 107;

/// Counts that the library's tables need.
inline constexpr size_t fitTemplateLeastVertices = 3450;
inline constexpr size_t fitTemplateLeastFaces = 6209, fitTemplateMostFaces = 7748;
inline constexpr size_t fullTemplateLeastFaces = 18317, fullTemplateMostFaces = 24479;
inline constexpr size_t fullTemplateLeastVertices = 7157;

struct AnimatedFaceTemplate {
    /// The full template: skin, teeth, tongue and eyeballs, reordered for the library's tables. Texture points in
    /// pixels of the square texture.
    HeadTemplate head;
    /// Per full vertex: -1 where the fit anchors it (it equals a fit vertex bit for bit), 1 where it stays at the
    /// template while the neck may not change (the bottom of the neck), 0 where it only follows.
    std::vector<float> weights;
    /// The fit template: the front of the face, its vertices copied bit for bit from the full template.
    std::vector<cv::Point3f> fitVertices;
    TriangleFaces fitFaces;
    /// Full vertex of each fit vertex.
    std::vector<size_t> fitToFull;
};

/// Builds the template from the head template of the mobile layout. Throws RuleBreach when a rule cannot be met.
AnimatedFaceTemplate buildAnimatedFaceTemplate(const HeadTemplate& mobile);

/// Checks the rules that the pipeline's tables and stages rely on; throws RuleBreach naming the first broken one.
void checkAnimatedFaceTemplate(const AnimatedFaceTemplate& face);

/// Texture, mask, teeth mask and ambient occlusion of the square layout, made from the mobile template's images.
struct AnimatedFaceImages {
    cv::Mat texture;
    cv::Mat mask;
    cv::Mat teethMask;
    cv::Mat ambientOcclusion;
    cv::Mat browsMask;
};
AnimatedFaceImages paintAnimatedFaceImages(const AnimatedFaceTemplate& face, const TemplateImages& mobileImages);
void checkAnimatedFaceImages(const AnimatedFaceTemplate& face, const AnimatedFaceImages& images);

/// A morphable face on the fit template: the mean and K components (metres per unit coefficient).
struct FaceModel {
    std::vector<cv::Point3f> mean;
    std::vector<std::vector<cv::Point3f>> components;
};
/// Principal components of the body's head and face targets on the fit template's skin; the teeth, the tongue and the
/// hidden skin follow the visible skin around them.
FaceModel buildFaceModel(const OpenBody& body, const AnimatedFaceTemplate& face, int components);

/// The geometry network: the open landmark model at 224 x 224 behind the input's normalisation, its 468 points followed
/// by a linear layer onto the face model's coefficients (`weights` K x 1404, `bias` 1 x K) and one onto the field of
/// view (`fovWeights` 1 x 1404, `fovBias`, -1..1 for 20..90 degrees). Input "input_1": red, green, blue as
/// (v / 255 - mean) / sd.
Net buildGeometryNetwork(const GraphModel& mesh, const cv::Mat& weights, const cv::Mat& bias, const cv::Mat& fovWeights,
                         float fovBias);
/// The name of the layer that gives the geometry network's 468 points.
std::string geometryPointsLayer(const Net& network);

/// The fitted last layers of the geometry network, as tools/training/face_shape.py writes them.
struct GeometryLayers {
    cv::Mat weights, bias, fovWeights;
    float fovBias = 0.f;
};
/// Reads the file; throws for one that is not whole or whose sizes are not K x 1404.
GeometryLayers readGeometryLayers(const std::string& path, int components);

/// Writes the whole resource folder in plain form under `rootFolder`: both subtypes' templates, the face model, the
/// geometry network (from the open landmark model in `modelsFolder`, with the fitted layers of `geometryLayersPath`
/// or, when it is empty, zero weights), face analysis, expression sets, haircuts, shape
/// modifications and the resource list. Throws RuleBreach before writing a file that breaks a rule.
/// The haircuts are the open body's hair meshes in `looksFolder`; with `haircutSheetPath`, a picture of each on the
/// template, from the front and at 35 degrees, is left there for a look by eye.
void writeAnimatedFaceResources(const OpenBody& body, const std::string& looksFolder, const std::string& modelsFolder,
                                const std::string& geometryLayersPath, const std::string& rootFolder,
                                const std::string& haircutSheetPath);

} // namespace vendrill::resources
