/*
 * Draws a mesh into the part of the image that it covers by casting pixel rays at its faces, one
 * face after another. A mask and a depth buffer keep the nearest hit per pixel, along with the
 * face and the hit point when the requested outputs need them. Colour comes last, in parallel over
 * rows, from the stored faces and hit points, so a covered pixel is textured once however many
 * faces lie behind it.
 */
#include "mesh_utils/Rendering.h"

#include "RayCasting.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "mesh_utils/TextureCoordinates.h"
#include "utils/PinholeCamera.h"
#include "utils/utils2d.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Rays almost parallel to a face are skipped, because dividing by a value this small would give a
// meaningless distance.
constexpr float parallelLimit = 1e-8f;

/// Colours covered pixels from the texture, one stripe of rows per task.
class ComputeTextureBody : public cv::ParallelLoopBody {
public:
    // Only references are kept, so the arguments must outlive the parallel loop. These checks run
    // only when an image is requested, so a mesh without a texture can still give a mask, face ids
    // and depth.
    ComputeTextureBody(const vendrill::Mesh& mesh, const std::vector<cv::Point3f>& transformedVertices,
                       const cv::Rect& rect, const cv::Mat& mask, const cv::Mat& faceIds,
                       const std::vector<cv::Point3f>& hitPoints, cv::Mat& image)
        : mesh(mesh), transformedVertices(transformedVertices), rect(rect), mask(mask), faceIds(faceIds),
          hitPoints(hitPoints), image(image)
    {
        CHECK(mesh.vertices.size() == transformedVertices.size());
        CHECK(mesh.faces.size() == mesh.parametrization.uvMapping.size());
        CHECK(!mesh.parametrization.texture.empty());
        CHECK(mesh.parametrization.texture.type() == CV_8UC3);
    }

    void operator()(const cv::Range& range) const override
    {
        // Tasks get separate rows and write only to those rows of the image, so they need no lock.
        for (int row = range.start; row < range.end; ++row) {
            const uchar* covered = mask.ptr<uchar>(row);
            const int* faces = faceIds.ptr<int>(row);
            cv::Vec3b* out = image.ptr<cv::Vec3b>(row);
            for (int column = 0; column < rect.width; ++column) {
                if (!covered[column])
                    continue;
                const size_t face = size_t(faces[column]);
                const cv::Point2d uv = point2pixel(transformedVertices, mesh.faces, mesh.parametrization.uvMapping,
                                                   face, hitPoints[size_t(row) * size_t(rect.width) + size_t(column)]);
                // A pixel without a valid texture position keeps the black that the image was
                // filled with.
                if (std::isnan(uv.x) || std::isnan(uv.y))
                    continue;
                // Taking off half a pixel turns a position measured from the texture's corner into
                // one measured from the centre of its first pixel: 10.5 becomes 10.
                const cv::Scalar colour = getInterpolatedValue(
                    mesh.parametrization.texture, cv::Point2f(float(uv.x - 0.5), float(uv.y - 0.5)), nullptr);
                for (int c = 0; c < 3; ++c)
                    out[column][c] = cv::saturate_cast<uchar>(colour[c]);
            }
        }
    }

private:
    const vendrill::Mesh& mesh;
    const std::vector<cv::Point3f>& transformedVertices;
    const cv::Rect& rect;
    const cv::Mat& mask;
    const cv::Mat& faceIds;
    const std::vector<cv::Point3f>& hitPoints;
    cv::Mat& image;
};

/// What one drawing keeps per pixel of its rectangle: whether a face covers it, the nearest depth, that face, and
/// where its ray meets that face (the latter two only when asked for).
struct PixelRecords {
    cv::Mat& mask;
    cv::Mat& depth;
    cv::Mat& faceIds;
    bool keepFaces;
    std::vector<cv::Point3f>* hitPoints;
};

/// Casts the rays of the pixels in the face's box at the face; keeps it where it is nearer than what was drawn.
void castFace(const raycasting::Scene& scene, const std::vector<size_t>& face, size_t faceIndex, const cv::Rect& rect,
              PixelRecords& records)
{
    const cv::Rect box = raycasting::faceBox(scene, face, rect);
    if (box.width < 1 || box.height < 1)
        return;
    cv::Vec4f plane;
    if (!raycasting::facePlane(scene, face, plane))
        return;
    const cv::Point3f n(plane[0], plane[1], plane[2]);
    for (int row = box.y; row < box.y + box.height; ++row) {
        uchar* covered = records.mask.ptr<uchar>(row);
        float* depths = records.depth.ptr<float>(row);
        int* ids = records.faceIds.ptr<int>(row);
        for (int column = box.x; column < box.x + box.width; ++column) {
            const size_t pixel = size_t(row) * size_t(rect.width) + size_t(column);
            const cv::Point3f& ray = scene.pixelRays[pixel];
            const float denominator = n.dot(ray);
            if (std::abs(denominator) < parallelLimit)
                continue;
            // The rays start at the origin of the camera coordinates and have z = 1, so t is also
            // the depth. For the plane z = 4, stored as (0, 0, 1, -4), the ray (0.5, 0, 1) gives t
            // = 4 and the hit (2, 0, 4).
            const float t = -plane[3] / denominator;
            if (t < 0)
                continue;
            const cv::Point3f hit = t * ray;
            if (!raycasting::isInsideFace(scene, face, n, hit))
                continue;
            const float z = hit.z;
            // The mask has to be asked first: an untouched depth is NaN, and no z compares as less
            // than that, so the first hit would be refused. At equal depth the face drawn earlier
            // stays.
            if (covered[column] && !(z < depths[column]))
                continue;
            covered[column] = 255;
            depths[column] = z;
            if (records.keepFaces)
                ids[column] = int(faceIndex);
            if (records.hitPoints)
                (*records.hitPoints)[pixel] = hit;
        }
    }
}

} // namespace

void renderMesh(const vendrill::Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose, cv::Rect& rect,
                cv::Mat* renderedMask, cv::Mat* renderedFaceIds, cv::Mat* renderedDepth, cv::Mat* renderedImage)
{
    CHECK(!camera.imageSize.empty());
    CHECK(!mesh.vertices.empty());
    CHECK(!mesh.faces.empty());

    raycasting::Scene scene;
    // On this path rect has been set, but the output images stay as the caller passed them.
    if (!raycasting::prepareScene(mesh, camera, pose, rect, scene)) {
        LOG(WARNING) << "Empty rendered rect!";
        return;
    }
    const std::vector<cv::Point3f>& transformedVertices = scene.transformedVertices;

    cv::Mat mask(rect.size(), CV_8UC1, cv::Scalar(0));
    cv::Mat depth(rect.size(), CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    cv::Mat faceIds(rect.size(), CV_32SC1, cv::Scalar(-1));
    // Assigning a cv::Mat shares its pixels, so the outputs handed over here are filled by the
    // drawing that follows.
    if (renderedMask)
        *renderedMask = mask;
    if (renderedDepth)
        *renderedDepth = depth;
    if (renderedFaceIds)
        *renderedFaceIds = faceIds;
    // Texturing looks up the face of each pixel, so an image needs the ids even when the caller
    // did not ask for them.
    const bool keepFaces = renderedFaceIds || renderedImage;
    std::vector<cv::Point3f> hitPoints;
    if (renderedImage)
        hitPoints.resize(size_t(rect.width) * size_t(rect.height));

    PixelRecords records{mask, depth, faceIds, keepFaces, renderedImage ? &hitPoints : nullptr};
    // Faces are drawn one at a time because they compete for the same pixels of the mask and the
    // depth buffer.
    for (size_t faceIndex = 0; faceIndex < mesh.faces.size(); ++faceIndex) {
        CHECK(mesh.faces[faceIndex].size() == 3);
        castFace(scene, mesh.faces[faceIndex], faceIndex, rect, records);
    }

    if (renderedImage) {
        *renderedImage = cv::Mat::zeros(rect.size(), CV_8UC3);
        ComputeTextureBody body(mesh, transformedVertices, rect, mask, faceIds, hitPoints, *renderedImage);
        cv::parallel_for_(cv::Range(0, rect.height), body);
    }
}
