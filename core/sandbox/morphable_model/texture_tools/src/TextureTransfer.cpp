/*
 * Carries texture from one mesh or UV layout to another by walking the destination texels, mapping
 * them back to source positions and inpainting what stays unsampled. Between meshes, target
 * vertices are first projected onto the source surface; the positions found there become the
 * corners through which rows of texels are sampled in parallel. The input mask steers this: 0 is
 * inpainted, 85 is left alone, 170 samples the main texture alone, and other values sample all
 * texture pairs. The output mask links the stages, since the coarse fill takes texels that
 * sampling left at 0.
 */
#include "texture_tools/TextureTransfer.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "core/ClosestPointFinder.h"
#include "core/Mesh.h"
#include "mesh_utils/TextureCoordinates.h"
#include "mrf_texturing/Inpainting.h"
#include "texture_tools/PixelsToFaces.h"
#include "utils/utils2d.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>

namespace {

constexpr uchar keepValue = 85;
constexpr uchar mainOnlyValue = 170;
constexpr float fillWeight = 1e-7f;
constexpr float reducedFillSide = 256.f;

bool isNan(const cv::Point2d& p)
{
    // One NaN coordinate is enough to discard a point; infinities pass.
    return std::isnan(p.x) || std::isnan(p.y);
}

/// The grid whose longer side is 256 pixels, for the coarse fill.
cv::Size reducedSize(const cv::Size& size)
{
    // A 2048 x 1024 texture gives scale 0.125 and a 256 x 128 grid. Textures smaller than 256 are
    // scaled up by the same rule.
    const float scale = reducedFillSide / float(std::max(size.width, size.height));
    return {cvRound(float(size.width) * scale), cvRound(float(size.height) * scale)};
}

/// Writes a sample into one texel, channels rounded halves to even and saturated; channels the sample lacks read 0.
void writeSample(cv::Mat& image, int y, int x, const cv::Scalar& value)
{
    // Texels are addressed as bytes, so the image must be 8-bit, and cv::Scalar holds four values,
    // which limits it to four channels.
    uchar* texel = image.ptr<uchar>(y) + size_t(x) * image.channels();
    for (int c = 0; c < image.channels(); ++c)
        texel[c] = cv::saturate_cast<uchar>(value[c]);
}

void checkLayout(const std::vector<std::vector<cv::Point2d>>& uvMapping, const std::vector<std::vector<size_t>>& faces)
{
    // Extra UV entries are tolerated, because faces are looked up by index and the surplus is not
    // reached.
    CHECK_GE(uvMapping.size(), faces.size()) << "each face needs its texture coordinates";
    for (size_t f = 0; f < faces.size(); ++f) {
        CHECK_EQ(faces[f].size(), size_t(3)) << "face " << f << " is not a triangle";
        CHECK_EQ(uvMapping[f].size(), size_t(3)) << "face " << f << " needs three texture coordinates";
    }
}

// Two parallel lists: source[k] is sampled into target[k]. The cv::Mat headers share pixels with
// the meshes, so writing to a target entry changes the target mesh itself.
struct TexturePairs {
    std::vector<cv::Mat> source;
    std::vector<cv::Mat> target;
};

/// Pair 0 is the main textures, then the additional textures both meshes hold under one name and type.
TexturePairs collectTexturePairs(const vendrill::Mesh& sourceMesh, vendrill::Mesh& targetMesh,
                                 const cv::Size& textureSize)
{
    TexturePairs pairs;
    pairs.source.push_back(sourceMesh.parametrization.texture);
    pairs.target.push_back(targetMesh.parametrization.texture);
    for (const auto& [name, sourceImage] : sourceMesh.additionalTextures) {
        const auto target = targetMesh.additionalTextures.find(name);
        // A name the target lacks is skipped silently and a type mismatch with a warning, whereas
        // a wrong target size or an empty source image fails a CHECK.
        if (target == targetMesh.additionalTextures.end())
            continue;
        if (target->second.type() != sourceImage.type()) {
            LOG(WARNING) << "Mismatched additional textures!";
            continue;
        }
        // All targets are written with the same x and y, so they must have the size of the main
        // texture.
        CHECK(target->second.size() == textureSize)
            << "additional texture \"" << name << "\" is " << target->second.size() << ", the texture " << textureSize;
        CHECK(!sourceImage.empty()) << "additional texture \"" << name << "\" of the source is empty";
        pairs.source.push_back(sourceImage);
        pairs.target.push_back(target->second);
    }
    return pairs;
}

// Finds, for each target vertex, where its closest point on the source surface lies in the source
// texture. Iterations write separate elements of verticesUv, so the ranges need no lock.
class TransferVerticesUvBody : public cv::ParallelLoopBody {
public:
    TransferVerticesUvBody(const vendrill::Mesh& sourceMesh, const ClosestPointFinder& closestPointFinder,
                           const vendrill::Mesh& targetMesh, std::vector<cv::Point2d>& verticesUv)
        : sourceMesh(sourceMesh), closestPointFinder(closestPointFinder), targetMesh(targetMesh), verticesUv(verticesUv)
    {}
    void operator()(const cv::Range& range) const override
    {
        for (int v = range.start; v < range.end; ++v) {
            // Starts one past the last face, an index that names no face, until the search fills
            // it in.
            size_t face = sourceMesh.faces.size();
            const cv::Point3f q = closestPointFinder.getClosestPoint(targetMesh.vertices[size_t(v)], &face);
            // The half-texel shift turns a texel centre such as 10.5 into the index 10.0. The
            // sampling pass starts from centres at x + 0.5, so the shift has to be made once,
            // here.
            verticesUv[size_t(v)] = point2pixel(sourceMesh, face, q) - cv::Point2d(0.5, 0.5);
        }
    }

private:
    const vendrill::Mesh& sourceMesh;
    const ClosestPointFinder& closestPointFinder;
    const vendrill::Mesh& targetMesh;
    std::vector<cv::Point2d>& verticesUv;
};

// Samples the source textures into the target texels row by row. It keeps references and a raw
// pointer, so the arguments must outlive the parallel loop; ranges cover separate rows and so
// write separate texels.
class TransferTextureBody : public cv::ParallelLoopBody {
public:
    TransferTextureBody(const cv::Size& textureSize, const cv::Mat& inputMask, const vendrill::Mesh& targetMesh,
                        const std::vector<std::vector<cv::Point2d>>& cornersUv, const cv::Mat& pixels2faces,
                        const std::vector<cv::Mat>& sourceTextures, std::vector<cv::Mat>& targetTextures,
                        cv::Mat& outputMask, const cv::Rect* rect)
        : textureSize(textureSize), inputMask(inputMask), targetMesh(targetMesh), cornersUv(cornersUv),
          pixels2faces(pixels2faces), sourceTextures(sourceTextures), targetTextures(targetTextures),
          outputMask(outputMask), rect(rect)
    {}
    void operator()(const cv::Range& rows) const override
    {
        const size_t faceCount = targetMesh.faces.size();
        for (int y = rows.start; y < rows.end; ++y)
            for (int x = 0; x < textureSize.width; ++x) {
                const uchar m = inputMask.at<uchar>(y, x);
                if (m == 0 || m == keepValue)
                    continue;
                const size_t f = pixels2faces.at<uint16_t>(y, x);
                // An index outside the face list means that no face owns the texel; it stays 0 in
                // the output mask.
                if (f >= faceCount)
                    continue;
                // Maps the texel centre from the face's triangle in the target layout to the
                // triangle of its projected corners in the source texture.
                cv::Point2d s =
                    pixel2pixel(targetMesh.parametrization.uvMapping[f], cornersUv[f], cv::Point2d(x + 0.5, y + 0.5));
                if (isNan(s))
                    continue;
                // Undoes unwrapSeamFaces after interpolation: with a band at x = 0 of width 100, a
                // point at -2 is read at 98.
                if (rect != nullptr && s.x < rect->x)
                    s.x += rect->width;
                // Pair 0 is the main texture, so a count of 1 leaves the additional textures
                // untouched here.
                const size_t pairs = m == mainOnlyValue ? 1 : sourceTextures.size();
                for (size_t k = 0; k < pairs; ++k)
                    writeSample(targetTextures[k], y, x,
                                getInterpolatedValue(sourceTextures[k], cv::Point2f(s), nullptr));
                // Set after the samples are written; texels skipped above keep 0, which is how the
                // caller finds the holes.
                outputMask.at<uchar>(y, x) = 255;
            }
    }

private:
    const cv::Size& textureSize;
    const cv::Mat& inputMask;
    const vendrill::Mesh& targetMesh;
    const std::vector<std::vector<cv::Point2d>>& cornersUv;
    const cv::Mat& pixels2faces;
    const std::vector<cv::Mat>& sourceTextures;
    std::vector<cv::Mat>& targetTextures;
    cv::Mat& outputMask;
    const cv::Rect* rect;
};

/// Moves the corners of a face that straddles the band's seam across its left edge.
void unwrapSeamFaces(std::vector<std::vector<cv::Point2d>>& cornersUv, const cv::Rect& rect)
{
    // Corners at 95, 3 and 5 in a band at x = 0 of width 100 span 92, at least half the width, so
    // 95 becomes -5. Without this, interpolation would run backwards across the whole band.
    const float halfWidth = float(rect.width) * 0.5f;
    for (std::vector<cv::Point2d>& corners : cornersUv) {
        // The initializer-list form of std::minmax returns values, not references to the temporary
        // list.
        const auto [minX, maxX] = std::minmax({corners[0].x, corners[1].x, corners[2].x});
        if (halfWidth > float(maxX) - float(minX))
            continue;
        for (cv::Point2d& corner : corners)
            if (corner.x - rect.x > halfWidth)
                corner.x -= rect.width;
    }
}

} // namespace

void transferTexture(const vendrill::Mesh& sourceMesh, const cv::Mat& inputMask, vendrill::Mesh& targetMesh,
                     cv::Mat& outputMask, const cv::Rect* rect)
{
    cv::Mat& targetTexture = targetMesh.parametrization.texture;
    CHECK(!targetTexture.empty()) << "the target mesh has no texture";
    CHECK_EQ(targetTexture.type(), CV_8UC3);
    CHECK(!sourceMesh.parametrization.texture.empty()) << "the source mesh has no texture";
    const cv::Size textureSize = targetTexture.size();
    CHECK_EQ(inputMask.type(), CV_8UC1);
    CHECK(inputMask.size() == textureSize);
    checkLayout(targetMesh.parametrization.uvMapping, targetMesh.faces);
    checkLayout(sourceMesh.parametrization.uvMapping, sourceMesh.faces);

    cv::Mat pixels2faces;
    computePixels2faces(targetMesh.parametrization.uvMapping, textureSize, pixels2faces, 1);
    ClosestPointFinder closestPointFinder(sourceMesh.vertices, sourceMesh.faces);
    // Runs before the texture is cleared, so a failed check on the additional textures leaves the
    // target's pixels as they were.
    TexturePairs pairs = collectTexturePairs(sourceMesh, targetMesh, textureSize);

    // Clears the main texture alone; the additional textures keep their pixels until they are
    // sampled or filled.
    targetTexture.setTo(cv::Scalar(0, 0, 0), inputMask != keepValue);
    outputMask = cv::Mat::zeros(textureSize, CV_8UC1);
    const cv::Mat fullFillMask = inputMask == 0;

    std::vector<cv::Point2d> verticesUv(targetMesh.vertices.size());
    cv::parallel_for_(cv::Range(0, int(verticesUv.size())),
                      TransferVerticesUvBody(sourceMesh, closestPointFinder, targetMesh, verticesUv));
    std::vector<std::vector<cv::Point2d>> cornersUv(targetMesh.faces.size());
    // A vertex index beyond the vertex list yields NaN corners instead of an out-of-range read;
    // the sampler skips points that map to NaN.
    for (size_t f = 0; f < targetMesh.faces.size(); ++f)
        for (size_t vertex : targetMesh.faces[f])
            cornersUv[f].push_back(vertex < verticesUv.size() ? verticesUv[vertex] : cv::Point2d(NAN, NAN));
    // Must come before sampling, which interpolates between these corners and wraps the result
    // back into the band.
    if (rect != nullptr)
        unwrapSeamFaces(cornersUv, *rect);

    cv::parallel_for_(cv::Range(0, textureSize.height),
                      TransferTextureBody(textureSize, inputMask, targetMesh, cornersUv, pixels2faces, pairs.source,
                                          pairs.target, outputMask, rect));

    // Takes unsampled texels with mask values from 170 up: 255 and 170 qualify, 100 does not.
    // Zeros belong to fullFillMask, so the two masks never overlap.
    const cv::Mat reducedFillMask = (outputMask == 0) & (inputMask >= mainOnlyValue);
    const cv::Size coarse = reducedSize(textureSize);
    // Both masks are fixed before the loop, so all textures are filled over the same texels, first
    // at full size and then on the coarse grid.
    for (cv::Mat& image : pairs.target) {
        inpainting2D(image, fullFillMask, textureSize, &outputMask, fillWeight, cv::Scalar(), false, false);
        inpainting2D(image, reducedFillMask, coarse, &outputMask, fillWeight, cv::Scalar(), false, false);
    }
}

void transferTexture(const std::string& sourceMeshPath, const std::string& inputMaskPath,
                     const std::string& targetMeshPath, const std::string& outputTexturePath,
                     const std::string& outputMaskPath)
{
    const vendrill::Mesh sourceMesh(sourceMeshPath, false, false, true);
    vendrill::Mesh targetMesh(targetMeshPath, false, false, true);
    CHECK(!targetMesh.parametrization.texture.empty()) << "no texture with " << targetMeshPath;
    cv::Mat inputMask;
    if (vendrill::doesFileExist(inputMaskPath)) {
        // IMREAD_UNCHANGED keeps the stored format, so a colour mask fails the CV_8UC1 check later
        // rather than being converted to grey.
        inputMask = cv::imread(inputMaskPath, cv::IMREAD_UNCHANGED);
        CHECK(!inputMask.empty()) << "cannot read the mask " << inputMaskPath;
    } else {
        // Without a mask file, 255 everywhere asks for all texels to be sampled and for the holes
        // to be filled.
        inputMask = cv::Mat(targetMesh.parametrization.texture.size(), CV_8UC1, cv::Scalar(255));
    }
    cv::Mat outputMask;
    transferTexture(sourceMesh, inputMask, targetMesh, outputMask, nullptr);
    // Writes the main texture alone; changes to additional textures stay in the loaded mesh.
    CHECK(cv::imwrite(outputTexturePath, targetMesh.parametrization.texture)) << "cannot write " << outputTexturePath;
    if (!outputMaskPath.empty())
        CHECK(cv::imwrite(outputMaskPath, outputMask)) << "cannot write " << outputMaskPath;
}

// Redraws a texture for a new layout of the same faces, matched by index. transformedTexture must
// arrive allocated, because its size sets the grid and its type must equal that of the initial
// texture.
void transferTexture(const std::vector<std::vector<cv::Point2d>>& initialUvMapping, const cv::Mat& initialTexture,
                     std::vector<std::vector<cv::Point2d>> transformedUvMapping, cv::Mat& transformedTexture)
{
    const cv::Size textureSize = transformedTexture.size();
    CHECK_EQ(initialUvMapping.size(), transformedUvMapping.size()) << "the two layouts must hold the same faces";
    for (size_t f = 0; f < initialUvMapping.size(); ++f)
        CHECK(initialUvMapping[f].size() >= 3 && transformedUvMapping[f].size() >= 3)
            << "face " << f << " needs three texture coordinates in both layouts";
    cv::Mat pixels2faces;
    computePixels2faces(transformedUvMapping, textureSize, pixels2faces, 1);
    CHECK_EQ(transformedTexture.type(), initialTexture.type());
    CHECK(!initialTexture.empty());
    cv::Mat filled = cv::Mat::zeros(textureSize, CV_8UC1);
    for (int y = 0; y < textureSize.height; ++y)
        for (int x = 0; x < textureSize.width; ++x) {
            const size_t f = pixels2faces.at<uint16_t>(y, x);
            if (f >= transformedUvMapping.size())
                continue;
            const cv::Point2d s =
                pixel2pixel(transformedUvMapping[f], initialUvMapping[f], cv::Point2d(x + 0.5, y + 0.5));
            if (isNan(s))
                continue;
            writeSample(transformedTexture, y, x, getInterpolatedValue(initialTexture, cv::Point2f(s), nullptr));
            filled.at<uchar>(y, x) = 255;
        }
    // Texels without a face or with a NaN position still hold their earlier content here, and this
    // fill covers exactly those.
    inpainting2D(transformedTexture, filled == 0, reducedSize(textureSize), nullptr, fillWeight, cv::Scalar(), false,
                 false);
}
