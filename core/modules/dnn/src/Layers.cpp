#include "Layers.h"

#include "DirectConvolution.h"
#include "dnn/FastOps.h"

#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/layer.details.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace vendrill {
namespace {

/// OpenCV keeps one layer factory for the whole process, while each shared library built with this module holds its
/// own copy of our layers and of the fast-path state they read. Under one shared type name the copy that registered
/// last would build every network's layers, also those whose weights another copy laid out for its own fast path.
/// Type names unique to the copy keep each network on the layers of the copy that read it.
const std::string& copyTag()
{
    static const char anchor = 0;
    static const std::string tag = [] {
        char text[32];
        std::snprintf(text, sizeof text, "@%p", static_cast<const void*>(&anchor));
        return std::string(text);
    }();
    return tag;
}

std::string convolutionType()
{
    return "VendrillConvolution" + copyTag();
}

std::string innerProductType()
{
    return "VendrillInnerProduct" + copyTag();
}

std::string poolingType()
{
    return "VendrillPooling" + copyTag();
}

std::string resizeType()
{
    return "VendrillResize" + copyTag();
}

float realParameter(const cv::dnn::LayerParams& params, const std::string& key, float absent)
{
    return params.has(key) ? static_cast<float>(params.get<double>(key)) : absent;
}

bool takesFastPath(const cv::dnn::LayerParams& params)
{
    return OLD_MODE == 0 && params.get<bool>(newModeKey, false);
}

/// Only these fold into our layers: they act per channel after the bias, as the slope vector does.
bool foldableActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer)
{
    return !layer.dynamicCast<cv::dnn::ReLULayer>().empty() ||
           !layer.dynamicCast<cv::dnn::ChannelsPReLULayer>().empty();
}

/// A layer's answer to the network module's offer of the activation that follows it. The module withdraws every
/// offer, with an empty layer, each time it sets the network up again (new input shapes or outputs), and then offers
/// again: a kept activation would be applied twice. A built-in slope already is the layer's activation, and other
/// kinds than these do not act per channel.
bool foldActivation(cv::Ptr<cv::dnn::ActivationLayer>& folded, float reluSlope,
                    const cv::Ptr<cv::dnn::ActivationLayer>& offered)
{
    if (!offered) {
        folded.reset();
        return false;
    }
    if (reluSlope >= 0 || (folded && folded != offered) || !foldableActivation(offered))
        return false;
    folded = offered;
    return true;
}

/// Leaky ReLU on every value, then the folded activation, over `channels` planes of `plane` values per item.
void postprocess(cv::Mat& output, float reluSlope, const cv::Ptr<cv::dnn::ActivationLayer>& activation, int items,
                 int channels, size_t plane)
{
    float* data = output.ptr<float>();
    if (reluSlope >= 0) {
        const size_t total = output.total();
        for (size_t k = 0; k < total; ++k)
            if (!(data[k] > 0))
                data[k] *= reluSlope;
    }
    if (activation)
        for (int n = 0; n < items; ++n) {
            float* item = data + static_cast<size_t>(n) * channels * plane;
            activation->forwardSlice(item, item, static_cast<int>(plane), plane, 0, channels);
        }
}

/// Key of the count of a depthwise layer's blobs at the end of the blobs, beside its other parameters.
const std::string depthwiseBlobsKey = std::string(depthwisePrefix) + "@blobs";

/// A layer's own parameters, and those of the depthwise layer made one with it (see `addDepthwiseParams`).
struct SplitParams {
    cv::dnn::LayerParams own;
    std::optional<cv::dnn::LayerParams> depthwise;
};

SplitParams splitDepthwiseParams(const cv::dnn::LayerParams& params)
{
    if (!params.has(depthwiseBlobsKey))
        return {params, std::nullopt};
    const std::string prefix = depthwisePrefix;
    SplitParams split;
    split.own.name = params.name;
    split.own.type = params.type;
    cv::dnn::LayerParams& depthwise = split.depthwise.emplace();
    depthwise.name = params.name + "/depthwise";
    depthwise.type = params.type;
    for (auto entry = params.begin(); entry != params.end(); ++entry) {
        if (entry->first == depthwiseBlobsKey)
            continue;
        if (entry->first.compare(0, prefix.size(), prefix) == 0)
            depthwise.set(entry->first.substr(prefix.size()), entry->second);
        else
            split.own.set(entry->first, entry->second);
    }
    const int count = params.get<int>(depthwiseBlobsKey);
    CV_Assert(count >= 0 && static_cast<size_t>(count) <= params.blobs.size());
    const auto own = params.blobs.end() - count;
    split.own.blobs.assign(params.blobs.begin(), own);
    depthwise.blobs.assign(own, params.blobs.end());
    return split;
}

class ConvolutionLayer final : public cv::dnn::Layer {
public:
    explicit ConvolutionLayer(const cv::dnn::LayerParams& params) : ConvolutionLayer(splitDepthwiseParams(params)) {}

private:
    explicit ConvolutionLayer(SplitParams&& split) : ConvolutionLayer(split.own, 0)
    {
        if (split.depthwise)
            depthwiseBefore_ = std::make_unique<ConvolutionLayer>(*split.depthwise);
    }

    ConvolutionLayer(const cv::dnn::LayerParams& params, int)
        : params_(params), stock_(cv::dnn::ConvolutionLayer::create(params)),
          reluSlope_(realParameter(params, "relu_slope", -1.f)), format_(params.get<int>("data_format", 0)),
          newMode_(takesFastPath(params)), residual_(params.get<bool>(residualKey, false)),
          xbl_(static_cast<size_t>(params.get<int>("xbl", 0)))
    {
        setParamsFrom(params);
        CV_Assert(!blobs.empty());
        const size_t extra = format_ >= 2 ? 1 : 0;
        if (extra)
            weightRange_ = blobs.back().ptr<float>();
        if (blobs.size() > 2 + extra)
            weightScales_ = blobs[blobs.size() - 1 - extra].ptr<float>();
    }

public:
    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override
    {
        // With a depthwise layer before it, the layer is fed by that layer's input, which is also its residual.
        CV_Assert(inputs.size() == (residual_ && !depthwiseBefore_ ? 2u : 1u));
        const bool inPlace = stock_->getMemoryShapes({depthwiseShape(inputs[0])}, requiredOutputs, outputs, internals);
        if (residual_ && (outputs.size() != 1 || inputs.back() != outputs[0]))
            CV_Error(cv::Error::StsBadSize, "A convolution's residual input differs in shape from its output");
        return inPlace && !depthwiseBefore_;
    }

    void finalize(cv::InputArrayOfArrays inputsArray, cv::OutputArrayOfArrays outputs) override
    {
        std::vector<cv::Mat> inputMats, outputMats;
        inputsArray.getMatVector(inputMats);
        outputs.getMatVector(outputMats);
        inputMats.resize(1);
        if (depthwiseBefore_) {
            depthwiseResult_.create(depthwiseShape(cv::dnn::shape(inputMats[0])), CV_32F);
            std::vector<cv::Mat> results{depthwiseResult_};
            depthwiseBefore_->finalize(inputMats, results);
            inputMats[0] = depthwiseResult_;
        }
        const cv::_InputArray inputs(inputMats);
        if (newMode_) {
            kernelMode_ = fastKernelMode(inputMats.at(0), outputMats.at(0));
            choosePads(inputMats.at(0), outputMats.at(0));
            if (kernelMode_ < 0)
                takeStockPath();
        }
        if (!newMode_)
            stock_->finalize(inputs, outputs);
        const int outputChannels = blobs[0].size[0];
        bias_.assign(static_cast<size_t>(outputChannels) + 2, 0.f);
        if (blobs.size() >= 2 && !blobs[1].empty())
            std::copy_n(blobs[1].ptr<float>(), outputChannels, bias_.begin());
        chooseDirectPath(inputMats.at(0), outputMats.at(0));
        tiled_ = depthwiseBefore_ && depthwiseBefore_->depthwise_ && tilesPayAfter(*depthwiseBefore_->depthwise_) &&
                 dense_ && dense_->shape().pointwise();
        if (tiled_)
            depthwiseResult_.release();
    }

    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override
    {
        return foldActivation(activation_, reluSlope_, layer);
    }

    void forward(cv::InputArrayOfArrays inputsArray, cv::OutputArrayOfArrays outputsArray,
                 cv::OutputArrayOfArrays internalsArray) override
    {
        std::vector<cv::Mat> inputs, outputs;
        inputsArray.getMatVector(inputs);
        outputsArray.getMatVector(outputs);
        const float* residual = residual_ ? inputs.back().ptr<float>() : nullptr;
        inputs.resize(1);
        cv::Mat& output = outputs[0];
        if (depthwiseBefore_ && !tiled_) {
            std::vector<cv::Mat> results{depthwiseResult_}, internals;
            depthwiseBefore_->forward(inputs, results, internals);
            inputs[0] = depthwiseResult_;
        }
        if (tiled_) {
            makeSlopes(dense_->shape().outChannels);
            const ConvolutionLayer& depthwise = *depthwiseBefore_;
            dense_->runAfterDepthwise(output.ptr<float>(), inputs[0].ptr<float>(), *depthwise.depthwise_,
                                      depthwise.blobs[0].ptr<float>(), depthwise.bias_.data(), weightScales_,
                                      bias_.data(), slopes_.empty() ? nullptr : slopes_.data(), residual);
            residual = nullptr;
        } else if (dense_) {
            makeSlopes(dense_->shape().outChannels);
            dense_->run(output.ptr<float>(), inputs[0].ptr<float>(), weightScales_, bias_.data(),
                        slopes_.empty() ? nullptr : slopes_.data(), residual);
            residual = nullptr;
        } else if (depthwise_) {
            depthwiseConvolution(*depthwise_, output.ptr<float>(), inputs[0].ptr<float>(), blobs[0].ptr<float>(),
                                 bias_.data());
        } else if (newMode_) {
            forwardFast(inputs[0], output, residual == nullptr);
        } else {
            stock_->forward(inputs, outputs, internalsArray);
        }
        const int items = output.size[0], channels = output.size[1];
        const size_t plane = output.total() / (static_cast<size_t>(items) * channels);
        if (residual) {
            float* data = output.ptr<float>();
            for (size_t k = 0, total = output.total(); k < total; ++k)
                data[k] += residual[k];
            // The fast kernel left its rectifier for after the sum.
            if (newMode_ && !slopes_.empty())
                for (int n = 0; n < items; ++n)
                    for (int c = 0; c < channels; ++c) {
                        float* values = data + (static_cast<size_t>(n) * channels + c) * plane;
                        for (size_t k = 0; k < plane; ++k)
                            if (!(values[k] > 0))
                                values[k] *= slopes_[static_cast<size_t>(c)];
                    }
        }
        if (!newMode_)
            postprocess(output, reluSlope_, activation_, items, channels, plane);
        outputsArray.assign(outputs);
    }

private:
    /// The shape of the depthwise layer's result for the layer's input, or the input's shape without that layer.
    cv::dnn::MatShape depthwiseShape(const cv::dnn::MatShape& input) const
    {
        if (!depthwiseBefore_)
            return input;
        std::vector<cv::dnn::MatShape> results, internals;
        depthwiseBefore_->getMemoryShapes({input}, 1, results, internals);
        CV_Assert(results.size() == 1);
        return results[0];
    }

    /// Output side of the fast convolution: (in - k + 1) / stride in valid mode, (in - 1) / stride + 1 in same mode.
    static int kernelOutputSide(int in, int kernel, int stride, bool valid)
    {
        if (valid)
            return in + 1 >= kernel ? (in + 1 - kernel) / stride : 0;
        return in == 0 ? 0 : (in - 1) / stride + 1;
    }

    /// 1 (valid) or 0 (same) when the kernel makes exactly the module's output, else -1. Both read tap k of output x
    /// at x * stride - pad + k.
    int fastKernelMode(const cv::Mat& input, const cv::Mat& output) const
    {
        if (input.dims != 4 || stock_->kernel_size.size() != 2)
            return -1;
        for (const int valid : {0, 1}) {
            const int height = kernelOutputSide(input.size[2], static_cast<int>(stock_->kernel_size[0]),
                                                static_cast<int>(stock_->strides[0]), valid == 1);
            const int width = kernelOutputSide(input.size[3], static_cast<int>(stock_->kernel_size[1]),
                                               static_cast<int>(stock_->strides[1]), valid == 1);
            if (height == output.size[2] && width == output.size[3])
                return valid;
        }
        return -1;
    }

    /// Leading pads: the stored ones, or those of the module's padding mode, which it works out only in its own
    /// finalize step (the larger half of an odd total goes after).
    void choosePads(const cv::Mat& input, const cv::Mat& output)
    {
        padsBegin_ = {stock_->pads_begin[0], stock_->pads_begin[1]};
        if (stock_->padMode.empty())
            return;
        for (int axis = 0; axis < 2; ++axis) {
            const int64_t kernel = static_cast<int64_t>((stock_->kernel_size[axis] - 1) * stock_->dilations[axis] + 1);
            const int64_t total =
                std::max<int64_t>(0, (output.size[2 + axis] - 1) * static_cast<int64_t>(stock_->strides[axis]) +
                                         kernel - input.size[2 + axis]);
            padsBegin_[axis] = static_cast<size_t>(total / 2);
        }
    }

    /// The stored weight of output r at depth m, decoded from the packed or coded form but not yet scaled.
    float storedWeight(size_t r, size_t m) const
    {
        const cv::Mat& stored = blobs[0];
        const size_t R = static_cast<size_t>(stored.size[0]), M = stored.total() / R;
        size_t index = r * M + m;
        if (xbl_ != 0) {
            const size_t w = m / xbl_ * xbl_, length = std::min(xbl_, M - w);
            index = w * R + (r / 8) * 8 * length + (m - w) * 8 + r % 8;
        }
        const float low = weightRange_ ? weightRange_[0] : 0.f;
        const float step = weightRange_ ? (weightRange_[1] - low) / (format_ == 3 ? 65536.f : 256.f) : 1.f;
        if (format_ == 2)
            return stored.ptr<std::uint8_t>()[index] * step + low;
        if (format_ == 3)
            return stored.ptr<std::uint16_t>()[index] * step + low;
        return stored.ptr<float>()[index];
    }

    /// Plain float weights from the packed or coded form, for shapes the fast kernel cannot make.
    void takeStockPath()
    {
        const cv::Mat& stored = blobs[0];
        const size_t R = static_cast<size_t>(stored.size[0]), M = stored.total() / R;
        cv::Mat plain(stored.dims, stored.size.p, CV_32F);
        float* out = plain.ptr<float>();
        for (size_t r = 0; r < R; ++r)
            for (size_t m = 0; m < M; ++m)
                out[r * M + m] = storedWeight(r, m) * (weightScales_ ? weightScales_[r] : 1.f);
        cv::dnn::LayerParams params = params_;
        params.blobs = {plain};
        if (blobs.size() > 1 && !blobs[1].empty())
            params.blobs.push_back(blobs[1]);
        stock_ = cv::dnn::ConvolutionLayer::create(params);
        newMode_ = false;
        format_ = 0;
        xbl_ = 0;
        weightScales_ = nullptr;
        weightRange_ = nullptr;
    }

    /// Without `activate`, the rectifier is left to the caller.
    void forwardFast(const cv::Mat& input, cv::Mat& output, bool activate)
    {
        // The assertions name the layer's parameters as its records do.
        const bool new_mode = newMode_;
        const int wformat = format_;
        CV_Assert(!(new_mode && input.size[0] != 1));
        const int ngroups = input.size[1] / blobs[0].size[1];
        const std::vector<size_t>& dilations = stock_->dilations;
        const cv::Size dilation(static_cast<int>(dilations.size() > 1 ? dilations[1] : 1),
                                static_cast<int>(dilations.empty() ? 1 : dilations[0]));
        CV_Assert(dilation.area() == 1 && ngroups == 1 && input.size[0] == 1 && wformat >= 0);
        CV_Assert(g_pfnconv != nullptr && kernelMode_ >= 0);
        makeSlopes(static_cast<size_t>(blobs[0].size[0]));
        postprocess_data record;
        record.slope = slopes_.empty() || !activate ? nullptr : slopes_.data();
        record.bias = bias_.data();
        record.scale = weightScales_;
        record.activation = CONV_LEAKY_RELU;
        const uint64_t kernelH = stock_->kernel_size[0], kernelW = stock_->kernel_size[1];
        gemm_params blocking{static_cast<int32_t>(8 * kernelW * kernelH), static_cast<int32_t>(xbl_)};
        g_pfnconv(output.ptr<float>(), input.ptr<float>(), reinterpret_cast<const float*>(blobs[0].data),
                  static_cast<uint64_t>(input.size[3]), static_cast<uint64_t>(input.size[2]),
                  static_cast<uint64_t>(input.size[1]), static_cast<uint64_t>(output.size[1]), kernelW, kernelH,
                  padsBegin_[1], padsBegin_[0], kernelMode_, stock_->strides[1], stock_->strides[0], &record, format_,
                  weightRange_, xbl_ ? &blocking : nullptr);
    }

    /// The leaky rectifier's factor of negative values per output channel, or none.
    void makeSlopes(size_t outputChannels)
    {
        slopes_.clear();
        if (reluSlope_ >= 0)
            slopes_.assign(outputChannels + 2, reluSlope_);
        else if (activation_)
            slopeFromActivation(static_cast<int>(outputChannels));
    }

    /// Depth of the packed product's blocks for this layer, as the product chooses it.
    size_t productDepthBlock(size_t K, size_t kernelArea) const
    {
        const size_t rounded = (K + 7) / 8 * 8;
        if (xbl_ != 0)
            return std::min(xbl_, rounded);
        const size_t granule = 8 * kernelArea;
        return std::min((std::min<size_t>(rounded, 256) + granule - 1) / granule * granule, rounded);
    }

    /// Layers that the direct kernels compute faster than the packed product or the stock layer: a fast layer whose
    /// depth the product takes in one block (the direct sums then equal the product's), and a depthwise layer.
    void chooseDirectPath(const cv::Mat& input, const cv::Mat& output)
    {
        dense_.reset();
        depthwise_.reset();
        if (!directConvolutionAvailable() || input.dims != 4 || output.dims != 4 || input.size[0] != 1 ||
            stock_->kernel_size.size() != 2 || blobs[0].dims < 2)
            return;
        for (const size_t dilation : stock_->dilations)
            if (dilation != 1)
                return;
        ConvolutionShape shape;
        shape.inChannels = static_cast<size_t>(input.size[1]);
        shape.inHeight = static_cast<size_t>(input.size[2]);
        shape.inWidth = static_cast<size_t>(input.size[3]);
        shape.outChannels = static_cast<size_t>(output.size[1]);
        shape.outHeight = static_cast<size_t>(output.size[2]);
        shape.outWidth = static_cast<size_t>(output.size[3]);
        shape.kernelHeight = stock_->kernel_size[0];
        shape.kernelWidth = stock_->kernel_size[1];
        shape.strideHeight = stock_->strides[0];
        shape.strideWidth = stock_->strides[1];
        if (shape.outHeight == 0 || shape.outWidth == 0 || shape.strideHeight == 0 || shape.strideWidth == 0)
            return;
        const size_t area = shape.kernelHeight * shape.kernelWidth;
        if (newMode_ && kernelMode_ >= 0) {
            if (static_cast<size_t>(blobs[0].size[0]) != shape.outChannels ||
                blobs[0].total() != shape.outChannels * shape.depth() || (format_ != 0 && xbl_ == 0) ||
                productDepthBlock(shape.depth(), area) < shape.depth())
                return;
            shape.padTop = padsBegin_[0];
            shape.padLeft = padsBegin_[1];
            dense_ = std::make_unique<DenseConvolution>(shape, [&](size_t o, size_t k) { return storedWeight(o, k); });
            return;
        }
        if (newMode_ || format_ != 0 || blobs[0].type() != CV_32F || blobs[0].dims != 4 || blobs[0].size[1] != 1 ||
            shape.inChannels != shape.outChannels || static_cast<size_t>(blobs[0].size[0]) != shape.outChannels)
            return;
        choosePads(input, output);
        shape.padTop = padsBegin_[0];
        shape.padLeft = padsBegin_[1];
        depthwise_ = std::make_unique<ConvolutionShape>(shape);
    }

    void slopeFromActivation(int outputChannels)
    {
        if (const auto relu = activation_.dynamicCast<cv::dnn::ReLULayer>()) {
            slopes_.assign(static_cast<size_t>(outputChannels) + 2, relu->negativeSlope);
        } else if (const auto prelu = activation_.dynamicCast<cv::dnn::ChannelsPReLULayer>()) {
            const cv::Mat& values = prelu->blobs[0];
            slopes_.assign(values.ptr<float>(), values.ptr<float>() + outputChannels);
            slopes_.push_back(slopes_.back());
            slopes_.push_back(slopes_.back());
        }
    }

    cv::dnn::LayerParams params_;
    cv::Ptr<cv::dnn::BaseConvolutionLayer> stock_;
    int kernelMode_ = -1;
    std::array<size_t, 2> padsBegin_{};
    float reluSlope_;
    int format_;
    bool newMode_;
    bool residual_;
    size_t xbl_;
    const float* weightScales_ = nullptr;
    const float* weightRange_ = nullptr;
    std::vector<float> bias_;
    std::vector<float> slopes_;
    cv::Ptr<cv::dnn::ActivationLayer> activation_;
    std::unique_ptr<DenseConvolution> dense_;
    std::unique_ptr<ConvolutionShape> depthwise_;
    /// The depthwise layer made one with this one, or none; its result when it is not summed by tiles.
    std::unique_ptr<ConvolutionLayer> depthwiseBefore_;
    cv::Mat depthwiseResult_;
    /// Both layers run tile by tile (`DenseConvolution::runAfterDepthwise`).
    bool tiled_ = false;
};

class InnerProductLayer final : public cv::dnn::Layer {
public:
    /// Float weights take the stock path in either mode.
    explicit InnerProductLayer(const cv::dnn::LayerParams& params)
        : reluSlope_(realParameter(params, "relu_slope", -1.f)), format_(params.get<int>("data_format", 0)),
          newMode_(takesFastPath(params) && format_ >= 2), axis_(params.get<int>("axis", 1)),
          outputs_(params.get<int>("num_output"))
    {
        setParamsFrom(params);
        // The assertions name the layer's parameters as its records do.
        CV_Assert(1 <= blobs.size() && blobs.size() <= 3);
        const int numOutput = outputs_;
        CV_Assert(numOutput > 0);
        const int innerSize = static_cast<int>(blobs[0].total() / static_cast<size_t>(numOutput));
        // NOLINTNEXTLINE(google-readability-casting): the text is the record's
        CV_Assert(blobs[0].dims >= 2 && (size_t)(innerSize * numOutput) == blobs[0].total());
        inner_ = innerSize;
        const bool bias = params.get<bool>("bias_term", true);
        // NOLINTNEXTLINE(google-readability-casting): the text is the record's
        CV_Assert(!bias || ((blobs.size() == 2 || blobs.size() == 3) && (size_t)numOutput == blobs[1].total()));
        if (newMode_) {
            CV_Assert(format_ >= 2 && blobs.size() == 3 && blobs[2].total() >= 2);
            weightRange_ = blobs[2].ptr<float>();
            weights_ = blobs[0].reshape(1, outputs_);
            padRows();
        } else {
            const int wformat = format_;
            CV_Assert(wformat == 0);
            CV_Assert(blobs[0].type() == CV_32FC1);
            weights_ = blobs[0].reshape(1, outputs_);
        }
        // A float zero bias whatever the weights' type: the sum is always float.
        bias_ = bias ? blobs[1].reshape(1, 1) : cv::Mat::zeros(1, outputs_, CV_32F);
        CV_Assert(bias_.type() == CV_32FC1);
    }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int,
                         std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>&) const override
    {
        CV_Assert(!inputs.empty());
        for (const auto& input : inputs) {
            const int axis = cv::dnn::normalize_axis(axis_, static_cast<int>(input.size()));
            CV_Assert(cv::dnn::total(input, axis) == inner_);
            cv::dnn::MatShape shape(input.begin(), input.begin() + axis);
            shape.push_back(outputs_);
            if (shape.size() == 1)
                shape.insert(shape.begin(), 1);
            outputs.push_back(shape);
        }
        return false;
    }

    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override
    {
        return foldActivation(activation_, reluSlope_, layer);
    }

    void forward(cv::InputArrayOfArrays inputsArray, cv::OutputArrayOfArrays outputsArray,
                 cv::OutputArrayOfArrays) override
    {
        std::vector<cv::Mat> inputs, outputs;
        inputsArray.getMatVector(inputs);
        outputsArray.getMatVector(outputs);
        for (size_t i = 0; i < inputs.size(); ++i) {
            const int axis = cv::dnn::normalize_axis(axis_, inputs[i].dims);
            const int outer = static_cast<int>(cv::dnn::total(cv::dnn::shape(inputs[i]), 0, axis));
            const cv::Mat srcMat = inputs[i].reshape(1, outer);
            cv::Mat dstMat = outputs[i].reshape(1, outer);
            const cv::Mat& weights = weights_;
            const cv::Mat& biasMat = bias_;
            // NOLINTNEXTLINE(google-readability-casting): the text is the record's
            CV_Assert(srcMat.dims == 2 && dstMat.rows == srcMat.rows && dstMat.cols == weights.rows &&
                      srcMat.type() == CV_32F &&
                      (biasMat.empty() || (biasMat.type() == srcMat.type() && biasMat.isContinuous() &&
                                           (int)biasMat.total() == dstMat.cols)));
            if (newMode_)
                forwardFast(srcMat, dstMat);
            else
                forwardStock(srcMat, dstMat);
            postprocess(dstMat, reluSlope_, activation_, outer, outputs_, 1);
        }
    }

private:
    /// Rows padded with zeros to a multiple of 8 columns, as the matrix-vector kernel reads them.
    void padRows()
    {
        const int padded = (weights_.cols + 7) / 8 * 8;
        if (padded == weights_.cols)
            return;
        cv::Mat wide = cv::Mat::zeros(weights_.rows, padded, weights_.type());
        weights_.copyTo(wide.colRange(0, weights_.cols));
        weights_ = wide.colRange(0, weights_.cols);
    }

    void forwardStock(const cv::Mat& source, cv::Mat& destination) const
    {
        // One item: the direct product, which sums in double precision as the library's product does (in another
        // order, which the rounding to float nearly always hides), without its set-up and blocking.
        if (source.rows == 1 && directConvolutionAvailable() && weights_.type() == CV_32F) {
            matrixTimesVector(destination.ptr<float>(), weights_.ptr<float>(), static_cast<size_t>(weights_.rows),
                              static_cast<size_t>(weights_.cols), weights_.step[0] / sizeof(float),
                              source.ptr<float>());
        } else {
            cv::gemm(source, weights_, 1.0, cv::Mat(), 0.0, destination, cv::GEMM_2_T);
        }
        for (int r = 0; r < destination.rows; ++r)
            destination.row(r) += bias_;
    }

    void forwardFast(const cv::Mat& srcMat, cv::Mat& destination) const
    {
        CV_Assert(srcMat.rows == 1);
        const cv::Mat& source = srcMat;
        const size_t pitch = weights_.step[0] / weights_.elemSize();
        std::vector<float> x(pitch, 0.f);
        const float* row = source.ptr<float>();
        double sum = 0;
        for (int k = 0; k < source.cols; ++k) {
            x[k] = row[k];
            sum += row[k];
        }
        std::vector<float> y(static_cast<size_t>(outputs_), 0.f);
        if (format_ == 2) {
            CV_Assert(g_pfngemva != nullptr);
            g_pfngemva(y.data(), weights_.ptr<std::uint8_t>(), x.data(), static_cast<uint64_t>(outputs_), pitch);
        } else {
            CV_Assert(format_ == 3);
            for (int j = 0; j < outputs_; ++j) {
                const std::uint16_t* codes = weights_.ptr<std::uint16_t>(j);
                double total = 0;
                for (int k = 0; k < source.cols; ++k)
                    total += static_cast<float>(codes[k]) * x[k];
                y[j] = static_cast<float>(total);
            }
        }
        const float low = weightRange_[0];
        const float scale = (weightRange_[1] - low) / (format_ == 3 ? 65536.f : 256.f);
        float* out = destination.ptr<float>();
        for (int j = 0; j < outputs_; ++j)
            out[j] = static_cast<float>(bias_.at<float>(j) + (low * sum + y[j] * scale));
    }

    float reluSlope_;
    int format_;
    bool newMode_;
    int axis_;
    int outputs_;
    int inner_ = 0;
    const float* weightRange_ = nullptr;
    cv::Mat weights_;
    cv::Mat bias_;
    cv::Ptr<cv::dnn::ActivationLayer> activation_;
};

/// A layer of the module that stands in for one of the library's own, `Stock`, and takes its output shapes from it.
template <typename Stock>
class StockBackedLayer : public cv::dnn::Layer {
public:
    explicit StockBackedLayer(const cv::dnn::LayerParams& params) : stock_(Stock::create(params))
    {
        setParamsFrom(params);
    }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int requiredOutputs,
                         std::vector<cv::dnn::MatShape>& outputs,
                         std::vector<cv::dnn::MatShape>& internals) const override
    {
        return stock_->getMemoryShapes(inputs, requiredOutputs, outputs, internals);
    }

protected:
    cv::Ptr<Stock> stock_;
};

/// The module's pooling, with 2 x 2 maximum pooling at stride 2 made by the direct kernel.
class PoolingLayer final : public StockBackedLayer<cv::dnn::PoolingLayer> {
public:
    explicit PoolingLayer(const cv::dnn::LayerParams& params) : StockBackedLayer(params)
    {
        const cv::String kind = params.get<cv::String>("pool", "max");
        maximum_ = kind == "max" || kind == "MAX";
    }

    void finalize(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs) override
    {
        stock_->finalize(inputs, outputs);
        std::vector<cv::Mat> in, out;
        inputs.getMatVector(in);
        outputs.getMatVector(out);
        const auto all = [](const std::vector<size_t>& values, size_t wanted) {
            return values.size() == 2 && values[0] == wanted && values[1] == wanted;
        };
        const auto none = [](const std::vector<size_t>& values) {
            return std::all_of(values.begin(), values.end(), [](size_t v) { return v == 0; });
        };
        direct_ = maximum_ && directConvolutionAvailable() && in.size() == 1 && out.size() == 1 && in[0].dims == 4 &&
                  out[0].dims == 4 && in[0].type() == CV_32F && !stock_->globalPooling && !stock_->computeMaxIdx &&
                  all(stock_->kernel_size, 2) && all(stock_->strides, 2) && none(stock_->pads_begin) &&
                  none(stock_->pads_end) && out[0].size[0] == in[0].size[0] && out[0].size[1] == in[0].size[1] &&
                  out[0].size[2] == in[0].size[2] / 2 && out[0].size[3] == in[0].size[3] / 2;
    }

    void forward(cv::InputArrayOfArrays inputsArray, cv::OutputArrayOfArrays outputsArray,
                 cv::OutputArrayOfArrays internalsArray) override
    {
        if (!direct_) {
            stock_->forward(inputsArray, outputsArray, internalsArray);
            return;
        }
        std::vector<cv::Mat> inputs, outputs;
        inputsArray.getMatVector(inputs);
        outputsArray.getMatVector(outputs);
        const cv::Mat& in = inputs[0];
        maxPool2x2(outputs[0].ptr<float>(), in.ptr<float>(), static_cast<size_t>(in.size[0]) * in.size[1],
                   static_cast<size_t>(in.size[2]), static_cast<size_t>(in.size[3]));
    }

private:
    bool maximum_ = false;
    bool direct_ = false;
};

/// The module's resizing, which resizes a picture whose planes are all equal (a grey picture made colour) once and
/// copies the result: each plane is resized on its own, so the planes come out the same bit for bit.
class ResizeLayer final : public StockBackedLayer<cv::dnn::ResizeLayer> {
public:
    explicit ResizeLayer(const cv::dnn::LayerParams& params) : StockBackedLayer(params) {}

    void finalize(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs) override
    {
        stock_->finalize(inputs, outputs);
    }

    void forward(cv::InputArrayOfArrays inputsArray, cv::OutputArrayOfArrays outputsArray,
                 cv::OutputArrayOfArrays internalsArray) override
    {
        std::vector<cv::Mat> inputs, outputs;
        inputsArray.getMatVector(inputs);
        outputsArray.getMatVector(outputs);
        if (inputs.size() != 1 || !equalPlanes(inputs[0]) || outputs.size() != 1 || outputs[0].dims != 4) {
            stock_->forward(inputsArray, outputsArray, internalsArray);
            return;
        }
        cv::Mat& out = outputs[0];
        const cv::Mat& in = inputs[0];
        std::vector<cv::Mat> first{cv::Mat({1, 1, in.size[2], in.size[3]}, in.type(), in.data)};
        std::vector<cv::Mat> firstOut{cv::Mat({1, 1, out.size[2], out.size[3]}, out.type(), out.data)};
        std::vector<cv::Mat> internals;
        stock_->forward(first, firstOut, internals);
        const size_t plane = out.total() / static_cast<size_t>(out.size[1]) * out.elemSize();
        for (int c = 1; c < out.size[1]; ++c)
            std::memcpy(out.data + static_cast<size_t>(c) * plane, out.data, plane);
    }

private:
    /// One item of several planes, each equal to the first byte for byte.
    static bool equalPlanes(const cv::Mat& in)
    {
        if (in.dims != 4 || in.size[0] != 1 || in.size[1] < 2 || !in.isContinuous())
            return false;
        const size_t plane = in.total() / static_cast<size_t>(in.size[1]) * in.elemSize();
        for (int c = 1; c < in.size[1]; ++c)
            if (std::memcmp(in.data + static_cast<size_t>(c) * plane, in.data, plane) != 0)
                return false;
        return true;
    }
};

template <typename T>
cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params)
{
    return cv::makePtr<T>(params);
}

} // namespace

void registerNetLayers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cv::dnn::LayerFactory::registerLayer(convolutionType(), create<ConvolutionLayer>);
        cv::dnn::LayerFactory::registerLayer(innerProductType(), create<InnerProductLayer>);
        cv::dnn::LayerFactory::registerLayer(poolingType(), create<PoolingLayer>);
        cv::dnn::LayerFactory::registerLayer(resizeType(), create<ResizeLayer>);
    });
}

void addDepthwiseParams(cv::dnn::LayerParams& params, const cv::dnn::LayerParams& depthwise)
{
    const std::string prefix = depthwisePrefix;
    for (auto entry = depthwise.begin(); entry != depthwise.end(); ++entry)
        params.set(prefix + entry->first, entry->second);
    params.set(depthwiseBlobsKey, static_cast<int>(depthwise.blobs.size()));
    params.blobs.insert(params.blobs.end(), depthwise.blobs.begin(), depthwise.blobs.end());
}

std::string factoryType(const std::string& storedType)
{
    if (storedType == "Convolution")
        return convolutionType();
    if (storedType == "InnerProduct")
        return innerProductType();
    if (storedType == "Pooling")
        return poolingType();
    if (storedType == "Resize")
        return resizeType();
    return storedType;
}

} // namespace vendrill
