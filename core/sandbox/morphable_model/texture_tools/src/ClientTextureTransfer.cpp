/*
 * Fills the client layout from the source's textures through the vertices both meshes share. The
 * template faces covering a texel give its position within each face, the source's texture points
 * of the same three vertices tell where to sample the inputs, and the mean over the faces is
 * written. Low texels fade into the colour already in the output, so each texel must be filled
 * just once. Inpainting comes last, when the mask of filled texels is complete. The source's
 * texture points must already be in input texture pixels, since only the template's are scaled
 * here.
 */
#include "texture_tools/ClientTextureTransfer.h"

#include "base/Check.h"
#include "core/Mesh.h"
#include "io/PlyFiles.h"
#include "mrf_texturing/Inpainting.h"
#include "resource_system/ResourceManager.h"
#include "texture_tools/PixelsToFaces.h"
#include "utils/geometry.h"
#include "utils/utils2d.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace {

constexpr double templateTilt = 0.3; // radians about x
constexpr float fadeTop = -0.075f;   // tilted height from which the prefill starts to show
constexpr float fadeBottom = -0.12f; // tilted height from which only the prefill shows
constexpr int holeBand = 10;

vendrill::Mesh loadClientTemplate(const std::string& templateFolder)
{
    const auto manager = vendrill::ResourceManager::getInstance();
    CHECK(manager != nullptr) << "no resource manager";
    std::unique_ptr<vendrill::Resource> resource =
        manager->getResource(templateFolder + "/template_transfer_texture.ply");
    CHECK(resource->good()) << "Could not open file for reading, file: " << resource->getName();
    vendrill::Mesh mesh;
    quillet::loadModelFromBinPLY(resource->getStream(), &mesh.vertices, nullptr, &mesh.faces,
                                 &mesh.parametrization.uvMapping, nullptr, nullptr);
    return mesh;
}

/// Per vertex of the mesh, the texture point of the last corner that names it.
std::vector<cv::Point2d> vertexTexturePoints(const vendrill::Mesh& mesh)
{
    std::vector<cv::Point2d> verticesUv(mesh.vertices.size(), cv::Point2d(0, 0));
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        for (size_t j = 0; j < mesh.faces[f].size(); ++j) {
            CHECK_LT(j, mesh.parametrization.uvMapping[f].size());
            CHECK_LT(mesh.faces[f][j], verticesUv.size());
            verticesUv[mesh.faces[f][j]] = mesh.parametrization.uvMapping[f][j];
        }
    return verticesUv;
}

/// What each texel of the client layout needs: the client template (tilted, its texture points in texels), the
/// faces that cover each texel and the source's texture point of each vertex.
struct ClientLayout {
    // References only, so the mesh, face lists and points must outlive the layout.
    const vendrill::Mesh& target;
    const std::vector<std::vector<size_t>>& pixels2faces;
    const std::vector<cv::Point2d>& sourceUv;
};

/// Fills texel (x, y) of every output with the mean of the inputs at the source's points under it, fading towards
/// the output's own colours below the neck; false when no face covers the texel.
bool fillTexel(const ClientLayout& layout, int x, int y, const std::vector<cv::Mat>& inputTextures,
               std::vector<cv::Mat>& outputTextures, std::vector<cv::Scalar>& sums)
{
    const cv::Size textureSize = outputTextures[0].size();
    const std::vector<size_t>& faces = layout.pixels2faces[size_t(y) * textureSize.width + x];
    if (faces.empty())
        return false;
    const vendrill::Mesh& targetMesh = layout.target;
    // The caller's buffer is reused from texel to texel, so it is zeroed here; parallel calls
    // would each need their own.
    std::fill(sums.begin(), sums.end(), cv::Scalar());
    float heightSum = 0.f, count = 0.f;
    for (size_t faceIndex : faces) {
        CHECK(faceIndex < targetMesh.faces.size());
        const auto& uv = targetMesh.parametrization.uvMapping[faceIndex];
        const auto& face = targetMesh.faces[faceIndex];
        // Solves u * e1 + v * e2 = r for the texel centre by the normal equations: e1 = (4, 0), e2
        // = (0, 2) and r = (1, 1) give the matrix diag(16, 4), the right side (4, 2), u = 0.25 and
        // v = 0.5. Coverage comes from rounded corners, so the centre can lie slightly outside the
        // face and u or v outside [0, 1].
        const cv::Point2d e1 = uv[1] - uv[0], e2 = uv[2] - uv[0], r = cv::Point2d(x + 0.5, y + 0.5) - uv[0];
        const cv::Mat a =
            (cv::Mat_<float>(2, 2) << float(e1.dot(e1)), float(e1.dot(e2)), float(e1.dot(e2)), float(e2.dot(e2)));
        const cv::Mat b = (cv::Mat_<float>(2, 1) << float(e1.dot(r)), float(e2.dot(r)));
        cv::Mat solution;
        // A face without area in the layout makes the system singular; it is left out of both sums
        // and count, so the mean of the other faces holds.
        if (!cv::solve(a, b, solution, cv::DECOMP_LU)) {
            LOG(ERROR) << "Wrong system: " << a << " " << b;
            continue;
        }
        const float u = solution.at<float>(0), v = solution.at<float>(1);
        const float h0 = targetMesh.vertices[face[0]].y, h1 = targetMesh.vertices[face[1]].y,
                    h2 = targetMesh.vertices[face[2]].y;
        heightSum += (h1 - h0) * u + h0 + (h2 - h0) * v;
        count += 1.f;
        const cv::Point2d c0 = layout.sourceUv[face[0]], c1 = layout.sourceUv[face[1]], c2 = layout.sourceUv[face[2]];
        // The same u and v applied to the source's texture points. Half a texel is taken off so
        // that a texel's centre falls on whole numbers: (10.5, 20.5) is sampled at (10, 20).
        const cv::Point2d s = c0 + (c1 - c0) * double(u) + (c2 - c0) * double(v) - cv::Point2d(0.5, 0.5);
        for (size_t k = 0; k < inputTextures.size(); ++k)
            sums[k] += getInterpolatedValue(inputTextures[k], cv::Point2f(s), nullptr);
    }
    // Every covering face was degenerate: the texel counts as unfilled, and the division by zero
    // below is avoided.
    if (count <= 0.f)
        return false;
    const float meanHeight = heightSum * (1.f / count);
    // 0 at heights of -0.075 and above, 1 at -0.12 and below; -0.0975 gives 0.5, an even mix of
    // transferred colour and prefill.
    const float fadeWeight = std::clamp((fadeTop - meanHeight) / (fadeTop - fadeBottom), 0.f, 1.f);
    const float reciprocal = 1.f / count;
    for (size_t k = 0; k < outputTextures.size(); ++k) {
        cv::Mat& output = outputTextures[k];
        uchar* texel = output.ptr<uchar>(y) + size_t(x) * output.channels();
        for (int c = 0; c < output.channels(); ++c) {
            double value = sums[k][c] * double(reciprocal);
            // The texel still holds the prefill at this point. A fourth channel does not fade and
            // takes the transferred value whole.
            if (c <= 2)
                value = value * (1.0 - fadeWeight) + double(float(texel[c]) * fadeWeight);
            texel[c] = cv::saturate_cast<uchar>(value);
        }
    }
    return true;
}

} // namespace

void transferTextureForTolvik(const vendrill::Mesh& sourceMesh, const std::vector<cv::Mat>& inputTextures,
                              std::vector<cv::Mat>& outputTextures, const std::string& templateFolder)
{
    CHECK(inputTextures.size() == outputTextures.size());
    if (inputTextures.empty())
        return;
    const cv::Size textureSize = outputTextures[0].size();
    for (size_t textureNum = 0; textureNum < outputTextures.size(); ++textureNum) {
        CHECK(outputTextures[textureNum].size() == textureSize);
        CHECK(outputTextures[textureNum].type() == inputTextures[textureNum].type());
        CHECK_EQ(outputTextures[textureNum].depth(), CV_8U);
    }
    vendrill::Mesh targetMesh = loadClientTemplate(templateFolder);
    // Equal counts are all that is tested; the vertex order must agree too, since template faces
    // index the source's points.
    CHECK(sourceMesh.vertices.size() == targetMesh.vertices.size());
    CHECK_GE(targetMesh.parametrization.uvMapping.size(), targetMesh.faces.size());
    CHECK_GE(sourceMesh.parametrization.uvMapping.size(), sourceMesh.faces.size());
    const std::vector<cv::Point2d> verticesUv = vertexTexturePoints(sourceMesh);
    for (const auto& face : targetMesh.faces) {
        CHECK_EQ(face.size(), size_t(3)) << "the client template must be made of triangles";
        for (size_t v : face)
            CHECK_LT(v, targetMesh.vertices.size());
    }

    vendrill::denormalizeMapping(targetMesh.parametrization.uvMapping, textureSize);
    rotateVertices(targetMesh.vertices, (cv::Mat_<double>(3, 1) << templateTilt, 0, 0));
    std::vector<std::vector<size_t>> pixels2faces;
    // No growth passes: a texel off every face keeps an empty list and is left to the inpainting.
    computePixels2faces(targetMesh, textureSize, pixels2faces, 0);
    const ClientLayout layout{targetMesh, pixels2faces, verticesUv};
    cv::Mat filledMask = cv::Mat::zeros(textureSize, CV_8UC1);
    std::vector<cv::Scalar> sums(inputTextures.size());
    for (int y = 0; y < textureSize.height; ++y)
        for (int x = 0; x < textureSize.width; ++x)
            if (fillTexel(layout, x, y, inputTextures, outputTextures, sums))
                filledMask.at<uchar>(y, x) = 255;

    // The texels next to the filled ones that no face reached are inpainted.
    cv::Mat grown;
    cv::dilate(filledMask, grown, cv::Mat(), cv::Point(-1, -1), holeBand);
    // Marks only unfilled texels near a filled one: the default 3 x 3 kernel grows the mask by one
    // texel per iteration, diagonals included. Texels further out are not marked as holes.
    const cv::Mat holes = (filledMask == 0) & (grown != 0);
    for (cv::Mat& output : outputTextures)
        inpainting2D(output, holes, textureSize, nullptr, 0.f, cv::Scalar(), false, false);
}
