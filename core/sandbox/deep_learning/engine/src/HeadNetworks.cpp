#include "engine/HeadNetworks.h"

#include "ModelSteps.h"
#include "base/Check.h"
#include "rgbd_utils/tensor_layout.h"

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <new>

namespace vendrill {
namespace {

using namespace steps;

constexpr size_t keptPlanes = 12;
constexpr float skipScale = 0.1f;

/// The colour image and the map at half size from three colour planes and three map planes of the picture's size.
void outputs(const float* colour, const float* map, const cv::Mat& image, cv::Mat& imageOut, cv::Mat& mapOut)
{
    const size_t N = image.total();
    imageOut = colourImage(colour, image.rows, image.cols);
    cv::Mat full(image.rows, image.cols, CV_32FC3);
    float* values = full.ptr<float>();
    for (size_t i = 0; i < N; ++i)
        for (size_t k = 0; k < 3; ++k)
            values[3 * i + k] = std::max(std::min((map[k * N + i] + 1.f) * 0.5f, 1.f), -1.f);
    cv::resize(full, mapOut, cv::Size(image.cols / 2, image.rows / 2), 0, 0, cv::INTER_NEAREST);
}

bool reserve(const fvec<net_layer>& L, HeadTensors& t)
{
    const size_t largest = largestTensor(L);
    try {
        t.x.reserve(largest);
        t.y.reserve(largest);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return t.x.data && t.y.data;
}

void fullHeads(const fvec<net_layer>& L, const cv::Mat& image, HeadTensors& t, fvec<float>& F, std::string& step)
{
    step = "layers 52 and 53";
    fvec<float> Q;
    conv_pair(at(L, 52), t.x, t.offsets, Q, activation_tanh, 0);
    step = "the input of layer 54";
    halfHeadInput(L, t, Q, keptPlanes, skipScale);
    const size_t f = static_cast<size_t>(L[53].out_c);
    const size_t w2 = (static_cast<size_t>(L[54].in_w) - 2) / 2, h2 = (static_cast<size_t>(L[54].in_h) - 2) / 2;
    fvec<float> X;
    X.resize(f * 4 * w2 * h2);
    upsample_ch(Q.data, X.data, f, w2, h2, 0);
    Q.release();
    t.S0.release();
    step = "block 54";
    block(at(L, 54), t.x, t.y, t.offsets, 0);
    step = "layers 57 and 58";
    conv_pair(at(L, 57), t.x, t.offsets, F, activation_tanh, 0);
    addInto(F, X);
    CHECK_GE(F.size, 6 * image.total()) << "the last head gives fewer than six planes of the picture's size";
}

/// A half-resolution prediction T of three planes written over the decoder's last planes, run through `conv`, then
/// doubled beside the kept full-resolution planes as the next block's input.
void fastHead(const fvec<net_layer>& L, size_t first, HeadTensors& t, fvec<float>& result, std::string& step)
{
    const net_layer& reader = L[first + 1];
    const size_t W = static_cast<size_t>(reader.in_w), H = static_cast<size_t>(reader.in_h);
    const size_t C = static_cast<size_t>(reader.in_c);
    step = "layer " + std::to_string(first);
    fvec<float> T;
    conv(at(L, first), t.x, T, activation_tanh, 0);
    CHECK_GE(C, 3u);
    CHECK_EQ(T.size, 3 * W * H) << "the half-resolution prediction must be three planes of layer " << first + 1
                                << "'s input";
    t.x.resize(C * W * H, true);
    std::memcpy(t.x.data + (C - 3) * W * H, T.data, T.size * sizeof(float));
    step = "layer " + std::to_string(first + 1);
    fvec<float> z;
    conv(at(L, first + 1), t.x, z, activation_tanh, 0);
    const size_t g = static_cast<size_t>(reader.out_c);
    step = "the input of layer " + std::to_string(first + 2);
    CHECK_EQ(z.size, g * W * H) << "layer " << first + 1 << " must keep its input's size";
    net_layer* next = at(L, first + 2);
    CHECK(next->in_w == static_cast<int32_t>(2 * W + 2) && next->in_h == static_cast<int32_t>(2 * H + 2))
        << "layer " << first + 2 << " reads the doubled planes with a border";
    assembleInput(next, {{&z, g, true}, {&t.S0, keptPlanes, false}}, t.y);
    t.x.swap(t.y);
    fvec<float> X;
    X.resize(3 * 4 * W * H);
    upsample_ch(T.data, X.data, 3, W, H, 0);
    step = "block " + std::to_string(first + 2);
    block(at(L, first + 2), t.x, t.y, t.offsets, 1);
    step = "layers " + std::to_string(first + 5) + " and " + std::to_string(first + 6);
    conv_pair(at(L, first + 5), t.x, t.offsets, result, activation_tanh, 0);
    addInto(result, X);
}

} // namespace

int mxnet_predict_head(const fvec<net_layer>& layers, const cv::Mat& image, cv::Mat& imageOut, cv::Mat& mapOut,
                       const char*)
{
    checkInputs(layers, head_network_layers, image, CV_8UC3, "head");
    HeadTensors t;
    if (!reserve(layers, t))
        return -1;
    const int64_t start = cv::getTickCount();
    std::string step = "the input";
    fvec<float> F;
    try {
        fvec<float> I;
        inputPlanes(image, nullptr, I);
        encodeDecode(layers, I, image, t, 0, nullptr, step);
        fullHeads(layers, image, t, F, step);
    } catch (const CheckFailure& failure) {
        failAt("head", step, failure);
    }
    const size_t N = image.total();
    outputs(F.data, F.data + 3 * N, image, imageOut, mapOut);
    printElapsed(start);
    return 0;
}

int mxnet_predict_head_fast(const fvec<net_layer>& layers, const cv::Mat& image, cv::Mat& imageOut, cv::Mat& mapOut,
                            const char*)
{
    checkInputs(layers, fast_head_network_layers, image, CV_8UC3, "reduced head");
    HeadTensors t;
    if (!reserve(layers, t))
        return -1;
    const int64_t start = cv::getTickCount();
    std::string step = "the input";
    fvec<float> colour, map;
    try {
        fvec<float> I, E;
        inputPlanes(image, nullptr, I);
        encodeDecode(layers, I, image, t, 1, &E, step);
        fastHead(layers, 52, t, colour, step);
        // The second head starts again from the decoder tensor that entered block 49.
        t.x.swap(E);
        E.release();
        step = "block 59";
        block(at(layers, 59), t.x, t.y, t.offsets, 1);
        fastHead(layers, 62, t, map, step);
        const size_t N = image.total();
        CHECK_GE(colour.size, 3 * N) << "the colour head gives fewer than three planes of the picture's size";
        CHECK_GE(map.size, 3 * N) << "the map head gives fewer than three planes of the picture's size";
    } catch (const CheckFailure& failure) {
        failAt("reduced head", step, failure);
    }
    outputs(colour.data, map.data, image, imageOut, mapOut);
    printElapsed(start);
    return 0;
}

} // namespace vendrill
