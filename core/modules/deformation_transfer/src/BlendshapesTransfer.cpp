/*
 * Turns a blendshape set made for a template into per-vertex offsets for a mesh whose vertices
 * match the template's by index. The mesh is aligned to the template by a scale and a pose, and
 * the shapes are built in that frame. Shapes stored as face gradients are solved together with the
 * pinned vertices held; shapes stored as deformed template meshes are carried over by per-vertex
 * affine maps or, for eye blinks, by a direct transfer. An empty entry in the shape list marks one
 * still to be solved. At the end the alignment is undone and the mesh subtracted.
 */
#include "deformation_transfer/BlendshapesTransfer.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "base/Filenames.h"
#include "base/SafePath.h"
#include "base/StoredRecords.h"
#include "core/BlendshapeMeshes.h"
#include "core/Mesh.h"
#include "deformation_transfer/DeformationTransfer.h"
#include "deformation_transfer/PointSetAlignment.h"
#include "io/BlendshapeFiles.h"
#include "io/PlyFiles.h"
#include "io/TextData.h"
#include "resource_system/ResourceManager.h"

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using GradientMatrix = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;
using NormalMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using NormalSolver = Eigen::SimplicialLDLT<NormalMatrix, Eigen::Lower, Eigen::AMDOrdering<int>>;

// Goes to saveBinBlendshapes together with offsets that are already in the mesh's own units, not
// in those of the template.
constexpr float binThreshold = 0.0001f;

std::string joinPath(const std::string& folder, const std::string& name)
{
    // An empty folder must not leave a leading slash, which would turn a relative name into an
    // absolute one: "" and "a" give "a", while "f" and "a" give "f/a".
    return folder.empty() ? name : folder + "/" + name;
}

/// The cached resource of a path, fetched from the resource manager when the cache lacks it.
vendrill::Resource& cachedResource(BlendshapesResourceCache& cache, const std::string& path)
{
    // The lookup inserts a null entry for a new path, and the reference lets the fetched resource
    // be stored in place. If the fetch yields nothing, the entry stays null and the next call for
    // that path fetches again. The caller gets a reference to an object the cache owns, so it must
    // not outlive the entry.
    std::unique_ptr<vendrill::Resource>& entry = cache[path];
    if (!entry)
        entry = vendrill::ResourceManager::getInstance()->getResource(path);
    CHECK(entry != nullptr) << "no resource for " << path;
    return *entry;
}

bool isEyeBlink(const std::string& name)
{
    // Only these exact spellings count, case included. The single default shape of a set without a
    // name list is passed with an empty name and so takes the ordinary path.
    return name == "eyeBlinkLeft" || name == "eyeBlinkRight" || name == "EyeBlink_L" || name == "EyeBlink_R";
}

/// Moves each position by the affine displacement map of its template vertex (12 floats, coefficients 3k + c).
void applyVertexTransforms(const cv::Mat& transforms, std::vector<cv::Point3f>& positions)
{
    // extractTransform returns four rows of three channels per vertex, so 5 vertices give 20
    // elements of 3 floats, 60 = 12 * 5. The pointer below walks them as one continuous run.
    CHECK_EQ(transforms.total() * size_t(transforms.channels()), 12 * positions.size());
    const float* m = transforms.ptr<float>();
    for (size_t k = 0; k < positions.size(); ++k, m += 12) {
        const cv::Point3f p = positions[k];
        // The map yields a displacement, not a position, so an all-zero map leaves the point
        // alone. With m[0] = 0.1, m[9] = 1 and the rest zero, a point at x = 2 moves to 2 + (0.2 +
        // 1) = 3.2.
        positions[k] = cv::Point3f(p.x + (m[0] * p.x + m[3] * p.y + m[6] * p.z + m[9]),
                                   p.y + (m[1] * p.x + m[4] * p.y + m[7] * p.z + m[10]),
                                   p.z + (m[2] * p.x + m[5] * p.y + m[8] * p.z + m[11]));
    }
}

/// The gradient rows of one face: coefficients of its three corners in rows 3f .. 3f + 2, or nothing for a face
/// without area, whose gradient is undefined.
bool faceGradientCoefficients(const std::vector<cv::Point3f>& vertices, const std::vector<size_t>& face,
                              std::array<std::array<float, 3>, 3>& coefficients)
{
    const cv::Point3f e1 = vertices[face[1]] - vertices[face[0]];
    const cv::Point3f e2 = vertices[face[2]] - vertices[face[0]];
    const cv::Point3d normal = cv::Point3d(e1).cross(cv::Point3d(e2));
    const double area = cv::norm(normal);
    // The area is compared with the longer squared edge, which makes the test independent of the
    // mesh's units: a right-angled corner with edges of 1 gives 1 against 1, and with edges of
    // 0.001 it gives 1e-6 against 1e-6. Coincident corners give 0 > 0, which is false, and NaN
    // fails as well.
    const double scale = std::max(cv::Point3d(e1).dot(cv::Point3d(e1)), cv::Point3d(e2).dot(cv::Point3d(e2)));
    if (!std::isfinite(area) || !(area > 1e-10 * scale))
        return false;
    // The two edges are the columns of a 3 x 2 matrix, and solving it against the identity in the
    // least-squares sense gives its 2 x 3 pseudo-inverse. Entry (i, j) says how much the change
    // along edge i adds to the gradient along axis j.
    const cv::Matx32f edges(e1.x, e2.x, e1.y, e2.y, e1.z, e2.z);
    cv::Matx23f inverse;
    if (!cv::solve(edges, cv::Matx33f::eye(), inverse, cv::DECOMP_QR))
        return false;
    for (int j = 0; j < 3; ++j) {
        // Edge differences are corner 1 minus corner 0 and corner 2 minus corner 0, so corner 0
        // takes the negated sum. Each row then adds up to zero and a constant has no gradient. For
        // corners (0,0,0), (1,0,0), (0,1,0) the rows are {-1,1,0}, {-1,0,1} and {0,0,0}.
        coefficients[size_t(j)] = {-(inverse(0, j) + inverse(1, j)), inverse(0, j), inverse(1, j)};
        for (float c : coefficients[size_t(j)])
            if (!std::isfinite(c))
                return false;
    }
    return true;
}

/// Reads the template positions of a deformed-template shape, and carries them onto the aligned mesh.
void readMeshShape(vendrill::Resource& resource, const std::string& name, const std::vector<cv::Point3f>& templ,
                   const std::vector<cv::Point3f>& aligned, const std::vector<std::vector<size_t>>& faces,
                   cv::Mat& transforms, std::vector<cv::Point3f>& shape)
{
    constexpr float blinkEdgeWeight = 0.00001f;
    constexpr float radius = 0.001f;
    constexpr float blinkMinEdge = 0.000001f;
    constexpr float smoothWeight = 0.0001f;
    constexpr int distancePower = -2;
    quillet::loadModelFromBinPLY(resource.getStream(), &shape, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The affine maps are applied by index, so position k of the shape must belong to template
    // vertex k.
    CHECK(shape.size() == templ.size()) << "shape " << name;
    if (isEyeBlink(name)) {
        // Shape vertices lying exactly on a template vertex act as anchors and land on the aligned
        // mesh; the others are solved from their neighbours. With shape smoothing 1 the solve
        // smooths the resulting positions and not just the offsets, and with damping 0 a piece
        // that touches no anchor keeps its place.
        transferTransform(templ, aligned, shape, faces, false, blinkEdgeWeight, radius, blinkMinEdge, 1.0f, 0.0f);
        return;
    }
    // The maps depend only on the template, its faces and the aligned mesh, which stay the same
    // for the whole set. The caller's matrix starts empty and is filled by the first shape that
    // gets here, so later shapes skip the expensive solve.
    if (transforms.empty())
        extractTransform(templ, faces, aligned, transforms, radius, smoothWeight, distancePower);
    applyVertexTransforms(transforms, shape);
}

} // namespace

void readEigenDenseBin(std::istream& stream, Eigen::MatrixXd& matrix)
{
    // The layout is two 64-bit integers, rows then columns, followed by the doubles column after
    // column, which is the order the map at the end assumes.
    const std::string bytes = vendrill::readRemainingBytes(stream);
    vendrill::BinaryReader reader(bytes, "dense matrix");
    const auto rows = reader.read<std::int64_t>();
    const auto cols = reader.read<std::int64_t>();
    // Both sizes are bounded before they are multiplied: two factors below 2^31 have a product
    // that fits in 64 bits, so rows * cols cannot overflow.
    CHECK(rows >= 0 && cols >= 0 && rows <= std::numeric_limits<int>::max() && cols <= std::numeric_limits<int>::max())
        << "a dense matrix of " << rows << " x " << cols;
    const auto count = static_cast<std::int64_t>(reader.checkCount(rows, sizeof(double)));
    // Dividing the bytes left, instead of multiplying the sizes, tests whether the matrix fits.
    // For a count of 100 and 3 columns, 2400 bytes give 2400 / 8 / 100 = 3 and pass, while 2399
    // bytes give 2 and fail. The zero cases come first so that nothing is divided by zero.
    CHECK(cols == 0 || count == 0 || cols <= std::int64_t(reader.remaining() / sizeof(double)) / count)
        << "a dense matrix of " << rows << " x " << cols << " in " << reader.remaining() << " bytes";
    const std::vector<double> values = reader.readArray<double>(rows * cols);
    // The map is only a view of the local array; the assignment copies the values, so the matrix
    // stays valid after the array is gone.
    matrix = Eigen::Map<const Eigen::MatrixXd>(values.data(), Eigen::Index(rows), Eigen::Index(cols));
}

bool loadPreprocessedModelData(vendrill::Resource& resource, size_t expectedVerticesNum,
                               std::vector<std::vector<size_t>>& faces, std::vector<int>& pinnedVertexIndices)
{
    // A missing resource is the one case reported by the return value, with both outputs left as
    // they were. Data that is present but malformed fails a CHECK instead.
    if (!resource.good())
        return false;
    const std::string text = resource.extractData();
    const auto problem = vendrill::unparsableRecordText(text);
    CHECK(!problem) << "cannot parse the preprocessed model data: " << *problem;
    cv::FileStorage storageFile(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    CHECK(storageFile.isOpened());
    const cv::FileNode verticesNode = storageFile["verticesNum"];
    // The vertex count is optional in the stored data. Without it, the index checks below are what
    // ties the data to the expected template.
    if (!verticesNode.empty()) {
        const int verticesNum = static_cast<int>(verticesNode);
        CHECK(verticesNum >= 0 && size_t(verticesNum) == expectedVerticesNum)
            << verticesNum << " vertices, expected " << expectedVerticesNum;
    }
    pinnedVertexIndices.clear();
    storageFile["fixedVertexIndices"] >> pinnedVertexIndices;
    cv::Mat facesIntMat;
    storageFile["facesIntMat"] >> facesIntMat;
    storageFile.release();
    // Both checks must come before the loop, because at<int> reads the raw memory without
    // converting it. A matrix that is absent from the storage has no columns and stops here too.
    CHECK(verticesPerFace == size_t(facesIntMat.cols));
    CHECK_EQ(facesIntMat.type(), CV_32SC1);
    faces.assign(size_t(facesIntMat.rows), std::vector<size_t>(verticesPerFace));
    for (int d = 0; d < facesIntMat.rows; ++d)
        for (int j = 0; j < int(verticesPerFace); ++j) {
            const int index = facesIntMat.at<int>(d, j);
            CHECK(index >= 0 && size_t(index) < expectedVerticesNum) << "face " << d << " names vertex " << index;
            faces[size_t(d)][size_t(j)] = size_t(index);
        }
    for (int index : pinnedVertexIndices)
        CHECK(index >= 0 && size_t(index) < expectedVerticesNum) << "pinned vertex " << index;
    CHECK(!pinnedVertexIndices.empty());
    CHECK(!faces.empty());
    return true;
}

namespace {

/// The unknowns of the solve: per vertex its column (-1 for a pinned vertex), and per column its vertex.
struct Unknowns {
    std::vector<int> columnOf;
    std::vector<size_t> vertexOf;
};

// Numbers the vertices that are not pinned, in vertex order. With 4 vertices and vertex 1 pinned,
// columnOf is {0, -1, 1, 2} and vertexOf is {0, 2, 3}.
Unknowns unknownVertices(size_t verticesNum, const std::vector<int>& pinnedVertexIndices)
{
    std::vector<bool> pinned(verticesNum, false);
    for (int index : pinnedVertexIndices) {
        CHECK(index >= 0 && size_t(index) < verticesNum) << "pinned vertex " << index;
        pinned[size_t(index)] = true;
    }
    Unknowns unknowns;
    unknowns.columnOf.assign(verticesNum, -1);
    for (size_t v = 0; v < verticesNum; ++v)
        if (!pinned[v]) {
            unknowns.columnOf[v] = int(unknowns.vertexOf.size());
            unknowns.vertexOf.push_back(v);
        }
    // Rejects a vertex pinned twice: with 5 vertices and the list {1, 1} there are 4 unknowns, but
    // 5 - 2 = 3.
    CHECK(unknowns.vertexOf.size() == verticesNum - pinnedVertexIndices.size());
    return unknowns;
}

/// The faces' gradients as a matrix over the unknowns, one row per face corner, and the pinned vertices' part of
/// them, which `correction` receives (rows x 3).
GradientMatrix gradientSystem(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                              const Unknowns& unknowns, Eigen::MatrixXd& correction)
{
    const auto rows = static_cast<Eigen::Index>(verticesPerFace * faces.size());
    GradientMatrix gradients(rows, Eigen::Index(unknowns.vertexOf.size()));
    // The matrix is stored by rows and a row gets at most one entry per corner, so this room lets
    // the insertions below go in without moving earlier entries.
    gradients.reserve(Eigen::VectorXi::Constant(rows, int(verticesPerFace)));
    correction = Eigen::MatrixXd::Zero(rows, 3);
    for (size_t f = 0; f < faces.size(); ++f) {
        const std::vector<size_t>& face = faces[f];
        CHECK_GE(face.size(), verticesPerFace);
        for (size_t j = 0; j < verticesPerFace; ++j)
            CHECK_LT(face[j], vertices.size()) << "face " << f;
        std::array<std::array<float, 3>, 3> coefficients;
        // A skipped face leaves its rows zero in the matrix. Whatever the right side holds there
        // is multiplied by zero in the normal equations, so the face has no influence, while the
        // row numbers of later faces stay in step.
        if (!faceGradientCoefficients(vertices, face, coefficients))
            continue;
        for (size_t j = 0; j < verticesPerFace; ++j) {
            const auto row = Eigen::Index(verticesPerFace * f + j);
            for (size_t corner = 0; corner < verticesPerFace; ++corner) {
                const size_t v = face[corner];
                const double a = coefficients[j][corner];
                // An unknown corner becomes a matrix entry; a pinned corner has a known position,
                // so its product is collected apart and later subtracted from the right side. With
                // the row {-1, 1, 0}, corner 0 pinned at x = 2 and a wanted gradient g, the
                // correction is -2 and the equation becomes x1 = g + 2.
                if (unknowns.columnOf[v] >= 0) {
                    gradients.coeffRef(row, unknowns.columnOf[v]) += a;
                } else {
                    correction(row, 0) += a * vertices[v].x;
                    correction(row, 1) += a * vertices[v].y;
                    correction(row, 2) += a * vertices[v].z;
                }
            }
        }
    }
    gradients.makeCompressed();
    return gradients;
}

} // namespace

void transferMeshDeformationBijection(const std::vector<cv::Point3f>& vertices,
                                      const std::vector<std::vector<size_t>>& faces,
                                      const std::vector<int>& pinnedVertexIndices,
                                      const std::vector<Eigen::MatrixXd>& preprocessedRightSides,
                                      std::vector<std::vector<cv::Point3f>>& targetVertices)
{
    CHECK(!faces.empty());
    // Gradients do not change when the whole shape is shifted, so without a pinned vertex the
    // solution would have no fixed place.
    CHECK(!pinnedVertexIndices.empty());
    CHECK(!preprocessedRightSides.empty());
    CHECK(targetVertices.size() == preprocessedRightSides.size());
    const size_t verticesNum = vertices.size();
    const Unknowns unknowns = unknownVertices(verticesNum, pinnedVertexIndices);
    Eigen::MatrixXd CorrectionMat;
    const GradientMatrix gradients = gradientSystem(vertices, faces, unknowns, CorrectionMat);
    const GradientMatrix transposed = gradients.transpose();
    // The least-squares problem is solved through its normal equations, G^T G x = G^T (B - C). The
    // left side depends on the mesh, the faces and the pins but not on the shape, so one
    // factorisation serves every shape in the loop.
    NormalMatrix normal = (transposed * gradients).pruned();
    normal.makeCompressed();
    NormalSolver solver;
    solver.compute(normal);
    CHECK(solver.info() == Eigen::Success) << "the gradient system is singular: a vertex lies in no face with area";

    for (size_t blendshapeIndex = 0; blendshapeIndex < preprocessedRightSides.size(); ++blendshapeIndex) {
        // A target that already has vertices counts as finished and is only checked for size.
        if (!targetVertices[blendshapeIndex].empty()) {
            CHECK(targetVertices[blendshapeIndex].size() == verticesNum);
            continue;
        }
        Eigen::MatrixXd B = preprocessedRightSides[blendshapeIndex];
        CHECK(CorrectionMat.rows() == B.rows());
        CHECK(CorrectionMat.cols() == B.cols());
        // Works on a copy, since the caller's matrix is const. What remains is the part of the
        // gradients that the unknown vertices must produce.
        B -= CorrectionMat;
        const Eigen::MatrixXd solution = solver.solve(transposed * B);
        CHECK(solver.info() == Eigen::Success);
        CHECK(solution.allFinite()) << "the solution of shape " << blendshapeIndex << " is not finite";
        // Starting from the mesh's own vertices gives the pinned ones their positions; the loop
        // then overwrites just the unknowns.
        std::vector<cv::Point3f> shape = vertices;
        for (size_t u = 0; u < unknowns.vertexOf.size(); ++u) {
            const auto r = Eigen::Index(u);
            shape[unknowns.vertexOf[u]] =
                cv::Point3f(float(solution(r, 0)), float(solution(r, 1)), float(solution(r, 2)));
        }
        targetVertices[blendshapeIndex] = std::move(shape);
    }
}

namespace {

/// The resource names of the set's shapes, in the order of its name list, which `names` receives; a set without a
/// list has one default shape.
std::vector<std::string> shapePaths(BlendshapesResourceCache& cache, const std::string& blendshapesFolder,
                                    std::vector<std::string>& names)
{
    std::vector<std::string> paths;
    vendrill::Resource& list =
        cachedResource(cache, joinPath(blendshapesFolder, filenames::blendshapesNamesListFilename));
    // Without a list, `names` is left as the caller passed it, and createBlendshapes passes it
    // empty. It then indexes `names` only if it is not empty.
    if (list.good()) {
        CHECK(loadLinesFromTextFile(list.getStream(), names)) << "cannot read the shape names";
        for (const std::string& name : names) {
            CHECK(vendrill::isSafeRelativePath(name)) << "unsafe shape name \"" << name << "\"";
            paths.push_back(joinPath(joinPath(blendshapesFolder, filenames::blendshapesFolder), name));
        }
    } else {
        paths.push_back(joinPath(blendshapesFolder, filenames::blendshapesDefaultFilename));
    }
    CHECK(paths.size() > 0);
    return paths;
}

/// Solves the shapes stored as face gradients (`rightSides`) on the template's faces; the shapes already read from
/// meshes keep their place.
void solveGradientShapes(const std::vector<cv::Point3f>& aligned, const std::vector<std::vector<size_t>>& templateFaces,
                         const std::vector<int>& pinned, std::vector<Eigen::MatrixXd>& rightSides,
                         std::vector<std::vector<cv::Point3f>>& shapes)
{
    std::vector<Eigen::MatrixXd> solvedSides;
    std::vector<size_t> solvedIndices;
    std::vector<std::vector<cv::Point3f>> solved;
    for (size_t i = 0; i < shapes.size(); ++i)
        if (shapes[i].empty()) {
            // The matrices are moved out, so `rightSides` must not be read after this call. If
            // shapes 0 and 2 are gradients and shape 1 came from a mesh, solvedIndices is {0, 2}
            // and result 1 goes back to place 2.
            solvedSides.push_back(std::move(rightSides[i]));
            solvedIndices.push_back(i);
        }
    solved.resize(solvedSides.size());
    transferMeshDeformationBijection(aligned, templateFaces, pinned, solvedSides, solved);
    for (size_t i = 0; i < solvedIndices.size(); ++i)
        shapes[solvedIndices[i]] = std::move(solved[i]);
}

/// The shapes, made on the mesh aligned to the template, taken back to the mesh's own frame as offsets from it.
void toMeshOffsets(std::vector<std::vector<cv::Point3f>>& shapes, const std::vector<cv::Point3f>& vertices,
                   const PoseRT& pose, double scale)
{
    // Undoes the alignment in reverse: first the pose with a scale of 1, then the division by the
    // scale, and only then the subtraction of the original vertex. With scale 2, a coordinate that
    // comes back as 6 becomes 3, and a vertex at 2.5 gives the offset 0.5.
    const PoseRT back = pose.inv();
    const auto inverseScale = static_cast<float>(1.0 / scale);
    for (std::vector<cv::Point3f>& shape : shapes) {
        CHECK_EQ(shape.size(), vertices.size());
        applyTransform(shape, 1.0f, back);
        for (size_t k = 0; k < shape.size(); ++k)
            shape[k] = shape[k] * inverseScale - vertices[k];
    }
}

} // namespace

void createBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                       const std::vector<cv::Point3f>& templateVertices, const std::string& blendshapesFolder,
                       std::vector<std::string>& names, std::vector<std::vector<cv::Point3f>>& deltaVertices,
                       BlendshapesResourceCache& cache)
{
    names.clear();
    deltaVertices.clear();
    CHECK(vertices.size() == templateVertices.size());
    for (const std::vector<size_t>& face : faces)
        for (size_t v : face)
            CHECK_LT(v, vertices.size()) << "a face names a vertex that does not exist";

    double scale = 1;
    PoseRT pose;
    std::vector<cv::Point3f> aligned = vertices;
    // Vertices are paired by index, hence the size check above. From here `aligned` is the mesh in
    // the template's frame, while `vertices` stays untouched for the final subtraction.
    computePoseAndScale(aligned, templateVertices, scale, pose);
    applyTransform(aligned, static_cast<float>(scale), pose);

    std::vector<std::vector<size_t>> templateFaces;
    std::vector<int> pinned;
    // Absent data is no error yet, because a set made only of meshes does not need it. The loop
    // insists on it at the first shape stored as gradients.
    const bool preprocessed = loadPreprocessedModelData(
        cachedResource(cache, joinPath(blendshapesFolder, filenames::blendshapesPreprocessedModelFilename)),
        templateVertices.size(), templateFaces, pinned);
    const std::vector<std::string> blendshapesPaths = shapePaths(cache, blendshapesFolder, names);

    std::vector<std::vector<cv::Point3f>> shapes(blendshapesPaths.size());
    std::vector<Eigen::MatrixXd> rightSides(blendshapesPaths.size());
    bool anyRightSide = false;
    cv::Mat transforms;
    for (size_t blendshapeIndex = 0; blendshapeIndex < blendshapesPaths.size(); ++blendshapeIndex) {
        const std::string& path = blendshapesPaths[blendshapeIndex];
        vendrill::Resource& rightSide = cachedResource(cache, path);
        // The plain path is tried first, so a gradient matrix takes precedence over a mesh of the
        // same name with the .ply ending. Its place in `shapes` stays empty, which is how the
        // solve below recognises it.
        if (rightSide.good()) {
            CHECK(preprocessed) << "shape " << path << " is stored as face gradients, but the set has no "
                                << filenames::blendshapesPreprocessedModelFilename;
            readEigenDenseBin(rightSide.getStream(), rightSides[blendshapeIndex]);
            anyRightSide = true;
            continue;
        }
        vendrill::Resource& blendshapeMesh = cachedResource(cache, path + ".ply");
        CHECK(blendshapeMesh.good()) << "missing shape " << path;
        readMeshShape(blendshapeMesh, names.empty() ? std::string() : names[blendshapeIndex], templateVertices, aligned,
                      faces, transforms, shapes[blendshapeIndex]);
    }
    // Solving after the loop hands over all gradient shapes at once, so their common system is
    // factorised a single time. The solver rejects an empty list, hence the condition.
    if (anyRightSide)
        solveGradientShapes(aligned, templateFaces, pinned, rightSides, shapes);
    // Must follow both ways of building shapes, since it expects each entry to be filled and in
    // the aligned frame.
    toMeshOffsets(shapes, vertices, pose, scale);
    deltaVertices = std::move(shapes);
}

void createBinBlendshapes(const std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                          const std::vector<cv::Point3f>& templateVertices, const std::string& blendshapesFolder,
                          const std::string& outputFolder, BlendshapesResourceCache& cache)
{
    std::vector<std::string> names;
    std::vector<std::vector<cv::Point3f>> deltas;
    createBlendshapes(vertices, faces, templateVertices, blendshapesFolder, names, deltas, cache);
    saveBinBlendshapes(outputFolder, names, deltas, binThreshold);
}

void createPLYBlendshapes(const vendrill::Mesh& mesh, const std::vector<cv::Point3f>& templateVertices,
                          const std::string& blendshapesFolder, const std::string& outputFolder,
                          BlendshapesResourceCache& cache)
{
    std::vector<std::string> names;
    std::vector<std::vector<cv::Point3f>> deltas;
    createBlendshapes(mesh.vertices, mesh.faces, templateVertices, blendshapesFolder, names, deltas, cache);
    savePLYBlendshapes(mesh, names, deltas, outputFolder);
}

void applyShapeModifications(std::vector<cv::Point3f>& vertices, const std::vector<std::vector<size_t>>& faces,
                             const std::vector<cv::Point3f>& templateVertices, const std::string& modificationsFolder,
                             const std::map<std::string, float>& modifications, BlendshapesResourceCache& cache)
{
    // Offsets are computed from the unmodified mesh each time, so the modifications add up and
    // none is built on the result of another.
    const std::vector<cv::Point3f> base = vertices;
    for (const auto& [name, weight] : modifications) {
        // A weight of zero is skipped before anything is loaded, so the files of such a
        // modification need not exist.
        if (weight == 0)
            continue;
        CHECK(vendrill::isSafeRelativePath(name)) << "unsafe modification name \"" << name << "\"";
        std::vector<std::string> names;
        std::vector<std::vector<cv::Point3f>> deltaVertices;
        createBlendshapes(base, faces, templateVertices, joinPath(modificationsFolder, name), names, deltaVertices,
                          cache);
        // A modification is a set with exactly one shape. Its offsets are scaled linearly: an
        // offset of 2 with weight 0.5 moves the coordinate by 1, and a negative weight moves it
        // the other way.
        CHECK(deltaVertices.size() == 1);
        for (size_t k = 0; k < vertices.size(); ++k)
            vertices[k] += deltaVertices[0][k] * weight;
    }
}
