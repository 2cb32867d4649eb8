/*
 * Runs makeHairResources on small made-up networks and inspects the folders it writes. Accepted
 * networks must arrive byte for byte beside their template and haircut list, and the classifier
 * may be left out. Refused ones must raise an error that names the mismatch and leave no output
 * folder behind.
 */
#include "resources/FaceNetworks.h"

#include "engine/NetFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <test_support/Files.h>

#include <filesystem>
#include <sstream>

namespace vendrill::resources {
namespace {

using ::testing::HasSubstr;

/// A converted file of `records` zero-weight records; the first reads `planes` planes of `side` x `side`, the last is a
/// convolution or a fully connected layer with `outputs` outputs.
std::string madeNetwork(int records, int planes, int side, int outputs, bool scores)
{
    std::ostringstream out;
    for (int i = 0; i < records; ++i) {
        const bool last = i == records - 1;
        // With 16 records, 4 planes, 8 outputs and scores set, record 0 maps 4 planes to 8,
        // records 1 to 14 map 8 to 8, and record 15 is fully connected from 8 values to 8 scores.
        const layer_header header = last && scores
                                        ? fully_connected_header(8, 1, 1, outputs)
                                        : conv_header(i == 0 ? planes : 8, side, side, last ? outputs : 8, 3, 1, 0);
        // Both buffers are sized from the header, so they hold as many values as the record
        // declares, all zero.
        const std::vector<float> weights(weight_count(header)), bias(static_cast<size_t>(header.out_c));
        EXPECT_TRUE(write_layer(out, header, weights.data(), bias.data()));
    }
    return out.str();
}

// A run that throws nothing yields "passed", which holds none of the expected messages, so a
// missing refusal fails the match and shows why.
std::string failureOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "passed";
}

// The hair folders hold both networks as trained, the crop's template and the haircut list in the classifier's
// order; a network of another topology is refused before anything is written.
TEST(HairResources, holdTheNetworksWithTheirTemplateAndHaircutList)
{
    test_support::TemporaryDirectory scratch;
    const auto made = [&](const std::string& name, int records, int planes, int side, int outputs, bool scores) {
        const std::string path = scratch / name;
        test_support::writeFile(path, madeNetwork(records, planes, side, outputs, scores));
        return path;
    };
    // These two shapes are the accepted ones: 44 records from 3 planes to 1, and 16 records from 4
    // planes to 8 scores, one for each line of the haircut list.
    const std::string segmentation = made("seg.bin", 44, 3, 258, 1, false);
    const std::string classifier = made("cut.bin", 16, 4, 258, 8, true);
    const std::string output = scratch / "out";
    makeHairResources(segmentation, classifier, output);
    EXPECT_EQ(test_support::readFile(output + "/hair_resources/hair_segmentation/network/model.bin"),
              test_support::readFile(segmentation));
    EXPECT_EQ(test_support::readFile(output + "/hair_resources/hair_classification/network/model.bin"),
              test_support::readFile(classifier));
    EXPECT_EQ(test_support::readFile(output + "/hair_resources/hair_classification/haircuts_list.txt"),
              "buzz\nshort\nside_part\nquiff\nlong\nafro\nponytail\nbald\n");
    std::istringstream canvas(
        test_support::readFile(output + "/hair_resources/hair_segmentation/canonic_landmarks.csv"));
    // Starting from zero, a canvas file without two leading numbers fails the size checks below.
    int width = 0, height = 0;
    canvas >> width >> height;
    EXPECT_EQ(width, 256);
    EXPECT_EQ(height, 256);

    // Without a classifier only the segmentation is written.
    makeHairResources(segmentation, "", scratch / "alone");
    EXPECT_TRUE(std::filesystem::exists(scratch / "alone/hair_resources/hair_segmentation/network/model.bin"));
    EXPECT_FALSE(std::filesystem::exists(scratch / "alone/hair_resources/hair_classification"));

    struct Refused {
        std::string segmentation, classifier, message;
    };
    // Each row departs from the accepted pair in one number: 43 records for 44, side 130 for 258,
    // 2 output planes for 1, 5 scores for 8, 3 input planes for 4. The last two pair a good
    // segmentation with a bad classifier, so the absent folder shows that both are checked before
    // either is written.
    for (const Refused& r : {
             Refused{made("short.bin", 43, 3, 258, 1, false), "", "not a hair network of 44 records"},
             Refused{made("small.bin", 44, 3, 130, 1, false), "", "3 planes of 258 x 258"},
             Refused{made("planes.bin", 44, 3, 258, 2, false), "", "not the one hair plane"},
             Refused{segmentation, made("five.bin", 16, 4, 258, 5, true), "does not score the 8 haircuts"},
             Refused{segmentation, made("three.bin", 16, 3, 258, 8, true), "4 planes of 258 x 258"},
         }) {
        // The stems of both files give each row its own folder, such as refused-short or
        // refused-segfive, so one row's output cannot affect another's existence check.
        const std::string folder = scratch / ("refused-" + std::filesystem::path(r.segmentation).stem().string() +
                                              std::filesystem::path(r.classifier).stem().string());
        EXPECT_THAT(failureOf([&] { makeHairResources(r.segmentation, r.classifier, folder); }), HasSubstr(r.message));
        EXPECT_FALSE(std::filesystem::exists(folder)) << r.message;
    }
}

} // namespace
} // namespace vendrill::resources
