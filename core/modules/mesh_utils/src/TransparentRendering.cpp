#include "mesh_utils/TransparentRendering.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "core/MeshAdjacency.h"
#include "core/MeshMeasures.h"
#include "mesh_utils/Rendering.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"
#include "utils/geometry.h"
#include "utils/utils2d.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float tolerance = 1e-8f;
constexpr double minSide = 1e-8;
constexpr int pixelsPerStripe = 100;

cv::Rect clippedBox(float minX, float minY, float maxX, float maxY, int width, int height)
{
    const int ax = std::clamp(int(std::floor(minX)), 0, width), ay = std::clamp(int(std::floor(minY)), 0, height);
    const int bx = std::clamp(int(std::ceil(maxX)), 0, width), by = std::clamp(int(std::ceil(maxY)), 0, height);
    const int x = std::min(ax, bx), y = std::min(ay, by);
    return {x, y, std::max(ax, bx) - x, std::max(ay, by) - y};
}

double length(const cv::Point3f& v)
{
    return std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
}

template <typename T>
struct Preparation {
    std::vector<cv::Point3f> transformedVertices, pixelRays, faceNormals, verticesNormals;
    std::vector<float> faceOffsets;
    std::vector<cv::Matx22f> faceGramMatrices;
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
        std::vector<std::pair<float, T>> candidates;
        candidates.reserve(1000);
        for (int c = range.start; c < range.end; ++c) {
            const auto& list = data.pixelNum2Faces[size_t(c)];
            if (list.empty())
                continue;
            const cv::Point3f& r = data.pixelRays[size_t(c)];
            candidates.clear();
            for (T f : list) {
                cv::Point3f hit;
                if (intersect(f, r, hit))
                    candidates.emplace_back(hit.z > 0 ? hit.z : 0.f, f);
            }
            if (candidates.empty())
                continue;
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
        const float t = data.faceOffsets[f] / denominator;
        if (t < 0)
            return false;
        hit = t * r;
        const auto& face = mesh.faces[f];
        for (int k = 0; k < 3; ++k) {
            const cv::Point3f& a = data.transformedVertices[face[size_t(k)]];
            const cv::Point3f& b = data.transformedVertices[face[size_t((k + 1) % 3)]];
            if (n.dot((b - a).cross(hit - a)) < -tolerance)
                return false;
        }
        return true;
    }

    void composite(int c, const cv::Point3f& r, const std::vector<std::pair<float, T>>& candidates) const
    {
        float transmittance = 1;
        double sums[3] = {0, 0, 0};
        for (const auto& [depth, f] : candidates) {
            cv::Point3f hit;
            intersect(f, r, hit);
            const auto& face = mesh.faces[f];
            const cv::Point3f& q0 = data.transformedVertices[face[0]];
            const cv::Point3f d = hit - q0, e1 = data.transformedVertices[face[1]] - q0,
                              e2 = data.transformedVertices[face[2]] - q0;
            const cv::Matx22f& g = data.faceGramMatrices[f];
            const float det = g(0, 0) * g(1, 1) - g(0, 1) * g(1, 0);
            const float beta = (g(1, 1) * d.dot(e1) - g(0, 1) * d.dot(e2)) / det;
            const float gamma = (g(0, 0) * d.dot(e2) - g(1, 0) * d.dot(e1)) / det;
            const auto& uv = mesh.parametrization.uvMapping[f];
            const cv::Point2d position = uv[0] + double(beta) * (uv[1] - uv[0]) + double(gamma) * (uv[2] - uv[0]);
            const cv::Scalar sample = getInterpolatedValue(
                mesh.parametrization.texture, cv::Point2f(float(position.x - 0.5), float(position.y - 0.5)), nullptr);
            const float alpha = float(cv::saturate_cast<uchar>(sample[3])) / 255.f;
            float shade = 1;
            if (shading.shadingMode == 1 || shading.shadingMode == 2) {
                cv::Point3f N = data.faceNormals[f];
                if (shading.shadingMode == 2)
                    N = (1 - beta - gamma) * data.verticesNormals[face[0]] + beta * data.verticesNormals[face[1]] +
                        gamma * data.verticesNormals[face[2]];
                if (!std::isnan(N.x) && !std::isnan(N.y) && !std::isnan(N.z))
                    shade = std::sqrt(std::abs(N.dot(r)) * float(length(r)) / float(length(N)));
            }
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
    project3dPoints(mesh.vertices, pose, data.transformedVertices);
    std::vector<cv::Point2f> projected;
    camera.projectPoints(data.transformedVertices, PoseRT(), projected);
    float minX = std::numeric_limits<float>::max(), minY = minX;
    float maxX = std::numeric_limits<float>::lowest(), maxY = maxX;
    for (const auto& p : projected) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        maxX = std::max(maxX, p.x);
        maxY = std::max(maxY, p.y);
    }
    rect = clippedBox(minX, minY, maxX, maxY, camera.imageSize.width, camera.imageSize.height);
    if (rect.width <= 0 || rect.height <= 0) {
        LOG(ERROR) << "Empty rendered rect!";
        return;
    }
    renderedMask = cv::Mat::zeros(rect.size(), CV_8UC1);
    renderedImage = cv::Mat::zeros(rect.size(), CV_8UC4);
    for (auto& p : projected)
        p -= cv::Point2f(float(rect.x), float(rect.y));
    double fx = 0, fy = 0, cx = 0, cy = 0;
    camera.reprojectPoints(cv::Point2f(float(rect.x) + 0.5f, float(rect.y) + 0.5f));
    camera.getIntrinsicParameters(&fx, &fy, &cx, &cy);
    for (int row = 0; row < rect.height; ++row)
        for (int column = 0; column < rect.width; ++column)
            data.pixelRays.emplace_back(float((rect.x + column + 0.5 - cx) / fx), float((rect.y + row + 0.5 - cy) / fy),
                                        1.f);

    const size_t facesCount = mesh.faces.size();
    std::vector<cv::Rect> boxes(facesCount);
    std::vector<T> counts(size_t(rect.area()), 0);
    data.faceGramMatrices.resize(facesCount);
    for (size_t faceIndex = 0; faceIndex < facesCount; ++faceIndex) {
        const size_t f = faceIndex;
        const auto& face = mesh.faces[f];
        CHECK(mesh.faces[faceIndex].size() == 3);
        const cv::Point2f &p0 = projected[face[0]], &p1 = projected[face[1]], &p2 = projected[face[2]];
        boxes[f] = clippedBox(std::min({p0.x, p1.x, p2.x}), std::min({p0.y, p1.y, p2.y}), std::max({p0.x, p1.x, p2.x}),
                              std::max({p0.y, p1.y, p2.y}), rect.width, rect.height);
        const cv::Point3f e1 = data.transformedVertices[face[1]] - data.transformedVertices[face[0]];
        const cv::Point3f e2 = data.transformedVertices[face[2]] - data.transformedVertices[face[0]];
        data.faceGramMatrices[f] = cv::Matx22f(e1.dot(e1), e1.dot(e2), e1.dot(e2), e2.dot(e2));
        const cv::Rect& box = boxes[f];
        for (int y = box.y; y < box.y + box.height; ++y)
            for (int x = box.x; x < box.x + box.width; ++x)
                ++counts[size_t(y) * size_t(rect.width) + size_t(x)];
    }
    data.pixelNum2Faces.resize(counts.size());
    double used = 0;
    for (size_t pixel = 0; pixel < counts.size(); ++pixel) {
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
        const auto& face = mesh.faces[f];
        const auto& q = data.transformedVertices;
        if (length(q[face[0]] - q[face[1]]) < minSide || length(q[face[1]] - q[face[2]]) < minSide ||
            length(q[face[0]] - q[face[2]]) < minSide)
            continue;
        const cv::Vec4f plane = vendrill::face2plane(q, face);
        if (std::isnan(plane[0]) || std::isnan(plane[1]) || std::isnan(plane[2]) || std::isnan(plane[3]))
            continue;
        data.faceNormals[f] = cv::Point3f(plane[0], plane[1], plane[2]);
        data.faceOffsets[f] = -plane[3];
        for (int y = box.y; y < box.y + box.height; ++y)
            for (int x = box.x; x < box.x + box.width; ++x)
                data.pixelNum2Faces[size_t(y) * size_t(rect.width) + size_t(x)].push_back(T(f));
    }
    if (shading.shadingMode == 2)
        vendrill::computeVerticesNormals(data.transformedVertices, mesh.faces, data.verticesNormals);
    const RenderMeshWithTransparencyBody<T> body(renderedMask, renderedImage, shading, mesh, data);
    cv::parallel_for_(cv::Range(0, rect.area()), body, double(rect.area() / pixelsPerStripe));
}

} // namespace

void renderMeshWithTransparency(const vendrill::Mesh& mesh, const PinholeCamera& camera, const PoseRT& pose,
                                cv::Rect& rect, cv::Mat& renderedMask, cv::Mat& renderedImage, ShadingParam shading)
{
    const int64 start = cv::getTickCount();
    if (mesh.parametrization.texture.type() == CV_8UC4) {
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
