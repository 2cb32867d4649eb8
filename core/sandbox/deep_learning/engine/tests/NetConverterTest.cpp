#include "engine/NetConverter.h"
#include "engine/NetFile.h"

#include <gtest/gtest.h>
#include <test_support/Files.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vendrill {
namespace {

/// A layer dump as the training framework leaves it.
class Dump {
public:
    Dump& params(int64_t kernel, int64_t pad)
    {
        for (const int64_t v : {kernel, int64_t{1}, int64_t{1}, pad}) {
            put(int32_t{1});
            put(v);
        }
        put(int32_t{3});
        put(int32_t{1});
        put(int32_t{1});
        return *this;
    }
    Dump& blobs(std::initializer_list<std::vector<int64_t>> shapes)
    {
        put(static_cast<int64_t>(shapes.size()));
        for (const auto& shape : shapes) {
            put(static_cast<int32_t>(shape.size()));
            int64_t n = 1;
            for (const int64_t d : shape) {
                put(d);
                n *= d;
            }
            for (int64_t i = 0; i < n; ++i)
                put(static_cast<float>(next_++ % 17) * 0.125f - 1.f);
        }
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    template <typename T>
    void put(T v)
    {
        bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    std::string bytes_;
    int next_ = 0;
};

// A blob array must hold the values its shapes state; a cut-off one is refused before its room is taken.
TEST(ConvertedNetworkConverter, refusesCutOffBlobArrays)
{
    const std::string whole = Dump().blobs({{2, 3}, {4}}).bytes();
    std::string huge; // one blob of 2^15 x 2^16 values, followed by a single value
    const auto put = [&huge](auto v) { huge.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(int64_t{1}), put(int32_t{2}), put(int64_t{1} << 15), put(int64_t{1} << 16), put(1.f);
    const struct {
        const char* what;
        std::string bytes;
        int64_t count;
    } cases[] = {
        {"whole", whole, 2},
        {"cut inside the last values", whole.substr(0, whole.size() - 1), -1},
        {"more values stated than the file holds", huge, -1},
    };
    for (const auto& c : cases) {
        std::string bytes = c.bytes;
        FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
        ASSERT_NE(file, nullptr);
        int64_t shapes[4 * 4] = {};
        float* data[4] = {};
        EXPECT_EQ(read_blob_array(file, shapes, data, 4), c.count) << c.what;
        for (float* blob : data)
            std::free(blob);
        std::fclose(file);
    }
}

TEST(ConvertedNetworkConverter, writesRecordsAndReferenceInputsFromLayerDumps)
{
    test_support::TemporaryDirectory folder;
    std::filesystem::create_directory(folder / "tmp");
    // A 3 x 3 convolution of 2 channels into 3 on 4 x 4, its deformable successor, then 4 outputs.
    const std::string conv = Dump().params(3, 1).blobs({{1, 2, 4, 4}, {3, 2, 3, 3}, {3}}).blobs({{1, 3, 4, 4}}).bytes();
    const std::string dconv =
        Dump().params(3, 1).blobs({{1, 3, 4, 4}, {1, 18, 4, 4}, {3, 3, 3, 3}, {3}}).blobs({{1, 3, 4, 4}}).bytes();
    const std::string fc = Dump().blobs({{1, 48}, {4, 48}, {4}}).blobs({{1, 4}}).bytes();
    test_support::writeFile(folder / "tmp/conv0.bin", conv);
    test_support::writeFile(folder / "tmp/dconv1.bin", dconv);
    test_support::writeFile(folder / "tmp/fc2.bin", fc);
    test_support::writeFile(folder / "tmp/conv4.bin", conv); // after the gap: not read

    ASSERT_TRUE(mxnet_conv_net(folder.path().c_str(), 1, "net"));
    std::ifstream in(folder / "net.bin", std::ios::binary);
    FILE* reference = std::fopen((folder / "netin.bin").c_str(), "rb");
    ASSERT_NE(reference, nullptr);
    fvec<net_layer> layers;
    read_net(in, layers, reference, 1);
    EXPECT_EQ(std::fgetc(reference), EOF) << "one reference input per ordinary layer";
    std::fclose(reference);
    ASSERT_EQ(layers.size, 3u);
    EXPECT_EQ(layers[0].in_c, 2);
    EXPECT_EQ(layers[0].out_c, 3);
    EXPECT_EQ(layers[0].weight_type, weight_uint8);
    EXPECT_EQ(layers[0].ref_input.size, 32u);
    EXPECT_EQ(layers[0].ref_input[1], -0.875f);
    EXPECT_EQ(layers[1].deformable, 1);
    EXPECT_EQ(layers[1].ref_input.size, 0u);
    EXPECT_TRUE(layers[2].fully_connected());
    EXPECT_EQ(layers[2].in_c, 48);
    EXPECT_EQ(layers[2].out_c, 4);
    // Codes stand for their step's centre: weight (0, 0) of the convolution was 32 % 17 steps of 0.125 above -1.
    const float step = (layers[0].scale[1] - layers[0].scale[0]) / 256;
    EXPECT_NEAR(layers[0].scale[0] + layers[0].weights[0] * step, 15 * 0.125f - 1.f, step);

    // Float weights, with and without their type and scale.
    ASSERT_TRUE(mxnet_conv_net(folder.path().c_str(), -1, "plain"));
    std::ifstream plain(folder / "plain.bin", std::ios::binary);
    fvec<net_layer> unpacked;
    read_net(plain, unpacked, nullptr, 0);
    ASSERT_EQ(unpacked.size, 3u);
    EXPECT_EQ(reinterpret_cast<const float*>(unpacked[2].weights.data)[1], 49 % 17 * 0.125f - 1.f);

    // A dump cut anywhere is refused, and so is one that holds more blobs than a layer has.
    for (const size_t size : {size_t{10}, conv.size() / 2, conv.size() - 1}) {
        test_support::writeFile(folder / "tmp/conv0.bin", conv.substr(0, size));
        EXPECT_FALSE(mxnet_conv_net(folder.path().c_str(), 1, "net")) << size;
    }
    test_support::writeFile(folder / "tmp/conv0.bin",
                            Dump().params(3, 1).blobs({{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}}).bytes());
    EXPECT_FALSE(mxnet_conv_net(folder.path().c_str(), 1, "net"));
    EXPECT_FALSE(mxnet_conv_net((folder / "missing").c_str(), 1, "net"));
}

} // namespace
} // namespace vendrill
