// The entry points of libOVRLipSync.so over VisemeEstimator.

#include "lipsync/LipSyncApi.h"
#include "lipsync/VisemeEstimator.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

using plumora::lipsync::VisemeEstimator;

// Rates in Hz, both ends included. The constructor of VisemeEstimator throws std::invalid_argument
// outside the same range, and the entry points catch only std::bad_alloc, so the two ranges have
// to agree to keep that exception from crossing the C boundary.
constexpr int lowestRate = 8000;
constexpr int highestRate = 192000;
constexpr size_t maximumContexts = 64;

// Everything one handle owns. The estimator carries state from buffer to buffer, so calls for one
// context must not overlap. The mono buffer stays here between calls so that its memory is reused.
struct Context {
    explicit Context(int rate) : estimator(rate) {}
    std::mutex lock; ///< one call at a time per context
    VisemeEstimator estimator;
    std::vector<float> mono;
    int frames = 0;
};

// State shared by the whole process, with every field guarded by the lock. Handles count up from 1
// and skip 0 when the counter wraps.
struct Library {
    std::mutex lock;
    bool initialised = false;
    int defaultRate = 0;
    ovrLipSyncContext nextHandle = 1;
    std::map<ovrLipSyncContext, std::shared_ptr<Context>> contexts;
};

Library& library()
{
    static Library instance;
    return instance;
}

bool rateInRange(int rate)
{
    return rate >= lowestRate && rate <= highestRate;
}

/// Mono floats in [-1, 1] from the caller's interleaved samples.
void toMono(const void* buffer, int count, ovrLipSyncAudioDataType type, std::vector<float>& mono)
{
    // The count is per channel, so the stereo types read 2 * count values from the buffer.
    mono.resize(size_t(count));
    auto s16 = static_cast<const std::int16_t*>(buffer);
    auto f32 = static_cast<const float*>(buffer);
    for (size_t i = 0; i < size_t(count); ++i) {
        float value = 0;
        switch (type) {
        case ovrLipSyncAudioDataType_S16_Mono: value = float(s16[i]) / 32768.0f; break;
        // Dividing the sum by 65536 averages the channels and scales them in one step: 16384 and 0
        // give 0.25.
        case ovrLipSyncAudioDataType_S16_Stereo: value = (float(s16[2 * i]) + float(s16[2 * i + 1])) / 65536.0f; break;
        case ovrLipSyncAudioDataType_F32_Mono: value = f32[i]; break;
        case ovrLipSyncAudioDataType_F32_Stereo: value = 0.5f * (f32[2 * i] + f32[2 * i + 1]); break;
        }
        // std::clamp alone would hand a NaN through, and the transform would then spread it over
        // every band of each frame that holds the sample.
        mono[i] = (value == value) ? std::clamp(value, -1.0f, 1.0f) : 0.0f; // NaN becomes silence
    }
}

} // namespace

extern "C" {

int ovrLipSync_Initialize(int sampleRate, int bufferSize)
{
    // Rejected arguments return before any state changes, so an earlier successful call stays in
    // force. A repeated valid call replaces the default rate for contexts created later; existing
    // ones keep theirs.
    if (!rateInRange(sampleRate) || bufferSize < 0)
        return ovrLipSyncError_InvalidParameter;
    Library& lib = library();
    std::lock_guard guard(lib.lock);
    lib.initialised = true;
    lib.defaultRate = sampleRate;
    return ovrLipSyncSuccess;
}

void ovrLipSync_Shutdown(void)
{
    Library& lib = library();
    std::lock_guard guard(lib.lock);
    // This drops the library's own references. A ProcessFrameEx call already under way holds
    // another and finishes on a live context.
    lib.contexts.clear();
    lib.initialised = false;
}

int ovrLipSync_CreateContextEx(ovrLipSyncContext* context, ovrLipSyncContextProvider provider, int sampleRate,
                               bool /*enableAcceleration*/)
{
    if (!context)
        return ovrLipSyncError_InvalidParameter;
    if (provider != ovrLipSyncContextProvider_Original && provider != ovrLipSyncContextProvider_Enhanced)
        return ovrLipSyncError_InvalidParameter;
    Library& lib = library();
    std::lock_guard guard(lib.lock);
    if (!lib.initialised || lib.contexts.size() >= maximumContexts)
        return ovrLipSyncError_CannotCreateContext;
    // Rate 0 asks for the rate given to Initialize, which the check above guarantees has been set.
    int rate = sampleRate == 0 ? lib.defaultRate : sampleRate;
    if (!rateInRange(rate))
        return ovrLipSyncError_InvalidParameter;
    try {
        // The context is built before a handle is taken, so a failed allocation here uses up no
        // number.
        auto created = std::make_shared<Context>(rate);
        ovrLipSyncContext handle = lib.nextHandle++;
        if (lib.nextHandle == 0)
            lib.nextHandle = 1;
        lib.contexts.emplace(handle, std::move(created));
        *context = handle;
    } catch (const std::bad_alloc&) {
        return ovrLipSyncError_CannotCreateContext;
    }
    return ovrLipSyncSuccess;
}

int ovrLipSync_DestroyContext(ovrLipSyncContext context)
{
    Library& lib = library();
    std::lock_guard guard(lib.lock);
    return lib.contexts.erase(context) ? ovrLipSyncSuccess : ovrLipSyncError_InvalidContext;
}

int ovrLipSync_ProcessFrameEx(ovrLipSyncContext context, const void* audioBuffer, int sampleCount,
                              ovrLipSyncAudioDataType dataType, ovrLipSyncFrame* frame)
{
    if (!frame || !frame->visemes || frame->visemesLength < ovrLipSyncVisemeCount || sampleCount < 0 ||
        (sampleCount > 0 && !audioBuffer) || dataType < ovrLipSyncAudioDataType_S16_Mono ||
        dataType > ovrLipSyncAudioDataType_F32_Stereo)
        return ovrLipSyncError_InvalidParameter;
    // Declared ahead of the guard on the context's mutex, so it is destroyed after it: the mutex
    // is unlocked before the last reference can free it.
    std::shared_ptr<Context> found;
    {
        Library& lib = library();
        std::lock_guard guard(lib.lock);
        auto it = lib.contexts.find(context);
        if (it == lib.contexts.end())
            return ovrLipSyncError_InvalidContext;
        found = it->second;
    }
    // The library lock is already released here, so a long frame in one context does not hold up
    // the others.
    std::lock_guard guard(found->lock);
    try {
        toMono(audioBuffer, sampleCount, dataType, found->mono);
        const auto& visemes = found->estimator.process(found->mono);
        std::copy(visemes.begin(), visemes.end(), frame->visemes);
    } catch (const std::bad_alloc&) {
        return ovrLipSyncError_Unknown;
    }
    // Counts successful calls, starting at 1; a rejected call leaves the number alone.
    frame->frameNumber = ++found->frames;
    frame->frameDelay = VisemeEstimator::delayMs;
    frame->laughterScore = 0;
    return ovrLipSyncSuccess;
}

} // extern "C"
