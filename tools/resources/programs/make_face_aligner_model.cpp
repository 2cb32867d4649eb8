// make_face_aligner_model SOURCE OUTPUT: packs the open 68-point regression-tree model (float leaves) into the
// aligner's model: the small parts keep their serialisation, the trees become one block whose leaves are 136 signed
// bytes with one float scale each.
//
// One byte a value moves a leaf by up to 1/254 of its largest value, and the cascade is sensitive to that: on some
// faces a feature pixel lands on the other side of a rounding edge and the shape settles a few pixels away. So each
// float tree becomes three trees with its splits, whose leaves hold the value and two remainders in scales that are
// powers of two: their codes times their scales are exact, and the three sums come close to the one float sum.

#include "base/WholeFile.h"

#include <dlib/image_processing/shape_predictor.h>
#include <dlib/serialize.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int landmarks = 68;

void putInt32(std::string& out, int32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(static_cast<uint32_t>(value) >> (8 * i) & 0xFF));
}

void putFloat(std::string& out, float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    putInt32(out, static_cast<int32_t>(bits));
}

/// Packed trees per float tree: the leaf and two remainders.
constexpr int parts = 3;

/// Codes of one part of a leaf in the smallest power-of-two scale that holds its largest magnitude in 127; takes
/// what the codes carry off `rest`. A leaf of zeros keeps scale 0.
void packPart(std::vector<double>& rest, float& scale, std::string& offsets)
{
    double largest = 0;
    for (const double value : rest)
        largest = std::max(largest, std::abs(value));
    scale = largest > 0 ? std::ldexp(1.0f, static_cast<int>(std::ceil(std::log2(largest / 127.0)))) : 0.0f;
    for (double& value : rest) {
        const long code = scale > 0 ? std::clamp(std::lround(value / scale), -127L, 127L) : 0;
        offsets.push_back(static_cast<char>(static_cast<int8_t>(code)));
        value -= static_cast<double>(code) * scale;
    }
}

/// The open model's parts, as its file holds them.
struct SourceModel {
    int version = 0;
    dlib::matrix<float, 0, 1> initialShape;
    std::vector<std::vector<dlib::impl::regression_tree>> forests;
    std::vector<std::vector<unsigned long>> anchors;
    std::vector<std::vector<dlib::vector<float, 2>>> deltas;
};

/// Appends one float tree as `parts` packed trees, each with the tree's splits and one part of every leaf. False
/// (with the reason on the error stream) for a tree of another size.
bool packTree(const dlib::impl::regression_tree& tree, int32_t splits, int32_t leaves, std::string& out)
{
    if (static_cast<int32_t>(tree.splits.size()) != splits || static_cast<int32_t>(tree.leaf_values.size()) != leaves) {
        std::cerr << "trees of unequal size\n";
        return false;
    }
    std::vector<std::vector<double>> rests;
    for (const auto& leaf : tree.leaf_values) {
        if (leaf.size() != 2 * landmarks) {
            std::cerr << "a leaf of " << leaf.size() << " values\n";
            return false;
        }
        rests.emplace_back(leaf.begin(), leaf.end());
    }
    for (int part = 0; part < parts; ++part) {
        for (const auto& split : tree.splits) {
            putInt32(out, static_cast<int32_t>(split.idx1));
            putInt32(out, static_cast<int32_t>(split.idx2));
            putFloat(out, split.thresh);
        }
        std::string offsets;
        for (std::vector<double>& rest : rests) {
            float scale = 0;
            packPart(rest, scale, offsets);
            putFloat(out, scale);
        }
        out += offsets;
    }
    return true;
}

/// The packed model: the small parts as serialised, the forests' sizes, the packed trees, then the anchors and
/// deltas. False for trees or levels of unequal size.
bool packModel(const SourceModel& model, std::string& out)
{
    const auto splits = static_cast<int32_t>(model.forests[0][0].splits.size());
    const auto leaves = static_cast<int32_t>(model.forests[0][0].leaf_values.size());
    const auto trees = static_cast<int32_t>(model.forests[0].size());
    std::ostringstream head;
    dlib::serialize(model.version, head);
    dlib::serialize(model.initialShape, head);
    out = head.str();
    putInt32(out, static_cast<int32_t>(model.forests.size()));
    putInt32(out, trees * parts);
    putInt32(out, splits);
    putInt32(out, leaves);
    putInt32(out, landmarks);
    for (const auto& level : model.forests) {
        if (static_cast<int32_t>(level.size()) != trees) {
            std::cerr << "levels of unequal size\n";
            return false;
        }
        for (const auto& tree : level)
            if (!packTree(tree, splits, leaves, out))
                return false;
    }
    std::ostringstream tail;
    dlib::serialize(model.anchors, tail);
    dlib::serialize(model.deltas, tail);
    out += tail.str();
    return true;
}

int run(const std::string& sourcePath, const std::string& outputPath)
{
    std::ifstream source(sourcePath, std::ios::binary);
    if (!source) {
        std::cerr << "cannot open " << sourcePath << '\n';
        return 1;
    }
    SourceModel model;
    dlib::deserialize(model.version, source);
    dlib::deserialize(model.initialShape, source);
    dlib::deserialize(model.forests, source);
    dlib::deserialize(model.anchors, source);
    dlib::deserialize(model.deltas, source);
    if (model.version != 1 || model.initialShape.size() != 2 * landmarks || model.forests.empty() ||
        model.forests[0].empty()) {
        std::cerr << sourcePath << " is not a 68-point model\n";
        return 1;
    }
    std::string out;
    if (!packModel(model, out))
        return 1;
    try {
        vendrill::writeFileAtomically(outputPath, out);
    } catch (const std::system_error& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: make_face_aligner_model SOURCE OUTPUT\n";
        return 2;
    }
    try {
        return run(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::cerr << argv[1] << ": " << error.what() << '\n';
        return 1;
    }
}
