// 200 colour VGA frames of a dataset folder loaded through the cached dataset's parallel `getAll`, on 1 and 8 threads
// of the task pool. Each run opens the dataset afresh, so every frame is decoded from its file.

#include "cached_dataset/CachedDataset.h"

#include "base/Filenames.h"
#include "base/ImageSizes.h"
#include "io/DatasetImporter.h"
#include "rgbd_utils/SingleThread.h"
#include "test_support/Files.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <stdexcept>

namespace {

constexpr int frameCount = 200;

std::string makeFolder(const test_support::TemporaryDirectory& made)
{
    vendrill::installParallelBackend();
    initFilenames();
    cv::Mat image(IMAGE_SIZE_VGA, CV_8UC3);
    cv::RNG random(7);
    for (int i = 0; i < frameCount; ++i) {
        random.fill(image, cv::RNG::UNIFORM, 0, 255);
        if (!cv::imwrite(vendrill::getFilenameFromMask(filenames::bgrImageFileMask, i, made.path()), image))
            throw std::runtime_error("cannot write the benchmark's frames");
    }
    return made.path();
}

const std::string& folder()
{
    static const test_support::TemporaryDirectory made;
    static const std::string path = makeFolder(made);
    return path;
}

void loadAllFrames(benchmark::State& state)
{
    const std::string& path = folder();
    const int previousThreads = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CachedDataset dataset(path, frameCount);
        std::vector<cv::Mat> images;
        dataset.getAll<field::BgrImage>(images, false);
        benchmark::DoNotOptimize(images.data());
    }
    cv::setNumThreads(previousThreads);
    state.SetItemsProcessed(state.iterations() * frameCount);
}
BENCHMARK(loadAllFrames)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
