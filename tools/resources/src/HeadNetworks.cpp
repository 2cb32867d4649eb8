#include "resources/HeadNetworks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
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
/// Side of the relighting network's picture.
constexpr int relightingSide = 256;
/// Side of the brightness on which the relighting's correction is found.
constexpr int relightingCoarseSide = 16;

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

/// Layers 0 to 2: fifteen hinges per colour, then their sums, the inverse tanh of each colour plus the carry, in the
/// first three of `planes` planes. The sums are read by a `sumKernel` kernel without padding, through its centre.
ConvertedLayer& addHingeLayers(Builder& net, int side, int planes, bool elu, int sumKernel)
{
    ConvertedLayer& hinges = net.addSampler(makeLayer(1, 1, 0, true, 3, side, side, 45, side, side));
    const int n = static_cast<int>(hingeKnots.size());
    for (int colour = 0; colour < 3; ++colour)
        for (int j = 0; j < n; ++j) {
            hinges.weight(colour * n + j, colour) = hingeGain;
            hinges.bias[colour * n + j] = -hingeGain * hingeKnots[j];
        }
    const int out = side - sumKernel + 1, centre = sumKernel / 2;
    ConvertedLayer& sums = net.add(makeLayer(sumKernel, 1, 0, false, 45, side, side, planes, out, out));
    const std::vector<double> coefficients = fitColourHinges(elu);
    for (int colour = 0; colour < 3; ++colour) {
        for (int j = 0; j < n; ++j)
            sums.weight(colour, colour * n + j, centre, centre) = static_cast<float>(coefficients[j]);
        sums.bias[colour] = static_cast<float>(coefficients[n]) + carry;
    }
    return sums;
}

/// The photo planes at full resolution, with a plane of ones after the colours.
void addPhotoBlock(Builder& net, int planes, bool elu)
{
    addHingeLayers(net, headCropSide, planes, elu, 1).bias[onesPlane] = 1.f;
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

/// A decoding layer: K coefficients (plus the carry) to planes of 256 x 256 whose biases hold the grid's values; the
/// shape modes change the three planes from `mapPlane` on (none when negative).
ConvertedLayer decodingLayer(int modes, const std::vector<std::vector<float>>& planes,
                             const std::vector<HeadShapeMode>& shapes, int mapPlane,
                             WeightType type = WeightType::uint16)
{
    const int count = static_cast<int>(planes.size());
    ConvertedLayer layer = makeLayer(1, 1, 0, false, modes, 1, 1, count * cells, 1, 1);
    layer.weightType = type;
    if (mapPlane >= 0)
        for (int mode = 0; mode < modes && mode < static_cast<int>(shapes.size()); ++mode)
            for (int cell = 0; cell < cells; ++cell) {
                for (int k = 0; k < 3; ++k)
                    layer.weight((mapPlane + k) * cells + cell, mode) = shapes[mode].change[cell][k];
                // The offset planes come first, in the offset unit.
                if (mapPlane == 3 && !shapes[mode].samples.empty())
                    for (int k = 0; k < 3; ++k)
                        layer.weight(k * cells + cell, mode) = shapes[mode].samples[cell][k] / offsetUnit;
            }
    const std::vector<float> stored = storedWeights(layer);
    for (int plane = 0; plane < count; ++plane)
        for (int cell = 0; cell < cells; ++cell) {
            const std::size_t row = static_cast<std::size_t>(plane) * cells + cell;
            double carried = 0;
            for (int mode = 0; mode < modes; ++mode)
                carried += stored[row * modes + mode] * carry;
            layer.bias[row] = static_cast<float>(planes[plane][cell] - carried);
        }
    return layer;
}

void checkGrid(const HeadGrid& grid)
{
    if (grid.points.size() != cells || grid.samples.size() != cells || grid.blur.size() != cells)
        throw std::invalid_argument("A head grid needs 256 x 256 points, samples and blur values");
}

/// Per cell, the offsets of its sample from its first output pixel (y, then x) and its blur, in pixels.
std::array<std::vector<float>, 3> cellOffsets(const HeadGrid& grid)
{
    checkGrid(grid);
    std::array<std::vector<float>, 3> offsets{std::vector<float>(cells), std::vector<float>(cells),
                                              std::vector<float>(cells)};
    for (int cell = 0; cell < cells; ++cell) {
        const int row = cell / headGridSide, column = cell % headGridSide;
        // Relative to the centre of the cell's two output pixels.
        offsets[0][cell] = grid.samples[cell].y - (2 * row + 0.5f);
        offsets[1][cell] = grid.samples[cell].x - (2 * column + 0.5f);
        offsets[2][cell] = grid.blur[cell];
    }
    return offsets;
}

/// Per cell, the inverse tanh of the three map channels plus the carry.
std::array<std::vector<float>, 3> cellMap(const HeadGrid& grid)
{
    checkGrid(grid);
    std::array<std::vector<float>, 3> values{std::vector<float>(cells), std::vector<float>(cells),
                                             std::vector<float>(cells)};
    for (int cell = 0; cell < cells; ++cell) {
        const int column = cell % headGridSide;
        const cv::Vec3f code = encodeHeadPoint(column, grid.points[cell]);
        for (int k = 0; k < 3; ++k) {
            if (!(std::abs(code[k]) < 1.f) && !(k == 0 && column == 0))
                throw std::invalid_argument("Head grid cell " + std::to_string(cell) +
                                            " lies outside the map's range (" + std::to_string(code[k]) +
                                            " in channel " + std::to_string(k) + ")");
            // theta = -pi at column 0 cannot come out of a tanh; far below zero the activation gives its floor,
            // whose tanh is -1 to single precision.
            values[k][cell] = code[k] <= -1.f ? -100.f : static_cast<float>(std::atanh(code[k])) + carry;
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
/// three offset planes (from the start, raised by `offsetCarry`) and three colours (from `photoIn`) are passed on.
void addBorderRepair(Builder& net, int inPlanes, int onesIn, int photoIn, float offsetCarry = 0.f)
{
    constexpr int side = headCropSide + 2;
    // Against the zero padding, the ones plane finds the first and the last column.
    ConvertedLayer& find = net.add(makeLayer(3, 1, 1, false, inPlanes, side, side, 2, side, side));
    find.weight(1, onesIn, 1, 0) = -1.f;
    find.weight(1, onesIn, 1, 2) = 1.f;
    ConvertedLayer& resample = net.add(makeLayer(1, 1, 0, true, inPlanes, side, side, 6, side, side));
    passOn(resample, 3);
    passOn(resample, 3, photoIn, 3);
    for (int k = 0; k < 3; ++k)
        resample.bias[k] = offsetCarry;
    passOn(net.add(makeLayer(1, 1, 0, false, 6, side, side, 6, side, side)), 6);
}

/// Trained layers of the regressor in the 59-layer network, with their sizes (in, out, kernel).
struct TrainedLayer {
    int index, in, out, kernel;
};
constexpr std::array<TrainedLayer, 9> trainedLayers{{{10, 3, 8, 3},
                                                     {11, 8, 16, 5},
                                                     {13, 16, 32, 3},
                                                     {14, 32, 32, 3},
                                                     {15, 33, 32, 1},
                                                     {17, 32, 64, 3},
                                                     {18, 64, 64, 3},
                                                     {21, 256, 128, 1},
                                                     {30, 128, headShapeModes, 1}}};

/// Coarse planes (side x side) brought to the grid: linear, around the head in columns, clamped in rows.
std::vector<float> upsampled(const float* coarse, int side)
{
    const int f = headGridSide / side;
    std::vector<float> planes(cells);
    for (int row = 0; row < headGridSide; ++row) {
        const float y = (row + 0.5f) / f - 0.5f;
        const int y0 = static_cast<int>(std::floor(y));
        const float ty = y - y0;
        const int r0 = std::clamp(y0, 0, side - 1), r1 = std::clamp(y0 + 1, 0, side - 1);
        for (int column = 0; column < headGridSide; ++column) {
            const float x = (column + 0.5f) / f - 0.5f;
            const int x0 = static_cast<int>(std::floor(x));
            const float tx = x - x0;
            const int c0 = (x0 + side) % side, c1 = (x0 + 1) % side;
            const auto at = [&](int r, int c) { return coarse[r * side + c]; };
            planes[row * headGridSide + column] =
                (1 - ty) * ((1 - tx) * at(r0, c0) + tx * at(r0, c1)) + ty * ((1 - tx) * at(r1, c0) + tx * at(r1, c1));
        }
    }
    return planes;
}

} // namespace

HeadShapeRegressor readHeadShapeRegressor(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot open the shape regressor " + path);
    const auto fail = [&](const std::string& what) { return std::runtime_error(path + ": " + what); };
    char magic[4];
    std::int32_t header[3];
    if (!in.read(magic, 4) || std::string(magic, 4) != "PLHS" || !in.read(reinterpret_cast<char*>(header), 12))
        throw fail("not a shape regressor file");
    const int version = header[0], modes = header[1], side = header[2];
    if (version != 1)
        throw fail("version " + std::to_string(version) + " is unknown");
    if (modes != headShapeModes)
        throw fail("holds " + std::to_string(modes) + " modes instead of " + std::to_string(headShapeModes));
    if (side < 1 || side > headGridSide || headGridSide % side != 0)
        throw fail("mode side " + std::to_string(side) + " does not divide the grid");
    HeadShapeRegressor regressor;
    for (const TrainedLayer& layer : trainedLayers) {
        std::vector<float> weights(static_cast<std::size_t>(layer.out) * layer.in * layer.kernel * layer.kernel);
        std::vector<float> bias(static_cast<std::size_t>(layer.out));
        in.read(reinterpret_cast<char*>(weights.data()), static_cast<std::streamsize>(weights.size() * 4));
        in.read(reinterpret_cast<char*>(bias.data()), static_cast<std::streamsize>(bias.size() * 4));
        regressor.weights.push_back(std::move(weights));
        regressor.biases.push_back(std::move(bias));
    }
    cv::Mat coded(1, modes * 5 * side * side, CV_16F);
    in.read(reinterpret_cast<char*>(coded.data), static_cast<std::streamsize>(coded.total() * 2));
    if (!in || in.peek() != std::char_traits<char>::eof())
        throw fail("has another length than its sizes give");
    cv::Mat values;
    coded.convertTo(values, CV_32F);
    for (const auto& list : {regressor.weights, regressor.biases})
        for (const auto& v : list)
            for (float w : v)
                if (!std::isfinite(w))
                    throw fail("holds a weight that is not finite");
    if (!cv::checkRange(values))
        throw fail("holds a mode change that is not finite");
    for (int mode = 0; mode < modes; ++mode) {
        std::array<std::vector<float>, 5> planes;
        for (int k = 0; k < 5; ++k)
            planes[k] = upsampled(values.ptr<float>() + (static_cast<std::size_t>(mode) * 5 + k) * side * side, side);
        HeadShapeMode shape{std::vector<cv::Vec3f>(cells), std::vector<cv::Vec3f>(cells)};
        for (int cell = 0; cell < cells; ++cell) {
            shape.change[cell] = {0.f, planes[0][cell], planes[1][cell]};
            shape.samples[cell] = {planes[3][cell], planes[2][cell], planes[4][cell]};
        }
        regressor.modes.push_back(std::move(shape));
    }
    return regressor;
}

void setHeadShapeRegressor(std::vector<ConvertedLayer>& network, const HeadShapeRegressor& regressor)
{
    if (network.size() != 59 || regressor.weights.size() != trainedLayers.size())
        throw std::invalid_argument("The shape regressor goes into the 59-layer head network");
    for (std::size_t i = 0; i < trainedLayers.size(); ++i) {
        const TrainedLayer& t = trainedLayers[i];
        ConvertedLayer& layer = network[static_cast<std::size_t>(t.index)];
        if (layer.inC != t.in || layer.outC != t.out || layer.kernel != t.kernel ||
            layer.weights.size() != regressor.weights[i].size())
            throw std::invalid_argument("Layer " + std::to_string(t.index) + " is not the regressor's");
        layer.weights = regressor.weights[i];
        layer.bias = regressor.biases[i];
    }
    // The coefficients leave with the carry, as the untrained regressor's do.
    for (float& b : network[30].bias)
        b += carry;
}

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

std::vector<ConvertedLayer> buildHeadNetwork(const HeadGrid& grid, const std::vector<HeadShapeMode>& modes,
                                             WeightType decoderWeights)
{
    const auto offsets = cellOffsets(grid);
    const auto map = cellMap(grid);
    std::vector<std::vector<float>> planes;
    for (const auto& plane : offsets) {
        planes.push_back(plane);
        for (float& v : planes.back())
            v = v / offsetUnit + carry;
    }
    planes.insert(planes.end(), map.begin(), map.end());

    Builder net(59);
    addPhotoBlock(net, photoPlanes, true);
    addUnusedBlocks(net, photoPlanes);
    addRegressor(net, headShapeModes, 16);
    addDecoderPasses(net, headShapeModes, {32, 32, 32, 64, 512, 4096});
    net.add(decodingLayer(headShapeModes, planes, modes, 3, decoderWeights));
    // Map head at half resolution: the three map planes, their carry taken off, through the tanh.
    ConvertedLayer& head = net.addSampler(makeLayer(1, 1, 0, true, decodedPlanes, 256, 256, 6, 256, 256));
    passOn(head, 3, 3, 3);
    for (int k = 3; k < 6; ++k)
        head.bias[k] = -carry;
    // Input of the last blocks: the three offset planes (scaled), the six map-head planes, the photo planes.
    addBorderRepair(net, 3 + 6 + photoPlanes, 9 + onesPlane, 9);
    addColourSampling(net, 6, 0, offsetUnit / offsetPlaneScale, carry * offsetUnit, 3, 6);
    return net.finish();
}

std::vector<ConvertedLayer> buildFastHeadNetwork(const HeadGrid& grid, const std::vector<HeadShapeMode>& modes)
{
    // The reduced network's second head starts again from the decoder tensor that entered layer 49, which holds
    // exactly 2,928,816 values: the K coefficients and the first skip tensor's 183,040 planes of 2 x 2.
    constexpr int fastModes = 11, firstSkipChannels = 715, firstSkipPlanes = 183040;
    // Offsets leave a tanh here, so they are decoded as atanh of pixels in this unit.
    constexpr float fastOffsetUnit = 1024.f;
    const auto offsets = cellOffsets(grid);
    const auto map = cellMap(grid);
    const std::vector<float> zeros(cells, 0.f);
    std::vector<std::vector<float>> offsetPlanes(offsets.begin(), offsets.end());
    for (auto& plane : offsetPlanes)
        for (float& v : plane) {
            if (!(std::abs(v) < 0.9f * fastOffsetUnit))
                throw std::invalid_argument("A head grid sample lies too far from its cell for the reduced network");
            v = static_cast<float>(std::atanh(v / fastOffsetUnit)) + carry;
        }
    std::vector<std::vector<float>> mapPlanes(map.begin(), map.end());
    for (int k = 0; k < 3; ++k) {
        offsetPlanes.push_back(zeros);
        mapPlanes.push_back(zeros);
    }

    Builder net(69);
    addPhotoBlock(net, photoPlanes, false);
    addUnusedBlocks(net, photoPlanes);
    addRegressor(net, fastModes, firstSkipChannels);
    addDecoderPasses(net, fastModes, {32, 32, 32, 64, 512, firstSkipPlanes});
    net.add(decodingLayer(fastModes, offsetPlanes, {}, -1));
    // Colour head: a zero half-resolution colour, then the offset planes out of their tanh.
    net.add(makeLayer(1, 1, 0, false, 6, 256, 256, 3, 256, 256));
    ConvertedLayer& decoded = net.add(makeLayer(1, 1, 0, false, 6, 256, 256, 3, 256, 256));
    passOn(decoded, 3);
    for (float& b : decoded.bias)
        b = -carry;
    addBorderRepair(net, 3 + photoPlanes, 3 + onesPlane, 3, carry);
    addColourSampling(net, 6, 0, fastOffsetUnit, carry * fastOffsetUnit, 3, 3);
    // Map head: from the saved decoder tensor, the map planes, out of their tanh at half resolution.
    passOn(net.addSampler(makeLayer(1, 4, 0, true, fastModes + firstSkipPlanes, 4, 4, fastModes, 1, 1)), fastModes);
    net.add(decodingLayer(fastModes, mapPlanes, modes, 0));
    ConvertedLayer& half = net.add(makeLayer(1, 1, 0, false, 6, 256, 256, 3, 256, 256));
    passOn(half, 3);
    for (float& b : half.bias)
        b = -carry;
    // Its full-resolution part adds nothing.
    net.add(makeLayer(1, 1, 0, false, 6, 256, 256, 1, 256, 256));
    net.addSampler(makeLayer(1, 1, 0, true, 1 + photoPlanes, headCropSide + 2, headCropSide + 2, 1, headCropSide + 2,
                             headCropSide + 2));
    net.add(makeLayer(1, 1, 0, false, 1, headCropSide + 2, headCropSide + 2, 1, headCropSide + 2, headCropSide + 2));
    net.addSampler(makeLayer(3, 1, 0, true, 1, headCropSide + 2, headCropSide + 2, 3, headCropSide, headCropSide));
    return net.finish();
}

SmileWarpField smileRelaxingWarp(const SmileWarpShape& shape)
{
    constexpr int side = headGridSide;
    SmileWarpField field{std::vector<float>(cells), std::vector<float>(cells)};
    const auto gauss = [](float v, float sigma) { return std::exp(-0.5f * v * v / (sigma * sigma)); };
    for (int row = 0; row < side; ++row)
        for (int column = 0; column < side; ++column) {
            // The centre of the cell's 2 x 2 pixels of the 512 x 512 frame.
            const float x = 2.f * column + 0.5f, y = 2.f * row + 0.5f;
            const float u = (x - shape.mouthCentre.x) / shape.mouthHalfWidth, v = y - shape.mouthCentre.y;
            const float au = std::abs(u);
            // Beyond the corners the corners' own shift fades out to the sides.
            const float sideFade = au <= 1.f ? 1.f : gauss(au - 1.f, shape.cornerFade);
            const float inside = std::min(au, 1.f), inside2 = inside * inside;
            float dy = 0, dx = 0;
            if (v < 0) {
                // Above the lips' seam: the upper lip is taken from where the smile raised it.
                const float lift = shape.upperGap + (shape.cornerLift - shape.upperGap) * inside2;
                dy = -lift * sideFade * gauss(v, shape.upperFall);
                dx = std::copysign(shape.cornerSpread, u) * inside * sideFade * gauss(v, shape.upperFall);
            } else {
                // Below it: the lower lip from where the smile dropped it, its corners from where they rose.
                const float drop = shape.lowerGap - (shape.lowerGap + shape.cornerLift) * inside2;
                const float fall = au <= 1.f ? gauss(v, shape.lowerFall) : gauss(v, shape.upperFall);
                dy = drop * sideFade * fall;
                dx = std::copysign(shape.cornerSpread, u) * inside * sideFade * fall;
            }
            // Far from the mouth the frame is left exactly as it is.
            if (std::hypot(dx, dy) < 0.05f)
                dx = dy = 0;
            field.dy[static_cast<std::size_t>(row) * side + column] = dy;
            field.dx[static_cast<std::size_t>(row) * side + column] = dx;
        }
    return field;
}

std::vector<ConvertedLayer> buildSmileRemovalNetwork(const SmileWarpField& field)
{
    if (field.dy.size() != cells || field.dx.size() != cells)
        throw std::invalid_argument("A smile warp needs 256 x 256 offsets in each direction");
    // The warp travels as four planes that are never negative, the positive and negative parts of dy and of dx, so
    // that no activation bends them and they need no carry: a carry would cost the offsets their fractions in the
    // kernels' precision.
    constexpr int keptPlanes = 16, modes = 1, side = headCropSide + 2, warpPlanes = 4;
    Builder net(59);
    addPhotoBlock(net, keptPlanes, false);
    addUnusedBlocks(net, keptPlanes);
    addRegressor(net, modes, 16);
    addDecoderPasses(net, modes, {32, 32, 32, 64, 512, 4096});
    // The decoder's last layer holds the warp in its biases, in pixels.
    ConvertedLayer& decoded = net.add(makeLayer(1, 1, 0, false, modes, 1, 1, warpPlanes * cells, 1, 1));
    decoded.weightType = WeightType::uint8;
    for (int cell = 0; cell < cells; ++cell) {
        decoded.bias[cell] = std::max(field.dy[cell], 0.f);
        decoded.bias[cells + cell] = std::max(-field.dy[cell], 0.f);
        decoded.bias[2 * cells + cell] = std::max(field.dx[cell], 0.f);
        decoded.bias[3 * cells + cell] = std::max(-field.dx[cell], 0.f);
    }
    // An unused half-resolution head.
    net.addSampler(makeLayer(1, 1, 0, true, warpPlanes, 256, 256, 1, 256, 256));
    // The last blocks see the four warp planes, the unused head and the kept photo planes; they pass the warp and
    // the colours on.
    const int inPlanes = warpPlanes + 1 + keptPlanes, photoIn = warpPlanes + 1, passed = warpPlanes + 3;
    net.add(makeLayer(1, 1, 0, false, inPlanes, side, side, 2, side, side));
    ConvertedLayer& kept = net.add(makeLayer(1, 1, 0, true, inPlanes, side, side, passed, side, side));
    passOn(kept, warpPlanes);
    passOn(kept, 3, photoIn, warpPlanes);
    passOn(net.add(makeLayer(1, 1, 0, false, passed, side, side, passed, side, side)), passed);
    // The centre tap samples the colours where the warp points, between pixels bilinearly; the other taps are
    // weighted zero.
    constexpr int centreTap = 4;
    ConvertedLayer& offsets = net.add(makeLayer(3, 1, 0, false, passed, side, side, 18, side - 2, side - 2));
    for (int k = 0; k < 2; ++k) {
        offsets.weight(2 * centreTap + k, 2 * k, 1, 1) = 1.f;
        offsets.weight(2 * centreTap + k, 2 * k + 1, 1, 1) = -1.f;
    }
    ConvertedLayer colours = makeLayer(3, 1, 0, true, passed, side, side, 3, side - 2, side - 2);
    for (int colour = 0; colour < 3; ++colour) {
        colours.weight(colour, warpPlanes + colour, 1, 1) = 1.f;
        colours.bias[colour] = -carry;
    }
    net.add(std::move(colours));
    return net.finish();
}

std::vector<float> relightingCorrection(const RelightingShape& shape)
{
    constexpr int side = relightingCoarseSide, count = side * side;
    constexpr float cell = static_cast<float>(relightingSide) / side;
    std::vector<float> weights(static_cast<std::size_t>(count) * count, 0.f);
    for (int row = 0; row < side; ++row)
        for (int column = 0; column < side; ++column) {
            const float x = (column + 0.5f) * cell, y = (row + 0.5f) * cell;
            const float ex = (x - shape.faceCentre.x) / shape.faceRadii.width,
                        ey = (y - shape.faceCentre.y) / shape.faceRadii.height;
            // Full strength inside the face, fading to nothing over one cell beyond its outline.
            const float outside =
                (std::sqrt(ex * ex + ey * ey) - 1.f) * std::min(shape.faceRadii.width, shape.faceRadii.height) / cell;
            const float strength = shape.strength * std::clamp(1.f - outside, 0.f, 1.f);
            if (strength <= 0)
                continue;
            // Half the difference to the mirrored cell, averaged over the cell's row and its neighbours.
            const int mirrored = side - 1 - column, first = std::max(row - 1, 0), last = std::min(row + 1, side - 1);
            const float share = strength * 0.5f / static_cast<float>(last - first + 1);
            const std::size_t at = static_cast<std::size_t>(row * side + column) * count;
            for (int r = first; r <= last; ++r) {
                weights[at + r * side + column] -= share;
                weights[at + r * side + mirrored] += share;
            }
        }
    return weights;
}

namespace {

/// Knots of the relighting's hinges, as 8-bit levels: for the logarithm of the colours dense in the dark, where it is
/// steep, for the way back also near white, where the inverse tanh is.
constexpr std::array<float, 16> logKnotLevels{0.5f, 1.5f, 2.5f, 3.5f, 5.f,  7.f,   10.f,  14.f,
                                              20.f, 28.f, 40.f, 56.f, 80.f, 112.f, 160.f, 224.f};
constexpr std::array<float, 24> expKnotLevels{0.5f,  1.5f,  2.5f,  3.5f,  5.f,   7.f,   10.f,   14.f,
                                              20.f,  28.f,  40.f,  56.f,  80.f,  112.f, 160.f,  192.f,
                                              208.f, 224.f, 236.f, 244.f, 249.f, 252.f, 253.5f, 254.5f};
constexpr float logHingeGain = 200.f, expHingeGain = 20.f;

/// The logarithm of an 8-bit level's share of white; black counts as half a level.
double levelLogarithm(double level)
{
    return std::log(std::max(level, 0.5) / 255.0);
}

/// Least-squares coefficients of hinges leaky(gain (v - knot)) and a constant that follow `targets` at `inputs`.
std::vector<double> fitHinges(const std::vector<float>& knots, float gain, const std::vector<double>& inputs,
                              const std::vector<double>& targets, const std::vector<double>& weights)
{
    const int n = static_cast<int>(knots.size()), m = static_cast<int>(inputs.size());
    cv::Mat a(m, n + 1, CV_64F), b(m, 1, CV_64F), coefficients;
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j)
            a.at<double>(i, j) = weights[i] * activate(gain * static_cast<float>(inputs[i]) - gain * knots[j], false);
        a.at<double>(i, n) = weights[i];
        b.at<double>(i) = weights[i] * targets[i];
    }
    cv::solve(a, b, coefficients, cv::DECOMP_SVD);
    return {coefficients.begin<double>(), coefficients.end<double>()};
}

double hingeSum(const std::vector<float>& knots, float gain, const std::vector<double>& coefficients, double v)
{
    double sum = coefficients.back();
    for (std::size_t j = 0; j < knots.size(); ++j)
        sum += coefficients[j] * activate(gain * static_cast<float>(v) - gain * knots[j], false);
    return sum;
}

/// The two curves of the relighting: the colours' logarithms from their samples, and from a logarithm the inverse
/// tanh of the colour it stands for (atanh(2 e^s - 1)), fitted so that the two undo each other on every level.
struct RelightingCurves {
    std::vector<float> logKnots, expKnots;
    std::vector<double> logarithm, exponential;
};

RelightingCurves fitRelightingCurves()
{
    RelightingCurves curves;
    // The first hinge of each lies below every value and gives the linear part.
    curves.logKnots.push_back(-1.1f);
    for (float level : logKnotLevels)
        curves.logKnots.push_back(level / 127.5f - 1.f);
    curves.expKnots.push_back(-9.f);
    for (float level : expKnotLevels)
        curves.expKnots.push_back(static_cast<float>(levelLogarithm(level)));
    curves.expKnots.push_back(0.f);
    std::vector<double> samples, logs, ones;
    for (int level = 0; level < 256; ++level) {
        samples.push_back(static_cast<float>(level) * (1.f / 127.5f) - 1.f);
        logs.push_back(levelLogarithm(level));
        ones.push_back(1.0);
    }
    curves.logarithm = fitHinges(curves.logKnots, logHingeGain, samples, logs, ones);
    // The way back is fitted where the logarithms of the levels fall, heavily, and between and beyond them, where
    // a corrected colour may fall, lightly.
    std::vector<double> at, target, weight;
    const auto add = [&](double s, double w) {
        at.push_back(s);
        target.push_back(std::atanh(std::clamp(2.0 * std::exp(s) - 1.0, -largestColour, largestColour)));
        weight.push_back(w);
    };
    for (int level = 0; level < 256; ++level) {
        const double s = hingeSum(curves.logKnots, logHingeGain, curves.logarithm, samples[level]);
        at.push_back(s);
        target.push_back(std::atanh(std::clamp<double>(samples[level], -largestColour, largestColour)));
        weight.push_back(10.0);
    }
    for (double s = -7.0; s <= 1.0; s += 0.02)
        add(s, 1.0);
    curves.exponential = fitHinges(curves.expKnots, expHingeGain, at, target, weight);
    // Refuse curves that would not give a picture back as it was.
    for (int level = 0; level < 256; ++level) {
        const double s = hingeSum(curves.logKnots, logHingeGain, curves.logarithm, samples[level]);
        const double back = (std::tanh(hingeSum(curves.expKnots, expHingeGain, curves.exponential, s)) + 1) * 127.5;
        if (!(std::abs(back - level) < 1.0))
            throw std::logic_error("The relighting's curves give level " + std::to_string(back) + " for " +
                                   std::to_string(level));
    }
    return curves;
}

} // namespace

namespace {

/// A 3 x 3 binomial smoothing from input plane `in` into output plane `out`.
void smoothing(ConvertedLayer& layer, int out, int in)
{
    const float smooth[3] = {0.25f, 0.5f, 0.25f};
    for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx)
            layer.weight(out, in, ky, kx) = smooth[ky] * smooth[kx];
}

/// Hinges of each colour of the bordered photo, summed by a 3 x 3 layer without padding, at the photo's size again,
/// into the colours' logarithms and their mean, the brightness, above the carry.
void addLogarithms(Builder& net, const RelightingCurves& curves)
{
    constexpr int side = relightingSide;
    const int logHinges = static_cast<int>(curves.logKnots.size());
    ConvertedLayer& hinges =
        net.addSampler(makeLayer(1, 1, 0, true, 3, side + 2, side + 2, 3 * logHinges, side + 2, side + 2));
    for (int colour = 0; colour < 3; ++colour)
        for (int j = 0; j < logHinges; ++j) {
            hinges.weight(colour * logHinges + j, colour) = logHingeGain;
            hinges.bias[colour * logHinges + j] = -logHingeGain * curves.logKnots[j];
        }
    ConvertedLayer& logarithms = net.add(makeLayer(3, 1, 0, false, 3 * logHinges, side + 2, side + 2, 4, side, side));
    for (int colour = 0; colour < 3; ++colour) {
        for (int j = 0; j < logHinges; ++j) {
            const auto c = static_cast<float>(curves.logarithm[j]);
            logarithms.weight(colour, colour * logHinges + j, 1, 1) = c;
            logarithms.weight(3, colour * logHinges + j, 1, 1) = c / 3.f;
        }
        logarithms.bias[colour] = static_cast<float>(curves.logarithm[logHinges]) + carry;
    }
    logarithms.bias[3] = static_cast<float>(curves.logarithm[logHinges]) + carry;
}

/// Seven levels down, each a smoothed half of the brightness: the kept tensors at 128 to 8 pixels, then 4, then 4
/// again. A halving samples half a pixel down and to the right of its own grid, between the pixels it halves, so
/// that each level stays symmetric about the picture's middle.
void addHalvings(Builder& net)
{
    int level = relightingSide, planes = 4, from = 3;
    for (int block = 1; block <= 7; ++block) {
        const int stride = block == 7 ? 1 : 2;
        const int out = block == 7 ? level : level / 2;
        ConvertedLayer& offsets = net.add(makeLayer(3, stride, 0, false, planes, level + 2, level + 2, 18, out, out));
        for (float& b : offsets.bias)
            b = stride == 2 ? 0.5f : 0.f;
        ConvertedLayer sampler = makeLayer(3, stride, 0, true, planes, level + 2, level + 2, 1, out, out);
        smoothing(sampler, 0, from);
        net.add(std::move(sampler));
        passOn(net.add(makeLayer(1, 1, 0, false, 1, out, out, 1, out, out)), 1);
        level = out;
        planes = 1;
        from = 0;
    }
}

/// Up again. The first merge gives nothing; the second takes the kept brightness at 16 x 16 and turns it into the
/// correction of the logarithms, above the carry, as one fully connected layer over its values.
void addCorrection(Builder& net, const std::vector<float>& correctionWeights, const std::vector<float>& correctionBias)
{
    constexpr int coarse = relightingCoarseSide;
    net.addSampler(makeLayer(3, 1, 0, true, 2, 10, 10, 1, 8, 8));
    net.add(makeLayer(1, 1, 0, false, 1, 8, 8, 1, 8, 8));
    ConvertedLayer& kept = net.addSampler(makeLayer(3, 1, 0, true, 2, coarse + 2, coarse + 2, 1, coarse, coarse));
    kept.weight(0, 1, 1, 1) = 1.f;
    ConvertedLayer& correction = net.add(makeLayer(1, 1, 0, false, coarse * coarse, 1, 1, coarse * coarse, 1, 1));
    correction.weights = correctionWeights;
    // The brightness comes in above the carry, and the correction leaves above it.
    for (int cell = 0; cell < coarse * coarse; ++cell) {
        double carried = 0;
        for (int k = 0; k < coarse * coarse; ++k)
            carried += correctionWeights[static_cast<std::size_t>(cell) * coarse * coarse + k] * carry;
        correction.bias[cell] = static_cast<float>(correctionBias[cell] + carry - carried);
    }
}

/// Three merges smooth the correction as they double it, to 128 x 128. With `keepMean` the first also raises both
/// halves alike by log cosh of the correction, which keeps their mean brightness: the correction alone would keep
/// the mean of their logarithms, and so darken.
void addDoublings(Builder& net, bool keepMean)
{
    constexpr int coarse = relightingCoarseSide;
    const std::vector<float> coshKnots{-1.5f, -1.f, -0.6f, -0.3f, 0.f, 0.3f, 0.6f, 1.f, 1.5f};
    constexpr float coshGain = 10.f;
    std::vector<double> at, logCosh, ones;
    for (double e = -2.0; e <= 2.0; e += 0.01) {
        at.push_back(e);
        logCosh.push_back(std::log(std::cosh(e)));
        ones.push_back(1.0);
    }
    const std::vector<double> cosh = fitHinges(coshKnots, coshGain, at, logCosh, ones);
    const int coshHinges = static_cast<int>(coshKnots.size());
    for (int merge = 0; merge < 3; ++merge) {
        const int size = coarse << (merge + 1);
        if (merge == 0) {
            ConvertedLayer& hinged =
                net.addSampler(makeLayer(3, 1, 0, true, 2, size + 2, size + 2, 1 + coshHinges, size, size));
            for (int k = 0; k <= coshHinges; ++k) {
                smoothing(hinged, k, 0);
                if (k > 0) {
                    for (int ky = 0; ky < 3; ++ky)
                        for (int kx = 0; kx < 3; ++kx)
                            hinged.weight(k, 0, ky, kx) *= coshGain;
                    hinged.bias[k] = -coshGain * (carry + coshKnots[k - 1]);
                }
            }
            ConvertedLayer& raised = net.add(makeLayer(1, 1, 0, false, 1 + coshHinges, size, size, 1, size, size));
            raised.weight(0, 0) = 1.f;
            if (keepMean) {
                for (int k = 0; k < coshHinges; ++k)
                    raised.weight(0, 1 + k) = static_cast<float>(cosh[k]);
                raised.bias[0] = static_cast<float>(cosh[coshHinges]);
            }
        } else {
            smoothing(net.addSampler(makeLayer(3, 1, 0, true, 2, size + 2, size + 2, 1, size, size)), 0, 0);
            passOn(net.add(makeLayer(1, 1, 0, false, 1, size, size, 1, size, size)), 1);
        }
    }
}

/// The last merge: the correction doubled and smoothed once more, then the kept logarithms. Hinges of each
/// logarithm plus the correction, summed by the last pair's centre tap, give the inverse tanh of the colour that the
/// corrected logarithm stands for: a colour multiplied by the same factor in its three channels.
void addCorrectedColours(Builder& net, const RelightingCurves& curves)
{
    constexpr int side = relightingSide;
    const int expHinges = static_cast<int>(curves.expKnots.size());
    ConvertedLayer& last = net.addSampler(makeLayer(3, 1, 1, true, 5, side + 2, side + 2, 4, side + 2, side + 2));
    smoothing(last, 0, 0);
    for (int colour = 0; colour < 3; ++colour)
        last.weight(1 + colour, 1 + colour, 1, 1) = 1.f;
    ConvertedLayer& hinged =
        net.add(makeLayer(1, 1, 0, false, 4, side + 2, side + 2, 3 * expHinges, side + 2, side + 2));
    for (int colour = 0; colour < 3; ++colour)
        for (int j = 0; j < expHinges; ++j) {
            hinged.weight(colour * expHinges + j, 1 + colour) = expHingeGain;
            hinged.weight(colour * expHinges + j, 0) = expHingeGain;
            hinged.bias[colour * expHinges + j] = -expHingeGain * (2.f * carry + curves.expKnots[j]);
        }
    ConvertedLayer output = makeLayer(3, 1, 0, true, 3 * expHinges, side + 2, side + 2, 3, side, side);
    for (int colour = 0; colour < 3; ++colour) {
        for (int j = 0; j < expHinges; ++j)
            output.weight(colour, colour * expHinges + j, 1, 1) = static_cast<float>(curves.exponential[j]);
        output.bias[colour] = static_cast<float>(curves.exponential[expHinges]);
    }
    net.addSampler(std::move(output));
}

/// The relighting network whose fully connected layer gives `correction` (a row of 256 weights per cell, and a
/// bias, both without the carry) from the brightness at 16 x 16. With `keepMean`, both halves are also raised by log
/// cosh of the correction, which keeps the mean brightness of a correction that only moves light between them.
std::vector<ConvertedLayer> relightingNetwork(const std::vector<float>& correctionWeights,
                                              const std::vector<float>& correctionBias, bool keepMean)
{
    const RelightingCurves curves = fitRelightingCurves();
    Builder net(44);
    addLogarithms(net, curves);
    addHalvings(net);
    addCorrection(net, correctionWeights, correctionBias);
    addDoublings(net, keepMean);
    addCorrectedColours(net, curves);
    return net.finish();
}

} // namespace

std::vector<ConvertedLayer> buildRelightingNetwork(const RelightingShape& shape)
{
    const std::vector<float> carried(relightingCoarseSide * relightingCoarseSide, 0.f);
    return relightingNetwork(relightingCorrection(shape), carried, true);
}

std::vector<ConvertedLayer> buildRelightingNetwork(const RelightingCorrection& trained)
{
    constexpr std::size_t count = relightingCoarseSide * relightingCoarseSide;
    if (trained.weights.size() != count * count || trained.bias.size() != count)
        throw std::invalid_argument("A relighting correction needs 256 x 256 weights and 256 biases");
    return relightingNetwork(trained.weights, trained.bias, true);
}

} // namespace vendrill::resources
