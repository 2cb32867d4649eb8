/*
 * Fills network layers, packs their weights into 8- or 16-bit codes and writes them as one binary
 * stream. makeLayer gives zeroed arrays for a caller to fill, and the writer then emits header,
 * weights and biases layer by layer. The writer and storedWeights both go through quantise, so
 * storedWeights returns the weights as the written codes and range give them back.
 */
#include "resources/ConvertedNetwork.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace vendrill::resources {
namespace {

template <typename T>
void put(std::ostream& out, T value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// Gives 16 for float32 as well, so callers branch on float32 before they quantise.
int bitsOf(WeightType type)
{
    return type == WeightType::uint8 ? 8 : 16;
}

} // namespace

ConvertedLayer makeLayer(int kernel, int stride, int pad, bool deformable, int inC, int inH, int inW, int outC,
                         int outH, int outW)
{
    ConvertedLayer layer;
    layer.kernel = kernel;
    layer.stride = stride;
    layer.pad = pad;
    layer.deformable = deformable;
    layer.inC = inC;
    layer.inH = inH;
    layer.inW = inW;
    layer.outC = outC;
    layer.outH = outH;
    layer.outW = outW;
    layer.weights.assign(static_cast<std::size_t>(outC) * layer.rowLength(), 0.f);
    layer.bias.assign(outC, 0.f);
    return layer;
}

QuantisedWeights quantise(const std::vector<float>& weights, WeightType type)
{
    QuantisedWeights result;
    if (weights.empty())
        return result;
    const auto [lowest, highest] = std::minmax_element(weights.begin(), weights.end());
    const double min = *lowest, max = *highest;
    const double levels = std::ldexp(1.0, bitsOf(type));
    // The range is stretched by a hundred-thousandth so that the maximum falls inside the last
    // bin. For weights from 0 to 1 in 8 bits, step is about 0.0039063 and 1 / step about 255.997,
    // which gives code 255. low is the centre of the first bin and high lies levels * step above
    // it, so step can be recovered from the two.
    const double step = (max - min) * 1.00001 / levels;
    result.low = static_cast<float>(min + step / 2);
    result.high = static_cast<float>(max + 0.00001 * (max - min) + step / 2);
    result.codes.reserve(weights.size());
    for (float w : weights) {
        // Equal weights make step zero; they all get code 0, and low is then the weight itself.
        const double code = step > 0 ? std::floor((w - min) / step) : 0.0;
        result.codes.push_back(static_cast<std::uint16_t>(std::clamp(code, 0.0, levels - 1)));
    }
    return result;
}

std::vector<float> storedWeights(const ConvertedLayer& layer)
{
    if (layer.weightType == WeightType::float32)
        return layer.weights;
    const QuantisedWeights q = quantise(layer.weights, layer.weightType);
    // Must mirror quantise: code * step + low is the centre of the code's bin, so in the 8-bit
    // example 0 comes back as about 0.00195.
    const float step = (q.high - q.low) / static_cast<float>(std::ldexp(1.0, bitsOf(layer.weightType)));
    std::vector<float> result;
    result.reserve(q.codes.size());
    for (std::uint16_t code : q.codes)
        result.push_back(code * step + q.low);
    return result;
}

void writeConvertedNetwork(std::ostream& out, const std::vector<ConvertedLayer>& layers)
{
    for (std::size_t index = 0; index < layers.size(); ++index) {
        const ConvertedLayer& layer = layers[index];
        // Checked before the layer's first byte goes out, because the stream states array lengths
        // only through these sizes. Earlier layers are already written by then.
        if (layer.weights.size() != static_cast<std::size_t>(layer.outC) * layer.rowLength() ||
            layer.bias.size() != static_cast<std::size_t>(layer.outC))
            throw std::invalid_argument("Layer " + std::to_string(index) + " has arrays that do not match its sizes");
        for (int value : {layer.kernel, layer.kernel, layer.stride, layer.stride, 1, 1, layer.pad, layer.pad})
            put<std::int64_t>(out, value);
        put<std::int32_t>(out, layer.outC);
        put<std::int32_t>(out, 1);
        put<std::int32_t>(out, layer.deformable ? layer.deformableGroups : 1);
        put<std::int32_t>(out, 0);
        for (int value :
             {layer.deformable ? 1 : 0, layer.inW, layer.inH, layer.inC, layer.outC, layer.outH, layer.outW})
            put<std::int32_t>(out, value);
        put<std::int32_t>(out, static_cast<std::int32_t>(layer.weightType));
        if (layer.weightType == WeightType::float32) {
            // Zeros fill the places of low and high, so the header keeps one length for every
            // weight type.
            put<float>(out, 0.f);
            put<float>(out, 0.f);
            out.write(reinterpret_cast<const char*>(layer.weights.data()),
                      static_cast<std::streamsize>(layer.weights.size() * sizeof(float)));
        } else {
            const QuantisedWeights q = quantise(layer.weights, layer.weightType);
            put<float>(out, q.low);
            put<float>(out, q.high);
            for (std::uint16_t code : q.codes) {
                if (layer.weightType == WeightType::uint8)
                    put<std::uint8_t>(out, static_cast<std::uint8_t>(code));
                else
                    put<std::uint16_t>(out, code);
            }
        }
        out.write(reinterpret_cast<const char*>(layer.bias.data()),
                  static_cast<std::streamsize>(layer.bias.size() * sizeof(float)));
    }
}

void writeConvertedNetwork(const std::string& path, const std::vector<ConvertedLayer>& layers)
{
    std::ofstream out(path, std::ios::binary);
    writeConvertedNetwork(out, layers);
    out.close();
    // Tested after close, so that a failed open, write or final flush all end here.
    if (!out)
        throw std::runtime_error("Cannot write the network " + path);
}

} // namespace vendrill::resources
