/*
 * Pins down the PLY writers and readers: exact header and byte counts, round trips in binary,
 * text, flat float and enciphered form, and refusal of damaged input. Hand-built byte strings
 * stand in for files from other programs. Two promises recur: a writer checks its lists before it
 * creates the file, and a reader that throws leaves the caller's vertex list as it was. Texture v
 * is stored flipped, as 1 - v, and flipped back on reading, which explains several expected
 * numbers.
 */
#include "io/PlyFiles.h"

#include "base/Check.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quillet;
using test_support::TemporaryDirectory;

namespace {

const std::vector<cv::Point3f> triangle = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
const Faces oneFace = {{0, 1, 2}};

std::string headerOf(const std::string& bytes)
{
    // 11 is the length of "end_header\n". Without that line, npos + 11 wraps round to 10, and the
    // short result fails the comparison.
    return bytes.substr(0, bytes.find("end_header\n") + 11);
}

} // namespace

TEST(PlyFiles, BinaryWriterLayoutAndRoundTrip)
{
    TemporaryDirectory folder;
    const UvMapping uv = {{{0.1, 0.3}, {0.5, 0.5}, {1, 0}}};
    const cv::Mat image(4, 4, CV_8UC3, cv::Scalar(10, 20, 30));
    saveModelToBinPLY(folder / "head.ply", &triangle, nullptr, &oneFace, &uv, folder / "head.png", &image, nullptr,
                      nullptr, PhysicalUnits(2), false);

    const std::string bytes = test_support::readFile(folder / "head.ply");
    EXPECT_EQ(headerOf(bytes), "ply\nformat binary_little_endian 1.0\ncomment Created by Vendrill\n"
                               "comment Physical units: millimeters\ncomment TextureFile head.png\n"
                               "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                               "element face 1\nproperty list uchar int vertex_indices\n"
                               "property list uchar float texcoord\nend_header\n");
    EXPECT_EQ(headerOf(bytes).size(), 297u);
    // The body is 3 vertices of 12 bytes, then one face: a count byte and three 4-byte indices
    // (13), and a count byte and six floats (25). That makes 36 + 13 + 25 = 74.
    EXPECT_EQ(bytes.size(), 297u + 74u);

    std::vector<cv::Point3f> vertices;
    Faces faces;
    UvMapping readUv;
    cv::Mat texture;
    std::string texturePath;
    PhysicalUnits units{};
    ASSERT_TRUE(
        loadModelFromBinPLY(folder / "head.ply", &vertices, nullptr, &faces, &readUv, &texture, &texturePath, &units));
    EXPECT_EQ(vertices, triangle);
    EXPECT_EQ(faces, oneFace);
    ASSERT_EQ(readUv.size(), 1u);
    // The flip is rounded to float in the file, so 0.3 does not come back exactly. The expected
    // value repeats the same steps: 1 - 0.3 as a float, then taken from 1 as a double.
    EXPECT_DOUBLE_EQ(readUv[0][0].y, 1.0 - double(float(1.0 - 0.3)));
    EXPECT_FLOAT_EQ(float(readUv[0][0].x), 0.1f);
    EXPECT_EQ(units, PhysicalUnits(2));
    // The header holds the bare file name, and the loader puts the model's folder and its own
    // slash in front.
    EXPECT_EQ(texturePath, folder.path() + "//head.png");
    EXPECT_EQ(texture.size(), image.size());
}

TEST(PlyFiles, AMeshWithoutFacesReadsBack)
{
    // The writer leaves out "element face" for an empty face list but keeps its property lines.
    TemporaryDirectory folder;
    // An empty list, not a null pointer, is what makes the writer keep the property lines.
    const Faces noFaces;
    const UvMapping noUv;
    saveModelToBinPLY(folder / "points.ply", &triangle, nullptr, &noFaces, &noUv, "", nullptr, nullptr, nullptr,
                      PhysicalUnits(1), false);
    std::vector<cv::Point3f> vertices;
    // Starts filled, so the test shows that the reader clears the list when the file has no faces.
    Faces faces = oneFace;
    ASSERT_TRUE(
        loadModelFromBinPLY(folder / "points.ply", &vertices, nullptr, &faces, nullptr, nullptr, nullptr, nullptr));
    // With "element face" gone, the list properties follow the vertex element in the header. The
    // reader must not look for lists inside the vertex records, or the positions would come out
    // wrong.
    EXPECT_EQ(vertices, triangle);
    EXPECT_TRUE(faces.empty());
}

TEST(PlyFiles, EveryAttributeComesBackIncludingFaceFlags)
{
    TemporaryDirectory folder;
    const std::vector<cv::Point3f> normals = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    const VertexColors colors = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    const std::vector<float> weights = {0.25f, 0.5f, 0.75f};
    // Faces of three and four corners make records of different lengths, so the second is found
    // only if the count of the first is honoured.
    const Faces faces = {{0, 1, 2}, {2, 1, 0, 1}};
    // The reader is given no list for the flags. What is checked is that saving them leaves the
    // faces and materials intact.
    const std::vector<int> flags = {7, -7}, materials = {1, 0};
    const std::vector<std::string> names = {"a.png", "maps/b.png"};
    saveModelToBinPLY(folder / "all.ply", &triangle, &normals, &faces, nullptr, "", nullptr, &flags, nullptr,
                      PhysicalUnits(4), false, &colors, &weights, &names, &materials);

    std::vector<cv::Point3f> readVertices, readNormals;
    VertexColors readColors;
    std::vector<float> readWeights;
    Faces readFaces;
    std::vector<std::string> readNames;
    std::vector<int> readMaterials;
    std::ifstream stream(folder / "all.ply", std::ios::binary);
    loadModelFromBinPLY(stream, &readVertices, &readNormals, &readFaces, nullptr, nullptr, nullptr, &readColors,
                        &readWeights, &readNames, &readMaterials);
    EXPECT_EQ(readVertices, triangle);
    EXPECT_EQ(readNormals, normals);
    EXPECT_EQ(readWeights, weights);
    EXPECT_EQ(readFaces, faces);
    EXPECT_EQ(readMaterials, materials);
    // Folders are dropped from texture names on writing, and their order is kept because the
    // materials index into it.
    EXPECT_EQ(readNames, (std::vector<std::string>{"a.png", "b.png"}));
    ASSERT_EQ(readColors.size(), 3u);
    EXPECT_EQ(readColors[1], cv::Vec4b(5, 6, 7, 0)); // alpha is not read
}

TEST(PlyFiles, AsciiWriterLinesAndReader)
{
    TemporaryDirectory folder;
    const std::vector<cv::Point3f> vertices = {{0.1f, 2, -3}, {1, 0, 0}, {1, 1, 0}};
    const std::vector<cv::Point3f> normals(3, {0, 0, 1});
    const UvMapping uv = {{{0, 0}, {1, 0}, {1, 1}}};
    saveModelToTextPLY(folder / "t.ply", &vertices, &normals, &oneFace, &uv, "", nullptr, nullptr, nullptr,
                       PhysicalUnits(1), false);
    const std::string text = test_support::readFile(folder / "t.ply");
    EXPECT_THAT(text, testing::HasSubstr("format ascii 1.0\n"));
    EXPECT_THAT(text, testing::HasSubstr("\n0.1000000015 2 -3 0 0 1\n"));
    // A face line is the index count and indices, then the number of texture values and the
    // values. The v of 0, 0, 1 is stored as 1, 1, 0, which gives 0 1 1 1 1 0. Zeros and ones
    // survive the flip exactly.
    EXPECT_THAT(text, testing::EndsWith("\n3 0 1 2 6 0 1 1 1 1 0\n"));

    // Both readers check the format line instead of taking text for binary data.
    for (const bool textReader : {false, true}) {
        std::vector<cv::Point3f> readVertices, readNormals;
        Faces faces;
        UvMapping readUv;
        if (textReader)
            loadModelFromTextPLY(folder / "t.ply", &readVertices, &readNormals, &faces, &readUv, nullptr, nullptr,
                                 nullptr);
        else
            loadModelFromBinPLY(folder / "t.ply", &readVertices, &readNormals, &faces, &readUv, nullptr, nullptr,
                                nullptr);
        EXPECT_EQ(readVertices, vertices);
        EXPECT_EQ(readNormals, normals);
        EXPECT_EQ(faces, oneFace);
        EXPECT_EQ(readUv, uv);
    }
}

TEST(PlyFiles, ReadsOtherLayoutsByPropertyName)
{
    // Doubles, an unknown vertex property, "vertex_index" with a 32-bit count, and an element of its own.
    std::string bytes = "ply\r\nformat binary_little_endian 1.0\r\nelement vertex 3\r\nproperty double x\r\n"
                        "property double y\r\nproperty double z\r\nproperty short quality\r\n"
                        "element face 1\r\nproperty list uint int vertex_index\r\n"
                        "element edge 1\r\nproperty int a\r\nproperty int b\r\nend_header\r\n";
    // A vertex record is 26 bytes, three doubles and the unknown short. Its size has to come from
    // the declared types; stepping by 24 would shift the second and third points. The bytes are
    // copied from memory, so the test assumes a little-endian machine.
    for (int v = 0; v < 3; ++v) {
        const double point[3] = {double(v), 2.0 * v, -1.0};
        bytes.append(reinterpret_cast<const char*>(point), sizeof point);
        // Filler for "quality", which the reader must step over.
        bytes.append(2, '\x01');
    }
    // Four bytes, to match the uint count in the header. Reading one byte, as for our own files,
    // would misplace the indices.
    const std::uint32_t count = 3;
    const std::int32_t indices[3] = {2, 1, 0}, edge[2] = {0, 1};
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    bytes.append(reinterpret_cast<const char*>(indices), sizeof indices);
    bytes.append(reinterpret_cast<const char*>(edge), sizeof edge);

    std::istringstream stream(bytes);
    std::vector<cv::Point3f> vertices;
    Faces faces;
    // A file without a units comment must reset this to unknown and not leave the caller's value,
    // unlike the STL loader.
    PhysicalUnits units = PhysicalUnits(3);
    loadModelFromBinPLY(stream, &vertices, nullptr, &faces, nullptr, nullptr, &units);
    EXPECT_EQ(vertices, (std::vector<cv::Point3f>{{0, 0, -1}, {1, 2, -1}, {2, 4, -1}}));
    EXPECT_EQ(faces, (Faces{{2, 1, 0}}));
    EXPECT_EQ(units, PhysicalUnits::unknown);
}

TEST(PlyFiles, RefusesDamagedFilesAndKeepsTheLists)
{
    const std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
                               "property float y\nproperty float z\nelement face 1\n"
                               "property list uchar int vertex_indices\nend_header\n";
    // Three vertices of zeros take 36 bytes, then come the count byte 3 and the indices 0, 1, 2:
    // 49 bytes in all.
    std::string body(36, '\0');
    body += '\x03';
    for (const std::int32_t index : {0, 1, 2})
        body.append(reinterpret_cast<const char*>(&index), 4);
    const std::string good = header + body;
    // Swaps the first occurrence. The text must be present, since replace at npos throws
    // std::out_of_range and would end the test before a case runs.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string bytes = good;
        bytes.replace(bytes.find(from), from.size(), to);
        return bytes;
    };

    // The cut loses part of the last index. A count of 3000000000 would need 36 GB at 12 bytes a
    // vertex, so it has to be refused against the bytes at hand. Renaming z to q leaves x and y
    // without a third coordinate.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"cut body", good.substr(0, good.size() - 3)},
        {"no end_header", header.substr(0, header.size() - 11)},
        {"not a PLY file", "obj\n" + good.substr(4)},
        {"big-endian", replaced("binary_little_endian", "binary_big_endian")},
        {"no format line", replaced("format binary_little_endian 1.0\n", "")},
        {"count beyond the bytes", replaced("element vertex 3", "element vertex 3000000000")},
        {"negative count", replaced("element vertex 3", "element vertex -3")},
        {"index beyond the vertices",
         replaced(std::string("\x03\x00\x00\x00\x00", 5), std::string("\x03\x03\x00\x00\x00", 5))},
        {"only some of x, y, z", replaced("property float z\n", "property float q\n")},
        {"unknown type", replaced("property float y", "property half y")},
    };
    {
        // The undamaged bytes must load, or the refusals below would prove nothing about the
        // damage.
        std::istringstream stream(good);
        std::vector<cv::Point3f> vertices;
        EXPECT_NO_THROW(loadModelFromBinPLY(stream, &vertices, nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(vertices.size(), 3u);
    }
    for (const auto& [name, bytes] : cases) {
        std::istringstream stream(bytes);
        // One point that must survive the exception: the reader hands over its results after the
        // whole file has passed.
        std::vector<cv::Point3f> vertices = {{5, 5, 5}};
        Faces faces;
        EXPECT_THROW(loadModelFromBinPLY(stream, &vertices, nullptr, &faces, nullptr, nullptr, nullptr),
                     std::runtime_error)
            << name;
        EXPECT_EQ(vertices.size(), 1u) << name;
    }
}

TEST(PlyFiles, AsciiRecordsOfTheWrongLengthAreRefused)
{
    const std::string header = "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                               "property float z\nelement face 1\nproperty list uchar int vertex_indices\n"
                               "property list uchar float texcoord\nend_header\n0 0 0\n";
    // In order: five texture values where six are announced, seven where six are announced, four
    // values for three corners, a word for an index, and a number too large for a float.
    for (const char* face : {"3 0 0 0 6 0 0 0 0 0\n", "3 0 0 0 6 0 0 0 0 0 0 1\n", "3 0 0 0 4 0 0 0 0\n", "3 0 0 x",
                             "3 0 0 0 6 0 0 0 0 0 1e300\n"}) {
        std::istringstream stream(header + face);
        std::vector<cv::Point3f> vertices;
        Faces faces;
        UvMapping uv;
        EXPECT_THROW(loadModelFromBinPLY(stream, &vertices, nullptr, &faces, &uv, nullptr, nullptr), std::runtime_error)
            << face;
    }
}

TEST(PlyFiles, WritersRefuseWhatTheFileCannotHoldBeforeWriting)
{
    TemporaryDirectory folder;
    const std::string path = folder / "bad.ply";
    // The corner count is stored in one byte, so 255 is the most a face can have.
    const Faces bigFace = {std::vector<size_t>(256, 0)};
    const VertexColors shortColors(2);
    // Two texture points for a face of three corners.
    const UvMapping shortUv = {{{0, 0}, {1, 1}}};
    // No flags for one face: an empty list is a wrong length, not the same as null.
    const std::vector<int> shortFlags;
    EXPECT_ANY_THROW(saveModelToBinPLY(path, &triangle, nullptr, &bigFace, nullptr, "", nullptr, nullptr, nullptr,
                                       PhysicalUnits(1), false));
    EXPECT_ANY_THROW(saveModelToBinPLY(path, &triangle, nullptr, &oneFace, nullptr, "", nullptr, nullptr, nullptr,
                                       PhysicalUnits(1), false, &shortColors));
    EXPECT_ANY_THROW(saveModelToBinPLY(path, &triangle, nullptr, &oneFace, &shortUv, "", nullptr, nullptr, nullptr,
                                       PhysicalUnits(1), false));
    EXPECT_ANY_THROW(saveModelToBinPLY(path, &triangle, nullptr, &oneFace, nullptr, "", nullptr, &shortFlags, nullptr,
                                       PhysicalUnits(1), false));
    // Normals without vertices have nothing to belong to.
    EXPECT_ANY_THROW(saveModelToBinPLY(path, nullptr, &triangle, nullptr, nullptr, "", nullptr, nullptr, nullptr,
                                       PhysicalUnits(1), false));
    // Checked after five refusals on the same path, so a file opened before the lists were checked
    // would show up here.
    EXPECT_FALSE(std::filesystem::exists(path));

    // A folder that does not exist is reported, not skipped.
    EXPECT_THROW(saveModelToBinPLY(folder / "missing/x.ply", &triangle, nullptr, &oneFace, nullptr, "", nullptr,
                                   nullptr, nullptr, PhysicalUnits(1), false),
                 std::exception);
}

TEST(PlyFiles, FloatListsFlipAndRestoreV)
{
    TemporaryDirectory folder;
    const std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // Flat u, v pairs. These fractions stay exact under 1 - v.
    const std::vector<float> uv = {0.25f, 0.25f, 0.5f, 0.5f, 1, 1};
    saveFloatModelToBinPLY(folder / "f.ply", &vertices, &oneFace, &uv, "", nullptr, nullptr, PhysicalUnits(1), false);
    const std::string bytes = test_support::readFile(folder / "f.ply");
    float stored[6];
    // The face is the last record and its texture values end it, so the final 24 bytes are the six
    // floats. v goes from 0.25 to 0.75, 0.5 stays, and 1 becomes 0.
    std::memcpy(stored, bytes.data() + bytes.size() - 24, 24);
    EXPECT_THAT(stored, testing::ElementsAre(0.25f, 0.75f, 0.5f, 0.5f, 1.0f, 0.0f));

    std::vector<float> readVertices, normals, readUv;
    Faces faces;
    ASSERT_TRUE(loadModelFromBinPLYinFloat(folder / "f.ply", false, &readVertices, &normals, &faces, &readUv, nullptr,
                                           nullptr));
    EXPECT_EQ(readVertices, vertices);
    EXPECT_EQ(readUv, uv);
    EXPECT_EQ(normals, std::vector<float>(9, 0.0f)); // missing normals stay zero-filled
    // A missing file gives false here, not an exception.
    EXPECT_FALSE(loadModelFromBinPLYinFloat(folder / "none.ply", false, &readVertices, nullptr, nullptr, nullptr,
                                            nullptr, nullptr));

    // The flat float reader refuses a file with face materials and does not drop them silently.
    const std::vector<int> materials = {0};
    saveModelToBinPLY(folder / "m.ply", &triangle, nullptr, &oneFace, nullptr, "", nullptr, nullptr, nullptr,
                      PhysicalUnits(1), false, nullptr, nullptr, nullptr, &materials);
    EXPECT_THROW(
        loadModelFromBinPLYinFloat(folder / "m.ply", false, &readVertices, nullptr, nullptr, nullptr, nullptr, nullptr),
        vendrill::CheckFailure);
}

TEST(PlyFiles, EncipheredAsAWhole)
{
    TemporaryDirectory folder;
    saveModelToBinPLY(folder / "e.ply", &triangle, nullptr, &oneFace, nullptr, "", nullptr, nullptr, nullptr,
                      PhysicalUnits::meters, true);
    const std::string bytes = test_support::readFile(folder / "e.ply");
    // The output comes in whole blocks of 16 bytes, and the header is enciphered too, so not even
    // the opening "ply" can be found.
    EXPECT_EQ(bytes.size() % 16, 0u);
    EXPECT_EQ(bytes.find("ply"), std::string::npos);

    std::vector<cv::Point3f> vertices;
    Faces faces;
    ASSERT_TRUE(loadModelFromBinPLY(folder / "e.ply", &vertices, nullptr, &faces, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, true));
    EXPECT_EQ(vertices, triangle);
    EXPECT_EQ(faces, oneFace);
    // Without the final flag the enciphered bytes are taken for a plain PLY file and fail as
    // damaged input does; the loader does not detect the encipherment for the caller.
    EXPECT_THROW(loadModelFromBinPLY(folder / "e.ply", &vertices, nullptr, &faces, nullptr, nullptr, nullptr, nullptr),
                 std::runtime_error);
}
