// Nearest-point queries and adjacency on a mesh of 130,000 faces; the budget is 0.5 s for each.

#include "core/ClosestPointFinder.h"
#include "core/Mesh.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

constexpr int gridSide = 255; // 2 * 255 * 255 = 130,050 triangles

// Lays out 256 rows of 255 vertices. The first and last rows shrink to the poles, so each holds
// 255 vertices at practically one point, and one triangle of each quad next to a pole has almost
// no area.
vendrill::Mesh wavySphere()
{
    vendrill::Mesh mesh;
    for (int i = 0; i <= gridSide; ++i)
        for (int j = 0; j < gridSide; ++j) {
            const double theta = CV_PI * i / gridSide, phi = 2 * CV_PI * j / gridSide;
            // The radius stays between 0.95 and 1.05, inside the 0.9 to 1.1 from which the queries
            // are drawn.
            const double r = 1 + 0.05 * std::sin(7 * phi) * std::sin(4 * theta);
            mesh.vertices.emplace_back(r * std::sin(theta) * std::cos(phi), r * std::sin(theta) * std::sin(phi),
                                       r * std::cos(theta));
        }
    // Wraps the column only: j + 1 = 255 becomes column 0, which closes the seam without doubled
    // vertices.
    auto at = [](int i, int j) { return static_cast<size_t>(i * gridSide + j % gridSide); };
    for (int i = 0; i < gridSide; ++i)
        for (int j = 0; j < gridSide; ++j) {
            mesh.faces.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            mesh.faces.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    return mesh;
}

void closestPoints(benchmark::State& state)
{
    const vendrill::Mesh mesh = wavySphere();
    const ClosestPointFinder finder(mesh.vertices, mesh.faces);
    // Points near the surface, as when the vertices of a fitted mesh are matched to a scan.
    std::mt19937 random(1);
    // Three independent normal values divided by their length give directions spread evenly over
    // the sphere, without crowding at the poles.
    std::normal_distribution<float> direction(0, 1);
    std::uniform_real_distribution<float> radius(0.9f, 1.1f);
    std::vector<cv::Point3f> queries(65000);
    for (cv::Point3f& q : queries) {
        q = {direction(random), direction(random), direction(random)};
        q *= radius(random) / static_cast<float>(cv::norm(q));
    }
    // One iteration is all 65,000 queries, so the reported time is for the whole batch.
    for (auto _ : state)
        for (const cv::Point3f& q : queries) {
            size_t face = 0;
            benchmark::DoNotOptimize(finder.getClosestPoint(q, &face));
        }
}

void buildingTheFinder(benchmark::State& state)
{
    const vendrill::Mesh mesh = wavySphere();
    for (auto _ : state) {
        // The finder is destroyed at the end of each pass, so its release is timed along with its
        // construction.
        const ClosestPointFinder finder(mesh.vertices, mesh.faces);
        benchmark::DoNotOptimize(&finder);
    }
}

void adjacency(benchmark::State& state)
{
    // The mesh is kept across passes, so from the second one on both calls start with what the
    // previous pass left in it.
    vendrill::Mesh mesh = wavySphere();
    for (auto _ : state) {
        mesh.fillVertex2faces();
        mesh.findEdgesFast(false);
        benchmark::DoNotOptimize(mesh.edges.size());
    }
}

} // namespace

BENCHMARK(closestPoints)->Unit(benchmark::kMillisecond);
BENCHMARK(buildingTheFinder)->Unit(benchmark::kMillisecond);
BENCHMARK(adjacency)->Unit(benchmark::kMillisecond);
