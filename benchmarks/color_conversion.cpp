// Converting a 12-megapixel photo between colour spaces; the budget is 0.2 s.

#include "utils/colorConversion.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

namespace {

void convertTwelveMegapixels(benchmark::State& state)
{
    cv::Mat photo(3000, 4000, CV_8UC3);
    // The upper bound is exclusive, so the bytes cover 0 to 255.
    cv::randu(photo, cv::Scalar::all(0), cv::Scalar::all(256));
    const auto space = static_cast<cv::ICCProfileColorSpace>(state.range(0));
    for (auto _ : state) {
        // The conversion works in place, so each round needs a fresh copy, or it would convert
        // pixels already converted. Copying the 36 MB is kept out of the measured time.
        state.PauseTiming();
        cv::Mat image = photo.clone();
        state.ResumeTiming();
        convertColorSpace(image, space);
        benchmark::DoNotOptimize(image.data);
    }
}

} // namespace

BENCHMARK(convertTwelveMegapixels)
    ->Arg(cv::ICC_COLOR_SPACE_ADOBE_RGB)
    ->Arg(cv::ICC_COLOR_SPACE_DISPLAY_P3)
    ->Unit(benchmark::kMillisecond);
