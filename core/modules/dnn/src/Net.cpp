/*
 * Holds a network as an editable graph of layer records and runs it through an OpenCV DNN network
 * built from those records on demand. Reading a network, adding a layer or naming the inputs
 * changes the graph and calls invalidate, which drops the built network and its results. The next
 * forward then builds again: it picks the layers that the outputs depend on, merges some
 * convolutions with their neighbours, adds the layers after their producers and feeds the stored
 * input blobs. Names of merged layers are remembered, so that forward can rebuild with the layers
 * apart when one of them is asked for.
 */
#include "dnn/Net.h"

#include "DirectConvolution.h"
#include "Layers.h"
#include "NetFormat.h"
#include "base/Check.h"
#include "base/WholeFile.h"

#include <opencv2/dnn/shape_utils.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vendrill {

Net::Net()
{
    // Record 0 stands for the network's inputs: a pin {0, n} reads input n. As it is there from
    // the start, ids given by addLayer begin at 1.
    LayerRecord& input = graph_.layers[0];
    input.name = "_input";
    input.params.name = input.name;
    graph_.nameIndex[input.name] = 0;
}

bool Net::read(const char* path)
{
    if (!path)
        return false;
    const std::optional<std::string> bytes = tryReadFile(path);
    return bytes && read(bytes->data(), bytes->size());
}

bool Net::read(const char* data, size_t size)
{
    if (!data || size == 0)
        return false;
    try {
        // The graph is replaced only when parsing returns. Stored input blobs, kept names and the
        // fusing flag outlive a successful read, because invalidate leaves them alone.
        graph_ = readNetGraph(std::string_view(data, size), graph_);
    } catch (const std::exception& error) {
        LOG(WARNING) << error.what();
        return false;
    }
    invalidate();
    return true;
}

std::string Net::serialize(int quant) const
{
    return writeNetGraph(graph_, quant);
}

bool Net::write(const char* path, int quant) const
{
    // Only a std::runtime_error becomes false; other exceptions reach the caller.
    try {
        writeFileAtomically(path, serialize(quant));
        return true;
    } catch (const std::runtime_error& error) {
        LOG(WARNING) << error.what();
        return false;
    }
}

int Net::addLayer(const std::string& name, const std::string& type, const cv::dnn::LayerParams& params,
                  const std::vector<LayerPin>& inputs)
{
    if (graph_.nameIndex.count(name))
        throw std::invalid_argument("The network already has a layer \"" + name + "\"");
    // The map is ordered by id, so this is one past the highest id in use, even when the ids have
    // gaps.
    const int id = graph_.layers.rbegin()->first + 1;
    LayerRecord record;
    record.id = id;
    record.name = name;
    record.type = type;
    record.params = params;
    record.params.name = name;
    record.params.type = type;
    record.inputs = inputs;
    // Producers must already be in the graph, so a network made through this method alone can't
    // contain a loop.
    for (const auto& [producer, output] : inputs) {
        auto found = graph_.layers.find(producer);
        if (found == graph_.layers.end() || output < 0)
            throw std::invalid_argument("Layer \"" + name + "\" is fed by a missing output");
        record.producers.insert(producer);
        found->second.usedOutputs.insert(output);
        // One entry per pin, not per reader: a layer 7 that reads {3, 0} twice leaves producers
        // {3} but two entries in layer 3's consumers. The fusing checks count on this when they
        // ask for exactly one consumer.
        found->second.consumers.emplace_back(id, output);
    }
    graph_.layers[id] = std::move(record);
    graph_.nameIndex[name] = id;
    invalidate();
    return id;
}

void Net::setInputNames(const std::vector<std::string>& names)
{
    // A name's position is its input number: the pin {0, 1} reads the second name.
    graph_.inputNames = names;
    invalidate();
}

int Net::layerId(const std::string& name) const
{
    const auto found = graph_.nameIndex.find(name);
    if (found == graph_.nameIndex.end())
        throw std::out_of_range("The network has no layer \"" + name + "\"");
    return found->second;
}

void Net::invalidate()
{
    // The set of built layers is left as it is, since build looks at it only while this flag is
    // true. Input blobs are kept too, and build hands them to the new network.
    built_ = false;
    inner_ = cv::dnn::Net();
    results_.clear();
    fusedNames_.clear();
}

namespace {

/// Whether an Eltwise record only adds its inputs, as a convolution's residual sum does.
bool plainSum(const LayerRecord& record)
{
    if (record.type != "Eltwise" || record.inputs.size() != 2)
        return false;
    // Any other parameter might change the arithmetic, so its mere presence rules the record out.
    // A record without an operation passes, as the module's Eltwise adds by default.
    for (auto entry = record.params.begin(); entry != record.params.end(); ++entry) {
        const std::string& key = entry->first;
        if (key == "operation" ? entry->second.get<cv::String>() != "sum" : key != newModeKey)
            return false;
    }
    return true;
}

/// Whether a record is a convolution of plain float weights whose outputs each read one input channel, as a
/// depthwise one does, and that our layer makes without the fast path.
bool plainDepthwise(const LayerRecord& record)
{
    if (record.type != "Convolution" || record.newMode || record.inputs.size() != 1 || record.params.blobs.empty() ||
        record.params.blobs.size() > 2 || record.params.has("relu_slope") || record.params.get<int>("data_format", 0))
        return false;
    const cv::Mat& weights = record.params.blobs[0];
    // In the module's layout the weights are outputs x input channels per group x height x width,
    // so size 1 is what each output reads.
    return weights.dims == 4 && weights.size[1] == 1 && weights.type() == CV_32F;
}

} // namespace

// Maps a convolution's id to that of the depthwise layer before it, looking only at convolutions
// already paired with a sum. With depthwise 4 reading {2, 0}, convolution 5 reading {4, 0} and sum
// 6 adding {5, 0} and {2, 0}, the result is 5 -> 4.
std::map<int, int> Net::depthwiseBefore(const std::map<int, int>& residualSums) const
{
    std::map<int, int> before;
    if (!directConvolutionAvailable())
        return before;
    for (const auto& [conv, sum] : residualSums) {
        const LayerRecord& record = graph_.layers.at(conv);
        const auto [producer, output] = record.inputs.at(0);
        const auto found = graph_.layers.find(producer);
        if (producer == 0 || output != 0 || found == graph_.layers.end() || !plainDepthwise(found->second))
            continue;
        const LayerRecord& depthwise = found->second;
        const LayerRecord& adder = graph_.layers.at(sum);
        const LayerPin residual = adder.inputs[adder.inputs[0].first == conv ? 1 : 0];
        // A second reader would lose its input once the depthwise layer is merged away. The
        // residual must match in both producer and output number, because the merged layer gets a
        // single input for both uses.
        if (depthwise.consumers.size() != 1 || residual != depthwise.inputs[0] ||
            std::find(kept_.begin(), kept_.end(), depthwise.name) != kept_.end())
            continue;
        before[conv] = producer;
    }
    return before;
}

// Maps a convolution's id to that of the sum it merges into. As the sum is the convolution's sole
// reader, the sum's other input can't depend on the convolution, so merging creates no loop.
std::map<int, int> Net::residualSums() const
{
    std::map<int, int> fused;
    if (!fuseResiduals_)
        return fused;
    const auto kept = [&](const std::string& name) {
        return std::find(kept_.begin(), kept_.end(), name) != kept_.end();
    };
    for (const auto& [id, sum] : graph_.layers) {
        if (!plainSum(sum) || kept(sum.name))
            continue;
        for (const auto& [producer, output] : sum.inputs) {
            const auto found = graph_.layers.find(producer);
            if (producer == 0 || found == graph_.layers.end())
                continue;
            const LayerRecord& conv = found->second;
            const LayerPin other = sum.inputs[sum.inputs[0].first == producer ? 1 : 0];
            if (output != 0 || other.first == producer || conv.type != "Convolution" || conv.inputs.size() != 1 ||
                conv.consumers.size() != 1 || conv.params.has("relu_slope") || kept(conv.name))
                continue;
            fused[producer] = id;
            // A sum takes in one convolution at most. If sum 9 adds convolutions 7 and 8 and both
            // qualify, 7, as the first input, is merged, and 8 stays a layer that supplies the
            // residual.
            break;
        }
    }
    return fused;
}

// Collects the ids of the named layers and of all that they read, without record 0. An empty
// result means "every layer" to build; one unknown name is enough to cause it.
std::set<int> Net::layersFor(const std::vector<std::string>& outputs) const
{
    std::set<int> needed;
    std::vector<int> open;
    for (const std::string& name : outputs) {
        // An output may be named "layer.1". The full name is tried first, so a layer whose own
        // name has a dot is still found.
        const size_t dot = name.rfind('.');
        auto found = graph_.nameIndex.find(name);
        if (found == graph_.nameIndex.end() && dot != std::string::npos)
            found = graph_.nameIndex.find(name.substr(0, dot));
        // The module itself refuses a name that no layer has.
        if (found == graph_.nameIndex.end())
            return {};
        open.push_back(found->second);
    }
    while (!open.empty()) {
        const int id = open.back();
        open.pop_back();
        // Skipping ids already in the set visits shared producers once and ends the walk even if
        // layers form a loop.
        if (id == 0 || !needed.insert(id).second)
            continue;
        for (const auto& [producer, output] : graph_.layers.at(id).inputs)
            open.push_back(producer);
    }
    return needed;
}

// Returns the graph's input number -> its place among the inputs given to the module. With names
// a, b, c and only 0 and 2 read, the module gets a, c and the map is 0 -> 0, 2 -> 1.
std::map<int, int> Net::setInnerInputs(const std::set<int>& needed)
{
    // The module wants every input read by a layer: inputs that none reads are accepted and ignored.
    std::set<int> readInputs;
    for (const auto& [id, record] : graph_.layers)
        for (const auto& [producer, output] : record.inputs)
            if (producer == 0 && (needed.empty() || needed.count(id) > 0))
                readInputs.insert(output);
    std::map<int, int> index;
    innerInputs_.clear();
    for (const int input : readInputs) {
        index[input] = static_cast<int>(innerInputs_.size());
        innerInputs_.push_back(graph_.inputNames.at(static_cast<size_t>(input)));
    }
    inner_.setInputsNames(std::vector<cv::String>(innerInputs_.begin(), innerInputs_.end()));
    return index;
}

/// A convolution read only by a residual sum becomes one layer with it, under the sum's name, fed by the
/// convolution's input and the sum's other input. A depthwise convolution read only by such a convolution, whose sum
/// adds the depthwise layer's own input, joins them: the layer is then fed by that input alone.
struct Net::Fusions {
    std::map<int, int> convolutions; ///< convolution id -> its sum's id
    std::map<int, int> depthwise;    ///< convolution id -> the depthwise layer's id
    std::map<int, int> sums;         ///< sum id -> its convolution's id
    std::set<int> joined;            ///< the depthwise layers' ids
};

// The depthwise search starts from the residual sums, so they come first. The names gathered here
// are those that hidesOutputs looks up, so they must match the plan that build uses.
Net::Fusions Net::planFusions()
{
    Fusions fusions;
    fusions.convolutions = residualSums();
    fusions.depthwise = depthwiseBefore(fusions.convolutions);
    fusedNames_.clear();
    for (const auto& [conv, sum] : fusions.convolutions) {
        fusions.sums[sum] = conv;
        fusedNames_.insert(graph_.layers.at(conv).name);
        fusedNames_.insert(graph_.layers.at(sum).name);
    }
    for (const auto& [conv, depthwise] : fusions.depthwise) {
        fusions.joined.insert(depthwise);
        fusedNames_.insert(graph_.layers.at(depthwise).name);
    }
    return fusions;
}

// Adds one record to the module, or returns false with nothing changed while a producer is still
// to be added. A sum's record stands for its whole merged group: the parameters come from the
// convolution, the name and id from the sum.
bool Net::addInnerLayer(const LayerRecord& record, const Fusions& fusions, const std::map<int, int>& innerInputIndex,
                        std::map<int, int>& innerIds)
{
    const auto fused = fusions.sums.find(record.id);
    const LayerRecord& made = fused == fusions.sums.end() ? record : graph_.layers.at(fused->second);
    std::vector<LayerPin> inputs = made.inputs;
    const auto depthwise = fused == fusions.sums.end() ? fusions.depthwise.end() : fusions.depthwise.find(made.id);
    // With a depthwise layer, its one input serves as source and residual. Otherwise the sum's
    // other operand goes after the convolution's own input, as the second input that the residual
    // flag announces.
    if (depthwise != fusions.depthwise.end())
        inputs = graph_.layers.at(depthwise->second).inputs;
    else if (fused != fusions.sums.end())
        inputs.push_back(record.inputs[record.inputs[0].first == made.id ? 1 : 0]);
    for (const auto& pin : inputs)
        if (!innerIds.count(pin.first))
            return false;
    cv::dnn::LayerParams params = made.params;
    params.name = record.name;
    params.type = factoryType(made.type);
    params.set(newModeKey, made.newMode);
    if (fused != fusions.sums.end())
        params.set(residualKey, true);
    if (depthwise != fusions.depthwise.end()) {
        // Works on a copy, so the graph's record, which serialize writes, doesn't get the extra
        // parameter.
        cv::dnn::LayerParams depthwiseParams = graph_.layers.at(depthwise->second).params;
        depthwiseParams.set(newModeKey, false);
        addDepthwiseParams(params, depthwiseParams);
    }
    const int innerId = inner_.addLayer(record.name, params.type, params);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& [producer, output] = inputs[i];
        // Outputs of record 0 are graph input numbers and must be turned into places among the
        // inputs that are read; other output numbers pass unchanged.
        inner_.connect(innerIds.at(producer), producer == 0 ? innerInputIndex.at(output) : output, innerId,
                       static_cast<int>(i));
    }
    // Stored under the sum's id, which is the one that later layers' pins name.
    innerIds[record.id] = innerId;
    return true;
}

void Net::build(const std::vector<std::string>& outputs)
{
    // The module runs every layer added before the output that it is asked for, whether that output needs it or
    // not: a network with several heads is built with only the layers that the outputs read (none left out when
    // the set is empty). A built network serves every output whose layers it has; for another, it is built again
    // with the layers of both.
    std::set<int> needed = layersFor(outputs);
    if (built_) {
        // An empty set of built layers means that all are there. Otherwise, with {1, 2, 3} built,
        // a request for {1, 2} returns here, and one for {1, 2, 4} builds {1, 2, 3, 4}.
        if (builtLayers_.empty() ||
            (!needed.empty() && std::includes(builtLayers_.begin(), builtLayers_.end(), needed.begin(), needed.end())))
            return;
        if (!needed.empty())
            needed.insert(builtLayers_.begin(), builtLayers_.end());
    }
    registerNetLayers();
    inner_ = cv::dnn::Net();
    // Stays false until the end, so an exception on the way leaves the network marked as not
    // built.
    built_ = false;
    builtLayers_ = needed;
    const auto wanted = [&](int id) { return needed.empty() || needed.count(id) > 0; };
    const std::map<int, int> innerInputIndex = setInnerInputs(needed);
    // The module's input layer has id 0, like the graph's record 0, so layers fed by inputs alone
    // can be added at once.
    std::map<int, int> innerIds{{0, 0}};
    const Fusions fusions = planFusions();
    // Records may come in any id order; a layer is added once all its producers are.
    std::map<int, const LayerRecord*> waiting;
    // Merged convolutions and depthwise layers are left out, since the sum's record makes them.
    for (const auto& [id, record] : graph_.layers)
        if (id != 0 && !fusions.convolutions.count(id) && !fusions.joined.count(id) && wanted(id))
            waiting[id] = &record;
    while (!waiting.empty()) {
        bool progress = false;
        for (auto entry = waiting.begin(); entry != waiting.end();)
            if (addInnerLayer(*entry->second, fusions, innerInputIndex, innerIds)) {
                entry = waiting.erase(entry);
                progress = true;
            } else {
                ++entry;
            }
        // A full pass that adds nothing would repeat forever. If 3 reads 5, the first pass adds 5
        // and the second adds 3, so valid orders do make progress.
        if (!progress)
            throw std::runtime_error("The network's layers feed each other in a loop");
    }
    // Must come before the inputs are replayed, as setInput passes blobs on only to a built
    // network. Replaying writes to the map being walked, but under keys that it already has, so
    // the iteration stays valid.
    built_ = true;
    for (const auto& [name, blob] : pendingInputs_)
        setInput(blob, name);
}

void Net::setInput(const cv::Mat& blob, const std::string& name)
{
    // Kept for later builds, also when the present network doesn't read it. The stored matrix
    // shares its data with the caller's.
    pendingInputs_[name] = blob;
    const bool read = name.empty() || std::find(innerInputs_.begin(), innerInputs_.end(), name) != innerInputs_.end();
    const bool known = std::find(graph_.inputNames.begin(), graph_.inputNames.end(), name) != graph_.inputNames.end();
    // A known input that no built layer reads is skipped, as the module wasn't told its name. An
    // unknown name goes through, so that the module deals with it.
    if (built_ && (read || !known))
        inner_.setInput(blob, name);
}

void Net::keepOutputs(const std::vector<std::string>& names)
{
    kept_ = names;
    // The next build keeps these layers apart.
    if (hidesOutputs(names))
        invalidate();
}

// Tells whether a name, with or without an output suffix, belongs to a layer merged in the last
// plan. After invalidate the answer is false until the next build.
bool Net::hidesOutputs(const std::vector<std::string>& names) const
{
    for (const auto& name : names) {
        const size_t dot = name.rfind('.');
        if (fusedNames_.count(name) || (dot != std::string::npos && fusedNames_.count(name.substr(0, dot))))
            return true;
    }
    return false;
}

cv::Mat Net::forward(const std::string& outputName)
{
    // Without a name, the layer with the highest id is the output.
    const std::string name = outputName.empty() ? graph_.layers.rbegin()->second.name : outputName;
    return forward(std::vector<std::string>{name}).front();
}

std::vector<cv::Mat> Net::forward(const std::vector<std::string>& outputNames)
{
    CV_Assert(!empty());
    std::vector<std::string> names = outputNames;
    for (const auto& name : kept_)
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    build(names);
    // Can be asked only after build, which fills the merged names. The flag stays false after this
    // pass, so later builds keep the layers apart too.
    if (hidesOutputs(outputNames)) {
        fuseResiduals_ = false;
        invalidate();
        build(names);
    }
    std::vector<cv::Mat> blobs;
    inner_.forward(blobs, std::vector<cv::String>(names.begin(), names.end()));
    results_.clear();
    // The module reuses its buffers in the next pass.
    for (size_t i = 0; i < names.size(); ++i)
        results_[names[i]] = blobs[i].clone();
    // These matrices share their data with the stored results: writing into one also changes what
    // getBlob returns.
    std::vector<cv::Mat> wanted;
    for (const auto& name : outputNames)
        wanted.push_back(results_.at(name));
    return wanted;
}

cv::Mat Net::getBlob(const std::string& outputName) const
{
    // Finds just the names asked for or kept in the last pass, spelled as they were then.
    const auto found = results_.find(outputName);
    if (found == results_.end())
        CV_Error(cv::Error::StsObjectNotFound,
                 "Output \"" + outputName + "\" was not computed: name it with keepOutputs before the pass");
    return found->second;
}

// Works out the group count of each convolution with weights from the input shapes and stores it
// in the record. Each shape must hold four numbers.
void Net::fixupNet(const std::string* names, const int* const* shapes, size_t n)
{
    std::vector<cv::dnn::MatShape> inputShapes;
    for (size_t i = 0; i < n; ++i) {
        cv::dnn::MatShape shape(shapes[i], shapes[i] + 4);
        // Allocated but not filled: the work below needs the shape, not the values.
        setInput(cv::Mat(shape, CV_32F), names[i]);
        inputShapes.push_back(shape);
    }
    CV_Assert(!inputShapes.empty());
    for (const auto& shape : inputShapes)
        CV_Assert(cv::dnn::total(shape) > 0);
    // Every convolution by its own name.
    fuseResiduals_ = false;
    // Shapes are looked up by record name, and a merged convolution would have no layer of its own
    // name.
    invalidate();
    build();
    for (auto& [id, record] : graph_.layers) {
        if (record.type != "Convolution" || record.params.blobs.empty())
            continue;
        std::vector<cv::dnn::MatShape> layerInputs, layerOutputs;
        inner_.getLayerShapes(inputShapes, inner_.getLayerId(record.name), layerInputs, layerOutputs);
        // Input channels over channels per group: 32 channels with weights of 32 x 1 x 3 x 3 give
        // 32 groups, while 64 channels with a size 1 of 64 give 1, which is not stored.
        const int groups = layerInputs.at(0).at(1) / record.params.blobs[0].size[1];
        if (groups > 1)
            record.params.set("num_groups", groups);
    }
}

void printShape(const std::vector<int>& shape)
{
    std::printf(" (");
    // The last number is followed by the closing bracket instead of a comma: {1, 3, 8} prints as "
    // (1,3,8)", with no line end.
    for (size_t i = 0; i < shape.size(); ++i)
        std::printf("%d%s", shape[i], i + 1 < shape.size() ? "," : ")");
}

} // namespace vendrill
