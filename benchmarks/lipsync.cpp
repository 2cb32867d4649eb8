// One microphone buffer of 512 samples at 48 kHz through the viseme estimator, on speech-like sound.

#include "lipsync/VisemeEstimator.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

// Builds two seconds of two tones that swell and fade three times a second over faint noise, then
// feeds them to one estimator, 512 samples per timed pass.
void visemesOf512Samples(benchmark::State& state)
{
    constexpr int rate = 48000;
    std::vector<float> sound(size_t(rate) * 2);
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0, 0.02f);
    for (size_t i = 0; i < sound.size(); ++i) {
        double t = double(i) / rate;
        double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t); // syllables
        sound[i] = float(envelope * (0.3 * std::sin(2 * std::numbers::pi * 140 * t) +
                                     0.1 * std::sin(2 * std::numbers::pi * 700 * t))) +
                   noise(random);
    }
    plumora::lipsync::VisemeEstimator estimator(rate);
    size_t start = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(estimator.process(std::span(sound).subspan(start, 512)));
        // The modulus is 96000 - 512 = 95488, so start + 512 stays inside the sound. After 95232
        // comes 95744 % 95488 = 256, so the second lap reads shifted buffers.
        start = (start + 512) % (sound.size() - 512);
    }
}
BENCHMARK(visemesOf512Samples)->Unit(benchmark::kMicrosecond);

} // namespace
