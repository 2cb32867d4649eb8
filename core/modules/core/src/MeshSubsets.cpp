/*
 * Builds smaller meshes out of a Mesh, selected by faces or by vertices. Face selections, given as
 * flags, index lists or masks, end in keepFaces, which leaves the vertices and their numbering
 * alone; removals are first turned into the complementary list of faces to keep. Vertex selections
 * go through getMeshSubset, which renumbers the surviving vertices and drops faces that lose a
 * corner. Both builders complete a local mesh before they assign it to the output.
 */
#include "core/Mesh.h"

#include "base/Check.h"

#include <algorithm>

namespace vendrill {
namespace {

std::vector<size_t> flaggedIndices(const std::vector<bool>& flags)
{
    std::vector<size_t> indices;
    for (size_t i = 0; i < flags.size(); ++i)
        if (flags[i])
            indices.push_back(i);
    return indices;
}

/// Keeps the listed faces, in list order, with their per-face data; vertices and everything else stay.
void keepFaces(const Mesh& source, const std::vector<size_t>& kept, Mesh& result)
{
    // Built apart, so that the output may be the source.
    Mesh out = source;
    out.faces.clear();
    out.parametrization.uvMapping.clear();
    out.facesTextureIndices.clear();
    // An empty per-face array means that the mesh has no such data. A non-empty one needs an entry
    // for every face, because it is indexed by the same f as the faces.
    const bool hasUv = !source.parametrization.uvMapping.empty();
    const bool hasTextureIndices = !source.facesTextureIndices.empty();
    if (hasUv)
        CHECK_EQ(source.parametrization.uvMapping.size(), source.faces.size());
    if (hasTextureIndices)
        CHECK_EQ(source.facesTextureIndices.size(), source.faces.size());
    out.faces.reserve(kept.size());
    // The list may be in any order and may repeat: {2, 0, 2} yields three faces, the first and
    // last being copies of face 2.
    for (size_t f : kept) {
        CHECK_LT(f, source.faces.size());
        out.faces.push_back(source.faces[f]);
        if (hasUv)
            out.parametrization.uvMapping.push_back(source.parametrization.uvMapping[f]);
        if (hasTextureIndices)
            out.facesTextureIndices.push_back(source.facesTextureIndices[f]);
    }
    // The copy brought along the source's vertex-to-face table, whose face numbers no longer
    // apply.
    out.fillVertex2faces();
    // Adjacency of the source describes faces that are gone: rebuilt when the source had it, else dropped.
    if (!source.edges.empty() || !source.neighboringFaces.empty()) {
        out.findEdgesFast(false);
    } else {
        out.edges.clear();
        out.neighboringFaces.clear();
        out.isWatertight = false;
    }
    result = std::move(out);
}

// A source whose length differs from vertexCount counts as absent and leaves out empty, so callers
// can pass optional arrays such as normals unchecked. With keptVertices {0, 1, 3}, the source {a,
// b, c, d} becomes {a, b, d}.
template <typename T>
void filterPerVertex(const std::vector<T>& source, size_t vertexCount, const std::vector<size_t>& keptVertices,
                     std::vector<T>& out)
{
    out.clear();
    if (source.size() != vertexCount)
        return;
    out.reserve(keptVertices.size());
    for (size_t v : keptVertices)
        out.push_back(source[v]);
}

} // namespace

// A corner is below when the plane equation gives a value strictly less than threshold. That value
// is a distance only if the plane's normal has unit length. With the plane (0, 0, 1, -2) and
// threshold 0, a corner at z = 1 gives -1 and counts, while one at z = 2 gives 0 and does not.
// Either output pointer may be null.
void Mesh::getFacesOnPlaneOrBelow(const cv::Vec4f& plane, std::vector<bool>* facesFlags, Mesh* subMesh, float threshold,
                                  bool allCorners) const
{
    auto below = [&](size_t v) {
        const cv::Point3f& p = vertices.at(v);
        const double value = ((static_cast<double>(p.x) * plane[0] + 0) + static_cast<double>(p.y) * plane[1] +
                              static_cast<double>(p.z) * plane[2]) +
                             plane[3];
        return threshold > value;
    };
    std::vector<bool> flags(faces.size());
    // A face without corners passes all_of but fails any_of.
    for (size_t i = 0; i < faces.size(); ++i)
        flags[i] = allCorners ? std::all_of(faces[i].begin(), faces[i].end(), below)
                              : std::any_of(faces[i].begin(), faces[i].end(), below);
    // The subset must be taken first, since the flags are moved into the caller's vector
    // afterwards.
    if (subMesh)
        getMeshSubsetFromFaces(flags, *subMesh);
    if (facesFlags)
        *facesFlags = std::move(flags);
}

void Mesh::getMeshSubsetFromFaces(const std::vector<bool>& facesFlags, Mesh& out) const
{
    CHECK_EQ(facesFlags.size(), faces.size());
    keepFaces(*this, flaggedIndices(facesFlags), out);
}

void Mesh::getMeshSubsetFromFaces(const std::vector<size_t>& facesIndices, Mesh& out) const
{
    keepFaces(*this, facesIndices, out);
}

// The mask may have any shape as long as it holds one byte per face. It is read row by row, and
// any non-zero value selects the face.
void Mesh::getMeshSubsetFromFaces(const cv::Mat& facesMask, Mesh& out) const
{
    CHECK(facesMask.type() == CV_8UC1);
    CHECK_EQ(facesMask.total(), faces.size());
    // A view into a larger matrix has gaps between its rows; the clone packs them so that one
    // pointer can run over the whole mask.
    const cv::Mat mask = facesMask.isContinuous() ? facesMask : facesMask.clone();
    std::vector<bool> flags(faces.size());
    for (size_t i = 0; i < flags.size(); ++i)
        flags[i] = mask.ptr<unsigned char>()[i] != 0;
    getMeshSubsetFromFaces(flags, out);
}

// Keeps the vertices with a non-zero mask value and the faces whose corners are all kept. The mask
// may be shorter than the vertex list, in which case the vertices past its end are dropped.
// Adjacency and vertex2faces are not filled in here.
void Mesh::getMeshSubset(cv::Mat verticesMask, Mesh& result) const
{
    CV_Assert(verticesMask.type() == CV_8UC1);
    CHECK_LE(verticesMask.total(), vertices.size());
    // The parameter is a matrix header of its own, so replacing it with a packed copy leaves the
    // caller's mask alone.
    if (!verticesMask.isContinuous())
        verticesMask = verticesMask.clone();

    // Maps old vertex numbers to new ones. For the mask 1, 1, 0, 1 it becomes 0, 1, noIndex, 2, so
    // the face {0, 1, 3} turns into {0, 1, 2}, and a face that uses vertex 2 goes away.
    std::vector<size_t> newIndex(vertices.size(), noIndex);
    std::vector<size_t> keptVertices;
    for (size_t i = 0; i < verticesMask.total(); ++i)
        if (verticesMask.ptr<unsigned char>()[i] != 0) {
            newIndex[i] = keptVertices.size();
            keptVertices.push_back(i);
        }

    // Everything but the geometry comes from the source; per-vertex and per-face data are filtered with it. The
    // result is built apart, so that the output may be this mesh.
    Mesh out;
    out.texturesFilenames = texturesFilenames;
    out.needEncryption = needEncryption;
    out.physicalUnits = physicalUnits;
    out.additionalTextures = additionalTextures;
    out.parametrization.texture = parametrization.texture;
    filterPerVertex(vertices, vertices.size(), keptVertices, out.vertices);
    filterPerVertex(verticesNormals, vertices.size(), keptVertices, out.verticesNormals);
    filterPerVertex(verticesColors, vertices.size(), keptVertices, out.verticesColors);
    filterPerVertex(verticesWeights, vertices.size(), keptVertices, out.verticesWeights);
    for (const auto& [name, shape] : blendshapes) {
        // A blendshape of another length is an error here, because filterPerVertex would silently
        // leave it empty.
        CHECK_EQ(shape.size(), vertices.size()) << "blendshape " << name;
        filterPerVertex(shape, vertices.size(), keptVertices, out.blendshapes[name]);
    }

    const bool hasUv = !parametrization.uvMapping.empty();
    const bool hasTextureIndices = !facesTextureIndices.empty();
    if (hasUv)
        CHECK_EQ(parametrization.uvMapping.size(), faces.size());
    if (hasTextureIndices)
        CHECK_EQ(facesTextureIndices.size(), faces.size());
    out.faces.reserve(faces.size());
    for (size_t j = 0; j < faces.size(); ++j) {
        std::vector<size_t> mapped(faces[j].size());
        bool kept = true;
        for (size_t k = 0; k < mapped.size() && kept; ++k) {
            CHECK_LT(faces[j][k], vertices.size());
            mapped[k] = newIndex[faces[j][k]];
            // Rejects dropped vertices, which relies on noIndex being no smaller than the number
            // of kept ones.
            kept = mapped[k] < keptVertices.size();
        }
        if (!kept)
            continue;
        out.faces.push_back(std::move(mapped));
        if (hasUv)
            out.parametrization.uvMapping.push_back(parametrization.uvMapping[j]);
        if (hasTextureIndices)
            out.facesTextureIndices.push_back(facesTextureIndices[j]);
    }
    result = std::move(out);
}

// Going through flags makes duplicates harmless, ignores indices outside the mesh and keeps the
// remaining faces in their order. Selecting faces to keep is stricter: keepFaces refuses an index
// out of range.
void Mesh::removeFacesFromMesh(const std::vector<size_t>& facesIndices, Mesh& out) const
{
    std::vector<bool> removed(faces.size(), false);
    for (size_t f : facesIndices)
        if (f < faces.size())
            removed[f] = true;
    std::vector<size_t> kept;
    for (size_t i = 0; i < faces.size(); ++i)
        if (!removed[i])
            kept.push_back(i);
    keepFaces(*this, kept, out);
}

// The flags need not match the face count: a face without a flag stays, and flags past the last
// face have no effect.
void Mesh::removeFacesFromMesh(const std::vector<bool>& facesFlags, Mesh& out) const
{
    removeFacesFromMesh(flaggedIndices(facesFlags), out);
}

void Mesh::removeFacesFromMesh(const std::vector<size_t>& facesIndices)
{
    Mesh result;
    removeFacesFromMesh(facesIndices, result);
    *this = std::move(result);
}

void Mesh::removeFacesFromMesh(const std::vector<bool>& facesFlags)
{
    Mesh result;
    removeFacesFromMesh(facesFlags, result);
    *this = std::move(result);
}

// A vertex stays when vertex2faces lists a face for it, so that table has to be filled for the
// current faces beforehand. The check compares its length only.
void Mesh::removeUnreferencedVertices(Mesh& out) const
{
    CHECK(vertex2faces.size() == vertices.size());
    cv::Mat mask(static_cast<int>(vertices.size()), 1, CV_8UC1);
    for (size_t i = 0; i < vertices.size(); ++i)
        mask.at<unsigned char>(static_cast<int>(i)) = vertex2faces[i].empty() ? 0 : 255;
    getMeshSubset(mask, out);
}

void Mesh::removeUnreferencedVertices()
{
    Mesh result;
    removeUnreferencedVertices(result);
    *this = std::move(result);
}

} // namespace vendrill
