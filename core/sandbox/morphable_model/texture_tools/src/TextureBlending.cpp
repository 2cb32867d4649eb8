/*
 * Blends a texture into a template by solving for a smooth colour shift between them. The pixels
 * with a blending weight below 1 form the region; they are numbered, linked to their neighbours
 * and put into a sparse linear system whose solution is the shift to add to the template. The
 * system may be solved at a smaller working size, after which the shift is scaled back up.
 * Separate helpers derive weights from distances to a mask and fill unknown weights with a similar
 * system.
 */
#include "texture_tools/TextureBlending.h"

#include "base/Check.h"
#include "deformation_transfer/SparseSolve.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>

namespace {

constexpr int blendChannels = 3;
const std::array<cv::Point, 4> gridOffsets{{{-1, 0}, {1, 0}, {0, -1}, {0, 1}}};

/// Variables are the region's pixels in row-major order; `index` gives each region pixel its number.
struct Variables {
    // Covers the whole image. Pixels outside the region hold 0, which is also the number of the
    // first region pixel, so the mask has to be tested before reading an entry.
    std::vector<uint64_t> index;
    // The inverse of `index`: for a region pixel, pixels[index[pixel]] == pixel.
    std::vector<uint64_t> pixels;
};

Variables numberVariables(const cv::Mat& mask)
{
    Variables variables;
    variables.index.assign(mask.total(), 0);
    for (int y = 0; y < mask.rows; ++y) {
        const uchar* row = mask.ptr<uchar>(y);
        for (int x = 0; x < mask.cols; ++x)
            if (row[x] != 0) {
                const uint64_t pixel = uint64_t(y) * mask.cols + x;
                variables.index[pixel] = variables.pixels.size();
                variables.pixels.push_back(pixel);
            }
    }
    return variables;
}

// Fills the raw shift, texture minus template, for the whole image and lists the links of region
// pixels. Rows can run in parallel because a pixel writes its own shift and its own link list.
// Members are mostly references, so the arguments must outlive the loop.
class ComputeTextureShiftsBody : public cv::ParallelLoopBody {
public:
    ComputeTextureShiftsBody(const cv::Mat& texture, const cv::Mat& templateTexture, const cv::Size& size,
                             const cv::Mat& mask, const std::vector<uint64_t>& index,
                             std::vector<std::vector<uint64_t>>& neighbours, cv::Mat& shifts, bool wrapHorizontally,
                             bool wrapVertically)
        : texture(texture), templateTexture(templateTexture), size(size), mask(mask), index(index),
          neighbours(neighbours), shifts(shifts), wrapHorizontally(wrapHorizontally), wrapVertically(wrapVertically)
    {}
    void operator()(const cv::Range& rows) const override
    {
        for (int i = rows.start; i < rows.end; ++i) {
            const cv::Vec3b* textureRow = texture.ptr<cv::Vec3b>(i);
            const cv::Vec3b* templateRow = templateTexture.ptr<cv::Vec3b>(i);
            cv::Vec3f* shiftRow = shifts.ptr<cv::Vec3f>(i);
            for (int j = 0; j < size.width; ++j) {
                // Computed outside the region too: the first blendTextures overload adds the
                // shifts to the template everywhere and so gets the texture back there.
                for (int c = 0; c < blendChannels; ++c)
                    shiftRow[j][c] = float(textureRow[j][c]) - float(templateRow[j][c]);
                if (mask.at<uchar>(i, j) == 0)
                    continue;
                std::vector<uint64_t>& links = neighbours[index[size_t(i) * size.width + j]];
                for (const cv::Point& offset : gridOffsets) {
                    int x = j + offset.x, y = i + offset.y;
                    // With wrapping, column -1 becomes the last column and column `width` becomes
                    // 0, so the two edges are smoothed as neighbours.
                    if (wrapHorizontally)
                        x = x == size.width ? 0 : x == -1 ? size.width - 1 : x;
                    if (wrapVertically)
                        y = y == size.height ? 0 : y == -1 ? size.height - 1 : y;
                    // Links stay within the region, and both ends record them because each visits
                    // its own four sides. This keeps the matrix in solveShifts symmetric.
                    if (x >= 0 && x < size.width && y >= 0 && y < size.height && mask.at<uchar>(y, x) != 0)
                        links.push_back(index[size_t(y) * size.width + x]);
                }
            }
        }
    }

private:
    const cv::Mat& texture;
    const cv::Mat& templateTexture;
    const cv::Size& size;
    const cv::Mat& mask;
    const std::vector<uint64_t>& index;
    std::vector<std::vector<uint64_t>>& neighbours;
    cv::Mat& shifts;
    bool wrapHorizontally;
    bool wrapVertically;
};

// Mixes the shifted template with the texture at full size and writes into the texture. A pixel
// depends on nothing but its own inputs, so the rows can run in parallel.
class ApplyTextureShiftsBody : public cv::ParallelLoopBody {
public:
    ApplyTextureShiftsBody(cv::Mat& texture, const cv::Mat& blendingWeights, const cv::Mat& templateTexture,
                           const cv::Mat& shifts)
        : texture(texture), blendingWeights(blendingWeights), templateTexture(templateTexture), shifts(shifts)
    {}
    void operator()(const cv::Range& rows) const override
    {
        for (int y = rows.start; y < rows.end; ++y) {
            cv::Vec3b* textureRow = texture.ptr<cv::Vec3b>(y);
            const float* weightRow = blendingWeights.ptr<float>(y);
            const cv::Vec3b* templateRow = templateTexture.ptr<cv::Vec3b>(y);
            const cv::Vec3f* shiftRow = shifts.ptr<cv::Vec3f>(y);
            for (int x = 0; x < texture.cols; ++x) {
                // Pixels at weight 1 or more keep their bytes exactly, without passing through
                // float arithmetic.
                const float w = weightRow[x];
                if (w >= 1.f)
                    continue;
                for (int c = 0; c < channels; ++c) {
                    // With template 100, shift 20, texture 140 and w = 0.25 this gives 120 * 0.75
                    // + 140 * 0.25 = 125.
                    const float out =
                        (float(templateRow[x][c]) + shiftRow[x][c]) * (1.f - w) + float(textureRow[x][c]) * w;
                    textureRow[x][c] = cv::saturate_cast<uchar>(out);
                }
            }
        }
    }

private:
    cv::Mat& texture;
    const cv::Mat& blendingWeights;
    const cv::Mat& templateTexture;
    const cv::Mat& shifts;
    int channels = blendChannels;
};

void checkBlendingInputs(const cv::Mat& texture, const cv::Mat& templateTexture, const cv::Mat& blendingWeights)
{
    CHECK(texture.size() == templateTexture.size());
    CHECK(texture.size() == blendingWeights.size());
    CHECK_EQ(texture.type(), templateTexture.type());
    CHECK_EQ(texture.type(), CV_8UC3);
    CHECK_EQ(blendingWeights.type(), CV_32FC1);
}

/// Links every pair of a contour's points that fall on region pixels of the working grid.
void linkContours(const std::vector<std::vector<cv::Point2d>>& contours, const cv::Size& fullSize, const cv::Size& size,
                  const cv::Mat& mask, const Variables& variables, std::vector<std::vector<uint64_t>>& neighbours)
{
    // Contours are given in full-size pixels: going from 1024 to 256 columns, x = 408 lands on
    // column 102.
    const double sx = double(size.width) / fullSize.width, sy = double(size.height) / fullSize.height;
    for (const std::vector<cv::Point2d>& contour : contours) {
        if (contour.size() < 2)
            continue;
        std::vector<int64_t> inRegion(contour.size(), -1);
        for (size_t l = 0; l < contour.size(); ++l) {
            const double px = std::rint(contour[l].x * sx), py = std::rint(contour[l].y * sy);
            // NaN coordinates fail these comparisons, so such points stay at -1 and are not
            // linked.
            if (px >= 0 && px < size.width && py >= 0 && py < size.height && mask.at<uchar>(int(py), int(px)) != 0)
                inRegion[l] = int64_t(variables.index[size_t(py) * size.width + size_t(px)]);
        }
        for (size_t l = 1; l < contour.size(); ++l) {
            if (inRegion[l] < 0)
                continue;
            // Pairs each point with the earlier ones, so the number of links grows with the square
            // of the contour's length. Recording both directions keeps the matrix symmetric.
            for (size_t m = 0; m < l; ++m)
                if (inRegion[m] >= 0) {
                    // If two points fall on the same pixel, it is linked to itself twice. In
                    // solveShifts the two entries of -1 cancel against the 2 added to the
                    // diagonal.
                    neighbours[size_t(inRegion[l])].push_back(uint64_t(inRegion[m]));
                    neighbours[size_t(inRegion[m])].push_back(uint64_t(inRegion[l]));
                }
        }
    }
}

/// Solves the shift at the region's pixels and writes it into `shifts` (CV_32FC3, working size).
void solveShifts(const Variables& variables, const std::vector<std::vector<uint64_t>>& neighbours,
                 const cv::Mat& weights, float textureWeight, float templateWeight, cv::Mat& shifts)
{
    const size_t count = variables.pixels.size();
    VertexTriplets triplets;
    // Room for four grid links and the diagonal; contour links may make the list grow further.
    triplets.reserve(count * 5);
    std::vector<Eigen::VectorXf> rightHandSides(blendChannels, Eigen::VectorXf::Zero(Eigen::Index(count)));
    for (size_t k = 0; k < count; ++k) {
        const size_t pixel = variables.pixels[k];
        const double w = weights.at<float>(int(pixel / size_t(weights.cols)), int(pixel % size_t(weights.cols)));
        for (uint64_t n : neighbours[k])
            triplets.emplace_back(int(k), int(n), -1.f);
        // With both weights 1, w = 0.25, four links and a raw shift of 40, the diagonal is 0.25 +
        // 0.75 + 4 = 5 and the right-hand side is 10.
        const double diagonal =
            double(textureWeight) * w + double(templateWeight) * (1.0 - w) + double(neighbours[k].size());
        triplets.emplace_back(int(k), int(k), float(diagonal));
        const cv::Vec3f& shift =
            shifts.at<cv::Vec3f>(int(pixel / size_t(shifts.cols)), int(pixel % size_t(shifts.cols)));
        for (int c = 0; c < blendChannels; ++c)
            rightHandSides[size_t(c)][Eigen::Index(k)] = float(double(textureWeight) * w * double(shift[c]));
    }
    VertexMatrix matrix{Eigen::Index(count), Eigen::Index(count)};
    // Repeated entries are added up, so a link listed twice counts twice, in line with the
    // diagonal, which uses the length of the list.
    matrix.setFromTriplets(triplets.begin(), triplets.end());
    VertexSolver solver;
    // The matrix does not depend on colour, so one factorisation serves the three channels.
    solver.compute(matrix);
    CHECK(solver.info() == Eigen::Success);
    std::vector<Eigen::VectorXf> solutions(blendChannels);
    cv::parallel_for_(cv::Range(0, blendChannels), SolveLDLTBody(solver, rightHandSides, solutions));
    // Overwrites the raw shifts of the region; pixels outside it keep theirs.
    for (size_t k = 0; k < count; ++k) {
        const size_t pixel = variables.pixels[k];
        cv::Vec3f& shift = shifts.at<cv::Vec3f>(int(pixel / size_t(shifts.cols)), int(pixel % size_t(shifts.cols)));
        for (int c = 0; c < blendChannels; ++c)
            shift[c] = solutions[size_t(c)][Eigen::Index(k)];
    }
}

/// The region's shift field at the working size, or an empty matrix when the region is empty.
cv::Mat computeShifts(const cv::Mat& texture, const cv::Mat& templateTexture, const cv::Mat& weights,
                      const cv::Mat& mask, float textureWeight, float templateWeight, bool wrapHorizontally,
                      bool wrapVertically, const std::vector<std::vector<cv::Point2d>>* linkedContours,
                      const cv::Size& fullSize)
{
    const cv::Size size = mask.size();
    const Variables variables = numberVariables(mask);
    if (variables.pixels.empty())
        return {};
    cv::Mat shifts(size, CV_32FC3);
    std::vector<std::vector<uint64_t>> neighbours(variables.pixels.size());
    // Must finish before linkContours, which appends to the same lists from both ends of a link,
    // and before solveShifts, which needs the complete lists and raw shifts.
    cv::parallel_for_(cv::Range(0, size.height),
                      ComputeTextureShiftsBody(texture, templateTexture, size, mask, variables.index, neighbours,
                                               shifts, wrapHorizontally, wrapVertically));
    if (linkedContours != nullptr)
        linkContours(*linkedContours, fullSize, size, mask, variables, neighbours);
    solveShifts(variables, neighbours, weights, textureWeight, templateWeight, shifts);
    return shifts;
}

} // namespace

// Turns the distance to the nearest zero pixel of the mask into a ramp from 0 to 1, or from 1 to 0
// when inverted. With maxDistance 10, a distance of 4 gives 0.4, or 0.6 inverted.
void computeBlendingWeights(const cv::Mat& mask, cv::Mat& weights, float maxDistance, bool invert)
{
    cv::Mat distances;
    cv::distanceTransform(mask, distances, cv::DIST_L2, 3, CV_32F);
    CHECK_EQ(distances.type(), CV_32FC1);
    weights.create(mask.rows, mask.cols, CV_32FC1);
    for (int y = 0; y < mask.rows; ++y) {
        const float* distanceRow = distances.ptr<float>(y);
        float* weightRow = weights.ptr<float>(y);
        for (int x = 0; x < mask.cols; ++x) {
            float ratio = distanceRow[x] / maxDistance;
            // The NaN case is 0 / 0, which arises when maxDistance is 0. Other distances are then
            // infinite before the limit, so the ratio is 1 everywhere.
            ratio = std::isnan(ratio) ? 1.f : std::min(ratio, 1.f);
            weightRow[x] = invert ? 1.f - ratio : ratio;
        }
    }
}

void blendTextures(const cv::Mat& texture, const cv::Mat& templateTexture, const cv::Mat& blendingWeights,
                   cv::Mat& result, cv::Size size, float textureWeight, float templateWeight)
{
    checkBlendingInputs(texture, templateTexture, blendingWeights);
    // These headers share the inputs' pixels. Resizing allocates new ones because the size
    // differs, so the inputs are not overwritten.
    cv::Mat workTexture = texture, workTemplate = templateTexture, workWeights = blendingWeights;
    if (size != texture.size()) {
        cv::resize(texture, workTexture, size, 0, 0, cv::INTER_LINEAR);
        cv::resize(templateTexture, workTemplate, size, 0, 0, cv::INTER_LINEAR);
        cv::resize(blendingWeights, workWeights, size, 0, 0, cv::INTER_LINEAR);
    }
    // Taken from the resized weights, whereas the in-place overload resizes a full-size mask.
    const cv::Mat mask = workWeights < 1.f;
    cv::Mat shifts = computeShifts(workTexture, workTemplate, workWeights, mask, textureWeight, templateWeight, false,
                                   false, nullptr, texture.size());
    // No weight is below 1, so there is nothing to blend and the result is a copy of the texture.
    if (shifts.empty()) {
        result = texture.clone();
        return;
    }
    if (size != texture.size())
        cv::resize(shifts, shifts, texture.size(), 0, 0, cv::INTER_LINEAR);
    // Built in a separate image, so `result` may be the same matrix as one of the inputs. Without
    // resizing, pixels outside the region get their texture value back, because their shift is the
    // raw difference.
    cv::Mat blended(texture.size(), CV_8UC3);
    for (int y = 0; y < texture.rows; ++y) {
        const cv::Vec3b* templateRow = templateTexture.ptr<cv::Vec3b>(y);
        const cv::Vec3f* shiftRow = shifts.ptr<cv::Vec3f>(y);
        cv::Vec3b* out = blended.ptr<cv::Vec3b>(y);
        for (int x = 0; x < texture.cols; ++x)
            for (int c = 0; c < blendChannels; ++c)
                out[x][c] = cv::saturate_cast<uchar>(float(templateRow[x][c]) + shiftRow[x][c]);
    }
    result = blended;
}

// Blends in place. Unlike the overload above, it applies the weights a second time when adding the
// shift, and it can wrap the edges and tie together points along contours.
void blendTextures(cv::Mat& texture, const cv::Mat& templateTexture, const cv::Mat& blendingWeights, cv::Size size,
                   float textureWeight, float templateWeight, bool wrapHorizontally, bool wrapVertically,
                   std::vector<std::vector<cv::Point2d>>* linkedContours)
{
    checkBlendingInputs(texture, templateTexture, blendingWeights);
    cv::Mat mask = blendingWeights < 1.f;
    cv::Mat workTexture = texture, workTemplate = templateTexture, workWeights = blendingWeights;
    if (size != texture.size()) {
        cv::resize(texture, workTexture, size, 0, 0, cv::INTER_LINEAR);
        cv::resize(templateTexture, workTemplate, size, 0, 0, cv::INTER_LINEAR);
        cv::resize(blendingWeights, workWeights, size, 0, 0, cv::INTER_LINEAR);
        cv::Mat resizedMask;
        cv::resize(mask, resizedMask, size, 0, 0, cv::INTER_LINEAR);
        // Interpolation yields values between 0 and 255 at the region's edge. Keeping just 255
        // leaves out working pixels that mix in texels from outside the region.
        mask = resizedMask == 255;
    }
    cv::Mat shifts = computeShifts(workTexture, workTemplate, workWeights, mask, textureWeight, templateWeight,
                                   wrapHorizontally, wrapVertically, linkedContours, texture.size());
    if (shifts.empty())
        return;
    if (size != texture.size())
        cv::resize(shifts, shifts, texture.size(), 0, 0, cv::INTER_LINEAR);
    // Uses the full-size weights and template, so resizing smooths the shift but not the
    // template's detail.
    cv::parallel_for_(cv::Range(0, texture.rows),
                      ApplyTextureShiftsBody(texture, blendingWeights, templateTexture, shifts));
}

// Replaces NaN entries by values interpolated from the known ones and smooths the known ones too.
// A larger `lambda` holds known entries closer to their values. For the row 0, NaN, 1 with lambda
// 1 the result is 0.25, 0.5, 0.75.
void interpolateWeights(cv::Mat& weights, float lambda)
{
    CHECK(!weights.empty());
    CHECK_EQ(weights.type(), CV_32FC1);
    const int rows = weights.rows, cols = weights.cols;
    const Eigen::Index count = Eigen::Index(rows) * cols;
    VertexTriplets triplets;
    triplets.reserve(size_t(count) * 5);
    Eigen::VectorXf rightHandSide = Eigen::VectorXf::Zero(count);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const int g = y * cols + x;
            const float v = weights.at<float>(y, x);
            int degree = 0;
            for (const cv::Point& offset : gridOffsets) {
                const int nx = x + offset.x, ny = y + offset.y;
                // Cells at the border have fewer neighbours, and `degree` counts the ones present,
                // so the outside exerts no pull.
                if (nx < 0 || ny < 0 || nx >= cols || ny >= rows)
                    continue;
                triplets.emplace_back(g, ny * cols + nx, -1.f);
                ++degree;
            }
            // An unknown entry has no target of its own: its equation sets it to the mean of its
            // neighbours, and the right-hand side stays 0.
            if (std::isnan(v)) {
                triplets.emplace_back(g, g, float(degree));
            } else {
                triplets.emplace_back(g, g, float(double(degree) + double(lambda)));
                rightHandSide[g] = lambda * v;
            }
        }
    VertexMatrix matrix{count, count};
    matrix.setFromTriplets(triplets.begin(), triplets.end());
    VertexSolver solver;
    solver.compute(matrix);
    CHECK(solver.info() == Eigen::Success);
    const Eigen::VectorXf solution = solver.solve(rightHandSide);
    CHECK(solver.info() == Eigen::Success);
    // If every entry is NaN, nothing fixes the overall level and the system has no unique
    // solution. The check also keeps non-finite values from being written to the map.
    CHECK(solution.allFinite()) << "the weight map has no known value to follow";
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            weights.at<float>(y, x) = solution[y * cols + x];
}
