/*
 * Holds the copying, clearing and merging of meshes and the handling of their texture coordinates.
 * A parametrization assigns each face to an image patch; Mesh::fillUvMapping runs
 * FillUvMappingLoopBody in parallel to project the corners of a face into its patch and store
 * texture pixel positions. The free functions at the end convert between such pixel positions and
 * coordinates relative to the texture size. The coordinates carry no mark of which form they are
 * in, so callers have to keep track of it.
 */
#include "core/Mesh.h"

#include "base/Check.h"
#include "rgbd_utils/taskmgr.h"

#include <algorithm>

// Copying a cv::Mat shares its pixels, so both images are cloned; otherwise drawing into one patch
// would change its copy.
Patch::Patch(const Patch& other)
    : texturePosition(other.texturePosition), imagePosition(other.imagePosition), pose(other.pose),
      patchImage(other.patchImage.clone()), mask(other.mask.clone()), imageIndex(other.imageIndex)
{}

Patch& Patch::operator=(const Patch& other)
{
    if (this != &other) {
        texturePosition = other.texturePosition;
        imagePosition = other.imagePosition;
        pose = other.pose;
        patchImage = other.patchImage.clone();
        mask = other.mask.clone();
        imageIndex = other.imageIndex;
    }
    return *this;
}

namespace {

PinholeCamera defaultCamera()
{
    // The empty matrices and the size of -1 x -1 stand for a camera that has not been set.
    return PinholeCamera(cv::Mat(), cv::Mat(), PoseRT(), cv::Size(-1, -1));
}

} // namespace

PatchBasedParametrization::PatchBasedParametrization() : camera(defaultCamera()) {}

void PatchBasedParametrization::clear()
{
    camera = defaultCamera();
    patches.clear();
    faceIndex2patchIndex.clear();
    imageIndex2patchesIndices.clear();
    uvMapping.clear();
    // Drops only this reference to the pixels; another cv::Mat that shares them keeps them alive.
    texture.release();
}

// Inverts the imageIndex stored in each patch. Patches with image indices 2, 0, 2 give the lists
// {1}, {}, {0, 2}. An image without patches keeps an empty list, and the table grows when an index
// lies beyond its end.
void PatchBasedParametrization::fillImageIndex2patchesIndices()
{
    // The table is rebuilt, not appended to, so that a second call lists every patch once.
    for (std::vector<size_t>& list : imageIndex2patchesIndices)
        list.clear();
    for (size_t b = 0; b < patches.size(); ++b) {
        const size_t c = patches[b].imageIndex;
        if (c >= imageIndex2patchesIndices.size()) {
            LOG(WARNING) << "Resized imageIndex2patchesIndices!";
            imageIndex2patchesIndices.resize(c + 1);
        }
        imageIndex2patchesIndices[c].push_back(b);
    }
}

void PatchBasedParametrization::computePatchesMasks()
{
    CHECK(false);
}

// Iteration i writes only uvMapping[i] and faceIndex2patchIndex[i], so ranges can run in parallel
// without a lock. Both tables must already have one entry per face, because resizing them here
// would move memory that other threads use.
void FillUvMappingLoopBody::operator()(const cv::Range& range) const
{
    PatchBasedParametrization& p = *parametrization;
    // The first pixel of the last texture row, given to the corners of faces that have no usable
    // patch.
    const cv::Point2d fallback(0, p.texture.rows - 1);
    for (int i = range.start; i < range.end; ++i) {
        const std::vector<size_t>& face = (*faces)[i];
        std::vector<cv::Point2d>& uv = p.uvMapping[i];
        const size_t patchIndex = p.faceIndex2patchIndex[i];
        if (patchIndex == noIndex) {
            uv.resize(face.size(), fallback);
            continue;
        }
        CHECK_LT(patchIndex, p.patches.size());
        const Patch& patch = p.patches[patchIndex];
        std::vector<cv::Point3f> corners;
        corners.reserve(face.size());
        for (size_t v : face)
            corners.push_back((*vertices)[v]);
        std::vector<cv::Point2f> imagePoints;
        patch.pose.projectPointsFromGlobalCoordinateSystemToLocalCamera(corners, p.camera, imagePoints, nullptr);
        uv.clear();
        for (const cv::Point2f& q : imagePoints) {
            // Offset of the projected corner from the place in the image where the patch was cut
            // out.
            const float dx = q.x - patch.imagePosition.x, dy = q.y - patch.imagePosition.y;
            // The last valid offset is the size minus one: a patch 100 pixels wide accepts dx from
            // 0 to 99. A NaN offset fails these comparisons and counts as outside.
            const bool inside = dx >= 0 && dy >= 0 && dx <= static_cast<float>(patch.patchImage.cols - 1) &&
                                dy <= static_cast<float>(patch.patchImage.rows - 1);
            if (!inside) {
                LOG(WARNING) << "projected vertex is outside of its texture patch: [" << dx << ", " << dy << "] ["
                             << patch.patchImage.cols << " x " << patch.patchImage.rows << "]";
                // One corner outside rejects the whole face. The assign also replaces corners
                // already stored by earlier rounds of this loop, and the face is marked as having
                // no patch, so it never mixes real and fallback positions.
                uv.assign(face.size(), fallback);
                p.faceIndex2patchIndex[i] = noIndex;
                break;
            }
            // Carries the offset over to the patch's place in the texture. With imagePosition
            // (200, 100), texturePosition (50, 60) and a corner projected to (210.5, 104), the
            // result is (60.5, 64), in pixels.
            uv.emplace_back(patch.texturePosition.x + dx, patch.texturePosition.y + dy);
        }
    }
}

namespace vendrill {

Mesh::Mesh(const std::string& filename, bool computeEdges, bool readNormals, bool readTexture,
           std::string* textureFilename)
{
    initialize(nullptr, filename, computeEdges, readNormals, readTexture, textureFilename);
}

Mesh::Mesh(std::istream* stream, const std::string& filename, bool computeEdges, bool readNormals, bool readTexture,
           std::string* textureFilename)
{
    initialize(stream, filename, computeEdges, readNormals, readTexture, textureFilename);
}

// The members are listed by hand, so a new field has to be added here and in swap, or copies will
// silently lack it.
Mesh::Mesh(const Mesh& other)
    : vertices(other.vertices), verticesNormals(other.verticesNormals), faces(other.faces),
      parametrization(other.parametrization), edges(other.edges), vertex2faces(other.vertex2faces),
      neighboringFaces(other.neighboringFaces), verticesColors(other.verticesColors),
      verticesWeights(other.verticesWeights), texturesFilenames(other.texturesFilenames),
      facesTextureIndices(other.facesTextureIndices), isWatertight(other.isWatertight),
      needEncryption(other.needEncryption), physicalUnits(other.physicalUnits),
      additionalTextures(other.additionalTextures), blendshapes(other.blendshapes)
{
    LOG(INFO) << "Mesh object copied";
}

void Mesh::swap(Mesh& other) noexcept
{
    using std::swap;
    swap(vertices, other.vertices);
    swap(verticesNormals, other.verticesNormals);
    swap(faces, other.faces);
    swap(parametrization, other.parametrization);
    swap(edges, other.edges);
    swap(vertex2faces, other.vertex2faces);
    swap(neighboringFaces, other.neighboringFaces);
    swap(verticesColors, other.verticesColors);
    swap(verticesWeights, other.verticesWeights);
    swap(texturesFilenames, other.texturesFilenames);
    swap(facesTextureIndices, other.facesTextureIndices);
    swap(isWatertight, other.isWatertight);
    swap(needEncryption, other.needEncryption);
    swap(physicalUnits, other.physicalUnits);
    swap(additionalTextures, other.additionalTextures);
    swap(blendshapes, other.blendshapes);
}

// Drops geometry, attributes and adjacency. texturesFilenames, additionalTextures, needEncryption
// and physicalUnits keep their values.
void Mesh::clear()
{
    vertices.clear();
    verticesNormals.clear();
    faces.clear();
    parametrization.clear();
    edges.clear();
    vertex2faces.clear();
    neighboringFaces.clear();
    verticesColors.clear();
    verticesWeights.clear();
    facesTextureIndices.clear();
    blendshapes.clear();
    isWatertight = false;
}

// Expects uvMapping in normalized form and leaves it in pixels: (0.5, 0.25) with a 1024 x 512
// texture becomes (512, 128). A second call would scale the coordinates again.
void Mesh::setTexture(cv::Mat& texture)
{
    // The assignment shares the pixels with the caller's matrix. It is skipped when the caller
    // passes the mesh's own texture just to have the coordinates scaled.
    if (&texture != &parametrization.texture)
        parametrization.texture = texture;
    denormalizeMapping(parametrization.uvMapping, cv::Size(texture.cols, texture.rows));
}

void Mesh::addMesh(Mesh& other)
{
    // Both counts are taken before anything is appended. k is also the offset that turns the other
    // mesh's vertex indices into indices of the merged mesh.
    const size_t k = vertices.size();
    const size_t ownFaces = faces.size();
    // A per-vertex or per-face attribute that only one of the two meshes has would no longer line up: it is kept
    // only when both have it.
    auto appendOrDrop = [](auto& mine, const auto& theirs, size_t myCount, size_t theirCount) {
        if (mine.size() == myCount && theirs.size() == theirCount)
            mine.insert(mine.end(), theirs.begin(), theirs.end());
        else
            mine.clear();
    };
    appendOrDrop(verticesNormals, other.verticesNormals, k, other.vertices.size());
    appendOrDrop(verticesColors, other.verticesColors, k, other.vertices.size());
    appendOrDrop(verticesWeights, other.verticesWeights, k, other.vertices.size());
    appendOrDrop(facesTextureIndices, other.facesTextureIndices, ownFaces, other.faces.size());

    std::vector<std::vector<cv::Point2d>>& uv = parametrization.uvMapping;
    const std::vector<std::vector<cv::Point2d>>& otherUv = other.parametrization.uvMapping;
    if (!uv.empty() || !otherUv.empty()) {
        // A mesh without texture coordinates gets zeros, one per corner, so that every face keeps its own list.
        auto zerosFor = [](const std::vector<std::vector<size_t>>& faceList, size_t first,
                           std::vector<std::vector<cv::Point2d>>& lists) {
            lists.resize(faceList.size());
            for (size_t f = first; f < faceList.size(); ++f)
                lists[f].assign(faceList[f].size(), cv::Point2d(0, 0));
        };
        // Has to run before the other mesh's faces are appended, because zerosFor sizes the list
        // by the current face count. A list of the wrong length is zeroed completely, not just
        // extended.
        if (uv.size() != ownFaces)
            zerosFor(faces, 0, uv);
        if (otherUv.size() == other.faces.size()) {
            uv.insert(uv.end(), otherUv.begin(), otherUv.end());
        } else {
            std::vector<std::vector<cv::Point2d>> padded;
            zerosFor(other.faces, 0, padded);
            uv.insert(uv.end(), padded.begin(), padded.end());
        }
    }

    for (const std::vector<size_t>& face : other.faces) {
        std::vector<size_t> shifted = face;
        // With k = 100 the face {0, 1, 2} becomes {100, 101, 102}.
        for (size_t& v : shifted)
            v += k;
        faces.push_back(std::move(shifted));
    }
    vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());

    if (blendshapes.empty() && other.blendshapes.empty())
        return;
    for (auto it = blendshapes.begin(); it != blendshapes.end(); ++it) {
        const auto found = other.blendshapes.find(it->first);
        // A shape that only this mesh has is completed with the other mesh's plain vertices, so
        // that part stays undeformed.
        const std::vector<cv::Point3f>& appended = found != other.blendshapes.end() ? found->second : other.vertices;
        it->second.insert(it->second.end(), appended.begin(), appended.end());
        // Holds only because the vertices were merged above: each shape needs one position per
        // vertex of the merged mesh.
        CHECK(blendshapes[it->first].size() == vertices.size());
    }
    for (auto it = other.blendshapes.begin(); it != other.blendshapes.end(); ++it) {
        // Shapes known to both meshes were completed by the loop above.
        if (blendshapes.count(it->first))
            continue;
        // The vertices already include the other mesh, so only the first k, this mesh's own, are
        // taken as the undeformed part.
        std::vector<cv::Point3f> shape(vertices.begin(), vertices.begin() + static_cast<std::ptrdiff_t>(k));
        shape.insert(shape.end(), it->second.begin(), it->second.end());
        blendshapes[it->first] = std::move(shape);
        CHECK(blendshapes[it->first].size() == vertices.size());
    }
}

void Mesh::fillUvMapping()
{
    throw_if_cancelled();
    CV_Assert(parametrization.faceIndex2patchIndex.size() == faces.size());
    // Sized before the parallel loop, whose body indexes the list without growing it.
    parametrization.uvMapping.resize(faces.size());
    cv::parallel_for_(cv::Range(0, static_cast<int>(faces.size())),
                      FillUvMappingLoopBody(&vertices, &faces, &parametrization), -1);
    // The loop body does not check for cancellation, so a request made while it runs is noticed
    // here.
    throw_if_cancelled();
}

void normalizeMapping(std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Mat& texture)
{
    CHECK(texture.cols && texture.rows);
    normalizeMapping(uvMapping, texture.cols, texture.rows);
}

// Width and height must not be zero; only the overload that takes a texture checks this. With a
// width of 1024, x = 512 becomes 0.5.
void normalizeMapping(std::vector<std::vector<cv::Point2d>>& uvMapping, int width, int height)
{
    // The reciprocals are rounded to float before they are widened. Powers of two stay exact; for
    // other sizes a round trip through denormalizeMapping agrees only to about float precision.
    const double sx = 1.0f / static_cast<float>(width), sy = 1.0f / static_cast<float>(height);
    for (std::vector<cv::Point2d>& face : uvMapping)
        for (cv::Point2d& p : face) {
            p.x *= sx;
            p.y *= sy;
        }
}

void denormalizeMapping(std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Mat& texture)
{
    denormalizeMapping(uvMapping, cv::Size(texture.cols, texture.rows));
}

// Reverses normalizeMapping in place, so it must be applied once per normalization.
void denormalizeMapping(std::vector<std::vector<cv::Point2d>>& uvMapping, const cv::Size& size)
{
    for (std::vector<cv::Point2d>& face : uvMapping)
        for (cv::Point2d& p : face) {
            p.x *= size.width;
            p.y *= size.height;
        }
}

} // namespace vendrill
