// The trained image networks: a warp file comes back as it was written, a faulty file is refused with its name, and
// a trained relighting correction changes the picture's light by what it says.
#include "engine/ImageNetworks.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "resources/ConvertedNetwork.h"
#include "resources/ImageNetworks.h"
#include "resources/ResourceFolder.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <resource_system/InstalledResources.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

namespace vendrill::resources {
namespace {

// Writes the 4 letters of `kind`, the version 1 and `side` as 32-bit numbers in the machine's own
// byte order, 12 bytes in all, then `values` byte for byte. `kind` needs at least 4 characters,
// since 4 are read from it whatever its length. Nothing compares `side` with the length of
// `values`, which lets the tests write files that contradict themselves.
void writeFile(const std::string& path, const std::string& kind, std::int32_t side, const std::string& values)
{
    std::ofstream out(path, std::ios::binary);
    const std::int32_t version = 1;
    out.write(kind.data(), 4);
    out.write(reinterpret_cast<const char*>(&version), 4);
    out.write(reinterpret_cast<const char*>(&side), 4);
    out << values;
}

TEST(ImageNetworkFiles, ReadsAWarpAsItWasWritten)
{
    const ScratchFolder folder("image-network-files");
    // Row 0 holds the dy plane and row 1 the dx plane, each a 256 x 256 field laid out row after
    // row.
    cv::Mat planes(2, 256 * 256, CV_32F, cv::Scalar(0)), half;
    // 388 * 128 + 128 is 49792, which is row 194, column 128 of a field 256 wide. This value and
    // the 0.25 below have exact 16-bit forms, so the checks can ask for equality after the
    // conversion.
    planes.at<float>(0, 388 * 128 + 128) = -12.5f;
    planes.at<float>(1, 1) = 0.25f;
    planes.convertTo(half, CV_16F);
    const std::string path = folder.path() + "/smile.bin";
    // Two bytes for each of the 131072 half floats, 262144 bytes in all. A mix-up of the planes
    // would put -12.5 into dx and fail below.
    writeFile(path, "PLSW", 256, std::string(reinterpret_cast<const char*>(half.data), half.total() * 2));
    const SmileWarpField field = readSmileWarpField(path);
    ASSERT_EQ(field.dy.size(), 256u * 256u);
    EXPECT_EQ(field.dy[388 * 128 + 128], -12.5f);
    EXPECT_EQ(field.dx[1], 0.25f);
    EXPECT_EQ(field.dx[0], 0.f);
}

TEST(ImageNetworkFiles, RefusesFaultyFilesByName)
{
    const ScratchFolder folder("image-network-files");
    const std::string missing = folder.path() + "/missing.bin", kind = folder.path() + "/kind.bin",
                      side = folder.path() + "/side.bin", shortFile = folder.path() + "/short.bin",
                      notNumber = folder.path() + "/nan.bin";
    // As many zero bytes as a warp of side 256 has, so that each file below differs from a
    // readable warp in one thing: its letters, its side or its length.
    const std::string warp(2 * 256 * 256 * 2, '\0');
    writeFile(kind, "PLRL", 256, warp);
    writeFile(side, "PLSW", 128, warp);
    writeFile(shortFile, "PLSW", 256, warp.substr(1));
    // For a side of 16 there are 256 cells: 256 * 256 weights and 256 biases, 65792 floats. The
    // count is right, so the value that is not a number is what has to be refused.
    cv::Mat values(1, 256 * 256 + 256, CV_32F, cv::Scalar(0));
    values.at<float>(0, 7) = std::numeric_limits<float>::quiet_NaN();
    writeFile(notNumber, "PLRL", 16, std::string(reinterpret_cast<const char*>(values.data), values.total() * 4));
    for (const std::string& path : {missing, kind, side, shortFile}) {
        try {
            readSmileWarpField(path);
            // Does not end the test, so the remaining paths are still tried. An exception that is
            // not a `std::runtime_error` leaves the loop and fails the test as a whole.
            ADD_FAILURE() << path << " was read";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(readRelightingCorrection(notNumber), std::runtime_error);
    // The letters are those of a relighting correction this time, but the header's side is 256 and
    // the 262144 bytes are not the 263168 that a side of 16 takes.
    EXPECT_THROW(readRelightingCorrection(kind), std::runtime_error);
}

// Without a change of brightness the picture comes back within two levels; a correction that raises the right half's
// logarithms by 0.2 and lowers the left's by as much brightens and darkens them by the factors that log cosh gives,
// e^c cosh c, which keep the mean of an evened-out pair.
TEST(ImageNetworkFiles, TrainedRelightingChangesTheLightByItsCorrection)
{
    const ScratchFolder plain("trained-relighting"), stored("trained-relighting-store");
    std::filesystem::create_directories(plain.path() + "/relighting");
    constexpr int cells = 16 * 16;
    // With all weights at zero the correction does not depend on the picture; what it does comes
    // from the biases alone.
    RelightingCorrection still{std::vector<float>(cells * cells, 0.f), std::vector<float>(cells, 0.f)};
    RelightingCorrection sideways = still;
    // Cells run row by row, so the remainder by 16 is the column: cell 23 is in column 7 and gets
    // -0.2, cell 24 in column 8 gets 0.2.
    for (int cell = 0; cell < cells; ++cell)
        sideways.bias[cell] = cell % 16 < 8 ? -0.2f : 0.2f;
    writeConvertedNetwork(plain.path() + "/relighting/still.bin", buildRelightingNetwork(still));
    writeConvertedNetwork(plain.path() + "/relighting/sideways.bin", buildRelightingNetwork(sideways));
    storeResources(plain, stored.path());
    // Not used by name again, but kept to the end of the test: the relighting calls below give
    // only a resource's name, with no folder.
    const auto served = vendrill::InstalledResources::enciphered(stored.path());

    cv::Mat picture(256, 256, CV_8UC3);
    // The values run from 40 to 199. The larger factor below is about 1.246, which takes 199 to
    // about 248, so no pixel is cut off at 255 and the ratios of the means hold.
    cv::randu(picture, 40, 200);
    cv::Mat kept, moved;
    mxnet_relight_portrait("relighting/still.bin", picture, kept, nullptr);
    cv::Mat change;
    cv::absdiff(kept, picture, change);
    EXPECT_LE(cv::norm(change, cv::NORM_INF), 2);
    EXPECT_LT(cv::mean(change)[0], 1.0);
    mxnet_relight_portrait("relighting/sideways.bin", picture, moved, nullptr);
    // A cell is 16 pixels wide and the bias changes sign at x = 128. The rectangles cover x from
    // 16 to 111 and from 144 to 239, which keeps them a cell away from that step and from the
    // picture's border.
    const cv::Rect left(16, 16, 96, 224), right(144, 16, 96, 224);
    const double c = 0.2;
    // About 0.835 and 1.246 for c = 0.2.
    const double lower = std::exp(-c) * std::cosh(c), higher = std::exp(c) * std::cosh(c);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(cv::mean(moved(left))[k] / cv::mean(picture(left))[k], lower, 0.01) << k;
        EXPECT_NEAR(cv::mean(moved(right))[k] / cv::mean(picture(right))[k], higher, 0.01) << k;
    }
}

} // namespace
} // namespace vendrill::resources
