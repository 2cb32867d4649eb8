#pragma once

// Writing networks in the converted-network file format that our engine reads: layer records back to back, each
// with its header, sizes, weight type and scale pair, weights and biases.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace vendrill::resources {

enum class WeightType : std::int32_t { float32 = 0, uint8 = 1, uint16 = 2 };

/// One layer record. Weights are out_c rows of in_c x kernel x kernel values (input channel, kernel row, kernel
/// column), as the engine's convolutions read them; they are quantised when written.
struct ConvertedLayer {
    int kernel = 1;
    int stride = 1;
    int pad = 0;
    bool deformable = false;
    int deformableGroups = 1;
    int inC = 0, inH = 0, inW = 0;
    int outC = 0, outH = 0, outW = 0;
    WeightType weightType = WeightType::float32;
    std::vector<float> weights;
    std::vector<float> bias;

    std::size_t rowLength() const { return static_cast<std::size_t>(inC) * kernel * kernel; }
    float& weight(int out, int in, int ky = 0, int kx = 0)
    {
        return weights[(static_cast<std::size_t>(out) * inC + in) * kernel * kernel + ky * kernel + kx];
    }
};

/// A layer with zero weights and biases, sized by its geometry.
ConvertedLayer makeLayer(int kernel, int stride, int pad, bool deformable, int inC, int inH, int inW, int outC,
                         int outH, int outW);

/// The (low, high) pair and codes that the file stores for `layer`'s weights, by the converter's rule: the codes
/// dequantise to low + q (high - low) / 2^bits.
struct QuantisedWeights {
    float low = 0, high = 0;
    std::vector<std::uint16_t> codes;
};
QuantisedWeights quantise(const std::vector<float>& weights, WeightType type);

/// The weights as the engine will use them after reading them back from the file.
std::vector<float> storedWeights(const ConvertedLayer& layer);

/// Writes every layer with packing information. Throws std::invalid_argument for a record whose arrays do not match
/// its sizes.
void writeConvertedNetwork(std::ostream& out, const std::vector<ConvertedLayer>& layers);
void writeConvertedNetwork(const std::string& path, const std::vector<ConvertedLayer>& layers);

} // namespace vendrill::resources
