/*
 * Turns a stream of mono audio into viseme weights. Resampler brings the input to 16 kHz,
 * FrameAnalyzer cuts it into windows and measures spectrum and loudness against running floors and
 * peaks, and VisemeEstimator keeps recent frames and runs a small three-layer network over them.
 * Every stage carries state between calls, so buffers may have any length but must arrive in
 * order, with one estimator for each stream. A frame is judged only when the frames after it have
 * arrived, which delays the result by the lookahead.
 */
#include "lipsync/VisemeEstimator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace plumora::lipsync {
namespace {

#include "VisemeWeights.inc"

using Index = long long;
constexpr int analysisRate = 16000;
constexpr double lowHz = 100.0;
constexpr double highHz = 7500.0;
// Each sample loses 0.97 of the one before it, which lifts high frequencies against low ones: a
// constant input of 1 shrinks to 0.03.
constexpr double preEmphasis = 0.97;
// Keeps the logarithm finite for an all-zero frame: ln(1e-9) is about -20.7.
constexpr double energyEpsilon = 1e-9;
constexpr int floorBlockFrames = 20; // 200 ms
constexpr size_t floorBlocks = 10;   // the floor remembers 2 s
// These three scales are in natural-log units of power, where 1 is about 4.3 dB, so 6, 12 and 8
// span about 26, 52 and 35 dB.
constexpr double floorDistanceScale = 6.0;
constexpr double peakDistanceScale = 12.0;
constexpr double bandHeightScale = 8.0;
// The running mean of the spectrum's shape takes this share of every speech frame (about 2 s), a frame counting as
// speech from this height above the noise floor on; it starts from the average shape of speech.
constexpr double colourRate = 0.005;
constexpr double colourFrame = 1.5;
constexpr std::array<double, FrameFeatures::bands> shapePrior = {
    -1.6425, -0.6649, -0.0778, 0.2125, 0.1126, -0.2758, -0.5752, -0.6675, -0.5922, -0.3554, -0.1813, -0.1056,
    -0.0723, 0.2855,  0.8011,  1.0285, 1.3069, 1.3526,  1.1808,  0.6197,  0.0621,  -0.4633, -0.5605, -0.7283};
// The classifier judges the frame `lookahead` frames before the newest one, seeing the frames `contextBack` before
// it (negative: after it).
constexpr int lookahead = VisemeEstimator::lookahead;
// Offsets are added to the lookahead to index a history that runs newest first: -3 reaches index
// 0, the newest frame, and 6 reaches index 9, the oldest of ten.
constexpr int contextBack[] = {-3, -2, -1, 0, 1, 2, 4, 6};
constexpr size_t historyLength = lookahead + 6 + 1;
constexpr int perFrameInputs = 2 * FrameFeatures::bands + 2;

// Ties the input count of the weight tables to what classify writes. With 24 bands that is 24 + 8
// * 50 = 424 values.
static_assert(visemeInputs == FrameFeatures::bands + std::size(contextBack) * perFrameInputs);
static_assert(-contextBack[0] == lookahead &&
              size_t(lookahead + contextBack[std::size(contextBack) - 1]) < historyLength);

// The mel scale spaces frequencies roughly as hearing does: 1000 Hz is about 1000 mel. The
// function below is its inverse.
double melOf(double hz)
{
    return 2595.0 * std::log10(1.0 + hz / 700.0);
}
double hzOf(double mel)
{
    return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

double sinc(double x)
{
    // The quotient would be 0 / 0 here; 1 is its limit.
    if (x == 0)
        return 1.0;
    double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

/// y = relu(x W + b) for the hidden layers, plain x W + b for the last; W is input-major.
template <int In, int Out>
void layer(const float* x, const float (&weights)[In * Out], const float (&bias)[Out], float* y, bool relu)
{
    std::copy(std::begin(bias), std::end(bias), y);
    for (int i = 0; i < In; ++i) {
        float xi = x[i];
        // Skipping zeros saves a whole row of work, and relu leaves many of them for the next
        // layer. Input-major weights make this possible.
        if (xi == 0.0f)
            continue;
        const float* row = weights + i * Out;
        for (int j = 0; j < Out; ++j)
            y[j] += xi * row[j];
    }
    if (relu)
        for (int j = 0; j < Out; ++j)
            y[j] = std::max(y[j], 0.0f);
}

} // namespace

// The step is the number of input samples per output sample: 3 for 48000 Hz, 2.75625 for 44100 Hz.
Resampler::Resampler(int inputRate) : inputRate_(inputRate), step_(double(inputRate) / analysisRate)
{
    // The cutoff is a fraction of the input's Nyquist frequency, lowered when downsampling so that
    // content above the new Nyquist does not fold back. At 48000 Hz it is 0.3, which gives a
    // kernel of 27 samples to each side; at 8000 Hz it is 0.9 and 9 samples.
    cutoff_ = std::min(1.0, double(analysisRate) / inputRate) * 0.9;
    half_ = int(std::ceil(8.0 / cutoff_));
}

void Resampler::push(std::span<const float> input, std::vector<double>& output)
{
    // At the analysis rate samples pass straight through, without filter or delay.
    if (inputRate_ == analysisRate) {
        output.insert(output.end(), input.begin(), input.end());
        return;
    }
    history_.insert(history_.end(), input.begin(), input.end());
    long long available = historyStart_ + Index(history_.size()); // absolute index one past the last input
    for (;; ++next_) {
        // Computed from the output index each time and not summed up, so rounding errors do not
        // accumulate over a long stream.
        double position = double(next_) * step_;
        long long base = Index(std::floor(position));
        // The kernel reaches past the position, so the output waits until that input is there. At
        // 48000 Hz the first output needs 28 input samples.
        if (base + half_ > available - 1)
            break;
        double sum = 0;
        for (long long k = base - half_ + 1; k <= base + half_; ++k) {
            if (k < historyStart_)
                continue; // before the stream began: zeros
            double d = position - double(k);
            // A sinc low-pass under a Hann window that falls to zero at the kernel's edge; the
            // leading cutoff factor keeps the gain near 1.
            double weight = cutoff_ * sinc(cutoff_ * d) * (0.5 + 0.5 * std::cos(std::numbers::pi * d / half_));
            sum += history_[size_t(k - historyStart_)] * weight;
        }
        output.push_back(sum);
    }
    // The oldest sample the next output will need. Everything before it is dropped, and the start
    // index moves along so that absolute indices still find their samples.
    long long keepFrom = Index(std::floor(double(next_) * step_)) - half_ + 1;
    if (keepFrom > historyStart_) {
        size_t drop = size_t(std::min<Index>(keepFrom - historyStart_, Index(history_.size())));
        history_.erase(history_.begin(), history_.begin() + long(drop));
        historyStart_ += Index(drop);
    }
}

FrameAnalyzer::FrameAnalyzer()
    : blockMinimum_(std::numeric_limits<double>::infinity()), blockMaximum_(-std::numeric_limits<double>::infinity()),
      colourMean_(shapePrior)
{
    // Infinity lets the first level measured become the minimum.
    bandBlockMinimum_.fill(std::numeric_limits<double>::infinity());
    for (int i = 0; i < window; ++i)
        windowShape_[size_t(i)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / window);

    const int bins = fftSize / 2 + 1;
    double melLow = melOf(lowHz), melHigh = melOf(highHz);
    // Band j spans edges j to j + 2 with its peak at j + 1, so neighbouring triangles overlap. The
    // edges are evenly spaced in mel, not in Hz.
    std::vector<double> edges(FrameFeatures::bands + 2);
    for (size_t i = 0; i < edges.size(); ++i)
        edges[i] = hzOf(melLow + (melHigh - melLow) * double(i) / double(edges.size() - 1));
    for (int j = 0; j < FrameFeatures::bands; ++j) {
        double lo = edges[size_t(j)], centre = edges[size_t(j) + 1], hi = edges[size_t(j) + 2];
        std::vector<double> weights;
        int first = -1;
        for (int k = 0; k < bins; ++k) {
            double f = double(k) * analysisRate / fftSize;
            // Rises from 0 at the lower edge to 1 at the centre and falls to 0 at the upper edge;
            // outside, one of the slopes is negative and the weight becomes 0.
            double w = std::max(0.0, std::min((f - lo) / (centre - lo), (hi - f) / (hi - centre)));
            if (w > 0 && first < 0)
                first = k;
            if (first >= 0)
                weights.push_back(w);
        }
        while (!weights.empty() && weights.back() == 0)
            weights.pop_back();
        // Only the run of bins from the first to the last non-zero weight is kept, along with
        // where it starts. A band too narrow to hold a bin gets an empty list and measures as zero
        // power.
        filterFirst_.push_back(std::max(first, 0));
        filterWeights_.push_back(std::move(weights));
    }

    // Half a turn is enough, because the butterflies index k * stride, which stays below fftSize /
    // 2.
    cosTable_.resize(fftSize / 2);
    sinTable_.resize(fftSize / 2);
    for (int k = 0; k < fftSize / 2; ++k) {
        cosTable_[size_t(k)] = std::cos(2.0 * std::numbers::pi * k / fftSize);
        sinTable_[size_t(k)] = -std::sin(2.0 * std::numbers::pi * k / fftSize);
    }
    bitReverse_.resize(fftSize);
    int bits = 0;
    while ((1 << bits) < fftSize)
        ++bits;
    for (int i = 0; i < fftSize; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            r |= ((i >> b) & 1) << (bits - 1 - b);
        // Mirrors the index bits, which requires fftSize to be a power of two. With three bits, 1
        // becomes 4 and 3 becomes 6.
        bitReverse_[size_t(i)] = r;
    }
}

// Samples left over after the last full window wait for the next call, as does the last raw sample
// for the pre-emphasis, so the frames do not depend on how the stream was cut into buffers.
void FrameAnalyzer::push(std::span<const double> samples, std::vector<FrameFeatures>& frames)
{
    for (double x : samples) {
        pending_.push_back(x - preEmphasis * previous_);
        previous_ = x;
    }
    size_t start = 0;
    while (pending_.size() - start >= size_t(window)) {
        frames.push_back(analyse(pending_.data() + start));
        start += hop;
    }
    pending_.erase(pending_.begin(), pending_.begin() + long(start));
}

FrameFeatures FrameAnalyzer::analyse(const double* frame)
{
    std::vector<double> re(fftSize, 0.0), im(fftSize, 0.0);
    // Loading in bit-reversed order lets the butterflies below work in place and leave the
    // spectrum in natural order. Entries beyond the window stay zero.
    for (int i = 0; i < window; ++i)
        re[size_t(bitReverse_[size_t(i)])] = frame[i] * windowShape_[size_t(i)];
    for (int length = 2; length <= fftSize; length <<= 1) {
        int halfLength = length / 2, stride = fftSize / length;
        for (int start = 0; start < fftSize; start += length)
            for (int k = 0; k < halfLength; ++k) {
                double c = cosTable_[size_t(k * stride)], s = sinTable_[size_t(k * stride)];
                size_t a = size_t(start + k), b = a + size_t(halfLength);
                double tr = re[b] * c - im[b] * s, ti = re[b] * s + im[b] * c;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
    }

    FrameFeatures features;
    double total = 0, logSum = 0;
    for (int j = 0; j < FrameFeatures::bands; ++j) {
        const auto& weights = filterWeights_[size_t(j)];
        double band = 0;
        for (size_t i = 0; i < weights.size(); ++i) {
            size_t k = size_t(filterFirst_[size_t(j)]) + i;
            band += weights[i] * (re[k] * re[k] + im[k] * im[k]);
        }
        total += band;
        features.shape[size_t(j)] = std::log(band + energyEpsilon);
        logSum += features.shape[size_t(j)];
    }
    // The order of these steps matters. This one must also run before measureDistances, which may
    // close the block and reset the band minima, and removeColour needs the floor distance that
    // measureDistances sets.
    measureBands(features); // from the log band energies, before the shape takes off their mean
    // A change of volume adds the same amount to every log band, so taking off the mean leaves the
    // spectrum's shape.
    for (double& value : features.shape)
        value -= logSum / FrameFeatures::bands;
    features.energy = std::log(total + energyEpsilon);
    measureDistances(features);
    removeColour(features);
    return features;
}

void FrameAnalyzer::measureBands(FrameFeatures& features)
{
    for (size_t j = 0; j < size_t(FrameFeatures::bands); ++j) {
        const double level = features.shape[j];
        bandBlockMinimum_[j] = std::min(bandBlockMinimum_[j], level);
        // The floor includes the current level, so a height is never negative.
        double floor = bandBlockMinimum_[j];
        for (const Bands& block : bandBlockMinima_)
            floor = std::min(floor, block[j]);
        features.heights[j] = level - floor;
    }
    // The blocks turn over with those of the energy, in `measureDistances`.
}

void FrameAnalyzer::removeColour(FrameFeatures& features)
{
    // Silence and steady noise are kept out of the running mean, which would otherwise drift
    // towards the room's sound.
    if (features.energy >= silenceEnergy && features.floorDistance > colourFrame)
        for (size_t j = 0; j < size_t(FrameFeatures::bands); ++j)
            colourMean_[j] += colourRate * (features.shape[j] - colourMean_[j]);
    for (size_t j = 0; j < size_t(FrameFeatures::bands); ++j)
        features.colourFree[j] = features.shape[j] - colourMean_[j];
}

void FrameAnalyzer::measureDistances(FrameFeatures& features)
{
    const double energy = features.energy;
    blockMinimum_ = std::min(blockMinimum_, energy);
    blockMaximum_ = std::max(blockMaximum_, energy);
    double floor = blockMinimum_, peak = blockMaximum_;
    for (double m : blockMinima_)
        floor = std::min(floor, m);
    for (double m : blockMaxima_)
        peak = std::max(peak, m);
    // The floor and peak are held at silenceEnergy or above, so a stretch of digital silence does
    // not make faint noise afterwards look loud. The peak includes this frame, so its distance is
    // at most 0.
    features.floorDistance = energy - std::max(floor, silenceEnergy);
    features.peakDistance = energy - std::max(peak, silenceEnergy);
    // Minima and maxima are kept per block of 20 frames, so old extremes can be forgotten without
    // storing every frame. Ten closed blocks and the running one cover 2 to 2.2 s. The three
    // queues grow and shrink together.
    if (++inBlock_ == floorBlockFrames) {
        blockMinima_.push_back(blockMinimum_);
        blockMaxima_.push_back(blockMaximum_);
        bandBlockMinima_.push_back(bandBlockMinimum_);
        if (blockMinima_.size() > floorBlocks) {
            blockMinima_.pop_front();
            blockMaxima_.pop_front();
            bandBlockMinima_.pop_front();
        }
        blockMinimum_ = std::numeric_limits<double>::infinity();
        blockMaximum_ = -std::numeric_limits<double>::infinity();
        bandBlockMinimum_.fill(std::numeric_limits<double>::infinity());
        inBlock_ = 0;
    }
}

VisemeEstimator::VisemeEstimator(int sampleRate) : sampleRate_(sampleRate), resampler_(sampleRate)
{
    if (sampleRate < 8000 || sampleRate > 192000)
        throw std::invalid_argument("sample rate out of range");
    // Full silence is the answer until the first frame is complete.
    current_[0] = 1.0f;
}

// Returns the mean over the frames this buffer completed. The reference points at a member that a
// later call overwrites.
const Visemes& VisemeEstimator::process(std::span<const float> samples)
{
    resampled_.clear();
    frames_.clear();
    resampler_.push(samples, resampled_);
    analyzer_.push(resampled_, frames_);
    // A buffer too short to complete a frame repeats the previous weights.
    if (frames_.empty())
        return current_;
    Visemes sum{};
    for (const FrameFeatures& frame : frames_) {
        if (history_.empty()) {
            history_.assign(historyLength, frame); // the stream's first frame stands in for the frames before it
        } else {
            history_.pop_back();
            history_.push_front(frame);
        }
        if (++framesSeen_ <= lookahead) {
            sum[0] += 1.0f;
            continue;
        }
        Visemes v = classify();
        for (int i = 0; i < visemeCount; ++i)
            sum[size_t(i)] += v[size_t(i)];
    }
    for (int i = 0; i < visemeCount; ++i)
        current_[size_t(i)] = sum[size_t(i)] / float(frames_.size());
    return current_;
}

Visemes VisemeEstimator::classify()
{
    const FrameFeatures& frame = history_[lookahead];
    Visemes out{};
    // Below this energy the answer is silence by rule, without running the network.
    if (frame.energy < FrameAnalyzer::silenceEnergy) {
        out[0] = 1.0f;
        return out;
    }
    float input[visemeInputs];
    int n = 0;
    // The order of inputs is fixed by the weight tables: the judged frame's shape first, then
    // colour-free bands, heights and two distances for each context frame.
    for (double value : frame.shape)
        input[n++] = float(value);
    for (int back : contextBack) {
        const FrameFeatures& f = history_[size_t(lookahead + back)];
        for (double value : f.colourFree)
            input[n++] = float(value);
        // Clamping bounds what an extreme frame can feed the network: a height of 4 gives 0.5, and
        // anything from 8 up gives 1.
        for (double value : f.heights)
            input[n++] = float(std::clamp(value, 0.0, bandHeightScale) / bandHeightScale);
        input[n++] = float(std::clamp(f.floorDistance, 0.0, floorDistanceScale) / floorDistanceScale);
        input[n++] = float(std::clamp(f.peakDistance, -peakDistanceScale, 0.0) / peakDistanceScale);
    }
    for (int i = 0; i < visemeInputs; ++i)
        input[i] = (input[i] - visemeInputMean[i]) * visemeInputScale[i];

    float hidden1[visemeHidden1], hidden2[visemeHidden2], logits[visemeCount];
    layer<visemeInputs, visemeHidden1>(input, visemeWeights1, visemeBias1, hidden1, true);
    layer<visemeHidden1, visemeHidden2>(hidden1, visemeWeights2, visemeBias2, hidden2, true);
    layer<visemeHidden2, visemeCount>(hidden2, visemeWeights3, visemeBias3, logits, false);

    // Softmax relative to the largest logit: the exponentials stay at or below 1 and their sum is
    // at least 1, so nothing overflows and the division is defined. Logits 100 and 98 give about
    // 0.88 and 0.12, while exp(100) would not fit a float.
    float top = *std::max_element(std::begin(logits), std::end(logits));
    float total = 0;
    for (int i = 0; i < visemeCount; ++i) {
        out[size_t(i)] = std::exp(logits[i] - top);
        total += out[size_t(i)];
    }
    for (float& value : out)
        value /= total;
    return out;
}

} // namespace plumora::lipsync
