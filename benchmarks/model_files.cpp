// A PLY mesh of 100,000 textured triangles written and read by our functions, and converted (read and written) by
// the Open Asset Import Library's command-line tool as a yardstick.

#include "io/PlyFiles.h"

#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <benchmark/benchmark.h>

#include <stdexcept>

namespace {

// `uv[i]` belongs to `faces[i]` and lists its corners in the same order. A vertex carries no
// coordinates of its own; they are repeated for each face that uses it.
struct TexturedGrid {
    std::vector<cv::Point3f> vertices;
    vendrill::Faces faces;
    vendrill::UvMapping uv;

    TexturedGrid(int columns, int rows)
    {
        // Row by row, so vertex (x, y) has index y * (columns + 1) + x. `uvOf` and the face loop
        // both rely on this order. The last term gives steps of 0 to 6 mm, so the sheet is not
        // flat.
        for (int y = 0; y <= rows; ++y)
            for (int x = 0; x <= columns; ++x)
                vertices.emplace_back(0.01f * float(x), 0.01f * float(y), 0.001f * float((x * y) % 7));
        // Recovers the column and row from the index and scales them to 0..1. With 250 columns and
        // 200 rows, vertex 252 is column 1, row 1, and gets (0.004, 0.005).
        auto uvOf = [&](size_t v) {
            return cv::Point2d(double(v % size_t(columns + 1)) / columns, double(v / size_t(columns + 1)) / rows);
        };
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x) {
                // The quad's corners: for x = y = 0 and 250 columns they are 0, 1, 251 and 252,
                // giving the triangles {0, 1, 252} and {0, 252, 251}.
                const size_t a = size_t(y * (columns + 1) + x), b = a + 1, c = a + size_t(columns) + 1, d = c + 1;
                for (const std::vector<size_t>& face : {std::vector<size_t>{a, b, d}, std::vector<size_t>{a, d, c}}) {
                    faces.push_back(face);
                    uv.push_back({uvOf(face[0]), uvOf(face[1]), uvOf(face[2])});
                }
            }
    }
};

const TexturedGrid& grid()
{
    static const TexturedGrid mesh(250, 200); // 100,000 faces
    return mesh;
}

void write(const std::string& path)
{
    quillet::saveModelToBinPLY(path, &grid().vertices, nullptr, &grid().faces, &grid().uv, "", nullptr, nullptr,
                               nullptr, vendrill::PhysicalUnits::meters, false);
}

void read(const std::string& path)
{
    // New lists on every call, so each read pays for its own allocations.
    std::vector<cv::Point3f> vertices;
    vendrill::Faces faces;
    vendrill::UvMapping uv;
    quillet::loadModelFromBinPLY(path, &vertices, nullptr, &faces, &uv, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(faces.data());
}

void writePly(benchmark::State& state)
{
    test_support::TemporaryDirectory folder;
    for (auto _ : state)
        write(folder / "mesh.ply");
}

void readPly(benchmark::State& state)
{
    test_support::TemporaryDirectory folder;
    // Written once before the loop, so only reading is timed.
    write(folder / "mesh.ply");
    for (auto _ : state)
        read(folder / "mesh.ply");
}

void readAndWritePly(benchmark::State& state)
{
    test_support::TemporaryDirectory folder;
    write(folder / "mesh.ply");
    // `write` saves the grid held in memory, not the lists that `read` has just filled and
    // dropped. The pass measures the cost of both steps and does not check that the data survive
    // them.
    for (auto _ : state) {
        read(folder / "mesh.ply");
        write(folder / "copy.ply");
    }
}

/// One run of the tool: start-up, reading, its default steps, and writing binary PLY.
void assimpReadAndWritePly(benchmark::State& state)
{
    test_support::TemporaryDirectory folder;
    write(folder / "mesh.ply");
    // A non-zero exit code throws, so a failed run of the tool cannot be counted as a quick one.
    for (auto _ : state)
        if (test_support::run({"assimp", "export", folder / "mesh.ply", folder / "copy.ply", "-fplyb"}).exitCode != 0)
            throw std::runtime_error("assimp failed");
}

} // namespace

BENCHMARK(writePly)->Unit(benchmark::kMillisecond);
BENCHMARK(readPly)->Unit(benchmark::kMillisecond);
BENCHMARK(readAndWritePly)->Unit(benchmark::kMillisecond);
// The tool works in a child process, whose processor time is not charged to this one, so the wall
// clock has to be the measure.
BENCHMARK(assimpReadAndWritePly)->Unit(benchmark::kMillisecond)->UseRealTime();
