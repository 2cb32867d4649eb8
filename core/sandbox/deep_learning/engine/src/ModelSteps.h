#pragma once

// The steps that the fixed topologies of the converted networks share: input planes, bordering, merges, copies and
// the output images. Every step checks the element counts it relies on before it writes.

#include "engine/LayerOps.h"

#include <opencv2/core.hpp>

#include <string>

namespace vendrill::steps {

constexpr float leakySlope = 0.2f;

inline size_t inputSize(const net_layer& layer)
{
    return static_cast<size_t>(layer.in_c) * static_cast<size_t>(layer.in_h) * static_cast<size_t>(layer.in_w);
}

inline size_t outputSize(const net_layer& layer)
{
    return static_cast<size_t>(layer.out_c) * static_cast<size_t>(layer.out_h) * static_cast<size_t>(layer.out_w);
}

/// The records are only read; the layer operations take them by plain pointer.
inline net_layer* at(const fvec<net_layer>& layers, size_t k)
{
    return const_cast<net_layer*>(&layers[k]);
}

/// The network has exactly `count` records and the image is a continuous 8-bit picture of `type` with even sides.
void checkInputs(const fvec<net_layer>& layers, size_t count, const cv::Mat& image, int type, const char* network);

/// The two work tensors, room for the largest input or output of any record.
size_t largestTensor(const fvec<net_layer>& layers);

/// Planes of the first three channels in the order red, green, blue (the picture is blue, green, red), each sample
/// times 1/127.5 less 1; a mask adds a fourth plane, converted the same way.
void inputPlanes(const cv::Mat& image, const cv::Mat* mask, fvec<float>& planes);

/// The 2 x 2 mean of each of three planes of `cols` x `rows`.
void halfSize(const fvec<float>& planes, size_t cols, size_t rows, fvec<float>& out);

/// A copy with exactly the source's size.
void copyOf(const fvec<float>& source, fvec<float>& copy);

/// x becomes layer k's input: x's planes of (in_w - 2) x (in_h - 2) with a one-pixel border.
void border(net_layer* layer, fvec<float>& x, fvec<float>& spare, int mode);

/// x becomes layer k's input: x's planes doubled, then the skip planes, all bordered. The skip tensor is released.
void merge(net_layer* layer, fvec<float>& x, fvec<float>& spare, fvec<float>& skip, int mode);

/// One three-layer block on x; the result is in x.
void block(net_layer* layer, fvec<float>& x, fvec<float>& spare, fvec<float>& offsets, int fused);

/// The input of the layer after an output head: `upsampled` planes of the head's half-resolution tensors, doubled and
/// bordered, then `kept` planes of the full-resolution tensor with a border. Each source must hold exactly what it
/// gives.
struct Source {
    const fvec<float>* tensor;
    size_t planes;
    bool upsample;
};
void assembleInput(net_layer* layer, std::initializer_list<Source> sources, fvec<float>& out);

/// The tensors of a head-shaped network. x holds the current tensor, y is the spare work array, S0 the first
/// block's output, G the decoder's skip tensors.
struct HeadTensors {
    fvec<float> x, y, offsets, S0, S1, G[6];
};

/// The encoder over the picture and its half-size copy and the decoder of six merges (layers 0 to 51) of the head
/// and smile networks; `fused` runs leaky ReLU inside the kernels (and after layer 15), else ELU passes. `E`, when
/// given, receives the merged tensor that enters block 49. `step` names the step that runs.
void encodeDecode(const fvec<net_layer>& L, const fvec<float>& I, const cv::Mat& image, HeadTensors& t, int fused,
                  fvec<float>* E, std::string& step);

/// x becomes layer 54's input after the half-resolution head Q (layer 53's planes): the decoder's first planes (times
/// `scale`) and Q's, both doubled, then `kept` planes of S0.
void halfHeadInput(const fvec<net_layer>& L, HeadTensors& t, const fvec<float>& Q, size_t kept, float scale);

/// Every value of `from` added to the first values of `to`.
void addInto(fvec<float>& to, const fvec<float>& from);

/// Three planes of `pixels` values (red, green, blue) as a blue, green, red picture: (v + 1) x 127.49999, rounded to
/// nearest.
cv::Mat colourImage(const float* planes, int rows, int cols);

/// The elapsed seconds since `start` ticks, as the networks print them.
void printElapsed(int64_t start);

/// Rethrows a failed check of a network step with the network's name and the step.
[[noreturn]] void failAt(const char* network, const std::string& step, const std::exception& failure);

} // namespace vendrill::steps
