/*
 * Runs the folder compression on a small input tree and inspects what arrives in the output tree.
 * The input has a binary file with one point per mesh vertex, a text file, a binary file of
 * another length and a mesh. The first and the last must come out reduced to the listed vertices,
 * the other two byte for byte. Bad arguments must throw.
 */
#include "fitting/BlendshapesFolderCompression.h"

#include "base/Check.h"
#include "base/Types.h"
#include "io/ModelFormats.h"
#include "test_support/Files.h"

#include <opencv2/core/types.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Lays the points out as raw floats, 12 bytes each, with no header or count.
std::string records(const std::vector<cv::Point3f>& points)
{
    return std::string(reinterpret_cast<const char*>(points.data()), points.size() * sizeof(cv::Point3f));
}

TEST(BlendshapesFolderCompression, KeepsTheListedVerticesAndCopiesTheRest)
{
    test_support::TemporaryDirectory folder;
    const std::vector<cv::Point3f> full = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Out of order and with a repeat on purpose: the output follows this list, so it has three
    // points, the old vertices 3, 1 and 1.
    const std::vector<size_t> kept = {3, 1, 1};
    test_support::writeFile(folder / "in/set/jawOpen.bin", records(full));
    test_support::writeFile(folder / "in/set/list.txt", "jawOpen\n");
    // One byte more than the 48 that four points take, so it does not match the vertex count and
    // is copied unchanged despite its extension.
    test_support::writeFile(folder / "in/set/long.bin", records(full) + "x");
    ASSERT_TRUE(quillet::saveModel(folder / "in/mesh.ply", &full, nullptr, nullptr, nullptr, "", nullptr, nullptr,
                                   nullptr, vendrill::PhysicalUnits::meters, false));

    compressBlendshapesFolder(kept, 4, {{0, 1, 2}}, folder / "in", folder / "out");
    EXPECT_EQ(test_support::readFile(folder / "out/set/jawOpen.bin"), records({full[3], full[1], full[1]}));
    EXPECT_EQ(test_support::readFile(folder / "out/set/list.txt"), "jawOpen\n");
    EXPECT_EQ(test_support::readFile(folder / "out/set/long.bin"), records(full) + "x");
    std::vector<cv::Point3f> vertices;
    vendrill::Faces faces;
    ASSERT_TRUE(
        quillet::loadModel(folder / "out/mesh.ply", &vertices, nullptr, &faces, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(vertices, (std::vector<cv::Point3f>{full[3], full[1], full[1]}));
    EXPECT_EQ(faces.size(), 1u);

    // With four vertices the valid indices are 0 to 3. The check at the end shows that this call
    // fails before it creates its output folder.
    EXPECT_THROW(compressBlendshapesFolder({4}, 4, {}, folder / "in", folder / "out2"), vendrill::CheckFailure);
    EXPECT_THROW(compressBlendshapesFolder(kept, 4, {}, folder / "missing", folder / "out3"), vendrill::CheckFailure);
    EXPECT_FALSE(std::filesystem::exists(folder / "out2"));
}

} // namespace
