#include "resources/HeadNetworks.h"

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vendrill::resources {
namespace {

constexpr int cells = headGridSide * headGridSide;
/// Values that pass an activation are kept this far above zero, where both activations are the identity.
constexpr float carry = 8.f;
/// Map and offset planes that the last layer of the decoder writes: dy, dx, blur, then the three map channels.
constexpr int decodedPlanes = 6;
/// Photo planes kept at full resolution: the colours' inverse tanh, a plane of ones, unused planes.
constexpr int photoPlanes = 12;
constexpr int onesPlane = 3;
/// Offsets and blur leave the decoder in this unit plus the carry, so that a few hundred pixels stay near it.
constexpr float offsetUnit = 256.f;
/// The full network scales the decoded offset planes by this before the last blocks.
constexpr float offsetPlaneScale = 0.1f;

/// Knots of the colour hinges: the first is below every input and gives the linear part.
constexpr std::array<float, 15> hingeKnots{-1.1f, -0.99f, -0.968f, -0.925f, -0.85f, -0.72f, -0.55f, -0.3f,
                                           0.3f,  0.55f,  0.72f,   0.85f,   0.925f, 0.968f, 0.99f};
constexpr float hingeGain = 200.f;
/// The inverse tanh is followed up to here; beyond, the 8-bit extremes still come back as 0 and 255.
constexpr double largestColour = 0.9972;

float activate(float v, bool elu)
{
    return v > 0 ? v : elu ? 0.2f * (std::exp(v) - 1.f) : 0.2f * v;
}

/// Coefficients of the hinges and a constant whose sum follows atanh over every 8-bit sample.
std::vector<double> fitColourHinges(bool elu)
{
    const int n = static_cast<int>(hingeKnots.size());
    cv::Mat a(256, n + 1, CV_64F), target(256, 1, CV_64F), coefficients;
    for (int b = 0; b < 256; ++b) {
        const float x = static_cast<float>(b) * (1.f / 127.5f) - 1.f;
        for (int j = 0; j < n; ++j)
            a.at<double>(b, j) = activate(hingeGain * x + -hingeGain * hingeKnots[j], elu);
        a.at<double>(b, n) = 1;
        target.at<double>(b) = std::atanh(std::clamp<double>(x, -largestColour, largestColour));
    }
    cv::solve(a, target, coefficients, cv::DECOMP_SVD);
    return {coefficients.begin<double>(), coefficients.end<double>()};
}

/// The ordinary convolution that gives a deformable layer its offsets: zero, so that it samples its own grid.
ConvertedLayer zeroOffsetsFor(const ConvertedLayer& sampler)
{
    return makeLayer(sampler.kernel, sampler.stride, sampler.pad, false, sampler.inC, sampler.inH, sampler.inW,
                     2 * sampler.kernel * sampler.kernel * sampler.deformableGroups, sampler.outH, sampler.outW);
}

void passOn(ConvertedLayer& layer, int count, int fromIn = 0, int toOut = 0)
{
    for (int c = 0; c < count; ++c)
        layer.weight(toOut + c, fromIn + c, layer.kernel / 2, layer.kernel / 2) = 1.f;
}

class Builder {
public:
    explicit Builder(int expected) : expected_(expected) { layers_.reserve(expected); }

    ConvertedLayer& add(ConvertedLayer layer)
    {
        layers_.push_back(std::move(layer));
        return layers_.back();
    }
    /// An offset layer of zeros followed by its deformable layer; returns the deformable one.
    ConvertedLayer& addSampler(ConvertedLayer sampler)
    {
        sampler.deformable = true;
        add(zeroOffsetsFor(sampler));
        return add(std::move(sampler));
    }
    ConvertedLayer& at(int index) { return layers_.at(index); }
    int size() const { return static_cast<int>(layers_.size()); }

    std::vector<ConvertedLayer> finish()
    {
        if (size() != expected_)
            throw std::logic_error("The network has " + std::to_string(size()) + " layers instead of " +
                                   std::to_string(expected_));
        return std::move(layers_);
    }

private:
    int expected_;
    std::vector<ConvertedLayer> layers_;
};

/// Layers 0 to 2 at full resolution: fifteen hinges per colour, then their sums, the inverse tanh of each colour
/// plus the carry, and a plane of ones.
void addPhotoBlock(Builder& net, int planes, bool elu)
{
    ConvertedLayer& hinges =
        net.addSampler(makeLayer(1, 1, 0, true, 3, headCropSide, headCropSide, 45, headCropSide, headCropSide));
    const int n = static_cast<int>(hingeKnots.size());
    for (int colour = 0; colour < 3; ++colour)
        for (int j = 0; j < n; ++j) {
            hinges.weight(colour * n + j, colour) = hingeGain;
            hinges.bias[colour * n + j] = -hingeGain * hingeKnots[j];
        }
    ConvertedLayer& sums =
        net.add(makeLayer(1, 1, 0, false, 45, headCropSide, headCropSide, planes, headCropSide, headCropSide));
    const std::vector<double> coefficients = fitColourHinges(elu);
    for (int colour = 0; colour < 3; ++colour) {
        for (int j = 0; j < n; ++j)
            sums.weight(colour, colour * n + j) = static_cast<float>(coefficients[j]);
        sums.bias[colour] = static_cast<float>(coefficients[n]) + carry;
    }
    sums.bias[onesPlane] = 1.f;
}

/// Layers 3 to 8: nothing the outputs use, as cheap as the topology allows. Leaves one 8 x 8 plane.
void addUnusedBlocks(Builder& net, int planes)
{
    constexpr int stride = 64, side = headCropSide / stride;
    net.addSampler(makeLayer(1, stride, 0, true, planes, headCropSide, headCropSide, 1, side, side));
    net.add(makeLayer(1, 1, 0, false, 1, side, side, 1, side, side));
    net.addSampler(makeLayer(1, 1, 0, true, 1, side, side, 1, side, side));
    net.add(makeLayer(1, 1, 0, false, 1, side, side, 1, side, side));
}

/// Layers 9 to 30, the shape regressor on the half-size photo, ending in the K mode coefficients plus the carry.
/// Untrained: its weights are zero and every coefficient is 0.
void addRegressor(Builder& net, int modes, int firstSkipChannels)
{
    net.addSampler(makeLayer(3, 2, 1, true, 3, 256, 256, 8, 128, 128));
    net.add(makeLayer(5, 4, 2, false, 8, 128, 128, firstSkipChannels, 32, 32));
    net.addSampler(makeLayer(3, 2, 1, true, firstSkipChannels, 32, 32, 32, 16, 16));
    net.add(makeLayer(3, 2, 1, false, 32, 16, 16, 32, 8, 8));
    net.add(makeLayer(1, 1, 0, false, 33, 8, 8, 32, 8, 8));
    net.addSampler(makeLayer(3, 2, 1, true, 32, 8, 8, 64, 4, 4));
    net.add(makeLayer(3, 2, 1, false, 64, 4, 4, 64, 2, 2));
    passOn(net.addSampler(makeLayer(1, 1, 0, true, 64, 2, 2, 64, 2, 2)), 64);
    net.add(makeLayer(1, 1, 0, false, 256, 1, 1, 128, 1, 1));
    for (int block = 0; block < 2; ++block) {
        passOn(net.addSampler(makeLayer(1, 1, 0, true, 32, 2, 2, 32, 2, 2)), 32);
        passOn(net.add(makeLayer(1, 1, 0, false, 32, 2, 2, 32, 2, 2)), 32);
    }
    passOn(net.addSampler(makeLayer(1, 1, 0, true, 32, 2, 2, 32, 2, 2)), 32);
    ConvertedLayer& coefficients = net.add(makeLayer(1, 1, 0, false, 128, 1, 1, modes, 1, 1));
    for (float& b : coefficients.bias)
        b = carry;
}

/// Layers 31 to 50: the decoder passes the K coefficients on through its merges; every skip has zero weight.
void addDecoderPasses(Builder& net, int modes, const std::array<int, 6>& skipPlanes)
{
    passOn(net.addSampler(makeLayer(1, 3, 0, true, modes, 3, 3, modes, 1, 1)), modes);
    passOn(net.add(makeLayer(1, 1, 0, false, modes, 1, 1, modes, 1, 1)), modes);
    for (int merge = 0; merge < 6; ++merge) {
        passOn(net.addSampler(makeLayer(1, 4, 0, true, modes + skipPlanes[merge], 4, 4, modes, 1, 1)), modes);
        if (merge < 5)
            passOn(net.add(makeLayer(1, 1, 0, false, modes, 1, 1, modes, 1, 1)), modes);
    }
}

/// The decoding layer: K coefficients (plus the carry) to `planes` planes of 256 x 256 whose biases hold the grid.
ConvertedLayer decodingLayer(int modes, const std::vector<std::array<float, decodedPlanes>>& perCell,
                             const std::vector<HeadShapeMode>& shapes, int planes, int mapPlane)
{
    ConvertedLayer layer = makeLayer(1, 1, 0, false, modes, 1, 1, planes * cells, 1, 1);
    layer.weightType = WeightType::uint16;
    for (int mode = 0; mode < modes && mode < static_cast<int>(shapes.size()); ++mode)
        for (int cell = 0; cell < cells; ++cell)
            for (int k = 0; k < 3; ++k)
                layer.weight((mapPlane + k) * cells + cell, mode) = shapes[mode].change[cell][k];
    const std::vector<float> stored = storedWeights(layer);
    for (int plane = 0; plane < planes; ++plane)
        for (int cell = 0; cell < cells; ++cell) {
            const std::size_t row = static_cast<std::size_t>(plane) * cells + cell;
            double carried = 0;
            for (int mode = 0; mode < modes; ++mode)
                carried += stored[row * modes + mode] * carry;
            layer.bias[row] = static_cast<float>(perCell[cell][plane] - carried);
        }
    return layer;
}

/// Pre-activation values per cell: the offsets and blur in their unit, the map channels as atanh, all carried.
std::vector<std::array<float, decodedPlanes>> cellValues(const HeadGrid& grid)
{
    if (grid.points.size() != cells || grid.samples.size() != cells || grid.blur.size() != cells)
        throw std::invalid_argument("A head grid needs 256 x 256 points, samples and blur values");
    std::vector<std::array<float, decodedPlanes>> values(cells);
    for (int cell = 0; cell < cells; ++cell) {
        const int row = cell / headGridSide, column = cell % headGridSide;
        const cv::Point2f sample = grid.samples[cell];
        // Relative to the first of the cell's two output pixels' common centre.
        values[cell][0] = (sample.y - (2 * row + 0.5f)) / offsetUnit + carry;
        values[cell][1] = (sample.x - (2 * column + 0.5f)) / offsetUnit + carry;
        values[cell][2] = grid.blur[cell] / offsetUnit + carry;
        const cv::Vec3f code = encodeHeadPoint(column, grid.points[cell]);
        for (int k = 0; k < 3; ++k) {
            if (!(std::abs(code[k]) < 1.f) && !(k == 0 && column == 0))
                throw std::invalid_argument("Head grid cell " + std::to_string(cell) +
                                            " lies outside the map's range (" + std::to_string(code[k]) +
                                            " in channel " + std::to_string(k) + ")");
            // theta = -pi at column 0 cannot come out of a tanh; far below zero the activation gives its floor,
            // whose tanh is -1 to single precision.
            values[cell][3 + k] = code[k] <= -1.f ? -100.f : static_cast<float>(std::atanh(code[k])) + carry;
        }
    }
    return values;
}

/// The last two layers' sampling: offsets of the nine taps from the smoothed dy, dx and blur planes, which lie at
/// `offsetIn` of the input in `unit` per pixel above `zero`; the colour is the taps' mean of the photo planes at
/// `photoIn`.
void addColourSampling(Builder& net, int inPlanes, int offsetIn, float unit, float zero, int photoIn, int outPlanes)
{
    constexpr int side = headCropSide;
    ConvertedLayer& offsets = net.add(makeLayer(3, 1, 0, false, inPlanes, side + 2, side + 2, 18, side, side));
    const float smooth[3] = {0.25f, 0.5f, 0.25f};
    for (int ty = 0; ty < 3; ++ty)
        for (int tx = 0; tx < 3; ++tx) {
            const int tap = ty * 3 + tx;
            for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx) {
                    const float s = smooth[ky] * smooth[kx] * unit;
                    offsets.weight(2 * tap, offsetIn, ky, kx) = s;
                    offsets.weight(2 * tap, offsetIn + 2, ky, kx) = (ty - 1) * s;
                    offsets.weight(2 * tap + 1, offsetIn + 1, ky, kx) = s;
                    offsets.weight(2 * tap + 1, offsetIn + 2, ky, kx) = (tx - 1) * s;
                }
            // A tap sits one pixel from the centre by its place in the kernel; the blur plane sets the spread.
            offsets.bias[2 * tap] = -zero - (ty - 1) * (zero + 1.f);
            offsets.bias[2 * tap + 1] = -zero - (tx - 1) * (zero + 1.f);
        }
    ConvertedLayer colours = makeLayer(3, 1, 0, true, inPlanes, side + 2, side + 2, outPlanes, side, side);
    for (int colour = 0; colour < 3; ++colour) {
        for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx)
                colours.weight(colour, photoIn + colour, ky, kx) = 1.f / 9.f;
        colours.bias[colour] = -carry;
    }
    net.add(std::move(colours));
}

/// Layers 54 to 56: the wrapped border columns of the upsampled planes are replaced by their neighbours, and the
/// offset and photo planes are passed on, `offsetPlanes` from the start and three colours from `photoIn`.
void addBorderRepair(Builder& net, int inPlanes, int onesIn, int photoIn)
{
    constexpr int side = headCropSide + 2;
    // Against the zero padding, the ones plane finds the first and the last column.
    ConvertedLayer& find = net.add(makeLayer(3, 1, 1, false, inPlanes, side, side, 2, side, side));
    find.weight(1, onesIn, 1, 0) = -1.f;
    find.weight(1, onesIn, 1, 2) = 1.f;
    ConvertedLayer& resample = net.add(makeLayer(1, 1, 0, true, inPlanes, side, side, 6, side, side));
    passOn(resample, 3);
    passOn(resample, 3, photoIn, 3);
    passOn(net.add(makeLayer(1, 1, 0, false, 6, side, side, 6, side, side)), 6);
}

} // namespace

float headGridTheta(int column)
{
    return static_cast<float>(std::numbers::pi * (2.0 * column / headGridSide - 1.0));
}

cv::Vec3f encodeHeadPoint(int column, const cv::Point3f& point)
{
    const double r = std::hypot(point.x, point.z);
    return {static_cast<float>(2.0 * column / headGridSide - 1.0), 4.f * (point.y - 0.025f),
            static_cast<float>(8.0 * r - 1.0)};
}

std::vector<HeadShapeMode> basicShapeModes(const HeadGrid& grid)
{
    constexpr float scaleStep = 0.1f;
    const cv::Point3f nose = grid.points.at(120 * headGridSide + 128);
    HeadShapeMode width{std::vector<cv::Vec3f>(cells)}, height{std::vector<cv::Vec3f>(cells)};
    for (int cell = 0; cell < cells; ++cell) {
        const cv::Vec3f code = encodeHeadPoint(cell % headGridSide, grid.points[cell]);
        // Derivatives of atanh at the cell's value: one coefficient unit scales the radius or the height about
        // the nose tip by a tenth.
        const float r = std::hypot(grid.points[cell].x, grid.points[cell].z);
        width.change[cell][2] = 8.f * r * scaleStep / (1.f - code[2] * code[2]);
        height.change[cell][1] = 4.f * (grid.points[cell].y - nose.y) * scaleStep / (1.f - code[1] * code[1]);
    }
    return {width, height};
}

std::vector<ConvertedLayer> buildHeadNetwork(const HeadGrid& grid, const std::vector<HeadShapeMode>& modes)
{
    const auto values = cellValues(grid);
    Builder net(59);
    addPhotoBlock(net, photoPlanes, true);
    addUnusedBlocks(net, photoPlanes);
    addRegressor(net, headShapeModes, 16);
    addDecoderPasses(net, headShapeModes, {32, 32, 32, 64, 512, 4096});
    net.add(decodingLayer(headShapeModes, values, modes, decodedPlanes, 3));
    // Map head at half resolution: the three map planes, their carry taken off, through the tanh.
    ConvertedLayer& map = net.addSampler(makeLayer(1, 1, 0, true, decodedPlanes, 256, 256, 6, 256, 256));
    passOn(map, 3, 3, 3);
    for (int k = 3; k < 6; ++k)
        map.bias[k] = -carry;
    // Input of the last blocks: the three offset planes (scaled), the six map-head planes, the photo planes.
    const int inPlanes = 3 + 6 + photoPlanes;
    addBorderRepair(net, inPlanes, 9 + onesPlane, 9);
    addColourSampling(net, 6, 0, offsetUnit / offsetPlaneScale, carry * offsetUnit, 3, 6);
    return net.finish();
}

} // namespace vendrill::resources
