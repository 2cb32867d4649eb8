#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <span>
#include <vector>

namespace plumora::lipsync {

inline constexpr int visemeCount = 15;
using Visemes = std::array<float, visemeCount>;

/// Converts a stream of samples to 16 kHz with a windowed-sinc filter; output sample n lies at input position
/// n * inputRate / 16000.
class Resampler {
public:
    explicit Resampler(int inputRate);
    /// Appends the 16 kHz samples that the input so far allows.
    void push(std::span<const float> input, std::vector<double>& output);

private:
    int inputRate_;
    double step_;
    double cutoff_;
    int half_;
    std::vector<double> history_; ///< input samples from absolute index `historyStart_` on
    long long historyStart_ = 0;
    long long next_ = 0; ///< next output sample
};

/// The features of one 25 ms frame (hop 10 ms) at 16 kHz.
struct FrameFeatures {
    static constexpr int bands = 24;
    std::array<double, bands> shape{};      ///< log band energy minus its mean over the bands: level-free
    std::array<double, bands> colourFree{}; ///< the shape less its running mean over speech: microphone-free
    std::array<double, bands> heights{};    ///< each band's log energy above its own floor of the last 2 s
    double energy = 0;                      ///< ln of the band-energy sum
    double floorDistance = 0;               ///< energy above the noise floor of the last 2 s
    double peakDistance = 0;                ///< energy below the peak of the last 2 s: 0 or less
};

/// Frames, spectra and noise floor of a 16 kHz stream.
class FrameAnalyzer {
public:
    static constexpr int window = 400;
    static constexpr int hop = 160;
    static constexpr int fftSize = 512;
    /// ln of the band-energy sum below which a frame is silence: about 88 dB under a full-scale sine.
    static constexpr double silenceEnergy = -9.0;

    FrameAnalyzer();
    /// Appends the features of every frame that the samples complete.
    void push(std::span<const double> samples16k, std::vector<FrameFeatures>& frames);

private:
    FrameFeatures analyse(const double* frame);
    void measureDistances(FrameFeatures& features);
    void measureBands(FrameFeatures& features);
    void removeColour(FrameFeatures& features);

    std::vector<double> pending_; ///< pre-emphasised samples from the next frame's start on
    double previous_ = 0;
    std::array<double, window> windowShape_{};
    std::vector<std::vector<double>> filterWeights_; ///< per band, from bin `filterFirst_` on
    std::vector<int> filterFirst_;
    std::vector<double> cosTable_, sinTable_;
    std::vector<int> bitReverse_;
    std::deque<double> blockMinima_, blockMaxima_;
    double blockMinimum_, blockMaximum_;
    int inBlock_ = 0;
    using Bands = std::array<double, FrameFeatures::bands>;
    std::deque<Bands> bandBlockMinima_;
    Bands bandBlockMinimum_;
    Bands colourMean_; ///< running mean of the shape over speech frames
};

/// Streaming viseme estimation: samples in, 15 weights out. One estimator per stream; not thread-safe.
class VisemeEstimator {
public:
    /// `sampleRate` from 8,000 to 192,000 Hz.
    explicit VisemeEstimator(int sampleRate);

    /// Takes mono samples in [-1, 1] and returns the weights of the frames they complete (their mean), or the
    /// previous weights when they complete none. Silence before the first frame.
    const Visemes& process(std::span<const float> samples);

    int sampleRate() const { return sampleRate_; }
    /// Frames after the judged one that the classifier waits for.
    static constexpr int lookahead = 3;
    /// From the middle of the judged frame to the end of the newest one, in milliseconds.
    static constexpr int delayMs = (FrameAnalyzer::window / 2 + lookahead * FrameAnalyzer::hop) / 16;

private:
    /// The weights of the judged frame in `history_`.
    Visemes classify();

    int sampleRate_;
    Resampler resampler_;
    FrameAnalyzer analyzer_;
    std::vector<double> resampled_;
    std::vector<FrameFeatures> frames_;
    std::deque<FrameFeatures> history_; ///< the newest frame first
    long long framesSeen_ = 0;
    Visemes current_{};
};

} // namespace plumora::lipsync
