/*
 * Saves one triangle under several file names and loads it back, to pin down how the ending of a
 * name selects the format. Loading and saving differ in the upper-case endings they take, and a
 * refused save must leave no file behind.
 */
#include "io/ModelFormats.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace quillet;
using test_support::TemporaryDirectory;

namespace {

const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
const Faces faces = {{0, 1, 2}};

bool save(const std::string& path, bool encrypt = false)
{
    return saveModel(path, &vertices, nullptr, &faces, nullptr, "", nullptr, nullptr, nullptr, PhysicalUnits(1),
                     encrypt);
}

} // namespace

TEST(ModelFormats, ChoosesByExactEnding)
{
    TemporaryDirectory folder;
    for (const char* name : {"m.ply", "m.obj", "m.wrl", "m.vrml", "m.stl"}) {
        ASSERT_TRUE(save(folder / name)) << name;
        std::vector<cv::Point3f> read;
        Faces readFaces;
        // A value the saver was not given, so it shows whether the loader wrote the units: STL
        // leaves the 5 alone, the others return the saved 1.
        PhysicalUnits units = PhysicalUnits(5);
        ASSERT_TRUE(loadModel(folder / name, &read, nullptr, &readFaces, nullptr, nullptr, nullptr, &units)) << name;
        EXPECT_EQ(read, vertices) << name;
        EXPECT_EQ(readFaces, faces) << name;
        EXPECT_EQ(units, std::string(name) == "m.stl" ? PhysicalUnits(5) : PhysicalUnits(1)) << name;
    }
    // Needs a case-sensitive file system; elsewhere the target already exists and copy_file
    // throws.
    std::filesystem::copy_file(folder / "m.ply", folder / "m.PLY");
    std::filesystem::copy_file(folder / "m.ply", folder / "m.Ply");
    std::vector<cv::Point3f> read;
    EXPECT_TRUE(loadModel(folder / "m.PLY", &read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(loadModel(folder / "m.Ply", &read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(loadModel(folder / "missing.ply", &read, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));

    for (const char* refused : {"m.PLY", "m.OBJ", "m.fbx", "m.txt"}) {
        // The "x" gives a fresh name, since m.PLY already exists from the copy above and would
        // spoil the check that no file appears.
        EXPECT_FALSE(save(folder / ("x" + std::string(refused)))) << refused;
        EXPECT_FALSE(std::filesystem::exists(folder / ("x" + std::string(refused)))) << refused;
    }
    EXPECT_FALSE(save(folder / "secret.stl", true));
    EXPECT_FALSE(std::filesystem::exists(folder / "secret.stl"));

    std::istringstream stream(test_support::readFile(folder / "m.ply"));
    std::string texturePath = "x";
    // The name serves to choose the format while the bytes come from the stream. The old "x" must
    // be overwritten although the model has no texture.
    EXPECT_TRUE(loadModel("mem.ply", stream, &read, nullptr, nullptr, nullptr, &texturePath, nullptr));
    EXPECT_EQ(texturePath, "");
    EXPECT_FALSE(loadModel("mem.obj", stream, &read, nullptr, nullptr, nullptr, nullptr, nullptr));
}
