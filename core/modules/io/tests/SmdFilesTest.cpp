/*
 * Checks that SMD models survive a save and a load, and that the loader copes with hand-written
 * files. The format repeats full vertex data at every triangle corner, so the loader has to
 * rebuild shared vertices, and bone links must follow them. Malformed corner lines are expected to
 * give a false return, not an exception.
 */
#include "io/SmdFiles.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>

using namespace quillet;
using test_support::TemporaryDirectory;

TEST(SmdFiles, RoundTripWeldsSharedCorners)
{
    TemporaryDirectory folder;
    const std::vector<cv::Point3f> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const std::vector<cv::Point3f> normals(4, {0, 0, 1});
    const vendrill::Faces faces = {{0, 1, 2}, {0, 2, 3}};
    // The two faces agree on the texture coordinates of their shared vertices 0 and 2, so these
    // corners match in every attribute and can be welded: 6 corners become 4 vertices.
    const vendrill::UvMapping uv = {{{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 1}, {0, 1}}};
    vendrill::MaterialData material{{"skin.png", "eyes.png"}, {0, 1}};
    vendrill::BonesData bones;
    bones.bones[0].name = "root";
    bones.bones[1].name = "head";
    bones.bones[1].parent = 0;
    // One list per vertex of bone index and weight. Vertex 3 has no link, yet it must keep its
    // place, since the lists are indexed by vertex.
    bones.links = {{{0, 1}}, {{1, 0.5f}, {0, 0.5f}}, {{1, 1}}, {}};
    saveModelToSMD(folder / "m.smd", &vertices, &normals, &faces, &uv, &material, &bones, nullptr, false);
    // Lines end in CRLF, and a bone without a parent is written with -1.
    EXPECT_NE(test_support::readFile(folder / "m.smd").find("nodes\r\n  0 root -1\r\n  1 head 0\r\nend\r\n"),
              std::string::npos);

    std::vector<cv::Point3f> readVertices, readNormals;
    vendrill::Faces readFaces;
    vendrill::UvMapping readUv;
    vendrill::MaterialData readMaterial;
    vendrill::BonesData readBones;
    std::string skeleton;
    ASSERT_TRUE(loadModelFromSMD(folder / "m.smd", &readVertices, &readNormals, &readFaces, &readUv, &readMaterial,
                                 &readBones, &skeleton));
    EXPECT_EQ(readVertices, vertices); // four vertices, not six
    EXPECT_EQ(readNormals, normals);
    EXPECT_EQ(readFaces, faces);
    EXPECT_EQ(readUv, uv);
    EXPECT_EQ(readMaterial.materialNames, material.materialNames);
    EXPECT_EQ(readMaterial.facesMaterialIndices, material.facesMaterialIndices);
    ASSERT_EQ(readBones.links.size(), 4u);
    EXPECT_EQ(readBones.links[1].size(), 2u);
    EXPECT_EQ(readBones.bones.at(1).name, "head");
    // The section comes back as raw text, including its keyword, its end line and the CRLF
    // endings.
    EXPECT_EQ(skeleton, "skeleton\r\nend\r\n");
}

TEST(SmdFiles, ImplicitBoneAndBrokenLines)
{
    TemporaryDirectory folder;
    const std::string head = "version 1\nnodes\n0 blender_implicit -1\n1 root 0\nend\nskeleton\nend\ntriangles\nm\n";
    // Fields in order: a bone index, position, normal, texture coordinates, the number of links,
    // then bone and weight for each link. This corner has one link, to bone 1 with weight 1.
    const std::string corner = "0 0 0 0 0 0 1 0 0 1 1 1\n";
    test_support::writeFile(folder / "a.smd",
                            head + corner + "0 1 0 0 0 0 1 0 0 1 1 1\n0 0 1 0 0 0 1 0 0 1 1 1\nend\n");
    vendrill::BonesData bones;
    std::vector<cv::Point3f> vertices;
    vendrill::Faces faces;
    ASSERT_TRUE(loadModelFromSMD(folder / "a.smd", &vertices, nullptr, &faces, nullptr, nullptr, &bones, nullptr));
    // The "blender_implicit" node is dropped and the rest renumbered: root moves from 1 to 0, and
    // the corner links to bone 1 must move to 0 with it. Plain LF line ends are accepted too.
    ASSERT_EQ(bones.bones.size(), 1u);
    EXPECT_EQ(bones.bones.at(0).name, "root");
    EXPECT_EQ(bones.bones.at(0).parent, -1);
    EXPECT_EQ(bones.links[0][0].boneIndex, 0);
    EXPECT_EQ(faces.size(), 1u);

    // Two links announced but one given, the second link without its weight, a line that ends
    // inside the position, and text in place of numbers.
    for (const char* broken : {"0 0 0 0 0 0 1 0 0 2 1 1\n", "0 0 0 0 0 0 1 0 0 2 1 1 1\n", "0 0 0\n", "x\n"}) {
        test_support::writeFile(folder / "b.smd", head + broken);
        std::vector<cv::Point3f> points;
        EXPECT_FALSE(loadModelFromSMD(folder / "b.smd", &points, nullptr, &faces, nullptr, nullptr, &bones, nullptr))
            << broken;
    }
}
