// make_face_aligner_model SOURCE OUTPUT: packs the open 68-point regression-tree model (float leaves) into the
// aligner's model: the small parts keep their serialisation, the trees become one block whose leaves are 136 signed
// bytes with one float scale each.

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

/// The largest magnitude maps to 127; a leaf of zeros keeps scale 0.
void packLeaf(const dlib::matrix<float, 0, 1>& leaf, float& scale, std::string& offsets)
{
    float largest = 0;
    for (long k = 0; k < leaf.size(); ++k)
        largest = std::max(largest, std::abs(leaf(k)));
    scale = largest / 127.0f;
    for (long k = 0; k < leaf.size(); ++k) {
        const long code = scale > 0 ? std::lround(leaf(k) / scale) : 0;
        offsets.push_back(static_cast<char>(static_cast<int8_t>(std::clamp(code, -127L, 127L))));
    }
}

int run(const std::string& sourcePath, const std::string& outputPath)
{
    std::ifstream source(sourcePath, std::ios::binary);
    if (!source) {
        std::cerr << "cannot open " << sourcePath << '\n';
        return 1;
    }
    int version = 0;
    dlib::matrix<float, 0, 1> initialShape;
    std::vector<std::vector<dlib::impl::regression_tree>> forests;
    std::vector<std::vector<unsigned long>> anchors;
    std::vector<std::vector<dlib::vector<float, 2>>> deltas;
    dlib::deserialize(version, source);
    dlib::deserialize(initialShape, source);
    dlib::deserialize(forests, source);
    dlib::deserialize(anchors, source);
    dlib::deserialize(deltas, source);
    if (version != 1 || initialShape.size() != 2 * landmarks || forests.empty() || forests[0].empty()) {
        std::cerr << sourcePath << " is not a 68-point model\n";
        return 1;
    }
    const auto splits = static_cast<int32_t>(forests[0][0].splits.size());
    const auto leaves = static_cast<int32_t>(forests[0][0].leaf_values.size());
    const auto trees = static_cast<int32_t>(forests[0].size());

    std::ostringstream head;
    dlib::serialize(version, head);
    dlib::serialize(initialShape, head);
    std::string out = head.str();
    putInt32(out, static_cast<int32_t>(forests.size()));
    putInt32(out, trees);
    putInt32(out, splits);
    putInt32(out, leaves);
    putInt32(out, landmarks);
    for (const auto& level : forests) {
        if (static_cast<int32_t>(level.size()) != trees) {
            std::cerr << "levels of unequal size\n";
            return 1;
        }
        for (const auto& tree : level) {
            if (static_cast<int32_t>(tree.splits.size()) != splits ||
                static_cast<int32_t>(tree.leaf_values.size()) != leaves) {
                std::cerr << "trees of unequal size\n";
                return 1;
            }
            for (const auto& split : tree.splits) {
                putInt32(out, static_cast<int32_t>(split.idx1));
                putInt32(out, static_cast<int32_t>(split.idx2));
                putFloat(out, split.thresh);
            }
            std::string offsets;
            for (const auto& leaf : tree.leaf_values) {
                if (leaf.size() != 2 * landmarks) {
                    std::cerr << "a leaf of " << leaf.size() << " values\n";
                    return 1;
                }
                float scale = 0;
                packLeaf(leaf, scale, offsets);
                putFloat(out, scale);
            }
            out += offsets;
        }
    }
    std::ostringstream tail;
    dlib::serialize(anchors, tail);
    dlib::serialize(deltas, tail);
    out += tail.str();

    const std::string partial = outputPath + ".partial";
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    file.close();
    if (!file || std::rename(partial.c_str(), outputPath.c_str()) != 0) {
        std::cerr << "cannot write " << outputPath << '\n';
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
