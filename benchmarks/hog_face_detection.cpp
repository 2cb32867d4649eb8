// The HOG face detector on a 640 x 480 frame, one thread, against the reference scan with the same single filter.

#include "face_analysis/FaceDetector.h"
#include "rgbd_utils/SingleThread.h"

#include <benchmark/benchmark.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <test_support/Files.h>

namespace {

// Times two face scans over the same grey picture, which is read and resized once, on first use,
// and then shared by reference. Each benchmark also reports how many faces its last pass found, so
// a change in speed can be read beside a change in result.
const cv::Mat& frame()
{
    static const cv::Mat grey = [] {
        cv::Mat photo = cv::imread(test_support::astronautPortrait, cv::IMREAD_GRAYSCALE), resized;
        cv::resize(photo, resized, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
        return resized;
    }();
    return grey;
}

void ourScan(benchmark::State& state)
{
    const vendrill::FaceDetector detector;
    const vendrill::SingleThreadScope singleThread;
    vendrill::fvec<vendrill::rect_detection> detections;
    for (auto _ : state) {
        detector.detect(frame(), detections, vendrill::DeviceOrientation::landscapeLeft, nullptr, true);
        benchmark::DoNotOptimize(detections.data);
    }
    state.counters["faces"] = static_cast<double>(detections.size);
}
BENCHMARK(ourScan)->Unit(benchmark::kMillisecond);

void referenceScanOneFilter(benchmark::State& state)
{
    dlib::frontal_face_detector all = dlib::get_frontal_face_detector();
    // Keeps the stock scanner and overlap test but only the first of its weight vectors, so one
    // filter is scanned.
    dlib::frontal_face_detector first(all.get_scanner(), all.get_overlap_tester(), all.get_w(0));
    // Wraps the pixels without copying them; the static picture outlives this view.
    const dlib::cv_image<unsigned char> image(frame());
    std::vector<dlib::rect_detection> detections;
    for (auto _ : state) {
        // The threshold is lowered below zero to admit weaker windows: a score of -0.5 is kept,
        // -0.8 is dropped.
        first(image, detections, -0.7);
        benchmark::DoNotOptimize(detections.data());
    }
    state.counters["faces"] = static_cast<double>(detections.size());
}
BENCHMARK(referenceScanOneFilter)->Unit(benchmark::kMillisecond);

} // namespace
