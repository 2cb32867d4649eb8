// Our files against a reader and writer we did not write: the Open Asset Import Library's command-line tool.

#include "io/ModelFormats.h"
#include "io/ObjFiles.h"
#include "io/PlyFiles.h"
#include "io/StlFiles.h"

#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <regex>

using namespace quillet;
using test_support::TemporaryDirectory;

namespace {

// Writes a small mesh with our savers and has the `assimp` tool report on it, then has the tool
// re-export our OBJ and reads the result with our loader. Both tests start from the same Grid,
// whose counts and positions are the expected values. Summary carries what the tool printed, and
// expectBounds compares its box with one computed from a vertex list. The tool must be runnable by
// the name `assimp`, since its exit code is checked before its output or files are used.
struct Summary {
    size_t vertices = 0, faces = 0;
    cv::Point3f min, max;
};

/// What `assimp info` reports of a file.
Summary assimpInfo(const std::string& path)
{
    const test_support::CommandResult result = test_support::run({"assimp", "info", path});
    // A non-fatal check, because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    Summary summary;
    std::smatch match;
    // The match holds iterators into this text, so it must be a named string that outlives the
    // searches, not a temporary.
    const std::string& text = result.output;
    // The leading newline ties the match to the start of a line. If nothing matches, the count
    // stays 0 and the comparison in the test fails.
    if (std::regex_search(text, match, std::regex(R"(\nVertices:\s+(\d+))")))
        summary.vertices = std::stoul(match[1]);
    if (std::regex_search(text, match, std::regex(R"(\nFaces:\s+(\d+))")))
        summary.faces = std::stoul(match[1]);
    // One capture group per coordinate, so three in a row give match[1] to match[3]. It takes
    // plain decimals, without an exponent.
    const std::string number = R"(\s*(-?[\d.]+))";
    if (std::regex_search(text, match, std::regex("Minimum point\\s+\\(" + number + number + number)))
        summary.min = cv::Point3f(std::stof(match[1]), std::stof(match[2]), std::stof(match[3]));
    if (std::regex_search(text, match, std::regex("Maximum point\\s+\\(" + number + number + number)))
        summary.max = cv::Point3f(std::stof(match[1]), std::stof(match[2]), std::stof(match[3]));
    return summary;
}

/// A bent grid whose texture points follow the positions, so no vertex needs two.
struct Grid {
    std::vector<cv::Point3f> vertices;
    Faces faces;
    UvMapping uv;
    Grid()
    {
        constexpr int n = 6;
        // Vertex (x, y) lands at index y * 6 + x, 36 in total. The corners run from (-1, 0, 0) to
        // (1.5, 1.25, 3.125), and these steps are exact in binary, so a text round trip can be
        // compared with ==.
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                vertices.emplace_back(0.5f * float(x) - 1, 0.25f * float(y), 0.125f * float(x * y));
        for (int y = 0; y + 1 < n; ++y)
            for (int x = 0; x + 1 < n; ++x) {
                // For x = 1, y = 0 this gives a = 1, b = 2, c = 7, d = 8, hence the triangles {1,
                // 2, 8} and {1, 8, 7}. The 25 cells make 50 faces.
                const size_t a = size_t(y * n + x), b = a + 1, c = a + n, d = c + 1;
                for (const std::vector<size_t>& face : {std::vector<size_t>{a, b, d}, std::vector<size_t>{a, d, c}}) {
                    faces.push_back(face);
                    std::vector<cv::Point2d>& points = uv.emplace_back();
                    // v % n and v / n recover x and y from the index, so a vertex gets the same
                    // texture point in each face that uses it: vertex 8 gets (0.4, 0.2).
                    for (const size_t v : face)
                        points.emplace_back(double(v % n) / (n - 1), double(v / n) / (n - 1));
                }
            }
    }
};

// Needs at least one vertex, as the first one seeds both corners of the box.
void expectBounds(const Summary& summary, const std::vector<cv::Point3f>& vertices, const std::string& what)
{
    cv::Point3f min = vertices[0], max = vertices[0];
    for (const cv::Point3f& v : vertices) {
        min = cv::Point3f(std::min(min.x, v.x), std::min(min.y, v.y), std::min(min.z, v.z));
        max = cv::Point3f(std::max(max.x, v.x), std::max(max.y, v.y), std::max(max.z, v.z));
    }
    EXPECT_NEAR(cv::norm(summary.min - min), 0.0, 1e-5) << what;
    EXPECT_NEAR(cv::norm(summary.max - max), 0.0, 1e-5) << what;
}

} // namespace

TEST(Interop, AssimpReadsOurFiles)
{
    TemporaryDirectory folder;
    const Grid grid;
    saveModelToBinPLY(folder / "grid.ply", &grid.vertices, nullptr, &grid.faces, &grid.uv, "", nullptr, nullptr,
                      nullptr, vendrill::PhysicalUnits::meters, false);
    saveModelToOBJ(folder / "grid.obj", &grid.vertices, nullptr, &grid.faces, &grid.uv, "", nullptr, nullptr,
                   vendrill::PhysicalUnits::meters, false);
    saveModelToBinSTL(folder / "grid.stl", &grid.vertices, nullptr, &grid.faces);
    for (const char* name : {"grid.ply", "grid.obj", "grid.stl"}) {
        const Summary summary = assimpInfo(folder / name);
        EXPECT_EQ(summary.faces, grid.faces.size()) << name;
        // STL corners carry facet normals, so the reader joins only those of one face normal.
        if (std::string(name) != "grid.stl") {
            EXPECT_EQ(summary.vertices, grid.vertices.size()) << name;
        }
        expectBounds(summary, grid.vertices, name);
    }
}

TEST(Interop, WeReadAssimpsFiles)
{
    TemporaryDirectory folder;
    const Grid grid;
    saveModelToOBJ(folder / "grid.obj", &grid.vertices, nullptr, &grid.faces, &grid.uv, "", nullptr, nullptr,
                   vendrill::PhysicalUnits::meters, false);
    // The OBJ we wrote is the tool's input for both formats, so a failure here can come from our
    // writer as well as from our reader.
    for (const auto& [format, name] : {std::pair{"-fplyb", "theirs.ply"}, std::pair{"-fobj", "theirs.obj"}}) {
        const test_support::CommandResult result =
            test_support::run({"assimp", "export", folder / "grid.obj", folder / name, format});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        std::vector<cv::Point3f> vertices;
        Faces faces;
        UvMapping uv;
        ASSERT_TRUE(loadModel(folder / name, &vertices, nullptr, &faces, &uv, nullptr, nullptr, nullptr)) << name;
        EXPECT_EQ(faces.size(), grid.faces.size()) << name;
        // The exporter may split vertices, so more than the grid's 36 is fine, but fewer would
        // mean lost ones.
        EXPECT_GE(vertices.size(), grid.vertices.size()) << name;
        expectBounds(assimpInfo(folder / name), vertices, name);
        // What the tool sees in our file must span the same box as what we read from its export.
        expectBounds(assimpInfo(folder / "grid.obj"), vertices, name);
        // Each face corner keeps its position and texture point.
        for (size_t f = 0; f < faces.size(); ++f)
            for (size_t k = 0; k < 3; ++k) {
                // Compares positions through the indices, not the indices themselves, so a
                // renumbered vertex list passes while a changed order of faces or corners fails.
                EXPECT_EQ(vertices[faces[f][k]], grid.vertices[grid.faces[f][k]]) << name;
                if (!uv.empty()) {
                    EXPECT_NEAR(cv::norm(uv[f][k] - grid.uv[f][k]), 0.0, 1e-6) << name;
                }
            }
    }
}
