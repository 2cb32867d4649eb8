#pragma once

#include "lipsync/LipSyncApi.h"

#include <mutex>
#include <string>

namespace plumora::lipsync {

/// The viseme library opened at run time. Its entry points are resolved by the first `initialize`; `shutdown`
/// closes the library again. Without the library `initialize` gives -2204 (-2200 when an entry point is missing)
/// and every other call fails with -2202 or does nothing.
class LipSyncLoader {
public:
    static constexpr const char* libraryName = "libOVRLipSync.so";

    /// `libraryPath` is the full path of the library file.
    explicit LipSyncLoader(std::string libraryPath);
    ~LipSyncLoader();
    LipSyncLoader(const LipSyncLoader&) = delete;
    LipSyncLoader& operator=(const LipSyncLoader&) = delete;

    /// The library beside the running program.
    static std::string besideExecutable();

    int initialize(int sampleRate, int bufferSize);
    int createContextEx(ovrLipSyncContext* context, ovrLipSyncContextProvider provider, int sampleRate,
                        bool enableAcceleration);
    int processFrameEx(ovrLipSyncContext context, const void* audioBuffer, int sampleCount,
                       ovrLipSyncAudioDataType dataType, ovrLipSyncFrame* frame);
    int destroyContext(ovrLipSyncContext context);
    void shutdown();

    const std::string& libraryPath() const { return path_; }

private:
    struct EntryPoints {
        decltype(&ovrLipSync_Initialize) initialize = nullptr;
        decltype(&ovrLipSync_Shutdown) shutdown = nullptr;
        decltype(&ovrLipSync_CreateContextEx) createContextEx = nullptr;
        decltype(&ovrLipSync_DestroyContext) destroyContext = nullptr;
        decltype(&ovrLipSync_ProcessFrameEx) processFrameEx = nullptr;
    };
    /// Under the lock: opens the library and resolves every entry point; a result code.
    int openLocked();
    void closeLocked();

    std::string path_;
    std::mutex lock_;
    void* handle_ = nullptr;
    EntryPoints entry_;
};

} // namespace plumora::lipsync
