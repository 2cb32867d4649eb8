#include "engine/ImageNetworks.h"

#include "ModelSteps.h"
#include "base/Check.h"
#include "resource_system/ResourceManager.h"
#include "rgbd_utils/tensor_layout.h"

#include <opencv2/core/utility.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace vendrill {
namespace {

using namespace steps;

constexpr size_t smileKeptPlanes = 16;

/// A network read for one call, with the reference inputs of `debugFolder` when it has them.
fvec<net_layer> loadNetwork(const std::string& name, const char* debugFolder)
{
    const int64_t start = cv::getTickCount();
    const auto networkResource = ResourceManager::getInstance()->getResource(name);
    CHECK(networkResource->good()) << name;
    std::unique_ptr<FILE, int (*)(FILE*)> reference(nullptr, std::fclose);
    if (debugFolder)
        reference.reset(std::fopen((std::string(debugFolder) + "/netin.bin").c_str(), "rb"));
    fvec<net_layer> layers;
    read_net(networkResource->getStream(), layers, reference.get(), 1);
    if (reference)
        l0 = layers.data;
    LOG(INFO) << "loading neural network time: "
              << static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency() << "s";
    return layers;
}

void forgetReference(const fvec<net_layer>& layers)
{
    if (l0 == layers.data)
        l0 = nullptr;
}

/// The U-shaped network of the hair segmenter and the relighting: six kept tensors on the way down, six merges on the
/// way up, then the offset and deformable pair with `activation`.
void unet(const fvec<net_layer>& L, fvec<float>& x, fvec<float>& P, int activation, std::string& step)
{
    fvec<float> y, offsets, S[6];
    try {
        x.reserve(largestTensor(L));
        y.reserve(largestTensor(L));
    } catch (const std::bad_alloc&) {
        CHECK(x.data) << "Unable to allocate memory";
        CHECK(y.data) << "Unable to allocate memory";
    }
    for (int k = 0; k <= 21; k += 3) {
        step = "layer " + std::to_string(k);
        border(at(L, k), x, y, PAD_EDGE);
        block(at(L, k), x, y, offsets, 1);
        if (k <= 15)
            copyOf(x, S[k / 3]);
    }
    for (int i = 0; i < 6; ++i) {
        const int k = 24 + 3 * i;
        step = "layer " + std::to_string(k);
        merge(at(L, k), x, y, S[5 - i], PAD_EDGE);
        block(at(L, k), x, y, offsets, 1);
    }
    step = "layers 42 and 43";
    conv_pair(at(L, 42), x, offsets, P, activation, 0);
}

void checkImage(const cv::Mat& image, int type, const char* network)
{
    CHECK(!image.empty() && image.type() == type && image.isContinuous())
        << "the " << network << " network takes a continuous picture of " << CV_MAT_CN(type)
        << " 8-bit channels, not one of type " << image.type();
}

} // namespace

void mxnet_predict_smile_removal(const fvec<net_layer>& layers, const cv::Mat& image, cv::Mat& imageOut, const char*)
{
    checkInputs(layers, smile_network_layers, image, CV_8UC3, "smile removal");
    const fvec<net_layer>& L = layers;
    std::string step = "the input";
    fvec<float> F;
    try {
        HeadTensors t;
        t.x.reserve(largestTensor(L));
        t.y.reserve(largestTensor(L));
        fvec<float> I;
        inputPlanes(image, nullptr, I);
        encodeDecode(L, I, image, t, 1, nullptr, step);
        I.release();
        fvec<float>&x = t.x, &y = t.y, &offsets = t.offsets;
        step = "layers 52 and 53";
        fvec<float> Q;
        conv_pair(at(L, 52), x, offsets, Q, activation_tanh, 0);
        step = "the input of layer 54";
        halfHeadInput(L, t, Q, smileKeptPlanes, 1.f);
        step = "block 54";
        block(at(L, 54), x, y, offsets, 1);
        step = "layers 57 and 58";
        conv_pair(at(L, 57), x, offsets, F, activation_tanh, 0);
        CHECK_GE(F.size, 3 * image.total()) << "the last head gives fewer than three planes of the picture's size";
    } catch (const CheckFailure& failure) {
        failAt("smile removal", step, failure);
    }
    imageOut = colourImage(F.data, image.rows, image.cols);
}

void mxnet_segment_haircut(const std::string& name, const cv::Mat& image, cv::Mat& out, bool probability,
                           const char* debugFolder)
{
    checkImage(image, CV_8UC3, "hair segmentation");
    const fvec<net_layer> layers = loadNetwork(name, debugFolder);
    std::string step = "the input";
    fvec<float> P;
    try {
        CHECK_EQ(layers.size, unet_layers) << "the hair segmentation network has " << unet_layers << " layers";
        fvec<float> x;
        inputPlanes(image, nullptr, x);
        const int64_t start = cv::getTickCount();
        unet(layers, x, P, activation_none, step);
        CHECK_GE(P.size, image.total()) << "the network gives fewer values than the picture has pixels";
        const size_t N = image.total();
        if (probability) {
            out.create(image.rows, image.cols, CV_32FC1);
            std::memcpy(out.ptr<float>(), P.data, N * sizeof(float));
        } else {
            out.create(image.rows, image.cols, CV_8UC1);
            unsigned char* mask = out.ptr<unsigned char>();
            for (size_t i = 0; i < N; ++i)
                mask[i] = cv::saturate_cast<unsigned char>(255.f * P[i]);
        }
        printElapsed(start);
    } catch (const CheckFailure& failure) {
        forgetReference(layers);
        failAt("hair segmentation", step, failure);
    }
    forgetReference(layers);
}

void mxnet_relight_portrait(const std::string& name, const cv::Mat& image, cv::Mat& out, const char* debugFolder)
{
    checkImage(image, CV_8UC3, "relighting");
    const fvec<net_layer> layers = loadNetwork(name, debugFolder);
    std::string step = "the input";
    try {
        CHECK_EQ(layers.size, unet_layers) << "the relighting network has " << unet_layers << " layers";
        fvec<float> x, P;
        inputPlanes(image, nullptr, x);
        unet(layers, x, P, activation_tanh, step);
        const size_t N = image.total();
        CHECK_GE(P.size, 3 * N) << "the network gives fewer than three planes of the picture's size";
        out.create(image.rows, image.cols, CV_8UC3);
        unsigned char* pixels = out.ptr<unsigned char>();
        for (size_t i = 0; i < N; ++i)
            for (size_t c = 0; c < 3; ++c)
                pixels[3 * i + 2 - c] = cv::saturate_cast<unsigned char>(127.5f * P[c * N + i] + 127.5f);
    } catch (const CheckFailure& failure) {
        forgetReference(layers);
        failAt("relighting", step, failure);
    }
    forgetReference(layers);
}

void mxnet_classify_haircut(const std::string& name, const cv::Mat& image, const cv::Mat& mask, cv::Mat& out,
                            const char* debugFolder)
{
    checkImage(image, CV_8UC3, "haircut classifier");
    CHECK(mask.type() == CV_8UC1 && mask.isContinuous() && mask.size() == image.size())
        << "the haircut classifier takes a continuous 8-bit mask of the picture's size";
    const fvec<net_layer> layers = loadNetwork(name, debugFolder);
    std::string step = "the input";
    try {
        CHECK_EQ(layers.size, haircut_classifier_layers)
            << "the haircut classifier has " << haircut_classifier_layers << " layers";
        fvec<float> x, y, offsets, scores;
        inputPlanes(image, &mask, x);
        for (int k = 0; k <= 12; k += 3) {
            step = "layer " + std::to_string(k);
            border(at(layers, k), x, y, PAD_EDGE);
            block(at(layers, k), x, y, offsets, 1);
        }
        step = "the global mean";
        const net_layer& last = layers[14];
        const size_t K = static_cast<size_t>(last.out_c);
        const size_t plane = static_cast<size_t>(last.in_w) * static_cast<size_t>(last.in_h);
        CHECK_GE(x.size, K * plane) << "the last block gives fewer than " << K << " planes of " << plane << " values";
        fvec<float> means;
        means.resize(K);
        global_avg_pooling(x.data, means.data, K, plane, 1);
        for (float& v : means)
            v = v > 0 ? v : v * leakySlope;
        step = "layer 15";
        fully_connected(at(layers, 15), means, scores);
        for (float& v : scores)
            v = v > 0 ? v : v * leakySlope;
        out.create(1, static_cast<int>(scores.size), CV_32FC1);
        std::memcpy(out.ptr<float>(), scores.data, scores.size * sizeof(float));
    } catch (const CheckFailure& failure) {
        forgetReference(layers);
        failAt("haircut classifier", step, failure);
    }
    forgetReference(layers);
}

} // namespace vendrill
