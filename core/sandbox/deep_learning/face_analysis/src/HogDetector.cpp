/*
 * Detects faces by sliding a linear classifier over HOG features of a shrinking image pyramid.
 * dlib_detect starts the tasks, which claim levels, compute features, filter them with the
 * classifier's separable components and turn high scores into boxes; the joined boxes are then
 * sorted and overlapping ones dropped. Tasks share the job read-only, except for the atomic claims
 * and an output list per task. The classifier comes from load_dlib_classifier, must outlive the
 * detection and is freed with free_dlib_classifier.
 */
#include "face_analysis/HogDetector.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "rgbd_utils/SingleThread.h"
#include "rgbd_utils/taskmgr.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vendrill {
namespace {

// A signed bin covers one of 18 directions, 20 degrees apart; an unsigned bin joins a direction
// with its opposite, which lies nine bins further on.
constexpr int signedBins = 18, unsignedBins = 9;
constexpr int gradientRange = 256; // table index offset of a gradient component
// Each level is five sixths the size of the one before.
constexpr float levelScaleStep = 0.8333333f;
constexpr int smallestLevelSide = 64;
constexpr int maxLevels = 1000;
constexpr int cellSide = 8, filterPadding = 10;
// Two boxes count as the same face when they share enough of their common bounding box, or when
// enough of either one is covered by the other.
constexpr float suppressionMatch = 0.33008212f, suppressionCover = 0.7885714f;
constexpr float energyEpsilon = 0.0001f;
constexpr float energyWeight = 0.4714f;

/// Orientation bins of every integer gradient, indexed [dy + 256][dx + 256].
struct BinTable {
    std::vector<unsigned char> bins = std::vector<unsigned char>(2 * gradientRange * 2 * gradientRange, 0);

    BinTable()
    {
        for (int dy = -255; dy <= 255; ++dy)
            for (int dx = -255; dx <= 255; ++dx)
                bins[(dy + gradientRange) * 2 * gradientRange + dx + gradientRange] =
                    static_cast<unsigned char>(binOf(dx, dy));
    }

    // Picks the direction with the largest projection; a negative projection selects the opposite
    // direction. The comparison is strict, so the first of equals wins: (0, 10) projects to 9.848
    // on directions 4 and 5 and gets bin 4, while (-10, 0) gets bin 9. A zero gradient gets bin 0,
    // which is harmless as its magnitude is zero.
    static int binOf(int dx, int dy)
    {
        static constexpr std::array<float, unsignedBins> ux{1.f,      0.9397f, 0.766f,  0.5f,    0.1736f,
                                                            -0.1736f, -0.5f,   -0.766f, -0.9397f};
        static constexpr std::array<float, unsignedBins> uy{0.f,     0.342f, 0.6428f, 0.866f, 0.9848f,
                                                            0.9848f, 0.866f, 0.6428f, 0.342f};
        float best = 0;
        int bin = 0;
        for (int o = 0; o < unsignedBins; ++o) {
            const float px = static_cast<float>(dx) * ux[o], py = static_cast<float>(dy) * uy[o];
            const float d = px + py;
            if (d > best) {
                best = d;
                bin = o;
            } else if (-d > best) {
                best = -d;
                bin = o + unsignedBins;
            }
        }
        return bin;
    }

    int operator()(int dx, int dy) const { return bins[(dy + gradientRange) * 2 * gradientRange + dx + gradientRange]; }
};

const BinTable& binTable()
{
    static const BinTable table; // built once, also when detections start together
    return table;
}

/// Where a pixel column or row spreads its gradients: the offset of its first cell and the weight of the second.
struct CellSpread {
    int first;
    float near, far;
};

// The weights come from the distance to the cell centres, and first already counts the border
// cell. With cells of 8, position 12 gives p = 1.0625, hence first 2 with weights 0.9375 and
// 0.0625. Position 0 gives p = -0.4375, hence first 0, the border, with weights 0.4375 and 0.5625.
CellSpread spreadOf(int position, int cellSize)
{
    const float p = (static_cast<float>(position) + 0.5f) / static_cast<float>(cellSize) - 0.5f;
    const int cell = static_cast<int>(std::floor(p));
    const float fraction = p - static_cast<float>(cell);
    return {cell + 1, 1 - fraction, fraction};
}

/// Signed orientation histograms of a grid of cells with a border of one cell all round, which takes what the outermost
/// pixels spread outwards; cell after cell, each cell's `signedBins` bins together.
struct CellHistograms {
    int rows = 0, cols = 0; // cells of the image, the border left out
    std::vector<float> bins;

    CellHistograms(int cellRows, int cellCols)
        : rows(cellRows), cols(cellCols), bins(static_cast<size_t>(cellRows + 2) * (cellCols + 2) * signedBins, 0.f)
    {}

    int stride() const { return (cols + 2) * signedBins; } // from one row of cells to the next
    /// The bins of cell (r, c) of the bordered grid: (1, 1) is the image's first cell.
    const float* at(int r, int c) const { return bins.data() + (r * (cols + 2) + c) * signedBins; }
};

/// The pixels whose gradients are gathered: rows [rowBegin, rowEnd) and the columns visited, in order.
struct GradientWindow {
    int rowBegin, rowEnd;
    std::vector<int> columns;
};

// A gradient reads both neighbours of a pixel, so the window leaves out the outermost rows and
// columns. With a center, given as column then row, it reaches one eighth of the image to either
// side.
GradientWindow gradientWindow(const cv::Mat& image, const CellHistograms& cells, int cellSize, const int* center)
{
    const int R = image.rows, C = image.cols;
    const int visibleRows = std::min(cells.rows * cellSize, R) - 1;
    const int visibleCols = std::min(cells.cols * cellSize, C) - 1;
    GradientWindow window{1, visibleRows, {}};
    int colBegin = 1, colEnd = visibleCols;
    if (center) {
        window.rowBegin = std::max(center[1] - R / 8, 1);
        window.rowEnd = std::min(center[1] + R / 8, visibleRows);
        colBegin = std::max(center[0] - C / 8, 1);
        colEnd = std::min(center[0] + C / 8, visibleCols);
    }
    // Columns go in groups of four from column 1; the tail that no whole group covers goes one by one.
    int x = 1;
    for (; x < visibleCols - 3; x += 4) {
        // Groups are taken or left whole, so a narrowed window is not cut exactly at its limits.
        // In an image 80 wide with the centre at 40 the limits are 30 and 50: the group at 29 is
        // left out, those from 33 to 49 are taken, and the columns run from 33 to 52.
        if (x < colBegin)
            continue;
        if (x > colEnd)
            return window;
        for (int k = 0; k < 4; ++k)
            window.columns.push_back(x + k);
    }
    for (; x < colEnd; ++x)
        window.columns.push_back(x);
    return window;
}

/// Spreads each pixel's gradient bilinearly over the four cells around it, pixel after pixel along the row.
void spreadGradients(const cv::Mat& image, const GradientWindow& window, int cellSize, CellHistograms& cells)
{
    const BinTable& bins = binTable();
    const std::vector<int>& columns = window.columns;
    std::vector<CellSpread> columnSpread;
    for (const int x : columns)
        columnSpread.push_back(spreadOf(x, cellSize));
    std::vector<float> magnitudes(columns.size());
    std::vector<int> binsOfRow(columns.size());
    const int cellStride = cells.stride();
    for (int y = window.rowBegin; y < window.rowEnd; ++y) {
        const unsigned char* above = image.ptr<unsigned char>(y - 1);
        const unsigned char* row = image.ptr<unsigned char>(y);
        const unsigned char* below = image.ptr<unsigned char>(y + 1);
        for (size_t i = 0; i < columns.size(); ++i) {
            const int x = columns[i];
            const int dx = row[x + 1] - row[x - 1];
            const int dy = below[x] - above[x];
            // Magnitudes and bins of the row are computed first and added to the histograms in a
            // second loop, where neighbouring pixels may write to the same cell.
            magnitudes[i] = std::sqrt(static_cast<float>(dx * dx + dy * dy));
            binsOfRow[i] = bins(dx, dy);
        }
        const CellSpread rowSpread = spreadOf(y, cellSize);
        float* rowCells = cells.bins.data() + static_cast<size_t>(rowSpread.first) * cellStride;
        for (size_t i = 0; i < columns.size(); ++i) {
            const CellSpread& column = columnSpread[i];
            float* cell = rowCells + column.first * signedBins + binsOfRow[i];
            const float upper = magnitudes[i] * rowSpread.near, lower = magnitudes[i] * rowSpread.far;
            // The four weights add up to 1, so a pixel's whole magnitude is shared out. The next
            // cell in the row lies signedBins further on, the cell below it cellStride further on;
            // the border cells keep these writes inside the grid at the edges.
            cell[0] += upper * column.near;
            cell[signedBins] += upper * column.far;
            cell[cellStride] += lower * column.near;
            cell[cellStride + signedBins] += lower * column.far;
        }
    }
}

/// The squared sum of each cell's unsigned bins (a bin and its opposite together), row by row of cells.
std::vector<float> cellEnergies(const CellHistograms& cells)
{
    std::vector<float> energy(static_cast<size_t>(cells.rows) * cells.cols, 0.f);
    for (int r = 0; r < cells.rows; ++r)
        for (int c = 0; c < cells.cols; ++c) {
            // The offset of 1 skips the border, so the energies are indexed by image cells while
            // the histograms are indexed by bordered ones.
            const float* h = cells.at(r + 1, c + 1);
            float sum = 0;
            for (int o = 0; o < unsignedBins; ++o) {
                const float both = h[o] + h[o + unsignedBins];
                sum += both * both;
            }
            energy[static_cast<size_t>(r) * cells.cols + c] = sum;
        }
    return energy;
}

/// Writes the features of every inner cell at its place in the padded planes: its signed and unsigned bins, each
/// clipped and normalised over the four 2 x 2-cell blocks around the cell and summed over them, then one energy per
/// block.
void writeNormalisedFeatures(const CellHistograms& cells, const std::vector<float>& energy, int rowOffset,
                             int colOffset, hog_data* hog)
{
    const auto E = [&](int r, int c) { return energy[static_cast<size_t>(r) * cells.cols + c]; };
    const size_t planeSize = static_cast<size_t>(hog->rows) * hog->cols;
    float* features = hog->features.data;
    for (int y = 0; y < cells.rows - 2; ++y)
        for (int x = 0; x < cells.cols - 2; ++x) {
            // Output (y, x) describes image cell (y + 1, x + 1), which is (y + 2, x + 2) in the
            // bordered grid. The outermost image cells get no features, as they lack neighbours
            // for all four blocks.
            const float* H = cells.at(y + 2, x + 2);
            const float N[4] = {E(y + 1, x + 1) + E(y + 1, x + 2) + E(y + 2, x + 1) + E(y + 2, x + 2),
                                E(y, x + 1) + E(y, x + 2) + E(y + 1, x + 1) + E(y + 1, x + 2),
                                E(y + 1, x) + E(y + 1, x + 1) + E(y + 2, x) + E(y + 2, x + 1),
                                E(y, x) + E(y, x + 1) + E(y + 1, x) + E(y + 1, x + 1)};
            float t[4], n[4];
            for (int k = 0; k < 4; ++k) {
                // t is the clipping limit, a fifth of the block's norm, and n scales a bin by half
                // the inverse norm, so one block adds at most about 0.1. For a block energy of
                // 100, t is 2 and n is 0.05: a bin of 6 is clipped and gives 0.1, a bin of 1 gives
                // 0.05. The epsilon keeps the division defined for a flat block.
                t[k] = 0.2f * std::sqrt(N[k] + energyEpsilon);
                n[k] = 0.1f / t[k];
            }
            const size_t at = static_cast<size_t>(y + rowOffset) * hog->cols + x + colOffset;
            float energies[4] = {0, 0, 0, 0};
            for (int o = 0; o < signedBins; ++o) {
                float sum = 0;
                for (int k = 0; k < 4; ++k) {
                    const float clipped = std::min(H[o], t[k]) * n[k];
                    sum += clipped;
                    energies[k] += clipped;
                }
                features[o * planeSize + at] = sum;
            }
            for (int o = 0; o < unsignedBins; ++o) {
                float sum = 0;
                for (int k = 0; k < 4; ++k)
                    sum += std::min(H[o] + H[o + unsignedBins], t[k]) * n[k];
                // Planes 0 to 17 hold the signed bins, 18 to 26 the unsigned ones and 27 to 30 the
                // block energies. The classifier's components are stored by the same plane
                // numbers, so this order must not change.
                features[(signedBins + o) * planeSize + at] = sum;
            }
            for (int k = 0; k < 4; ++k)
                features[(signedBins + unsignedBins + k) * planeSize + at] = energyWeight * energies[k];
        }
}

/// Feature image, score map and scratch of one task, reused across its levels.
struct TaskBuffers {
    hog_data hog;
    fvec<float> scores;
    fvec<float> scratch;
    cv::Mat level;
};

// Borrows everything it points to from dlib_detect, so the tasks must have ended before that call
// leaves its scope. The threshold already includes the classifier's bias; scoreOffset is the bias
// alone, which is subtracted again from the reported score.
struct DetectionJob {
    const dlib_classifier* classifier;
    const cv::Mat* image;
    float scoreOffset, threshold;
    const dlib_face_data* face;
    int levels;
    std::vector<std::atomic<int64_t>>* claims;
    std::vector<std::vector<rect_detection>>* outputs;
};

void scoreLevel(const DetectionJob& job, int level, float scale, TaskBuffers& buffers, std::vector<rect_detection>& out)
{
    const cv::Mat& image = *job.image;
    const cv::Size size(static_cast<int>(scale * static_cast<float>(image.cols)),
                        static_cast<int>(scale * static_cast<float>(image.rows)));
    if (size.width <= 0 || size.height <= 0)
        return;
    cv::resize(image, buffers.level, size, 0, 0, cv::INTER_LINEAR);
    int centre[2];
    // The known centre is stored in coordinates of the unscaled image, so it is scaled to the
    // level at hand.
    const bool windowed = job.face && job.face->level != -1;
    if (windowed) {
        centre[0] = static_cast<int>(static_cast<float>(job.face->center_x) * scale);
        centre[1] = static_cast<int>(static_cast<float>(job.face->center_y) * scale);
    }
    hog_data& hog = buffers.hog;
    compute_hog_features(buffers.level, &hog, cellSide, filterPadding, filterPadding, windowed ? centre : nullptr);
    if (hog.features.empty())
        return;
    const size_t planeSize = static_cast<size_t>(hog.rows) * hog.cols;
    buffers.scores.resize(planeSize);
    // The filter adds to the map instead of overwriting it, so that all planes and components sum
    // up in one score; old values from the previous level must go first.
    std::fill(buffers.scores.begin(), buffers.scores.end(), 0.f);
    buffers.scratch.resize(planeSize);
    // The features fill the planes but for the filter's padding, which stays zero.
    const int offset = (filterPadding - 1) / 2;
    const cv::Rect occupied(offset, offset, hog.cols - filterPadding + 1, hog.rows - filterPadding + 1);
    cv::Rect valid;
    for (int p = 0; p < hogPlanes; ++p)
        for (int j = 0; j < job.classifier->num_components[p]; ++j) {
            // A component is a pair of one-dimensional filters stored back to back, the row taps
            // first and then the column taps.
            const float* taps = job.classifier->components[p].data + 2 * hogWindowCells * j;
            valid = filter_image_separable(hog.features.data + p * planeSize, hog.rows, hog.cols, buffers.scores.data,
                                           taps, taps + hogWindowCells, hogWindowCells, hogWindowCells,
                                           buffers.scratch.data, &occupied);
        }
    // Moves an edge four pixels away from zero. At scale 1, column 20 gives edges 97 and 169,
    // moved to 101 and 173, a side of 72. Column 5 gives -23 and 49, moved to -27 and 53, a side
    // of 80. Boxes can therefore start outside the image.
    const auto shifted = [](int edge) { return edge >= 0 ? edge + 4 : edge - 4; };
    const float inverse = 1 / scale;
    for (int r = valid.y; r < valid.y + valid.height; ++r)
        for (int c = valid.x; c < valid.x + valid.width; ++c) {
            const float v = buffers.scores[static_cast<size_t>(r) * hog.cols + c];
            // Written as a negated comparison, so a NaN score is dropped too.
            if (!(v >= job.threshold))
                continue;
            const int xl = static_cast<int>(static_cast<float>(shifted(8 * c - 63)) * inverse);
            const int xr = static_cast<int>(static_cast<float>(shifted(8 * c + 9)) * inverse);
            const int yt = static_cast<int>(static_cast<float>(shifted(8 * r - 63)) * inverse);
            const int yb = static_cast<int>(static_cast<float>(shifted(8 * r + 9)) * inverse);
            rect_detection d{};
            d.level = level;
            d.center_x = (xl + xr) / 2;
            d.center_y = (yt + yb) / 2;
            const int side = std::abs(xr - xl);
            // The side comes from the horizontal edges alone, which makes the box square even
            // where the vertical edges, rounded separately, differ by a little.
            d.rect = cv::Rect(std::min(xl, xr), std::min(yt, yt + xr - xl), side, side);
            d.score = static_cast<float>(v - job.scoreOffset);
            out.push_back(d);
        }
    hog.features.release();
}

void detectionTask(void* argument)
{
    const DetectionJob& job = *static_cast<const DetectionJob*>(argument);
    const int id = get_task_id();
    // A task writes only to its own list, so no lock is needed; with a single list the index is 0
    // whatever the task id.
    std::vector<rect_detection>& out = (*job.outputs)[job.outputs->size() == 1 || id < 0 ? 0 : id];
    // OpenCV's resize runs on this worker alone; the process-wide thread count is never touched.
    const SingleThreadScope singleThread;
    TaskBuffers buffers;
    float scale = 1;
    // The scale advances in the loop header, so it stays in step with the level also when a level
    // is skipped by continue.
    for (int b = 0; b < job.levels; ++b, scale *= levelScaleStep) {
        int64_t unclaimed = 0;
        // The exchange succeeds for one task per level, so no level is scored twice and free tasks
        // take whatever is left.
        if (!(*job.claims)[b].compare_exchange_strong(unclaimed, 1))
            continue;
        // A known face at level 3 leaves levels 2, 3 and 4 to search; a null face or level -1
        // searches them all.
        if (job.face && job.face->level != -1 && std::abs(b - job.face->level) > 1)
            continue;
        scoreLevel(job, b, scale, buffers, out);
    }
}

} // namespace

int gradient_bin(int dx, int dy)
{
    CHECK(std::abs(dx) <= 255 && std::abs(dy) <= 255);
    return binTable()(dx, dy);
}

// An image too small for three cells in either direction leaves the features empty, which is how
// callers recognise it; rows and cols are then not set.
void compute_hog_features(const cv::Mat& image, hog_data* hog, int cellSize, int filterRowsPadding,
                          int filterColsPadding, const int* center)
{
    CHECK_EQ(image.type(), CV_8UC1);
    CHECK(cellSize == cellSide) << "the gradient spreading is laid out for cells of 8 pixels";
    hog->features.clear();
    // Rounded to the nearest count, so the last cell may reach past the image: 60 rows give 7.5
    // and thus 8 cells. gradientWindow limits the pixels read to the real size.
    const int cellRows = static_cast<int>(std::lround(image.rows / static_cast<double>(cellSize)));
    const int cellCols = static_cast<int>(std::lround(image.cols / static_cast<double>(cellSize)));
    const int featureRows = cellRows - 2, featureCols = cellCols - 2;
    if (featureRows <= 0 || featureCols <= 0)
        return;
    // With 80 rows and a padding of 10 there are 10 cells, 8 feature rows and 17 plane rows, and
    // the features occupy rows 4 to 11. scoreLevel derives its occupied area from the same
    // formula, so the two must change together.
    hog->rows = filterRowsPadding + featureRows - 1;
    hog->cols = filterColsPadding + featureCols - 1;
    const size_t planeSize = static_cast<size_t>(hog->rows) * hog->cols;
    hog->features.grow(hogPlanes * planeSize);
    hog->features.resize(hogPlanes * planeSize, true);

    CellHistograms cells(cellRows, cellCols);
    spreadGradients(image, gradientWindow(image, cells, cellSize, center), cellSize, cells);
    writeNormalisedFeatures(cells, cellEnergies(cells), (filterRowsPadding - 1) / 2, (filterColsPadding - 1) / 2, hog);
}

// Adds the filtered input to out and returns the area where the filter fits completely; the rest
// of out is untouched. The filters are not mirrored. With 10 taps and 17 columns, outputs run from
// column 5 to 12 and column 5 reads inputs 0 to 9.
cv::Rect filter_image_separable(const float* in, int rows, int cols, float* out, const float* rowFilter,
                                const float* colFilter, int rowTaps, int colTaps, float* scratch,
                                const cv::Rect* occupied)
{
    const int firstCol = rowTaps / 2, firstRow = colTaps / 2;
    const int endCol = cols - (rowTaps - 1) / 2, endRow = rows - (colTaps - 1) / 2;
    // Outside `occupied` the input is zero, and so is every product with it: leaving a product of zero out of a sum
    // that starts at +0 changes no bit of it, so the passes visit only the rows and columns that meet the area.
    const cv::Rect area = occupied ? *occupied & cv::Rect(0, 0, cols, rows) : cv::Rect(0, 0, cols, rows);
    const int top = area.y, bottom = area.y + area.height;
    const int left = area.x, right = area.x + area.width;
    // Tap after tap across a whole row, so that the sums vectorise and still add in tap order.
    for (int y = top; y < bottom; ++y) {
        const float* source = in + static_cast<size_t>(y) * cols - firstCol;
        float* target = scratch + static_cast<size_t>(y) * cols;
        for (int x = firstCol; x < endCol; ++x)
            target[x] = 0;
        for (int k = 0; k < rowTaps; ++k) {
            const float tap = rowFilter[k];
            // Tap k of output x reads input column x - firstCol + k.
            const int begin = std::max(firstCol, left + firstCol - k), end = std::min(endCol, right + firstCol - k);
            for (int x = begin; x < end; ++x)
                target[x] += source[x + k] * tap;
        }
    }
    // One buffer per thread, reused between calls, so tasks filtering at the same time do not
    // share it.
    thread_local std::vector<float> sums;
    sums.resize(static_cast<size_t>(std::max(cols, 0)));
    for (int y = firstRow; y < endRow; ++y) {
        // Tap m of output row y reads scratch row y - firstRow + m; rows outside the area add nothing.
        const int begin = std::max(0, top - y + firstRow), end = std::min(colTaps, bottom - y + firstRow);
        if (begin >= end)
            continue;
        float* target = out + static_cast<size_t>(y) * cols;
        for (int x = firstCol; x < endCol; ++x)
            sums[x] = 0;
        for (int m = begin; m < end; ++m) {
            const float tap = colFilter[m];
            const float* source = scratch + static_cast<size_t>(y - firstRow + m) * cols;
            for (int x = firstCol; x < endCol; ++x)
                sums[x] += source[x] * tap;
        }
        // The complete sum is added in one step, so out gathers one rounded value per component
        // instead of one per tap.
        for (int x = firstCol; x < endCol; ++x)
            target[x] += sums[x];
    }
    return {firstCol, firstRow, std::max(endCol - firstCol, 0), std::max(endRow - firstRow, 0)};
}

// Reads the weight count less one, the weights as doubles, a component count per plane and then
// the taps as floats. Everything goes into a local object first and is swapped in only at the end,
// so a false result leaves the classifier as it was.
bool read_dlib_cfer(dlib_classifier* classifier, std::istream& stream)
{
    const std::string bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    dlib_classifier read;
    try {
        BinaryReader reader(bytes, "face classifier");
        // Widened before adding 1, so the largest 32-bit count cannot overflow.
        const int64_t weightCount = static_cast<int64_t>(reader.read<int32_t>()) + 1;
        // dlib_detect reads the weight at hogBiasIndex without a further check, so a shorter list
        // is refused here.
        if (weightCount <= hogBiasIndex)
            return false;
        read.weights.resize(reader.checkCount(weightCount, sizeof(double)));
        reader.readInto(read.weights.data, read.weights.size * sizeof(double));
        for (int& count : read.num_components) {
            count = reader.read<int32_t>();
            if (count < 0 || count > hogWindowCells)
                return false;
        }
        for (int p = 0; p < hogPlanes; ++p) {
            read.components[p].resize(reader.checkCount(2 * hogWindowCells * read.num_components[p], sizeof(float)));
            reader.readInto(read.components[p].data, read.components[p].size * sizeof(float));
        }
        // Leftover bytes mean that the data does not have the expected layout, so they count as a
        // failure.
        if (!reader.atEnd())
            return false;
    } catch (const std::runtime_error&) {
        return false;
    }
    read.weights.swap(classifier->weights);
    for (int p = 0; p < hogPlanes; ++p) {
        classifier->num_components[p] = read.num_components[p];
        read.components[p].swap(classifier->components[p]);
    }
    return true;
}

dlib_classifier* load_dlib_classifier(std::istream& stream)
{
    auto classifier = std::make_unique<dlib_classifier>();
    // Ownership passes to the caller only on success; after a failed read the unique_ptr deletes
    // the object and null is returned.
    return read_dlib_cfer(classifier.get(), stream) ? classifier.release() : nullptr;
}

void free_dlib_classifier(dlib_classifier* classifier)
{
    delete classifier;
}

// Level 0, the full image, always counts, however small it is. Further levels need both sides to
// be at least 64: for 100 x 100 the sides go 83.3, 69.4, 57.9, so there are 3 levels.
int hog_pyramid_levels(cv::Size size)
{
    int levels = 1;
    float scale = 1;
    while (levels < maxLevels) {
        scale *= levelScaleStep;
        if (scale * static_cast<float>(size.width) >= smallestLevelSide &&
            scale * static_cast<float>(size.height) >= smallestLevelSide)
            ++levels;
        else
            break;
    }
    return levels;
}

void dlib_detect(const dlib_classifier* classifier, const cv::Mat& image, fvec<rect_detection>& detections,
                 const dlib_face_data* face, double thresholdAdjust)
{
    CHECK(classifier != nullptr) << "the face detector has been released";
    CHECK_EQ(image.type(), CV_8UC1);
    detections.clear();
    const int levels = hog_pyramid_levels(image.size());
    const double bias = classifier->weights[hogBiasIndex];
    // When get_num_tasks() is already positive, a single task does all the work instead of
    // starting more.
    const int tasks = get_num_tasks() > 0 ? 1 : static_cast<int>(NUM_THREADS.load());
    std::vector<std::atomic<int64_t>> claims(static_cast<size_t>(levels));
    std::vector<std::vector<rect_detection>> outputs(static_cast<size_t>(std::max(tasks, 1)));
    const DetectionJob job{
        classifier, &image,  static_cast<float>(bias), static_cast<float>(bias + thresholdAdjust), face, levels,
        &claims,    &outputs};
    do_parallel(detectionTask, const_cast<DetectionJob*>(&job), outputs.size());
    std::vector<rect_detection> joined;
    for (const auto& list : outputs)
        joined.insert(joined.end(), list.begin(), list.end());
    // Tasks finish their levels in varying order, so the joined list is sorted before suppression.
    // The loop keeps a box only if no kept one overlaps it, so the order decides which of two
    // rivals survives, and callers rely on it for the best score first.
    std::sort(joined.begin(), joined.end());
    for (const rect_detection& d : joined)
        if (!overlaps_any_box(detections, d.rect, suppressionMatch, suppressionCover))
            detections.push_back(d);
}

// Disjoint or empty boxes return early, which also keeps the divisors below from being zero.
bool overlaps(const cv::Rect& a, const cv::Rect& b, float matchThreshold, float coverThreshold)
{
    const cv::Rect common = a & b;
    const double inner = common.area();
    if (inner == 0)
        return false;
    // For cv::Rect this is the smallest rectangle around both boxes, not the area of their union.
    // A 5 x 5 box inside a 20 x 20 one scores only 25 / 400 here, yet it still counts as
    // overlapping because it is fully covered.
    const double outer = (a | b).area();
    return static_cast<float>(inner / outer) > matchThreshold ||
           static_cast<float>(inner / a.area()) > coverThreshold ||
           static_cast<float>(inner / b.area()) > coverThreshold;
}

// False for an empty list, so the first detection in sorted order is always kept.
bool overlaps_any_box(const fvec<rect_detection>& boxes, const cv::Rect& rect, float matchThreshold,
                      float coverThreshold)
{
    return std::any_of(boxes.begin(), boxes.end(),
                       [&](const rect_detection& d) { return overlaps(d.rect, rect, matchThreshold, coverThreshold); });
}

} // namespace vendrill
