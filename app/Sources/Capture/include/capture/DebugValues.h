#pragma once

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plumora::capture {

/// Live measurements of the capture road and the debug panel's tuning values. Each field is read and written
/// whole from any thread. The rates are inverses of the duration of one job, except `totalFPS`, the inverse
/// of the time between two completed frames.
class DebugValues {
public:
    static DebugValues& shared();

    using Text = std::optional<std::string>;
    Text cameraDeviceName() const { return text(cameraDeviceName_); }
    Text audioDeviceName() const { return text(audioDeviceName_); }
    Text frame() const { return text(frame_); }
    void setCameraDeviceName(Text v) { setText(cameraDeviceName_, std::move(v)); }
    void setAudioDeviceName(Text v) { setText(audioDeviceName_, std::move(v)); }
    void setFrame(Text v) { setText(frame_, std::move(v)); }

    std::atomic<double> faceCaptureFPS{0};
    std::atomic<double> lipsCaptureFPS{0};
    std::atomic<double> convertFPS{0};
    std::atomic<double> renderFPS{0};
    std::atomic<double> sendFPS{0};
    std::atomic<double> totalFPS{0};
    std::atomic<float> processNoiseCov{2.0f};
    std::atomic<float> measurementNoiseCov{6.0f};
    std::atomic<float> errorCovPost{2.0f};
    std::atomic<float> blurRadius{5.0f};
    std::atomic<bool> dragging{false};

private:
    DebugValues() = default;
    Text text(const Text& field) const
    {
        std::lock_guard guard(lock_);
        return field;
    }
    void setText(Text& field, Text value)
    {
        std::lock_guard guard(lock_);
        field = std::move(value);
    }

    mutable std::mutex lock_;
    Text cameraDeviceName_, audioDeviceName_, frame_;
};

/// A fixed number of slots for numbers, overwritten in order of writing. Not thread-safe.
template <typename T>
class RingBuffer {
public:
    explicit RingBuffer(long count)
    {
        if (count < 0)
            throw std::invalid_argument("a ring buffer needs a count of 0 or more");
        array_.resize(size_t(count));
    }

    void write(T value)
    {
        if (array_.empty())
            throw std::logic_error("a ring buffer of 0 slots takes no values");
        array_[index_ % array_.size()] = value;
        ++index_;
    }

    T meanValue() const
    {
        T sum = 0;
        size_t filled = 0;
        for (const auto& slot : array_)
            if (slot) {
                sum += *slot;
                ++filled;
            }
        return sum / T(filled);
    }
    T absMaxValue() const
    {
        T best = 0;
        for (const auto& slot : array_)
            if (slot)
                best = std::max(best, T(std::abs(*slot)));
        return best;
    }
    T varianceValue() const
    {
        T m = meanValue(), sum = 0;
        size_t filled = 0;
        for (const auto& slot : array_)
            if (slot) {
                sum += (*slot - m) * (*slot - m);
                ++filled;
            }
        return sum / T(filled);
    }

    /// The slots in storage order.
    auto begin() const { return array_.begin(); }
    auto end() const { return array_.end(); }

private:
    std::vector<std::optional<T>> array_;
    size_t index_ = 0;
};

} // namespace plumora::capture
