// Mesh processing budgets: simplifying 130,816 faces to 43,000, a torus and the head network's grid (under 1.5 s,
// beside the packaged meshoptimizer as a yardstick), cutting a 43,000-face head (0.5 s), rendering it at 300 x 400
// (0.1 s) and inpainting 260,000 texels (3 s).

#include "../core/modules/mesh_utils/tests/TestMeshes.h"
#include "core/Mesh.h"
#include "mesh_utils/Rendering.h"
#include "mesh_utils/Simplifier.h"
#include "meshing/CutMeshPlaneModifier.h"
#include "mrf_texturing/Inpainting.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"

#include <benchmark/benchmark.h>
#include <meshoptimizer.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A count of faces. meshoptimizer counts indices instead, so its call multiplies this by 3, giving
// 129,000.
constexpr size_t targetFaces = 43000;

/// A closed torus of 511 x 128 quads: 130,816 triangles.
const testmeshes::Lists& largeMesh()
{
    // Built on the first call and kept, so every benchmark that asks for the torus gets the same
    // object.
    static const testmeshes::Lists mesh = testmeshes::torus(511, 128);
    return mesh;
}

/// The head network's grid as the pipeline meshes it: 256 columns round a head-shaped cylinder, 256 rows, open at
/// the neck and closed at the crown by a fan of 256 faces round one vertex; 130,816 triangles. The weights are the
/// pipeline's: 5 at the face's front, falling to 1 at 10 cm.
struct WeightedMesh {
    testmeshes::Lists mesh;
    // One weight per vertex, in the order of `mesh.vertices`; the crown vertex comes last in both
    // lists.
    std::vector<float> weights;
};

// The lambda runs once, on the first call. It lays down 256 rings of 256 vertices, then the crown,
// which makes 65,537 vertices. The 255 bands between rings give 255 * 256 * 2 = 130,560 faces and
// the fan adds 256, the same total as the torus, so the timings of both shapes can be compared.
const WeightedMesh& headGrid()
{
    static const WeightedMesh grid = [] {
        constexpr size_t columns = 256, rows = 256;
        const double pi = 3.14159265358979323846;
        WeightedMesh made;
        auto& mesh = made.mesh;
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c < columns; ++c) {
                // Both ranges stop short of their end. The last column lies one step before a full
                // turn, so no vertex is doubled at the seam, and the last ring has height 255 /
                // 256, just below the crown vertex at 0.25 m.
                const double angle = 2 * pi * double(c) / columns, height = double(r) / rows;
                // A bump of up to 15 mm, centred at a quarter turn (the +z side) and at height
                // 0.45, which is y = 0.1125 m. It falls off smoothly, so it needs small faces only
                // locally.
                const double nose =
                    0.015 * std::exp(-(std::pow(angle - pi / 2, 2) / 0.02 + std::pow(height - 0.45, 2) / 0.004));
                const double radius = 0.08 + 0.015 * std::sin(pi * height) + nose + 0.003 * std::sin(7 * angle);
                mesh.vertices.emplace_back(float(radius * std::cos(angle)), float(0.25 * height),
                                           float(radius * std::sin(angle)));
            }
        // Taken before the crown is added, so it is the crown's own index, 65,536.
        const size_t top = mesh.vertices.size();
        mesh.vertices.emplace_back(0.f, 0.25f, 0.f);
        // Only the column wraps: for c = 255 the neighbour c + 1 = 256 becomes column 0 and closes
        // the seam. The row does not wrap, so callers must keep r below `rows`.
        auto at = [&](size_t r, size_t c) { return r * columns + c % columns; };
        for (size_t r = 0; r + 1 < rows; ++r)
            for (size_t c = 0; c < columns; ++c) {
                // The two triangles of a quad share the diagonal from (r, c + 1) to (r + 1, c).
                mesh.faces.push_back({at(r, c + 1), at(r, c), at(r + 1, c)});
                mesh.faces.push_back({at(r + 1, c + 1), at(r, c + 1), at(r + 1, c)});
            }
        for (size_t c = 0; c < columns; ++c)
            mesh.faces.push_back({at(rows - 1, c), at(rows - 1, c + 1), top});
        const cv::Point3f front(0.f, 0.11f, 0.1f);
        for (const cv::Point3f& p : mesh.vertices) {
            const cv::Point3f d = p - front;
            // The fall is quadratic in the distance: at 5 cm, d.d / 0.01 = 0.25 and the weight is
            // 4. The `min` holds it at 1 from 10 cm outwards; without it, weights would turn
            // negative further away.
            made.weights.push_back(5 - 4 * std::min(d.dot(d) / 0.01f, 1.f));
        }
        return made;
    }();
    return grid;
}

// Each pass simplifies the same constant input into new, empty lists, so no pass profits from the
// one before. `weights` must hold one value per vertex of `mesh`.
void simplifyWithOurs(benchmark::State& state, const testmeshes::Lists& mesh, const std::vector<float>& weights)
{
    const std::vector<vendrill::SimplificationRule> rules{
        {targetFaces, targetFaces, 1e-4f, std::numeric_limits<float>::max()}};
    // The last argument comes from the benchmark's `Arg`, so whatever calls this function must be
    // registered with one.
    const Simplifier simplifier(true, 0, int(state.range(0)));
    for (auto _ : state) {
        std::vector<std::vector<cv::Point3f>> vertices;
        std::vector<std::vector<std::vector<size_t>>> faces;
        simplifier.vmSimplifyMesh(mesh.vertices, weights, mesh.faces, rules, vertices, faces);
        benchmark::DoNotOptimize(faces);
        state.counters["faces"] = double(faces[0].size());
    }
}

void simplifyWithMeshoptimizer(benchmark::State& state, const testmeshes::Lists& mesh)
{
    // The flat list of 32-bit indices is made before the loop, so the conversion is not timed. For
    // 130,816 triangles it holds 392,448 entries.
    std::vector<unsigned> indices;
    for (const auto& face : mesh.faces)
        for (size_t v : face)
            indices.push_back(unsigned(v));
    // As long as the input, because meshopt_simplify needs room for the worst case and not just
    // for the target.
    std::vector<unsigned> out(indices.size());
    for (auto _ : state) {
        // Positions are read as three floats at a stride of one `cv::Point3f`. The error limit of
        // 1 is relative to the mesh's extent, so in practice the index target ends the work. The
        // result is an index count, hence the division by 3 below.
        const size_t count = meshopt_simplify(out.data(), indices.data(), indices.size(), &mesh.vertices[0].x,
                                              mesh.vertices.size(), sizeof(cv::Point3f), targetFaces * 3, 1.f);
        benchmark::DoNotOptimize(out);
        state.counters["faces"] = double(count / 3);
    }
}

void SimplifyTo43000Faces(benchmark::State& state)
{
    // The temporary weight list is bound to a const reference and lives until the call returns, so
    // it outlasts the timed loop.
    simplifyWithOurs(state, largeMesh(), std::vector<float>(largeMesh().vertices.size(), 1.f));
}
BENCHMARK(SimplifyTo43000Faces)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void MeshoptimizerTo43000Faces(benchmark::State& state)
{
    simplifyWithMeshoptimizer(state, largeMesh());
}
BENCHMARK(MeshoptimizerTo43000Faces)->Unit(benchmark::kMillisecond);

void SimplifyHeadGridTo43000Faces(benchmark::State& state)
{
    simplifyWithOurs(state, headGrid().mesh, headGrid().weights);
}
BENCHMARK(SimplifyHeadGridTo43000Faces)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void MeshoptimizerHeadGridTo43000Faces(benchmark::State& state)
{
    simplifyWithMeshoptimizer(state, headGrid().mesh);
}
BENCHMARK(MeshoptimizerHeadGridTo43000Faces)->Unit(benchmark::kMillisecond);

// Takes over only positions and faces. The parametrization stays as constructed, and a benchmark
// that needs texture coordinates must fill it itself.
vendrill::Mesh headMesh()
{
    const auto head = testmeshes::head();
    vendrill::Mesh mesh;
    mesh.vertices = head.vertices;
    mesh.faces = head.faces;
    return mesh;
}

void CutHead(benchmark::State& state)
{
    const vendrill::Mesh head = headMesh();
    for (auto _ : state) {
        // Every pass cuts a whole head: the copy is made with the clock stopped, and `head` itself
        // is never handed to the modifier.
        state.PauseTiming();
        vendrill::Mesh mesh = head;
        state.ResumeTiming();
        Meshing::CutMeshPlaneModifier::Parameters parameters;
        parameters.cutZ = -0.055f;
        Meshing::CutMeshPlaneModifier modifier(mesh, parameters, 5.0, 1.5);
        modifier.run();
        if (!modifier.isCuttingSuccessfully)
            state.SkipWithError("the cut failed");
    }
}
BENCHMARK(CutHead)->Unit(benchmark::kMillisecond);

void RenderHead(benchmark::State& state)
{
    vendrill::Mesh mesh = headMesh();
    cv::Mat texture(512, 512, CV_8UC3);
    cv::randu(texture, 0, 255);
    mesh.parametrization.texture = texture;
    // One list of coordinates per face, in corner order, measured in texels: x = -0.1 m gives 0
    // and x = 0.1 m gives 500, which stays inside the 512-texel texture.
    for (const auto& face : mesh.faces) {
        mesh.parametrization.uvMapping.emplace_back();
        for (size_t v : face)
            mesh.parametrization.uvMapping.back().emplace_back((mesh.vertices[v].x + 0.1) * 2500,
                                                               (mesh.vertices[v].z + 0.1) * 2500);
    }
    // 300 wide, 400 high, the head filling most of it at 0.35 m.
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 700, 0, 150, 0, 700, 200, 0, 0, 1);
    const PinholeCamera camera(K, cv::Mat(), PoseRT(), cv::Size(300, 400));
    PoseRT pose;
    // A rotation vector's length is its angle, so this is a quarter turn about the x axis.
    pose.setRvec(cv::Mat(cv::Vec3d(-CV_PI / 2, 0, 0)));
    // With a focal length of 700 pixels, 0.2 m at this distance spans 700 * 0.2 / 0.35 = 400
    // pixels, the image's height.
    pose.getTvec().at<double>(2) = 0.35;
    for (auto _ : state) {
        // The outputs start empty on every pass, so allocating them is part of the measured time.
        cv::Rect rect;
        cv::Mat mask, ids, depth, image;
        renderMesh(mesh, camera, pose, rect, &mask, &ids, &depth, &image);
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(RenderHead)->Unit(benchmark::kMillisecond);

void Inpaint260000Texels(benchmark::State& state)
{
    cv::Mat image(1024, 1024, CV_8UC3);
    cv::randu(image, 0, 255);
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(0));
    // A disc of radius 288 covers about pi * 288 * 288 = 260,600 texels. It spans 224 to 800 on
    // both axes, so known texels surround it on all sides.
    cv::circle(mask, {512, 512}, 288, cv::Scalar(255), cv::FILLED);
    state.counters["unknowns"] = cv::countNonZero(mask);
    for (auto _ : state) {
        // The inpainting works on a copy, so each pass starts from the same noise. The copy is
        // made with the clock running and counts towards the time.
        cv::Mat work = image.clone();
        inpainting2D(work, mask, work.size(), nullptr, 0, cv::Scalar(), false, false);
        benchmark::DoNotOptimize(work);
    }
}
BENCHMARK(Inpaint260000Texels)->Unit(benchmark::kMillisecond);

} // namespace
