// Live face tracking through the exported functions, as the application calls them: 640 x 480 RGBA frames of a real
// portrait that moves and turns a little, tracked with a generated avatar's motion-capture folder on one thread.
// "frame" is the time of one motionTrackerProcessFrame; "ten_thousand_frames" reports the resident memory after the
// first thousand frames and its growth over the rest.

#include "tarnwick/facial_capture.h"

#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

/// A generated avatar folder, made once for the program, and the started face-capture library with one tracker.
class TrackingSetUp {
public:
    // The set-up is made by the first benchmark that asks and then shared, so the tracker carries
    // its state from one benchmark into the next. If the constructor throws, the static counts as
    // not made, and the next call tries again.
    static TrackingSetUp& instance()
    {
        static TrackingSetUp setUp;
        return setUp;
    }

    FaceTracker* tracker = nullptr;
    std::vector<cv::Mat> frames;

private:
    TrackingSetUp()
    {
        const std::string resources = test_support::buildPath("share/plumora/tarnwick_resources");
        const std::string avatar = folder_ / "avatar";
        // The avatar is made by a separate process, so the memory that generation takes does not
        // enter this process's resident figures.
        const test_support::CommandResult made = test_support::run(
            {test_support::buildPath("bin/make_avatar"), test_support::astronautPortrait, avatar, resources});
        if (made.exitCode != 0)
            throw std::runtime_error("make_avatar failed: " + made.output);
        if (initializeFacialCaptureLib(resources.c_str()) != 0)
            throw std::runtime_error("the face-capture library does not start");
        tracker = createMotionTrackerFromFolder(avatar.c_str());
        if (tracker == nullptr || initializeMotionTracker(tracker, 640, 480, false, nullptr) != 0)
            throw std::runtime_error("the tracker does not start");

        const cv::Mat portrait = cv::imread(test_support::hopperPortrait);
        cv::Mat scaled;
        // One factor for both axes brings the height to 400 and keeps the proportions: a portrait
        // of 600 rows is scaled by 2/3.
        cv::resize(portrait, scaled, cv::Size(), 400.0 / portrait.rows, 400.0 / portrait.rows, cv::INTER_AREA);
        constexpr int count = 60;
        for (int i = 0; i < count; ++i) {
            // The phase runs through one full circle without repeating its start, so the step from
            // frame 59 back to frame 0 is as smooth as the others when the sequence wraps.
            const double phase = 2 * std::numbers::pi * i / count;
            cv::Mat turn =
                cv::getRotationMatrix2D(cv::Point2f(scaled.cols * 0.5f, scaled.rows * 0.4f), 6 * std::sin(phase), 1);
            // The third column of the 2 x 3 matrix is the shift. The rotation leaves its centre in
            // place, so these sums carry that centre to about (320, 200) plus the sway. Frame 0
            // has no turn and puts it at (320, 206); frame 15 turns by 6 degrees and puts it at
            // (320, 200).
            turn.at<double>(0, 2) += 320 - scaled.cols * 0.5 + 12 * std::sin(2 * phase);
            turn.at<double>(1, 2) += 200 - scaled.rows * 0.4 + 6 * std::cos(phase);
            // Both pictures are declared inside the loop. The canvas needs a fresh background,
            // because BORDER_TRANSPARENT leaves the pixels outside the portrait as they were. A
            // cv::Mat copy shares its pixels, so an rgba kept across iterations would make all the
            // stored frames show the last picture.
            cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar(96, 104, 112)), rgba;
            cv::warpAffine(scaled, canvas, turn, canvas.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
            cv::cvtColor(canvas, rgba, cv::COLOR_BGR2RGBA);
            frames.push_back(rgba);
        }
    }

    // The body runs before the members are destroyed, so the tracker goes first, then the library,
    // and last the folder that the tracker was made from.
    ~TrackingSetUp()
    {
        deleteMotionTracker(tracker);
        deinitializeFacialCaptureLib();
    }

    test_support::TemporaryDirectory folder_;
};

bool processFrame(TrackingSetUp& setUp, size_t index)
{
    cv::Mat& frame = setUp.frames[index % setUp.frames.size()];
    return motionTrackerProcessFrame(
        setUp.tracker, false, MotionTrackerImage{frame.data, frame.cols, frame.rows, MOTION_TRACKER_RGBA, 0, 0, 0, {}});
}

// The first two fields of statm are the total and the resident size in pages: 25600 resident pages
// of 4096 bytes give 100 MB. If the file cannot be read, the result is 0.
double residentMegabytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void frame(benchmark::State& state)
{
    TrackingSetUp& setUp = TrackingSetUp::instance();
    // The index both chooses the frame and counts the calls, so it serves as the divisor of the
    // share after the loop.
    size_t index = 0, tracked = 0;
    for (auto _ : state)
        tracked += processFrame(setUp, index++) ? 1 : 0;
    state.counters["tracked_share"] = static_cast<double>(tracked) / static_cast<double>(index);
}
BENCHMARK(frame)->Unit(benchmark::kMillisecond)->MinTime(3);

void tenThousandFrames(benchmark::State& state)
{
    TrackingSetUp& setUp = TrackingSetUp::instance();
    for (auto _ : state) {
        double afterThousand = 0;
        size_t tracked = 0;
        for (size_t i = 0; i < 10000; ++i) {
            tracked += processFrame(setUp, i) ? 1 : 0;
            // Index 999 is the thousandth frame. The 9000 that follow are 150 whole passes over
            // the 60 pictures, so growth after this point does not come from new input.
            if (i == 999)
                afterThousand = residentMegabytes();
        }
        state.counters["resident_MB_after_1000"] = afterThousand;
        state.counters["resident_growth_MB"] = residentMegabytes() - afterThousand;
        state.counters["tracked_share"] = static_cast<double>(tracked) / 10000.0;
    }
}
BENCHMARK(tenThousandFrames)->Name("ten_thousand_frames")->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
