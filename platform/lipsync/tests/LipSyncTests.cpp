/*
 * Checks the viseme estimator on synthetic speech, noise and silence, and the shared library and
 * its loader through their C entry points. Speech is made on the spot by the espeak-ng and ffmpeg
 * programs, so both must be installed. Estimator tests reduce each buffer to its winning viseme
 * and judge shares of winners, not exact weights. Library tests load the built shared object from
 * the build directory.
 */
#include "lipsync/LipSyncApi.h"
#include "lipsync/LipSyncLoader.h"
#include "lipsync/VisemeEstimator.h"
#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

namespace plumora::lipsync {
namespace {

using test_support::buildPath;
using test_support::TemporaryDirectory;

// Voices that took no part in fitting the classifier.
constexpr const char* heldOutVoice = "en-us-nyc+f2";
constexpr const char* otherHeldOutVoice = "en-gb-scotland+m3";

// The order has to match the estimator's output, since winners are compared as indices: sil is 0,
// aa is 10 and ou is 14.
enum Viseme { sil, PP, FF, TH, DD, kk, CH, SS, nn, RR, aa, E, ih, oh, ou };

/// espeak-ng's speech of `text` at `rate` Hz, mono floats.
std::vector<float> speak(const std::string& text, const std::string& voice, int rate)
{
    TemporaryDirectory folder;
    auto spoken = test_support::run({"espeak-ng", "-v", voice, "-w", folder / "speech.wav", text});
    // EXPECT and not ASSERT, because the fatal form can be used only in functions that return
    // void.
    EXPECT_EQ(spoken.exitCode, 0) << spoken.output;
    auto converted = test_support::run({"ffmpeg", "-loglevel", "error", "-i", folder / "speech.wav", "-ar",
                                        std::to_string(rate), "-ac", "1", "-f", "f32le", folder / "speech.raw"});
    EXPECT_EQ(converted.exitCode, 0) << converted.output;
    std::string bytes = test_support::readFile(folder / "speech.raw");
    std::vector<float> samples(bytes.size() / sizeof(float));
    // Copying the bytes avoids reading floats through a char pointer that may not be aligned for
    // them.
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

/// A microphone is open before anyone speaks: a third of a second of silence, then `samples`.
std::vector<float> afterSilence(std::vector<float> samples, int rate)
{
    // At 48000 Hz this puts 16000 zeros in front, which also gives the estimator time to fill its
    // lookahead.
    samples.insert(samples.begin(), size_t(rate / 3), 0.0f);
    return samples;
}

/// The winning viseme after each buffer.
std::vector<int> winners(const std::vector<float>& samples, int rate, size_t buffer)
{
    // A new estimator for each call, so no noise floor or colour carries over from one recording
    // to the next.
    VisemeEstimator estimator(rate);
    std::vector<int> out;
    // A tail shorter than one buffer is left out.
    for (size_t start = 0; start + buffer <= samples.size(); start += buffer) {
        const Visemes& v = estimator.process(std::span(samples).subspan(start, buffer));
        // On a tie the lowest index wins, so silence beats any viseme it ties with.
        out.push_back(int(std::max_element(v.begin(), v.end()) - v.begin()));
    }
    return out;
}

double share(const std::vector<int>& values, int wanted)
{
    // An empty list gives 0 and not a division by zero.
    return double(std::count(values.begin(), values.end(), wanted)) / double(std::max<size_t>(1, values.size()));
}

/// The winners of the buffers where something other than silence wins.
std::vector<int> sounding(const std::vector<int>& values)
{
    std::vector<int> out;
    std::copy_if(values.begin(), values.end(), std::back_inserter(out), [](int v) { return v != sil; });
    return out;
}

// Each held sound must win more than 60 % of the buffers that are not silent, in voices the
// classifier was not fitted on.
TEST(VisemeEstimator, HeldSoundsWinTheirOwnViseme)
{
    struct Case {
        const char* phonemes;
        Viseme expected;
        std::vector<const char*> voices;
    };
    // Held phonemes in espeak-ng's notation: a as in "father", i as in "see", u as in "moon", s and m. The
    // Scottish voice says its u with the tongue forward and the lips barely rounded, nearer to the vowel of "bed",
    // so u is judged by the other voice only.
    const std::vector<const char*> both{heldOutVoice, otherHeldOutVoice};
    for (const auto& [phonemes, expected, voices] :
         {Case{"[[A::::]]", aa, both}, Case{"[[i::::]]", ih, both}, Case{"[[u::::]]", ou, {heldOutVoice}},
          Case{"[[s::::]]", SS, both}, Case{"[[mmmmm]]", PP, both}}) {
        for (const char* voice : voices) {
            // Silent buffers are filtered out first, so the lead-in and the pauses around the
            // sound do not dilute the share.
            auto heard = sounding(winners(afterSilence(speak(phonemes, voice, 48000), 48000), 48000, 512));
            // Requires at least 16 sounding buffers of 10.7 ms each, about 170 ms, so that a share
            // over a handful of buffers cannot pass.
            ASSERT_GT(heard.size(), 15u) << phonemes << " " << voice;
            EXPECT_GT(share(heard, expected), 0.6) << phonemes << " " << voice;
        }
    }
}

TEST(VisemeEstimator, SilenceAndSteadyRoomNoiseKeepTheMouthShut)
{
    constexpr int rate = 48000;
    std::vector<float> zeros(size_t(rate) * 2, 0.0f);
    // Exactly 1.0 covers the earliest buffers too, where the estimator answers with its initial
    // silence.
    EXPECT_EQ(share(winners(zeros, rate, 512), sil), 1.0);

    // Pink-ish noise with mains hum, at three levels.
    std::mt19937 random(7);
    std::normal_distribution<float> gauss;
    for (float level : {0.003f, 0.03f, 0.2f}) {
        std::vector<float> noise(size_t(rate) * 4);
        float a = 0, b = 0;
        for (size_t i = 0; i < noise.size(); ++i) {
            // Two one-pole low-pass filters with different memory, added together, tilt white
            // noise towards the low end.
            a = 0.98f * a + gauss(random) * 0.1f;
            b = 0.6f * b + gauss(random) * 0.3f;
            float hum = 0.3f * std::sin(2 * std::numbers::pi_v<float> * 50.0f * float(i) / rate);
            noise[i] = level * (a + b + hum);
        }
        // Four seconds make 375 buffers. The first 47, about 0.5 s, are skipped below, and at most
        // 16 of the remaining 328 may be anything but silence.
        auto heard = winners(noise, rate, 512);
        // After its first half second the estimator has learnt the noise floor.
        std::vector<int> settled(heard.begin() + 47, heard.end());
        EXPECT_GT(share(settled, sil), 0.95) << level;
    }
}

// The same sentence should give nearly the same visemes whatever the sample rate or volume, which
// exercises the resampler and the features measured relative to floor, peak and mean.
TEST(VisemeEstimator, SampleRatesAndLevelsAgree)
{
    const std::string text = "Good morning, everyone. Could you check whether the garage door is locked?";
    // One winner per 10 ms at each rate, compared frame by frame with 16 kHz.
    auto at = [&](int rate, float gain) {
        auto samples = speak(text, heldOutVoice, rate);
        for (float& s : samples)
            s *= gain;
        // Buffers of 10 ms hold 160, 441 or 480 samples, so the same index means the same moment
        // at every rate.
        return winners(samples, rate, size_t(rate / 100));
    };
    auto agreement = [](const std::vector<int>& a, const std::vector<int>& b) {
        // Lengths may differ by a little between rates, so only the common part is compared.
        size_t n = std::min(a.size(), b.size()), same = 0;
        for (size_t i = 0; i < n; ++i)
            same += a[i] == b[i];
        return double(same) / double(n);
    };
    auto reference = at(16000, 1.0f);
    // More than three seconds of speech, so that the agreement rests on enough frames.
    ASSERT_GT(reference.size(), 300u);
    EXPECT_GT(agreement(reference, at(44100, 1.0f)), 0.9);
    EXPECT_GT(agreement(reference, at(48000, 1.0f)), 0.9);
    EXPECT_GT(agreement(reference, at(16000, 0.0316f)), 0.9); // 30 dB lower
}

// Measures the delay from the first audible sample to the first winner other than silence, counted
// in whole buffers as a caller would see it.
TEST(VisemeEstimator, SpeechOpensTheMouthWithinSixtyMilliseconds)
{
    constexpr int rate = 48000;
    constexpr size_t buffer = 512;
    auto vowel = speak("[[A::::]]", heldOutVoice, rate);
    // Cuts off the quiet start of the recording, so that the vowel begins exactly at sample 24000
    // of the stream.
    auto onset =
        size_t(std::find_if(vowel.begin(), vowel.end(), [](float s) { return std::abs(s) > 0.01f; }) - vowel.begin());
    std::vector<float> stream(size_t(rate) / 2, 0.0f); // half a second of silence first
    stream.insert(stream.end(), vowel.begin() + long(onset), vowel.end());
    auto heard = winners(stream, rate, buffer);
    size_t opened = size_t(std::find_if(heard.begin(), heard.end(), [](int v) { return v != sil; }) - heard.begin());
    // A result exists only at the end of its buffer, hence the + 1. Index 51 gives 52 * 512 =
    // 26624 samples, 2624 past the onset or 54.7 ms; index 52 would give 65.3 ms and fail.
    double delayMs = (double(opened + 1) * buffer - double(rate) / 2) * 1000.0 / rate;
    EXPECT_LT(delayMs, 60.0);
    // A delay of zero or less would mean that the mouth opened during the silence.
    EXPECT_GT(delayMs, 0.0);
}

// Walks one context through its whole life, with a bad argument of each kind along the way. The
// order of calls matters, since later checks rely on the state left by earlier ones.
TEST(LipSyncLibrary, EntryPointsCheckTheirArguments)
{
    LipSyncLoader library(buildPath("bin/libOVRLipSync.so"));
    ovrLipSyncContext context = 0;
    EXPECT_EQ(library.createContextEx(&context, ovrLipSyncContextProvider_Enhanced, 48000, true),
              ovrLipSyncError_InvalidContext); // nothing loaded yet
    ASSERT_EQ(library.initialize(48000, 512), ovrLipSyncSuccess);
    // The rejected rate must leave the first initialisation in force, as the context creation that
    // follows depends on it.
    EXPECT_EQ(library.initialize(100, 512), ovrLipSyncError_InvalidParameter);
    ASSERT_EQ(library.createContextEx(&context, ovrLipSyncContextProvider_Enhanced, 48000, true), ovrLipSyncSuccess);

    float visemes[15] = {};
    ovrLipSyncFrame frame{0, 0, visemes, 15, 0, nullptr, 0};
    // 512 silent samples for each of two channels.
    std::vector<std::int16_t> stereo(1024);
    EXPECT_EQ(library.processFrameEx(context, stereo.data(), 512, ovrLipSyncAudioDataType_S16_Stereo, &frame),
              ovrLipSyncSuccess);
    EXPECT_EQ(frame.frameNumber, 1);
    EXPECT_FLOAT_EQ(visemes[0], 1.0f);
    EXPECT_EQ(library.processFrameEx(context, nullptr, 0, ovrLipSyncAudioDataType_F32_Mono, &frame),
              ovrLipSyncSuccess); // an empty buffer repeats the last weights
    // A null buffer is refused as soon as the count is not zero.
    EXPECT_EQ(library.processFrameEx(context, nullptr, 512, ovrLipSyncAudioDataType_F32_Mono, &frame),
              ovrLipSyncError_InvalidParameter);
    EXPECT_EQ(library.processFrameEx(context, stereo.data(), 512, ovrLipSyncAudioDataType(7), &frame),
              ovrLipSyncError_InvalidParameter);
    // One slot short of the 15 weights, which would otherwise be written past the stated length.
    ovrLipSyncFrame shortFrame{0, 0, visemes, 14, 0, nullptr, 0};
    EXPECT_EQ(library.processFrameEx(context, stereo.data(), 512, ovrLipSyncAudioDataType_S16_Mono, &shortFrame),
              ovrLipSyncError_InvalidParameter);
    EXPECT_EQ(library.processFrameEx(context + 99, stereo.data(), 512, ovrLipSyncAudioDataType_S16_Mono, &frame),
              ovrLipSyncError_InvalidContext);

    EXPECT_EQ(library.destroyContext(context), ovrLipSyncSuccess);
    // A destroyed handle is forgotten, so a second destroy reports it and does nothing else.
    EXPECT_EQ(library.destroyContext(context), ovrLipSyncError_InvalidContext);
    library.shutdown();
    // The loader answers this itself, since after shutdown it holds no entry points to call.
    EXPECT_EQ(library.processFrameEx(context, stereo.data(), 512, ovrLipSyncAudioDataType_S16_Mono, &frame),
              ovrLipSyncError_InvalidContext);
}

// Feeds the same speech to two contexts, as mono floats and as 16-bit stereo, and compares all
// weights buffer by buffer.
TEST(LipSyncLibrary, StereoAndIntegerSamplesMatchMonoFloats)
{
    auto mono = speak("Shine the light on the shelf.", heldOutVoice, 48000);
    // Rounds down to whole buffers, because the loop below reads 512 samples each time.
    mono.resize(mono.size() / 512 * 512);
    std::vector<std::int16_t> stereo(mono.size() * 2);
    // Equal channels average back to the mono signal. Scaling by 32767 keeps a sample of 1.0
    // within 16 bits, while the library divides by 32768, so the two inputs differ slightly.
    for (size_t i = 0; i < mono.size(); ++i)
        stereo[2 * i] = stereo[2 * i + 1] = std::int16_t(std::lround(mono[i] * 32767.0f));

    LipSyncLoader library(buildPath("bin/libOVRLipSync.so"));
    ASSERT_EQ(library.initialize(48000, 512), ovrLipSyncSuccess);
    ovrLipSyncContext a = 0, b = 0;
    // Rate 0 takes the 48000 Hz passed to initialize, so this context must behave like the one
    // created with an explicit rate.
    ASSERT_EQ(library.createContextEx(&a, ovrLipSyncContextProvider_Enhanced, 0, true), ovrLipSyncSuccess);
    ASSERT_EQ(library.createContextEx(&b, ovrLipSyncContextProvider_Enhanced, 48000, true), ovrLipSyncSuccess);
    float va[15], vb[15];
    ovrLipSyncFrame fa{0, 0, va, 15, 0, nullptr, 0}, fb{0, 0, vb, 15, 0, nullptr, 0};
    double largest = 0;
    for (size_t start = 0; start < mono.size(); start += 512) {
        ASSERT_EQ(library.processFrameEx(a, &mono[start], 512, ovrLipSyncAudioDataType_F32_Mono, &fa), 0);
        ASSERT_EQ(library.processFrameEx(b, &stereo[2 * start], 512, ovrLipSyncAudioDataType_S16_Stereo, &fb), 0);
        for (int i = 0; i < 15; ++i)
            largest = std::max(largest, double(std::abs(va[i] - vb[i])));
    }
    // Leaves room for the rounding to 16 bits and the small difference in scale.
    EXPECT_LT(largest, 0.05);
}

TEST(LipSyncLoader, MissingLibraryGivesItsCodes)
{
    // The constructor accepts any path; the failure appears at initialize.
    LipSyncLoader library("/nonexistent/libOVRLipSync.so");
    EXPECT_EQ(library.initialize(48000, 512), ovrLipSyncError_CannotLoadLibrary);
    ovrLipSyncContext context = 0;
    EXPECT_EQ(library.createContextEx(&context, ovrLipSyncContextProvider_Enhanced, 48000, true),
              ovrLipSyncError_InvalidContext);
    // With nothing loaded this must simply return.
    library.shutdown();

    // The maths library opens without trouble but has none of the entry points, which reaches the
    // loader's second kind of failure.
    LipSyncLoader wrong("/lib/x86_64-linux-gnu/libm.so.6");
    EXPECT_EQ(wrong.initialize(48000, 512), ovrLipSyncError_Unknown);
}

} // namespace
} // namespace plumora::lipsync
