#pragma once

// A network of the computer-vision library's network module that keeps its own graph records, so that it can be
// stored in and restored from the binary network format. Layers are made from the records when the network is first
// run; "Convolution" and "InnerProduct" records become our own layers (leaky ReLU slope, quantised weights).

#include <opencv2/dnn.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vendrill {

/// (layer id, output index of that layer).
using LayerPin = std::pair<int, int>;

struct LayerRecord {
    int id = 0;
    std::string name;
    std::string type;
    /// Dictionary and weight blobs; its name and type equal the record's.
    cv::dnn::LayerParams params;
    /// The blobs are in the fast forms and the layer takes the fast path.
    bool newMode = false;
    std::vector<LayerPin> inputs;
    std::set<int> producers;
    std::set<int> usedOutputs;
    /// (consumer id, output index of this layer) per connection.
    std::vector<LayerPin> consumers;
    bool skip = false;
    std::int32_t flag = 0;
};

/// The graph as the file holds it.
struct NetGraph {
    std::vector<std::string> inputNames;
    std::map<int, LayerRecord> layers;
    std::map<std::string, int> nameIndex;
};

class Net {
public:
    Net();

    /// Reads a network file. False, leaving the network as it was, for a missing file and for data that are not
    /// whole records of the format.
    bool read(const char* path);
    bool read(const char* data, size_t size);

    /// quant: 0 stores weights as held, 1 as 8-bit and 2 as 16-bit codes (only while the fast kernels are
    /// installed). False when the file could not be written.
    bool write(const char* path, int quant) const;
    /// The bytes that `write` stores.
    std::string serialize(int quant) const;

    /// Sets inputs of the given shapes and stores every convolution's group count as "num_groups".
    void fixupNet(const std::string* names, const int* const* shapes, size_t n);

    bool empty() const { return graph_.layers.size() <= 1; }

    /// Appends a layer fed by the given pins; returns its id. Input i of the network is the pin (0, i).
    int addLayer(const std::string& name, const std::string& type, const cv::dnn::LayerParams& params,
                 const std::vector<LayerPin>& inputs);
    void setInputNames(const std::vector<std::string>& names);
    const NetGraph& graph() const { return graph_; }
    /// Id of the named layer; throws for an unknown name.
    int layerId(const std::string& name) const;

    /// An input that no layer reads is accepted and ignored.
    void setInput(const cv::Mat& blob, const std::string& name = "");
    /// Outputs named here are kept by every pass for `getBlob`. A name is a layer name, optionally with ".index".
    void keepOutputs(const std::vector<std::string>& names);
    /// Runs the network and returns a copy of the named output (the last layer's for an empty name).
    cv::Mat forward(const std::string& outputName = "");
    std::vector<cv::Mat> forward(const std::vector<std::string>& outputNames);
    /// An output of the last pass that was kept or asked for.
    cv::Mat getBlob(const std::string& outputName) const;

private:
    void invalidate();
    /// Builds the module's network with the layers that the named outputs need, or with all of them.
    void build(const std::vector<std::string>& outputs = {});
    /// The layers that the named outputs read, directly or through others; none for an unknown name, which the
    /// module itself refuses.
    std::set<int> layersFor(const std::vector<std::string>& outputs) const;
    /// The convolutions to make one layer with the residual sum that alone reads each: (convolution id, sum id).
    std::map<int, int> residualSums() const;
    /// Of those convolutions, the ones to make one layer with the depthwise convolution before them, which they
    /// alone read, where the residual sum adds the depthwise layer's input: (convolution id, depthwise id).
    std::map<int, int> depthwiseBefore(const std::map<int, int>& residualSums) const;
    /// Names to the module, in order, the network inputs that the layers in `needed` read (all layers when it is
    /// empty); gives each such input's index among them.
    std::map<int, int> setInnerInputs(const std::set<int>& needed);
    /// The records that the next build makes one layer; names them in `fusedNames_`.
    struct Fusions;
    Fusions planFusions();
    /// Adds the layer that `record` becomes, with what is fused into it, once every layer it reads is in `innerIds`
    /// (record id to module id), and enters it there. False, adding nothing, while one is missing.
    bool addInnerLayer(const LayerRecord& record, const Fusions& fusions, const std::map<int, int>& innerInputIndex,
                       std::map<int, int>& innerIds);
    /// Whether the built network made one of the named outputs part of another layer.
    bool hidesOutputs(const std::vector<std::string>& names) const;

    NetGraph graph_;

    std::vector<std::string> kept_;
    std::map<std::string, cv::Mat> results_;
    std::map<std::string, cv::Mat> pendingInputs_;
    cv::dnn::Net inner_;
    std::vector<std::string> innerInputs_;
    /// Names of the records made one layer in the built network.
    std::set<std::string> fusedNames_;
    bool fuseResiduals_ = true;
    bool built_ = false;
    /// The layers of the built network; none when it has all.
    std::set<int> builtLayers_;
};

/// Writes " (" and the sizes, each followed by "," or, after the last, ")".
void printShape(const std::vector<int>& shape);

} // namespace vendrill
