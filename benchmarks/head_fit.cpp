// The per-frame pose and blendshape fit of the face tracker on one thread, on a small synthetic blendshape head
// with 51 shapes, tracked at 640 x 480 with the jaw contour term.

#include "SyntheticHead.h"
#include "facial_motion_capture/HeadFit.h"
#include "rgbd_utils/SingleThread.h"

#include <benchmark/benchmark.h>

#include <numbers>
#include <random>

namespace {

// Projects the landmarks of a synthetic head through a known pose into noisy pixels, then times
// the fit against them. The search starts from that same pose with all 51 weights at zero. All
// setup stays outside the timed loop.
constexpr double degree = std::numbers::pi / 180;

void trackedFrameFit(benchmark::State& benchmarkState)
{
    vendrill::installParallelBackend();
    vendrill::SingleThreadScope oneThread;
    const SyntheticHead head;
    vendrill::AnimationState state(head.vertices, head.blendshapes, head.faces, head.converter());
    std::vector<double> landmarkWeights(68, 1.0);
    vendrill::HeadFit fit(state, landmarkWeights);
    // The focal length in pixels comes from a 45 degree view across 639 pixels: 319.5 / tan(22.5
    // degrees), about 771.
    const vendrill::FitCamera camera{639 / (2 * std::tan(22.5 * degree)), 320, 240};

    PoseRT flip;
    flip.setQuaternion(1, 0, 0, 0);
    PoseRT turn;
    turn.setEuler(cv::Point3d(5 * degree, 20 * degree, 0));
    PoseRT truth = flip * turn;
    truth.setTvec(0, 0, 0.5);
    std::vector<cv::Point3f> landmarks;
    head.converter().convertLandmarks(head.vertices, landmarks);
    std::vector<cv::Point2f> pixels;
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0, 0.5);
    const cv::Matx33d R(truth.getRotationMatrix());
    for (const cv::Point3f& p : landmarks) {
        // Pinhole projection: the model's origin becomes X = (0, 0, 0.5) and so lands on pixel
        // (320, 240) before noise.
        const cv::Vec3d X = R * cv::Vec3d(p.x, p.y, p.z) + cv::Vec3d(truth.tvec);
        pixels.emplace_back(static_cast<float>(camera.focalLength * X[0] / X[2] + camera.cx + noise(random)),
                            static_cast<float>(camera.focalLength * X[1] / X[2] + camera.cy + noise(random)));
    }
    const vendrill::cam_pos start = vendrill::camPosFromPose(truth);
    for (auto _ : benchmarkState) {
        // Pose and weights are made afresh on each pass, so nothing written into them gives the
        // next fit a head start.
        vendrill::cam_pos pose = start;
        std::vector<double> weights(51, 0.0);
        benchmark::DoNotOptimize(fit.fit(pixels, camera, {false, 0.01, 0.5}, pose, weights));
    }
}
BENCHMARK(trackedFrameFit)->Unit(benchmark::kMillisecond);

} // namespace
