/*
 * Holds the steps shared by networks that have a fixed layer order: turning a picture into planes,
 * running the encoder and decoder, assembling the inputs of output heads and turning planes back
 * into a picture. The current tensor stays in x while a spare takes the next result, and the two
 * are swapped after each step. Skip tensors are saved on the way down and used up in reverse on
 * the way up. The running step's name is written to a string before the step starts, so that
 * failAt can report where a check failed.
 */
#include "ModelSteps.h"

#include "base/Check.h"
#include "rgbd_utils/tensor_layout.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vendrill::steps {

void checkInputs(const fvec<net_layer>& layers, size_t count, const cv::Mat& image, int type, const char* network)
{
    CHECK_EQ(layers.size, count) << "the " << network << " network has " << count << " layers";
    // inputPlanes walks all pixels with a single pointer, so rows with gaps between them would be
    // read wrongly.
    CHECK(!image.empty() && image.type() == type && image.isContinuous())
        << "the " << network << " network takes a continuous picture of " << CV_MAT_CN(type)
        << " 8-bit channels, not one of type " << image.type();
    // halfSize drops an odd last row or column, and the half-size branch would then no longer line
    // up with the full-size one.
    CHECK(image.rows % 2 == 0 && image.cols % 2 == 0)
        << "the " << network << " network takes a picture with even sides, not " << image.cols << " x " << image.rows;
}

// Inputs and outputs both count, because the work tensors swap roles from step to step. An empty
// list gives 0.
size_t largestTensor(const fvec<net_layer>& layers)
{
    size_t largest = 0;
    for (const net_layer& layer : layers)
        largest = std::max({largest, inputSize(layer), outputSize(layer)});
    return largest;
}

// The mask must be continuous and hold one byte for each pixel of the picture; neither is checked
// here.
void inputPlanes(const cv::Mat& image, const cv::Mat* mask, fvec<float>& planes)
{
    const size_t N = image.total();
    const size_t count = mask ? 4 : 3;
    planes.resize(count * N);
    const float scale = 1.f / 127.5f;
    const unsigned char* pixels = image.ptr<unsigned char>();
    for (size_t i = 0; i < N; ++i)
        for (size_t c = 0; c < 3; ++c)
            planes[c * N + i] = static_cast<float>(pixels[3 * i + 2 - c]) * scale - 1.f;
    if (mask) {
        const unsigned char* values = mask->ptr<unsigned char>();
        for (size_t i = 0; i < N; ++i)
            planes[3 * N + i] = static_cast<float>(values[i]) * scale - 1.f;
    }
}

void halfSize(const fvec<float>& planes, size_t cols, size_t rows, fvec<float>& out)
{
    CHECK_EQ(planes.size, 3 * cols * rows);
    const size_t w = cols / 2, h = rows / 2;
    out.resize(3 * w * h, true);
    for (size_t c = 0; c < 3; ++c) {
        const float* plane = planes.data + c * cols * rows;
        float* half = out.data + c * w * h;
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                // Points at the upper left of four samples; p[cols] is the one directly below it.
                const float* p = plane + 2 * y * cols + 2 * x;
                half[y * w + x] = 0.25f * (p[0] + p[1] + p[cols] + p[cols + 1]);
            }
    }
}

void copyOf(const fvec<float>& source, fvec<float>& copy)
{
    copy.resize(source.size);
    // An empty tensor is skipped because its data pointer need not be valid for memcpy.
    if (source.size)
        std::memcpy(copy.data, source.data, source.size * sizeof(float));
}

void border(net_layer* layer, fvec<float>& x, fvec<float>& spare, int mode)
{
    CHECK(layer->in_w >= 3 && layer->in_h >= 3) << "a bordered input has at least 3 x 3 values";
    const size_t W = static_cast<size_t>(layer->in_w) - 2, H = static_cast<size_t>(layer->in_h) - 2;
    const size_t C = static_cast<size_t>(layer->in_c);
    // For a layer reading 64 planes of 66 x 66, x must hold 64 * 64 * 64 = 262144 values and
    // leaves with 64 * 66 * 66 = 278784.
    CHECK_EQ(x.size, C * W * H) << "a layer reading " << C << " planes of " << W << " x " << H
                                << " with a border was handed a tensor of another size";
    spare.resize(inputSize(*layer));
    pad_channels1(x.data, spare.data, C, W, H, 0, mode);
    x.swap(spare);
}

void merge(net_layer* layer, fvec<float>& x, fvec<float>& spare, fvec<float>& skip, int mode)
{
    CHECK(layer->in_w >= 4 && layer->in_h >= 4) << "a merged input has at least 4 x 4 values";
    const size_t W = static_cast<size_t>(layer->in_w), H = static_cast<size_t>(layer->in_h);
    const size_t w2 = (W - 2) / 2, h2 = (H - 2) / 2, P = w2 * h2 * 4;
    CHECK_EQ(skip.size % P, 0u) << "a skip tensor of " << skip.size << " values is no whole number of " << 2 * w2
                                << " x " << 2 * h2 << " planes";
    const size_t s = skip.size / P;
    CHECK_LE(s, static_cast<size_t>(layer->in_c)) << "the skip tensor has more planes than the merged input";
    const size_t u = static_cast<size_t>(layer->in_c) - s;
    // upsample_merge_pad1 receives x as a bare pointer and cannot test its length, so the same
    // plane split is worked out here first.
    CHECK_EQ(x.size, u * w2 * h2) << "a merge upsampling " << u << " planes of " << w2 << " x " << h2
                                  << " was handed a tensor of another size";
    upsample_merge_pad1(layer, x.data, spare, skip, 0, mode);
    // The planes have been copied into spare, so the memory can go before the next block runs. A
    // skip tensor therefore serves one merge.
    skip.release();
    x.swap(spare);
}

void block(net_layer* layer, fvec<float>& x, fvec<float>& spare, fvec<float>& offsets, int fused)
{
    head_pipeline_block(layer, x, offsets, spare, 0, fused);
    // head_pipeline_block leaves its result in the tensor passed as out, here spare, and the swap
    // brings it back to x.
    x.swap(spare);
}

// The order of the sources is the order of the planes in the layer's input.
void assembleInput(net_layer* layer, std::initializer_list<Source> sources, fvec<float>& out)
{
    CHECK(layer->in_w >= 4 && layer->in_h >= 4) << "an assembled input has at least 4 x 4 values";
    const size_t W = static_cast<size_t>(layer->in_w), H = static_cast<size_t>(layer->in_h);
    const size_t w2 = (W - 2) / 2, h2 = (H - 2) / 2;
    size_t planes = 0;
    for (const Source& source : sources)
        planes += source.planes;
    // This total also guards the writes below: each source advances by its planes, so the last one
    // ends exactly at the end of out.
    CHECK_EQ(planes, static_cast<size_t>(layer->in_c)) << "the assembled input has another number of planes";
    out.resize(planes * W * H);
    float* at = out.data;
    for (const Source& source : sources) {
        if (source.upsample) {
            // A larger tensor is accepted and just its first planes are used; halfHeadInput relies
            // on this for the decoder's output.
            CHECK_GE(source.tensor->size, source.planes * w2 * h2) << "a tensor to upsample is too small";
            upsample_pad_ch1(source.tensor->data, at, source.planes, w2, h2, 0, PAD_WRAP_AROUND);
        } else {
            const size_t w = (W - 2) / 2 * 2, h = (H - 2) / 2 * 2;
            CHECK_EQ(source.tensor->size, source.planes * w * h)
                << "a kept tensor must hold " << source.planes << " planes of " << w << " x " << h;
            pad_channels1(source.tensor->data, at, source.planes, w, h, 0, PAD_WRAP_AROUND);
        }
        at += source.planes * W * H;
    }
}

void encodeDecode(const fvec<net_layer>& L, const fvec<float>& I, const cv::Mat& image, HeadTensors& t, int fused,
                  fvec<float>* E, std::string& step)
{
    fvec<float> half;
    halfSize(I, static_cast<size_t>(image.cols), static_cast<size_t>(image.rows), half);
    copyOf(I, t.x);
    step = "block 0";
    block(at(L, 0), t.x, t.y, t.offsets, fused);
    copyOf(t.x, t.S0);
    step = "block 3";
    block(at(L, 3), t.x, t.y, t.offsets, fused);
    step = "block 6";
    block(at(L, 6), t.x, t.y, t.offsets, fused);
    // The swaps park the full-size branch's result in S1 and put the half-size picture in x
    // without copying either.
    t.S1.swap(t.x);
    t.x.swap(half);
    step = "block 9";
    block(at(L, 9), t.x, t.y, t.offsets, fused);
    copyOf(t.x, t.G[0]);
    step = "block 12";
    block(at(L, 12), t.x, t.y, t.offsets, fused);
    // The full-resolution branch's planes come first.
    t.y.resize(t.S1.size + t.x.size);
    std::memcpy(t.y.data, t.S1.data, t.S1.size * sizeof(float));
    std::memcpy(t.y.data + t.S1.size, t.x.data, t.x.size * sizeof(float));
    t.x.swap(t.y);
    t.S1.release();
    step = "layer 15";
    if (fused) {
        conv(at(L, 15), t.x, t.y, activation_leaky_relu, 0);
    } else {
        conv(at(L, 15), t.x, t.y, activation_none, 0);
        elu(t.y, leakySlope);
    }
    t.x.swap(t.y);
    copyOf(t.x, t.G[1]);
    for (int i = 0; i < 4; ++i) {
        // Blocks 16, 19, 22 and 25 fill G[2] to G[5]. Block 28 comes after them and saves nothing.
        const int k = 16 + 3 * i;
        step = "block " + std::to_string(k);
        block(at(L, k), t.x, t.y, t.offsets, fused);
        copyOf(t.x, t.G[2 + i]);
    }
    step = "block 28";
    block(at(L, 28), t.x, t.y, t.offsets, fused);
    step = "the border of layer 31";
    border(at(L, 31), t.x, t.y, PAD_WRAP_AROUND);
    step = "block 31";
    block(at(L, 31), t.x, t.y, t.offsets, fused);
    for (int i = 0; i < 6; ++i) {
        // Layers 34, 37, 40, 43, 46 and 49 take G[5] down to G[0], so the tensor saved last is
        // merged first.
        const int k = 34 + 3 * i;
        step = "the merge of layer " + std::to_string(k);
        merge(at(L, k), t.x, t.y, t.G[5 - i], PAD_WRAP_AROUND);
        // The copy is made between the merge and block 49, since the block overwrites x.
        if (k == 49 && E)
            copyOf(t.x, *E);
        step = "block " + std::to_string(k);
        block(at(L, k), t.x, t.y, t.offsets, fused);
    }
}

void halfHeadInput(const fvec<net_layer>& L, HeadTensors& t, const fvec<float>& Q, size_t kept, float scale)
{
    const net_layer& next = L[54];
    const size_t f = static_cast<size_t>(L[53].out_c);
    // Tested before the subtraction, which would wrap around in unsigned arithmetic. With 100
    // input planes, 20 from the head and 16 kept, 64 come from the decoder.
    CHECK_GE(static_cast<size_t>(next.in_c), f + kept) << "layer 54 reads too few planes";
    const size_t u = static_cast<size_t>(next.in_c) - f - kept;
    const size_t w2 = (static_cast<size_t>(next.in_w) - 2) / 2, h2 = (static_cast<size_t>(next.in_h) - 2) / 2;
    CHECK_GE(t.x.size, u * w2 * h2) << "the decoder's output has fewer than " << u << " planes of " << w2 << " x "
                                    << h2;
    CHECK_EQ(Q.size, f * w2 * h2) << "the half-resolution head gives another size than layer 54 doubles";
    // Scaling in place is fine because x is replaced at the end. It covers just the u planes that
    // are used, and a scale of 1 skips the pass.
    if (scale != 1.f)
        for (size_t i = 0; i < u * w2 * h2; ++i)
            t.x[i] *= scale;
    assembleInput(at(L, 54), {{&t.x, u, true}, {&Q, f, true}, {&t.S0, kept, false}}, t.y);
    t.x.swap(t.y);
}

// Values of the larger tensor beyond the size of the smaller one stay as they are.
void addInto(fvec<float>& to, const fvec<float>& from)
{
    CHECK_GE(to.size, from.size) << "an output head is smaller than the prediction added to it";
    for (size_t i = 0; i < from.size; ++i)
        to[i] += from[i];
}

cv::Mat colourImage(const float* planes, int rows, int cols)
{
    cv::Mat image(rows, cols, CV_8UC3);
    const size_t N = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    // The largest single-precision value below 127.5.
    const float half = 127.49999f;
    unsigned char* pixels = image.ptr<unsigned char>();
    for (size_t i = 0; i < N; ++i)
        for (size_t c = 0; c < 3; ++c)
            pixels[3 * i + 2 - c] = cv::saturate_cast<unsigned char>((planes[c * N + i] + 1.f) * half);
    return image;
}

void printElapsed(int64_t start)
{
    const auto seconds = static_cast<float>(static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency());
    std::printf("t = %.3f sec\n", static_cast<double>(seconds));
}

void failAt(const char* network, const std::string& step, const std::exception& failure)
{
    // The new exception carries the text of the failure; its original type is not kept.
    throw CheckFailure(std::string("the ") + network + " network failed at " + step + ": " + failure.what());
}

} // namespace vendrill::steps
