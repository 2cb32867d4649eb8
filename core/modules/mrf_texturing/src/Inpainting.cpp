/*
 * Fills masked pixels with a smooth surface spanned between the known pixels around them. Both
 * entry points shrink or enlarge the image and masks to a working size, build a MembraneSystem on
 * that grid, solve it per channel and write the result back through the original mask. The
 * system's matrix depends only on the masks, the wrapping and the fill weight, so one
 * factorisation serves all channels and only the right-hand sides differ. A positive fill weight
 * also draws each unknown towards a fill value, which lets regions without known neighbours be
 * solved.
 */
#include "mrf_texturing/Inpainting.h"

#include "ComponentLDLT.h"
#include "base/Check.h"

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <vector>

namespace {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

/// The four grid neighbours, in the order the equations visit them.
const std::array<cv::Point, 4> neighbourOffsets{cv::Point(-1, 0), cv::Point(1, 0), cv::Point(0, -1), cv::Point(0, 1)};

/// Channel c of the pixel at p of an 8-bit or float image.
double pixelValue(const cv::Mat& image, cv::Point p, int c)
{
    // Channels are interleaved within a row: x = 2, c = 1 in a three-channel image is element 7.
    const size_t at = size_t(p.x) * size_t(image.channels()) + size_t(c);
    return image.depth() == CV_8U ? double(image.ptr<uchar>(p.y)[at]) : double(image.ptr<float>(p.y)[at]);
}

/// The membrane system of the unknowns of one working grid, factorised once for every right-hand side; the holes
/// that no link joins are factorised side by side.
class MembraneSystem {
public:
    /// `values` (8-bit or float, any number of channels) gives the boundary values, read only where they bound;
    /// `pull` per channel is added to every equation's right-hand side.
    MembraneSystem(const cv::Mat& workingMask, const cv::Mat& workingValid, const cv::Mat& values, float fillWeight,
                   const std::vector<double>& pull, bool wrapHorizontally, bool wrapVertically)
        : rows(workingMask.rows), columns(workingMask.cols)
    {
        CHECK(values.depth() == CV_8U || values.depth() == CV_32F);
        CHECK_EQ(pull.size(), size_t(values.channels()));
        // Has to come first: the loop below relies on unknowns for its rows and on index to tell
        // unknown neighbours from known ones.
        numberUnknowns(workingMask);
        const int t = int(unknowns.size());
        std::vector<Eigen::Triplet<double, int>> entries;
        entries.reserve(size_t(t) * 5);
        rightHandSides.assign(pull.size(), Eigen::VectorXd::Zero(t));
        std::vector<char> anchored(size_t(t), 0);
        for (int j = 0; j < t; ++j) {
            const cv::Point p = unknowns[size_t(j)];
            // Summed in double so that a tiny pull keeps an isolated region's system regular.
            double diagonal = fillWeight;
            // Only neighbours that are unknown or valid enter the equation; those off the grid or
            // invalid are left out, so they exert no influence. With no fill weight, two unknown
            // neighbours u1 and u2 and one valid neighbour of 90, the equation is 3u - u1 - u2 =
            // 90.
            for (const cv::Point& offset : neighbourOffsets) {
                cv::Point q = p + offset;
                if (wrapVertically)
                    q.y = q.y == rows ? 0 : q.y == -1 ? rows - 1 : q.y;
                if (wrapHorizontally)
                    q.x = q.x == columns ? 0 : q.x == -1 ? columns - 1 : q.x;
                if (q.x < 0 || q.y < 0 || q.x >= columns || q.y >= rows)
                    continue;
                const int neighbour = index.at<int>(q);
                if (neighbour >= 0) {
                    diagonal += 1;
                    entries.emplace_back(j, neighbour, -1.0);
                } else if (workingValid.at<uchar>(q)) {
                    diagonal += 1;
                    anchored[size_t(j)] = 1;
                    for (size_t c = 0; c < pull.size(); ++c)
                        rightHandSides[c][j] += pixelValue(values, q, int(c));
                }
            }
            for (size_t c = 0; c < pull.size(); ++c)
                rightHandSides[c][j] += pull[c];
            entries.emplace_back(j, j, diagonal);
        }
        // Written as a negation so that a NaN weight is checked too. With a positive weight each
        // diagonal exceeds the sum of its row's links, so the matrix is regular even for a region
        // cut off from known pixels.
        if (!(fillWeight > 0))
            checkEveryRegionIsAnchored(anchored, wrapHorizontally, wrapVertically);
        SparseMatrix matrix(t, t);
        matrix.reserve(Eigen::VectorXi::Constant(t, 5));
        // Triplets at the same place are summed, which wrapping on narrow grids relies on. On a
        // grid two columns wide the left and right neighbours are one pixel, giving a link of -2;
        // on a grid one column wide a pixel is its own neighbour, and the -1 entries cancel what
        // it added to the diagonal.
        matrix.setFromTriplets(entries.begin(), entries.end());
        solver.compute(matrix);
        CV_Assert(solver.info() == Eigen::Success);
    }

    bool empty() const { return unknowns.empty(); }
    const std::vector<cv::Point>& unknownPixels() const { return unknowns; }
    size_t channels() const { return rightHandSides.size(); }

    /// The solution for one channel; throws when it is not finite (a region without any boundary or pull).
    Eigen::VectorXd solve(size_t channel) const
    {
        Eigen::VectorXd solution = solver.solve(rightHandSides[channel]);
        CHECK(solver.info() == Eigen::Success);
        CHECK(solution.allFinite()) << "the masked region has no known neighbour and no fill weight";
        return solution;
    }

private:
    /// Without a pull, a region of unknowns that touches no known pixel has no unique solution.
    void checkEveryRegionIsAnchored(std::vector<char> reached, bool wrapHorizontally, bool wrapVertically) const
    {
        std::vector<int> queue;
        for (size_t j = 0; j < reached.size(); ++j)
            if (reached[j])
                queue.push_back(int(j));
        while (!queue.empty()) {
            const cv::Point p = unknowns[size_t(queue.back())];
            queue.pop_back();
            for (const cv::Point& offset : neighbourOffsets) {
                cv::Point q = p + offset;
                if (wrapVertically)
                    q.y = (q.y + rows) % rows;
                if (wrapHorizontally)
                    q.x = (q.x + columns) % columns;
                if (q.x < 0 || q.y < 0 || q.x >= columns || q.y >= rows)
                    continue;
                const int neighbour = index.at<int>(q);
                if (neighbour >= 0 && !reached[size_t(neighbour)]) {
                    reached[size_t(neighbour)] = 1;
                    queue.push_back(neighbour);
                }
            }
        }
        for (char r : reached)
            CHECK(r) << "a masked region touches no known pixel and the fill weight is 0";
    }

    // Numbers the masked pixels row by row. index and unknowns are each other's inverse: index at
    // unknowns[j] is j. Any non-zero mask value counts as masked.
    void numberUnknowns(const cv::Mat& workingMask)
    {
        index = cv::Mat(rows, columns, CV_32SC1, cv::Scalar(-1));
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x)
                if (workingMask.at<uchar>(y, x)) {
                    index.at<int>(y, x) = int(unknowns.size());
                    unknowns.emplace_back(x, y);
                }
    }

    int rows, columns;
    // The equation number of each grid pixel, or -1 where the pixel is not solved for.
    cv::Mat index;
    std::vector<cv::Point> unknowns;
    // One vector per channel, each as long as unknowns: the boundary values next to an unknown
    // plus the channel's pull.
    std::vector<Eigen::VectorXd> rightHandSides;
    mrf::ComponentLDLT solver;
};

/// Solves every channel against the one factorisation, one channel per iteration.
class PoissonSolverLoop : public cv::ParallelLoopBody {
public:
    PoissonSolverLoop(const MembraneSystem& system, std::vector<Eigen::VectorXd>& updatedPixels)
        : system(system), updatedPixels(updatedPixels)
    {}
    // Each iteration writes only its own element, so updatedPixels must already have one per
    // channel and must not be resized while the loop runs.
    void operator()(const cv::Range& range) const override
    {
        for (int k = range.start; k < range.end; ++k)
            updatedPixels[size_t(k)] = system.solve(size_t(k));
    }

private:
    const MembraneSystem& system;
    std::vector<Eigen::VectorXd>& updatedPixels;
};

// Three images of one size. A non-zero mask marks pixels to solve for; a non-zero valid marks
// pixels that may serve as boundary where the mask is zero.
struct WorkingGrid {
    cv::Mat image, mask, valid;
};

// The masks are interpolated like the image, and whatever is not zero afterwards counts as set. A
// working pixel halfway between masked and unmasked gets about 128 and is therefore solved for, so
// it does not pass its mixed colour on as a boundary value. Without validPixels the whole grid is
// valid.
WorkingGrid resizeToWorkingSize(const cv::Mat& image, const cv::Mat& mask, cv::Size workingSize,
                                const cv::Mat* validPixels)
{
    WorkingGrid grid;
    cv::resize(image, grid.image, workingSize, 0, 0, cv::INTER_LINEAR);
    cv::resize(mask, grid.mask, workingSize, 0, 0, cv::INTER_LINEAR);
    if (validPixels)
        cv::resize(*validPixels, grid.valid, workingSize, 0, 0, cv::INTER_LINEAR);
    else
        grid.valid = cv::Mat(workingSize, CV_8UC1, cv::Scalar(255));
    return grid;
}

/// Writes the working grid back into the image, through the full-resolution mask only.
void writeBack(const cv::Mat& working, cv::Mat& image, const cv::Mat& mask)
{
    cv::Mat enlarged;
    cv::resize(working, enlarged, image.size(), 0, 0, cv::INTER_LINEAR);
    // Size and type match, so the copy writes into the existing pixels; the callers take image by
    // value, yet the change reaches their caller's buffer.
    enlarged.copyTo(image, mask);
}

} // namespace

void inpainting2D(cv::Mat image, const cv::Mat& mask, cv::Size workingSize, const cv::Mat* validPixels,
                  float fillWeight, cv::Scalar fillColor, bool wrapHorizontally, bool wrapVertically)
{
    const int channelsCount = image.channels();
    CHECK(image.type() == CV_MAKETYPE(CV_8U, channelsCount));
    CHECK(channelsCount <= 4) << "the fill colour has four components";
    CHECK(mask.type() == CV_8UC1 && mask.size() == image.size());
    WorkingGrid grid = resizeToWorkingSize(image, mask, workingSize, validPixels);
    // With nothing masked at the working size there is no system to build, and the image stays as
    // it was.
    if (cv::countNonZero(grid.mask) == 0)
        return;

    std::vector<double> pull(static_cast<size_t>(channelsCount));
    // The weight sits on the diagonal and weight times colour on the right: with weight 0.5, fill
    // colour 100 and a single valid neighbour of 40, the result is (40 + 50) / 1.5 = 60. With no
    // neighbour at all it is the fill colour itself.
    for (int c = 0; c < channelsCount; ++c)
        pull[size_t(c)] = fillColor[c] * double(fillWeight);
    const MembraneSystem system(grid.mask, grid.valid, grid.image, fillWeight, pull, wrapHorizontally, wrapVertically);

    std::vector<Eigen::VectorXd> updatedPixels(static_cast<size_t>(channelsCount));
    cv::parallel_for_(cv::Range(0, channelsCount), PoissonSolverLoop(system, updatedPixels));

    const auto& unknowns = system.unknownPixels();
    for (size_t j = 0; j < unknowns.size(); ++j) {
        // The solution's order is that of unknownPixels(), so element j belongs to the pixel
        // unknowns[j].
        uchar* pixel = grid.image.ptr<uchar>(unknowns[j].y) + size_t(unknowns[j].x) * size_t(channelsCount);
        for (int c = 0; c < channelsCount; ++c)
            pixel[c] = cv::saturate_cast<uchar>(updatedPixels[size_t(c)][Eigen::Index(j)]);
    }
    writeBack(grid.image, image, mask);
}

// The single-channel float variant: the one solve runs on the calling thread, and the values are
// stored without rounding to integers or clamping.
void inpainting2DFloat(cv::Mat image, const cv::Mat& mask, cv::Size workingSize, const cv::Mat* validPixels,
                       float fillWeight, float fillValue, bool wrapHorizontally, bool wrapVertically)
{
    CHECK(image.type() == CV_32FC1);
    CHECK(mask.type() == CV_8UC1 && mask.size() == image.size());
    WorkingGrid grid = resizeToWorkingSize(image, mask, workingSize, validPixels);
    if (cv::countNonZero(grid.mask) == 0)
        return;
    const MembraneSystem system(grid.mask, grid.valid, grid.image, fillWeight, {double(fillWeight * fillValue)},
                                wrapHorizontally, wrapVertically);
    const Eigen::VectorXd solution = system.solve(0);
    const auto& unknowns = system.unknownPixels();
    for (size_t j = 0; j < unknowns.size(); ++j)
        grid.image.at<float>(unknowns[j]) = float(solution[Eigen::Index(j)]);
    writeBack(grid.image, image, mask);
}
