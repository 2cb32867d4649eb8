/*
 * Checks the OBJ writer and reader by exact text and by round trip, with small hand-written files
 * for the syntax our writer does not produce. The cases cover face corner forms, index checks,
 * where a material library and its texture are looked up, and what the writer refuses. Refusals
 * surface as exceptions, and the tests also check that the caller's face list stays empty or that
 * no file is created.
 */
#include "io/ObjFiles.h"

#include "base/Check.h"
#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>

using namespace quillet;
using test_support::TemporaryDirectory;
using test_support::writeFile;

TEST(ObjFiles, RoundTripWithMaterialAndTexture)
{
    TemporaryDirectory folder;
    const std::vector<cv::Point3f> vertices = {{0.1f, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 2}};
    const std::vector<cv::Point3f> normals(4, {0, 0, 1});
    const Faces faces = {{0, 1, 2}, {0, 2, 3}};
    // Quarters and whole numbers survive the trip through text exactly, so the points can be
    // compared with == below.
    const UvMapping uv = {{{0, 0}, {1, 0}, {1, 0.25}}, {{0, 0}, {1, 0.25}, {0, 1}}};
    const cv::Mat image(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    saveModelToOBJ(folder / "head.obj", &vertices, &normals, &faces, &uv, folder / "skin.png", &image, nullptr,
                   PhysicalUnits(4), false);

    const std::string text = test_support::readFile(folder / "head.obj");
    // Ten significant digits are enough to bring 0.1f back bit for bit. The library is named after
    // the whole model file name, with .mtl added.
    EXPECT_THAT(text, testing::HasSubstr("mtllib ./head.obj.mtl\nv 0.1000000015 0 0\n"));
    EXPECT_THAT(text, testing::HasSubstr("f 1/1 2/2 3/3\n"));
    // Indices count from 1, so face {0, 2, 3} becomes 1, 3, 4. Texture points are written per
    // corner and not shared: the second face uses 4 to 6, even though its first two points repeat
    // earlier ones.
    EXPECT_THAT(text, testing::HasSubstr("f 1/4 3/5 4/6\n# End of File"));
    EXPECT_THAT(test_support::readFile(folder / "head.obj.mtl"), testing::HasSubstr("map_Kd skin.png\n"));

    std::vector<cv::Point3f> readVertices, readNormals;
    Faces readFaces;
    UvMapping readUv;
    cv::Mat texture;
    std::string texturePath;
    PhysicalUnits units{};
    ASSERT_TRUE(loadModelFromOBJ(folder / "head.obj", &readVertices, &readNormals, &readFaces, &readUv, &texture,
                                 &texturePath, &units));
    EXPECT_EQ(readVertices, vertices);
    EXPECT_EQ(readNormals, normals);
    EXPECT_EQ(readFaces, faces);
    EXPECT_EQ(readUv, uv);
    EXPECT_EQ(units, PhysicalUnits(4));
    // The loader joins folder and texture name with its own slash, hence the double one. The
    // comparison is by text, not by path.
    EXPECT_EQ(texturePath, folder.path() + "//skin.png");
    EXPECT_EQ(texture.size(), image.size());
}

TEST(ObjFiles, FaceCornerForms)
{
    TemporaryDirectory folder;
    // Four vertices and three texture points, with Windows line ends, which the reader must strip.
    // The counts 4 and 3 return in the messages below.
    const std::string points = "v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nv 1 1 0\r\nvt 0 0\r\nvt 1 0\r\nvt 0 1\r\n";
    struct Case {
        const char* face;
        Faces faces;
        size_t uvEntries;
    };
    // A face with four corners stays one face. The third case mixes a double space, a tab and a
    // trailing space. Normal indices are accepted although the file has no vn line, and corners
    // without a texture index add no entry to uv.
    const std::vector<Case> accepted = {{"f 1 2 3 4", {{0, 1, 2, 3}}, 0},
                                        {"f 1/1 2/2 3/3", {{0, 1, 2}}, 1},
                                        {"f  1/1/1\t2/2/1 3/3/1 ", {{0, 1, 2}}, 1},
                                        {"f 1//1 2//1 3//1", {{0, 1, 2}}, 0}};
    for (const Case& c : accepted) {
        writeFile(folder / "a.obj", points + c.face + "\r\n");
        Faces faces;
        UvMapping uv;
        std::vector<cv::Point3f> vertices;
        ASSERT_TRUE(loadModelFromOBJ(folder / "a.obj", &vertices, nullptr, &faces, &uv, nullptr, nullptr, nullptr))
            << c.face;
        EXPECT_EQ(faces, c.faces) << c.face;
        EXPECT_EQ(uv.size(), c.uvEntries) << c.face;
    }
    // Each refusal names the true counts, whether or not the caller asks for the vertices.
    struct Refusal {
        const char* face;
        const char* message;
        // Null means the message is the same with and without the vertices.
        const char* messageWithoutVertices;
    };
    // Zero and negative indices are refused like words, so OBJ's relative form, where -1 is the
    // latest point, is not supported. An index that is merely too large, such as 7 of 4, is
    // reported in other words when the vertices are not asked for.
    const std::vector<Refusal> refused = {
        {"f 1/1 2/2 3/9", "texture index \"9\" names none of the 3 read so far", nullptr},
        {"f 1/-1 2/2 3/3", "texture index \"-1\" names none of the 3 read so far", nullptr},
        {"f -1 -2 -3", "vertex index \"-1\" names none of the 4 read so far", nullptr},
        {"f 1 2 7", "vertex index \"7\" names none of the 4 read so far", "a face index beyond its 4 vertices"},
        {"f 1/1 2/2/1 3/3", "a face mixes corner forms", nullptr},
        {"f 1/x 2/2 3/3", "texture index \"x\" names none of the 3 read so far", nullptr},
        {"f 0 1 2", "vertex index \"0\" names none of the 4 read so far", nullptr},
        {"f x 1 2", "vertex index \"x\" names none of the 4 read so far", nullptr}};
    for (const Refusal& r : refused) {
        writeFile(folder / "b.obj", points + r.face + "\n");
        for (const bool withVertices : {true, false}) {
            std::vector<cv::Point3f> vertices;
            Faces faces;
            UvMapping uv;
            const std::string expected =
                withVertices || !r.messageWithoutVertices ? r.message : r.messageWithoutVertices;
            EXPECT_THAT(
                [&] {
                    loadModelFromOBJ(folder / "b.obj", withVertices ? &vertices : nullptr, nullptr, &faces, &uv,
                                     nullptr, nullptr, nullptr);
                },
                testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr(expected)))
                << r.face << (withVertices ? "" : " without the vertices");
            // A refused face must not leave a partial list with the caller.
            EXPECT_TRUE(faces.empty()) << r.face;
        }
    }
    // A vt line with four numbers is refused when the caller wants texture points and passed over
    // when it does not.
    writeFile(folder / "c.obj", points + "vt 0.25 0.75 0 1\n");
    UvMapping uv;
    EXPECT_THROW(loadModelFromOBJ(folder / "c.obj", nullptr, nullptr, nullptr, &uv, nullptr, nullptr, nullptr),
                 vendrill::CheckFailure);
    EXPECT_TRUE(loadModelFromOBJ(folder / "c.obj", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(ObjFiles, MaterialLibraryPaths)
{
    TemporaryDirectory folder;
    cv::imwrite(folder / "up.png", cv::Mat(1, 1, CV_8UC3));
    cv::imwrite(folder / "sub/near.png", cv::Mat(1, 1, CV_8UC3));
    writeFile(folder / "parent.mtl", "newmtl m\nmap_Kd up.png\n");
    // The options before the file name must be skipped, and the first map_Kd wins over the second.
    writeFile(folder / "sub/x.mtl", "map_Kd -s 1 1 1 near.png\nmap_Kd other.png\n");
    // The texture path is built from the model's folder, not the library's: parent.mtl lies one
    // level up, yet its up.png is expected under sub. A library may itself be reached through
    // "..".
    const std::vector<std::pair<std::string, std::string>> cases = {{"mtllib ../parent.mtl\n", "up.png"},
                                                                    {"mtllib ./x.mtl\n", "near.png"},
                                                                    {"mtllib x.mtl\n", "near.png"},
                                                                    {"mtllib ../escape.mtl\n", ""}};
    // The target exists one level up, so the refusal below is about leaving the folder and not
    // about a missing image.
    writeFile(folder / "escape.mtl", "map_Kd ../up.png\n");
    std::filesystem::create_directories(folder / "sub");
    for (const auto& [line, texture] : cases) {
        writeFile(folder / "sub/m.obj", line + "v 0 0 0\n");
        std::string texturePath;
        // An empty texture name marks a case that must throw.
        if (texture.empty()) {
            // A texture name that leaves the model's folder is refused.
            EXPECT_THROW(loadModelFromOBJ(folder / "sub/m.obj", nullptr, nullptr, nullptr, nullptr, nullptr,
                                          &texturePath, nullptr),
                         std::runtime_error);
            continue;
        }
        ASSERT_TRUE(
            loadModelFromOBJ(folder / "sub/m.obj", nullptr, nullptr, nullptr, nullptr, nullptr, &texturePath, nullptr));
        EXPECT_EQ(texturePath, folder / "sub//" + texture) << line;
    }
}

TEST(ObjFiles, WriterMaterialsAndRefusals)
{
    TemporaryDirectory folder;
    const std::vector<cv::Point3f> vertices(3);
    const Faces faces(5, {0, 1, 2});
    // One entry per face. A usemtl line appears where the value changes, so five faces give three
    // groups, and -1 goes to material_unknown.
    const std::vector<int> materials = {0, 0, 1, -1, -1};
    const std::vector<std::string> textures = {"a.png", "dir/b.png"};
    saveModelToOBJ(folder / "m.obj", &vertices, nullptr, &faces, nullptr, "", nullptr, nullptr, PhysicalUnits(1), false,
                   nullptr, nullptr, &textures, &materials);
    const std::string text = test_support::readFile(folder / "m.obj");
    EXPECT_THAT(text, testing::HasSubstr("usemtl material_0\nf 1 2 3\nf 1 2 3\nusemtl material_1\nf 1 2 3\n"
                                         "usemtl material_unknown\nf 1 2 3\nf 1 2 3\n"));
    const std::string mtl = test_support::readFile(folder / "m.obj.mtl");
    // The library keeps the file name alone, so dir/b.png becomes b.png. The catch-all material
    // follows the named ones.
    EXPECT_THAT(mtl, testing::HasSubstr("map_Kd b.png\n\nnewmtl material_unknown\n"));

    // Three weights match the three vertices, so a wrong length cannot be the cause: this writer
    // refuses weights as such, before it creates the file.
    const std::vector<float> weights(3);
    EXPECT_THROW(saveModelToOBJ(folder / "w.obj", &vertices, nullptr, &faces, nullptr, "", nullptr, nullptr,
                                PhysicalUnits(1), false, nullptr, &weights),
                 vendrill::CheckFailure);
    EXPECT_FALSE(std::filesystem::exists(folder / "w.obj"));
}
