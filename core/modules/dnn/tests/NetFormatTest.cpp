/*
 * Checks reading and writing of the binary network format, mostly against files put together byte
 * by byte, so the expected layout does not come from the writer being tested. `Bytes` and
 * `closeRecord` form layer records, `handAssembledNetwork` joins them into a small network, and
 * the plain tests read, cut, alter or extend those bytes and look at the resulting graph. The
 * death tests instead build a network through `addLayer`, serialise it and read it back. They
 * install fast kernels for the whole process, so that work happens in child processes that report
 * through their exit codes.
 */
#include "NetFormat.h"
#include "dnn/FastOps.h"
#include "dnn/Net.h"

#include <gtest/gtest.h>
#include <opencv2/dnn/shape_utils.hpp>

#include <cstring>
#include <test_support/Files.h>

namespace vendrill {
namespace {

/// Little-endian bytes of the network format, put together by hand.
class Bytes {
public:
    // Copies the value as it lies in memory, so the result is little-endian only on a
    // little-endian machine.
    Bytes& i32(std::int32_t v) { return raw(&v, 4); }
    Bytes& i64(std::int64_t v) { return raw(&v, 8); }
    Bytes& f64(double v) { return raw(&v, 8); }
    Bytes& f32(float v) { return raw(&v, 4); }
    Bytes& u8(std::uint8_t v) { return raw(&v, 1); }
    // A string is its length as int32 and then its bytes, with no terminator: "conv" becomes 04 00
    // 00 00 and four letters.
    Bytes& str(const std::string& s)
    {
        i32(static_cast<std::int32_t>(s.size()));
        data_ += s;
        return *this;
    }
    const std::string& data() const { return data_; }

private:
    Bytes& raw(const void* p, size_t n)
    {
        data_.append(static_cast<const char*>(p), n);
        return *this;
    }
    std::string data_;
};

/// Empty pins, sets, consumers and flags that close a layer record.
void closeRecord(Bytes& b, const std::vector<LayerPin>& inputs, int flag = 0)
{
    // Each pin adds 8 bytes here, so the closing part takes 21 bytes without inputs and 29 with
    // one.
    b.i32(static_cast<std::int32_t>(inputs.size()));
    for (const auto& [layer, output] : inputs)
        b.i32(layer).i32(output);
    b.i32(0).i32(0).i32(0).u8(0).i32(flag);
}

/// One input "data"; a 1 x 1 convolution of 2 channels into 1 with weights (2, -1), bias 0.5 and slope 0.25, and
/// optionally one more parameter, given as its whole dictionary entry.
std::string handAssembledNetwork(const std::string& extraParameter = {})
{
    Bytes b;
    b.i32(1).str("data");
    // A record starts with layer id, name, type and parameter count. The blob count follows the
    // parameters, so the last two zeros mean no parameters and no blobs.
    b.i32(0).str("_input").str("").i32(0).i32(0);
    closeRecord(b, {});
    b.i32(1).str("conv").str("Convolution");
    // The count has to match the entries that follow, or the reader would take the blob count for
    // another key.
    b.i32(extraParameter.empty() ? 5 : 6);
    // An entry is key, kind, number of values, values. Kind 0 holds int64, 2 holds double and 3
    // holds strings. The keys stand in byte order because the round trip below compares whole
    // files.
    b.str("bias_term").i32(0).i32(1).i64(1);
    b.str("kernel_size").i32(0).i32(1).i64(1);
    b.str("name").i32(3).i32(1).str("conv");
    b.str("num_output").i32(0).i32(1).i64(1);
    b.str("relu_slope").i32(2).i32(1).f64(0.25);
    // The extra entry has to land after the last parameter and before the blob count, so the bytes
    // so far are set aside and the builder starts again empty.
    std::string bytes = b.data() + extraParameter;
    b = {};
    b.i32(2);
    // A blob of more than two dimensions has -1 for rows and columns, then the dimension count,
    // the element type, the shape and the data.
    b.i32(-1).i32(-1).i32(4).i32(CV_32F).i32(1).i32(2).i32(1).i32(1).f32(2.f).f32(-1.f);
    // With two dimensions the rows and columns come first and no separate shape follows the type.
    b.i32(1).i32(1).i32(2).i32(CV_32F).f32(0.5f);
    // The flag is 7 rather than 0 so that the test can tell a flag that was read from a default
    // one.
    closeRecord(b, {{0, 0}}, 7);
    return bytes + b.data();
}

// The number of values must equal the product of the shape: more would be written past the end of
// the matrix, fewer would leave elements uninitialised.
cv::Mat blob(const std::vector<int>& shape, std::initializer_list<float> values)
{
    cv::Mat m(shape, CV_32F);
    std::copy(values.begin(), values.end(), m.ptr<float>());
    return m;
}

TEST(NetFormat, readsAHandAssembledFileAndRunsIt)
{
    const std::string bytes = handAssembledNetwork();
    Net net;
    ASSERT_TRUE(net.read(bytes.data(), bytes.size()));
    const LayerRecord& conv = net.graph().layers.at(1);
    EXPECT_EQ(conv.name, "conv");
    EXPECT_EQ(conv.flag, 7);
    EXPECT_EQ(conv.inputs, (std::vector<LayerPin>{{0, 0}}));
    EXPECT_EQ(net.graph().inputNames, std::vector<std::string>{"data"});
    EXPECT_FALSE(conv.newMode);

    // Pixels (1, 1) and (0, 3): 2 - 1 + 0.5 = 1.5 and -3 + 0.5 = -2.5, the latter times the slope.
    net.setInput(blob({1, 2, 1, 2}, {1.f, 0.f, 1.f, 3.f}), "data");
    // The input is planar: channel 0 holds 1, 0 and channel 1 holds 1, 3, which is why the pixels
    // pair up as (1, 1) and (0, 3).
    const cv::Mat out = net.forward("conv");
    ASSERT_EQ(out.total(), 2u);
    EXPECT_FLOAT_EQ(out.ptr<float>()[0], 1.5f);
    EXPECT_FLOAT_EQ(out.ptr<float>()[1], -2.5f * 0.25f);
    // Writing gives back the same bytes: keys in byte order, sets ascending.
    EXPECT_EQ(net.serialize(0), bytes);
}

// Cuts the file at every length from 1 to one byte short of the whole. Only the cut at 59 bytes,
// right before the convolution record, may be accepted, and even then the net counts as empty.
TEST(NetFormat, refusesEveryTruncationAndForeignData)
{
    const std::string bytes = handAssembledNetwork();
    // Ending after the input layer's record is a whole network of no layers.
    const size_t inputRecordEnd = bytes.find(std::string("\x01\0\0\0\x04\0\0\0conv", 12));
    for (size_t size = 1; size < bytes.size(); ++size) {
        Net net;
        const std::string cut = bytes.substr(0, size);
        ASSERT_EQ(net.read(cut.data(), cut.size()), size == inputRecordEnd) << size;
        EXPECT_TRUE(net.empty());
    }
    Net net;
    EXPECT_FALSE(net.read(nullptr, 4));
    EXPECT_FALSE(net.read(bytes.data(), 0));
    EXPECT_FALSE(net.read("/nonexistent/net.bin"));

    // The file opens with the number of input names. Raising it to the largest int32 asks for far
    // more names than the bytes can hold, and the reader must refuse.
    std::string huge = bytes;
    const std::int32_t count = 0x7fffffff;
    std::memcpy(huge.data(), &count, 4);
    EXPECT_FALSE(net.read(huge.data(), huge.size()));
    std::string wrongType = bytes;
    // Finds dimension count 4 followed by type 5 (`CV_32F`), which is the head of the weight blob.
    // The type's low byte is therefore 4 bytes further on.
    const size_t typeAt = wrongType.find(std::string("\x04\0\0\0\x05\0\0\0", 8));
    ASSERT_NE(typeAt, std::string::npos);
    wrongType[typeAt + 4] = 6; // 64-bit float weights
    EXPECT_FALSE(net.read(wrongType.data(), wrongType.size()));
    EXPECT_TRUE(net.empty());
}

TEST(NetFormat, readsWholeNumbersOfAnyKindAndRefusesTheRest)
{
    // These lambdas return the string by value, so it outlives the temporary `Bytes` it was built
    // in.
    const auto real = [](const std::string& key, double v) { return Bytes().str(key).i32(2).i32(1).f64(v).data(); };
    const auto integer = [](const std::string& key, std::int64_t v) {
        return Bytes().str(key).i32(0).i32(1).i64(v).data();
    };
    const auto text = [](const std::string& key, const std::string& v) {
        return Bytes().str(key).i32(3).i32(1).str(v).data();
    };
    // Accepted values are whole and fit the integer they are read into, whichever kind stores
    // them. 2^40 and 99999999999 exceed int32, and 1e19 exceeds even int64, whose limit is about
    // 9.22e18.
    const struct {
        std::string parameter;
        bool accepted;
    } cases[] = {
        {real("num_groups", 2.0), true},
        {text("num_groups", "2"), true},
        {integer("group", 1), true},
        {real("num_groups", 1e300), false}, // found by fuzzing: undefined as an integer
        {real("num_groups", -1e300), false},
        {real("num_groups", std::nan("")), false},
        {real("num_groups", 2.5), false},
        {integer("group", std::int64_t{1} << 40), false},
        {text("num_groups", "99999999999"), false},
        {text("num_groups", "two"), false},
        {real("data_format", 1e19), false},
        {real("dilation", 1e300), false},
    };
    for (const auto& c : cases) {
        // The entry becomes the sixth parameter of the convolution. On failure the message prints
        // it without its first 4 bytes, the length of the key.
        const std::string bytes = handAssembledNetwork(c.parameter);
        Net net;
        EXPECT_EQ(net.read(bytes.data(), bytes.size()), c.accepted) << c.parameter.substr(4);
    }
}

TEST(NetFormat, keepsExistingLayersAndLetsLaterRecordsWin)
{
    const std::string bytes = handAssembledNetwork();
    Net net;
    ASSERT_TRUE(net.read(bytes.data(), bytes.size()));
    // Appends the convolution record once more, so layer 1 occurs twice in the file and is already
    // in the net from the first read. Ids are shared, so two layers remain: the input and the
    // convolution.
    std::string twice = bytes + bytes.substr(bytes.find(std::string("\x01\0\0\0\x04\0\0\0conv", 12)));
    ASSERT_TRUE(net.read(twice.data(), twice.size()));
    EXPECT_EQ(net.graph().layers.size(), 2u);
}

TEST(NetFormat, convertsQuantisedWeightsToFloatWithoutFastKernels)
{
    // The expectations below hold for this mode only, so the test stops here in any other.
    ASSERT_EQ(OLD_MODE, 1);
    // Codes 0 and 255 in range (1, 3) with scale 2 on the only channel.
    Bytes b;
    b.i32(1).str("data").i32(0).str("_input").str("").i32(0).i32(0);
    closeRecord(b, {});
    b.i32(1).str("conv").str("Convolution").i32(3);
    b.str("data_format").i32(0).i32(1).i64(2);
    b.str("kernel_size").i32(0).i32(1).i64(1);
    b.str("num_output").i32(0).i32(1).i64(1);
    // The four blobs are the codes, the bias, one scale per channel and the lower and upper end of
    // the range. After reading, only float weights and bias are left, and `data_format` has gone
    // from 2 to 0.
    b.i32(4);
    b.i32(-1).i32(-1).i32(4).i32(CV_8U).i32(1).i32(2).i32(1).i32(1).u8(0).u8(255);
    b.i32(1).i32(1).i32(2).i32(CV_32F).f32(0.f);
    b.i32(1).i32(1).i32(2).i32(CV_32F).f32(2.f);
    b.i32(1).i32(2).i32(2).i32(CV_32F).f32(1.f).f32(3.f);
    closeRecord(b, {{0, 0}});
    Net net;
    ASSERT_TRUE(net.read(b.data().data(), b.data().size()));
    const LayerRecord& conv = net.graph().layers.at(1);
    ASSERT_EQ(conv.params.blobs.size(), 2u);
    EXPECT_EQ(conv.params.get<int>("data_format"), 0);
    // A code c stands for (c * step + lower end) * scale. With step 2 / 256 = 0.0078125, code 0
    // gives 2 and code 255 gives (1.9921875 + 1) * 2 = 5.984375.
    const float step = 2.f / 256.f;
    EXPECT_FLOAT_EQ(conv.params.blobs[0].ptr<float>()[0], 1.f * 2.f);
    EXPECT_FLOAT_EQ(conv.params.blobs[0].ptr<float>()[1], (255 * step + 1.f) * 2.f);
}

TEST(NetFormat, quantisesMidIntervalAndEqualWeightsWithoutDividingByZero)
{
    const cv::Mat weights = (cv::Mat_<float>(1, 3) << -1.f, 0.f, 1.f);
    const QuantisedBlob q = quantise(weights, 8);
    EXPECT_EQ(q.codes.at<std::uint8_t>(0), 0);
    EXPECT_EQ(q.codes.at<std::uint8_t>(2), 255);
    const float step = (q.range.at<float>(1) - q.range.at<float>(0)) / 256.f;
    // The tolerance 2 / 256 is one step of a range as wide as these weights, from -1 to 1.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(q.codes.at<std::uint8_t>(k) * step + q.range.at<float>(0), weights.at<float>(k), 2.f / 256);

    // Equal weights give a range of width 0 and so a step of 0. Every code must be 0, which
    // decodes to the lower end, 0.75.
    const QuantisedBlob flat = quantise(cv::Mat(2, 4, CV_32F, cv::Scalar(0.75f)), 16);
    EXPECT_EQ(cv::countNonZero(flat.codes), 0);
    EXPECT_EQ(flat.range.at<float>(0), 0.75f);
    EXPECT_EQ(flat.range.at<float>(1), 0.75f);
}

/// The packed layout, block lengths and quantised writing need the fast kernels, which stay installed for the rest
/// of the process: each case runs in a child.
void noConvolution(float*, const float*, const float*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                   uint64_t, uint64_t, int, uint64_t, uint64_t, const postprocess_data*, int, const float*,
                   gemm_params*)
{}

std::string convolutionFile(int outputs, int kernelW, int kernelH, bool dilated)
{
    Net net;
    net.setInputNames({"data"});
    cv::dnn::LayerParams params;
    params.set("kernel_w", kernelW);
    params.set("kernel_h", kernelH);
    params.set("num_output", outputs);
    if (dilated)
        params.set("dilation", 2);
    cv::Mat weights(std::vector<int>{outputs, 1, kernelH, kernelW}, CV_32F);
    // Each weight is its own index, so a packed weight shows where it came from. In a 3 x 3
    // kernel, row 2, column 3 holds 2 * 9 + 3 = 21 and is expected at 3 * 8 + 2 = 26 after
    // packing.
    for (size_t k = 0; k < weights.total(); ++k)
        weights.ptr<float>()[k] = static_cast<float>(k);
    params.blobs = {weights, cv::Mat::zeros(1, outputs, CV_32F)};
    net.addLayer("conv", "Convolution", params, {{0, 0}});
    return net.serialize(0);
}

TEST(NetFormatDeathTest, packsConvolutionWeightsForTheFastKernels)
{
    // In this style the child starts the test program afresh and runs this test up to its own
    // statement, rather than going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Call this only inside `EXPECT_EXIT`, since it installs the kernels for good. The record is
    // returned as a copy because the net ends with the call; exit code 2 marks a file that could
    // not be read.
    const auto packed = [](int outputs, int kw, int kh, bool dilated) {
        set_fast_ops(noConvolution, nullptr);
        const std::string bytes = convolutionFile(outputs, kw, kh, dilated);
        Net net;
        if (!net.read(bytes.data(), bytes.size()))
            std::exit(2);
        return net.graph().layers.at(1);
    };
    // An exit code keeps only 8 bits, so the length is passed modulo 256. 255 marks a layer that
    // was not packed; neither it nor 2 is an expected remainder.
    const auto blockLength = [&](int kw, int kh) {
        const LayerRecord record = packed(8, kw, kh, false);
        std::exit(record.newMode && record.params.get<int>("data_format") == 1 ? record.params.get<int>("xbl") % 256
                                                                               : 255);
    };
    EXPECT_EXIT(blockLength(1, 1), testing::ExitedWithCode(0), "");         // 256
    // Each expected length is the smallest multiple of 8 * kw * kh that reaches 256: for 3 x 1
    // that is 11 * 24 = 264, for 5 x 5 it is 2 * 200 = 400.
    EXPECT_EXIT(blockLength(3, 1), testing::ExitedWithCode(264 % 256), ""); // 264
    EXPECT_EXIT(blockLength(3, 3), testing::ExitedWithCode(288 % 256), "");
    EXPECT_EXIT(blockLength(5, 5), testing::ExitedWithCode(400 % 256), "");
    EXPECT_EXIT(blockLength(7, 7), testing::ExitedWithCode(392 % 256), "");

    // Rows of 9 elements, block length 264 (one block): element (row k, column j) sits at j * 8 + k.
    EXPECT_EXIT(
        {
            const LayerRecord record = packed(8, 3, 3, false);
            const float* w = record.params.blobs[0].ptr<float>();
            bool ok = true;
            for (int k = 0; k < 8; ++k)
                for (int j = 0; j < 9; ++j)
                    ok = ok && w[j * 8 + k] == static_cast<float>(k * 9 + j);
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // 12 rows stay plain; a dilated layer is read in the stock form.
    EXPECT_EXIT(
        {
            const LayerRecord twelve = packed(12, 3, 3, false);
            const LayerRecord dilated = packed(8, 3, 3, true);
            std::exit(
                twelve.newMode && !twelve.params.has("xbl") && !dilated.newMode && !dilated.params.has("xbl") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Serialising with 1 must write byte codes and `data_format` 2 while the live net keeps its
// parameters. The copy has three blobs although the layer was given one and has no bias; the
// second, in the bias place, is all zero.
TEST(NetFormatDeathTest, quantisesOnlyTheWrittenCopy)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            set_fast_ops(noConvolution, nullptr);
            Net net;
            net.setInputNames({"data"});
            cv::dnn::LayerParams params;
            params.set("num_output", 2);
            params.set("bias_term", false);
            params.blobs = {(cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6)};
            net.addLayer("fc", "InnerProduct", params, {{0, 0}});
            const std::string bytes = net.serialize(1);
            Net copy;
            const bool read = copy.read(bytes.data(), bytes.size());
            const auto& written = copy.graph().layers.at(1).params;
            const auto& live = net.graph().layers.at(1).params;
            std::exit(read && !live.has("data_format") && written.get<int>("data_format") == 2 &&
                              written.blobs.size() == 3 && written.blobs[0].type() == CV_8U &&
                              cv::countNonZero(written.blobs[1]) == 0
                          ? 0
                          : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace vendrill
