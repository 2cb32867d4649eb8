// Mesh processing budgets: simplifying 130,816 faces to 43,000 (under 1.5 s, beside the packaged meshoptimizer as a
// yardstick), cutting a 43,000-face head (0.5 s), rendering it at 300 x 400 (0.1 s) and inpainting 260,000
// texels (3 s).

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

#include <limits>

namespace {

constexpr size_t targetFaces = 43000;

/// A closed torus of 511 x 128 quads: 130,816 triangles.
const testmeshes::Lists& largeMesh()
{
    static const testmeshes::Lists mesh = testmeshes::torus(511, 128);
    return mesh;
}

void SimplifyTo43000Faces(benchmark::State& state)
{
    const auto& mesh = largeMesh();
    const std::vector<float> weights(mesh.vertices.size(), 1.f);
    const std::vector<vendrill::SimplificationRule> rules{
        {targetFaces, targetFaces, 1e-4f, std::numeric_limits<float>::max()}};
    const Simplifier simplifier(true, 0, int(state.range(0)));
    for (auto _ : state) {
        std::vector<std::vector<cv::Point3f>> vertices;
        std::vector<std::vector<std::vector<size_t>>> faces;
        simplifier.vmSimplifyMesh(mesh.vertices, weights, mesh.faces, rules, vertices, faces);
        benchmark::DoNotOptimize(faces);
        state.counters["faces"] = double(faces[0].size());
    }
}
BENCHMARK(SimplifyTo43000Faces)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void MeshoptimizerTo43000Faces(benchmark::State& state)
{
    const auto& mesh = largeMesh();
    std::vector<unsigned> indices;
    for (const auto& face : mesh.faces)
        for (size_t v : face)
            indices.push_back(unsigned(v));
    std::vector<unsigned> out(indices.size());
    for (auto _ : state) {
        const size_t count = meshopt_simplify(out.data(), indices.data(), indices.size(), &mesh.vertices[0].x,
                                              mesh.vertices.size(), sizeof(cv::Point3f), targetFaces * 3, 1.f);
        benchmark::DoNotOptimize(out);
        state.counters["faces"] = double(count / 3);
    }
}
BENCHMARK(MeshoptimizerTo43000Faces)->Unit(benchmark::kMillisecond);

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
    pose.setRvec(cv::Mat(cv::Vec3d(-CV_PI / 2, 0, 0)));
    pose.getTvec().at<double>(2) = 0.35;
    for (auto _ : state) {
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
    cv::circle(mask, {512, 512}, 288, cv::Scalar(255), cv::FILLED);
    state.counters["unknowns"] = cv::countNonZero(mask);
    for (auto _ : state) {
        cv::Mat work = image.clone();
        inpainting2D(work, mask, work.size(), nullptr, 0, cv::Scalar(), false, false);
        benchmark::DoNotOptimize(work);
    }
}
BENCHMARK(Inpaint260000Texels)->Unit(benchmark::kMillisecond);

} // namespace
