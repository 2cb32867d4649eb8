// What the camera spends on one frame for its consumers: converting the 720 x 480 A, R, G, B frame into each
// format at each size it offers (scaled first when the size is not the assistant's). A frame comes every 33 ms.

#include "camera_plugin/Outputs.h"
#include "camera_plugin/PixelFormats.h"

#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

namespace {

using namespace plumora::camera;

void convertOneFrame(benchmark::State& state)
{
    const auto format = static_cast<PixelFormat>(state.range(0));
    const auto width = static_cast<std::uint32_t>(state.range(1));
    const auto height = static_cast<std::uint32_t>(state.range(2));
    std::vector<std::uint8_t> frame(frameBytes);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 31 / 7);
    std::optional<PictureScaler> scaler;
    std::vector<std::uint8_t> scaled;
    if (width != frameWidth || height != frameHeight) {
        scaler.emplace(frameWidth, frameHeight, width, height);
        scaled.resize(std::size_t{width} * height * 4);
    }
    std::vector<std::uint8_t> out(pictureLayout(format, width, height).bytes);
    for (auto _ : state) {
        if (scaler)
            scaler->scale(frame, scaled);
        convertPicture(scaler ? scaled : frame, width, height, format, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(std::string(formatName(format)));
}

} // namespace

BENCHMARK(convertOneFrame)
    ->ArgsProduct({{static_cast<int>(PixelFormat::argb), static_cast<int>(PixelFormat::yuy2),
                    static_cast<int>(PixelFormat::nv12), static_cast<int>(PixelFormat::i420)},
                   {720},
                   {480}})
    ->Args({static_cast<int>(PixelFormat::yuy2), 1280, 720})
    ->Args({static_cast<int>(PixelFormat::yuy2), 1920, 1080})
    ->Args({static_cast<int>(PixelFormat::i420), 1920, 1080})
    ->Unit(benchmark::kMillisecond);
