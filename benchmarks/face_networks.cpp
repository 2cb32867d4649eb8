// Face detection and landmarks on one thread, with the fast kernels installed as the library installs them.

#include "LibraryStart.h"
#include "face_analysis/DANInference.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "face_analysis/TrackingLandmarks.h"
#include "faces/FaceAligner.h"
#include "rgbd_utils/SingleThread.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <test_support/Files.h>

namespace {

// Times face detection, four ways of finding landmarks and the loading of one model, each as a
// separate benchmark over the same still portrait. The running cases share one object, made on
// first use, that starts the library and holds the decoded photo; each asks for it before its
// loop, so neither cost is timed. They build their network or aligner next and then open the
// one-thread scope, which lasts until the case returns. The landmark cases take fixed face boxes,
// so their work does not depend on what the detector finds.
struct Setup {
    LibraryStart start;
    // Members are built in the order of declaration, so the library has started before the photo
    // is decoded.
    cv::Mat photo = cv::imread(test_support::astronautPortrait, cv::IMREAD_COLOR);
};

Setup& setup()
{
    static Setup shared;
    return shared;
}

void firstGenerationFirstStage(benchmark::State& state)
{
    setup();
    vendrill::DANInference tracker("face_analysis/dan1r.bin", "", "face_analysis/initLandmarks.csv",
                                   cv::Size(112, 112));
    const vendrill::SingleThreadScope singleThread;
    float landmarks[136];
    for (auto _ : state)
        tracker.infer(setup().photo, cv::Rect(150, 45, 150, 150), landmarks, false, true);
}
BENCHMARK(firstGenerationFirstStage)->Unit(benchmark::kMillisecond);

void faceDetection(benchmark::State& state)
{
    setup();
    vendrill::FaceDetectorCNN detector(true);
    const vendrill::SingleThreadScope singleThread;
    std::vector<cv::Rect> faces;
    for (auto _ : state)
        detector.detect(setup().photo, faces, nullptr);
}
BENCHMARK(faceDetection)->Unit(benchmark::kMillisecond);

/// The tracker's reading of one frame: the crop cut about the last points, read with its mirror. The network is
/// set up for the reading by one before the loop.
void trackedCropWithMirror(benchmark::State& state)
{
    setup();
    vendrill::TrackingLandmarks landmarks(vendrill::TrackingLandmarks::Reading::withMirror);
    const vendrill::SingleThreadScope singleThread;
    // Two vectors, so that the points passed as the guide stay apart from the results, and no
    // iteration starts from the output of the one before.
    std::vector<cv::Point2f> guide, points;
    landmarks.findInBox(setup().photo, cv::Rect(150, 45, 150, 150), guide);
    cv::Mat crop;
    landmarks.find(setup().photo, guide, points, crop);
    for (auto _ : state)
        landmarks.find(setup().photo, guide, points, crop);
}
BENCHMARK(trackedCropWithMirror)->Unit(benchmark::kMillisecond);

void twoStageLandmarksAveraged(benchmark::State& state)
{
    setup();
    vendrill::DANV2Inference network(true);
    const vendrill::SingleThreadScope singleThread;
    cv::Mat landmarks;
    for (auto _ : state)
        network.infer(setup().photo, cv::Rect(160, 60, 130, 130), landmarks, false, true, true, true);
}
BENCHMARK(twoStageLandmarksAveraged)->Unit(benchmark::kMillisecond);

void regressionTreeLandmarks(benchmark::State& state)
{
    setup();
    const vendrill::FaceAligner aligner;
    const vendrill::SingleThreadScope singleThread;
    std::vector<cv::Point2f> landmarks;
    for (auto _ : state)
        aligner.detectLandmarks(setup().photo, cv::Rect(179, 83, 87, 87), landmarks, false,
                                static_cast<int>(state.range(0)));
}
// The argument reaches detectLandmarks as its last parameter through state.range(0), so the two
// runs differ in that value alone.
BENCHMARK(regressionTreeLandmarks)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

void regressionTreeModelLoading(benchmark::State& state)
{
    // The construction itself is what is timed here, so the aligner is made anew inside the loop,
    // unlike in the case above.
    for (auto _ : state)
        benchmark::DoNotOptimize(vendrill::FaceAligner().getShapePredictor());
}
BENCHMARK(regressionTreeModelLoading)->Unit(benchmark::kMillisecond);

} // namespace
