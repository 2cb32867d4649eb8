/*
 * Paints the texture tile of each hole face by blending 63 colours placed along the border of a
 * triangle inside the tile. tileWeights() works out once how much each slot counts for each pixel;
 * paint() gathers a face's slot colours from its vertices and applies that table. The tiles must
 * already be placed, with uvs[0] as their top-left pixel, and the vertex colours settled, since
 * both are only read here.
 */
#include "MeshInpaintingWork.h"

#include <cstddef>

namespace mesh_inpainting {
namespace {

constexpr int slots = 63;

// Slots 0 to 2 are the corners; the other 60 sit in pairs, 20 to an edge, so slots 3 and 4 both
// land on (2, 12) and slots 21 and 22 on (2, 3). The slanted edge runs from (12, 3) at slot 43 to
// (3, 12) at slot 62.
cv::Point2d slotPosition(int s)
{
    const int h = (s - 1) / 2;
    if (s == 0)
        return {2, 2};
    if (s == 1)
        return {2, 13};
    if (s == 2)
        return {13, 2};
    if (s <= 22)
        return {2.0, double(13 - h)};
    if (s <= 42)
        return {double(23 - h), 2.0};
    return {double(33 - h), double(h - 18)};
}

// Row 16 * x + y holds the weights of pixel (x, y), which add up to 1. Pixels on or beyond the
// triangle's border take one corner or the mean of one pair; those inside mix all slots.
cv::Mat tileWeights()
{
    cv::Mat table(inpaintingAreaSize * inpaintingAreaSize, slots, CV_64F, cv::Scalar(0));
    for (int x = 0; x < inpaintingAreaSize; ++x)
        for (int y = 0; y < inpaintingAreaSize; ++y) {
            double* row = table.ptr<double>(16 * x + y);
            if (x <= 2 && y <= 2)
                row[0] = 1;
            else if (y - x >= 11)
                row[1] = 1;
            else if (x - y >= 11)
                row[2] = 1;
            else if (x <= 2)
                row[27 - 2 * y] = row[28 - 2 * y] = 0.5;
            else if (y <= 2)
                row[47 - 2 * x] = row[48 - 2 * x] = 0.5;
            else if (x + y >= 15) {
                // Selects the pair along the slanted edge: (12, 3) gives e = 8 and slots 43 and
                // 44, (3, 12) gives e = -10 and slots 61 and 62.
                const int e = (x - y - 1) / 2 * 2;
                row[51 - e] = row[52 - e] = 0.5;
            } else {
                double total = 0;
                for (int s = 0; s < slots; ++s) {
                    const cv::Point2d d = slotPosition(s) - cv::Point2d(x, y);
                    // The distance is never zero: pixels in this branch have x and y of at least 3
                    // and x + y of at most 14, while every slot has a coordinate of 2 or lies on x
                    // + y = 15.
                    row[s] = 1 / d.dot(d);
                    total += row[s];
                }
                for (int s = 0; s < slots; ++s)
                    row[s] /= total;
            }
        }
    return table;
}

class CalculateOutputTextureLoopBody : public cv::ParallelLoopBody {
public:
    CalculateOutputTextureLoopBody(const Work& work, const cv::Mat& weights, cv::Mat& texture)
        : work(work), weights(weights), texture(texture)
    {}
    void operator()(const cv::Range& range) const override
    {
        for (int f = range.start; f < range.end; ++f)
            if (isHole(work.faces[size_t(f)]))
                paint(size_t(f));
    }

private:
    void paint(size_t f) const
    {
        const Triangle& t = work.faces[f];
        cv::Matx<double, slots, 3> colours;
        auto colourOf = [&](size_t v) { return cv::Vec3d(work.vertices[v].colorBgr); };
        auto setSlot = [&](int s, const cv::Vec3d& c) {
            for (int k = 0; k < 3; ++k)
                colours(s, k) = c[k];
        };
        if (t.vertexIndices.size() == size_t(slots)) {
            for (int s = 0; s < slots; ++s)
                setSlot(s, colourOf(t.vertexIndices[size_t(s)]));
        } else {
            for (int s = 0; s < 3; ++s)
                setSlot(s, colourOf(t.vertexIndices[size_t(s)]));
            // Sampled vertices follow the three corners in runs of edgeSteps - 1, edge by edge.
            // The cursor moves only past a run that was used, so the condition below has to agree
            // with how the runs were appended.
            size_t reading = 3;
            const int firstSlots[3] = {3, 23, 43};
            for (int e = 0; e < 3; ++e) {
                const auto [j, k] = edgeCorners[e];
                const size_t a = t.vertexIndices[j], b = t.vertexIndices[k];
                if (edgeHasKeptNeighbour(work, f, a, b, nullptr) && reading + edgeSteps - 1 <= t.vertexIndices.size()) {
                    for (int s = 0; s < edgeSteps - 1; ++s)
                        setSlot(firstSlots[e] + s, colourOf(t.vertexIndices[reading + size_t(s)]));
                    reading += edgeSteps - 1;
                } else {
                    // Without samples the edge fades linearly between its corners, step 1 being
                    // nearest to b.
                    for (int step = 1; step < edgeSteps; ++step)
                        setSlot(firstSlots[e] + step - 1,
                                (step * colourOf(a) + (edgeSteps - step) * colourOf(b)) / double(edgeSteps));
                }
            }
        }
        const cv::Point corner(int(t.uvs[0].x), int(t.uvs[0].y));
        for (int x = 0; x < inpaintingAreaSize; ++x)
            for (int y = 0; y < inpaintingAreaSize; ++y) {
                const double* row = weights.ptr<double>(16 * x + y);
                cv::Vec3d sum(0, 0, 0);
                for (int s = 0; s < slots; ++s)
                    for (int k = 0; k < 3; ++k)
                        sum[k] += row[s] * colours(s, k);
                cv::Vec3b& out = texture.at<cv::Vec3b>(corner.y + y, corner.x + x);
                for (int k = 0; k < 3; ++k)
                    out[k] = cv::saturate_cast<uchar>(sum[k]);
            }
    }

    const Work& work;
    const cv::Mat& weights;
    cv::Mat& texture;
};

} // namespace

void paintHoleTiles(Work& work)
{
    const cv::Mat weights = tileWeights();
    cv::parallel_for_(cv::Range(0, int(work.faces.size())),
                      CalculateOutputTextureLoopBody(work, weights, work.texture));
}

} // namespace mesh_inpainting
