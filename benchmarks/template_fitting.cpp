// The template fit and the blendshape solve at two template sizes, to show that their cost grows about linearly.
#include "TestShapes.h"
#include "deformation_transfer/BlendshapesTransfer.h"
#include "fitting/Nicp.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

/// A latitude-longitude sphere of 10 cm with about `count` vertices, its faces wound outwards.
Shape makeSphere(size_t count)
{
    const auto stacks = static_cast<size_t>(std::sqrt(double(count) / 1.2)) + 1;
    const size_t slices = (count - 2) / (stacks - 1);
    constexpr double radius = 0.1;
    return makeUvSphere(stacks, slices, radius);
}

cv::Point3f warp(const cv::Point3f& p)
{
    return {1.15f * p.x + 0.006f * std::sin(20.0f * p.y) + 0.01f, 0.95f * p.y + 0.2f * p.x * p.x,
            1.05f * p.z + 0.005f * std::cos(25.0f * p.x) - 0.02f};
}

/// Ten iterations of non-rigid ICP onto a warped target with twice the vertices, as the head pipeline runs it.
void BM_TemplateFit(benchmark::State& state)
{
    const Shape templ = makeSphere(size_t(state.range(0)));
    Shape target = makeSphere(2 * size_t(state.range(0)));
    for (cv::Point3f& p : target.vertices)
        p = warp(p);
    PresetMatches presets;
    for (size_t i = 0; i < templ.vertices.size(); i += templ.vertices.size() / 60)
        presets.emplace_back(templ.vertices[i], warp(templ.vertices[i]));
    const std::vector<float> weights(templ.vertices.size(), 1.0f);
    std::vector<cv::Point3f> fitted;
    for (auto _ : state) {
        transformTemplateToTargetFast(templ.vertices, weights, templ.faces, presets, target.vertices, target.faces,
                                      fitted, 10, 0.1f, false);
        benchmark::DoNotOptimize(fitted.data());
    }
    state.counters["vertices"] = double(templ.vertices.size());
}

/// A set of 66 shapes from face gradients: one factorisation, then one back-substitution per shape.
void BM_BlendshapeSet(benchmark::State& state)
{
    constexpr size_t shapesCount = 66;
    const Shape head = makeSphere(size_t(state.range(0)));
    std::vector<int> pinned;
    for (size_t i = 0; i < head.vertices.size(); ++i)
        if (head.vertices[i].z < -0.08f)
            pinned.push_back(int(i));
    const auto rows = Eigen::Index(3 * head.faces.size());
    std::vector<Eigen::MatrixXd> rightSides;
    for (size_t s = 0; s < shapesCount; ++s) {
        Eigen::MatrixXd right = Eigen::MatrixXd::Zero(rows, 3);
        const double stretch = 1.0 + 0.001 * double(s);
        for (Eigen::Index f = 0; f < rows / 3; ++f)
            right.block(3 * f, 0, 3, 3) = Eigen::Vector3d(stretch, 1.0, 1.0).asDiagonal();
        rightSides.push_back(std::move(right));
    }
    for (auto _ : state) {
        std::vector<std::vector<cv::Point3f>> shapes(shapesCount);
        transferMeshDeformationBijection(head.vertices, head.faces, pinned, rightSides, shapes);
        benchmark::DoNotOptimize(shapes.data());
    }
    state.counters["vertices"] = double(head.vertices.size());
}

BENCHMARK(BM_TemplateFit)->Arg(12000)->Arg(25000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BlendshapeSet)->Arg(12000)->Arg(25000)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
