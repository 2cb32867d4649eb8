/*
 * Round-trips small mesh, text, hair and blendshape formats through temporary files, then feeds
 * the loaders damaged or mismatched input. Exact sizes and text fragments pin the layout on disk,
 * so a writer and reader that changed together would still be caught. Failures are mostly expected
 * as exceptions, and several checks also require that earlier results survive a failed load.
 */
#include "io/BlendshapeFiles.h"
#include "io/StlFiles.h"
#include "io/Strands.h"
#include "io/TextData.h"
#include "io/VrmlFiles.h"

#include "base/Check.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using namespace quillet;
using test_support::TemporaryDirectory;
using test_support::writeFile;

TEST(StlFiles, RoundTripAndDamagedCount)
{
    TemporaryDirectory folder;
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 1, 1}};
    const Faces faces = {{0, 1, 2}, {1, 3, 2}};
    saveModelToBinSTL(folder / "m.stl", &vertices, nullptr, &faces);
    const std::string bytes = test_support::readFile(folder / "m.stl");
    // An 80-byte header, a 4-byte triangle count and 50 bytes for each of 2 triangles: 80 + 4 +
    // 100 = 184. The low byte of the count is therefore byte 80.
    ASSERT_EQ(bytes.size(), 184u);
    EXPECT_EQ(bytes.substr(0, 19), "Created by Vendrill");
    EXPECT_EQ(bytes[80], 2);

    std::vector<cv::Point3f> points, normals;
    Faces readFaces;
    ASSERT_TRUE(loadModelFromBinSTL(folder / "m.stl", &points, &normals, &readFaces));
    // STL stores corners, not shared vertices, so each face gets three points of its own. Point 4
    // is the second corner of the second face, which was vertex 3 in the input.
    EXPECT_EQ(readFaces, (Faces{{0, 1, 2}, {3, 4, 5}}));
    EXPECT_EQ(points[4], vertices[3]);
    // The normal keeps the length of the cross product, (2,0,0) x (0,2,0) = (0,0,4), and is not
    // scaled to 1.
    EXPECT_EQ(normals[0], cv::Point3f(0, 0, 4));

    // 134 bytes hold the header, the count and one whole triangle (84 + 50), while the count
    // claims three. The load must throw and leave the two faces read before in place.
    std::string claimsThree = bytes.substr(0, 134);
    claimsThree[80] = 3;
    writeFile(folder / "short.stl", claimsThree);
    EXPECT_THROW(loadModelFromBinSTL(folder / "short.stl", &points, &normals, &readFaces), std::runtime_error);
    EXPECT_EQ(readFaces.size(), 2u);
}

TEST(VrmlFiles, RoundTripAndCommaLists)
{
    TemporaryDirectory folder;
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 1}};
    const Faces faces = {{0, 1, 2}, {0, 2, 3}, {2, 3, 4}};
    const UvMapping uv(3, {{0, 0}, {1, 0.5}, {0.25, 1}});
    saveModelToVRML(folder / "m.wrl", &vertices, &faces, &uv, "tex/skin.png", nullptr, nullptr, PhysicalUnits(2),
                    false);
    const std::string text = test_support::readFile(folder / "m.wrl");
    // Points are written four to a line, with no comma after the last one.
    EXPECT_THAT(text, testing::HasSubstr("[\n0 0 0, 1 0 0, 1 1 0, 0 1 0, \n0.5 0.5 1\n]"));
    // Just the file name of the texture path is written; the "tex/" folder is dropped.
    EXPECT_THAT(text, testing::HasSubstr("url \"skin.png\""));

    std::vector<cv::Point3f> readVertices;
    Faces readFaces;
    UvMapping readUv;
    PhysicalUnits units{};
    std::string texturePath;
    ASSERT_TRUE(loadModelFromVRML(folder / "m.wrl", &readVertices, &readFaces, &readUv, nullptr, &texturePath, &units));
    EXPECT_EQ(readVertices, vertices);
    EXPECT_EQ(readFaces, faces);
    EXPECT_EQ(readUv, uv);
    EXPECT_EQ(units, PhysicalUnits(2));

    // Indices separated by commas must parse like those separated by spaces, with -1 closing each
    // face. Outputs that are not wanted may be null.
    writeFile(folder / "c.wrl", "coord Coordinate\n{ point\n[\n0 0 0, 1 0 0, 0 1 0, 1 1 0\n]\n}\ncoordIndex\n[\n"
                                "0, 1, 2, -1, 2, 3, 0, -1\n]\n");
    ASSERT_TRUE(loadModelFromVRML(folder / "c.wrl", &readVertices, &readFaces, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(readFaces, (Faces{{0, 1, 2}, {2, 3, 0}}));
    // The face refers to points 1 and 2 although a single point is listed.
    writeFile(folder / "d.wrl", "coord Coordinate\n[\n0 0 0\n]\ncoordIndex\n[\n0 1 2 -1\n]\n");
    EXPECT_THROW(loadModelFromVRML(folder / "d.wrl", &readVertices, &readFaces, nullptr, nullptr, nullptr, nullptr),
                 std::runtime_error);
}

TEST(TextData, MatricesWordsAndPoses)
{
    TemporaryDirectory folder;
    cv::Mat mat = (cv::Mat_<float>(2, 3) << 1, 2.5f, -3, 4, 5, 6.125f);
    saveFloatMatToCSV(folder / "m.csv", mat);
    // Despite the name, values are separated by spaces, and each one, including the last of a row,
    // is followed by a space. The chosen numbers are exact in binary, so the reload can be
    // compared with a norm of 0.
    EXPECT_EQ(test_support::readFile(folder / "m.csv"), "1 2.5 -3 \n4 5 6.125 \n");
    EXPECT_EQ(cv::norm(loadFloatMatFromCSV(folder / "m.csv", 2, 3), mat), 0.0);

    // One value too few, a leftover token and commas as separators are each rejected.
    for (const char* text : {"1 2 3 4 5", "1 2 3 4 5 x", "1,2,3,4,5,6"}) {
        std::istringstream stream(text);
        EXPECT_THROW(loadFloatMatFromStream(stream, 2, 3), vendrill::CheckFailure) << text;
    }
    std::istringstream complete("1 2 3 4 5 6");
    // cv::Size is width first, so Size(3, 2) means 2 rows and 3 columns, and (1, 2) is the last
    // element.
    EXPECT_EQ(loadFloatMatFromStream(complete, cv::Size(3, 2)).at<float>(1, 2), 6.0f);
    std::istringstream any("1");
    EXPECT_THROW(loadFloatMatFromStream(any, 0, 3), vendrill::CheckFailure);

    std::vector<std::string> words;
    std::istringstream lines("eyeBlinkLeft eyeBlinkRight\n\n jawOpen\n");
    // Splits at any white space, not just at line ends: two words on one line become two entries,
    // and blank lines add none.
    EXPECT_TRUE(loadLinesFromTextFile(lines, words));
    EXPECT_EQ(words, (std::vector<std::string>{"eyeBlinkLeft", "eyeBlinkRight", "jawOpen"}));

    // "oops" has no "=" and is skipped without failing the file, which leaves two coefficients.
    // The upper-case extension and the hidden file are ignored, and poses come sorted by name
    // although b is written first.
    writeFile(folder / "poses/b.txt", "mouthSmile_L=0.5 mouthSmile_R=0.5\noops\n");
    writeFile(folder / "poses/a.txt", "jawOpen=0.35");
    writeFile(folder / "poses/c.TXT", "x=1");
    writeFile(folder / "poses/.hidden.txt", "x=1");
    std::vector<MorphPose> poses;
    loadMorphPosesFromTextFiles(folder / "poses", poses);
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_EQ(poses[0].name, "a");
    EXPECT_FLOAT_EQ(poses[0].coefficients.at("jawOpen"), 0.35f);
    EXPECT_EQ(poses[1].coefficients.size(), 2u);
}

TEST(Strands, RoundTripAndDamagedCounts)
{
    TemporaryDirectory folder;
    const Strands strands = {{{0, 0, 0}, {1, 2, 3}, {4, 5, 6}}, {{7, 8, 9}}};
    saveStrands(folder / "h.bin", &strands);
    const std::string bytes = test_support::readFile(folder / "h.bin");
    // 4 bytes for the strand count, 4 for the length of each of 2 strands and 12 for each of 4
    // points: 4 + 8 + 48 = 60.
    EXPECT_EQ(bytes.size(), 60u);
    // Starts with five empty strands to show that loading replaces the content instead of
    // appending.
    Strands read(5);
    ASSERT_TRUE(loadStrands(folder / "h.bin", &read));
    EXPECT_EQ(read, strands);
    // Data cut off in the middle, a strand count of 2147483647 and a strand length with all bits
    // set. The explicit string sizes keep the embedded zero bytes. Each load must throw and leave
    // the strands read before unchanged.
    for (const std::string& damaged :
         {bytes.substr(0, 50), std::string("\xff\xff\xff\x7f", 4), std::string("\x01\0\0\0\xff\xff\xff\xff", 8)}) {
        writeFile(folder / "d.bin", damaged);
        EXPECT_THROW(loadStrands(folder / "d.bin", &read), std::runtime_error);
        EXPECT_EQ(read, strands);
    }
}

TEST(BlendshapeFiles, SaveLoadAndFolderTrees)
{
    TemporaryDirectory folder;
    const std::vector<std::vector<cv::Point3f>> shapes = {{{0.00005f, 0, 0}, {0.0001f, 0, 0}, {1, 2, 3}},
                                                          {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}};
    saveBinBlendshapes(folder / "set", {"smile", "blink"}, shapes, 0.0001f);
    // The file is bare floats without a header: 3 points x 12 bytes = 36.
    EXPECT_EQ(std::filesystem::file_size(folder / "set/smile.bin"), 36u);

    std::vector<std::vector<cv::Point3f>> read;
    size_t count = 3;
    ASSERT_TRUE(loadBinBlendshapes(folder / "set", count, {"smile", "blink"}, read));
    // Offsets shorter than the threshold are saved as zero: 0.00005 is below 0.0001.
    EXPECT_EQ(read[0][0], cv::Point3f(0, 0, 0));
    EXPECT_EQ(read[0][1], shapes[0][1]); // a length equal to the threshold is kept
    EXPECT_EQ(read[1], shapes[1]);
    cv::Mat matrix;
    // For the matrix overload the count is in floats, not points: 3 points give 9 columns, with
    // one row per shape. Column 8 of row 0 is the z of the third point.
    size_t values = 9;
    ASSERT_TRUE(loadBinBlendshapes(folder / "set", values, {"smile", "blink"}, matrix));
    EXPECT_EQ(matrix.size(), cv::Size(9, 2));
    EXPECT_EQ(matrix.at<float>(0, 8), 3.0f);

    // A count that disagrees with the file size is rejected in both units: 4 points or 12 floats
    // need 48 bytes, but the file has 36.
    size_t wrong = 4;
    EXPECT_THROW(loadBinBlendshapes(folder / "set", wrong, {"smile"}, read), vendrill::CheckFailure);
    size_t tooMany = 12;
    EXPECT_THROW(loadBinBlendshapes(folder / "set", tooMany, {"smile"}, matrix), vendrill::CheckFailure);
    // A shape name becomes a file name, so an empty one or one with a path separator is refused.
    for (const char* name : {"../smile", "a/b", ""})
        EXPECT_THROW(saveBinBlendshapes(folder / "set", {name}, {shapes[0]}, 0), std::runtime_error) << name;

    saveBinBlendshapes(folder / "tree", {"b", "a"}, shapes, 0);
    saveBinBlendshapes(folder / "tree/eyes", {"left"}, {shapes[0]}, 0);
    writeFile(folder / "tree/.DS_Store", "x");
    std::vector<std::string> names;
    // Emptied first, so that the size of 3 below counts the shapes of this call alone.
    read.clear();
    loadBin2BlendshapesInFolder(folder / "tree", count, names, read);
    // Names are sorted and carry no folder: "left" comes from the "eyes" subfolder. The .DS_Store
    // file is skipped, but another foreign file such as notes.txt makes the load throw.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "left"}));
    EXPECT_EQ(read.size(), 3u);
    writeFile(folder / "tree/notes.txt", "x");
    EXPECT_THROW(loadBin2BlendshapesInFolder(folder / "tree", count, names, read), vendrill::CheckFailure);
}
