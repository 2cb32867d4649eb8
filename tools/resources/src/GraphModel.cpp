/*
 * Turns a trained graph, stored as a JSON node list plus packed weight files, into layers of an
 * OpenCV network. Loading decodes the weights into named matrices; building then walks the nodes,
 * adds layers for each operation and records where its result comes out. Recorded shapes stay in
 * the graph's order (batch, height, width, channels), while image blobs in the net run batch,
 * channels, height, width, so filters, paddings and reshapes are reordered on the way. Anything
 * the code does not recognise ends in an exception, which can leave the net with some layers
 * already added. Two small helpers at the end add a colour transform and a resize without a graph.
 */
#include "resources/GraphModel.h"
#include "resources/ResourceFolder.h"

#include "base/WholeFile.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace vendrill::resources {
namespace {

[[noreturn]] void fail(const std::string& problem)
{
    throw std::runtime_error(problem);
}

// Each character adds six bits, and a byte is taken from the top as soon as eight are pending. For
// "UmVsdQ==", U is 20 and m is 38, so bits is 20 * 64 + 38 = 1318 with count 12; shifting right by
// 4 gives 82, the letter R. Decoding stops at the first "=", and leftover bits are dropped. Line
// breaks and spaces are rejected like any other foreign character.
std::string decodeBase64(const std::string& text)
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=')
            break;
        const size_t value = alphabet.find(c);
        if (value == std::string_view::npos)
            fail("Not base64: " + text);
        // Bits already written out are not cleared: they drift upwards, fall off the unsigned
        // value, and the mask with 0xff hides them meanwhile.
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return bytes;
}

// The first matrix is a header over the parameter itself, so it must not outlive this call; the
// conversion writes into a matrix of its own.
float halfToFloat(std::uint16_t half)
{
    cv::Mat source(1, 1, CV_16F, &half);
    cv::Mat value;
    source.convertTo(value, CV_32F);
    return value.at<float>(0);
}

// Takes one weight off the front of bytes and moves the view past it, so calls must follow the
// order of the manifest. The result owns its values. Two types come out: int32 stays CV_32S, which
// the readers of axes, paddings and target shapes rely on, and float32 becomes CV_32F however it
// was stored.
cv::Mat readWeight(const Json::Value& entry, std::string_view& bytes)
{
    std::vector<int> shape;
    for (const auto& size : entry["shape"])
        shape.push_back(size.asInt());
    size_t total = 1;
    for (const int size : shape)
        total *= static_cast<size_t>(size);
    // A scalar has an empty shape list. The product above is then 1, and the matrix gets one
    // dimension of size 1 to match.
    if (shape.empty())
        shape = {1};
    const std::string dtype = entry["dtype"].asString();
    const Json::Value& quantisation = entry["quantization"];
    // A quantised entry has two types: dtype is what the graph expects, the one inside
    // "quantization" is what lies in the file. The width in bytes follows the latter.
    const std::string stored = quantisation.isObject() ? quantisation["dtype"].asString() : dtype;
    // Unknown storage types also get width 4 here; they are turned down further below, not at this
    // point.
    const size_t width = stored == "float16" ? 2 : stored == "uint8" ? 1 : 4;
    if (bytes.size() < total * width)
        fail("The weights end before " + entry["name"].asString());
    const char* data = bytes.data();
    bytes.remove_prefix(total * width);
    if (dtype == "int32" && stored == "int32") {
        cv::Mat values(static_cast<int>(shape.size()), shape.data(), CV_32S);
        std::memcpy(values.data, data, total * 4);
        return values;
    }
    if (dtype != "float32")
        fail("Weights of type " + dtype + " are not known");
    cv::Mat values(static_cast<int>(shape.size()), shape.data(), CV_32F);
    float* out = values.ptr<float>();
    for (size_t k = 0; k < total; ++k) {
        if (stored == "float32") {
            // Copied bytewise because a weight can start at any offset in the packed bytes, for
            // example right after a uint8 weight of odd length.
            std::memcpy(&out[k], data + 4 * k, 4);
        } else if (stored == "float16") {
            std::uint16_t half;
            std::memcpy(&half, data + 2 * k, 2);
            out[k] = halfToFloat(half);
        } else if (stored == "uint8") {
            // Undoes the linear quantisation. With scale 0.5 and min -10, a stored 255 becomes
            // 117.5. The cast to unsigned char matters, since a plain char may be signed and would
            // turn 255 into -1.
            out[k] =
                static_cast<unsigned char>(data[k]) * quantisation["scale"].asFloat() + quantisation["min"].asFloat();
        } else {
            fail("Weights stored as " + stored + " are not known");
        }
    }
    return values;
}

// String attributes are base64 in the JSON. An absent attribute comes back as an empty string, not
// as an error, so callers have to check the value.
std::string stringAttribute(const Json::Value& node, const char* name)
{
    return decodeBase64(node["attr"][name]["s"].asString());
}

std::vector<int> listAttribute(const Json::Value& node, const char* name)
{
    std::vector<int> values;
    // The list's integers are read as text and then parsed, which accepts 64-bit integers written
    // as JSON strings. An absent list gives an empty vector.
    for (const auto& value : node["attr"][name]["list"]["i"])
        values.push_back(std::stoi(value.asString()));
    return values;
}

// The order is meaningful: callers expect "BiasAdd" first and the activation second.
std::vector<std::string> fusedOperations(const Json::Value& node)
{
    std::vector<std::string> operations;
    for (const auto& value : node["attr"]["fused_ops"]["list"]["s"])
        operations.push_back(decodeBase64(value.asString()));
    return operations;
}

/// The name of the tensor an input names: "node", "node:0" and "^node" (control edge) all mean the node.
std::string inputNode(const std::string& input)
{
    std::string name = input.front() == '^' ? input.substr(1) : input;
    const size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(0, colon);
}

// Holds the state of one build: each finished node's tensor under its graph name. A node's last
// layer gets the prefix and the plain node name, while helper layers before it carry a suffix such
// as "/conv", so a result can be found in the net by its node's name.
class GraphBuilder {
public:
    GraphBuilder(Net& net, const GraphModel& graph, const std::string& prefix)
        : net_(net), graph_(graph), prefix_(prefix)
    {}

    // Every placeholder is bound to the same input. The rest is placed in repeated passes: for a
    // chain A, B, C listed as C, B, A, the first pass places A, the second B, the third C. Results
    // count at once within a pass, so a list already in order needs one pass.
    std::map<std::string, GraphTensor> build(const GraphTensor& input)
    {
        for (const auto& node : graph_.nodes)
            if (node["op"].asString() == "Placeholder")
                tensors_[node["name"].asString()] = input;
        // Nodes may be listed before their inputs.
        std::vector<const Json::Value*> waiting;
        // Const nodes yield no layer; their values are looked up in the model's constants.
        for (const auto& node : graph_.nodes)
            if (node["op"].asString() != "Placeholder" && node["op"].asString() != "Const")
                waiting.push_back(&node);
        while (!waiting.empty()) {
            std::vector<const Json::Value*> later;
            for (const Json::Value* node : waiting) {
                if (ready(*node))
                    addNode(*node);
                else
                    later.push_back(node);
            }
            // A pass that placed nothing would repeat forever. The cause is a cycle, or an input
            // that is neither a node's result nor a loaded weight.
            if (later.size() == waiting.size())
                fail("The graph's nodes cannot be ordered, starting at " + (*later.front())["name"].asString());
            waiting = std::move(later);
        }
        return tensors_;
    }

private:
    // Control edges count as inputs too, since the "^" is stripped before the lookup.
    bool ready(const Json::Value& node) const
    {
        for (const auto& input : node["input"]) {
            const std::string name = inputNode(input.asString());
            if (!tensors_.count(name) && !graph_.constants.count(name))
                return false;
        }
        return true;
    }

    // The reference points into a std::map, whose entries stay put when others are inserted, so it
    // remains valid while the new node is stored.
    const GraphTensor& tensor(const Json::Value& node, int index) const
    {
        const std::string name = inputNode(node["input"][index].asString());
        const auto found = tensors_.find(name);
        if (found == tensors_.end())
            fail("Node " + node["name"].asString() + " takes " + name + " as a tensor");
        return found->second;
    }

    const cv::Mat& constant(const Json::Value& node, int index) const
    {
        const std::string name = inputNode(node["input"][index].asString());
        const auto found = graph_.constants.find(name);
        if (found == graph_.constants.end())
            fail("Node " + node["name"].asString() + " takes " + name + " as a constant");
        return found->second;
    }

    // The shape must be given in the graph's order, not the blob's. Pass spatial as false once the
    // blob no longer has separate channel, height and width axes to reorder. The result is the
    // layer's output 0.
    GraphTensor add(const Json::Value& node, const std::string& suffix, const std::string& type,
                    const cv::dnn::LayerParams& params, const std::vector<LayerPin>& inputs, std::vector<int> shape,
                    bool spatial = true)
    {
        const int id = net_.addLayer(prefix_ + node["name"].asString() + suffix, type, params, inputs);
        return GraphTensor{{id, 0}, std::move(shape), spatial};
    }

    // The order of the tests matters: Add with a constant second operand must be caught before the
    // general sum, which would look for that operand among the tensors and fail. Mul, Minimum and
    // Maximum have no such general form and end as unknown when their second operand is computed.
    void addNode(const Json::Value& node)
    {
        const std::string op = node["op"].asString();
        const std::string name = node["name"].asString();
        if (op == "_FusedConv2D" || op == "Conv2D" || op == "DepthwiseConv2dNative")
            tensors_[name] = convolution(node, op == "DepthwiseConv2dNative");
        else if ((op == "AddV2" || op == "Add" || op == "Mul") && isConstant(node, 1))
            tensors_[name] = channelAffine(node, op == "Mul");
        else if (op == "AddV2" || op == "Add")
            tensors_[name] = sum(node);
        else if ((op == "Minimum" || op == "Maximum") && isConstant(node, 1))
            tensors_[name] = clamp(node, op == "Minimum");
        else if (op == "Mean" || op == "Max")
            tensors_[name] = globalPool(node, op == "Max");
        else if (op == "_FusedMatMul")
            tensors_[name] = matMul(node);
        else if (op == "Softmax")
            tensors_[name] = softmax(node);
        else if (op == "Relu")
            tensors_[name] = add(node, "", "ReLU", {}, {tensor(node, 0).pin}, tensor(node, 0).shape);
        else if (op == "Sigmoid")
            tensors_[name] =
                add(node, "", "Sigmoid", {}, {tensor(node, 0).pin}, tensor(node, 0).shape, tensor(node, 0).spatial);
        else if (op == "Prelu")
            tensors_[name] = prelu(node, "", tensor(node, 0), constant(node, 1));
        else if (op == "MaxPool")
            tensors_[name] = maxPool(node);
        else if (op == "Pad")
            tensors_[name] = pad(node);
        else if (op == "Reshape")
            tensors_[name] = reshape(node);
        else if (op == "Identity")
            tensors_[name] = tensor(node, 0);
        else
            fail("Graph operation " + op + " (" + name + ") is not known");
    }

    /// Output side of a "SAME" or "VALID" window.
    static int outputSide(int input, int kernel, int stride, const std::string& padding)
    {
        // "SAME" rounds input / stride up, whatever the kernel; "VALID" counts the whole windows
        // that fit. With input 7, kernel 3 and stride 2 the results are 4 and 3.
        return padding == "SAME" ? (input + stride - 1) / stride : (input - kernel) / stride + 1;
    }

    // Adds the convolution and, when one is fused in, its Relu or Prelu as a second layer. Inputs
    // are the image, the filter, then the bias and the slopes. The filter has to be rearranged,
    // because the net wants outputs first and the graph stores them last.
    GraphTensor convolution(const Json::Value& node, bool depthwise)
    {
        const GraphTensor& x = tensor(node, 0);
        if (!x.spatial)
            fail("Convolution " + node["name"].asString() + " after a reshape");
        const cv::Mat& filter = constant(node, 1); // height, width, in, out (or multiplier)
        const int kh = filter.size[0], kw = filter.size[1], in = filter.size[2], m = filter.size[3];
        const std::vector<int> strides = listAttribute(node, "strides");
        const std::vector<int> dilations = listAttribute(node, "dilations");
        const std::string padding = stringAttribute(node, "padding");
        if (padding != "SAME" && padding != "VALID")
            fail("Padding " + padding + " is not known");
        if (in != x.shape[3])
            fail("Filter of " + node["name"].asString() + " does not fit its input");
        // Depthwise filters give m outputs for each input channel: 8 channels with multiplier 2
        // make 16 outputs, each reading one channel, hence the 1 in the blob's second dimension.
        const int outputs = depthwise ? in * m : m;
        cv::Mat weights(std::vector<int>{outputs, depthwise ? 1 : in, kh, kw}, CV_32F);
        const float* f = filter.ptr<float>();
        float* w = weights.ptr<float>();
        for (int i = 0; i < kh; ++i)
            for (int j = 0; j < kw; ++j)
                for (int c = 0; c < in; ++c)
                    for (int o = 0; o < m; ++o) {
                        // For a 3 x 3 filter with 2 inputs and 4 outputs, i = 1, j = 2, c = 1, o =
                        // 3 is read at ((1 * 3 + 2) * 2 + 1) * 4 + 3 = 47 and written at ((3 * 2 +
                        // 1) * 3 + 1) * 3 + 2 = 68.
                        const float value = f[((i * kw + j) * in + c) * m + o];
                        if (depthwise)
                            w[((c * m + o) * kh + i) * kw + j] = value;
                        else
                            w[((o * in + c) * kh + i) * kw + j] = value;
                    }
        cv::dnn::LayerParams params;
        params.set("kernel_h", kh);
        params.set("kernel_w", kw);
        params.set("stride_h", strides.size() == 4 ? strides[1] : 1);
        params.set("stride_w", strides.size() == 4 ? strides[2] : 1);
        if (dilations.size() == 4 && (dilations[1] != 1 || dilations[2] != 1)) {
            params.set("dilation_h", dilations[1]);
            params.set("dilation_w", dilations[2]);
        }
        params.set("pad_mode", padding);
        params.set("num_output", outputs);
        if (depthwise)
            params.set("group", in);
        const std::vector<std::string> fused =
            node["op"].asString() == "_FusedConv2D" ? fusedOperations(node) : std::vector<std::string>{};
        const bool biased = !fused.empty() && fused[0] == "BiasAdd";
        params.set("bias_term", biased);
        params.blobs = {weights};
        // The reshape makes a one-row view of the constant; the clone keeps the layer's blob from
        // sharing memory with the loaded model.
        if (biased)
            params.blobs.push_back(constant(node, 2).reshape(1, 1).clone());
        const std::vector<int> shape{1, outputSide(x.shape[1], kh, strides[1], padding),
                                     outputSide(x.shape[2], kw, strides[2], padding), outputs};
        GraphTensor result = add(node, fused.size() > 1 ? "/conv" : "", "Convolution", params, {x.pin}, shape);
        if (fused.size() > 1 && fused[1] == "Relu")
            return add(node, "", "ReLU", {}, {result.pin}, shape);
        if (fused.size() > 1 && fused[1] == "Prelu")
            return prelu(node, "", result, constant(node, 3));
        if (fused.size() > 1 || (!fused.empty() && !biased))
            fail("Fused operations of " + node["name"].asString() + " are not known");
        return result;
    }

    // Serves both a separate Prelu node and one fused into a convolution. One slope per channel is
    // required, so slopes that also vary over height and width are refused. Channels are the last
    // entry of the shape whether or not the tensor is spatial.
    GraphTensor prelu(const Json::Value& node, const std::string& suffix, const GraphTensor& x, const cv::Mat& alpha)
    {
        if (alpha.total() != static_cast<size_t>(x.shape.back()))
            fail("Slopes of " + node["name"].asString() + " do not fit its channels");
        cv::dnn::LayerParams params;
        params.blobs = {alpha.reshape(1, 1).clone()};
        return add(node, suffix, "PReLU", params, {x.pin}, x.shape, x.spatial);
    }

    // There is no broadcasting: both shapes must be equal in full.
    GraphTensor sum(const Json::Value& node)
    {
        const GraphTensor& a = tensor(node, 0);
        const GraphTensor& b = tensor(node, 1);
        if (a.shape != b.shape)
            fail("Sum " + node["name"].asString() + " of different shapes");
        cv::dnn::LayerParams params;
        params.set("operation", "sum");
        return add(node, "", "Eltwise", params, {a.pin, b.pin}, a.shape, a.spatial);
    }

    bool isConstant(const Json::Value& node, int index) const
    {
        return graph_.constants.count(inputNode(node["input"][index].asString())) != 0;
    }

    /// Tensor times, or plus, one value per channel.
    GraphTensor channelAffine(const Json::Value& node, bool multiply)
    {
        const GraphTensor& x = tensor(node, 0);
        const cv::Mat values = constant(node, 1).reshape(1, 1);
        const int channels = x.shape.back();
        if (values.total() != static_cast<size_t>(channels))
            fail("Constant of " + node["name"].asString() + " does not have one value per channel");
        cv::dnn::LayerParams params;
        params.set("bias_term", !multiply);
        // The Scale layer computes x * w + b along the channels. For a product w is the constant
        // and there is no b; for a sum w is all ones and b, pushed next, is the constant.
        params.blobs = {multiply ? values.clone() : cv::Mat(1, channels, CV_32F, cv::Scalar(1.f))};
        if (!multiply)
            params.blobs.push_back(values.clone());
        return add(node, "", "Scale", params, {x.pin}, x.shape, x.spatial);
    }

    /// min(x, c) or max(x, c) for a single constant c.
    GraphTensor clamp(const Json::Value& node, bool upper)
    {
        // The ReLU6 layer limits to any range, so the open end is set to the largest float.
        // Minimum with 6 keeps values up to 6; Maximum with 0 keeps values from 0 up.
        const GraphTensor& x = tensor(node, 0);
        const cv::Mat& bound = constant(node, 1);
        if (bound.total() != 1)
            fail("Bound of " + node["name"].asString() + " is not one value");
        const float value = bound.ptr<float>()[0];
        cv::dnn::LayerParams params;
        params.set("min_value", upper ? -std::numeric_limits<float>::max() : value);
        params.set("max_value", upper ? value : std::numeric_limits<float>::max());
        return add(node, "", "ReLU6", params, {x.pin}, x.shape, x.spatial);
    }

    /// The mean or the greatest value over height and width, without kept dimensions.
    GraphTensor globalPool(const Json::Value& node, bool greatest)
    {
        const GraphTensor& x = tensor(node, 0);
        const cv::Mat& axes = constant(node, 1);
        // The axes must be exactly 1 and 2 in that order, height and width in the graph's
        // numbering.
        const bool spatialAxes = axes.total() == 2 && axes.ptr<int>()[0] == 1 && axes.ptr<int>()[1] == 2;
        if (!x.spatial || !spatialAxes || node["attr"]["keep_dims"]["b"].asBool())
            fail(node["op"].asString() + " " + node["name"].asString() + " is not over height and width");
        cv::dnn::LayerParams params;
        params.set("pool", greatest ? "MAX" : "AVE");
        params.set("global_pooling", true);
        // With height and width reduced to one value there is nothing left to reorder, so the
        // result counts as not spatial and can feed a product or a softmax.
        return add(node, "", "Pooling", params, {x.pin}, {1, x.shape[3]}, false);
    }

    // Multiplies a row of inputs by the kernel and adds the bias. A bias is mandatory here, and
    // the input must already have two dimensions whose second equals the kernel's rows.
    GraphTensor matMul(const Json::Value& node)
    {
        const GraphTensor& x = tensor(node, 0);
        const cv::Mat& kernel = constant(node, 1); // inputs x outputs
        const std::vector<std::string> fused = fusedOperations(node);
        if (node["attr"]["transpose_a"]["b"].asBool() || node["attr"]["transpose_b"]["b"].asBool() || fused.empty() ||
            fused[0] != "BiasAdd" || kernel.dims != 2 || x.shape.size() != 2 || kernel.size[0] != x.shape[1])
            fail("Product " + node["name"].asString() + " is not known");
        cv::dnn::LayerParams params;
        params.set("num_output", kernel.size[1]);
        // InnerProduct wants one row per output, so a 128 x 10 kernel is passed as 10 x 128. Its
        // bias is on by default, which fits the second blob.
        params.blobs = {cv::Mat(kernel.t()), constant(node, 2).reshape(1, 1).clone()};
        const std::vector<int> shape{1, kernel.size[1]};
        GraphTensor result =
            add(node, fused.size() > 1 ? "/product" : "", "InnerProduct", params, {x.pin}, shape, false);
        if (fused.size() > 1 && fused[1] == "Relu")
            return add(node, "", "ReLU", {}, {result.pin}, shape, false);
        if (fused.size() > 1)
            fail("Fused operations of " + node["name"].asString() + " are not known");
        return result;
    }

    // Works along the last axis of the recorded shape, for example axis 1 of {1, 10}. In an image
    // that index would be the blob's width instead of its channels, hence the refusal.
    GraphTensor softmax(const Json::Value& node)
    {
        const GraphTensor& x = tensor(node, 0);
        if (x.spatial)
            fail("Softmax " + node["name"].asString() + " over an image");
        cv::dnn::LayerParams params;
        params.set("axis", static_cast<int>(x.shape.size()) - 1);
        return add(node, "", "Softmax", params, {x.pin}, x.shape, false);
    }

    GraphTensor maxPool(const Json::Value& node)
    {
        const GraphTensor& x = tensor(node, 0);
        const std::vector<int> size = listAttribute(node, "ksize");
        const std::vector<int> strides = listAttribute(node, "strides");
        const std::string padding = stringAttribute(node, "padding");
        cv::dnn::LayerParams params;
        params.set("pool", "MAX");
        // The lists run batch, height, width, channels, so indices 1 and 2 are the sides.
        params.set("kernel_h", size[1]);
        params.set("kernel_w", size[2]);
        params.set("stride_h", strides[1]);
        params.set("stride_w", strides[2]);
        params.set("pad_mode", padding);
        const std::vector<int> shape{1, outputSide(x.shape[1], size[1], strides[1], padding),
                                     outputSide(x.shape[2], size[2], strides[2], padding), x.shape[3]};
        return add(node, "", "Pooling", params, {x.pin}, shape);
    }

    GraphTensor pad(const Json::Value& node)
    {
        const GraphTensor& x = tensor(node, 0);
        const cv::Mat& paddings = constant(node, 1); // (before, after) for N, H, W, C
        if (paddings.total() != 8 || !x.spatial)
            fail("Padding " + node["name"].asString() + " is not of a 4-dimensional tensor");
        const int* p = paddings.ptr<int>();
        const int order[4] = {0, 3, 1, 2}; // our N, C, H, W in the graph's axes
        std::vector<int> ours;
        for (const int axis : order) {
            // With pairs N (0, 0), H (1, 2), W (3, 4), C (0, 5) the layer receives 0, 0, 0, 5, 1,
            // 2, 3, 4. The recorded shape below grows in the graph's order, without this
            // permutation.
            ours.push_back(p[2 * axis]);
            ours.push_back(p[2 * axis + 1]);
        }
        cv::dnn::LayerParams params;
        params.set("paddings", cv::dnn::DictValue::arrayInt(ours.data(), 8));
        params.set("value", 0.0);
        std::vector<int> shape = x.shape;
        for (int axis = 0; axis < 4; ++axis)
            shape[axis] += p[2 * axis] + p[2 * axis + 1];
        return add(node, "", "Padding", params, {x.pin}, shape);
    }

    /// The graph's order is height, width, channels: our blob is permuted to it first.
    GraphTensor reshape(const Json::Value& node)
    {
        // A copy, since x may be replaced by the permuted tensor below.
        GraphTensor x = tensor(node, 0);
        const cv::Mat& target = constant(node, 1);
        size_t total = 1;
        for (const int size : x.shape)
            total *= static_cast<size_t>(size);
        std::vector<int> shape(target.ptr<int>(), target.ptr<int>() + target.total());
        size_t known = 1;
        int unknown = -1;
        for (size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] == -1)
                unknown = static_cast<int>(i);
            else
                known *= static_cast<size_t>(shape[i]);
        }
        // A size of -1 takes whatever is left: {1, 4, 4, 8} holds 128 values, so target {1, -1, 4}
        // becomes {1, 32, 4}.
        if (unknown >= 0)
            shape[unknown] = static_cast<int>(total / known);
        // Without the permutation the values would be flattened channel by channel and later
        // weights would meet the wrong ones. For a 1 x 1 image both orders are the same and the
        // extra layer is spared.
        if (x.spatial && x.shape[1] * x.shape[2] > 1) {
            cv::dnn::LayerParams permute;
            const int order[4] = {0, 2, 3, 1};
            permute.set("order", cv::dnn::DictValue::arrayInt(order, 4));
            x = add(node, "/order", "Permute", permute, {x.pin}, x.shape);
        }
        cv::dnn::LayerParams params;
        params.set("dim", cv::dnn::DictValue::arrayInt(shape.data(), static_cast<int>(shape.size())));
        // The result is marked as not spatial even with four dimensions, so convolutions and
        // paddings refuse it.
        return add(node, "", "Reshape", params, {x.pin}, shape, false);
    }

    Net& net_;
    const GraphModel& graph_;
    std::string prefix_;
    std::map<std::string, GraphTensor> tensors_;
};

} // namespace

// Weight paths are taken relative to the JSON file's folder. A name that appears twice keeps its
// last value.
GraphModel loadGraphModel(const std::string& jsonPath)
{
    const Json::Value root = readJsonFile(jsonPath);
    GraphModel model;
    model.nodes = root["modelTopology"]["node"];
    const std::filesystem::path folder = std::filesystem::path(jsonPath).parent_path();
    for (const auto& group : root["weightsManifest"]) {
        std::string bytes;
        // A group's files are joined before any weight is read, since one weight may begin in one
        // file and end in the next.
        for (const auto& path : group["paths"])
            bytes += readFile((folder / path.asString()).string());
        // A view into bytes that shrinks with each weight; bytes must stay unchanged until the
        // group is done.
        std::string_view rest(bytes);
        for (const auto& entry : group["weights"])
            model.constants[entry["name"].asString()] = readWeight(entry, rest);
        // Leftover bytes mean that the list and the data disagree, in which case earlier weights
        // may have been cut at the wrong places.
        if (!rest.empty())
            fail("The weights of " + jsonPath + " are longer than their list");
    }
    return model;
}

// The returned map holds every placed node, intermediate ones included, under graph names without
// the prefix. The prefix goes into the layer names alone, so different prefixes keep two graphs
// apart in one net.
std::map<std::string, GraphTensor> addGraph(Net& net, const GraphModel& graph, const GraphTensor& input,
                                            const std::string& prefix)
{
    return GraphBuilder(net, graph, prefix).build(input);
}

// Applies a 3 x 3 matrix to each pixel as a 1 x 1 convolution: output channel r is the sum of
// gains(r, c) times input channel c, plus offsets(r). Gains must hold nine values. The reshapes
// copy nothing, so these blobs share the caller's data.
int addColourMap(Net& net, const std::string& name, const cv::Mat& gains, const cv::Mat& offsets, LayerPin input)
{
    cv::dnn::LayerParams params;
    params.blobs = {gains.reshape(1, std::vector<int>{3, 3, 1, 1}), offsets.reshape(1, 1)};
    params.set("kernel_size", 1);
    params.set("num_output", 3);
    return net.addLayer(name, "Convolution", params, {input});
}

// Both sides are set to the same length, so an image that is not square gets stretched. The
// layer's name is fixed and takes no prefix.
int addSquareResize(Net& net, int side, LayerPin input)
{
    cv::dnn::LayerParams params;
    params.set("width", side);
    params.set("height", side);
    params.set("interpolation", "opencv_linear");
    return net.addLayer("resize", "Resize", params, {input});
}

} // namespace vendrill::resources
