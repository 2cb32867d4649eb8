/*
 * Checks two text parsers by writing small files into a temporary directory and comparing what
 * comes back. The first parser takes a camera from a log of matrices and image sizes; the second
 * merges CSV lines with embedded JSON into a map that the caller passes in. Both tests separate
 * input that yields defaults from input that must throw CheckFailure.
 */
#include "engine/ReconstructionTables.h"
#include "base/Check.h"

#include <gtest/gtest.h>
#include <test_support/Files.h>

namespace vendrill {
namespace {

TEST(Intrinsics, comeFromTheLastCameraOfTheTextureMappingLog)
{
    test_support::TemporaryDirectory folder;
    const std::string prefix = "I1228 10:00:00.000000  1 texture_mapping_app.cpp:";
    // The two cameras differ in every compared value, so taking the first would fail. A matrix
    // fills three lines and a blank one follows, which puts its image size four lines below the
    // line where the matrix starts.
    test_support::writeFile(folder / "log.txt", prefix + "12] [900, 0, 100;\n0, 900, 100;\n0, 0, 1]\n\n" + prefix +
                                                    "20] image size: [200 x 200]\n" + prefix +
                                                    "12] [1000, 0, 320;\n0, 1000, 240;\n0, 0, 1]\n\n" + prefix +
                                                    "20] image size: [640 x 480]\n");
    const PinholeCamera camera = parseIntrinsics(folder / "log.txt");
    EXPECT_EQ(camera.cameraMatrix.at<double>(0, 0), 1000);
    EXPECT_EQ(camera.cameraMatrix.at<double>(1, 1), 1000);
    EXPECT_EQ(camera.cameraMatrix.at<double>(0, 2), 320);
    EXPECT_EQ(camera.cameraMatrix.at<double>(1, 2), 240);
    EXPECT_EQ(camera.imageSize, cv::Size(640, 480));

    // An entry from another source file is passed over, so its lack of an image size does not
    // throw and the camera stays zero.
    test_support::writeFile(folder / "other.txt", "I1228 other_app.cpp:12] [1000, 0, 320;\n0, 1000, 240;\n");
    const PinholeCamera none = parseIntrinsics(folder / "other.txt");
    EXPECT_EQ(none.cameraMatrix.at<double>(0, 0), 0);
    EXPECT_EQ(none.imageSize, cv::Size(0, 0));
    test_support::writeFile(folder / "cut.txt", prefix + "12] [1000, 0, 320;\n0, 1000, 240;\n");
    EXPECT_THROW(parseIntrinsics(folder / "cut.txt"), CheckFailure) << "no image size four lines below";
}

TEST(BundlesTable, readsOneRecordPerLine)
{
    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "bundles.csv",
                            "id,properties\n"
                            "17,\"{\"\"onlineFace\"\": false, \"\"startOrientation\"\": \"\"portrait\"\"}\"\n"
                            "18,nothing\n"
                            "19,\"{\"\"scanningType\"\": \"\"faceScanning\"\"}\"\n"
                            "19,\"{\"\"onlineFace\"\": false, \"\"scanningType\"\": \"\"objectScanning\"\"}\"\n");
    std::map<std::string, BundleInfo> bundles{{"5", BundleInfo{}}};
    parseBundlesTable(folder / "bundles.csv", bundles);
    // Counted before the lookups, because operator[] on a map adds a default entry for an absent
    // key. The two lines for 19 share one entry.
    ASSERT_EQ(bundles.size(), 5u);
    EXPECT_EQ(bundles["17"].startOrientation, DeviceOrientation::portrait);
    EXPECT_EQ(bundles["17"].scanningType, ScanningType::unknown);
    EXPECT_FALSE(bundles["17"].onlineFace);
    EXPECT_EQ(bundles["18"].startOrientation, DeviceOrientation::unknown) << "not the previous line's record";
    EXPECT_FALSE(bundles["19"].onlineFace) << "the later line wins";
    EXPECT_TRUE(bundles["5"].onlineFace == BundleInfo{}.onlineFace) << "other entries stay";
    EXPECT_EQ(bundles[""].scanningType, ScanningType::unknown);

    // A line of 100,000 characters.
    test_support::writeFile(folder / "long.csv",
                            "7,\"{\"\"startOrientation\"\": \"\"" + std::string(100000, 'x') + "\"\"}\"\n");
    parseBundlesTable(folder / "long.csv", bundles);
    EXPECT_EQ(bundles["7"].startOrientation, DeviceOrientation::unknown);
    // The colon after the key is missing, so the braces hold malformed JSON and the parse throws,
    // unlike the plain word in the line for 18, which leaves defaults.
    test_support::writeFile(folder / "bad.csv", "8,\"{\"\"startOrientation\"\" \"\"portrait\"\"}\"\n");
    EXPECT_THROW(parseBundlesTable(folder / "bad.csv", bundles), CheckFailure);
    EXPECT_THROW(parseBundlesTable(folder / "missing.csv", bundles), CheckFailure);
}

} // namespace
} // namespace vendrill
