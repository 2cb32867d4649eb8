/*
 * Fills a mesh from a PLY or glTF file, measures its bounding box and centre, and computes vertex
 * normals from its faces. Vertices and normals are flat float arrays, so vertex v starts at 3 * v.
 * Loading runs the reader, the box and the centre in that order, because each step uses what the
 * one before it stored. Normals are a separate step that replaces whatever normals the mesh
 * already has.
 */
#include "graphics/PlyModel.h"

#include "base/Check.h"
#include "io/ModelFormats.h"
#include "io/PlyFiles.h"

#include <algorithm>
#include <cmath>

namespace vendrill {
namespace {

bool endsWith(const std::string& text, const std::string& ending)
{
    // The size test comes first because the unsigned subtraction would wrap round for a text
    // shorter than the ending.
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

} // namespace

bool PlyModel::loadFromFile(const std::string& path)
{
    bool loaded = false;
    // Only all-lower and all-upper endings match, so "head.Gltf" lands in the error branch.
    if (endsWith(path, ".ply") || endsWith(path, ".PLY")) {
        loaded = quillet::loadModelFromBinPLYinFloat(path, decrypt, &vertices, &normals, &faces, &uv, nullptr, nullptr);
    } else if (endsWith(path, ".gltf") || endsWith(path, ".GLTF")) {
        loaded = quillet::loadModelFromGLTFinFloat(path, &vertices, &faces, &uv, nullptr, &morphTargets, &bones,
                                                   &animations);
    } else {
        LOG(ERROR) << "Unsupported format: " << path;
        return false;
    }
    if (!loaded) {
        LOG(ERROR) << "Could not read model: " << path;
        return false;
    }
    calculateBoundingBox();
    findCenterPoint();
    return true;
}

void PlyModel::calculateBoundingBox()
{
    // Without one whole vertex the old minimum and maximum stay, and findCenterPoint then works
    // from those.
    if (vertices.size() < 3)
        return;
    for (int axis = 0; axis < 3; ++axis)
        minimum[axis] = maximum[axis] = vertices[axis];
    for (size_t i = 3; i + 2 < vertices.size(); i += 3)
        for (int axis = 0; axis < 3; ++axis) {
            minimum[axis] = std::min(minimum[axis], vertices[i + axis]);
            maximum[axis] = std::max(maximum[axis], vertices[i + axis]);
        }
}

void PlyModel::findCenterPoint()
{
    for (int axis = 0; axis < 3; ++axis)
        centre[axis] = (minimum[axis] + maximum[axis]) / 2;
}

void computeCross(const float* a, const float* b, const float* c, float* out)
{
    // Both edges are copied before out is written, so out may be one of the inputs. The result's
    // length is twice the triangle's area: (0,0,0), (2,0,0), (0,2,0) gives (0,0,4) for an area of
    // 2.
    const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    out[0] = u[1] * v[2] - u[2] * v[1];
    out[1] = u[2] * v[0] - u[0] * v[2];
    out[2] = u[0] * v[1] - u[1] * v[0];
}

void computeNormal(const float* a, const float* b, const float* c, float* out)
{
    computeCross(a, b, c, out);
    // Squaring in double keeps very small or large floats from underflowing or overflowing.
    const double length = std::sqrt(double(out[0]) * out[0] + double(out[1]) * out[1] + double(out[2]) * out[2]);
    for (int axis = 0; axis < 3; ++axis)
        out[axis] = length > 0 ? static_cast<float>(out[axis] / length) : 0.f;
}

void computeNormals(PlyModel& mesh, bool areaWeighted)
{
    const size_t vertexCount = mesh.vertices.size() / 3;
    mesh.normals.assign(mesh.vertices.size(), 0.f);
    for (const auto& face : mesh.faces) {
        if (face.size() < 3)
            continue;
        const auto corner = [&](size_t k) {
            const size_t index = face[k];
            CHECK_LT(index, vertexCount) << "A face names a vertex the mesh does not have";
            return &mesh.vertices[3 * index];
        };
        float n[3];
        // The first three corners decide the normal for the whole face, however many corners it
        // has.
        computeCross(corner(0), corner(1), corner(2), n);
        const double length = std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
        if (length == 0)
            continue;
        // The raw cross product already grows with area; dividing by its length gives each face an
        // equal say.
        const double scale = areaWeighted ? 1.0 : 1.0 / length;
        for (const size_t index : face) {
            // Corners past the third have not been through corner(), so the index is checked again
            // before the write.
            CHECK_LT(index, vertexCount) << "A face names a vertex the mesh does not have";
            for (int axis = 0; axis < 3; ++axis)
                mesh.normals[3 * index + axis] += static_cast<float>(n[axis] * scale);
        }
    }
    for (size_t v = 0; v < vertexCount; ++v) {
        float* normal = &mesh.normals[3 * v];
        const double length =
            std::sqrt(double(normal[0]) * normal[0] + double(normal[1]) * normal[1] + double(normal[2]) * normal[2]);
        // A vertex that no usable face touches keeps a zero normal instead of becoming NaN.
        if (length > 0)
            for (int axis = 0; axis < 3; ++axis)
                normal[axis] = static_cast<float>(normal[axis] / length);
    }
}

} // namespace vendrill
