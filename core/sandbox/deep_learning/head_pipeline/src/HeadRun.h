#pragma once

// The record of one head run and its stages. Every stage reads and writes the record alone; the run function in
// HeadPipeline.cpp calls them in order and reads as the pipeline's table of contents.

#include "HeadParameters.h"
#include "head_pipeline/CachedResources.h"
#include "head_pipeline/HeadBlendshapes.h"
#include "head_pipeline/HeadShape.h"

#include "core/Mesh.h"
#include "fitting/MeshRetopology.h"
#include "io/Skeleton.h"
#include "texture_tools/LipsInfo.h"
#include "texture_tools/TextureRepacker.h"
#include "utils/PoseRT.h"

#include <json/value.h>
#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vendrill {

/// Result codes of a run besides 0.
inline constexpr int headRunFailed = 1;
inline constexpr int headRunEmptyPhoto = 13;
inline constexpr int headRunNetworkFailed = 14;
inline constexpr int headRunFaceAnalysisFailed = 26;

/// Ends the run early with a result code of its own, and what the user reads about it (the library's last error).
struct HeadRunStop {
    int code;
    std::string message;
};

/// The run's background threads. A worker's exception is kept and rethrown on the run's thread when it is joined,
/// so a failing worker ends the run with a failure instead of ending the process.
class HeadWorkers {
public:
    enum Slot {
        pipelineLoader,
        subtypeLoader,
        blendshapesComputation,
        motionCapture,
        blendshapesPrecomputation,
        photoHair,
        cropHair,
        headColours,
        slotCount
    };

    HeadWorkers() = default;
    HeadWorkers(const HeadWorkers&) = delete;
    HeadWorkers& operator=(const HeadWorkers&) = delete;
    /// Joins whatever still runs; failures found here are only logged.
    ~HeadWorkers();

    /// Each slot is started at most once.
    void start(Slot slot, std::function<void()> work);
    /// Joins the slot (a never started slot is fine) and rethrows the worker's failure.
    void join(Slot slot);
    /// Joins every slot without rethrowing.
    void joinAll() noexcept;

private:
    std::array<std::thread, slotCount> threads;
    std::array<std::exception_ptr, slotCount> failures;
};

/// Texture layout of the predicted head, in texture pixels.
struct TextureLayout {
    cv::Rect faceRect;
    cv::Rect bottomRect;
    cv::Point2d labelPoint;
};

struct HeadRun {
    HeadRun(const HeadPipelineParameters& parameters, std::string imagePath, std::string outputFolder,
            std::function<void(float)> progress);
    HeadRun(const HeadRun&) = delete;
    HeadRun& operator=(const HeadRun&) = delete;
    /// Stops the loaders and joins every worker before any member goes.
    ~HeadRun();

    int subtype() const { return subtypeOf(parameters); }
    /// Whether files go to the output folder: asked for, and a folder was given.
    bool writesFiles() const { return parameters.saveFiles && !outputFolder.empty(); }
    /// Whether the outputs that are always written (texture, glTF, blendshapes) have a folder to go to.
    bool hasOutputFolder() const { return !outputFolder.empty(); }
    std::string outputPath(const std::string& name) const;

    const HeadPipelineParameters& parameters;
    const std::string imagePath;
    const std::string outputFolder;
    const std::function<void(float)> progress;

    HeadWorkers workers;
    CachedResources cache;
    Json::Value modelInfo;

    cv::Mat photo;              ///< 8-bit BGR, shorter side 960, sRGB
    float storedPhotoScale = 1; ///< pixels of `photo` per pixel of the photo as stored
    std::vector<cv::Point2f> detectedLandmarks2d;
    /// The landmark network's face mesh for those landmarks: x, y in pixels of `photo`, z the depth in its pixels.
    std::vector<cv::Point3f> faceMeshPoints;
    cv::Mat faceCrop;
    cv::Mat cropOutsideMask; ///< non-zero where the crop lies outside the photo; made for the relighting only

    cv::Mat colourMap;
    cv::Mat geometryMap;    ///< theta, y, r per grid cell
    HeadShapeFit headShape; ///< the head's shape fitted to the photo
    bool headShapeFitted = false;
    /// The face's chin point on the fitted head, in the grid's frame (y growing downwards); NaN before the fit.
    cv::Point3f fittedChin{NAN, NAN, NAN};
    cv::Mat hairVolume; ///< CV_32FC1 on the grid: how much each cell is grown hair, 0 to 1; empty when none grew
    cv::Mat skullMap;   ///< the geometry map as it was before the hair grew; empty when none grew
    /// The hair segmentation around the photo's face that the hair's volume is grown to: the mask (CV_8UC1) over the
    /// segmenter's crop and the 2 x 3 transform from the photo into that crop.
    struct PhotoHairSegmentation {
        cv::Mat mask;
        cv::Mat toCrop;
    } photoHair;
    /// The hair's colour in the head crop, as its own segmentation finds it (components -1 when it finds no hair);
    /// empty until measured.
    std::optional<cv::Scalar> cropHair;
    Mesh mesh;
    std::vector<std::vector<size_t>> originalVerticesIndices; ///< grid vertex of each simplified vertex
    cv::Point3f referencePoint;
    float minBottom = 0.25f;
    float maxBottom = -0.1f;
    float cutHeight = 0; ///< the bottom height just below which the head was cut
    TextureLayout layout;

    PoseRT centringPose;
    cv::Scalar irisColor{0, 0, 0, 0};
    cv::Scalar scleraColor{0, 0, 0, 0};
    cv::Scalar skinColor{0, 0, 0, 0};
    bool recolorsEyes = false;
    bool lipsNeeded = false;
    LipsInfoComputer lips;
    std::vector<cv::Point3f> meshLandmarks;

    HeadPipelineInternalParameters internalParameters;
    std::vector<cv::Point3f> templateVerticesAsLoaded;
    Mesh templateSubset;
    std::vector<float> templateWeights;
    std::map<std::string, cv::Mat> sharedTextures;
    std::vector<int> sourceTemplateIndices;

    TextureRepacker repacker;
    bool repackerActive = false;

    /// The sets to compute: backslashes turned into '/', each once.
    std::vector<std::string> blendshapeSets;
    BlendshapesData blendshapesDataMap;
    std::vector<std::vector<cv::Point3f>> exportedShapes;
    std::vector<std::string> exportedShapeNames;
    std::vector<size_t> splitSourceIndices;
    std::vector<Node> skeletonNodes;
    std::vector<cv::Vec<int, 4>> boneIndices;
    std::vector<cv::Vec<float, 4>> boneWeights;
};

// Photo and face analysis.
void readPhoto(HeadRun& run);
void findFaceLandmarks(HeadRun& run);
/// The head's texture takes the crop's colours at places fixed to the mean head, whose eyes, nose tip and chin lie
/// where the canonical face has them in the crop. A similarity over all the points leaves each face its own heights
/// there: a photo taken from a little above lowers the nose and raises the chin, and the nose was painted several
/// millimetres below the mesh's nose. The crop's rows are therefore moved, piecewise linearly, so that the face's eye
/// line, nose tip and chin land on the canonical rows; the crop's top and bottom rows stay.
struct FaceRows {
    /// Rows of the crop's top, the eye line, the nose tip, the chin and the crop's bottom; empty when the face keeps
    /// its similarity alone.
    std::vector<float> canonic;
    /// The same rows where the similarity alone puts them.
    std::vector<float> aligned;
    /// The row of the similarity's crop that a row of the registered crop shows, and back.
    float toAligned(float y) const;
    float fromAligned(float y) const;

private:
    static float piecewise(const std::vector<float>& from, const std::vector<float>& to, float y);
};
/// A span between two rows may grow or shrink by at most this factor; a face read so far out of proportion keeps
/// its similarity alone.
inline constexpr float maxRowStretch = 1.3f;
/// The rows of a face whose 68 points (CV_32FC2) the similarity puts at `aligned`, in a crop of `height` rows whose
/// canonical points are `canonic` (68 x 2, CV_32F).
FaceRows registeredFaceRows(const cv::Mat& aligned, const cv::Mat& canonic, int height);
/// Where the head crop puts a photo's 68 face points.
struct FaceCropAlignment {
    cv::Mat similarity; ///< 2 x 3: photo positions onto the crop's canonical points
    cv::Mat aligned;    ///< the points where the similarity puts them, CV_32FC2
    FaceRows rows;      ///< the similarity's crop rows registered on the canonical ones
    /// The points in the registered crop, CV_32FC2.
    cv::Mat cropLandmarks() const;
};
/// The alignment of the face's points onto the canonical points of a head crop of `size`.
FaceCropAlignment alignFaceCrop(const std::vector<cv::Point2f>& landmarks, cv::Size size);
void cutFaceCrop(HeadRun& run);
void removeCropLighting(HeadRun& run);

// Head mesh.
void predictHeadMaps(HeadRun& run);
/// The network decodes the mean head; this moves its geometry map to the head shape that the photo's 68 face points
/// show (head_pipeline/HeadShape.h); the colour map stays, each cell keeping its colour.
void fitHeadShapeToPhoto(HeadRun& run);
/// Segments the hair around the photo's face for the hair's volume. Needs the photo and its face points only, so it
/// runs beside the head network; the volume segments here itself when it was not done.
void segmentPhotoHair(HeadRun& run);
/// Grows the scalp of the fitted head to the outline of the hair that the photo shows around it (HairVolume.h).
void growHairVolume(HeadRun& run);
/// The head mesh with the hair's growth taken back: each vertex moves back by the growth of the grid cell it lies
/// on. The face's points are found on it and the template is fitted to it: hair beside the face would move the
/// points the landmark network reads, lift the brows' ends and the jaw's outline onto the hair, and pull the
/// template's face, and the fit cannot follow hair that stands off the skull beside the jaw. A copy of the mesh when
/// no hair grew.
Mesh headWithoutHairVolume(const HeadRun& run);
/// Grows points fitted to that head (the template's vertices, in the head mesh's frame) by the hair over the grid cell
/// nearest each; points further than a centimetre from every cell stay.
void addHairVolume(const HeadRun& run, std::vector<cv::Point3f>& points);
/// The cylinder coordinates (theta, y, r) of the head network's geometry map, whose outputs o lie in 0..1:
/// theta = pi (2 o0 - 1), y = o1 / 2 - 0.225 (growing downwards), r = o2 / 4. Needs 256 columns.
cv::Mat cylinderGeometry(const cv::Mat& networkMap);
void buildCylinderMesh(HeadRun& run);
void simplifyHeadMesh(HeadRun& run);
/// Measures the hair's colour in the (relit) head crop for the head's colours. Needs the crop only, so it runs
/// beside the head network; the colours measure it themselves when it was not done.
void measureCropHair(HeadRun& run);
/// Keeps the colours the photo shows well and solves the rest of the head round from them (HeadColours.h). Reads the
/// maps and writes only the colour map, so it runs beside the mesh's building and simplification.
void evenHeadColours(HeadRun& run);
void layOutTexture(HeadRun& run);
void cutHeadBottom(HeadRun& run);
void stretchNeck(HeadRun& run);
void finishTexture(HeadRun& run);

// Template.
void centreHeadMesh(HeadRun& run);
void measureFaceColours(HeadRun& run);
void findHeadMeshLandmarks(HeadRun& run);
/// Paints the head texture's neck, below the jaw line of the mesh landmarks, with the cheeks' colour (NeckSkin.h).
void evenNeckSkin(HeadRun& run);
/// The face outline's landmarks (0 to 16) lie on the silhouette of the chin and the jaw, where the depth map steps
/// from the face to the neck or the background behind it: lifted at their own pixel they fall onto the throat, and
/// the template's chin would follow them there. Each outline landmark whose pixel lies off the surface, or more than
/// `outlineDepthStep` behind the nearest surface within `reach` pixels, is lifted at that nearest depth instead,
/// along its own ray, and then moved to the nearest point of the mesh. One whose depth steps forward by more than the
/// step from one pixel to the next within `faceReach` pixels towards the nose (it lies on the neck below a chin whose
/// painted end lies lower than its silhouette) is lifted at that edge instead. `depth` covers `rect` of the camera
/// image.
void liftOutlineLandmarks(const Mesh& mesh, const cv::Mat& depth, const cv::Rect& rect, const PinholeCamera& camera,
                          const PoseRT& pose, const std::vector<cv::Point2f>& points,
                          std::vector<cv::Point3f>& landmarks, int reach = 4, int faceReach = 12);
inline constexpr float outlineDepthStep = 0.01f;
void measureStaticHeadLips(HeadRun& run);
/// The client figure of subtype 4: the logo and label painted, the head cut and closed, scaled to millimetres.
void shapeClientFigure(HeadRun& run);
void fitTemplate(HeadRun& run);
void recolorTeeth(HeadRun& run);
void chooseTemplateLayer(HeadRun& run);
void regularizeTemplate(HeadRun& run);
void mergeTemplateTexture(HeadRun& run);
void limitTemplateVertices(HeadRun& run);
void matchTemplateForLods(HeadRun& run);
void recolorHeadEyes(HeadRun& run);

// Shapes, skeleton and workers.
void startBlendshapePrecomputation(HeadRun& run);
void applyHeadShapeModifications(HeadRun& run);
void startMotionCapture(HeadRun& run);
void buildSkeleton(HeadRun& run);
void finishFullBodyTemplate(HeadRun& run);
void startBlendshapeComputation(HeadRun& run);

// Texture layout and files.
void repackHeadTexture(HeadRun& run);
/// "LOD", the index and the suffix: LOD0.ply for 0 and ".ply".
std::string getLODFilenameFromIndex(int index, std::string suffix);
/// One mesh a level in the output folder's "LOD", each keeping the head's whole vertex array.
void createLevelsOfDetail(HeadRun& run);
void saveAvatarMesh(HeadRun& run);
void classifyFace(HeadRun& run);
void writeModelInfo(HeadRun& run);
/// Waits for the blendshape worker and fills the 66 morph targets: a set of 51 shapes, then one of 15.
void collectExportedBlendshapes(HeadRun& run);
/// Gives every vertex one texture coordinate (0..1), carrying the morph targets along.
void splitHeadMeshByUv(HeadRun& run);
void writeGltfAvatar(HeadRun& run);

/// Eye recolouring on its own: `eyes` is the texture's top-left eye area (CV_8UC3), `mask` (CV_8UC1, same size) is
/// 255 on the iris and between 1 and 254 on the sclera's edge. A target colour with a NaN component leaves its
/// part of the eye as it is.
void recolorEyeArea(cv::Mat& eyes, const cv::Mat& mask, const cv::Scalar& irisTarget, const cv::Scalar& scleraTarget);
/// The target colours from the measured ones: the sclera brightened to at least 0.75, the iris to 0.5. A black or
/// unmeasured colour gives NaN, which leaves that part of the eye as it is.
cv::Scalar brightenedColor(const cv::Scalar& measured, double floor);

} // namespace vendrill
