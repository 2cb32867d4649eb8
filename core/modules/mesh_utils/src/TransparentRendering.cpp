/*
 * Renders a mesh with a four-channel texture by blending, at each pixel, the faces its ray crosses
 * from near to far. A serial stage first builds the scene, the face planes and edge products and,
 * for each pixel, the list of faces whose box covers it. A parallel stage then only reads these
 * and writes the mask and image at its own pixel index, so it needs no locks. Face indices take 16
 * or 32 bits depending on the mesh size, and a texture of another type goes to renderMesh instead.
 */
#include "mesh_utils/TransparentRendering.h"

#include "RayCasting.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "core/MeshAdjacency.h"
#include "mesh_utils/Rendering.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"
#include "utils/utils2d.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Lower bound on |n·r| before intersect divides by it: a ray almost parallel to a face misses it
// instead of giving a huge or infinite distance.
constexpr float tolerance = 1e-8f;
constexpr int pixelsPerStripe = 100;

template <typename T>
struct Preparation {
    raycasting::Scene scene;
    std::vector<cv::Point3f> faceNormals, verticesNormals;
    // Right-hand side of each face's plane equation n·x = offset, in the same frame as the rays.
    std::vector<float> faceOffsets;
    // Dot products of the two edges leaving corner 0, kept because every pixel that blends the
    // face solves with the same matrix.
    std::vector<cv::Matx22f> faceGramMatrices;
    // Indexed by row * rect.width + column. Faces are stored in ascending order, so the stable
    // sort blends faces of equal depth in that order.
    std::vector<std::vector<T>> pixelNum2Faces;
};

template <typename T>
class RenderMeshWithTransparencyBody : public cv::ParallelLoopBody {
public:
    RenderMeshWithTransparencyBody(cv::Mat& mask, cv::Mat& image, ShadingParam shading, const vendrill::Mesh& mesh,
                                   const Preparation<T>& data)
        : mask(mask), image(image), shading(shading), mesh(mesh), data(data)
    {}

    void operator()(const cv::Range& range) const override
    {
        // Local to the stripe, so threads share no buffer, while clear() keeps the capacity from
        // pixel to pixel.
        std::vector<std::pair<float, T>> candidates;
        candidates.reserve(1000);
        for (int c = range.start; c < range.end; ++c) {
            const auto& list = data.pixelNum2Faces[size_t(c)];
            // The pixel keeps the zeros the mask and image were created with.
            if (list.empty())
                continue;
            const cv::Point3f& r = data.scene.pixelRays[size_t(c)];
            candidates.clear();
            for (T f : list) {
                cv::Point3f hit;
                // Negative depths become 0, so such hits tie at the front and keep their face
                // order.
                if (intersect(f, r, hit))
                    candidates.emplace_back(hit.z > 0 ? hit.z : 0.f, f);
            }
            // A pixel inside some face's box counts as covered even when no triangle holds it.
            std::stable_sort(candidates.begin(), candidates.end(), byCoordZ);
            composite(c, r, candidates);
        }
    }

    static bool byCoordZ(const std::pair<float, T>& a, const std::pair<float, T>& b) { return a.first < b.first; }

private:
    bool intersect(T f, const cv::Point3f& r, cv::Point3f& hit) const
    {
        const cv::Point3f& n = data.faceNormals[f];
        const float denominator = n.dot(r);
        if (std::abs(denominator) < tolerance)
            return false;
        // Putting the point t * r into n·x = offset gives t. With n = (0, 0, 1), offset 2 and r =
        // (0.5, 0, 1), t is 2 and the hit is (1, 0, 2). A negative t lies behind the ray's origin.
        const float t = data.faceOffsets[f] / denominator;
        if (t < 0)
            return false;
        hit = t * r;
        return raycasting::isInsideFace(data.scene, mesh.faces[f], n, hit);
    }

    void composite(int c, const cv::Point3f& r, const std::vector<std::pair<float, T>>& candidates) const
    {
        float transmittance = 1;
        double sums[3] = {0, 0, 0};
        for (const auto& [depth, f] : candidates) {
            cv::Point3f hit;
            // Candidates carry only depth and face, so the hit is computed again. The result needs
            // no test, since the same inputs already passed it.
            intersect(f, r, hit);
            const auto& face = mesh.faces[f];
            const cv::Point3f& q0 = data.scene.transformedVertices[face[0]];
            const cv::Point3f d = hit - q0, e1 = data.scene.transformedVertices[face[1]] - q0,
                              e2 = data.scene.transformedVertices[face[2]] - q0;
            const cv::Matx22f& g = data.faceGramMatrices[f];
            const float det = g(0, 0) * g(1, 1) - g(0, 1) * g(1, 0);
            // Solves d = beta * e1 + gamma * e2 by Cramer's rule on the Gram matrix. For e1 = (2,
            // 0, 0), e2 = (0, 2, 0) and d = (1, 0.5, 0), det is 16, beta 8 / 16 = 0.5 and gamma 4
            // / 16 = 0.25.
            const float beta = (g(1, 1) * d.dot(e1) - g(0, 1) * d.dot(e2)) / det;
            const float gamma = (g(0, 0) * d.dot(e2) - g(1, 0) * d.dot(e1)) / det;
            const auto& uv = mesh.parametrization.uvMapping[f];
            const cv::Point2d position = uv[0] + double(beta) * (uv[1] - uv[0]) + double(gamma) * (uv[2] - uv[0]);
            const cv::Scalar sample = getInterpolatedValue(
                mesh.parametrization.texture, cv::Point2f(float(position.x - 0.5), float(position.y - 0.5)), nullptr);
            // Rounding to a byte first makes an opaque sample give exactly 1, which the equality
            // test below relies on.
            const float alpha = float(cv::saturate_cast<uchar>(sample[3])) / 255.f;
            float shade = 1;
            // Mode 1 shades with the flat face normal and mode 2 with the corner normals blended
            // by barycentric weights; other modes leave shade at 1.
            if (shading.shadingMode == 1 || shading.shadingMode == 2) {
                cv::Point3f N = data.faceNormals[f];
                if (shading.shadingMode == 2)
                    N = (1 - beta - gamma) * data.verticesNormals[face[0]] + beta * data.verticesNormals[face[1]] +
                        gamma * data.verticesNormals[face[2]];
                // Dividing by the length of N makes its scale irrelevant, and the absolute value
                // lights both sides of a face alike. A NaN normal leaves the colour unshaded.
                if (!std::isnan(N.x) && !std::isnan(N.y) && !std::isnan(N.z))
                    shade = std::sqrt(std::abs(N.dot(r)) * float(vectorLength(r)) / float(vectorLength(N)));
            }
            // Shade darkens the colour but not the opacity. With shade 1, a value of 200 at alpha
            // 0.4 in front of an opaque 100 gives 80 + 0.6 * 100 = 140.
            const float w = transmittance * alpha * shade;
            for (int k = 0; k < 3; ++k)
                sums[k] += double(w) * sample[k];
            if (alpha == 1) {
                transmittance = 0;
                break;
            }
            transmittance *= 1 - alpha;
        }
        const int row = c / image.cols, column = c % image.cols;
        mask.at<uchar>(row, column) = 255;
        cv::Vec4b& out = image.at<cv::Vec4b>(row, column);
        for (int k = 0; k < 3; ++k)
            out[k] = std::isnan(sums[k]) ? 0 : cv::saturate_cast<uchar>(sums[k]);
        // Opacity is what the faces together hold back; the colour above is already weighted by
        // it. A lone face of alpha 0.4 gives 102.
        out[3] = cv::saturate_cast<uchar>((1 - transmittance) * 255);
    }

    cv::Mat& mask;
    cv::Mat& image;
    ShadingParam shading;
    const vendrill::Mesh& mesh;
    const Preparation<T>& data;
};

template <typename T>
void renderMeshWithTransparencyImpl(const vendrill::Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose,
                                    cv::Rect& rect, cv::Mat& renderedMask, cv::Mat& renderedImage, ShadingParam shading)
{
    CHECK(!camera.imageSize.empty());
    CHECK(!mesh.vertices.empty());
    CHECK(!mesh.faces.empty());
    CHECK(mesh.parametrization.texture.type() == CV_8UC4);
    CHECK(mesh.parametrization.uvMapping.size() == mesh.faces.size());
    Preparation<T> data;
    if (!raycasting::prepareScene(mesh, camera, pose, rect, data.scene)) {
        LOG(ERROR) << "Empty rendered rect!";
        return;
    }
    // Allocated after prepareScene succeeds, so an empty rectangle leaves the caller's images
    // untouched.
    renderedMask = cv::Mat::zeros(rect.size(), CV_8UC1);
    renderedImage = cv::Mat::zeros(rect.size(), CV_8UC4);

    const size_t facesCount = mesh.faces.size();
    std::vector<cv::Rect> boxes(facesCount);
    // A face adds at most one to a pixel, so a count never exceeds the number of faces and fits in
    // T.
    std::vector<T> counts(size_t(rect.area()), 0);
    data.faceGramMatrices.resize(facesCount);
    for (size_t faceIndex = 0; faceIndex < facesCount; ++faceIndex) {
        const size_t f = faceIndex;
        const auto& face = mesh.faces[f];
        CHECK(mesh.faces[faceIndex].size() == 3);
        boxes[f] = raycasting::faceBox(data.scene, face, rect);
        const cv::Point3f e1 = data.scene.transformedVertices[face[1]] - data.scene.transformedVertices[face[0]];
        const cv::Point3f e2 = data.scene.transformedVertices[face[2]] - data.scene.transformedVertices[face[0]];
        data.faceGramMatrices[f] = cv::Matx22f(e1.dot(e1), e1.dot(e2), e1.dot(e2), e2.dot(e2));
        const cv::Rect& box = boxes[f];
        for (int y = box.y; y < box.y + box.height; ++y)
            for (int x = box.x; x < box.x + box.width; ++x)
                ++counts[size_t(y) * size_t(rect.width) + size_t(x)];
    }
    data.pixelNum2Faces.resize(counts.size());
    double used = 0;
    for (size_t pixel = 0; pixel < counts.size(); ++pixel) {
        // Reserving the counted size avoids regrowth while the lists are filled. Faces dropped
        // later for lack of a plane only leave spare capacity.
        data.pixelNum2Faces[pixel].reserve(counts[pixel]);
        used += double(counts[pixel]);
    }
    LOG(INFO) << "Used RAM: " << float(used * sizeof(T) / double(1 << 30)) << " Gb";
    data.faceNormals.assign(facesCount, cv::Point3f(0, 0, 0));
    data.faceOffsets.assign(facesCount, 0.f);
    for (size_t f = 0; f < facesCount; ++f) {
        const cv::Rect& box = boxes[f];
        if (box.area() <= 0)
            continue;
        cv::Vec4f plane;
        if (!raycasting::facePlane(data.scene, mesh.faces[f], plane))
            continue;
        data.faceNormals[f] = cv::Point3f(plane[0], plane[1], plane[2]);
        data.faceOffsets[f] = -plane[3];
        for (int y = box.y; y < box.y + box.height; ++y)
            for (int x = box.x; x < box.x + box.width; ++x)
                data.pixelNum2Faces[size_t(y) * size_t(rect.width) + size_t(x)].push_back(T(f));
    }
    if (shading.shadingMode == 2)
        vendrill::computeVerticesNormals(data.scene.transformedVertices, mesh.faces, data.verticesNormals);
    const RenderMeshWithTransparencyBody<T> body(renderedMask, renderedImage, shading, mesh, data);
    // Asks for about one stripe per 100 pixels: 640 x 480 gives 3072.
    cv::parallel_for_(cv::Range(0, rect.area()), body, double(rect.area() / pixelsPerStripe));
}

} // namespace

void renderMeshWithTransparency(const vendrill::Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose,
                                cv::Rect& rect, cv::Mat& renderedMask, cv::Mat& renderedImage, ShadingParam shading)
{
    const int64 start = cv::getTickCount();
    if (mesh.parametrization.texture.type() == CV_8UC4) {
        // With 65535 faces the largest index is 65534 and the largest pixel count 65535, so both
        // still fit in 16 bits.
        if (mesh.faces.size() > std::numeric_limits<unsigned short>::max())
            renderMeshWithTransparencyImpl<unsigned int>(mesh, camera, pose, rect, renderedMask, renderedImage,
                                                         shading);
        else
            renderMeshWithTransparencyImpl<unsigned short>(mesh, camera, pose, rect, renderedMask, renderedImage,
                                                           shading);
    } else {
        LOG(WARNING) << "Texture don't have transparency! Use renderMesh() function!";
        renderMesh(mesh, camera, pose, rect, &renderedMask, nullptr, nullptr, &renderedImage);
    }
    LOG(INFO) << "Overall time: " << double(cv::getTickCount() - start) / cv::getTickFrequency() << "s";
}
