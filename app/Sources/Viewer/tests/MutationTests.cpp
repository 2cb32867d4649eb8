/*
 * Damages a small valid PLY and a small valid glTF at random and loads each damaged copy,
 * accepting either a mesh or a `std::runtime_error`. `mutations` makes the copies in memory; the
 * test writes them one after another over the same file in a temporary folder. Any other exception
 * type escapes the handlers and fails the test.
 */
#include "GltfFiles.h"
#include "PlyFiles.h"

#include "viewer/GltfSceneBuilder.h"
#include "viewer/PlyMeshBuffers.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <random>

using namespace plumora;

namespace {

/// Copies of the file with a few bytes changed, cut or repeated; each must read or fail cleanly.
std::vector<std::string> mutations(const std::string& good, int count)
{
    // The fixed seed gives the same copies on every run, so a failure can be repeated.
    std::mt19937 random(20261228);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        std::string bytes = good;
        // One to four edits. A cut at 0 empties the string, and the loop must then stop, since the
        // position is taken modulo the size.
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const size_t at = random() % bytes.size();
            switch (random() % 4) {
            case 0: bytes[at] = static_cast<char>(random()); break;
            case 1: bytes.resize(at); break;
            // Repeats up to 15 bytes in place; `substr` clips at the end of the string, and a
            // length of 0 changes nothing.
            case 2: bytes.insert(at, bytes.substr(at, random() % 16)); break;
            default: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8))); break;
            }
        }
        result.push_back(std::move(bytes));
    }
    return result;
}

} // namespace

TEST(ModelReaders, DamagedFilesReadOrFailCleanly)
{
    test_support::TemporaryDirectory folder;
    const std::string ply = made::plyBytes({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0},
                                           {{{0, 1, 2}, {0, 0, 1, 0, 1, 1}}, {{0, 2, 3}, {0, 0, 1, 1, 0, 1}}}, true);
    for (const std::string& bytes : mutations(ply, 300)) {
        test_support::writeFile(folder / "model.ply", bytes);
        try {
            PlyMeshBuffers mesh;
            mesh.loadFromPlyFile(folder / "model.ply");
            // Checked only for copies that still load: whatever the damage, the counts and the
            // indices have to agree with each other.
            EXPECT_EQ(mesh.triangleIndices.size(), 3 * mesh.triangleCount);
            for (const std::int32_t index : mesh.triangleIndices)
                ASSERT_LT(index, mesh.vertexCount);
        } catch (const std::runtime_error&) {
        }
    }

    made::GltfDocument document;
    const int positions = document.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
    const int indices = document.accessor(std::vector<std::uint16_t>{0, 1, 2}, 5123, "SCALAR", 1);
    const int offsets = document.floats({0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3", 3);
    document.json["meshes"] = nlohmann::json::array(
        {{{"primitives", nlohmann::json::array({{{"attributes", {{"POSITION", positions}}},
                                                 {"indices", indices},
                                                 {"targets", nlohmann::json::array({{{"POSITION", offsets}}})}}})}}});
    // Node 0 refers to mesh 0 and to node 1, so that the damage can also hit references between
    // nodes.
    document.json["nodes"] = nlohmann::json::array({{{"mesh", 0}, {"children", {1}}}, {{"name", "leaf"}}});
    document.json["scenes"] = nlohmann::json::array({{{"nodes", {0}}}});
    const std::string gltf = document.text();
    test_support::writeFile(folder / "model.gltf", gltf);
    // The undamaged file has to load first; otherwise every copy could be refused for a reason
    // unrelated to its damage and the loop would still pass.
    ASSERT_NO_THROW(loadGltfSceneAsset(folder / "model.gltf"));
    for (const std::string& bytes : mutations(gltf, 300)) {
        test_support::writeFile(folder / "model.gltf", bytes);
        try {
            loadGltfSceneAsset(folder / "model.gltf");
        } catch (const std::runtime_error&) {
        }
    }
}
