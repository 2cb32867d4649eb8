/*
 * Finds facial landmarks on a mesh and picks out parts of meshes. Landmarks come either from a
 * network run on a rendering, whose 2-D points are lifted through the depth map back to the mesh,
 * or from fixed tables that give a face and three weights per landmark for two known topologies.
 * In both cases a landmark without a place holds a NaN and keeps its slot in the list. The
 * remaining functions keep the largest connected patch of flagged faces, cut out the faces inside
 * a box, and carry a vertex selection from one mesh file to another through exact vertex
 * positions.
 */
#include "fitting/MeshLandmarks.h"

#include "base/Check.h"
#include "core/ClosestPointFinder.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "io/ModelFormats.h"
#include "io/PlyFiles.h"
#include "mesh_utils/Rendering.h"
#include "mesh_utils/Topology.h"
#include "utils/geometry.h"

#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace {

const float notANumber = std::numeric_limits<float>::quiet_NaN();

// A point on a triangle: the weights apply to the face's first three corners in order. A slightly
// negative weight puts the point just outside the triangle.
struct LandmarkRow {
    // Used for the first topology; faceB names the matching face in the second, with the same
    // weights.
    size_t faceA;
    size_t faceB;
    std::array<float, 3> weights;
};

/// Rows without a place on the template name no face.
constexpr size_t noFace = std::numeric_limits<size_t>::max();
// Its face number is beyond any mesh, so the range test in landmarksFromTable turns the row into a
// NaN without a special case.
constexpr LandmarkRow placeholder{noFace, noFace, {0, 0, 0}};

// clang-format off
constexpr std::array<LandmarkRow, 68> landmarkTable = {{
    placeholder, placeholder, placeholder, placeholder, placeholder, placeholder, placeholder, placeholder,
    {4455, 14335, {0.982717f, 0.00577037f, 0.0115125f}},
    placeholder, placeholder, placeholder, placeholder, placeholder, placeholder, placeholder, placeholder,
    {5577, 16713, {0.105407f, 0.535736f, 0.358857f}},
    {5565, 16701, {0.361568f, 0.518045f, 0.120387f}},
    {5558, 16682, {0.185863f, 0.522887f, 0.29125f}},
    {5544, 16668, {0.706903f, 0.0791804f, 0.213917f}},
    {5608, 16880, {0.0618475f, 0.606867f, 0.331285f}},
    {2235, 9761, {0.0618476f, 0.331285f, 0.606867f}},
    {2171, 9549, {0.706903f, 0.213917f, 0.0791804f}},
    {2185, 9563, {0.185863f, 0.29125f, 0.522887f}},
    {2190, 9580, {0.361568f, 0.120387f, 0.518045f}},
    {2202, 9592, {0.105407f, 0.358857f, 0.535736f}},
    {2546, 10416, {0.581642f, 0.404918f, 0.0134402f}},
    {2049, 9419, {0.0105191f, 0.98398f, 0.00550128f}},
    {1448, 7594, {0.00917995f, 0.600016f, 0.390804f}},
    {1421, 7567, {0.0123159f, 0.488504f, 0.49918f}},
    {3984, 13788, {0, 0, 1}},
    {4188, 14016, {0, 1, 0}},
    {730, 6788, {0, 0, 1}},
    {815, 6897, {0, 0, 1}},
    {610, 6668, {0, 0, 1}},
    {3550, 11412, {0.668913f, 0.243911f, 0.0871766f}},
    {6206, 17822, {0.411193f, 0.0351692f, 0.553638f}},
    {6208, 17824, {0.0257744f, 0.90216f, 0.0720652f}},
    {3599, 11461, {0.0735125f, 0.933721f, -0.00723318f}},
    {6182, 17798, {0.426888f, 0.326561f, 0.246552f}},
    {6188, 17804, {0.207991f, 0.400705f, 0.391305f}},
    {224, 4340, {0.0735125f, -0.00723318f, 0.933721f}},
    {2835, 10705, {0.0257744f, 0.0720652f, 0.90216f}},
    {2833, 10703, {0.411193f, 0.553638f, 0.0351692f}},
    {177, 4293, {0.668913f, 0.0871766f, 0.243911f}},
    {2815, 10685, {0.207991f, 0.391305f, 0.400705f}},
    {2809, 10679, {0.426888f, 0.246552f, 0.326561f}},
    {4354, 14190, {0.301054f, 0.10281f, 0.596136f}},
    {4370, 14206, {0.0702901f, 0.848263f, 0.0814467f}},
    {4256, 14084, {0.591846f, 0.124807f, 0.283347f}},
    {874, 6956, {0.173491f, 0.8259f, 0.0006096f}},
    {883, 6965, {0.591846f, 0.283347f, 0.124807f}},
    {997, 7087, {0.0702901f, 0.0814467f, 0.848263f}},
    {981, 7071, {0.301054f, 0.596136f, 0.10281f}},
    {1510, 7696, {0.0892289f, 0.9072f, 0.0035707f}},
    {1524, 7710, {0.0597092f, 0.876099f, 0.0641915f}},
    {3326, 18316, {0.0799655f, 0.919825f, 0.000209095f}},
    {4899, 14831, {0.0597092f, 0.0641915f, 0.876099f}},
    {4885, 14817, {0.0892289f, 0.0035707f, 0.9072f}},
    {4383, 14259, {0.730268f, 0.22343f, 0.0463028f}},
    {4115, 13941, {0.272184f, 0.374668f, 0.353148f}},
    {4111, 13933, {0.0407338f, 0.495129f, 0.464137f}},
    {740, 6820, {0.211863f, 0.557215f, 0.230922f}},
    {1241, 7387, {0.266575f, 0.272208f, 0.461217f}},
    {1469, 7627, {0.333809f, 0.621799f, 0.0443914f}},
    {1472, 7630, {0.0451256f, 0.835286f, 0.119589f}},
    {4842, 14746, {0.218712f, 0.163471f, 0.617817f}},
}};
// clang-format on

// The earlier table differs in the nose, the inner lips and the lower lip.
constexpr std::array<LandmarkRow, 68> earlierLandmarkTable = [] {
    // Copies the newer table and replaces rows 31 to 35 and 60 to 67, so a change to any other row
    // affects both tables.
    std::array<LandmarkRow, 68> table = landmarkTable;
    table[31] = {4140, 13968, {0.639757f, 0.25495f, 0.105293f}};
    table[32] = {4164, 13992, {0.0527698f, 0.276718f, 0.670512f}};
    table[33] = {1544, 7730, {0.464554f, 0.531031f, 0.00441479f}};
    table[34] = {791, 6873, {0.0527698f, 0.670512f, 0.276718f}};
    table[35] = {767, 6849, {0.639757f, 0.105293f, 0.25495f}};
    table[60] = placeholder;
    table[61] = {4115, 13941, {0.251874f, 0.00715797f, 0.740968f}};
    table[62] = {736, 6812, {-0.000222266f, 0.0382225f, 0.962f}};
    table[63] = {740, 6820, {0.251874f, 0.740968f, 0.00715797f}};
    table[64] = placeholder;
    table[65] = {1466, 7624, {0.33638f, 0.592109f, 0.0715113f}};
    table[66] = {1470, 7628, {5.24521e-06f, 0.00181153f, 0.998183f}};
    table[67] = {4841, 14745, {0.33638f, 0.0715113f, 0.592109f}};
    return table;
}();

// Landmarks that are blanked unless the caller asks to keep all. The earlier list below adds to
// these three the rows that its table replaces.
constexpr size_t droppedLandmarks[] = {8, 17, 26};
constexpr size_t earlierDroppedLandmarks[] = {8, 17, 26, 31, 32, 33, 34, 35, 60, 61, 62, 63, 64, 65, 66, 67};

template <typename Dropped>
void landmarksFromTable(const std::array<LandmarkRow, 68>& table, const Dropped& dropped,
                        const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                        std::vector<cv::Point3f>& landmarks, bool keepAllLandmarks, bool secondTopology)
{
    // The output has one entry per table row, so the index is the landmark number. It is cleared
    // before the vertices are read and therefore must not be the same vector.
    landmarks.clear();
    for (const LandmarkRow& row : table) {
        const size_t f = secondTopology ? row.faceB : row.faceA;
        // Also covers a mesh with fewer faces than the table expects. For a polygon with more
        // corners, the first three are used.
        if (f >= faces.size() || faces[f].size() < 3) {
            // Just x is NaN, so a caller has to test the whole point with hasNaN and not y or z
            // alone.
            landmarks.emplace_back(notANumber, 0, 0);
            continue;
        }
        const std::vector<size_t>& face = faces[f];
        for (size_t j = 0; j < 3; ++j)
            CHECK_LT(face[j], vertices.size()) << "face " << f << " names a vertex that does not exist";
        // Weights of {0, 0, 1} put the landmark exactly on the face's third vertex.
        landmarks.push_back(vertices[face[0]] * row.weights[0] + vertices[face[1]] * row.weights[1] +
                            vertices[face[2]] * row.weights[2]);
    }
    // Dropped landmarks keep their slot, and their y and z still hold the computed values.
    if (!keepAllLandmarks)
        for (size_t i : dropped)
            landmarks[i].x = notANumber;
}

/// The largest centred square of the rendering, for a rendering without a detected face.
cv::Rect centredSquare(const cv::Mat& image)
{
    // For an image 640 wide and 480 high the side is 480, and the square starts at x = 80, y = 0.
    const int side = std::min(image.rows, image.cols);
    return {(image.cols - side) / 2, (image.rows - side) / 2, side, side};
}

/// Camera-space points of the 2-D landmarks through the depth map; NaN off the surface or off the rendering.
std::vector<cv::Point3f> liftLandmarks(const std::vector<cv::Point2f>& points, const cv::Rect& rect,
                                       const cv::Mat& depth, const PinholeCamera& camera)
{
    // The points are in pixels of the rendering, whose origin is at (rect.x, rect.y) in the camera
    // image. The depth map must hold floats and cover rect's width and height, because the bounds
    // test uses rect.
    std::vector<cv::Point2f> pixels;
    std::vector<float> depths;
    for (const cv::Point2f& p : points) {
        const int px = static_cast<int>(std::nearbyint(p.x));
        const int py = static_cast<int>(std::nearbyint(p.y));
        const bool inside = px >= 0 && py >= 0 && px < rect.width && py < rect.height;
        depths.push_back(inside ? depth.at<float>(py, px) : notANumber);
        // The depth is looked up with the local pixel but the ray needs the camera's: px = 20 in a
        // rectangle that starts at x = 100 is pixel 120.
        pixels.emplace_back(float(rect.x + px), float(rect.y + py));
    }
    std::vector<cv::Point3f> rays;
    for (size_t i = 0; i < pixels.size(); ++i)
        rays.push_back(camera.reprojectPoints(pixels[i]) * depths[i]);
    return rays;
}

} // namespace

void getMeshLandmarks(const vendrill::Mesh& mesh, const PoseRT& pose, const PinholeCamera& camera,
                      vendrill::FaceDetectorCNN& detector, vendrill::DANV2Inference& landmarksNetwork,
                      std::vector<cv::Point3f>& landmarks, bool snapToSurface, cv::Rect* renderRect, cv::Mat* rendering,
                      std::vector<cv::Point2f>* landmarks2d)
{
    // Renders the mesh, detects landmarks in the image, lifts them to camera space and brings them
    // back to the mesh's own coordinates. The optional outputs may be null.
    cv::Rect rect;
    cv::Mat depth;
    cv::Mat image;
    renderMesh(mesh, camera, pose, rect, nullptr, nullptr, &depth, &image);
    cv::Rect detectedFace;
    if (!detector.detectConfidentFace(image, detectedFace, nullptr, vendrill::FaceDetectorCNNParams()))
        detectedFace = centredSquare(image);
    // An empty rendering has no square to fall back on and stops here, before the network runs.
    CHECK(detectedFace.area() > 0);
    std::vector<cv::Point2f> points;
    landmarksNetwork.infer(image, detectedFace, points, false, true, true, true, nullptr);

    std::vector<cv::Point3f> lifted;
    // The rendering used `pose` to go from mesh to camera, so its inverse leads back.
    project3dPoints(liftLandmarks(points, rect, depth, camera), pose.inv(), lifted);
    if (snapToSurface) {
        const ClosestPointFinder finder(mesh.vertices, mesh.faces,
                                        ClosestPointFinderParams{1, std::numeric_limits<float>::max(), 100000, true});
        for (cv::Point3f& p : lifted) {
            const cv::Point3f snapped = finder.getClosestPoint(p);
            // Without a closest point the lifted position is kept, NaN included.
            if (!hasNaN(snapped))
                p = snapped;
        }
    }
    landmarks.swap(lifted);
    if (renderRect)
        *renderRect = rect;
    if (rendering)
        *rendering = image;
    // These points stay in pixels of the rendering; add the corner of renderRect to get camera
    // pixels.
    if (landmarks2d)
        landmarks2d->swap(points);
}

// Uses the newer table, which has places for the nose and the inner lips, and blanks three
// landmarks by default.
void mesh2landmarks_new(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                        std::vector<cv::Point3f>& landmarks, bool keepAllLandmarks, bool secondTopology)
{
    landmarksFromTable(landmarkTable, droppedLandmarks, vertices, faces, landmarks, keepAllLandmarks, secondTopology);
}

// Uses the earlier table and by default also blanks the rows in which it differs from the newer
// one.
void mesh2landmarks(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                    std::vector<cv::Point3f>& landmarks, bool keepAllLandmarks, bool secondTopology)
{
    landmarksFromTable(earlierLandmarkTable, earlierDroppedLandmarks, vertices, faces, landmarks, keepAllLandmarks,
                       secondTopology);
}

void mesh2landmarks(const std::string& path, std::vector<cv::Point3f>& landmarks, bool keepAllLandmarks,
                    bool secondTopology)
{
    std::vector<cv::Point3f> vertices;
    std::vector<std::vector<size_t>> faces;
    CHECK(quillet::loadModel(path, &vertices, nullptr, &faces, nullptr, nullptr, nullptr, nullptr))
        << "cannot read " << path;
    mesh2landmarks(vertices, faces, landmarks, keepAllLandmarks, secondTopology);
}

void markConnectedFaces(const std::vector<std::vector<size_t>>& faces, std::vector<uint8_t>& flags, uint8_t value,
                        uint8_t newValue)
{
    // Among the faces flagged `value`, the largest connected patch keeps its flag and the other
    // patches get `newValue`. Faces with another flag are neither changed nor used as a link
    // between patches.
    CHECK_EQ(flags.size(), faces.size());
    std::vector<std::vector<size_t>> flagged;
    std::vector<size_t> fullIndex;
    for (size_t i = 0; i < faces.size(); ++i)
        if (flags[i] == value) {
            flagged.push_back(faces[i]);
            // Components are found on the reduced list, so this maps its positions back to the
            // full one.
            fullIndex.push_back(i);
        }
    std::vector<std::vector<size_t>> components;
    std::vector<int> componentOf;
    findMeshConnectedByFaceComponents(flagged, components, &componentOf);
    // No face carries the value, so there is nothing to keep or to change.
    if (components.empty())
        return;
    size_t kept = 0;
    // The strict comparison lets the earliest win a tie: for sizes 5, 9 and 9, component 1 is
    // kept.
    for (size_t c = 1; c < components.size(); ++c)
        if (components[c].size() > components[kept].size())
            kept = c;
    for (size_t i = 0; i < flagged.size(); ++i)
        if (size_t(componentOf[i]) != kept)
            flags[fullIndex[i]] = newValue;
}

void selectFacesInBoundingBox(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                              const std::vector<std::vector<cv::Point2d>>* uvMapping,
                              std::vector<cv::Point3f>& outVertices, std::vector<std::vector<size_t>>& outFaces,
                              std::vector<std::vector<cv::Point2d>>* selectedUvMapping, const cv::Point3f& minCorner,
                              const cv::Point3f& maxCorner)
{
    // Keeps the faces whose vertices all lie in the box and renumbers them; faces that cross its
    // border are dropped, not clipped. Outputs are cleared first, so they must be separate from
    // the inputs.
    outVertices.clear();
    outFaces.clear();
    if (uvMapping) {
        CHECK(uvMapping->size() == faces.size());
        // Required only together with uvMapping; without that it is left untouched.
        CHECK(selectedUvMapping);
        selectedUvMapping->clear();
    }
    const auto inside = [&](const cv::Point3f& p) {
        // The box includes its border.
        return !hasNaN(p) && minCorner.x <= p.x && p.x <= maxCorner.x && minCorner.y <= p.y && p.y <= maxCorner.y &&
               minCorner.z <= p.z && p.z <= maxCorner.z;
    };
    constexpr size_t outside = std::numeric_limits<size_t>::max();
    // Old index to new index. If vertices 0 and 2 of three lie inside, it holds 0, `outside` and
    // 1. An inside vertex goes to the output even when no kept face uses it.
    std::vector<size_t> newIndex(vertices.size(), outside);
    for (size_t i = 0; i < vertices.size(); ++i)
        if (inside(vertices[i])) {
            newIndex[i] = outVertices.size();
            outVertices.push_back(vertices[i]);
        }
    for (size_t f = 0; f < faces.size(); ++f) {
        std::vector<size_t> face(faces[f].size());
        // A face without corners is dropped, and so is one that names a vertex beyond the list.
        bool kept = !face.empty();
        for (size_t j = 0; j < face.size() && kept; ++j) {
            const size_t v = faces[f][j];
            kept = v < vertices.size() && newIndex[v] != outside;
            if (kept)
                face[j] = newIndex[v];
        }
        if (!kept)
            continue;
        outFaces.push_back(std::move(face));
        if (uvMapping)
            selectedUvMapping->push_back((*uvMapping)[f]);
    }
}

namespace {

// Equal floats hash equally, 0 and -0 included, so the hash agrees with PointBitsEqual. The
// different multipliers keep points with swapped coordinates from colliding by rule.
struct PointBitsHash {
    size_t operator()(const cv::Point3f& p) const
    {
        const std::hash<float> bits;
        return bits(p.x) * 73856093u ^ bits(p.y) * 19349663u ^ bits(p.z) * 83492791u;
    }
};
// Exact comparison without tolerance: positions must have gone through the same values in both
// files to match.
struct PointBitsEqual {
    bool operator()(const cv::Point3f& a, const cv::Point3f& b) const { return a.x == b.x && a.y == b.y && a.z == b.z; }
};
/// The first index of every exact position. NaN never equals, so points with a NaN are left out.
using FirstIndexOf = std::unordered_map<cv::Point3f, size_t, PointBitsHash, PointBitsEqual>;

FirstIndexOf indexFirstPositions(const std::vector<cv::Point3f>& points)
{
    FirstIndexOf index;
    // emplace does not overwrite, so for a position at indices 3 and 7 the map keeps 3.
    for (size_t i = 0; i < points.size(); ++i)
        if (!hasNaN(points[i]))
            index.emplace(points[i], i);
    return index;
}

} // namespace

// The selection file holds the positions of chosen source vertices. Target vertices are marked
// through their source counterpart, and the output is the part of the target whose faces are fully
// marked.
void transferSelectionApp(const std::string& selectionPath, const std::string& sourcePath,
                          const std::string& targetPath, const std::string& outputPath)
{
    std::vector<cv::Point3f> selection, source, target;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvMapping;
    std::vector<float> weights;
    std::string textureName;
    vendrill::PhysicalUnits units{};
    CHECK(quillet::loadModelFromBinPLY(selectionPath, &selection, nullptr, nullptr, nullptr, nullptr, nullptr, &units))
        << "cannot read " << selectionPath;
    CHECK(quillet::loadModelFromBinPLY(sourcePath, &source, nullptr, nullptr, nullptr, nullptr, nullptr, &units))
        << "cannot read " << sourcePath;
    CHECK(quillet::loadModelFromBinPLY(targetPath, &target, nullptr, &faces, &uvMapping, nullptr, &textureName, &units,
                                       nullptr, &weights))
        << "cannot read " << targetPath;
    // Texture coordinates are written only when there is one entry per face and a texture name to
    // go with them.
    const bool keepUv = uvMapping.size() == faces.size() && !textureName.empty();

    const FirstIndexOf selected = indexFirstPositions(selection);
    const auto isSelected = [&](const cv::Point3f& p) { return !hasNaN(p) && selected.contains(p); };
    std::vector<bool> marked(target.size());
    // Equal counts are taken to mean equal numbering: vertex j of the target follows vertex j of
    // the source, even if it lies elsewhere.
    if (source.size() == target.size()) {
        for (size_t j = 0; j < target.size(); ++j)
            marked[j] = isSelected(source[j]);
    } else {
        const FirstIndexOf sourceIndex = indexFirstPositions(source);
        for (size_t j = 0; j < target.size(); ++j) {
            const auto found = hasNaN(target[j]) ? sourceIndex.end() : sourceIndex.find(target[j]);
            // With different counts, vertices are paired by position. A target vertex the source
            // does not have, or one with a NaN, counts as selected.
            marked[j] = found == sourceIndex.end() || isSelected(source[found->second]);
        }
    }

    std::vector<std::vector<size_t>> keptFaces;
    std::vector<std::vector<cv::Point2d>> keptUv;
    for (size_t f = 0; f < faces.size(); ++f) {
        // An index beyond the target's vertices makes the face fail the test and be left out.
        const bool all =
            std::all_of(faces[f].begin(), faces[f].end(), [&](size_t v) { return v < marked.size() && marked[v]; });
        if (!all)
            continue;
        keptFaces.push_back(faces[f]);
        if (keepUv)
            keptUv.push_back(uvMapping[f]);
    }
    // Works on a copy, because the full list is needed below to find the weights.
    std::vector<cv::Point3f> v = target;
    removeUnreferencedVertices(v, keptFaces);

    const bool withWeights = weights.size() == target.size();
    std::vector<float> w;
    if (withWeights) {
        // The vertices were renumbered, so their weights are looked up by position. Vertices at
        // the same position all get the weight of the first.
        const FirstIndexOf targetIndex = indexFirstPositions(target);
        for (const cv::Point3f& p : v) {
            const auto found = targetIndex.find(p);
            if (found != targetIndex.end())
                w.push_back(weights[found->second]);
        }
        // A kept vertex with a NaN finds no weight, and the lists would no longer match one to
        // one.
        CHECK(w.size() == v.size());
    }
    quillet::saveModelToBinPLY(outputPath, &v, nullptr, &keptFaces, keepUv ? &keptUv : nullptr,
                               keepUv ? textureName : std::string(), nullptr, nullptr, nullptr,
                               vendrill::PhysicalUnits(1), false, nullptr, withWeights ? &w : nullptr);
}
